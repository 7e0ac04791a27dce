/*
 * Keeps one pull per channel stream running while it is watched, while it is set always, or for
 * the linger after its last viewer left. open attaches a run and starts the pull if needed. Each
 * run gets a tPullUpstream whose stop calls release, which stops the pull at once or arms the
 * linger timer. Two counters guard against stale work: fpullId tags each pull's callbacks so those
 * of a replaced pull are dropped, and flingerToken voids a linger wait that a later open,
 * setAlways or stop superseded. onState(nullopt) is reported outside fmu.
 */
#include "devices/OnDemandPull.h"

#include <utility>

// The upstream of one run of the stream: its stop is the run's end.
class tPullUpstream final : public tLiveUpstream {
 public:
  // Holds only a weak reference, so an upstream kept by the stream does not keep the pull object
  // alive; gen names the run it belongs to.
  tPullUpstream(std::weak_ptr<tOnDemandPull> p, uint64_t gen) : fp(std::move(p)), fgen(gen) {}
  void stop(bool /*stopByte: nothing to send, the pull lingers*/) override {
    if (auto p = fp.lock()) p->release(fgen);
  }

 private:
  std::weak_ptr<tOnDemandPull> fp;
  uint64_t fgen;
};

std::shared_ptr<tOnDemandPull> tOnDemandPull::create(tSetup s) {
  // The constructor is private, so every object is owned by a shared_ptr, which weak_from_this in
  // open and startLocked needs.
  return std::shared_ptr<tOnDemandPull>(new tOnDemandPull(std::move(s)));
}

tOnDemandPull::tOnDemandPull(tSetup s)
    : fsetup(std::move(s)), flinger(std::make_unique<boost::asio::steady_timer>(*fsetup.io)) {}

// The pull is taken out under the lock and stopped after it, so fmu is not held during its stop.
tOnDemandPull::~tOnDemandPull() {
  std::shared_ptr<tUnitPull> p;
  {
    std::lock_guard g(fmu);
    p = std::move(fpull);
  }
  if (p) p->stop();
}

std::shared_ptr<tLiveUpstream> tOnDemandPull::open(std::weak_ptr<tLiveStream> stream, uint64_t gen) {
  {
    std::lock_guard g(fmu);
    if (fstopped) return nullptr;
    fstream = std::move(stream);
    fgen = gen;
    fwatched = true;
    // Bumping the token also voids a linger handler already queued whose wait finished before the
    // cancel below could reach it.
    ++flingerToken;  // a lingering pull is reused
    flinger->cancel();
    if (!fpull) startLocked();
  }
  return std::make_shared<tPullUpstream>(weak_from_this(), gen);
}

void tOnDemandPull::release(uint64_t gen) {
  bool stopped = false;
  {
    std::lock_guard g(fmu);
    // Example: a release for run 3 that arrives after run 4 opened finds fgen 4 and leaves the
    // pull alone.
    if (gen != fgen || !fwatched) return;  // a later run owns the pull now
    fwatched = false;
    fstream.reset();
    if (falways || !fpull) return;
    // A linger of zero or less stops the pull as soon as the last viewer leaves.
    if (fsetup.linger.count() <= 0) {
      stopLocked();
      stopped = true;
    } else {
      armLingerLocked();
    }
  }
  if (stopped && fsetup.onState) fsetup.onState(std::nullopt);
}

void tOnDemandPull::armLingerLocked() {
  const uint64_t token = ++flingerToken;
  flinger->expires_after(fsetup.linger);
  std::weak_ptr<tOnDemandPull> w = weak_from_this();
  flinger->async_wait([w, token](const boost::system::error_code& ec) {
    // The wait was cancelled, or the timer was destroyed by stop().
    if (ec) return;
    auto self = w.lock();
    if (!self) return;
    bool stopped = false;
    {
      std::lock_guard g(self->fmu);
      // Rechecked under the lock: a viewer may have returned, always may have been set, or the
      // pull may have stopped since the wait was armed.
      if (token != self->flingerToken || self->fwatched || self->falways || !self->fpull) return;
      self->stopLocked();
      stopped = true;
    }
    if (stopped && self->fsetup.onState) self->fsetup.onState(std::nullopt);
  });
}

