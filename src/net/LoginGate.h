// Login gate: the failure back-off of client logins and the small pool that
// runs the password checks, so that hashing never runs on a completion
// worker and guessing costs the guesser time, not the server.
//
// Back-off (tLoginBackoff, pure, clock passed in):
// - per peer address: after a few failures every further attempt waits
//   (doubling, capped); after more failures the address is refused for a
//   while without any check. A refusal episode is reported once.
// - per user name (known or not, so that timing tells nothing): a short
//   delay only, capped well below a second, so that guessing a name from
//   elsewhere can never lock its real operator out.
// Failures are forgotten after a quiet period; both maps are bounded.
//
// Threads: tLoginBackoff is guarded by its own lock and may be called from
// any thread. tLoginPool runs jobs on its own threads; post never blocks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

struct tLoginBackoffConfig {
  int peerDelayAfter = 3;     // failures of an address before its attempts wait
  int peerBaseDelayMs = 250;  // first wait, doubled per further failure
  int peerMaxDelayMs = 4000;
  int peerRefuseAfter = 12;  // failures of an address before it is refused
  int peerRefuseMs = 60000;  // length of a refusal episode
  int userDelayAfter = 5;    // failures of a name before its attempts wait
  int userBaseDelayMs = 100;
  int userMaxDelayMs = 250;  // keeps a real operator able to log in
  int forgetMs = 600000;     // failures older than this no longer count
  size_t maxEntries = 4096;  // per map
};

class tLoginBackoff {
 public:
  explicit tLoginBackoff(tLoginBackoffConfig cfg = {}) : fcfg(cfg) {}

  struct tVerdict {
    bool refuse = false;  // answer with a refusal, check nothing
    int delayMs = 0;      // wait this long before the check
    // Set once per refusal episode: the caller logs the start, with the
    // failures that led to it; episodeRefused counts the attempts refused
    // in the previous episode of this address (logged when it ended).
    bool episodeStarted = false;
    int failures = 0;
    uint64_t previousEpisodeRefused = 0;
  };
  tVerdict admit(const std::string& peer, const std::string& user, int64_t nowMs);
  // The outcome of a check that admit let through.
  void result(const std::string& peer, const std::string& user, bool ok, int64_t nowMs);

  // For tests and the status page.
  int peerFailures(const std::string& peer);
  bool peerRefused(const std::string& peer, int64_t nowMs);

 private:
  struct tEntry {
    int fails = 0;
    int64_t lastFail = 0;
    int64_t refusedUntil = 0;  // 0 = not refused
    bool reported = false;
    uint64_t refusedCount = 0;
  };
  tEntry& entry(std::map<std::string, tEntry>& m, const std::string& key, int64_t nowMs);
  void forget(tEntry& e, int64_t nowMs) const;
  static int delayOf(int fails, int after, int base, int max);

  tLoginBackoffConfig fcfg;
  std::mutex fmu;
  std::map<std::string, tEntry> fpeers;
  std::map<std::string, tEntry> fusers;
};

// A few threads and a bounded queue for password checks. Jobs are taken in
// turn by key (the peer address): a flood from one address waits behind
// itself, not in front of everybody else. A key may be given a bounded
// share (jobs waiting or running), so a few addresses cannot fill the
// queue. Jobs come in lanes, taken in order (the caller ranks its keys,
// e.g. an address that logged in lately, one with nothing on record, the
// rest): an operator's try does not wait behind a guesser's.
class tLoginPool {
 public:
  // maxPerKey 0: no share per key, only the queue's bound.
  tLoginPool(size_t threads, size_t maxQueued, size_t maxPerKey = 0);
  ~tLoginPool();
  tLoginPool(const tLoginPool&) = delete;
  tLoginPool& operator=(const tLoginPool&) = delete;
  static constexpr int kLanes = 3;
  // False when the queue is full, the key has its share or the pool
  // stopped (the job is dropped). lane: 0 first .. kLanes - 1 last.
  bool post(const std::string& key, std::function<void()> job, int lane = kLanes - 1);
  // Ends the threads; queued jobs are dropped. Idempotent.
  void stop();
  size_t queued();
  // Jobs of this key waiting or running.
  size_t pending(const std::string& key);

 private:
  struct tKey {
    std::deque<std::function<void()>> jobs;
    size_t running = 0;
    int lane = kLanes - 1;  // where it takes its turns
  };
  void loop(const std::stop_token& st);
  size_t fmax, fmaxPerKey;
  std::mutex fmu;
  std::condition_variable_any fcv;
  std::map<std::string, tKey> fkeys;
  std::deque<std::string> fturn[kLanes];  // keys with jobs waiting, in turn, per lane
  size_t fcount = 0;
  bool fstopped = false;
  std::vector<std::jthread> fthreads;
};
