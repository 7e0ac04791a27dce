// The window thread of the original becomes one thread with a FIFO of typed
// messages. Worker threads post; handlers run on the loop thread, in post
// order. Nothing ever waits for the loop to handle a message.
//
// The queue is bounded: when the loop falls behind (a flood of state reports
// or log lines), posts beyond the bound are refused and counted, and the
// loop writes one log line with the counts once it has caught up. Tasks
// (postTask: start-up stages, console notices) have a reserve above the
// bound so that they still get through. A state post names what it is the
// state of: while an earlier post for the same code and key still waits,
// the new one replaces it in place (only the newest state matters).
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/ThreadCheck.h"

struct tLoopMsg {
  uint32_t code = 0;  // WM_* id
  int64_t wparam = 0;
  std::any payload;  // owned payload (moved in by the poster)
};

class tMessageLoop {
 public:
  using Handler = std::function<void(tLoopMsg&)>;
  static constexpr size_t kDefaultLimit = 20000;
  static constexpr size_t kTaskReserve = 1000;

  tMessageLoop() = default;
  ~tMessageLoop();
  tMessageLoop(const tMessageLoop&) = delete;
  tMessageLoop& operator=(const tMessageLoop&) = delete;

  // Register before start(); one handler per code (a later one replaces it).
  void setHandler(uint32_t code, Handler h);
  // Bound of the queue in messages (before start()).
  void setLimit(size_t n);

  void start();
  // Handles what is queued, then ends the thread. Idempotent.
  void stop();

  // Any thread. Returns false once the loop has stopped, or when the queue
  // is full (the message is dropped and counted).
  bool post(uint32_t code, int64_t wparam = 0, std::any payload = {});
  // A state post: replaces a queued, not yet handled post with the same
  // code and key (it keeps that post's place in the queue).
  bool postState(uint32_t code, uint64_t key, int64_t wparam, std::any payload);
  // Runs fn on the loop thread (after everything posted before it).
  bool postTask(std::function<void()> fn);

  bool onLoopThread() const { return std::this_thread::get_id() == fthreadId; }
  // Debug builds: aborts when called off the loop thread while the loop
  // runs (before start and after stop the owner may call directly).
  void assertOnLoop() const { DOZIVO_ASSERT_THREAD(fowner.isCurrentOrUnbound(), "runs on the message loop"); }

  // Counters since start (tests, status).
  uint64_t dropped() const;
  uint64_t coalesced() const;
  size_t queued() const;

 private:
  struct tQueued {
    tLoopMsg m;
    uint64_t seq = 0;
    bool keyed = false;
    uint64_t key = 0;
  };
  void run();
  bool push(tQueued q, size_t limit);
  // Takes the report of drops and coalesced posts once the queue is short
  // again; empty when there is nothing to say (fmu held).
  std::string takeReport();

  mutable std::mutex fmu;
  std::condition_variable fcv;
  std::deque<tQueued> fq;
  uint64_t fnextSeq = 0;  // sequence number of the next queued message
  // Queued state posts: (code, key) -> their sequence number.
  std::map<std::pair<uint32_t, uint64_t>, uint64_t> fstate;
  std::unordered_map<uint32_t, Handler> fhandlers;
  size_t flimit = kDefaultLimit;
  uint64_t fdropped = 0, fcoalesced = 0;
  uint64_t freportedDropped = 0, freportedCoalesced = 0;
  bool fstopping = false;
  bool fstopped = false;
  std::thread fthread;
  std::thread::id fthreadId;
  tThreadOwner fowner;
};

// Internal id for postTask messages (outside the WM_ range).
constexpr uint32_t kLoopTaskMsg = 0xFFFF0001u;
