/*
 * Builds the answers to recording searches and the file records of a replay start from an imagined
 * grid of back-to-back files, reads replay requests, and runs one replay per video connection.
 * Times are doubles in days on the date-time scale, where day 25569 is 1970-01-01 and kDay turns
 * days into seconds. ReplayPlayer keeps its position, pause, step count, speed, seek and stop
 * flags under mu_. control() and stop() change them and notify cv_, while run() waits on cv_
 * between frames and copies them once per frame. The player holds the clip by reference, so the
 * clip must outlive it.
 */
#include "SimReplay.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "NvsSim.h"

namespace nvssim {

namespace {

// Writes the double's IEEE bits byte by byte, least significant first, so the wire order does not
// depend on the host's byte order; getF64 below is the inverse.
void putF64(uint8_t* p, double v) {
  uint64_t u = 0;
  std::memcpy(&u, &v, 8);
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(u >> (8 * i));
}
double getF64(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= uint64_t(p[i]) << (8 * i);
  double v = 0;
  std::memcpy(&v, &u, 8);
  return v;
}
void putU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void putGuid(uint8_t* p, const Guid& g) {
  std::memcpy(p, g.b.data(), 16);
}

// Seconds of the date-time scale, whole (the files' grid).
constexpr double kDay = 86400.0;
// A search spans at most this many days (a lying window costs nothing).
constexpr double kMaxSearchDays = 366;

// Turns days into Unix seconds as (t - 25569) * 86400, rounded, and formats them in UTC. For
// example, t = 25569.5 gives 43200 s, which becomes "19700101120000".
std::string compactTime(double t) {
  const std::time_t s = std::time_t(std::llround((t - 25569.0) * kDay));
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Channels are 0-based here and 1-based in the name: channel 0 with begin 25569.5 gives
// "ch01_19700101120000.dav".
std::string fileName(int ch, double begin) {
  return fmt::format("ch{:02}_{}.dav", ch + 1, compactTime(begin));
}

}  // namespace

std::string dateTimeText(double t) {
  const std::time_t s = std::time_t(std::llround((t - 25569.0) * kDay));
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Only the fields the replay reads are set, and the rest of the 1280 bytes stay zero. The frame
// count assumes 25 per second, so a 60 s file gives 1500. The size is 500000 bytes per second, so
// 60 s gives 30000000. A reversed span clamps both to 0.
Bytes fileRecord(const Guid& dev, int ch, double begin, double end) {
  Bytes r(kFileInfoSize, 0);
  const double secs = (end - begin) * kDay;
  putU32(r.data() + 0, uint32_t(std::max(0.0, secs * 25)));  // fFrameNum
  putF64(r.data() + 16, end);                                // fendtime
  putF64(r.data() + 24, begin);                              // fbegintime
  const std::string name = fileName(ch, begin);
  // The name is cut to 230 bytes so it cannot reach fport at 272.
  std::memcpy(r.data() + 32, name.data(), std::min<size_t>(name.size(), 230));  // in the fRcdPoint area
  putU16(r.data() + 272, uint16_t(ch));                                         // fport
  putGuid(r.data() + 276, dev);                                                 // fguid
  const uint64_t size = uint64_t(std::max(0.0, secs)) * 500000u;                // ~4 Mbit/s
  for (int i = 0; i < 8; ++i) r[296 + size_t(i)] = uint8_t(size >> (8 * i));    // fsize
  std::memcpy(r.data() + 304, "VDFILE", 6);
  return r;
}

std::optional<Bytes> searchAnswer(const Ctrl& cmd, const Bytes& payload, const Guid& dev, const RecordPlan& plan) {
  // The window is two doubles right after the command record. A shorter payload gives nullopt
  // rather than an empty answer.
  if (payload.size() < Ctrl::kSize + 16) return std::nullopt;
  const double bt = getF64(payload.data() + Ctrl::kSize);
  const double et = getF64(payload.data() + Ctrl::kSize + 8);
  Bytes out;
  cmd.appendTo(out);
  const size_t countAt = out.size();
  // Zeros reserve room for the count, which is written at the end once the loop knows it.
  out.resize(out.size() + 4, 0);
  uint32_t count = 0;
  const bool full = cmd.fdevtype == 0;
  // A window that is not finite, not positive, reversed, or longer than 366 days still gets an
  // answer, with count 0 and no records.
  if (std::isfinite(bt) && std::isfinite(et) && et > bt && bt > 0 && et - bt <= kMaxSearchDays) {
    const double rs = double(std::max(1, plan.recordSeconds));
    // Files overlapping either end of the window are included. With 60 s files and a window from
    // 10:00:30 to 10:02:10, first is the 10:00 file and last is the index of 10:03, so three files
    // go out. max(1, …) keeps rs above zero.
    const int64_t first = int64_t(std::floor(bt * kDay / rs));
    const int64_t last = int64_t(std::ceil(et * kDay / rs));  // exclusive
    // count is both the running index and the final count, and it stops at maxFiles.
    for (int64_t k = first; k < last && count < plan.maxFiles; ++k, ++count) {
      const double b = double(k) * rs / kDay, e = double(k + 1) * rs / kDay;
      if (full) {
        Bytes r = fileRecord(dev, cmd.fport, b, e);
        putU32(r.data() + 316, uint32_t(count));  // ffileindx
        out.insert(out.end(), r.begin(), r.end());
      } else {
        Bytes r(kFoundFileSize, 0);
        putGuid(r.data() + 4, dev);
        const std::string name = fileName(cmd.fport, b);
        std::memcpy(r.data() + 20, name.data(), std::min<size_t>(name.size(), 255));
        putF64(r.data() + 280, b);
        putF64(r.data() + 288, e);
        // The short form's size uses the same 500000 bytes per second as fileRecord.
        putU32(r.data() + 296, uint32_t(rs) * 500000u);
        putU32(r.data() + 300, uint32_t(count));
        putU16(r.data() + 304, uint16_t(cmd.fport));
        out.insert(out.end(), r.begin(), r.end());
      }
    }
  }
  putU32(out.data() + countAt, count);
  out.push_back(0);  // the answer's last byte is not part of it
  return out;
}

// The payload is the command record, a 1280-byte file record, then the start and end doubles. The
// file's end is read at 16 and its begin at 24, as fileRecord writes them.
bool parseReplayRequest(const Ctrl& cmd, const Bytes& payload, ReplayRequest& out, std::string& why) {
  if (payload.size() < kReplayRequestSize) {
    why = fmt::format("replay request of {} bytes (want {})", payload.size(), kReplayRequestSize);
    return false;
  }
  const uint8_t* rec = payload.data() + Ctrl::kSize;
  out.dev = cmd.fguid;
  out.ch = cmd.fport;
  out.fileEnd = getF64(rec + 16);
  out.fileBegin = getF64(rec + 24);
  out.start = getF64(rec + kFileInfoSize);
  out.end = getF64(rec + kFileInfoSize + 8);
  // A zero start or end falls back to the file's own bound.
  if (out.start == 0) out.start = out.fileBegin;
  if (out.end == 0) out.end = out.fileEnd;
  if (!std::isfinite(out.start) || !std::isfinite(out.end) || out.end <= out.start ||
      out.end - out.start > kMaxSearchDays) {
    why = "replay window empty or invalid";
    return false;
  }
  return true;
}

// Both the play position and the window begin start at req.start. The file's own bounds are not
// kept.
ReplayPlayer::ReplayPlayer(const H264Clip& clip, double fps, const ReplayRequest& req, int connId)
    : clip_(clip), fps_(fps), id_(connId), pos_(req.start), begin_(req.start), end_(req.end) {}

// The offset from begin_ is turned into a frame index at fps_, wrapped modulo the clip length so
// the clip loops, and then walked back to a key frame. For example, with 25 fps, a 100-unit clip,
// 5 s in and key frames at 0 and 20, 125 wraps to 25 and backs up to 20. Positions before begin_
// count as 0.
size_t ReplayPlayer::unitAt(double t) const {
  const auto& units = clip_.units();
  if (units.empty()) return 0;
  const double secs = std::max(0.0, (t - begin_) * kDay);
  size_t i = size_t(std::llround(secs * fps_)) % units.size();
  while (i > 0 && !units[i].key) --i;
  // Reaching index 0 with no key frame there takes the clip's first key frame instead, or index 0
  // when the clip has none.
  if (!units[i].key) {  // no key frame before: the first one of the clip
    while (i < units.size() && !units[i].key) ++i;
    if (i == units.size()) i = 0;
  }
  return i;
}

void ReplayPlayer::run(const std::function<bool(const Bytes&)>& send) {
  using clock = std::chrono::steady_clock;
  const auto& units = clip_.units();
  size_t i;
  {
    // The starting index is taken under the lock because control() may already have moved pos_.
    std::lock_guard lk(mu_);
    i = unitAt(pos_);
  }
  simLog(fmt::format("replay on connection {} from {} to {}", id_, dateTimeText(begin_), dateTimeText(end_)));
  long sent = 0;
  auto next = clock::now();
  for (;;) {
    double t, speed;
    {
      std::unique_lock lk(mu_);
      // This blocks only while paused with no step pending. A step is used up only while paused,
      // and stop is checked after that.
      cv_.wait(lk, [&] { return stop_ || !paused_ || steps_ > 0; });
      if (paused_ && steps_ > 0) --steps_;
      if (stop_) break;
      // A seek restarts from the key frame at the new position and resets the pacing clock, so no
      // catch-up burst follows.
      if (seek_) {
        seek_ = false;
        i = unitAt(pos_);
        next = clock::now();
      }
      t = pos_;
      speed = speed_;
    }
    // Reaching the window end sends a P-frame carrying "EOF" at the current position and returns
    // without the "stopped" log. The send result is ignored.
    if (t >= end_) {
      static const uint8_t eof[3] = {'E', 'O', 'F'};
      send(mediaFrame(kFramePFrame, t, eof, sizeof eof));
      simLog(fmt::format("replay on connection {} ended (EOF) after {} frames", id_, sent));
      return;
    }
    // An empty clip jumps straight to the end, so the next pass sends EOF.
    if (units.empty()) {
      std::unique_lock lk(mu_);
      pos_ = end_;
      continue;
    }
    const AccessUnit& au = units[i];
    if (!send(mediaFrame(au.key ? kFrameIFrame : kFramePFrame, t, au.data.data(), au.data.size()))) break;
    ++sent;
    i = i + 1 < units.size() ? i + 1 : 0;
    // Deadlines accumulate rather than restarting from now, so pacing does not drift. At 25 fps
    // and speed 2, each frame adds 20 ms.
    next += std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / (fps_ * speed)));
    const auto now = clock::now();
    // When more than a second behind, pacing restarts from now instead of bursting frames to catch
    // up.
    if (now - next > std::chrono::seconds(1)) next = now;
    std::unique_lock lk(mu_);
    // The position always advances one frame of clip time, so speed changes only the wall-clock
    // pace.
    pos_ += 1.0 / fps_ / kDay;
    // Stop or seek cuts the wait short, and a seek is then applied at the top of the loop. A pause
    // takes effect only after the current deadline.
    if (cv_.wait_until(lk, next, [&] { return stop_ || seek_; }) && stop_) break;
  }
  simLog(fmt::format("replay on connection {} stopped after {} frames", id_, sent));
}

bool ReplayPlayer::control(const Bytes& msg) {
  // Empty, unknown or out-of-range messages return false without changing state or notifying.
  if (msg.empty()) return false;
  std::string what;
  {
    std::lock_guard lk(mu_);
    switch (msg[0]) {
      case kPlayPause:
        paused_ = true;
        what = "pause";
        break;
      case kPlay:
        paused_ = false;
        steps_ = 0;
        speed_ = 1;
        what = "play";
        break;
      case kPlayFast:
      case kPlaySlow: {
        // The factor is the second byte, 1 when absent, and must be 1 to 8: fast 3 gives speed 3,
        // slow 4 gives 0.25.
        const int f = msg.size() >= 2 ? msg[1] : 1;
        if (f < 1 || f > 8) return false;
        speed_ = msg[0] == kPlayFast ? f : 1.0 / f;
        what = fmt::format("{} {}", msg[0] == kPlayFast ? "fast" : "slow", f);
        break;
      }
      case kPlayChangePos: {
        if (msg.size() < 9) return false;
        const double t = getF64(msg.data() + 1);
        if (!std::isfinite(t)) return false;
        // The seek target is clamped to the window, so seeking to end_ makes run() send EOF next.
        pos_ = std::clamp(t, begin_, end_);
        seek_ = true;
        what = "seek " + dateTimeText(pos_);
        break;
      }
      case kPlayOnebyOne:
        paused_ = true;
        // Each request while paused adds one frame to send, with at most 8 pending.
        steps_ = std::min(steps_ + 1, 8);
        what = "single frame";
        break;
      case kPlayStop:
        stop_ = true;
        what = "stop";
        break;
      default:
        return false;
    }
  }
  // The notify comes after the lock is released, so the woken run() can take mu_ at once.
  cv_.notify_all();
  simLog(fmt::format("replay on connection {}: {}", id_, what));
  return true;
}

// Same effect as kPlayStop, but without a log line, for use from outside the play-control path.
void ReplayPlayer::stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

}  // namespace nvssim
