// Test support: a viewing client speaking the framed protocol on a plain
// blocking socket. It sends commands and reads frames on its own thread; it
// can pause reading (a stalled viewer) and records every frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/FrameCodec.h"

namespace dztest {

class FramedViewer {
 public:
  struct Frame {
    Bytes payload;  // frame type, frame time, media
    std::chrono::steady_clock::time_point at;
    uint8_t type() const { return payload.empty() ? 0 : payload[0]; }
    double time() const {
      double t = 0;
      if (payload.size() >= 9) std::memcpy(&t, &payload[1], 8);
      return t;
    }
  };

  FramedViewer() = default;
  FramedViewer(const FramedViewer&) = delete;
  FramedViewer& operator=(const FramedViewer&) = delete;
  ~FramedViewer() { close(); }

  // rcvbuf > 0: a small socket receive buffer (set before connecting).
  bool connect(uint16_t port, int rcvbuf = 0, bool keepFrames = true);
  bool send(const Bytes& payload);
  void pause(bool p) { fpaused = p; }
  void close();
  bool closedByPeer() const { return feof; }
  size_t count() const { return fcount; }
  uint64_t bytes() const { return fbytes; }
  std::vector<Frame> frames();
  // Called on the reader thread for every frame; set before connect().
  std::function<void(const uint8_t* payload, size_t n)> onFrame;

 private:
  void readLoop();
  int ffd = -1;
  bool fkeep = true;
  std::thread fthread;
  std::atomic<bool> fpaused{false};
  std::atomic<bool> feof{false};
  std::atomic<size_t> fcount{0};
  std::atomic<uint64_t> fbytes{0};
  std::mutex fmu;
  std::vector<Frame> fframes;  // guarded by fmu
};

}  // namespace dztest
