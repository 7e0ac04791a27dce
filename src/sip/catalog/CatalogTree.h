// The catalog published to superior platforms: regions (cells) holding
// cameras and alarm points, as an immutable tree.
//
// Ownership and threads: a tree is built completely by one thread (start-up
// from the database, or converted from the device layer's cell trees), then
// published whole through tCatalogStore. Readers take a shared_ptr to the
// snapshot and walk it without locks; a new catalog replaces the snapshot,
// and the old one lives until its last reader lets go, so no reader ever
// walks a freed subtree.
//
// This library (dozivo_sipcatalog) holds the transport-independent pieces of the SIP cascade: the tree (loadFromDb
// from VDCell and VDCellCam, or buildSnapshot over the nodes' own catalogs, CatalogLookup.h) and pure functions over
// a snapshot and tCatalogLookup: the documents (CatalogXml.h), the byte form (CatalogWire.h), the SIP-id walks
// (CatalogWalk.h), the PTZ words and query bodies (SipQueryBodies.h, SipFileList.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/VDDefs.h"

class tClientDb;
class tPlatCell;

namespace catalog {

// Limits of any catalog we build or accept: sub-region depth below a root
// and cells in one tree. Deeper or larger input is refused whole.
inline constexpr int kMaxDepth = 16;
inline constexpr size_t kMaxCells = 10000;

// A camera (or alarm point) placed in a region: device GUID and channel.
struct tPoint {
  tGUID fguid;
  int32_t fport = 0;
  friend bool operator==(const tPoint& a, const tPoint& b) { return a.fguid == b.fguid && a.fport == b.fport; }
};

struct tCell {
  int32_t fcellid = -2;
  int32_t fparentid = 0;
  std::string fname;  // GBK bytes, at most 32
  std::vector<tPoint> fcams, fIOin, fIOOut;
  std::vector<std::shared_ptr<const tCell>> fSubCells;

  // Depth-first search of this cell and its subtree.
  const tCell* getcell(int32_t id) const;
  // Cells in this subtree (this one included).
  size_t count() const;
};

using tCellPtr = std::shared_ptr<const tCell>;

// Region address of a cell towards superior platforms (18 characters for
// ids 0 … 999999).
std::string cellRegionId(int32_t cellid);

// Name as stored: the first 32 bytes, cut at the first zero byte.
std::string cellName(std::string_view gbk);

// One published catalog: the local root (id 0, from the database) and the
// catalogs of the top-level nodes that delivered one, in node order.
struct tSnapshot {
  tCellPtr root;
  std::vector<tCellPtr> nodeCells;
  uint8_t mode = 1;  // catalog mode (hascell): 8 = the local catalog is published
};
using tSnapshotPtr = std::shared_ptr<const tSnapshot>;

// Loads the local catalog (VDCell, VDCellCam) below a root with id 0, rows
// in display order. A parent-id cycle, a tree deeper than kMaxDepth or
// larger than kMaxCells stops the descent there (the rest is kept and
// the returned `truncated` says so). Throws tDbError.
tCellPtr loadFromDb(tClientDb& db, bool* truncated = nullptr);

// Immutable copy of a device layer cell tree (its sub-cells through their
// holders), within the same limits; null when the input is null.
tCellPtr fromPlatCell(const tPlatCell* cell);

// The published snapshot. publish() and current() are safe from any thread.
class tCatalogStore {
 public:
  tSnapshotPtr current() const;
  void publish(tSnapshotPtr s);

 private:
  mutable std::mutex fmu;  // guards only the pointer swap
  tSnapshotPtr fcur = std::make_shared<const tSnapshot>();
};

}  // namespace catalog
