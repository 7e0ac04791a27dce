#include "support/Net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

namespace dztest {

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}
}  // namespace

namespace {
// Ports handed to servers under test come from below the kernel's ephemeral range: a port the
// kernel gives a simulator that binds port 0, or an outgoing connection, is never one of them.
// Returns [first, end).
std::pair<int, int> testPortPool() {
  int lo = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int a = 0, b = 0;
    if (std::fscanf(f, "%d %d", &a, &b) == 2 && a > 1024) lo = a;
    std::fclose(f);
  }
  const int first = lo > 14000 ? 10000 : 1024;
  return {first, std::max(lo, first + 2000)};
}

bool bindable(int port, int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

int freePort() {
  // Each test process walks the pool from a random even start, two ports at a time, so the
  // ports it hands out never repeat and "port & ~1" with "port + 1" stay its own.
  static std::mutex m;
  static int next = -1;
  const std::lock_guard<std::mutex> lock(m);
  const auto [first, end] = testPortPool();
  if (next < 0) next = (first + int(std::random_device{}() % unsigned(end - first - 2))) & ~1;
  for (int tries = 0; tries < 4000; ++tries) {
    const int port = next;
    next = next + 2 >= end - 1 ? (first + 1) & ~1 : next + 2;
    if (port <= 1024) continue;
    if (bindable(port, SOCK_STREAM) && bindable(port, SOCK_DGRAM) && bindable(port + 1, SOCK_DGRAM)) return port;
  }
  return 0;
}

int udpBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(uint16_t(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int udpPortOf(int fd) {
  return localPortOf(fd);
}

int localPortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int freeUdpBase(int slots) {
  std::mt19937 rng(std::random_device{}());
  for (int tries = 0; tries < 200; ++tries) {
    const auto [first, end] = testPortPool();
    const int span = (end - first) / 2 - 2 * slots;
    if (span <= 0) break;
    const int base = ((first + 1) & ~1) + 2 * int(rng() % unsigned(span));
    std::vector<int> fds;
    bool ok = true;
    for (int i = 0; i < 2 * slots && ok; ++i) {
      const int fd = udpBind(base + i);
      if (fd < 0)
        ok = false;
      else
        fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    if (ok) return base;
  }
  return 45000;
}

std::vector<std::string> recvDatagrams(int fd, int ms, size_t max) {
  std::vector<std::string> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < max && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char tmp[65536];
    const ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
    if (k > 0) out.emplace_back(tmp, size_t(k));
  }
  return out;
}

int tcpConnect(int port, int rcvbuf) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace dztest
