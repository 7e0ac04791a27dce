#include "core/LogRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/AppBase.h"

tLogRecord::~tLogRecord() { Destroy(); }

void tLogRecord::Create(const std::string& dir, const std::string& fileName) {
  fpath = dir + fileName;
  std::error_code ec;
  if (std::filesystem::exists(fpath, ec)) {
    std::filesystem::rename(fpath, fpath + ".1", ec);
    if (ec) std::filesystem::remove(fpath, ec);
  }
  int fd = ::open(fpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
  if (fd >= 0) {
    ::fchmod(fd, 0640);  // the umask must not widen or narrow it
    fLogHD = ::fdopen(fd, "a");
    if (!fLogHD) ::close(fd);
  }
  // A recorder without a file still runs; its lines are lost.
  fstop = false;
  fhWorkerThread = std::thread([this] { writerLoop(); });
}

void tLogRecord::addLog(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 22);
  line += nowStamp();
  line += ' ';
  line += text;
  line += "\r\n";
  std::lock_guard lk(fLock);
  if (fqueuedBytes + line.size() > kMaxQueuedBytes) {
    ++fdropped;
    return;
  }
  fqueuedBytes += line.size();
  flist.push_back(std::move(line));
}

void tLogRecord::addsyslog(std::unique_ptr<tVDDevRecord> rec) {
  if (!rec) return;
  std::lock_guard lk(fLock);
  if (fdblist.size() >= kMaxQueuedRecords) {
    ++fdroppedRecords;
    return;
  }
  fdblist.push_back(*rec);
}

void tLogRecord::setDbSink(DbSink sink) {
  std::lock_guard lk(fLock);
  fdbSink = std::move(sink);
}

void tLogRecord::writerLoop() {
  std::unique_lock lk(fLock);
  while (!fstop) {
    fcv.wait_for(lk, std::chrono::milliseconds(500), [this] { return fstop; });
    if (fstop) break;
    lk.unlock();
    flushOnce();
    lk.lock();
  }
}

// Swaps the queues out under the lock and writes outside it, so a slow disk
// never delays the callers of addLog.
void tLogRecord::flushOnce() {
  std::lock_guard wk(fwriteMu);
  std::vector<std::string> lines;
  std::vector<tVDDevRecord> recs;
  size_t dropped = 0, droppedRecs = 0;
  DbSink sink;
  {
    std::lock_guard lk(fLock);
    lines.swap(flist);
    fqueuedBytes = 0;
    dropped = fdropped;
    fdropped = 0;
    droppedRecs = fdroppedRecords;
    fdroppedRecords = 0;
    sink = fdbSink;
    if (sink) recs.swap(fdblist);
  }
  if (fLogHD) {
    for (auto& l : lines) std::fwrite(l.data(), 1, l.size(), fLogHD);
    if (dropped) {
      std::string l = nowStamp() + " " + std::to_string(dropped) + " lines dropped\r\n";
      std::fwrite(l.data(), 1, l.size(), fLogHD);
    }
    if (droppedRecs) {
      std::string l = nowStamp() + " " + std::to_string(droppedRecs) + " system log records dropped\r\n";
      std::fwrite(l.data(), 1, l.size(), fLogHD);
    }
    std::fflush(fLogHD);
  }
  if (sink && !recs.empty()) {
    try {
      sink(recs);
    } catch (const std::exception& e) {
      if (fLogHD) {
        std::string l = nowStamp() + " system log store failed: " + e.what() + "\r\n";
        std::fwrite(l.data(), 1, l.size(), fLogHD);
        std::fflush(fLogHD);
      }
    }
  }
}

void tLogRecord::stop() {
  {
    std::lock_guard lk(fLock);
    fstop = true;
  }
  fcv.notify_all();
  if (fhWorkerThread.joinable()) fhWorkerThread.join();
}

void tLogRecord::Destroy() {
  stop();
  flushOnce();
  std::lock_guard wk(fwriteMu);
  if (fLogHD) {
    std::fclose(fLogHD);
    fLogHD = nullptr;
  }
  std::lock_guard lk(fLock);
  fdblist.clear();
}
