/*
 * Decodes search answers into immutable result sets and stores them in two places: a single
 * "latest" slot and a per-requester, per-channel map. The latest slot uses a generation counter,
 * bumped on each publish and paired with a condition variable so waiters can block until an answer
 * arrives. A ticket, set by beginLatest and consumed by the ticketed putLatest, lets only the
 * current search's answer through. Each requester's per-channel map is capped, and the entry with
 * the smallest sequence number is evicted first. The two sinks route downstream answers into these
 * stores.
 */
#include "devices/ReplayResults.h"

#include <algorithm>
#include <cstring>

#include "core/AppBase.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/ReplayRecords.h"

// Clearing out first means a false return always leaves it empty.
bool parseSearchAnswer(const tRemoteCtrl& cmd, const uint8_t* data, size_t n, bool fillChannel, tReplayFileSet& out) {
  out = {};
  if (!data || n < 4) return false;
  uint32_t claimed = 0;
  // The claimed count is read as four raw bytes in host byte order.
  std::memcpy(&claimed, data, 4);
  const bool full = cmd.fdevtype == 0;
  const size_t recSize = full ? tVDPlayFileinfo::kSize : tVDPlayFileinfox::kSize;
  // 64-bit: count x record size never wraps.
  const uint64_t present = uint64_t(n - 4) / recSize;
  const size_t count = size_t(std::min<uint64_t>(claimed, present));
  if (count == 0) return false;
  const uint8_t* p = data + 4;
  if (full) {
    out.files.resize(count);
    for (size_t i = 0; i < count; ++i) wireDecode(p + i * recSize, recSize, out.files[i]);
  } else {
    out.filesx.resize(count);
    for (size_t i = 0; i < count; ++i) {
      wireDecode(p + i * recSize, recSize, out.filesx[i]);
      if (fillChannel) {
        out.filesx[i].fguid = cmd.fguid;
        out.filesx[i].fport = static_cast<uint16_t>(cmd.fport);
      }
    }
  }
  return true;
}

// Only ASCII a–z are upper-cased, so channel keys match regardless of case.
std::string tReplayResults::key(const std::string& vdid) {
  std::string k = vdid;
  for (char& c : k)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return k;
}

void tReplayResults::putLatest(tReplayFileSetPtr p) {
  {
    std::lock_guard g(fmu);
    flatest = std::move(p);
    ++flatestGen;
  }
  // Notifying after the lock is released lets woken waiters take fmu at once.
  fcv.notify_all();
}

tReplayResults::tLatestSearch tReplayResults::beginLatest() {
  std::lock_guard g(fmu);
  flatest.reset();
  // Zero is skipped on wrap because a zero ticket means no search is in flight.
  if (++flatestTicket == 0) flatestTicket = 1;
  return {flatestTicket, flatestGen};
}

bool tReplayResults::putLatest(tReplayFileSetPtr p, uint32_t ticket) {
  {
    std::lock_guard g(fmu);
    // A zero ticket never matches, so it cannot publish here.
    if (ticket == 0 || ticket != flatestTicket) return false;
    flatestTicket = 0;  // one answer per search
    flatest = std::move(p);
    ++flatestGen;
  }
  fcv.notify_all();
  return true;
}

tReplayFileSetPtr tReplayResults::latest() const {
  std::lock_guard g(fmu);
  return flatest;
}

uint64_t tReplayResults::latestGeneration() const {
  std::lock_guard g(fmu);
  return flatestGen;
}

bool tReplayResults::waitLatest(uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock g(fmu);
  // The predicate rechecks the generation after spurious wakeups, and the result is false only if
  // the limit passes first.
  return fcv.wait_for(g, limit, [&] { return flatestGen > seen; });
}

void tReplayResults::putForChannel(int requester, const std::string& vdid, tReplayFileSet s) {
  auto p = std::make_shared<const tReplayFileSet>(std::move(s));
  std::lock_guard g(fmu);
  auto& sets = fchannels[requester];
  // Re-publishing a channel gives it a new sequence number, so it becomes the newest and the last
  // to be evicted.
  sets[key(vdid)] = tChannelSet{std::move(p), ++fseq};
  if (sets.size() > kMaxSetsPerRequester) {
    auto oldest = std::min_element(sets.begin(), sets.end(),
                                   [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
    sets.erase(oldest);
  }
}

tReplayFileSetPtr tReplayResults::forChannel(int requester, const std::string& vdid) const {
  std::lock_guard g(fmu);
  auto it = fchannels.find(requester);
  if (it == fchannels.end()) return nullptr;
  auto s = it->second.find(key(vdid));
  return s == it->second.end() ? nullptr : s->second.set;
}

void tReplayResults::eraseForChannel(int requester, const std::string& vdid) {
  std::lock_guard g(fmu);
  auto it = fchannels.find(requester);
  if (it != fchannels.end()) it->second.erase(key(vdid));
}

void tLatestSearchSink::searchAnswer(int, const tRemoteCtrl& cmd, tReplayFileSetPtr set) {
  if (!set || set->count() == 0) return;
  // A ticket names the search it answers; a server that echoes none is
  // taken at its word.
  if (cmd.fiobase == 0)
    fresults.putLatest(std::move(set));
  else if (!fresults.putLatest(std::move(set), cmd.fiobase))
    logWarn(fname + " search: a late answer dropped");
}

void tChannelSearchSink::searchAnswer(int index, const tRemoteCtrl& cmd, tReplayFileSetPtr set) {
  if (!set) return;
  const std::string vdid = makeVDID(cmd.fguid, cmd.fport);
  // The stored copy is separate from the pointer handed to channelAnswer.
  if (set->count() > 0) fresults.putForChannel(index, vdid, tReplayFileSet(*set));
  channelAnswer(index, cmd, vdid, std::move(set));
}
