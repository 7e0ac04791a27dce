// Test support: temporary folders and child processes of the tests (the
// server, the simulator, ffmpeg). Every child is stopped by its PID.
//
// TempDir; Process (a child by PID, output to files, optional stdin pipe); Tool and runTool (a tool run to its end);
// waitUntil; binPath (a built binary).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace dztest {

using namespace std::chrono_literals;

// A fresh folder under the system's temporary directory, removed at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "dz");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return fpath; }
  std::string dir() const { return fpath.string() + "/"; }
  std::string file(const std::string& name) const { return (fpath / name).string(); }
  void write(const std::string& name, const std::string& text) const;
  std::string read(const std::string& name) const;

 private:
  std::filesystem::path fpath;
};

// The whole file ("" when it cannot be read).
std::string readFile(const std::string& path);

// How often needle occurs in hay (overlapping occurrences count).
size_t countOf(const std::string& hay, const std::string& needle);

// Polls until pred() is true or the limit passes; the last word is pred()'s.
template <class P>
bool waitUntil(P pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return pred();
}

// A binary of this build (the folder every target lands in).
std::string binPath(const std::string& name);
// A file of tests/data.
std::string testDataPath(const std::string& name);
// True when a program of that name is on PATH.
bool onPath(const std::string& program);

// A child process; stdout and stderr go to files (nothing blocks on a full
// pipe), stdin is /dev/null or a pipe the test writes lines to. argv[0] is
// looked up on PATH when it has no slash. The destructor kills what is left.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool start(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
             bool stdinPipe = false);
  pid_t pid() const { return fpid; }
  bool running();
  // One line to the child's stdin (started with stdinPipe); false when it is gone.
  bool writeLine(const std::string& line);
  void closeStdin();
  // Sends sig; SIGKILL also reaps the child.
  void kill(int sig);
  // Exit code, or 128 + signal; -1 when the child outlives the limit.
  int wait(std::chrono::milliseconds limit);
  // SIGTERM, then up to limit for the exit; SIGKILL after it. Exit code as wait().
  int stop(std::chrono::milliseconds limit = 30s);

 private:
  pid_t fpid = -1;
  int fstatus = 0;
  int fstdin = -1;
};

// A program run to its end in its own folder.
struct ToolRun {
  int rc = -1;  // as Process::wait; -1: killed at the limit
  std::string out, err;
};

// A program in the background whose output is read when it ends.
class Tool {
 public:
  bool start(const std::vector<std::string>& argv) { return fp.start(argv, fd.file("out.txt"), fd.file("err.txt")); }
  ToolRun finish(std::chrono::milliseconds limit);
  Process& process() { return fp; }

 private:
  TempDir fd{"dztool"};
  Process fp;
};

inline ToolRun runTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  Tool t;
  if (!t.start(argv)) return {};
  return t.finish(limit);
}

}  // namespace dztest
