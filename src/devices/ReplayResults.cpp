#include "devices/ReplayResults.h"

#include <algorithm>
#include <cstring>

#include "core/wire/Command.h"
#include "core/wire/ReplayRecords.h"

bool parseSearchAnswer(const tRemoteCtrl& cmd, const uint8_t* data, size_t n, bool fillChannel, tReplayFileSet& out) {
  out = {};
  if (!data || n < 4) return false;
  uint32_t claimed = 0;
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

std::string tReplayResults::key(const std::string& vdid) {
  std::string k = vdid;
  for (char& c : k)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return k;
}

void tReplayResults::putLinkage(tReplayFileSet s) {
  auto p = std::make_shared<const tReplayFileSet>(std::move(s));
  {
    std::lock_guard g(fmu);
    flinkage = std::move(p);
    ++flinkageGen;
  }
  fcv.notify_all();
}

tReplayResults::tLinkageSearch tReplayResults::beginLinkage() {
  std::lock_guard g(fmu);
  flinkage.reset();
  if (++flinkageTicket == 0) flinkageTicket = 1;
  return {flinkageTicket, flinkageGen};
}

bool tReplayResults::putLinkage(tReplayFileSet s, uint32_t ticket) {
  auto p = std::make_shared<const tReplayFileSet>(std::move(s));
  {
    std::lock_guard g(fmu);
    if (ticket == 0 || ticket != flinkageTicket) return false;
    flinkageTicket = 0;  // one answer per search
    flinkage = std::move(p);
    ++flinkageGen;
  }
  fcv.notify_all();
  return true;
}

tReplayFileSetPtr tReplayResults::linkage() const {
  std::lock_guard g(fmu);
  return flinkage;
}

uint64_t tReplayResults::linkageGeneration() const {
  std::lock_guard g(fmu);
  return flinkageGen;
}

bool tReplayResults::waitLinkage(uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock g(fmu);
  return fcv.wait_for(g, limit, [&] { return flinkageGen > seen; });
}

void tReplayResults::putSip(int platform, const std::string& vdid, tReplayFileSet s) {
  auto p = std::make_shared<const tReplayFileSet>(std::move(s));
  std::lock_guard g(fmu);
  auto& sets = fsip[platform];
  sets[key(vdid)] = tSipSet{std::move(p), ++fseq};
  if (sets.size() > kMaxSetsPerPlatform) {
    auto oldest = std::min_element(sets.begin(), sets.end(),
                                   [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
    sets.erase(oldest);
  }
}

tReplayFileSetPtr tReplayResults::sip(int platform, const std::string& vdid) const {
  std::lock_guard g(fmu);
  auto it = fsip.find(platform);
  if (it == fsip.end()) return nullptr;
  auto s = it->second.find(key(vdid));
  return s == it->second.end() ? nullptr : s->second.set;
}

void tReplayResults::eraseSip(int platform, const std::string& vdid) {
  std::lock_guard g(fmu);
  auto it = fsip.find(platform);
  if (it != fsip.end()) it->second.erase(key(vdid));
}
