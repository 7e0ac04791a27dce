// Single instance per instance name: an exclusive flock on a lock file in
// the run directory, named after the (sanitised) instance name.
#pragma once
#include <string>

// Bytes outside [A-Za-z0-9_-] (and a leading '.') become %XX, so distinct
// names never map to one file and no name can leave the directory.
std::string sanitizeInstanceName(const std::string& name);

class tInstanceLock {
 public:
  tInstanceLock() = default;
  ~tInstanceLock();
  tInstanceLock(const tInstanceLock&) = delete;
  tInstanceLock& operator=(const tInstanceLock&) = delete;
  // False when another process holds the lock (or the file cannot be opened).
  bool acquire(const std::string& dir, const std::string& name);
  // Gives the lock up (a restart in place takes it again).
  void release();
  const std::string& path() const { return fpath; }

 private:
  int ffd = -1;
  std::string fpath;
};
