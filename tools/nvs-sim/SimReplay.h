// Recordings of the simulator: answers to recording searches (55, both record
// forms), the file reply of a replay start (85), and the replay of a
// recording on a video connection (52) with its play controls.
//
// The simulator keeps no files: channel c of every device "has recorded"
// back-to-back files of recordSeconds each, at all times. A replayed file
// is the channel's H.264 clip looped from the requested position, paced at
// the clip's rate times the play speed, and ends with the "EOF" frame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "H264Source.h"
#include "SimWire.h"

namespace nvssim {

enum : uint8_t {
  kPlayHis = 52,
  kPlayQry = 55,
  kPlaypoint = 85,
  // Play controls: the first byte of a short message on a replay connection.
  kPlayChangePos = 56,
  kPlayFast = 67,
  kPlaySlow = 68,
  kPlay = 66,
  kPlayStop = 71,
  kPlayOnebyOne = 72,
  kPlayPause = 73,
};

constexpr size_t kFileInfoSize = 1280;  // file to replay
constexpr size_t kFoundFileSize = 312;  // file found by a search
constexpr size_t kReplayRequestSize = Ctrl::kSize + kFileInfoSize + 16;

struct RecordPlan {
  int recordSeconds = 60;  // length of every recorded file
  size_t maxFiles = 200;   // a search answers at most this many files
};

// The answer to a recording search for channel `ch` of device `dev`:
// command record, uint32 count, the records (1280-byte form when the
// command's fdevtype is 0, else 312-byte), then one byte that is not part
// of the answer. nullopt when the payload has no search window.
std::optional<Bytes> searchAnswer(const Ctrl& cmd, const Bytes& payload, const Guid& dev, const RecordPlan& plan);

// The 1280-byte record of the file that holds `t` (fields the replay reads).
Bytes fileRecord(const Guid& dev, int ch, double begin, double end);

// A replay request (52) as read from its payload.
struct ReplayRequest {
  Guid dev;
  int ch = 0;
  double fileBegin = 0, fileEnd = 0;  // from the file record
  double start = 0, end = 0;          // the window asked for (0: the file's)
};
bool parseReplayRequest(const Ctrl& cmd, const Bytes& payload, ReplayRequest& out, std::string& why);

// One running replay. control() runs on the connection's reader thread,
// run() on the connection's streamer thread, stop() on either.
class ReplayPlayer {
 public:
  ReplayPlayer(const H264Clip& clip, double fps, const ReplayRequest& req, int connId);
  // Sends frames until the window ends (then the "EOF" frame) or stop().
  void run(const std::function<bool(const Bytes&)>& send);
  // A play-control message (first byte the code); false when unknown.
  bool control(const Bytes& msg);
  void stop();

 private:
  size_t unitAt(double t) const;  // the clip's key frame at or before the position
  const H264Clip& clip_;
  const double fps_;
  const int id_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, paused_ = false;
  double speed_ = 1;
  double pos_ = 0, begin_ = 0, end_ = 0;
  bool seek_ = false;
  int steps_ = 0;  // single frames asked for while paused
};

// Date-time as "YYYY-MM-DD hh:mm:ss" for log lines.
std::string dateTimeText(double t);

}  // namespace nvssim
