/*
 * Hands out tag ranges that never overlap to requester sinks, and maps an answer's tag back to its
 * sink. claim checks the sink and count, then passes flist->add a callback that places the new
 * entry against the current entries. A named first tag is kept only if its range is free.
 * Otherwise the lowest fitting start in [kFreeFirst, kFreeEnd) is used. find scans a snapshot of
 * the entries.
 */
#include "devices/Requesters.h"

#include <algorithm>
#include <vector>

namespace {
constexpr int32_t kReserved[] = {0, cnNewLayoutHwnd};

// [first, first + count) meets none of the reserved tags and no entry.
template <class E>
bool isFree(const std::vector<E>& entries, int64_t first, int64_t count) {
  // 64-bit ends avoid overflow when first is near the int32 limit and count is up to kMaxCount.
  const int64_t end = first + count;
  for (int32_t r : kReserved)
    if (r >= first && r < end) return false;
  for (const auto& e : entries)
    if (first < int64_t(e.first) + e.count && int64_t(e.first) < end) return false;
  return true;
}
}  // namespace

tRequesters::tRequesters() : flist(std::make_shared<tRegisteredList<tEntry>>()) {}

tRequesterClaim tRequesters::claim(std::shared_ptr<tRequesterSink> sink, int32_t count, std::optional<int32_t> first) {
  tRequesterClaim c;
  if (!sink || count < 1 || count > kMaxCount) return c;
  tEntry e;
  e.count = count;
  e.sink = std::move(sink);
  int32_t at = 0;
  c.registration = flist->add(std::move(e), [&](const std::vector<tEntry>& entries, tEntry& n) {
    if (first) {
      if (!isFree(entries, *first, count)) return false;
      at = *first;
    } else {
      // The lowest free place: the start of the free tags or the end of a claim.
      std::vector<int64_t> candidates{kFreeFirst};
      // Every free gap starts at kFreeFirst or right after a claim, e.g. a claim [0x9000,0x9010)
      // gives 0x9010. Sorting makes the first match the lowest.
      for (const auto& x : entries) candidates.push_back(int64_t(x.first) + x.count);
      std::sort(candidates.begin(), candidates.end());
      const auto it = std::find_if(candidates.begin(), candidates.end(), [&](int64_t a) {
        // Example: count 0x1000 needs a <= 0xEFFF.
        return a >= kFreeFirst && a + count <= kFreeEnd && isFree(entries, a, count);
      });
      if (it == candidates.end()) return false;
      at = int32_t(*it);
    }
    n.first = at;
    return true;
  });
  if (c) {
    c.first = at;
    c.count = count;
  }
  return c;
}

tRequesters::tRoute tRequesters::find(int32_t tag) const {
  const auto entries = flist->snapshot();
  // Index counts from the claim's first tag, e.g. a claim at 0x9000 maps tag 0x9003 to index 3.
  for (const auto& e : *entries)
    if (tag >= e.first && int64_t(tag) < int64_t(e.first) + e.count) return {e.sink, tag - e.first};
  return {};
}
