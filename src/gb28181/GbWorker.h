// One thread for the cascade's slow work (a camera's recording search waits
// for the device for seconds): jobs run one after the other, in order, off
// the stack's thread, and post their answers back there. The queue is
// bounded; a job refused is the caller's to answer.
//
// Threads: submit() from any thread; stop() joins, after the job under way
// (each bounds its own wait).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace dozivo::gb {

class tGbWorker {
 public:
  explicit tGbWorker(size_t maxQueued) : fmax(maxQueued), fthread([this] { run(); }) {}
  ~tGbWorker() { stop(); }
  tGbWorker(const tGbWorker&) = delete;
  tGbWorker& operator=(const tGbWorker&) = delete;

  bool submit(std::function<void()> job) {
    {
      std::lock_guard g(fmu);
      if (fstopping || fjobs.size() >= fmax) return false;
      fjobs.push_back(std::move(job));
    }
    fcv.notify_one();
    return true;
  }
  // Jobs not started are dropped.
  void stop() {
    {
      std::lock_guard g(fmu);
      fstopping = true;
      fjobs.clear();
    }
    fcv.notify_one();
    if (fthread.joinable()) fthread.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock g(fmu);
        fcv.wait(g, [this] { return fstopping || !fjobs.empty(); });
        if (fstopping) return;
        job = std::move(fjobs.front());
        fjobs.pop_front();
      }
      job();
    }
  }

  const size_t fmax;
  std::mutex fmu;
  std::condition_variable fcv;
  std::deque<std::function<void()>> fjobs;
  bool fstopping = false;
  std::thread fthread;  // last: starts once the rest is made
};

}  // namespace dozivo::gb
