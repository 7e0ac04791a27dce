// Thread contracts that headers state ("runs on the message loop") are
// checked in debug builds, the way event-loop libraries assert their loop
// thread: a contract broken in a test aborts at the call, not later as a
// data race. Release builds compile the checks away.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

// The thread that owns something: bound once by that thread, asked by others.
class tThreadOwner {
 public:
  void bindToCurrent() { fid.store(std::this_thread::get_id(), std::memory_order_release); }
  void unbind() { fid.store(std::thread::id{}, std::memory_order_release); }
  // True on the owning thread, and while no thread owns it (before start,
  // after stop: set-up and tear-down run on the creating thread).
  bool isCurrentOrUnbound() const {
    const std::thread::id id = fid.load(std::memory_order_acquire);
    return id == std::thread::id{} || id == std::this_thread::get_id();
  }

 private:
  std::atomic<std::thread::id> fid{};
};

[[noreturn]] inline void threadContractBroken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: thread contract broken: %s\n", file, line, what);
  std::abort();
}

#ifndef NDEBUG
// Aborts unless cond holds; what names the contract ("message loop").
#define DOZIVO_ASSERT_THREAD(cond, what) ((cond) ? (void)0 : threadContractBroken(what, __FILE__, __LINE__))
#else
#define DOZIVO_ASSERT_THREAD(cond, what) ((void)0)
#endif
