// The process log DozivoLog.txt. Any thread queues a line; a writer thread
// appends what accumulated every 500 ms, so callers never touch the disk.
// Lines are written in the order in which addLog entered the lock.
// A line is "yyyy-mm-dd hh:MM:ss LEVEL text": one time stamp, the level's
// fixed-width tag (core/LogLevel.h), the text made valid UTF-8 on one line
// (logSanitize). Lines below the threshold (setLevel) are not queued.
// The file has a size cap: a line that would pass it rolls the file over
// to <name>.1, the earlier ones moving up to .2 ... .<keep> (the oldest is
// dropped), and goes on in a new file; the start does the same with the
// previous run's file. So the log never takes more than about keep + 1
// times the cap on disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/LogLevel.h"
#include "core/wire/LogRecords.h"

class tLogRecord {
 public:
  // Stores queued system log records; called on the writer thread.
  using DbSink = std::function<void(const std::vector<tVDDevRecord>&)>;

  tLogRecord() = default;
  ~tLogRecord();
  tLogRecord(const tLogRecord&) = delete;
  tLogRecord& operator=(const tLogRecord&) = delete;

  // dir ends with '/'. The previous run's file is kept as <name>.1 (see
  // keep); the new file is created empty with mode 0640. Starts the writer
  // thread. maxBytes: the size cap of one file (at least kMinFileBytes);
  // keep: earlier files kept (0..kMaxKeep).
  void Create(const std::string& dir, const std::string& fileName = "DozivoLog.txt",
              uint64_t maxBytes = kDefaultMaxFileBytes, int keep = kDefaultKeep);

  // Time-stamps the text, tags its level, appends CR LF and queues the
  // line. Never blocks on I/O. A level below the threshold is dropped.
  void addLog(std::string_view text, tLogLevel level = tLogLevel::Info);
  // Lines of a level above l (less severe) are not written. Any thread.
  void setLevel(tLogLevel l) { flevel.store(l, std::memory_order_relaxed); }
  tLogLevel level() const { return flevel.load(std::memory_order_relaxed); }
  bool wants(tLogLevel l) const { return l <= level(); }
  // Queues a system log record; the recorder owns it from now on.
  void addsyslog(std::unique_ptr<tVDDevRecord> rec);
  void setDbSink(DbSink sink);
  // Every line written from now on also goes to out (a service manager's
  // journal reads stderr), ending in LF; nullptr: the file only.
  void setEcho(std::FILE* out);

  // Stops the writer (the rest stays queued for Destroy).
  void stop();
  // Stops the writer, writes every line still queued, closes the file. Idempotent.
  void Destroy();

  const std::string& path() const { return fpath; }

  // Memory bound of the line queue; beyond it lines are dropped and one
  // "N lines dropped" line says so.
  static constexpr size_t kMaxQueuedBytes = 16u << 20;
  static constexpr size_t kMaxQueuedRecords = 100000;
  static constexpr uint64_t kDefaultMaxFileBytes = uint64_t(64) << 20;
  static constexpr uint64_t kMinFileBytes = 4096;
  static constexpr size_t kMaxLineBytes = 64u << 10;
  static constexpr int kDefaultKeep = 5;
  static constexpr int kMaxKeep = 99;

  // Files rolled over since Create (tests, status).
  uint64_t rollCount() const { return frolls.load(); }

 private:
  void writerLoop();
  void flushOnce();
  // Writer side (fwriteMu held): one line, rolling the file first when it
  // would pass the cap.
  void writeLine(const std::string& l);
  void openFile(bool truncate);
  void rollOver();
  // <name>.<keep-1> -> .<keep> ... current -> .1; with keep 0 the current
  // file is removed.
  void shiftFiles();
  // A line of the recorder itself, time-stamped and tagged.
  static std::string ownLine(tLogLevel l, std::string_view text);

  std::string fpath;
  std::FILE* fLogHD = nullptr;
  std::FILE* fecho = nullptr;  // fwriteMu
  uint64_t fmaxBytes = kDefaultMaxFileBytes;
  int fkeep = kDefaultKeep;
  std::atomic<tLogLevel> flevel{tLogLevel::Info};
  uint64_t fwritten = 0;  // bytes in the current file (fwriteMu)
  std::atomic<uint64_t> frolls{0};
  std::mutex fLock;
  std::condition_variable fcv;
  std::vector<std::string> flist;
  size_t fqueuedBytes = 0;
  size_t fdropped = 0;
  std::vector<tVDDevRecord> fdblist;
  size_t fdroppedRecords = 0;
  DbSink fdbSink;
  bool fstop = false;
  std::thread fhWorkerThread;
  std::mutex fwriteMu;  // one batch at a time (writer thread or Destroy)
};
