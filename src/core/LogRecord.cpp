/*
 * Collects log lines and system log records from any thread in queues guarded by fLock. A
 * background thread drains them every 500 ms through flushOnce into a size-capped file with
 * numbered rotations, an optional echo stream and an optional database sink. Create rotates any
 * existing file, opens a fresh one and starts the thread. Destroy, also run by the destructor,
 * stops the thread, drains once more and closes the file. fwriteMu serialises everything that
 * touches the file and echo, while fLock covers only the queues, so producers never wait on the
 * disk.
 */
#include "core/LogRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/AppBase.h"
#include "core/LogText.h"
#include "core/wire/LogRecords.h"

tLogRecord::~tLogRecord() {
  Destroy();
}

void tLogRecord::Create(const std::string& dir, const std::string& fileName, uint64_t maxBytes, int keep) {
  fpath = dir + fileName;
  // maxBytes is raised to at least kMinFileBytes, and keep is clamped to 0..kMaxKeep.
  fmaxBytes = std::max(maxBytes, kMinFileBytes);
  fkeep = std::clamp(keep, 0, kMaxKeep);
  std::error_code ec;
  // A file left by an earlier run becomes .1, so each run starts in a fresh file.
  if (std::filesystem::exists(fpath, ec)) shiftFiles();
  {
    std::lock_guard wk(fwriteMu);
    openFile(true);
  }
  // A recorder without a file still runs; its lines are lost.
  fstop = false;
  fhWorkerThread = std::thread([this] { writerLoop(); });
}

void tLogRecord::openFile(bool truncate) {
  // fwritten is reset even when opening fails; fLogHD then stays null and writeLine skips the
  // file.
  int fd = ::open(fpath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0640);
  fwritten = 0;
  if (fd < 0) return;
  ::fchmod(fd, 0640);  // the umask must not widen or narrow it
  fLogHD = ::fdopen(fd, "a");
  // fdopen owns the descriptor once it succeeds; only on failure is the descriptor closed here.
  if (!fLogHD) ::close(fd);
}

// Lines written by the recorder itself bypass the queue, logSanitize and the length cap, and go
// straight to writeLine from the writer.
std::string tLogRecord::ownLine(tLogLevel l, std::string_view text) {
  std::string s = nowStamp();
  s += ' ';
  s += logLevelTag(l);
  s += ' ';
  s += text;
  s += "\r\n";
  return s;
}

void tLogRecord::shiftFiles() {
  std::error_code ec;
  const auto numbered = [this](int i) { return fpath + "." + std::to_string(i); };
  if (fkeep == 0) {
    std::filesystem::remove(fpath, ec);
    return;
  }
  // With keep 3: .3 is removed, .2 becomes .3, .1 becomes .2, and the current file becomes .1.
  std::filesystem::remove(numbered(fkeep), ec);
  for (int i = fkeep - 1; i >= 1; --i)
    if (std::filesystem::exists(numbered(i), ec)) std::filesystem::rename(numbered(i), numbered(i + 1), ec);
  std::filesystem::rename(fpath, numbered(1), ec);
  if (ec) std::filesystem::remove(fpath, ec);
}

void tLogRecord::rollOver() {
  if (fLogHD) {
    std::fclose(fLogHD);
    fLogHD = nullptr;
  }
  shiftFiles();
  openFile(true);
  ++frolls;
  const std::string name = std::filesystem::path(fpath).filename().string();
  const std::string l =
      ownLine(tLogLevel::Info, fkeep > 0 ? "log continued: the earlier part of this run is in " + name + ".1"
                                         : "log continued: the earlier part of this run is gone "
                                           "(LogKeep = 0)");
  if (fLogHD) std::fwrite(l.data(), 1, l.size(), fLogHD);
  // The notice counts toward the new file's cap.
  fwritten += l.size();
}

void tLogRecord::writeLine(const std::string& l) {
  if (fecho) {
    // The echo gets the line without its CRLF, plus '\n', and gets it before any roll-over.
    const size_t n = l.size() >= 2 && l.compare(l.size() - 2, 2, "\r\n") == 0 ? l.size() - 2 : l.size();
    std::fwrite(l.data(), 1, n, fecho);
    std::fputc('\n', fecho);
  }
  // fwritten > 0 lets a line larger than the cap fill an empty file rather than roll on every
  // line. With a cap of 1000, 990 bytes written and a 20-byte line, the file rolls first.
  if (fwritten > 0 && fwritten + l.size() > fmaxBytes) rollOver();
  if (!fLogHD) return;
  std::fwrite(l.data(), 1, l.size(), fLogHD);
  fwritten += l.size();
}

void tLogRecord::addLog(std::string_view text, tLogLevel level) {
  if (!wants(level)) return;
  std::string line;
  line.reserve(text.size() + 28);
  line += nowStamp();
  line += ' ';
  line += logLevelTag(level);
  line += ' ';
  // One line of valid UTF-8, whatever the caller passed; an overlong text
  // is cut (the queue's memory bound counts whole lines).
  if (text.size() > kMaxLineBytes) {
    line += logSanitize(text.substr(0, kMaxLineBytes));
    line += "...(" + std::to_string(text.size()) + " bytes)";
  } else {
    line += logSanitize(text);
  }
  line += "\r\n";
  std::lock_guard lk(fLock);
  // A line that would exceed the byte bound is only counted; the writer reports the count as one
  // WARN line on its next pass.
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
  // The record is copied into the queue; the passed object is released when rec goes out of scope.
  fdblist.push_back(*rec);
}

void tLogRecord::setEcho(std::FILE* out) {
  std::lock_guard wk(fwriteMu);
  fecho = out;
}

void tLogRecord::setDbSink(DbSink sink) {
  std::lock_guard lk(fLock);
  fdbSink = std::move(sink);
}

void tLogRecord::writerLoop() {
  std::unique_lock lk(fLock);
  while (!fstop) {
    // The writer wakes every 500 ms or on stop. On stop it leaves without flushing; Destroy runs
    // the final flushOnce after the join.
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
  // Holding fwriteMu for the whole pass keeps setEcho and Destroy's final flush from interleaving
  // with the writer's output.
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
    // Without a sink, records stay queued and further ones are dropped once kMaxQueuedRecords is
    // reached.
    if (sink) recs.swap(fdblist);
  }
  for (auto& l : lines) writeLine(l);
  if (dropped) writeLine(ownLine(tLogLevel::Warn, std::to_string(dropped) + " lines dropped"));
  if (droppedRecs) writeLine(ownLine(tLogLevel::Warn, std::to_string(droppedRecs) + " system log records dropped"));
  if (fLogHD) std::fflush(fLogHD);
  if (fecho) std::fflush(fecho);
  if (sink && !recs.empty()) {
    try {
      // The sink runs without fLock, so producers are not blocked. A throwing sink loses that
      // batch, which is reported as an ERROR line.
      sink(recs);
    } catch (const std::exception& e) {
      writeLine(ownLine(tLogLevel::Error, "system log store failed: " + logSanitize(e.what())));
      if (fLogHD) std::fflush(fLogHD);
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
  // No writer remains, so records still queued because no sink was set are discarded here.
  fdblist.clear();
}
