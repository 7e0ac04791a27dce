/*
 * Parses the replay URLs and Range: clock= headers, and steers replays on top of the RTSP-over-TCP
 * handler. describeChannel and startStream try the "/recordsip/" form, then "/record/", and hand
 * any other URL to tRtspServerTCP. The first PLAY of a replay URL emits one AttachReplay action
 * and sets freplaying. After that, each PLAY or PAUSE goes to controlReplay, which emits
 * ReplayControl byte commands. fpaused and fscale in the client state carry the pause and the
 * speed from one request to the next.
 */
#include "rtsp/RtspServer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/AppBase.h"
#include "core/UserMan.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "rtsp/RtspText.h"

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Leading decimal digits at p (1..9 of them); advances p.
std::optional<uint32_t> digitsAt(std::string_view s, size_t& p) {
  // The loop stops after 10 digits, so "123456789" parses but "1234567890" gives nullopt rather
  // than overflowing.
  size_t b = p;
  while (p < s.size() && p - b < 10 && s[p] >= '0' && s[p] <= '9') ++p;
  if (p == b || p - b > 9) return std::nullopt;
  return rtspParseUnsigned(s.substr(b, p - b), 9);
}

// GUID_CH_INDEX at p (the GUID in compact form); advances p past INDEX.
bool guidChannelIndex(std::string_view s, size_t& p, tRtspReplayRef& r) {
  if (s.size() < p + cnGuidTextLen) return false;
  std::string_view g = s.substr(p, cnGuidTextLen);
  for (char c : g)
    if (!isHexDigit(c)) return false;
  // Lower-casing and then shifting a-f down by 32 gives upper-case hex: "aB3" becomes "ab3", then
  // "AB3".
  std::string upper = rtspLower(g);
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
  // The GUID must be followed by "_CH_INDEX". p ends just past INDEX, so each caller checks what
  // follows.
  p += cnGuidTextLen;
  if (p >= s.size() || s[p] != '_') return false;
  ++p;
  auto ch = digitsAt(s, p);
  if (!ch || p >= s.size() || s[p] != '_') return false;
  ++p;
  auto idx = digitsAt(s, p);
  if (!idx) return false;
  selfStringToGUID(upper, r.guid);
  r.channel = int32_t(*ch);
  r.index = *idx;
  // The VDID is made from GUID and channel; describeChannel passes it on lower-cased.
  r.vdid = makeVDID(r.guid, r.channel);
  return true;
}

// The URL of the request line (text between the first and second blank).
std::string_view requestUrl(std::string_view lreq) {
  std::string_view line = rtspFirstLine(lreq);
  size_t b = line.find(' ');
  if (b == std::string_view::npos) return {};
  // Without a second blank, the rest of the line is taken as the URL.
  size_t e = line.find(' ', b + 1);
  return line.substr(b + 1, e == std::string_view::npos ? std::string_view::npos : e - b - 1);
}

double clockTime(std::string_view t) {
  // YYYYMMDDThhmmss: characters 1-4 year, 5-6 month, 7-8 day, 10-11 hour,
  // 12-13 minute, 14-15 second; the 9th and anything after the 15th ignored.
  if (t.size() < 15) return 0;
  auto num = [&](size_t at, size_t n) -> int {
    auto v = rtspParseUnsigned(t.substr(at, n), n);
    return v ? int(*v) : -1;
  };
  // A non-digit field gives -1, so the range checks below turn the whole value into 0. Seconds up
  // to 60 are accepted.
  const int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
    return 0;
  return encodeDateTime(y, mo, d, h, mi, s);
}

}  // namespace

std::optional<tRtspReplayRef> parseRecordSipUrl(std::string_view lreq) {
  std::string_view url = requestUrl(lreq);
  size_t p = url.find("/recordsip/");
  // At least two characters must come before "/recordsip/".
  if (p == std::string_view::npos || p < 2) return std::nullopt;
  // The search for "sidx_" starts at the "/recordsip/" position, so an earlier "sidx_" is not
  // taken.
  p = url.find("sidx_", p);
  if (p == std::string_view::npos) return std::nullopt;
  p += 5;
  tRtspReplayRef r;
  r.from = tRtspReplayRef::tFrom::Sip;
  auto n = digitsAt(url, p);
  // The platform number must be followed by '/' before the GUID.
  if (!n || p >= url.size() || url[p] != '/') return std::nullopt;
  ++p;
  r.platform = int(*n);
  if (!guidChannelIndex(url, p, r)) return std::nullopt;
  return r;
}