void tOnDemandPull::setAlways(bool always) {
  std::lock_guard g(fmu);
  if (fstopped) return;
  falways = always;
  if (always) {
    ++flingerToken;
    flinger->cancel();
    if (!fpull) startLocked();
  } else if (!fwatched && fpull) {
    armLingerLocked();
  }
}

void tOnDemandPull::reconfigure(tMake make) {
  std::lock_guard g(fmu);
  fsetup.make = std::move(make);
  // Without a running pull the new make is only stored and is used at the next start.
  if (fstopped || !fpull) return;
  stopLocked();
  startLocked();
}

void tOnDemandPull::stop() {
  bool stopped = false;
  {
    std::lock_guard g(fmu);
    if (fstopped) return;
    fstopped = true;
    fwatched = false;
    fstream.reset();
    ++flingerToken;
    // Once fstopped is set, open, setAlways and release all return before touching the timer, so
    // it is not used after this reset.
    flinger.reset();  // cancels a pending wait
    if (fpull) {
      stopLocked();
      stopped = true;
    }
  }
  if (stopped && fsetup.onState) fsetup.onState(std::nullopt);
}

bool tOnDemandPull::pulling() const {
  std::lock_guard g(fmu);
  return fpull != nullptr;
}

void tOnDemandPull::startLocked() {
  // The new id is captured by both callbacks, so they match fpullId only until the next
  // stopLocked.
  const uint64_t id = ++fpullId;
  std::weak_ptr<tOnDemandPull> w = weak_from_this();
  auto onUnit = [w, id](tPulledUnit&& u) {
    if (auto s = w.lock()) s->unit(id, std::move(u));
  };
  auto onState = [w, id](tPullState st, const std::string&) {
    if (auto s = w.lock()) s->state(id, st);
  };
  // An empty make leaves fpull null, so pulling() reports false and a later open tries again.
  fpull = fsetup.make ? fsetup.make(std::move(onUnit), std::move(onState)) : nullptr;
  if (fpull) fpull->start();
}

void tOnDemandPull::stopLocked() {
  // Raised even without a pull, so any callback of the stopped pull already queued is dropped.
  ++fpullId;
  if (fpull) fpull->stop();  // posts to its strand: never waits
  fpull.reset();
}

void tOnDemandPull::unit(uint64_t pullId, tPulledUnit&& u) {
  std::shared_ptr<tLiveStream> s;
  uint64_t gen = 0;
  {
    std::lock_guard g(fmu);
    if (pullId != fpullId) return;
    s = fstream.lock();
    gen = fgen;
  }
  // Counted before the viewer check, so units of an unwatched pull still count.
  ++funits;
  fbytes += u.data.size();
  // Nobody watches (an always row, or the linger): nothing to build.
  if (!s || !s->running() || s->generation() != gen) return;
  s->distribute(liveFrameOf(u));
}

void tOnDemandPull::state(uint64_t pullId, tPullState st) {
  {
    std::lock_guard g(fmu);
    if (pullId != fpullId) return;
  }
  if (st == tPullState::Connecting) ++fattempts;
  if (fsetup.onState) fsetup.onState(st);
  // A stop that ran meanwhile told "stopped" first: say it again, last.
  bool gone;
  {
    std::lock_guard g(fmu);
    // The id moved on and no pull replaced it: a stop ran while onState was called above. After a
    // reconfigure fpull is set again, so nothing is repeated.
    gone = pullId != fpullId && !fpull;
  }
  if (gone && fsetup.onState) fsetup.onState(std::nullopt);
}
