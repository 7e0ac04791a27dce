// Test support: start a real process, read its output, stop it by PID.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dztest {

struct TempDir {
  std::filesystem::path p;
  explicit TempDir(const std::string& tag = "dz") {
    static int seq = 0;
    p = std::filesystem::temp_directory_path() /
        (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++seq));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
  std::string dir() const { return p.string() + "/"; }
  std::string file(const std::string& n) const { return (p / n).string(); }
  void write(const std::string& n, const std::string& text) const { std::ofstream(file(n), std::ios::binary) << text; }
  std::string read(const std::string& n) const {
    std::ifstream f(file(n), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

// A child process whose stdout and stderr go to files (so nothing blocks).
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill(SIGKILL); }

  bool start(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&fpid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) fpid = -1;
    return rc == 0;
  }

  pid_t pid() const { return fpid; }
  bool running() {
    if (fpid <= 0) return false;
    int st = 0;
    pid_t r = ::waitpid(fpid, &st, WNOHANG);
    if (r == fpid) {
      fstatus = st;
      fpid = -1;
      return false;
    }
    return true;
  }
  void kill(int sig) {
    if (fpid > 0) {
      ::kill(fpid, sig);
      if (sig == SIGKILL) wait(std::chrono::seconds(10));
    }
  }
  // Exit code (or 128 + signal); -1 on time-out.
  int wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (fpid > 0) {
      int st = 0;
      pid_t r = ::waitpid(fpid, &st, WNOHANG);
      if (r == fpid) {
        fstatus = st;
        fpid = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(fstatus)) return WEXITSTATUS(fstatus);
    if (WIFSIGNALED(fstatus)) return 128 + WTERMSIG(fstatus);
    return -1;
  }

 private:
  pid_t fpid = -1;
  int fstatus = 0;
};

// Polls until pred() is true or the limit passes.
template <class P>
bool waitUntil(P pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return pred();
}

inline std::string binPath(const std::string& name) { return std::string(DOZIVO_BIN_DIR) + "/" + name; }

}  // namespace dztest