std::optional<tRtspReplayRef> parseRecordUrl(std::string_view lreq) {
  std::string_view url = requestUrl(lreq);
  size_t p = url.find("/record/");
  if (p == std::string_view::npos || p < 2) return std::nullopt;
  p += 8;
  tRtspReplayRef r;
  r.from = tRtspReplayRef::tFrom::Linkage;
  if (!guidChannelIndex(url, p, r)) return std::nullopt;
  // The index is ended by a backslash, the ".h264" of the file names the
  // linkage server hands out, or the end of the path.
  if (p < url.size() && url[p] != '\\' && url[p] != '/' && url[p] != '?' && url[p] != '%' && url[p] != '.')
    return std::nullopt;
  return r;
}

void parseClockRange(std::string_view lreq, double& begin, double& end) {
  // Both are reset first, so a missing Range, or one not in clock= form, leaves each at 0.
  begin = end = 0;
  auto range = rtspHeader(lreq, "range");
  if (!range || range->substr(0, 6) != "clock=") return;
  std::string_view v = range->substr(6);
  size_t dash = v.find('-');
  // Without a dash, find gives npos, substr takes the whole value as begin, and end stays 0.
  begin = clockTime(v.substr(0, dash));
  if (dash != std::string_view::npos) end = clockTime(v.substr(dash + 1));
}

// ---------------------------------------------------------------------------

tRtspServer::tRtspServer(tRtspHost& host, int slot, uint32_t identity, tRtspParams params)
    : tRtspServerTCP(host, slot, identity, [&] {
        // The params are changed inside a lambda because they must be ready before the base class
        // is built. frecordOptionsUrl is always off here, whatever the caller passed.
        params.frecordOptionsUrl = false;
        return std::move(params);
      }()) {}

bool tRtspServer::replayStarted() const {
  std::lock_guard lk(flock);
  return fst->freplaying;
}

std::string tRtspServer::describeSdp() const {
  return rtspReplaySdp();
}

std::optional<tRtspChannelRef> tRtspServer::describeChannel(std::string_view req, std::string_view lreq) {
  auto ref = parseRecordSipUrl(lreq);
  if (!ref) ref = parseRecordUrl(lreq);
  if (!ref) return tRtspServerTCP::describeChannel(req, lreq);
  tRtspChannelRef ch;
  // The replay's channel is named by its lower-cased VDID, with GUID and channel number alongside.
  ch.vdid = rtspLower(ref->vdid);
  ch.guid = ref->guid;
  ch.channel = ref->channel;
  return ch;
}

bool tRtspServer::teardownMatches(std::string_view sessionNumber) const {
  // Only the session made by this connection's SETUP matches. With no session, no TEARDOWN
  // matches.
  return fst->fSession && fst->fSession->CallID == sessionNumber;
}

void tRtspServer::logPlay(std::string_view sessionText, std::string_view sessionNumber) {
  logDebug("Session:" + rtspLogText(sessionText, 64));
  logDebug("Session:" + std::string(sessionNumber));
}

