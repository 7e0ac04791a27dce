/*
 * Implements the login back-off and the pool that runs password checks. tLoginBackoff keeps one
 * entry per peer address and one per user name, in two bounded maps under one lock: admit decides
 * whether an attempt is refused or delayed, and result records the outcome of a check that admit
 * let through. tLoginPool keeps a queue of jobs per key and lists keys with waiting jobs in three
 * lanes; its threads serve the lowest non-empty lane first and take one job per turn of a key.
 */
#include "net/LoginGate.h"

#include <algorithm>

// With the defaults (after 3, base 250, max 4000), 5 failures give 250 << 2 = 1000 ms. Capping the
// shift at 16 keeps it far from overflowing int64_t.
int tLoginBackoff::delayOf(int fails, int after, int base, int max) {
  if (fails < after) return 0;
  const int steps = std::min(fails - after, 16);
  const int64_t d = int64_t(base) << steps;
  return int(std::min<int64_t>(d, max));
}

// Only an entry that is not refused is forgotten. fails is reset, but lastFail is kept.
void tLoginBackoff::forget(tEntry& e, int64_t nowMs) const {
  if (e.refusedUntil == 0 && e.fails > 0 && nowMs - e.lastFail > fcfg.forgetMs) e.fails = 0;
}

// Eviction runs only when a new key must be added to a full map.
tLoginBackoff::tEntry& tLoginBackoff::entry(std::map<std::string, tEntry>& m, const std::string& key, int64_t nowMs) {
  auto it = m.find(key);
  if (it != m.end()) return it->second;
  if (m.size() >= fcfg.maxEntries) {
    // Forgotten and finished entries go first; then the one failing least
    // recently (an address still refused is kept while others remain).
    std::erase_if(m, [&](const auto& kv) {
      // Works on a copy, so the check does not change the stored entries.
      tEntry e = kv.second;
      forget(e, nowMs);
      return e.fails == 0 && (e.refusedUntil == 0 || e.refusedUntil <= nowMs);
    });
    // If nothing was finished, the least recently failing entry goes, even one still refused.
    while (m.size() >= fcfg.maxEntries) {
      auto oldest =
          std::min_element(m.begin(), m.end(), [](auto& a, auto& b) { return a.second.lastFail < b.second.lastFail; });
      m.erase(oldest);
    }
  }
  // A new key gets a zeroed entry.
  return m[key];
}

tLoginBackoff::tVerdict tLoginBackoff::admit(const std::string& peer, const std::string& user, int64_t nowMs) {
  std::lock_guard g(fmu);
  tVerdict v;
  tEntry& p = entry(fpeers, peer, nowMs);
  if (p.refusedUntil != 0 && p.refusedUntil <= nowMs) {
    // The episode is over: its count goes to the log once; further failures
    // bring the next refusal sooner.
    v.previousEpisodeRefused = p.refusedCount;
    p.refusedUntil = 0;
    p.refusedCount = 0;
    p.reported = false;
    // With the defaults this sets fails to max(3, 10) = 10, so two more failures refuse the
    // address again.
    p.fails = std::max(fcfg.peerDelayAfter, fcfg.peerRefuseAfter - 2);
    p.lastFail = nowMs;
  }
  forget(p, nowMs);
  // The refusal starts at the next admit: after the 12th recorded failure, that call refuses for
  // 60 s.
  if (p.refusedUntil == 0 && p.fails >= fcfg.peerRefuseAfter) p.refusedUntil = nowMs + fcfg.peerRefuseMs;
  if (p.refusedUntil != 0) {
    v.refuse = true;
    ++p.refusedCount;
    v.failures = p.fails;
    if (!p.reported) v.episodeStarted = p.reported = true;
    return v;
  }
  // A refused attempt never creates or touches a name entry.
  tEntry& u = entry(fusers, user, nowMs);
  forget(u, nowMs);
  // For example, peer fails 4 gives 500 ms and name fails 6 gives 200 ms, so the wait is 500 ms.
  v.delayMs = std::max(delayOf(p.fails, fcfg.peerDelayAfter, fcfg.peerBaseDelayMs, fcfg.peerMaxDelayMs),
                       delayOf(u.fails, fcfg.userDelayAfter, fcfg.userBaseDelayMs, fcfg.userMaxDelayMs));
  return v;
}

