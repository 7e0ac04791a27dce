// Playback for the platforms: an INVITE with s=Playback names a channel and
// a time span; the channel's recordings in that span are searched on the
// worker, the first file that ends after the start is replayed from the
// start (its own replay connection, DVM_Playpoint) into a media session
// like a live one, and the INVITE is answered once the replay is asked
// for. The platform steers it with MANSRTSP in INFO (PLAY, PAUSE, Scale,
// Range); the end of the recording is told with Notify/MediaStatus 121
// and our BYE.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "core/AppBase.h"
#include "core/LogText.h"
#include "core/TextCase.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "devices/DeviceMan.h"
#include "gb28181/GbMansrtsp.h"
#include "gb28181/GbModule.h"

namespace dozivo {

using namespace gb;

namespace {

// Playback searches one platform may have under way.
constexpr size_t kPlaybackSearches = 2;
// The requester tag of the server's own replays (as the console's).
constexpr int32_t kReplayTag = 0xFFFF;
constexpr double kSecondsPerDay = 86400;

}  // namespace

void tGbModule::invitePlayback(uint64_t id, const tGbPlatform& row, const std::string& channel, const std::string& vdid,
                               const tGbSdpOffer& offer) {
  const std::string prefix = "GB platform " + std::to_string(row.index) + ": INVITE for playback of " + channel;
  const auto refuse = [&](int status, const char* reason, const std::string& why) {
    fstack->answerInvite(id, status, reason);
    logWarn(prefix + " refused with " + std::to_string(status) + ": " + why);
  };
  const uint64_t from = gbSdpUnixSeconds(offer.start), to = gbSdpUnixSeconds(offer.end);
  if (from == 0 || to <= from)
    return refuse(488, "Not Acceptable Here",
                  "t=" + std::to_string(offer.start) + " " + std::to_string(offer.end) + " is not a time span");
  size_t& inFlight = fplaySearches[row.index];
  if (inFlight >= kPlaybackSearches)
    return refuse(486, "Busy Here", std::to_string(inFlight) + " playback searches of this platform under way");
  tRecordQuery q;
  q.vdid = vdid;
  q.begin = dateTimeFromTime(std::time_t(from));
  q.end = dateTimeFromTime(std::time_t(to));
  q.type = 255;
  const int32_t index = row.index;
  tRecordSearch* records = frecords.get();
  tGbStack* stack = fstack.get();
  const bool queued = records && fworker && fworker->submit([this, records, stack, id, index, channel, vdid, offer, q] {
    // Our worker: the device's answer or its time-out, then back to the stack.
    auto r = std::make_shared<tRecordReply>(records->search(q));
    stack->post([this, r, id, index, channel, vdid, offer, q] {
      playbackFound(id, index, channel, vdid, offer, q.begin, q.end, *r);
    });
  });
  if (!queued) return refuse(503, "Service Unavailable", "the search queue is full");
  ++inFlight;
  AddLogText(prefix + ": searching " + vdid + " from " + gbTimeText(q.begin) + " to " + gbTimeText(q.end));
}

void tGbModule::playbackFound(uint64_t id, int32_t index, const std::string& channel, const std::string& vdid,
                              const tGbSdpOffer& offer, double begin, double end, const tRecordReply& r) {
  if (auto it = fplaySearches.find(index); it != fplaySearches.end() && it->second > 0) --it->second;
  const std::string prefix = "GB platform " + std::to_string(index) + ": INVITE for playback of " + channel;
  if (!fstack || !fstack->inviteWaiting(id)) {
    AddLogText(prefix + ": the INVITE was cancelled or ended during the search");
    return;
  }
  const auto refuse = [&](int status, const char* reason, const std::string& why) {
    fstack->answerInvite(id, status, reason);
    logWarn(prefix + " refused with " + std::to_string(status) + ": " + why);
  };
  if (!clientOf(index)) return refuse(403, "Forbidden", "the platform is gone");
  if (!r.error.empty()) return refuse(500, "Server Internal Error", "the recording search failed: " + r.error);
  // The first file that ends after the start plays, from the start on.
  const tRecordFile* file = nullptr;
  for (const auto& f : r.files) {
    const tVDFileFlag& h = f.record.fVDFileFlag;
    if (h.fendtime > begin && h.fbegintime < end && (!file || h.fbegintime < file->record.fVDFileFlag.fbegintime))
      file = &f;
  }
  if (!file)
    return refuse(404, "Not Found",
                  "no recording from " + gbTimeText(begin) + " to " + gbTimeText(end) + " (" +
                      std::to_string(r.files.size()) + " file(s) found)");
  const tVDFileFlag& h = file->record.fVDFileFlag;
  auto play = std::make_shared<tPlayback>();
  play->begin = std::max(begin, h.fbegintime);
  play->end = std::min(end, h.fendtime);

  std::weak_ptr<tGate> gate = fgate;
  auto media = std::make_shared<tGbMediaSession>(*fmedia, mediaParamsOf(offer), [this, gate, id](const std::string& w) {
    if (auto g = gate.lock()) g->post([this, id, w] { endSession(id, w, true); });
  });
  std::string why;
  if (!media->open(why)) return refuse(500, "Server Internal Error", "media socket: " + why);
  tReplayRequester up;
  up.conn = media;
  up.forwardEof = false;  // no picture: the end is told by a notice and BYE
  up.onEof = [this, gate, id] {
    if (auto g = gate.lock()) g->post([this, id] { playbackEnded(id); });
  };
  up.window = {play->begin, play->end};
  std::weak_ptr<tPlayback> wp = play;
  up.onStarted = [wp](const std::shared_ptr<tReplayViewer>& rec) {
    if (auto p = wp.lock()) {
      std::lock_guard g(p->mu);
      p->rec = rec;
    }
  };
  if (!fprocess->devices().replay().playFile(file->record, kReplayTag, std::move(up))) {
    media->end("the recording's device is not reachable");
    return refuse(404, "Not Found", "the device of " + logEscape(file->name, 64) + " is not reachable");
  }
  media->start();
  AddLogText(prefix + ": plays " + logEscape(file->name, 64) + " from " + gbTimeText(play->begin) + " to " +
             gbTimeText(play->end));
  sessionAnswered(id, index, channel, vdid, offer, media, std::move(play));
}

// Stack thread: the replay reached the end of the recording.
void tGbModule::playbackEnded(uint64_t id) {
  const auto it = fsessions.find(id);
  if (it == fsessions.end() || !it->second.play) return;
  if (const auto c = clientOf(it->second.platform))
    c->sendMessage(gbMediaStatusEnd(c->nextSn(), it->second.channel, c->row().charset), "MediaStatus");
  endSession(id, "the recording ended", true);
}

// Stack thread: an INFO in a dialog; MANSRTSP in a playback's.
void tGbModule::playControl(uint64_t id, const tGbPlatform& row, const tGbMessage& m) {
  const std::string prefix = "GB platform " + std::to_string(row.index) + ": INFO";
  const auto it = fsessions.find(m.dialog);
  if (!m.dialog || it == fsessions.end() || it->second.platform != row.index) {
    fstack->respond(id, 481, "Call/Transaction Does Not Exist");
    AddLogText(prefix + " for no session of ours (Call-ID " + logEscape(m.callId, 64) + ")");
    return;
  }
  const tSession& s = it->second;
  if (!s.play) {
    fstack->respond(id, 488, "Not Acceptable Here");
    AddLogText(prefix + " refused: session " + std::to_string(m.dialog) + " is live video, no playback");
    return;
  }
  if (!equalsNoCase(m.contentType, "application/mansrtsp")) {
    fstack->respond(id, 415, "Unsupported Media Type");
    logWarn(prefix + " refused: Content-Type " + logEscape(m.contentType, 40) + " is not Application/MANSRTSP");
    return;
  }
  std::string why;
  const auto c = parseGbMansrtsp(m.body, why);
  if (!c) {
    fstack->respond(id, 400, "Bad Request");
    logWarn(prefix + " refused: MANSRTSP not understood: " + why);
    return;
  }
  if (c->verb == tGbRtspVerb::Teardown) {
    fstack->respond(id, 200, "OK");
    endSession(m.dialog, "TEARDOWN from the platform", true);
    return;
  }
  tPlayback& p = *s.play;
  std::shared_ptr<tReplayViewer> rec;
  {
    std::lock_guard g(p.mu);
    rec = p.rec.lock();
  }
  if (!rec) {
    fstack->respond(id, 491, "Request Pending");
    AddLogText(prefix + ": the replay has not started yet; control CSeq " + std::to_string(c->cseq) + " not taken");
    return;
  }
  // The controls as they go down the replay connection, in order.
  std::vector<std::vector<uint8_t>> down;
  std::string what;
  if (c->verb == tGbRtspVerb::Pause) {
    down.push_back({DVM_PlayPause});
    what = "pause";
  } else {
    if (c->npt) {
      double at = p.begin + *c->npt / kSecondsPerDay;
      if (at > p.end) at = p.end;
      std::vector<uint8_t> b(9);
      b[0] = DVM_PlayChangePos;
      std::memcpy(b.data() + 1, &at, 8);
      down.push_back(std::move(b));
      what = "seek to " + gbTimeText(at);
    }
    // Play (normal speed) resumes; a scale other than 1 sets the speed,
    // which resumes too.
    const tGbSpeed sp = gbSpeedOf(c->scale.value_or(1));
    if (sp.factor == 1) {
      if (p.paused || c->scale || !c->npt) {
        down.push_back({DVM_Play});
        what += what.empty() ? "play" : ", play";
      }
    } else {
      if (p.paused) down.push_back({DVM_Play});
      down.push_back({sp.fast ? DVM_PlayFast : DVM_PlaySlow, sp.factor});
      what += (what.empty() ? "" : ", ") + std::string(sp.fast ? "fast " : "slow ") + std::to_string(sp.factor);
    }
  }
  bool ok = true;
  for (const auto& b : down) ok = rec->control(b.data(), b.size()) && ok;
  if (!ok) {
    fstack->respond(id, 500, "Server Internal Error");
    logWarn(prefix + ": " + what + " could not be passed to the replay");
    return;
  }
  p.paused = c->verb == tGbRtspVerb::Pause;
  s.media->hold(p.paused);
  fstack->respond(id, 200, "OK");
  AddLogText(prefix + ": session " + std::to_string(m.dialog) + ": " + what + " (CSeq " + std::to_string(c->cseq) +
             ")");
}

}  // namespace dozivo
