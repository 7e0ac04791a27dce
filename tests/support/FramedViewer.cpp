#include "support/FramedViewer.h"

#include <sys/socket.h>
#include <unistd.h>

#include "support/Net.h"

namespace dztest {

bool FramedViewer::connect(uint16_t port, int rcvbuf, bool keepFrames) {
  fkeep = keepFrames;
  ffd = tcpConnect(port, rcvbuf);
  if (ffd < 0) return false;
  fthread = std::thread([this] { readLoop(); });
  return true;
}

bool FramedViewer::send(const Bytes& payload) {
  const Bytes f = framed(payload);
  return ::send(ffd, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
}

void FramedViewer::close() {
  if (ffd >= 0) ::shutdown(ffd, SHUT_RDWR);
  if (fthread.joinable()) fthread.join();
  if (ffd >= 0) ::close(ffd);
  ffd = -1;
}

std::vector<FramedViewer::Frame> FramedViewer::frames() {
  std::lock_guard g(fmu);
  return fframes;
}

void FramedViewer::readLoop() {
  std::vector<uint8_t> buf(1 << 16);
  FrameSplitter cut;
  for (;;) {
    while (fpaused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const ssize_t k = ::recv(ffd, buf.data(), buf.size(), 0);
    if (k <= 0) {
      feof = true;
      return;
    }
    cut.feed(buf.data(), size_t(k), [&](const uint8_t* p, size_t n) {
      ++fcount;
      fbytes += n;
      if (onFrame) onFrame(p, n);
      if (fkeep) {
        std::lock_guard g(fmu);
        fframes.push_back(Frame{Bytes(p, p + n), std::chrono::steady_clock::now()});
      }
    });
  }
}

}  // namespace dztest
