// The process log DozivoLog.txt. Any thread queues a line; a writer thread
// appends what accumulated every 500 ms, so callers never touch the disk.
// Lines are written in the order in which addLog entered the lock.
// Every line is made valid UTF-8 on one line (logSanitize). The file has a
// size cap: a batch that would pass it rolls the file over to <name>.1 (the
// part before, replacing what was there) and goes on in a new file, so the
// log never takes more than about twice the cap on disk.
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

#include "core/wire/LogRecords.h"

class tLogRecord {
 public:
  // Stores queued system log records; called on the writer thread.
  using DbSink = std::function<void(const std::vector<tVDDevRecord>&)>;

  tLogRecord() = default;
  ~tLogRecord();
  tLogRecord(const tLogRecord&) = delete;
  tLogRecord& operator=(const tLogRecord&) = delete;

  // dir ends with '/'. The previous run's file is kept as <name>.1; the new
  // file is created empty with mode 0640. Starts the writer thread.
  // maxBytes: the size cap of one file (at least kMinFileBytes).
  void Create(const std::string& dir, const std::string& fileName = "DozivoLog.txt",
              uint64_t maxBytes = kDefaultMaxFileBytes);

  // Time-stamps the text, appends CR LF and queues the line. Never blocks on I/O.
  void addLog(std::string_view text);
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

  std::string fpath;
  std::FILE* fLogHD = nullptr;
  std::FILE* fecho = nullptr;  // fwriteMu
  uint64_t fmaxBytes = kDefaultMaxFileBytes;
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
