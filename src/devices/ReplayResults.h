// Recording-search results that replays start from, kept per requester:
// the shared slot (the last search made with the tag claimed for it, one
// search at a time), and the last search per channel of each requester
// that keeps its answers per channel (a superior platform). Requesters
// feed this one store through their sinks (tLatestSearchSink,
// tChannelSearchSink) and the RTSP replay server reads it.
//
// Threads: any. A result set is published whole (records and count
// together) under the lock and never changes afterwards; readers take the
// snapshot and read it without a lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/wire/Command.h"
#include "core/wire/ReplayRecords.h"
#include "devices/Requesters.h"

struct tReplayFileSet {
  std::vector<tVDPlayFileinfo> files;    // full records (1280 bytes on the wire)
  std::vector<tVDPlayFileinfox> filesx;  // found-file records (312 bytes)
  bool full() const { return !files.empty(); }
  size_t count() const { return files.empty() ? filesx.size() : files.size(); }
};
using tReplayFileSetPtr = std::shared_ptr<const tReplayFileSet>;

// Reads a search answer (reply to DVM_PlayQry): data is what follows the
// command record, n its length without the answer's last byte. The count
// is clamped to the records present (a lying count costs nothing); the
// record form follows cmd.fdevtype (0: full, else found-file). Found-file
// records get the reply's fguid and fport when fillChannel (the downstream
// server need not fill them). False when no record is present.
bool parseSearchAnswer(const tRemoteCtrl& cmd, const uint8_t* data, size_t n, bool fillChannel, tReplayFileSet& out);

class tReplayResults {
 public:
  // The most channels one requester keeps results for; beyond it the
  // oldest published set is dropped.
  static constexpr size_t kMaxSetsPerRequester = 1024;

  // The shared slot's last search (replaces the previous one).
  void putLatest(tReplayFileSetPtr s);
  void putLatest(tReplayFileSet s) { putLatest(std::make_shared<const tReplayFileSet>(std::move(s))); }
  tReplayFileSetPtr latest() const;
  // Publications of putLatest so far; waitLatest returns true once it has
  // passed `seen` (a search answered), false after `limit`.
  uint64_t latestGeneration() const;
  bool waitLatest(uint64_t seen, std::chrono::milliseconds limit) const;
  // Searches for the shared slot may carry a ticket (echoed by the
  // downstream server in fiobase): beginLatest discards the last result
  // and expects a new ticket; putLatest(s, ticket) publishes only the
  // answer to that search, so a late answer to an earlier one is dropped
  // (false).
  struct tLatestSearch {
    uint32_t ticket = 0;
    uint64_t generation = 0;
  };
  tLatestSearch beginLatest();
  bool putLatest(tReplayFileSetPtr s, uint32_t ticket);
  bool putLatest(tReplayFileSet s, uint32_t ticket) {
    return putLatest(std::make_shared<const tReplayFileSet>(std::move(s)), ticket);
  }

  // Requester `requester`'s last search for the channel `vdid` (compact
  // GUID text + 6-digit channel, any case).
  void putForChannel(int requester, const std::string& vdid, tReplayFileSet s);
  tReplayFileSetPtr forChannel(int requester, const std::string& vdid) const;
  // A new search of that channel starts: its last result goes.
  void eraseForChannel(int requester, const std::string& vdid);

 private:
  static std::string key(const std::string& vdid);
  mutable std::mutex fmu;
  mutable std::condition_variable fcv;
  tReplayFileSetPtr flatest;
  uint64_t flatestGen = 0;
  uint32_t flatestTicket = 0;  // of the search in flight; 0 = none
  struct tChannelSet {
    tReplayFileSetPtr set;
    uint64_t seq = 0;
  };
  std::map<int, std::map<std::string, tChannelSet>> fchannels;
  uint64_t fseq = 0;
};

// The sink of the shared slot's tag: every answer found is published as the
// latest set, honouring tickets (an answer without one is taken at its
// word); answers that found nothing are dropped. `name` heads the log line
// of a late answer.
class tLatestSearchSink : public tRequesterSink {
 public:
  tLatestSearchSink(tReplayResults& results, std::string name) : fresults(results), fname(std::move(name)) {}
  void searchAnswer(int index, const tRemoteCtrl& cmd, tReplayFileSetPtr set) override;

 private:
  tReplayResults& fresults;
  std::string fname;
};

// The sink of a requester that keeps its answers per channel, one set per
// tag of its claim (index) and channel: a found set is published before
// channelAnswer hears of it, so a replay asked for right after the answer
// finds it; an empty answer is only handed on. Found-file records get the
// answer's channel.
class tChannelSearchSink : public tRequesterSink {
 public:
  explicit tChannelSearchSink(tReplayResults& results) : fresults(results) {}
  void searchAnswer(int index, const tRemoteCtrl& cmd, tReplayFileSetPtr set) override;
  bool fillsSearchChannel() const override { return true; }
  // vdid: the answer's channel.
  // Overrides keep the set: by value.
  virtual void channelAnswer(int /*index*/, const tRemoteCtrl& /*cmd*/, const std::string& /*vdid*/,
                             tReplayFileSetPtr /*set*/) {}  // NOLINT(performance-unnecessary-value-param)

 private:
  tReplayResults& fresults;
};
