#include "support/FrameCodec.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/Net.h"

namespace dztest {

Bytes framed(const uint8_t* payload, size_t n, uint32_t declared, uint32_t tailLen) {
  Bytes f(n + 24);
  putLE32(&f[0], 0xFFFFFFFFu);
  putLE32(&f[4], declared);
  putLE32(&f[8], 0xFBFBFBFBu);
  if (n) std::memcpy(&f[12], payload, n);
  putLE32(&f[12 + n], 0xFDFDFDFDu);
  putLE32(&f[16 + n], tailLen);
  putLE32(&f[20 + n], 0xFCFCFCFCu);
  return f;
}

FramedClient::FramedClient(int port) : ffd(tcpConnect(port)) {}

FramedClient::~FramedClient() {
  if (ffd >= 0) ::close(ffd);
}

bool FramedClient::sendRaw(const Bytes& b) {
  return ffd >= 0 && ::send(ffd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
}

std::optional<Bytes> FramedClient::readFrame(int ms) {
  uint8_t head[12];
  if (!readExact(head, 12, ms)) return std::nullopt;
  if (getLE32(head) != 0xFFFFFFFFu || getLE32(head + 8) != 0xFBFBFBFBu) return std::nullopt;
  const uint32_t n = getLE32(head + 4);
  if (n > (64u << 20)) return std::nullopt;
  Bytes payload(n);
  uint8_t tail[12];
  if (!readExact(payload.data(), n, ms) || !readExact(tail, 12, ms)) return std::nullopt;
  if (getLE32(tail) != 0xFDFDFDFDu || getLE32(tail + 4) != ~n || getLE32(tail + 8) != 0xFCFCFCFCu) return std::nullopt;
  return payload;
}

bool FramedClient::waitClosed(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  uint8_t buf[65536];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{ffd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(ffd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

bool FramedClient::readExact(uint8_t* dst, size_t n, int ms) {
  size_t got = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{ffd, POLLIN, 0};
    if (::poll(&pf, 1, int(left.count())) <= 0) return false;
    const ssize_t k = ::recv(ffd, dst + got, n - got, 0);
    if (k <= 0) return false;
    got += size_t(k);
  }
  return true;
}

}  // namespace dztest
