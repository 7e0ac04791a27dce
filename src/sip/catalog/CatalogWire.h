// The byte form in which a catalog travels over the framed protocol: one
// 46-byte record per cell (name 32, camera / input / output counts u16
// each, sub-cell count u32, cell id i32), then 24 bytes per point (GUID,
// channel i32, 4 bytes without meaning), then the sub-cells' records
// depth-first. Little-endian.
//
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sip/catalog/CatalogTree.h"

namespace catalog {

inline constexpr size_t kRecordHead = 46;
inline constexpr size_t kPointSize = 24;

// Appends the cell and its subtree. A cell with more points of one kind
// than a u16 counts writes only the first 65535 of them.
void getnetinfo(const tCell& cell, std::vector<uint8_t>& buf);

// Reads one cell record and its subtree starting at `pos` and advances
// pos past it. Every count is checked against the bytes left before
// anything is allocated; a record, point or sub-cell that does not fit,
// a tree deeper than kMaxDepth or more than `maxCells` cells rejects the
// whole catalog: null, `why` says what, pos is unspecified.
tCellPtr setnetinfo(const uint8_t* data, size_t size, size_t& pos, std::string& why, size_t maxCells = kMaxCells);

// Every record of a payload (a device sends one per catalog root); all or
// nothing, the payload must end exactly after the last record.
bool readCatalogs(const uint8_t* data, size_t size, std::vector<tCellPtr>& out, std::string& why,
                  size_t maxCells = kMaxCells);

}  // namespace catalog
