// Recordings played in the browser: a WebSocket /replay/<name>[?at=...] on
// the console port, carrying one found recording as fragmented MP4 like a
// live cell (WebLive.h), steered by the page's small text messages.
//
// The page names a recording only by what the server handed it: each
// "录像查询" answer is kept with the browser session that asked (the last
// kMaxReplaySets of them) under a random set id, and a file is
// "<set>.<index>". Another session's names, or made-up ones, name nothing;
// the page never sends a file record.
//
// Each socket is the requester of its own replay connection (devices'
// tReplayMan::playFile, as the replay server's "/record/" does), never
// shared; closing the socket releases the replay connection at once. The
// page's messages become play controls ("pause", "play", "fast N",
// "slow N", "step", "seek yyyy-mm-dd hh:MM:ss"), sent down unchanged;
// anything else is dropped. The socket needs the playback right (block 1,
// right 11) at the upgrade and ends when the session loses it.
//
// Media time: fragments carry the recording's own time (a 2x fast replay
// delivers two seconds of media a second, the page plays it at rate 2; a
// pause delivers nothing). Across a jump of the recording (a seek) the
// media clock runs on by one frame; a text message {"type":"time"} gives
// the recording time of each such start, so the page maps its currentTime
// back to the recording. The end of the recording is {"type":"eof"}.
//
// Threads: the set store and the socket on the web io thread; the clock on
// the replay connection's worker (one frame at a time).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/ReplayRecords.h"
#include "devices/Replay.h"
#include "web/WebLive.h"

namespace dozivo::web {

// Found sets a session keeps (older ones name nothing any more).
inline constexpr size_t kMaxReplaySets = 8;

// One search answer as a session keeps it.
struct tReplaySet {
  std::string id;  // random, 16 hex digits
  std::string vdid;
  std::vector<tVDPlayFileinfo> files;
};

// The sets of one browser session (io thread).
class tReplaySets {
 public:
  // Keeps the set under a fresh id, dropping the oldest beyond the limit; the id.
  std::string add(std::string vdid, std::vector<tVDPlayFileinfo> files);
  // The file a name of this session points at, or null.
  const tVDPlayFileinfo* find(std::string_view set, size_t index, std::string* vdid = nullptr) const;

 private:
  std::deque<tReplaySet> fsets;
};

// A file's name as the page gets it.
std::string replayName(std::string_view set, size_t index);

struct tReplayTarget {
  std::string set;
  size_t index = 0;
  double at = 0;  // start here (date-time); 0: the file's beginning
};
// "/replay/<set>.<index>" with an optional "?at=yyyymmddThhmmss"; nullopt
// for anything else.
std::optional<tReplayTarget> parseReplayTarget(std::string_view target);

// The play control a page message asks for, as it goes down the replay
// connection; nullopt for anything that is none (or a seek outside
// [begin, end], the file's time).
std::optional<std::vector<uint8_t>> replayControlBytes(std::string_view msg, double begin, double end);

// The media clock of a replay: frame time stamps as they are, shifted so
// that the clock runs on by one frame where the recording jumps (backwards,
// more than kMaxStepSeconds forward, or off its pace after a seek was asked
// for).
class tReplayClock {
 public:
  static constexpr double kMaxStepSeconds = 10;
  // The clock value for a frame stamped t (date-time); `mark` is set when
  // a new stretch begins at this frame (the first one too).
  double map(double t, bool& mark);
  // A seek went down: the next jump off the frame pace is one.
  void expectJump() { fexpect = true; }

 private:
  bool fstarted = false;
  double flast = 0, fshift = 0;
  double fstep = 1.0 / 25;  // seconds between frames, as last seen
  std::atomic<bool> fexpect{false};
};

// Starts the replay of a found file for a requester (the device layer's
// playFile); false when its device is unknown or off-line.
using tStartReplay = std::function<bool(const tVDPlayFileinfo& file, tReplayRequester up)>;

// The feed of one replay socket: file from at (0 or outside the file: its
// beginning); logName names the recording in log lines.
tWebFeed replayFeed(const tVDPlayFileinfo& file, double at, const std::string& who, const std::string& logName,
                    tStartReplay start);

// Recording time (date-time) as the page's milliseconds: local time read
// as if it were UTC, so the page shows it with the UTC getters unchanged.
int64_t replayPageMs(double t);
// "yyyy-mm-dd hh:MM:ss" (log lines).
std::string replayTimeText(double t);

}  // namespace dozivo::web
