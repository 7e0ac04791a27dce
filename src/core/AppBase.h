// Configuration and log helpers of the application object, plus the free
// log functions every module calls (they reach the running application when
// there is one, and stderr otherwise, so modules stay testable alone).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/Config.h"
#include "core/LogLevel.h"
#include "core/wire/LogRecords.h"

class tLogRecord;
class tMessageLoop;

// Manual-reset event: non-signalled at start, signalled once at shut-down.
// Worker loops wait on it with a time-out.
class tShutdownEvent {
 public:
  void set();
  bool isSet() const { return fset.load(std::memory_order_acquire); }
  // Waits up to ms milliseconds; returns true when the event is signalled.
  bool waitFor(int ms) const;

 private:
  std::atomic<bool> fset{false};
};

class tAppBase {
 public:
  tAppBase();
  virtual ~tAppBase();

  std::string frundir;  // with trailing '/'
  std::atomic<bool> factive{false};
  int32_t f_nThreads = 0;  // completion workers = 2 x value + 2 (nCpuThread)
  tShutdownEvent fhShutdownEvent;
  std::unique_ptr<tLogRecord> fLogRecord;
  std::atomic<uint8_t> fshowiodata{0};  // 1: SIP messages echoed to the log
  std::string fAppTitle = "Corvane";
  // The window thread of the original: typed messages, one consumer thread.
  tMessageLoop* fMainform = nullptr;

  // Dozivo.ini, immutable once set (before any service exists).
  void setConfig(tConfig cfg);
  const tConfig& config() const { return *fconfig; }
  // The address this server announces (Localip).
  const std::string& fdefhost() const { return fconfig->app.Localip; }

  // Log helpers, callable from any thread. show: the console's log box
  // gets the line too, with one time stamp and its level. A level below
  // LogLevel goes nowhere.
  void AddLogText(std::string_view msg, bool show = false, tLogLevel level = tLogLevel::Info);
  void AddLogText1(std::string_view msg, bool show = false, tLogLevel level = tLogLevel::Info);
  // An internal message text; with an error number (>= 0) a warning.
  void AddLog(int code, int number);
  void AddDbLog(std::unique_ptr<tVDDevRecord> rec);

 private:
  std::shared_ptr<const tConfig> fconfig = std::make_shared<const tConfig>();
};

// The running application's base, or null (unit tests).
extern tAppBase* gAppBase;

// Free forms of the log helpers: route to gAppBase, else to stderr.
void AddLogText(std::string_view msg, bool show = false, tLogLevel level = tLogLevel::Info);
void AddLogText1(std::string_view msg, bool show = false, tLogLevel level = tLogLevel::Info);
void AddLog(int code, int number);
// AddLogText at one level.
inline void logError(std::string_view msg, bool show = false) {
  AddLogText(msg, show, tLogLevel::Error);
}
inline void logWarn(std::string_view msg, bool show = false) {
  AddLogText(msg, show, tLogLevel::Warn);
}
inline void logInfo(std::string_view msg, bool show = false) {
  AddLogText(msg, show, tLogLevel::Info);
}
inline void logDebug(std::string_view msg, bool show = false) {
  AddLogText(msg, show, tLogLevel::Debug);
}

// Pieces between successive delimiters plus the remainder ("" gives one piece).
std::vector<std::string> SplitString(std::string_view text, std::string_view delim);

// Recording-state text of the main window's recording column.
std::string gettextbyteRecordType(uint8_t v);

// "yyyy-mm-dd hh:MM:ss" of the current local time.
std::string nowStamp();

// Blocks the calling thread.
void vdsleep(int ms);
