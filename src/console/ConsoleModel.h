// What the operator console shows: the running log box, notifications (the
// message boxes of a desktop program) and, later, the trees and SIP list.
// Mutated only on the message-loop thread; readers on other threads (the
// web console) take snapshots under the lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class tMessageLoop;

class tConsoleModel {
 public:
  static constexpr size_t kLogBoxClearAbove = 500;  // box never holds more than 501 lines
  static constexpr size_t kMaxNotifications = 200;

  // Registers the handlers this model serves on the loop (WM_APPMSG).
  void attach(tMessageLoop& loop);

  // Loop thread: a log line for the box.
  void appendLogLine(std::string line);
  // Loop thread: an operator-facing message (message box of the original).
  void notify(std::string text);

  std::vector<std::string> logBox() const;
  std::vector<std::string> notifications() const;
  uint64_t logSerial() const;

 private:
  mutable std::mutex fmu;
  std::vector<std::string> flogBox;
  std::vector<std::string> fnotes;
  uint64_t fserial = 0;
};
