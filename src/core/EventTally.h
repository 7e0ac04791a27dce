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
  // Writes the summaries of what is still counted.
  void flush();
  // Flushes, then starts over for a new peer.
  void reset();
  // Events of this kind since the start (tests, status).
  uint64_t total(std::string_view event) const;

 private:
  struct tKind {
    std::string event;
    std::string lastDetail;
    uint64_t total = 0;
    uint64_t pending = 0;    // counted, not yet in a line
    int64_t lastLineMs = 0;  // when the last line of this kind was written
  };
  void write(const std::string& line) const;
  std::string summary(const tKind& k, std::string_view when) const;
  void flushLocked(std::vector<std::string>& lines);

  const int64_t fintervalMs;
  const tLog flog;
  mutable std::mutex fmu;
  std::string fsubject;
  std::vector<tKind> fkinds;
};
