// The process log DozivoLog.txt. Any thread queues a line; a writer thread
// appends what accumulated every 500 ms, so callers never touch the disk.
// Lines are written in the order in which addLog entered the lock.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/VDDefs.h"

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
  void Create(const std::string& dir, const std::string& fileName = "DozivoLog.txt");

  // Time-stamps the text, appends CR LF and queues the line. Never blocks on I/O.
  void addLog(std::string_view text);
  // Queues a system log record; the recorder owns it from now on.
  void addsyslog(std::unique_ptr<tVDDevRecord> rec);
  void setDbSink(DbSink sink);

  // Stops the writer (the rest stays queued for Destroy).
  void stop();
  // Stops the writer, writes every line still queued, closes the file. Idempotent.
  void Destroy();

  const std::string& path() const { return fpath; }

  // Memory bound of the line queue; beyond it lines are dropped and one
  // "N lines dropped" line says so.
  static constexpr size_t kMaxQueuedBytes = 16u << 20;
  static constexpr size_t kMaxQueuedRecords = 100000;

 private:
  void writerLoop();
  void flushOnce();

  std::string fpath;
  std::FILE* fLogHD = nullptr;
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
