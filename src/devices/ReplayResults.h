// Recording-search results that replays start from: the linkage server's
// last search, and each superior SIP platform's last search per channel.
// The SIP cascade and the linkage server feed this one interface (through
// the search answers of tReplayMan) and the RTSP replay server reads it.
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
  // The most channels one platform keeps results for; beyond it the
  // oldest published set is dropped.
  static constexpr size_t kMaxSetsPerPlatform = 1024;

  // The linkage server's last search (replaces the previous one).
  void putLinkage(tReplayFileSet s);
  tReplayFileSetPtr linkage() const;
  // Publications of putLinkage so far; waitLinkage returns true once it
  // has passed `seen` (a search answered), false after `limit`.
  uint64_t linkageGeneration() const;
  bool waitLinkage(uint64_t seen, std::chrono::milliseconds limit) const;
  // The linkage server's own searches carry a ticket (echoed by the
  // downstream server in fiobase): beginLinkage discards the last result
  // and expects a new ticket; putLinkage(s, ticket) publishes only the
  // answer to that search, so a late answer to an earlier one is dropped
  // (false).
  struct tLinkageSearch {
    uint32_t ticket = 0;
    uint64_t generation = 0;
  };
  tLinkageSearch beginLinkage();
  bool putLinkage(tReplayFileSet s, uint32_t ticket);

  // SIP platform `platform`'s last search for the channel `vdid` (compact
  // GUID text + 6-digit channel, any case).
  void putSip(int platform, const std::string& vdid, tReplayFileSet s);
  tReplayFileSetPtr sip(int platform, const std::string& vdid) const;
  // A new search of that channel starts: its last result goes.
  void eraseSip(int platform, const std::string& vdid);

 private:
  static std::string key(const std::string& vdid);
  mutable std::mutex fmu;
  mutable std::condition_variable fcv;
  tReplayFileSetPtr flinkage;
  uint64_t flinkageGen = 0;
  uint32_t flinkageTicket = 0;  // of the search in flight; 0 = none
  struct tSipSet {
    tReplayFileSetPtr set;
    uint64_t seq = 0;
  };
  std::map<int, std::map<std::string, tSipSet>> fsip;
  uint64_t fseq = 0;
};
