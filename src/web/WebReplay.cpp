/*
 * Keeps each session's found recordings under random set ids and resolves
 * "/replay/<set>.<index>[?at=...]" back to one file. It translates the page's text messages into
 * play-control bytes for the device and keeps a media clock that stays continuous across jumps in
 * the recording. replayFeed ties these together for one socket. A shared tReplayControl lets
 * onText (page messages) reach the replay viewer, which only exists once onStarted has run. The
 * same object holds the file's time range, against which seeks are checked.
 */
#include "web/WebReplay.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/AppBase.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "web/WebText.h"

namespace dozivo::web {

namespace {

constexpr double kSecondsPerDay = 86400;

// Only lower-case hex digits count, so an upper-case set name never matches; the empty string is
// rejected.
bool isHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return !s.empty();
}

// No sign and at most maxDigits digits. With the widths used here (at most 4) the value stays
// below 10000.
std::optional<int> number(std::string_view s, size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "yyyymmddThhmmss" (the address form) or "yyyy-mm-dd hh:MM:ss" (the page's).
std::optional<double> parseWhen(std::string_view t, bool compactOnly = false) {
  // All digits are collected first, then the shape is checked. The address form "20240105T083000"
  // and the page form "2024-01-05 08:30:00" both yield the same 14 digits. Because d has exactly
  // 14 digits by then, every number() below has a value to dereference.
  std::string d;
  for (char c : t)
    if (c >= '0' && c <= '9') d += c;
  const bool compact = t.size() == 15 && t[8] == 'T';
  const bool spaced = t.size() == 19 && t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' && t[16] == ':';
  if ((!compact && (!spaced || compactOnly)) || d.size() != 14) return std::nullopt;
  const int y = *number(d.substr(0, 4), 4), mo = *number(d.substr(4, 2), 2), dd = *number(d.substr(6, 2), 2),
            h = *number(d.substr(8, 2), 2), mi = *number(d.substr(10, 2), 2), s = *number(d.substr(12, 2), 2);
  if (y < 1970 || y > 2100 || mo < 1 || mo > 12 || dd < 1 || dd > 31 || h > 23 || mi > 59 || s > 59)
    return std::nullopt;
  return encodeDateTime(y, mo, dd, h, mi, s);
}

}  // namespace

// Keeps at most kMaxReplaySets (8) sets. Adding a ninth drops the oldest, and names from that
// search then find nothing. An empty id means nothing was kept.
std::string tReplaySets::add(std::string vdid, std::vector<tVDPlayFileinfo> files) {
  tReplaySet s;
  s.id = randomHex(8);
  if (s.id.empty()) return {};
  s.vdid = std::move(vdid);
  s.files = std::move(files);
  fsets.push_back(std::move(s));
  while (fsets.size() > kMaxReplaySets) fsets.pop_front();
  return fsets.back().id;
}

// A wrong set id or an index past the set's files both give null. vdid is written only on success.
const tVDPlayFileinfo* tReplaySets::find(std::string_view set, size_t index, std::string* vdid) const {
  for (const auto& s : fsets)
    if (s.id == set) {
      if (index >= s.files.size()) return nullptr;
      if (vdid) *vdid = s.vdid;
      return &s.files[index];
    }
  return nullptr;
}

std::string replayName(std::string_view set, size_t index) {
  return std::string(set) + "." + std::to_string(index);
}

// Example: "/replay/0123456789abcdef.3?at=20240105T083000" gives set "0123456789abcdef", index 3
// and that start time. The set must be exactly 16 lower-case hex digits and the index 1 to 4
// digits. A query other than a single compact "at=" is refused, not ignored.
std::optional<tReplayTarget> parseReplayTarget(std::string_view target) {
  constexpr std::string_view kPrefix = "/replay/";
  if (target.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  const size_t q = target.find('?');
  const std::string_view name = target.substr(0, q);
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot != 16 || !isHex(name.substr(0, dot))) return std::nullopt;
  const auto index = number(name.substr(dot + 1), 4);
  if (!index) return std::nullopt;
  tReplayTarget t;
  t.set = std::string(name.substr(0, dot));
  t.index = size_t(*index);
  if (q != std::string_view::npos) {
    const std::string_view query = target.substr(q + 1);
    if (query.substr(0, 3) != "at=") return std::nullopt;
    const auto at = parseWhen(query.substr(3), true);
    if (!at) return std::nullopt;
    t.at = *at;
  }
  return t;
}

// Only the first blank splits the verb from its argument. "fast 2" gives {DVM_PlayFast, 2}, and
// the speed must be one digit from 1 to 8. A seek is 9 bytes: the opcode, then the 8 bytes of the
// date-time double as they lie in memory. The seek time must be inside [begin, end] and may use
// either time form.
std::optional<std::vector<uint8_t>> replayControlBytes(std::string_view msg, double begin, double end) {
  const size_t sp = msg.find(' ');
  const std::string_view verb = msg.substr(0, sp);
  const std::string_view arg = sp == std::string_view::npos ? std::string_view() : msg.substr(sp + 1);
  if (verb == "play" && arg.empty()) return std::vector<uint8_t>{DVM_Play};
  if (verb == "pause" && arg.empty()) return std::vector<uint8_t>{DVM_PlayPause};
  if (verb == "step" && arg.empty()) return std::vector<uint8_t>{DVM_PlayOnebyOne};
  if (verb == "fast" || verb == "slow") {
    const auto n = number(arg, 1);
    if (!n || *n < 1 || *n > 8) return std::nullopt;
    return std::vector<uint8_t>{verb == "fast" ? DVM_PlayFast : DVM_PlaySlow, uint8_t(*n)};
  }
  if (verb == "seek") {
    const auto t = parseWhen(arg);
    if (!t || *t < begin || *t > end) return std::nullopt;
    std::vector<uint8_t> b(9);
    b[0] = DVM_PlayChangePos;
    std::memcpy(b.data() + 1, &*t, 8);
    return b;
  }
  return std::nullopt;
}

// d is the step since the previous frame, in seconds. A step counts as on pace if it is positive,
// at most kMaxStepSeconds, and, while a seek is expected, within 0.5 s of the last step. fstep
// learns only from steps of 1 s or less. Example: with fstep 0.04, a frame 60 s after the last one
// maps to the last frame's clock value plus 0.04 s. The shift then grows by 59.96 s, and later
// frames keep that shift.
double tReplayClock::map(double t, bool& mark) {
  mark = false;
  if (!fstarted) {
    fstarted = true;
    flast = t;
    mark = true;
    return t;
  }
  const double d = (t - flast) * kSecondsPerDay;
  const bool expected = fexpect.load();
  // A zero or backward step (a seek to earlier) also starts a new stretch.
  const bool onPace = d > 0 && d <= kMaxStepSeconds && !(expected && std::fabs(d - fstep) > 0.5);
  flast = t;
  if (onPace) {
    if (d <= 1) fstep = d;
    return t - fshift;
  }
  // A new stretch: one frame after the last one on the clock.
  const double mapped = (t - d / kSecondsPerDay) - fshift + fstep / kSecondsPerDay;
  fshift = t - mapped;
  fexpect = false;
  mark = true;
  return mapped;
}

namespace {

// What the page's messages and the frames of one replay share.
struct tReplayControl {
  // The mutex guards rec and dropped. The clock runs on the replay worker without it; its one
  // cross-thread flag is atomic.
  std::mutex mu;
  std::weak_ptr<tReplayViewer> rec;  // once the device answered
  tReplayClock clock;                // the replay connection's worker
  double begin = 0, end = 0;
  std::string who;
  uint64_t dropped = 0;
};

}  // namespace

tWebFeed replayFeed(const tVDPlayFileinfo& file, double at, const std::string& who, const std::string& logName,
                    tStartReplay start) {
  auto ctl = std::make_shared<tReplayControl>();
  ctl->begin = file.fVDFileFlag.fbegintime;
  ctl->end = file.fVDFileFlag.fendtime;
  ctl->who = who;
  // A start time outside [begin, end) becomes 0, which means the file's beginning.
  if (at < ctl->begin || at >= ctl->end) at = 0;
  tWebFeed feed;
  feed.refusal = "recording not available";
  feed.failLog = "replay: " + who + ": the device of " + logName + " is not reachable";
  feed.logText = "replay: " + who + " plays " + logName + (at != 0 ? " from " + replayTimeText(at) : "");
  // Every callback holds the same ctl, so it lives as long as any of them.
  feed.clock = [ctl](double t, bool& mark) { return ctl->clock.map(t, mark); };
  feed.onText = [ctl](std::string_view m) {
    // Only the first 64 characters of a message are parsed.
    const auto bytes = replayControlBytes(m.substr(0, 64), ctl->begin, ctl->end);
    std::shared_ptr<tReplayViewer> rec;
    {
      std::lock_guard g(ctl->mu);
      rec = ctl->rec.lock();
      // dropped++ % 100 == 0 logs the 1st, 101st, 201st, and so on of the unusable messages, so a
      // flooding page fills the log slowly.
      if (!bytes && ctl->dropped++ % 100 == 0)
        logWarn("replay: " + ctl->who + ": a page message that is no play control was dropped (" +
                std::to_string(ctl->dropped) + " so far)");
    }
    // The device is called outside the lock. Messages that arrive before the device answered (rec
    // still empty) are discarded.
    if (!bytes || !rec) return;
    // The clock is told before the seek goes down, so the jump in the following frames is taken as
    // a new stretch.
    if ((*bytes)[0] == DVM_PlayChangePos) ctl->clock.expectJump();
    rec->control(bytes->data(), bytes->size());
  };
  feed.start = [ctl, file, at, start = std::move(start)](const std::shared_ptr<tWebViewer>& v) {
    // Without a start function the socket is refused at once.
    if (!start) return false;
    tReplayRequester up;
    up.conn = v;
    // The page hears of the end as a message, not as a frame.
    up.forwardEof = false;
    std::weak_ptr<tWebViewer> wv = v;
    up.onEof = [wv] {
      if (auto p = wv.lock()) p->sendText("{\"type\":\"eof\"}");
    };
    up.window = {at, 0};
    // Only a weak pointer is kept, so the page's messages never keep the replay connection alive.
    up.onStarted = [ctl](const std::shared_ptr<tReplayViewer>& rec) {
      std::lock_guard g(ctl->mu);
      ctl->rec = rec;
    };
    return start(file, std::move(up));
  };
  return feed;
}

std::string replayTimeText(double t) {
  const tDateTimeParts p = decodeDateTime(t);
  char b[40];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return b;
}

// Example: t = 25570.5 is 1.5 days after 1970-01-01, so the result is 129600000 ms.
int64_t replayPageMs(double t) {
  // 25569: 1970-01-01 as a date-time.
  return int64_t(std::llround((t - 25569.0) * kSecondsPerDay * 1000.0));
}

}  // namespace dozivo::web
