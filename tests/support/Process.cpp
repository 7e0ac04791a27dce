#include "support/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

extern char** environ;

namespace dztest {

TempDir::TempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    static std::atomic<int> seq{0};
    tmpl = (std::filesystem::temp_directory_path() /
            (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++seq)))
               .string();
    std::filesystem::create_directories(tmpl);
  }
  fpath = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(fpath, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
  std::ofstream(file(name), std::ios::binary) << text;
}

std::string TempDir::read(const std::string& name) const {
  return readFile(file(name));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  if (needle.empty()) return 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

std::string binPath(const std::string& name) {
  return std::string(DOZIVO_BIN_DIR) + "/" + name;
}
std::string testDataPath(const std::string& name) {
  return std::string(DOZIVO_TEST_DATA) + "/" + name;
}

bool onPath(const std::string& program) {
  const std::string cmd = "command -v '" + program + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

Process::~Process() {
  closeStdin();
  kill(SIGKILL);
}

bool Process::start(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
                    bool stdinPipe) {
  if (argv.empty() || fpid > 0) return false;
  int in[2] = {-1, -1};
  if (stdinPipe && ::pipe2(in, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinPipe)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawnp(&fpid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (stdinPipe) {
    ::close(in[0]);
    if (rc == 0)
      fstdin = in[1];
    else
      ::close(in[1]);
  }
  if (rc != 0) fpid = -1;
  return rc == 0;
}

bool Process::running() {
  if (fpid <= 0) return false;
  int st = 0;
  if (::waitpid(fpid, &st, WNOHANG) == fpid) {
    fstatus = st;
    fpid = -1;
    return false;
  }
  return true;
}

bool Process::writeLine(const std::string& line) {
  if (fstdin < 0) return false;
  const std::string l = line + "\n";
  // A child that has gone must not take the test down with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  return ::write(fstdin, l.data(), l.size()) == ssize_t(l.size());
}

void Process::closeStdin() {
  if (fstdin >= 0) ::close(fstdin);
  fstdin = -1;
}

void Process::kill(int sig) {
  if (fpid <= 0) return;
  ::kill(fpid, sig);
  if (sig == SIGKILL) wait(10s);
}

int Process::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (fpid > 0) {
    int st = 0;
    if (::waitpid(fpid, &st, WNOHANG) == fpid) {
      fstatus = st;
      fpid = -1;
      break;
    }
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(10ms);
  }
  if (WIFEXITED(fstatus)) return WEXITSTATUS(fstatus);
  if (WIFSIGNALED(fstatus)) return 128 + WTERMSIG(fstatus);
  return -1;
}

int Process::stop(std::chrono::milliseconds limit) {
  closeStdin();
  if (fpid <= 0) return wait(0ms);
  kill(SIGTERM);
  const int rc = wait(limit);
  if (rc == -1) kill(SIGKILL);
  return rc;
}

ToolRun Tool::finish(std::chrono::milliseconds limit) {
  ToolRun r;
  r.rc = fp.wait(limit);
  if (r.rc == -1) fp.kill(SIGKILL);
  r.out = fd.read("out.txt");
  r.err = fd.read("err.txt");
  return r;
}

}  // namespace dztest
