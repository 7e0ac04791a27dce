// Small pieces shared by the network framework: an injectable clock, the
// module's log route and the 32-bit connection handles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/LogLevel.h"

// Monotonic time in nanoseconds; 0 is reserved for "never".
class tNetClock {
 public:
  virtual ~tNetClock() = default;
  virtual int64_t nowNs() const = 0;
};

// steady_clock, shifted so that it never reads 0.
std::shared_ptr<tNetClock> systemNetClock();

// Test clock: starts at 1 s and moves only when told.
class tManualClock : public tNetClock {
 public:
  int64_t nowNs() const override { return fns.load(); }
  void advance(std::chrono::milliseconds d) { fns += d.count() * 1000000; }

 private:
  std::atomic<int64_t> fns{1000000000};
};

// Whole seconds elapsed since t (truncated); a huge value when t is 0.
inline int64_t elapsedSec(const tNetClock& c, int64_t t) {
  return t == 0 ? INT64_MAX / 2 : (c.nowNs() - t) / 1000000000;
}
inline int64_t elapsedMs(const tNetClock& c, int64_t t) {
  return t == 0 ? INT64_MAX / 2 : (c.nowNs() - t) / 1000000;
}

// Every log line of this module goes through here: to AddLogText, and to a
// hook when one is set (tests read the lines back).
void netLog(std::string_view text, tLogLevel level = tLogLevel::Info);
void netLogCode(int code, int number);
void setNetLogHook(std::function<void(std::string_view)> hook);

class tIOClientBase;

// A connection reference that can travel as a 32-bit value (the wire field
// fiobase, owner tables). It names one session of one connection object:
// once that object is stopped and reused, or freed, lookups of the old value
// give null. Values are never turned into pointers directly.
struct tIOHandle {
  uint32_t value = 0;
  std::shared_ptr<tIOClientBase> lock() const;
  explicit operator bool() const { return value != 0; }
  friend bool operator==(tIOHandle a, tIOHandle b) { return a.value == b.value; }
};
