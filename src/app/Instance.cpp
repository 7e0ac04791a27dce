/*
 * Allows one process per instance name by holding an exclusive, non-blocking flock on DIR + "." +
 * escaped name + ".lock"; the lock lasts as long as the descriptor stays open.
 */
#include "app/Instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

// Example: "cam.1" gives "cam%2E1" and "" gives "_"; copying stops once the output reaches 180
// bytes.
std::string sanitizeInstanceName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size() && out.size() < 180; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (ok) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  if (out.empty()) out = "_";
  return out;
}

tInstanceLock::~tInstanceLock() {
  if (ffd >= 0) ::close(ffd);
}

void tInstanceLock::release() {
  if (ffd >= 0) ::close(ffd);
  ffd = -1;
}

bool tInstanceLock::acquire(const std::string& dir, const std::string& name) {
  fpath = dir + "." + sanitizeInstanceName(name) + ".lock";
  int fd = ::open(fpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // LOCK_NB makes a lock already held elsewhere fail at once instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  ffd = fd;
  return true;
}
