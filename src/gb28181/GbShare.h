// What a superior platform of the national-standard cascade is shared: the
// GbPlatform row's share field, parsed and checked, and the part of the
// shared catalog it selects.
//
// The field is "all" (every camera of the shared catalog, the default), or
// a selection of one or both parts, joined by ';':
//   cells:1,4          cells of the local catalog (the console's regions
//                      and groups, by id), each with everything below it
//   channels:VDID,...  single channels, wherever they sit in the catalog
// e.g. "cells:1,4;channels:4E565300000040008000000000000000000002". Ids are
// listed once each, sorted (gbShareText writes that form); blanks around
// items are allowed on input. A selection shares the union of its parts;
// the regions above a shared camera come along as its groups.
//
// Pure: no I/O, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ports/SharedCatalogPort.h"

namespace dozivo::gb {

inline constexpr size_t kGbShareTextMax = 8192;  // bytes of the stored field (a form of it fits a request)
inline constexpr size_t kGbShareItemsMax = 200;  // cells and channels together

struct tGbShare {
  bool all = true;
  std::set<int32_t> cells;
  std::set<std::string> channels;  // VDIDs, hex digits in upper case
  bool operator==(const tGbShare&) const = default;
};

// The field as stored or typed; nullopt with the operator-facing reason.
std::optional<tGbShare> parseGbShare(std::string_view text, std::string& why);
// The stored form: "all", or the parts in order, ids sorted.
std::string gbShareText(const tGbShare& share);

// The part of the shared catalog's roots a share selects: regions pruned to
// those holding a shared camera (or chosen themselves), cameras to the
// shared ones. The roots themselves stay, as the catalog's top.
std::vector<ports::tSharedRegion> gbSharedPart(const std::vector<ports::tSharedRegion>& roots, const tGbShare& share);

// Whether a channel is in the part a share selects of these roots ("all":
// anywhere in them).
bool gbShares(const std::vector<ports::tSharedRegion>& roots, const tGbShare& share, std::string_view vdid);

}  // namespace dozivo::gb
