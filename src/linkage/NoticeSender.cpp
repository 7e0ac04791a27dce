/*
 * A coalescing queue of camera notices and the thread that drains it. put() replaces a waiting
 * camera's text in place, or appends it and evicts the oldest camera when full. The sender copies
 * the front item and sends it without holding any lock. It removes the item only if its version is
 * unchanged. sendNotice bounds the connect and each write wait by the time-out.
 */
#include "linkage/NoticeSender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace linkage {

void tNoticeQueue::put(const std::string& key, std::string text) {
  std::lock_guard g(fmu);
  // A camera already waiting keeps its place; the new version stops a sender holding the old copy
  // from removing the newer text.
  if (auto it = fby.find(key); it != fby.end()) {
    it->second->text = std::move(text);
    it->second->version = ++fnext;
    return;
  }
  // fby stays valid after this erase and push_back because std::list iterators to other elements
  // survive them.
  if (forder.size() >= fcap) {
    fby.erase(forder.front().key);
    forder.pop_front();
    fdropped.fetch_add(1);
  }
  forder.push_back({key, std::move(text), ++fnext});
  fby[key] = std::prev(forder.end());
}

// Returns a copy so the caller can send it after the lock is released.
std::optional<tNoticeQueue::tItem> tNoticeQueue::front() const {
  std::lock_guard g(fmu);
  if (forder.empty()) return std::nullopt;
  return forder.front();
}

void tNoticeQueue::sent(const tItem& item) {
  std::lock_guard g(fmu);
  auto it = fby.find(item.key);
  // A missing key means the item was evicted; a different version means put() replaced it, and the
  // newer text stays first.
  if (it == fby.end() || it->second->version != item.version) return;
  forder.erase(it->second);
  fby.erase(it);
}

size_t tNoticeQueue::size() const {
  std::lock_guard g(fmu);
  return forder.size();
}

namespace {

bool resolve(const std::string& host, uint16_t port, sockaddr_in& out) {
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  // A numeric address is used directly; otherwise the first IPv4 result of name lookup.
  if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  out.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return true;
}

bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  // POLLERR and POLLHUP also count as ready, so the caller's SO_ERROR or send() reports the
  // failure instead of waiting out the time-out.
  return ::poll(&p, 1, ms) == 1 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

}  // namespace

bool sendNotice(const std::string& host, uint16_t port, const std::string& bytes, int timeoutMs) {
  sockaddr_in addr{};
  if (port == 0 || !resolve(host, port, addr)) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  do {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, timeoutMs)) break;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) break;
    }
    size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL makes a closed peer an error return, not SIGPIPE. Each EAGAIN wait gets its
      // own timeoutMs, so the total time can exceed it.
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += size_t(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(fd, POLLOUT, timeoutMs)) break;
      } else {
        break;
      }
    }
    ok = done == bytes.size();
    if (ok) ::shutdown(fd, SHUT_WR);
  } while (false);
  ::close(fd);
  return ok;
}

void tNoticeSender::start() {
  if (fthread.joinable()) return;
  fthread = std::thread([this] { run(); });
}

void tNoticeSender::stop() {
  {
    std::lock_guard g(fmu);
    fstop = true;
  }
  fcv.notify_all();
  if (fthread.joinable()) fthread.join();
}

// Every 100 ms (sooner when a notice arrives): the waiting notices in
// order, each on its own connection, until one cannot be sent; that one
// stays first and is tried again on the next pass.
void tNoticeSender::run() {
  for (;;) {
    {
      std::unique_lock lk(fmu);
      fcv.wait_for(lk, std::chrono::milliseconds(100), [this] { return fstop || fqueue.size() > 0; });
      if (fstop) return;
    }
    for (int i = 0; i < kPerPass; ++i) {
      auto item = fqueue.front();
      if (!item) break;
      if (!sendNotice(fhost, fport, item->text)) {
        // Unreachable: wait a pass before the next try.
        std::unique_lock lk(fmu);
        // Only stop ends this wait early; put()'s notify does not satisfy the predicate.
        fcv.wait_for(lk, std::chrono::milliseconds(100), [this] { return fstop; });
        break;
      }
      fqueue.sent(*item);
      fsent.fetch_add(1);
    }
  }
}

}  // namespace linkage
