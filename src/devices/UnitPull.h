// A source that pulls the video of one camera stream from somewhere other
// than an NVS video connection (an RTSP camera, a national-standard device)
// and hands over whole access units: the common face of those pulls, and
// the fan-out frame a unit becomes.
//
// Header only: the pulls of the protocol modules use it without the device
// layer.
//
// Threads: start and stop from any thread; the callbacks run on the pull's
// own strand and must not block. Once stop ran, no callback follows (one
// already under way finishes first).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/VDHelpers.h"
#include "medialib/MediaFrame.h"
#include "medialib/VideoCodec.h"
#include "net/IOClient.h"

// One access unit as pulled.
struct tPulledUnit {
  dozivo::media::tVideoCodec codec = dozivo::media::tVideoCodec::H264;
  bool key = false;
  uint32_t rtpTime = 0;  // 90 kHz
  std::chrono::system_clock::time_point wall;
  std::vector<uint8_t> data;  // Annex-B
};

enum class tPullState : uint8_t { Connecting, Playing, Lost };

// Counters of one pull (read from any thread).
struct tPullCounters {
  std::atomic<uint64_t> units{0}, bytes{0}, attempts{0}, gaps{0}, damaged{0}, oversize{0};
};

class tUnitPull {
 public:
  using tOnUnit = std::function<void(tPulledUnit&&)>;
  using tOnState = std::function<void(tPullState, const std::string& reason)>;
  using tLog = std::function<void(const std::string&)>;

  virtual ~tUnitPull() = default;
  virtual void start() = 0;
  // Ends the pull for good: no reconnect, no callback after it.
  virtual void stop() = 0;
  // The source for log lines (no credentials).
  virtual const std::string& name() const = 0;
  virtual const tPullCounters& counters() const = 0;
};

// The fan-out's whole media frame for a pulled unit (frame type 2 for a key
// frame, 4 otherwise; frame time = the unit's wall clock as a date-time), as
// the NVS links deliver it, ready for tLiveStream::distribute.
inline tSharedBytes liveFrameOf(const tPulledUnit& u) {
  const uint8_t type = u.key ? dozivo::media::kFrameI : dozivo::media::kFrameP;
  return std::make_shared<const std::vector<uint8_t>>(
      dozivo::media::BuildMediaFrame(type, dateTimeFromTimePoint(u.wall), u.data.data(), u.data.size()));
}
