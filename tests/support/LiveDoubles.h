// Doubles of the live path shared by the device-layer suites: an io_context
// run by one thread for a test's life, and a viewer that takes every frame
// and counts it.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <thread>
#include <utility>

#include "devices/LiveStream.h"

namespace dt {

struct IoThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread t{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    io.stop();
    t.join();
  }
};

// An RTSP-kind viewer that is always active; release() runs the hooked
// release handler once.
struct CountingViewer : tLiveViewerConn {
  std::atomic<int> frames{0};
  std::atomic<int32_t> w{0};
  std::function<void()> onRelease;
  tKind viewerKind() const override { return tKind::Rtsp; }
  bool active() const override { return true; }
  bool sendFrame(const tSharedBytes&) override {
    ++frames;
    return true;
  }
  std::atomic<int32_t>& sendWait() override { return w; }
  void hook(std::function<void(const uint8_t*, size_t)>, std::function<void()> r) override { onRelease = std::move(r); }
  void release() override {
    if (auto r = std::exchange(onRelease, nullptr)) r();
  }
  uint32_t value() const override { return 9; }
};

}  // namespace dt
