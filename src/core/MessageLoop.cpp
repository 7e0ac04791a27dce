/*
 * Runs posted messages on one thread: push appends to a deque under fmu or merges a keyed state
 * post into the one still waiting, and run pops the front, finds its handler under the lock and
 * calls it outside the lock. Sequence numbers tie fstate entries to queue positions. Once stop
 * sets fstopping, every post is refused.
 */
#include "core/MessageLoop.h"

#include <string>

#include "core/AppBase.h"

tMessageLoop::~tMessageLoop() {
  stop();
}

void tMessageLoop::setHandler(uint32_t code, Handler h) {
  std::lock_guard lk(fmu);
  fhandlers[code] = std::move(h);
}

void tMessageLoop::setLimit(size_t n) {
  std::lock_guard lk(fmu);
  // A limit of 0 becomes 1.
  flimit = n > 0 ? n : 1;
}

void tMessageLoop::start() {
  std::lock_guard lk(fmu);
  // Starts at most once, and never after stop.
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
    // Joining from the loop thread would wait for itself.
    if (std::this_thread::get_id() == fthread.get_id()) {
      fthread.detach();  // stop from a handler: the loop ends by itself
    } else {
      fthread.join();
    }
  }
  // After a join the queue is already drained; when stop ran from a handler, the cleared queue
  // makes the loop return on its next pass.
  std::lock_guard lk(fmu);
  fstopped = true;
  fq.clear();
  fstate.clear();
}

bool tMessageLoop::push(tQueued q, size_t limit) {
  {
    std::lock_guard lk(fmu);
    if (fstopping || fstopped) return false;
    if (q.keyed) {
      auto it = fstate.find({q.m.code, q.key});
      if (it != fstate.end()) {
        // Still waiting: fnextSeq - fq.size() is the front's sequence number.
        auto& old = fq[size_t(it->second - (fnextSeq - fq.size()))];
        old.m.wparam = q.m.wparam;
        old.m.payload = std::move(q.m.payload);
        ++fcoalesced;
        return true;
      }
    }
    // Checked after merging, so a replacing state post still succeeds on a full queue.
    if (fq.size() >= limit) {
      ++fdropped;
      return false;
    }
    q.seq = fnextSeq++;
    if (q.keyed) fstate[{q.m.code, q.key}] = q.seq;
    fq.push_back(std::move(q));
  }
  fcv.notify_one();
  return true;
}

bool tMessageLoop::post(uint32_t code, int64_t wparam, std::any payload) {
  size_t limit;
  {
    std::lock_guard lk(fmu);
    limit = flimit;
  }
  return push(tQueued{tLoopMsg{code, wparam, std::move(payload)}, 0, false, 0}, limit);
}

bool tMessageLoop::postState(uint32_t code, uint64_t key, int64_t wparam, std::any payload) {
  size_t limit;
  {
    std::lock_guard lk(fmu);
    limit = flimit;
  }
  return push(tQueued{tLoopMsg{code, wparam, std::move(payload)}, 0, true, key}, limit);
}

bool tMessageLoop::postTask(std::function<void()> fn) {
  size_t limit;
  {
    std::lock_guard lk(fmu);
    // With the default limit, tasks still enter until 21000 messages are queued, while post and
    // postState stop at 20000.
    limit = flimit + kTaskReserve;
  }
  return push(tQueued{tLoopMsg{kLoopTaskMsg, 0, std::any(std::move(fn))}, 0, false, 0}, limit);
}

uint64_t tMessageLoop::dropped() const {
  std::lock_guard lk(fmu);
  return fdropped;
}
uint64_t tMessageLoop::coalesced() const {
  std::lock_guard lk(fmu);
  return fcoalesced;
}
size_t tMessageLoop::queued() const {
  std::lock_guard lk(fmu);
  return fq.size();
}

std::string tMessageLoop::takeReport() {
  // Runs with fmu held. Only drops trigger a line; with limit 20000 it waits until at most 10000
  // are queued.
  if (fdropped == freportedDropped) return {};
  if (fq.size() > flimit / 2) return {};  // still behind: one line once it caught up
  std::string s = "message loop fell behind: " + std::to_string(fdropped - freportedDropped) + " messages dropped, " +
                  std::to_string(fcoalesced - freportedCoalesced) + " state reports merged";
  freportedDropped = fdropped;
  freportedCoalesced = fcoalesced;
  return s;
}

void tMessageLoop::run() {
  fowner.bindToCurrent();
  for (;;) {
    tLoopMsg m;
    Handler h;
    std::string report;
    {
      std::unique_lock lk(fmu);
      fcv.wait(lk, [this] { return fstopping || !fq.empty(); });
      // So a joined stop has handled everything queued before it.
      if (fq.empty()) {  // stopping and drained
        fowner.unbind();
        return;
      }
      tQueued& q = fq.front();
      if (q.keyed) {
        auto it = fstate.find({q.m.code, q.key});
        // Erased only if it names this message, so a later post with this key queues anew.
        if (it != fstate.end() && it->second == q.seq) fstate.erase(it);
      }
      m = std::move(q.m);
      fq.pop_front();
      if (m.code != kLoopTaskMsg) {
        auto it = fhandlers.find(m.code);
        // Copied under the lock; a code with no handler is popped and ignored.
        if (it != fhandlers.end()) h = it->second;
      }
      report = takeReport();
    }
    // Into the file only: a line for the console would be one more post.
    if (!report.empty()) logWarn(report);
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
