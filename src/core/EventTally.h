// Counted events of one peer (a connection): what a peer can cause as often
// as it likes (bad frames, discarded bytes) must not cost a log line each.
// The first event of a kind is logged at once with its detail; later ones
// are counted, and one summary line per kind per interval says how many
// there were. What is still counted when the tally ends (the connection
// closes) is written then.
//
// Threads: any; a small lock guards the counts (the events of one
// connection come from its single receive chain, the final flush from
// whoever closes it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class tEventTally {
 public:
  using tLog = std::function<void(const std::string&)>;
  static constexpr int64_t kDefaultIntervalMs = 60000;
  // Distinct kinds kept; further kinds share the last entry.
  static constexpr size_t kMaxKinds = 8;

  // log: where lines go (AddLogText when empty).
  explicit tEventTally(int64_t intervalMs = kDefaultIntervalMs, tLog log = {});
  ~tEventTally();
  tEventTally(const tEventTally&) = delete;
  tEventTally& operator=(const tEventTally&) = delete;

  // Who caused the events ("127.0.0.1:40000"); set before the first count
  // or lazily (the first non-empty value is kept until reset()).
  void setSubject(std::string_view subject);
  bool hasSubject() const;
  // One event. detail is log text already (escape peer bytes first); only
  // the newest one is kept for the summary. firstLine: the line of the first
  // event of its kind where the system has its own text for it (default:
  // event, subject, detail).
  void count(std::string_view event, std::string_view detail, int64_t nowMs, std::string_view firstLine = {});
  // Writes the summaries whose interval has passed. For a tally that lives
  // long (a listener's), so that a burst that has stopped is still told
  // within an interval; the owner's periodic housekeeping calls it.
  void tick(int64_t nowMs);
  // Writes the summaries of what is still counted ("N more before close").
  void flush();
  // The same, the summaries saying when (for instance "before it went quiet").
  void flush(std::string_view when);
  // Newest event of any kind (nowMs of its count); 0 before the first.
  int64_t lastEventMs() const;
  // Flushes, then starts over for a new peer.
  void reset();
  // Events of this kind since the start (tests, status).
  uint64_t total(std::string_view event) const;

 private:
  int64_t flastMs = 0;
  struct tKind {
    std::string event;
    std::string lastDetail;
    uint64_t total = 0;
    uint64_t pending = 0;    // counted, not yet in a line
    int64_t lastLineMs = 0;  // when the last line of this kind was written
  };
  void write(const std::string& line) const;
  std::string summary(const tKind& k, std::string_view when) const;
  void flushLocked(std::vector<std::string>& lines, std::string_view when = "before close");

  const int64_t fintervalMs;
  const tLog flog;
  mutable std::mutex fmu;
  std::string fsubject;
  std::vector<tKind> fkinds;
};

// Counted events of many peers that are addresses rather than connections
// (a service whose refusals hit an address, whatever connection it uses):
// one tEventTally per address, so each address gets its first line and its
// summaries. Bounded: at most kMaxPeers addresses are kept; an address that
// has been quiet for an interval gets its last summary and is forgotten
// (sweep), and while kMaxPeers are busy, further addresses share one tally
// ("other addresses", the address in the detail).
//
// Threads: any; one lock for the map, the tallies lock their own counts.
class tPeerTallies {
 public:
  using tLog = tEventTally::tLog;
  static constexpr size_t kMaxPeers = 256;

  // prefix goes before the address in the lines ("client" gives
  // "... from client 10.0.0.5: ...").
  explicit tPeerTallies(std::string prefix, int64_t intervalMs = tEventTally::kDefaultIntervalMs, tLog log = {});
  ~tPeerTallies();
  tPeerTallies(const tPeerTallies&) = delete;
  tPeerTallies& operator=(const tPeerTallies&) = delete;

  // One event of an address (peer bytes: escaped here).
  void count(std::string_view peer, std::string_view event, std::string_view detail, int64_t nowMs);
  // Addresses quiet for an interval: what is still counted is written
  // ("before it went quiet") and they are forgotten. count() sweeps once an
  // interval by itself; a timer may call it too, so a flood that stopped
  // gets its last line without waiting for the next event.
  void sweep(int64_t nowMs);
  // Everything still counted is written (at stop).
  void flush();
  // Events of a kind from an address since it was last forgotten (tests).
  uint64_t total(std::string_view peer, std::string_view event) const;
  size_t peers() const;

 private:
  std::shared_ptr<tEventTally> tallyOf(std::string_view peer, bool& overflow, int64_t nowMs);
  void sweepLocked(int64_t nowMs, std::vector<std::shared_ptr<tEventTally>>& gone);

  const std::string fprefix;
  const int64_t fintervalMs;
  const tLog flog;
  mutable std::mutex fmu;
  std::map<std::string, std::shared_ptr<tEventTally>, std::less<>> fpeers;
  std::shared_ptr<tEventTally> fother;
  int64_t flastSweepMs = 0;
};
