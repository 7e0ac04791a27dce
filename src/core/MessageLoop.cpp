#include "core/MessageLoop.h"

tMessageLoop::~tMessageLoop() { stop(); }

void tMessageLoop::setHandler(uint32_t code, Handler h) {
  std::lock_guard lk(fmu);
  fhandlers[code] = std::move(h);
}

void tMessageLoop::start() {
  std::lock_guard lk(fmu);
  if (fthread.joinable() || fstopped) return;
  fthread = std::thread([this] { run(); });
  fthreadId = fthread.get_id();
}

void tMessageLoop::stop() {
  {
    std::lock_guard lk(fmu);
    fstopping = true;
  }
  fcv.notify_all();
  if (fthread.joinable()) {
    if (std::this_thread::get_id() == fthread.get_id()) {
      fthread.detach();  // stop from a handler: the loop ends by itself
    } else {
      fthread.join();
    }
  }
  std::lock_guard lk(fmu);
  fstopped = true;
  fq.clear();
}

bool tMessageLoop::post(uint32_t code, int64_t wparam, std::any payload) {
  {
    std::lock_guard lk(fmu);
    if (fstopping || fstopped) return false;
    fq.push_back(tLoopMsg{code, wparam, std::move(payload)});
  }
  fcv.notify_one();
  return true;
}

bool tMessageLoop::postTask(std::function<void()> fn) {
  return post(kLoopTaskMsg, 0, std::any(std::move(fn)));
}

void tMessageLoop::run() {
  fowner.bindToCurrent();
  for (;;) {
    tLoopMsg m;
    Handler h;
    {
      std::unique_lock lk(fmu);
      fcv.wait(lk, [this] { return fstopping || !fq.empty(); });
      if (fq.empty()) {  // stopping and drained
        fowner.unbind();
        return;
      }
      m = std::move(fq.front());
      fq.pop_front();
      if (m.code != kLoopTaskMsg) {
        auto it = fhandlers.find(m.code);
        if (it != fhandlers.end()) h = it->second;
      }
    }
    try {
      if (m.code == kLoopTaskMsg) {
        if (auto* fn = std::any_cast<std::function<void()>>(&m.payload)) (*fn)();
      } else if (h) {
        h(m);
      }
    } catch (const std::exception& e) {
      // A failing handler must not end the loop that all others depend on.
      std::fprintf(stderr, "message %u handler failed: %s\n", m.code, e.what());
    }
  }
}
