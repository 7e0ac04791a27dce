// Starts a tool binary of the build as a child process on a free loopback
// port, reads its "listening HOST:PORT" line, collects its stderr in a file
// and stops it by PID at the end. Also a minimal blocking framed-protocol
// client for talking to it. Independent of the server's and the tool's code.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsim {

using Bytes = std::vector<uint8_t>;

inline uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

class SimProcess {
 public:
  SimProcess(const std::string& binary, const std::vector<std::string>& args) {
    char tmpl[] = "/tmp/nvssim-stderr-XXXXXX";
    const int errFd = ::mkstemp(tmpl);
    errPath_ = tmpl;
    int out[2], in[2];
    if (errFd < 0 || ::pipe(out) != 0 || ::pipe(in) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> all{binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(errFd);
    ::close(out[1]);
    ::close(in[0]);
    outFd_ = out[0];
    inFd_ = in[1];
    // First stdout line: "listening HOST:PORT".
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      pollfd p{outFd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char ch;
      if (::read(outFd_, &ch, 1) != 1) break;
      if (ch == '\n') break;
      line.push_back(ch);
    }
    if (line.rfind("listening ", 0) == 0) port_ = std::atoi(line.substr(line.rfind(':') + 1).c_str());
  }
  ~SimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      for (int i = 0; i < 50 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (inFd_ >= 0) ::close(inFd_);
    ::unlink(errPath_.c_str());
  }
  int port() const { return port_; }
  void command(const std::string& line) {
    const std::string s = line + "\n";
    [[maybe_unused]] auto n = ::write(inFd_, s.data(), s.size());
  }
  std::string log() const {
    std::ifstream f(errPath_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Waits until the stderr log contains the text.
  bool waitLog(const std::string& text, int ms = 3000) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1, inFd_ = -1;
  int port_ = 0;
  std::string errPath_;
};

// Blocking framed-protocol client with receive time-outs.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool sendRaw(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  bool sendFrame(const Bytes& payload) {
    Bytes f(payload.size() + 24);
    const uint32_t n = uint32_t(payload.size());
    wr32(&f[0], 0xFFFFFFFFu);
    wr32(&f[4], n);
    wr32(&f[8], 0xFBFBFBFBu);
    std::memcpy(&f[12], payload.data(), payload.size());
    wr32(&f[12 + n], 0xFDFDFDFDu);
    wr32(&f[16 + n], ~n);
    wr32(&f[20 + n], 0xFCFCFCFCu);
    return sendRaw(f);
  }
  // Next frame's payload; nullopt on time-out, close or a malformed frame.
  std::optional<Bytes> readFrame(int ms = 3000) {
    uint8_t head[12];
    if (!readExact(head, 12, ms)) return std::nullopt;
    if (rd32(head) != 0xFFFFFFFFu || rd32(head + 8) != 0xFBFBFBFBu) return std::nullopt;
    const uint32_t n = rd32(head + 4);
    if (n > (64u << 20)) return std::nullopt;
    Bytes payload(n);
    uint8_t tail[12];
    if (!readExact(payload.data(), n, ms) || !readExact(tail, 12, ms)) return std::nullopt;
    if (rd32(tail) != 0xFDFDFDFDu || rd32(tail + 4) != ~n || rd32(tail + 8) != 0xFCFCFCFCu) return std::nullopt;
    return payload;
  }
  // True when the peer closes within ms (data before the close is skipped).
  bool waitClosed(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k <= 0) return true;
    }
    return false;
  }

 private:
  bool readExact(uint8_t* dst, size_t n, int ms) {
    size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, int(left.count())) <= 0) return false;
      const ssize_t k = ::recv(fd_, dst + got, n - got, 0);
      if (k <= 0) return false;
      got += size_t(k);
    }
    return true;
  }
  int fd_ = -1;
};

}  // namespace testsim
