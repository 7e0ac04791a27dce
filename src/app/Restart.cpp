/*
 * Re-executes the running program and passes a hand-over string to the new image. execSelf writes
 * the string to a memfd and names that descriptor in DOZIVO_HANDOVER_FD. In the new image,
 * takeHandoverFromEnv reads and closes the descriptor and clears the variable in every case.
 */
#include "app/Restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kHandoverEnv = "DOZIVO_HANDOVER_FD";
// A 1 MiB cap on both sides: a larger hand-over is not sent, and a larger file is not read.
constexpr size_t kMaxHandover = 1u << 20;

bool writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

bool execSelf(char** argv, const std::string& handover) {
  // Descriptors a library opened without close-on-exec must not leak into
  // the new image (a listener kept open would refuse its own bind).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback when close_range fails: every listed descriptor above 2 is marked close-on-exec,
    // except the one reading the directory.
    if (DIR* d = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(d);
      while (const dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      ::closedir(d);
    }
  }
  ::unsetenv(kHandoverEnv);
  if (!handover.empty() && handover.size() <= kMaxHandover) {
    // It is created without MFD_CLOEXEC so that it survives the exec, and it is rewound so the new
    // image reads it from the start.
    const int fd = ::memfd_create("dozivo-handover", 0);  // inherited by the exec
    if (fd >= 0 && writeAll(fd, handover) && ::lseek(fd, 0, SEEK_SET) == 0) {
      ::setenv(kHandoverEnv, std::to_string(fd).c_str(), 1);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  ::execv("/proc/self/exe", argv);
  // errno is saved across unsetenv so that the caller sees the exec's own error.
  const int err = errno;
  ::unsetenv(kHandoverEnv);
  errno = err;
  return false;
}

std::string takeHandoverFromEnv() {
  const char* v = std::getenv(kHandoverEnv);
  if (!v) return {};
  int fd = -1;
  const auto [end, ec] = std::from_chars(v, v + std::strlen(v), fd);
  // Descriptors 0-2 are never taken as a hand-over.
  const bool number = ec == std::errc() && *end == '\0' && fd > 2;
  ::unsetenv(kHandoverEnv);
  if (!number) return {};
  std::string out;
  struct stat st {};
  // Only an anonymous memory file of a sane size is taken for one.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxHandover) {
    out.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return out;
}
