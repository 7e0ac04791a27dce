// Camera-state notices to the notification server (MSIP:MSPort): each
// notice on a short TCP connection of its own, no answer expected.
//
// tNoticeQueue coalesces per camera: a camera waiting to be told keeps its
// place and only its newest state is sent, so notices can neither grow
// without bound nor arrive in reverse order of change. At most `cap`
// cameras wait; beyond that the oldest waiting one is dropped (counted).
//
// The notices start at the NVS sessions: each channel whose on-line state changed is reported through
// tDevEnv::linkageState.
//
// Threads: put() from any thread (the NVS sessions' completion workers);
// the sender thread takes and removes. One mutex, never held while sending.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace linkage {

class tNoticeQueue {
 public:
  explicit tNoticeQueue(size_t cap) : fcap(cap == 0 ? 1 : cap) {}
  struct tItem {
    std::string key;
    std::string text;
    uint64_t version = 0;
  };
  void put(const std::string& key, std::string text);
  // The oldest waiting camera's newest notice.
  std::optional<tItem> front() const;
  // Removes the item if it was not replaced meanwhile (a newer state waits
  // in its place otherwise).
  void sent(const tItem& item);
  size_t size() const;
  uint64_t dropped() const { return fdropped.load(); }

 private:
  const size_t fcap;
  mutable std::mutex fmu;
  std::list<tItem> forder;
  std::unordered_map<std::string, std::list<tItem>::iterator> fby;
  uint64_t fnext = 0;
  std::atomic<uint64_t> fdropped{0};
};

// Sends one notice: connect (bounded), write it whole, shut down, close.
// False when the server could not be reached or took less than all bytes.
bool sendNotice(const std::string& host, uint16_t port, const std::string& bytes, int timeoutMs = 1000);

class tNoticeSender {
 public:
  static constexpr size_t kMaxWaiting = 10000;
  // Notices sent in one pass at most (the pass repeats every 100 ms).
  static constexpr int kPerPass = 64;

  tNoticeSender(std::string host, uint16_t port) : fhost(std::move(host)), fport(port) {}
  ~tNoticeSender() { stop(); }
  void start();
  void stop();
  void put(const std::string& sipId, std::string text) {
    fqueue.put(sipId, std::move(text));
    fcv.notify_one();
  }
  size_t waiting() const { return fqueue.size(); }
  uint64_t sentCount() const { return fsent.load(); }
  uint64_t droppedCount() const { return fqueue.dropped(); }
  std::string target() const { return fhost + ":" + std::to_string(fport); }

 private:
  void run();
  const std::string fhost;
  const uint16_t fport;
  tNoticeQueue fqueue{kMaxWaiting};
  std::atomic<uint64_t> fsent{0};
  std::mutex fmu;
  std::condition_variable fcv;
  bool fstop = false;
  std::thread fthread;
};

}  // namespace linkage
