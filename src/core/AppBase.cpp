/*
 * Implements the application base's settings and log helpers, and the free log functions that
 * reach the running application through gAppBase or, with none, write a stamped line to stderr. A
 * log line first passes the log record's level filter and then goes to the record. A line that is
 * shown is also posted to the main message loop as WM_APPMSG carrying a tLogLine, where the
 * console takes it. Every shutdown event shares one mutex and condition variable. Also holds text
 * helpers for splitting, the recording column and the local time stamp.
 */
#include "core/AppBase.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "core/LogRecord.h"
#include "core/LogText.h"
#include "core/MessageLoop.h"
#include "core/VDHelpers.h"
#include "core/wire/LogRecords.h"

tAppBase* gAppBase = nullptr;

namespace {
// Shared by every tShutdownEvent. Both set and waitFor take this lock, so a set cannot fall
// between a waiter's check of the flag and its sleep.
std::mutex gShutdownMu;
std::condition_variable gShutdownCv;
}  // namespace

void tShutdownEvent::set() {
  {
    std::lock_guard lk(gShutdownMu);
    fset.store(true, std::memory_order_release);
  }
  gShutdownCv.notify_all();
}

bool tShutdownEvent::waitFor(int ms) const {
  std::unique_lock lk(gShutdownMu);
  // Re-checks the flag on each wake-up. Returns true once the event is set, or false when ms
  // milliseconds pass first.
  return gShutdownCv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return isSet(); });
}

tAppBase::tAppBase() = default;
tAppBase::~tAppBase() {
  // Clears the global only while it still points at this object, so a newer application base stays
  // registered.
  if (gAppBase == this) gAppBase = nullptr;
}

void tAppBase::setConfig(tConfig cfg) {
  fAppTitle = cfg.app.name;
  f_nThreads = cfg.app.nCpuThread;
  fconfig = std::make_shared<const tConfig>(std::move(cfg));
}

void tAppBase::AddLogText(std::string_view msg, bool show, tLogLevel level) {
  // An empty line that is not shown still reaches the record. With no log record, no level filter
  // applies.
  if ((show && msg.empty()) || (fLogRecord && !fLogRecord->wants(level))) return;
  if (fLogRecord) fLogRecord->addLog(msg, level);
  if (!show) return;
  // The box shows the time once, as the file does; the level travels apart
  // so that the page can filter on it.
  tLogLine line{level, nowStamp() + " " + logSanitize(msg)};  // the box is UTF-8 too
  // The WM_APPMSG parameter is the text's byte count, taken before the move empties the line.
  const auto n = static_cast<int64_t>(line.text.size());      // before the move below
  if (fMainform) fMainform->post(WM_APPMSG, n, std::any(std::move(line)));
}

// Unlike AddLogText, a shown line goes only to the box, with no time stamp, and never to the log
// record. A line that is not shown takes the AddLogText path.
void tAppBase::AddLogText1(std::string_view msg, bool show, tLogLevel level) {
  if (!show) {
    AddLogText(msg, false, level);
    return;
  }
  if (msg.empty() || (fLogRecord && !fLogRecord->wants(level))) return;
  tLogLine line{level, logSanitize(msg)};
  const auto n = static_cast<int64_t>(line.text.size());  // before the move below
  if (fMainform) fMainform->post(WM_APPMSG, n, std::any(std::move(line)));
}

void tAppBase::AddLog(int code, int number) {
  std::string s = getMsg(code);
  // An error number turns the entry into a warning with the number appended; for example, number 7
  // appends "错误代码:7". A negative number logs the bare text at info level.
  if (number >= 0) {
    s += "错误代码:";
    s += std::to_string(number);
  }
  if (fLogRecord) fLogRecord->addLog(s, number >= 0 ? tLogLevel::Warn : tLogLevel::Info);
}

void tAppBase::AddDbLog(std::unique_ptr<tVDDevRecord> rec) {
  if (fLogRecord) fLogRecord->addsyslog(std::move(rec));
}

namespace {
void toStderr(tLogLevel level, std::string_view msg) {
  std::fprintf(stderr, "%s %.*s %.*s\n", nowStamp().c_str(), static_cast<int>(logLevelTag(level).size()),
               logLevelTag(level).data(), static_cast<int>(msg.size()), msg.data());
}
}  // namespace

void AddLogText(std::string_view msg, bool show, tLogLevel level) {
  if (gAppBase) {
    gAppBase->AddLogText(msg, show, level);
  } else {
    toStderr(level, msg);
  }
}

void AddLogText1(std::string_view msg, bool show, tLogLevel level) {
  if (gAppBase) {
    gAppBase->AddLogText1(msg, show, level);
  } else {
    toStderr(level, msg);
  }
}

void AddLog(int code, int number) {
  if (gAppBase) {
    gAppBase->AddLog(code, number);
  } else {
    // The stderr form always appends the number, even a negative one.
    toStderr(number >= 0 ? tLogLevel::Warn : tLogLevel::Info, getMsg(code) + " " + std::to_string(number));
  }
}

// For example, "a,,b" split on "," gives "a", "" and "b". A text with no delimiter gives itself as
// the one piece.
std::vector<std::string> SplitString(std::string_view text, std::string_view delim) {
  std::vector<std::string> out;
  if (delim.empty()) {
    out.emplace_back(text);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(delim, pos);
    if (at == std::string_view::npos) break;
    out.emplace_back(text.substr(pos, at - pos));
    pos = at + delim.size();
  }
  out.emplace_back(text.substr(pos));
  return out;
}

std::string gettextbyteRecordType(uint8_t v) {
  // 103 is tested before the bit tests because it has bit 0 set and would otherwise read as 正常录像.
  // The bits then win in order, so 3 gives 正常录像.
  if (v == 103) return "断线重连";
  if (v == 0) return "未录";
  if (v & 1) return "正常录像";
  if (v & 2) return "报警录像";
  if (v & 4) return "计划录像";
  return "";
}

std::string nowStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tmv{};
  // localtime_r fills the caller's struct, so threads stamping at once do not share a buffer.
  localtime_r(&t, &tmv);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
  return buf;
}

void vdsleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
