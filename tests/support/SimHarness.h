// Test support: a dozivo-nvs-sim process in its own folder, driven through
// its stdin, plus small helpers the integration tests share.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/Proc.h"

namespace dztest {
using namespace std::chrono_literals;

inline size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A loopback TCP port that was free a moment ago.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A simulator in its own folder; commands go to its stdin through a FIFO.
struct Sim {
  TempDir d{"dzsim"};
  Process p;
  int port = 0;
  int cmdfd = -1;
  bool start(std::vector<std::string> args, int fixedPort = 0) {
    const std::string fifo = d.file("stdin");
    ::mkfifo(fifo.c_str(), 0600);
    std::string cmd = "exec '" + binPath("dozivo-nvs-sim") + "' --listen 127.0.0.1:" + std::to_string(fixedPort);
    for (auto& a : args) cmd += " '" + a + "'";
    cmd += " < '" + fifo + "'";
    if (!p.start({"/bin/sh", "-c", cmd}, d.file("out.txt"), d.file("err.txt"))) return false;
    cmdfd = ::open(fifo.c_str(), O_WRONLY);
    if (!waitUntil([&] { return d.read("out.txt").find("listening") != std::string::npos; }, 20s)) return false;
    std::smatch m;
    const std::string out = d.read("out.txt");
    if (!std::regex_search(out, m, std::regex(R"(listening 127\.0\.0\.1:(\d+))"))) return false;
    port = std::stoi(m[1]);
    return true;
  }
  void command(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(cmdfd, l.data(), l.size()), ssize_t(l.size()));
  }
  std::string err() const { return d.read("err.txt"); }
  void stop() {
    if (cmdfd >= 0) ::close(cmdfd);
    cmdfd = -1;
    p.kill(SIGTERM);
    p.wait(10s);
  }
  ~Sim() { stop(); }
};

}  // namespace dztest
