#include "sip/SipLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/AppBase.h"
#include "sip/SipText.h"

namespace dozivo::sip {

namespace {

class tUdpSipLink final : public tSipLink {
 public:
  tUdpSipLink(uint16_t localPort, const std::string& serverIp, uint16_t serverPort, std::string name)
      : flocalPort(localPort), fname(std::move(name)) {
    fserver.sin_family = AF_INET;
    fserver.sin_port = htons(serverPort);
    fvalid = ::inet_pton(AF_INET, serverIp.c_str(), &fserver.sin_addr) == 1;
  }
  ~tUdpSipLink() override {
    stop();
    if (fwake >= 0) ::close(fwake);
  }

  bool start(tOnDatagram on) override {
    if (fthread.joinable() || fwake >= 0) return false;
    fwake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fwake < 0) return false;
    fon = std::move(on);
    fstop = false;
    fthread = std::thread([this] { run(); });
    return true;
  }

  bool send(std::string_view bytes) override {
    std::lock_guard lk(fmu);
    if (ffd < 0 || !fvalid) return false;
    const ssize_t n = ::sendto(ffd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&fserver), sizeof fserver);
    return n == ssize_t(bytes.size());
  }

  void rebuildThen(std::function<void(bool)> then) override {
    {
      std::lock_guard lk(fjobMu);
      // One pending rebuild is enough; a newer request replaces an older one.
      fjobs.clear();
      fjobs.push_back(std::move(then));
    }
    wake();
  }

  void stop() override {
    if (!fthread.joinable()) return;
    fstop = true;
    wake();
    fthread.join();
    {
      std::lock_guard lk(fmu);
      if (ffd >= 0) ::close(ffd);
      ffd = -1;
    }
    {
      std::lock_guard lk(fjobMu);
      fjobs.clear();
    }
    // The wake-up descriptor stays open until the destructor: a late
    // rebuildThen (after stop) writes to it harmlessly and is never run.
  }

 private:
  void wake() {
    if (fwake < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fwake, &one, sizeof one);
  }

  // Receive thread: a fresh socket on the local port.
  bool rebuild() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    {
      std::lock_guard lk(fmu);
      if (ffd >= 0) ::close(ffd);
      ffd = -1;
    }
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(flocalPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      const int err = errno;
      ::close(fd);
      if (!fbindFailed)
        logError(fname + ": cannot bind UDP port " + std::to_string(flocalPort) + ": " + std::strerror(err), true);
      fbindFailed = true;
      return false;
    }
    if (fbindFailed) logInfo(fname + ": UDP port " + std::to_string(flocalPort) + " bound", true);
    fbindFailed = false;
    std::lock_guard lk(fmu);
    ffd = fd;
    return true;
  }

  void run() {
    std::vector<char> buf(kMaxDatagram + 1);
    while (!fstop) {
      std::deque<std::function<void(bool)>> jobs;
      {
        std::lock_guard lk(fjobMu);
        jobs.swap(fjobs);
      }
      for (auto& j : jobs) {
        const bool ok = rebuild();
        if (j) j(ok);
      }
      pollfd p[2] = {{fwake, POLLIN, 0}, {ffd, POLLIN, 0}};
      const int n = ::poll(p, ffd >= 0 ? 2 : 1, -1);
      if (n < 0) continue;  // EINTR
      if (p[0].revents & POLLIN) {
        uint64_t v = 0;
        [[maybe_unused]] ssize_t r = ::read(fwake, &v, sizeof v);
      }
      if (ffd < 0 || !(p[1].revents & POLLIN)) continue;
      // A bounded burst per wake-up, so stop and rebuild requests are seen.
      for (int i = 0; i < 64 && !fstop; ++i) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t r =
            ::recvfrom(ffd, buf.data(), kMaxDatagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (r < 0) break;
        if (r <= 1 || from.sin_family != AF_INET) continue;
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        if (fon) fon(std::string_view(buf.data(), size_t(r)), ip, ntohs(from.sin_port));
      }
    }
  }

  const uint16_t flocalPort;
  const std::string fname;
  sockaddr_in fserver{};
  bool fvalid = false;
  tOnDatagram fon;
  std::thread fthread;
  std::atomic<bool> fstop{false};
  int fwake = -1;  // set by start() before the thread exists, closed by the destructor
  std::mutex fmu;  // guards ffd for senders; the receive thread writes it under fmu
  int ffd = -1;
  std::mutex fjobMu;
  std::deque<std::function<void(bool)>> fjobs;
  bool fbindFailed = false;  // receive thread
};

}  // namespace

std::unique_ptr<tSipLink> makeUdpLink(uint16_t localPort, const std::string& serverIp, uint16_t serverPort,
                                      std::string name) {
  return std::make_unique<tUdpSipLink>(localPort, serverIp, serverPort, std::move(name));
}

}  // namespace dozivo::sip
