// Test support: a viewing client speaking the framed protocol on a plain
// blocking socket. It sends commands and reads media frames on its own
// thread; it can pause reading (a stalled viewer) and records every frame.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dztest {

inline void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t getLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Payload framed: head, payload, tail.
inline std::vector<uint8_t> framed(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(payload.size() + 24);
  const auto n = uint32_t(payload.size());
  putLE32(&f[0], 0xFFFFFFFFu);
  putLE32(&f[4], n);
  putLE32(&f[8], 0xFBFBFBFBu);
  if (n) std::memcpy(&f[12], payload.data(), n);
  putLE32(&f[12 + n], 0xFDFDFDFDu);
  putLE32(&f[16 + n], ~n);
  putLE32(&f[20 + n], 0xFCFCFCFCu);
  return f;
}

class FramedViewer {
 public:
  struct Frame {
    std::vector<uint8_t> payload;  // frame type, frame time, media
    std::chrono::steady_clock::time_point at;
    uint8_t type() const { return payload.empty() ? 0 : payload[0]; }
    double time() const {
      double t = 0;
      if (payload.size() >= 9) std::memcpy(&t, &payload[1], 8);
      return t;
    }
  };

  FramedViewer() = default;
  FramedViewer(const FramedViewer&) = delete;
  FramedViewer& operator=(const FramedViewer&) = delete;
  ~FramedViewer() { close(); }

  // rcvbuf > 0: a small socket receive buffer (set before connecting).
  bool connect(uint16_t port, int rcvbuf = 0, bool keepFrames = true) {
    fkeep = keepFrames;
    ffd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ffd < 0) return false;
    if (rcvbuf > 0) ::setsockopt(ffd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(ffd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    fthread = std::thread([this] { readLoop(); });
    return true;
  }
  bool send(const std::vector<uint8_t>& payload) {
    auto f = framed(payload);
    return ::send(ffd, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
  }
  void pause(bool p) { fpaused = p; }
  void close() {
    if (ffd >= 0) ::shutdown(ffd, SHUT_RDWR);
    if (fthread.joinable()) fthread.join();
    if (ffd >= 0) ::close(ffd);
    ffd = -1;
  }
  bool closedByPeer() const { return feof; }
  size_t count() const { return fcount; }
  uint64_t bytes() const { return fbytes; }
  std::vector<Frame> frames() {
    std::lock_guard g(fmu);
    return fframes;
  }
  // Called on the reader thread for every frame (benchmarks).
  std::function<void(const uint8_t* payload, size_t n)> onFrame;

 private:
  void readLoop() {
    std::vector<uint8_t> buf(1 << 20);
    size_t have = 0;
    for (;;) {
      while (fpaused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (have == buf.size()) buf.resize(buf.size() * 2);
      ssize_t k = ::recv(ffd, buf.data() + have, buf.size() - have, 0);
      if (k <= 0) {
        feof = true;
        return;
      }
      have += size_t(k);
      size_t pos = 0;
      while (have - pos >= 12) {
        const uint8_t* h = buf.data() + pos;
        const uint32_t n = getLE32(h + 4);
        if (getLE32(h) != 0xFFFFFFFFu || getLE32(h + 8) != 0xFBFBFBFBu) {
          ++pos;  // resynchronise (should not happen)
          continue;
        }
        if (have - pos < size_t(n) + 24) {
          if (size_t(n) + 24 > buf.size()) buf.resize(size_t(n) + 24);
          break;
        }
        ++fcount;
        fbytes += n;
        if (onFrame) onFrame(h + 12, n);
        if (fkeep) {
          std::lock_guard g(fmu);
          fframes.push_back(Frame{std::vector<uint8_t>(h + 12, h + 12 + n), std::chrono::steady_clock::now()});
        }
        pos += size_t(n) + 24;
      }
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
    }
  }
  int ffd = -1;
  bool fkeep = true;
  std::thread fthread;
  std::atomic<bool> fpaused{false};
  std::atomic<bool> feof{false};
  std::atomic<size_t> fcount{0};
  std::atomic<uint64_t> fbytes{0};
  std::mutex fmu;
  std::vector<Frame> fframes;
};

}  // namespace dztest