void tLoginBackoff::result(const std::string& peer, const std::string& user, bool ok, int64_t nowMs) {
  std::lock_guard g(fmu);
  tEntry& p = entry(fpeers, peer, nowMs);
  tEntry& u = entry(fusers, user, nowMs);
  if (ok) {
    // Success clears the address; a name's failures stay (the successful
    // operator does not vouch for other attempts on the name).
    if (p.refusedUntil == 0) p.fails = 0;
    return;
  }
  forget(p, nowMs);
  forget(u, nowMs);
  // Forgetting runs first, so a failure after a quiet period counts from 1.
  ++p.fails;
  p.lastFail = nowMs;
  ++u.fails;
  u.lastFail = nowMs;
}

int tLoginBackoff::peerFailures(const std::string& peer) {
  std::lock_guard g(fmu);
  auto it = fpeers.find(peer);
  return it == fpeers.end() ? 0 : it->second.fails;
}

bool tLoginBackoff::peerRefused(const std::string& peer, int64_t nowMs) {
  std::lock_guard g(fmu);
  auto it = fpeers.find(peer);
  return it != fpeers.end() && it->second.refusedUntil > nowMs;
}

// ---------------------------------------------------------------------------

tLoginPool::tLoginPool(size_t threads, size_t maxQueued, size_t maxPerKey)
    : fmax(std::max<size_t>(1, maxQueued)), fmaxPerKey(maxPerKey) {
  // At least one thread runs, even when threads is 0.
  for (size_t i = 0; i < std::max<size_t>(1, threads); ++i)
    fthreads.emplace_back([this](const std::stop_token& st) { loop(st); });
}

tLoginPool::~tLoginPool() {
  stop();
}

bool tLoginPool::post(const std::string& key, std::function<void()> job, int lane) {
  lane = std::clamp(lane, 0, kLanes - 1);
  {
    std::lock_guard g(fmu);
    if (fstopped || fcount >= fmax) return false;
    auto it = fkeys.find(key);
    // The share counts both waiting and running jobs of the key.
    if (it != fkeys.end() && fmaxPerKey != 0 && it->second.jobs.size() + it->second.running >= fmaxPerKey) return false;
    tKey& k = it != fkeys.end() ? it->second : fkeys[key];
    // The lane follows what the caller knows now; a key already waiting
    // for its turn keeps its place.
    k.lane = lane;
    // A key with waiting jobs is already in a turn queue, so its lane does not change until that
    // turn is taken.
    if (k.jobs.empty()) fturn[lane].push_back(key);
    k.jobs.push_back(std::move(job));
    ++fcount;
  }
  fcv.notify_one();
  return true;
}

void tLoginPool::stop() {
  {
    std::lock_guard g(fmu);
    if (fstopped) return;
    fstopped = true;
  }
  // Threads are joined before the tables are cleared, so jobs already running finish.
  for (auto& t : fthreads) t.request_stop();
  fcv.notify_all();
  for (auto& t : fthreads)
    if (t.joinable()) t.join();
  std::lock_guard g(fmu);
  fkeys.clear();
  for (auto& t : fturn) t.clear();
  fcount = 0;
}

size_t tLoginPool::queued() {
  std::lock_guard g(fmu);
  return fcount;
}

size_t tLoginPool::pending(const std::string& key) {
  std::lock_guard g(fmu);
  auto it = fkeys.find(key);
  return it == fkeys.end() ? 0 : it->second.jobs.size() + it->second.running;
}

void tLoginPool::loop(const std::stop_token& st) {
  for (;;) {
    std::function<void()> job;
    std::string key;
    {
      std::unique_lock lk(fmu);
      // Returns false once stop is requested. Otherwise it wakes only with a job queued.
      if (!fcv.wait(lk, st, [this] { return fcount != 0; })) return;
      auto* turn = fturn;
      while (turn->empty()) ++turn;  // fcount != 0: some lane has a key
      key = std::move(turn->front());
      turn->pop_front();
      tKey& k = fkeys.at(key);
      job = std::move(k.jobs.front());
      k.jobs.pop_front();
      ++k.running;
      --fcount;
      // A key with more jobs goes to the back of its lane, so other keys take their turns in
      // between.
      if (!k.jobs.empty()) fturn[k.lane].push_back(key);
    }
    // The job runs without the lock, so it may post further jobs.
    job();
    std::lock_guard g(fmu);
    auto it = fkeys.find(key);
    // stop() may have emptied the table meanwhile.
    if (it != fkeys.end() && --it->second.running == 0 && it->second.jobs.empty()) fkeys.erase(it);
  }
}