// The downstream server's "play" (66) resumes at normal speed, so a resume
// goes first and the speed in force follows it: a PLAY with Scale after a
// PAUSE plays at that scale, and a plain PLAY keeps the scale asked before.
void tRtspServer::controlReplay(std::string_view lreq, bool pause, tRtspActions& acts) {
  // Each command becomes one ReplayControl action, sent in the order added.
  auto control = [&](std::string bytes) {
    tRtspAction a;
    a.kind = tRtspActionKind::ReplayControl;
    a.bytes = std::move(bytes);
    acts.push_back(std::move(a));
  };
  tClientState& st = *fst;
  if (pause) {
    // A repeated PAUSE sends nothing, because fpaused is already set.
    if (!st.fpaused) control(std::string(1, char(DVM_PlayPause)));
    st.fpaused = true;
    return;
  }
  double begin = 0, end = 0;
  parseClockRange(lreq, begin, end);
  if (begin != 0) {
    std::string m(1, char(DVM_PlayChangePos));
    // The seek position is the raw 8 bytes of the double, in host byte order.
    m.append(reinterpret_cast<const char*>(&begin), 8);
    control(std::move(m));
  }
  // exchange reads and clears fpaused together, so one pause yields at most one resume.
  const bool resumed = std::exchange(st.fpaused, false);
  if (resumed) control(std::string(1, char(DVM_Play)));
  bool scaleAsked = false;
  if (auto scale = rtspHeader(lreq, "scale")) {
    // atof gives 0 for unreadable text, so a bad or non-positive Scale is ignored and the kept
    // fscale stays.
    const double v = std::atof(std::string(*scale).c_str());
    if (v > 0) {
      st.fscale = v;
      scaleAsked = true;
    }
  }
  // Whole speeds 2..8 play fast, 1/2..1/8 slow, 1 normal (which the resume
  // has already set).
  const double v = st.fscale;
  // If no Scale came and either there was no resume or the kept speed is 1, nothing more is sent.
  // Paused at scale 4, a plain PLAY sends Play, then PlayFast 4.
  if (!scaleAsked && !(resumed && v != 1.0)) return;
  // Scale 1.5 to 8.5 rounds to fast speeds 2 to 8. A scale of 0.75 or less sends 1/v rounded,
  // capped at 8, so 0.3 gives 3. Anything between is normal play, sent only if no resume already
  // sent Play.
  if (v >= 1.5 && v <= 8.5)
    control(std::string{char(DVM_PlayFast), char(std::lround(v))});
  else if (v <= 0.75)
    control(std::string{char(DVM_PlaySlow), char(std::min(8L, std::lround(1 / v)))});
  else if (!resumed)
    control(std::string(1, char(DVM_Play)));
}

void tRtspServer::startStream(std::string_view req, std::string_view lreq, std::string_view sessionNumber,
                              tRtspActions& acts) {
  // A PAUSE is recognised by the first five characters of the request line in lreq.
  const bool pause = rtspFirstLine(lreq).substr(0, 5) == "pause";
  const bool sip = requestUrl(lreq).find("/recordsip/") != std::string_view::npos;
  const bool linkage = !sip && requestUrl(lreq).find("/record/") != std::string_view::npos;
  if (!sip && !linkage) {
    // Live: as RTSP over TCP (a UDP SETUP is served over UDP).
    tRtspServerTCP::startStream(req, lreq, sessionNumber, acts);
    return;
  }
  if (fst->freplaying) {  // a session replays at most once; later requests steer it
    controlReplay(lreq, pause, acts);
    return;
  }
  // A PAUSE before any replay has started is ignored.
  if (pause) return;  // nothing runs yet
  auto ref = sip ? parseRecordSipUrl(lreq) : parseRecordUrl(lreq);
  if (!ref) {
    logWarn("rtsp replay url not understood " + rtspLogText(rtspFirstLine(req), 120));
    return;
  }
  // The platform index must be below the host's current platform count.
  if (sip && ref->platform >= fhost.sipPlatformCount()) {
    logWarn("rtsp replay for platform " + std::to_string(ref->platform) + " of " +
            std::to_string(fhost.sipPlatformCount()) + ", ignored");
    return;
  }
  if (fst->fudp) {
    // The SETUP's session only.
    if (!fst->fSession || fst->fSession->CallID != sessionNumber) {
      logWarn("rtsp replay: session " + std::string(sessionNumber) + " is not this connection's, ignored");
      return;
    }
    fst->fSession->fplaying = true;
    fst->fSession->fStartPlayTime = nowDateTime();
  }
  parseClockRange(lreq, ref->begin, ref->end);
  ref->udp = fst->fudp;
  // From here on, every PLAY and PAUSE of this connection goes to controlReplay.
  fst->freplaying = true;
  tRtspAction a;
  a.kind = tRtspActionKind::AttachReplay;
  a.replay = std::move(*ref);
  if (fst->fudp) a.udp = udpTarget();
  acts.push_back(std::move(a));
}

int tRtspServer::requiredRight(std::string_view lreq) const {
  const std::string_view url = requestUrl(lreq);
  const bool replay =
      url.find("/recordsip/") != std::string_view::npos || url.find("/record/") != std::string_view::npos;
  // The right's position is the camera group's block (rbgCam * cnMaxFunc) plus playback or
  // preview, chosen by the same URL test as startStream.
  return rbgCam * cnMaxFunc + (replay ? rbcamPlay : rbcamPreview);
}
