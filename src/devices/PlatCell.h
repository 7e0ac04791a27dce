// Catalog cells: regions grouping cameras and alarm points, and the byte
// form in which a cell tree travels over the framed protocol.
//
// A cell's sub-regions are always held through cell holders
// (tNatNvsDevCell): device catalogs have them by nature, and the local
// catalog (mode 8) wraps each sub-cell in a holder of its own, which makes
// "the cell itself or the holder's cell" one and the same walk.
//
// Threads: a cell tree is built completely by one thread and then published
// (tNatNvsDevCell::setcell); after that it is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ByteReader.h"
#include "core/VDDefs.h"

class tNatNvsDevCell;
class tNatDevPort;
class tVdNodebase;
class tCellStore;
class tDeviceMan;

// 24 bytes on the wire: device GUID, channel index, 4 bytes without meaning.
struct tCellPoint {
  tGUID fguid;
  int32_t fport = 0;
  std::weak_ptr<tNatDevPort> fdevport;  // local only
  static constexpr size_t kWireSize = 24;
};

class tPlatCell {
 public:
  static constexpr size_t kRecordHead = 46;
  // Limits of one received cell tree.
  static constexpr int kMaxDepth = 16;  // sub-cell levels below a root
  static constexpr size_t kMaxCells = 20000;

  tPlatCell();
  ~tPlatCell();
  tPlatCell(const tPlatCell&) = delete;
  tPlatCell& operator=(const tPlatCell&) = delete;

  char fname[32] = {};
  std::vector<tCellPoint> fcams;
  std::vector<tCellPoint> fIOin;
  std::vector<tCellPoint> fIOOut;
  std::vector<std::shared_ptr<tNatNvsDevCell>> fSubCells;
  int32_t fcellid = -2;
  tNatNvsDevCell* fdev = nullptr;  // the holder that owns this cell, if any
  bool fenable = false;
  int32_t fparentid = 0;
  std::string fSipAddress, fUpSipAddress;

  std::string getname() const;
  void setname(std::string_view gbk);
  // The cell of sub-cell i (the holder's cell); null when absent.
  tPlatCell* subcell(size_t i) const;

  tPlatCell* getcell(int32_t id);
  const tCellPoint* findchildGuid(const tGUID& dev, int32_t port) const;
  bool delitem(const tPlatCell* cell);

  // Loads sub-regions and cameras below this cell from the database,
  // depth-first; holders are owned by `holderOwner`. Throws tDbError.
  void initcell(tCellStore& db, tDeviceMan* man, tVdNodebase* holderOwner, int depth = 0);

  // Appends this cell and its subtree in the network form.
  void getnetinfo(std::vector<uint8_t>& buf) const;
  // Reads one record and its subtree. False on a record (or a point or a
  // sub-cell) that does not fit the remaining bytes, or on a tree deeper or
  // larger than the limits; the reader's position is then unspecified and
  // the caller drops the whole message. holderOwner owns new holders.
  bool setnetinfo(ByteReader& r, tVdNodebase* holderOwner, size_t& budget, int depth = 0);
  // Convenience: parse with the default limits.
  bool setnetinfo(ByteReader& r, tVdNodebase* holderOwner);

  // Size of the network form of this subtree.
  size_t netSize() const;
};

// Region address of a cell towards superior platforms.
std::string cellRegionId(int32_t cellid);
