// The connection layer's log lines, captured for the life of the object
// (one capture at a time: it replaces the layer's log hook).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/NetBase.h"

namespace dztest {

class NetLogs {
 public:
  NetLogs() {
    setNetLogHook([this](std::string_view t) {
      std::lock_guard g(fmu);
      flines.emplace_back(t);
    });
  }
  ~NetLogs() { setNetLogHook({}); }
  NetLogs(const NetLogs&) = delete;
  NetLogs& operator=(const NetLogs&) = delete;

  // Lines that contain s.
  size_t count(const std::string& s) const {
    std::lock_guard g(fmu);
    size_t n = 0;
    for (const auto& l : flines) n += l.find(s) != std::string::npos;
    return n;
  }
  bool has(const std::string& s) const { return count(s) > 0; }
  void clear() {
    std::lock_guard g(fmu);
    flines.clear();
  }
  std::vector<std::string> lines() const {
    std::lock_guard g(fmu);
    return flines;
  }

 private:
  mutable std::mutex fmu;
  std::vector<std::string> flines;
};

}  // namespace dztest
