// The window thread of the original becomes one thread with a FIFO of typed
// messages. Worker threads post; handlers run on the loop thread, in post
// order. Nothing ever waits for the loop to handle a message.
#pragma once

#include <any>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/ThreadCheck.h"

struct tLoopMsg {
  uint32_t code = 0;   // WM_* id
  int64_t wparam = 0;
  std::any payload;    // owned payload (moved in by the poster)
};

class tMessageLoop {
 public:
  using Handler = std::function<void(tLoopMsg&)>;

  tMessageLoop() = default;
  ~tMessageLoop();
  tMessageLoop(const tMessageLoop&) = delete;
  tMessageLoop& operator=(const tMessageLoop&) = delete;

  // Register before start(); one handler per code (a later one replaces it).
  void setHandler(uint32_t code, Handler h);

  void start();
  // Handles what is queued, then ends the thread. Idempotent.
  void stop();

  // Any thread. Returns false once the loop has stopped.
  bool post(uint32_t code, int64_t wparam = 0, std::any payload = {});
  // Runs fn on the loop thread (after everything posted before it).
  bool postTask(std::function<void()> fn);

  bool onLoopThread() const { return std::this_thread::get_id() == fthreadId; }
  // Debug builds: aborts when called off the loop thread while the loop
  // runs (before start and after stop the owner may call directly).
  void assertOnLoop() const { DOZIVO_ASSERT_THREAD(fowner.isCurrentOrUnbound(), "runs on the message loop"); }

 private:
  void run();

  std::mutex fmu;
  std::condition_variable fcv;
  std::deque<tLoopMsg> fq;
  std::unordered_map<uint32_t, Handler> fhandlers;
  bool fstopping = false;
  bool fstopped = false;
  std::thread fthread;
  std::thread::id fthreadId;
  tThreadOwner fowner;
};

// Internal id for postTask messages (outside the WM_ range).
constexpr uint32_t kLoopTaskMsg = 0xFFFF0001u;
