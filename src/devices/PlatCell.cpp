/*
 * Builds, searches, writes and reads catalog cell trees. Each record is a 46-byte head followed by
 * 24 bytes for each camera, input and output point, then its sub-cells in the same form,
 * depth-first. The head holds a 32-byte name, three 16-bit point counts, a 32-bit sub-cell count
 * at offset 38 and the 32-bit cell id at 42. Sub-cells are reached only through holders via
 * subcell(), which skips holders without a cell, so netSize, getnetinfo and the searches agree.
 * Reading enforces a depth limit and a cell budget shared by the whole tree.
 */
#include "devices/PlatCell.h"

#include <cstdio>
#include <cstring>

#include "core/VDDefs.h"
#include "devices/CellStore.h"
#include "devices/DeviceMan.h"
#include "devices/VdNode.h"

namespace {
void putLE16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  std::memcpy(b.data() + at, &v, 2);
}
void putLE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

// Writes each point as GUID at 0, port at 16 and four zero bytes at 20, advancing at by 24; the
// caller must already have sized the buffer.
void writePoints(std::vector<uint8_t>& b, size_t& at, const std::vector<tCellPoint>& pts) {
  for (const auto& p : pts) {
    wireEncode(p.fguid, b.data() + at);
    putLE32(b, at + 16, static_cast<uint32_t>(p.fport));
    putLE32(b, at + 20, 0);
    at += tCellPoint::kWireSize;
  }
}

bool readPoints(ByteReader& r, size_t count, std::vector<tCellPoint>& out) {
  // Dividing instead of multiplying keeps count × 24 from overflowing, and the check comes before
  // the reserve.
  if (count > r.remaining() / tCellPoint::kWireSize) return false;
  out.reserve(out.size() + count);
  for (size_t i = 0; i < count; ++i) {
    tCellPoint p;
    // skip(4) drops the four bytes that carry no meaning.
    if (!r.getGUID(p.fguid) || !r.getI32(p.fport) || !r.skip(4)) return false;
    out.push_back(std::move(p));
  }
  return true;
}
}  // namespace

tPlatCell::tPlatCell() = default;
tPlatCell::~tPlatCell() = default;

std::string tPlatCell::getname() const {
  return fieldText(fname);
}

void tPlatCell::setname(std::string_view gbk) {
  // A name of 32 bytes or more fills the field with no terminating zero.
  if (gbk == getname()) return;
  std::memset(fname, 0, sizeof fname);
  std::memcpy(fname, gbk.data(), std::min(gbk.size(), sizeof fname));
}

tPlatCell* tPlatCell::subcell(size_t i) const {
  if (i >= fSubCells.size() || !fSubCells[i]) return nullptr;
  return fSubCells[i]->getcell().get();
}

// Depth-first search that checks this cell before its sub-cells and returns the first match.
tPlatCell* tPlatCell::getcell(int32_t id) {
  if (fcellid == id) return this;
  for (size_t i = 0; i < fSubCells.size(); ++i)
    if (tPlatCell* c = subcell(i))
      if (tPlatCell* f = c->getcell(id)) return f;
  return nullptr;
}

const tCellPoint* tPlatCell::findchildGuid(const tGUID& dev, int32_t port) const {
  for (const auto& p : fcams)
    if (p.fguid == dev && p.fport == port) return &p;
  for (size_t i = 0; i < fSubCells.size(); ++i)
    if (tPlatCell* c = subcell(i))
      if (const tCellPoint* f = c->findchildGuid(dev, port)) return f;
  return nullptr;
}

bool tPlatCell::delitem(const tPlatCell* cell) {
  // Direct sub-cells are searched before any deeper level; only the holder entry is erased.
  for (size_t i = 0; i < fSubCells.size(); ++i)
    if (subcell(i) == cell) {
      fSubCells.erase(fSubCells.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  for (size_t i = 0; i < fSubCells.size(); ++i)
    if (tPlatCell* c = subcell(i); c && c->delitem(cell)) return true;
  return false;
}

void tPlatCell::initcell(tCellStore& db, tDeviceMan* man, tVdNodebase* holderOwner, int depth) {
  if (depth > kMaxDepth) return;  // a cycle in the parent ids ends here
  for (const auto& row : db.getcall(fcellid)) {
    // A row whose id is this cell's own is skipped, so it does not become its own child.
    if (row.fid == fcellid) continue;
    auto holder = std::make_shared<tNatNvsDevCell>(holderOwner, fdev);
    auto c = std::make_shared<tPlatCell>();
    c->fcellid = row.fid;
    c->setname(row.fname);
    c->fparentid = row.fparentid;
    holder->setcell(c);
    fSubCells.push_back(std::move(holder));
  }
  for (const auto& cam : db.getcallcam(fcellid)) {
    tCellPoint p;
    p.fguid = cam.fguid;
    p.fport = cam.fport;
    // Without a device manager the point's fdevport stays empty.
    if (man) p.fdevport = man->getNvsNodePortByID(cam.fguid, cam.fport);
    fcams.push_back(std::move(p));
  }
  // Recursion starts only after this level's rows and cameras are read.
  for (size_t i = 0; i < fSubCells.size(); ++i)
    if (tPlatCell* c = subcell(i)) c->initcell(db, man, holderOwner, depth + 1);
}

size_t tPlatCell::netSize() const {
  // Must equal what getnetinfo appends; both count only sub-cells that have a cell.
  size_t n = kRecordHead + tCellPoint::kWireSize * (fcams.size() + fIOin.size() + fIOOut.size());
  for (size_t i = 0; i < fSubCells.size(); ++i)
    if (const tPlatCell* c = subcell(i)) n += c->netSize();
  return n;
}

void tPlatCell::getnetinfo(std::vector<uint8_t>& buf) const {
  size_t at = buf.size();
  buf.resize(at + kRecordHead + tCellPoint::kWireSize * (fcams.size() + fIOin.size() + fIOOut.size()), 0);
  std::memcpy(buf.data() + at, fname, sizeof fname);
  putLE16(buf, at + 32, static_cast<uint16_t>(fcams.size()));
  putLE16(buf, at + 34, static_cast<uint16_t>(fIOin.size()));
  putLE16(buf, at + 36, static_cast<uint16_t>(fIOOut.size()));
  // Sub-cells that lost their cell are not written, so the count matches.
  uint32_t subs = 0;
  for (size_t i = 0; i < fSubCells.size(); ++i) subs += subcell(i) != nullptr;
  putLE32(buf, at + 38, subs);
  // Counts were written at 32, 34 and 36 above; here come the sub-cell count and the id.
  putLE32(buf, at + 42, static_cast<uint32_t>(fcellid));
  at += kRecordHead;
  writePoints(buf, at, fcams);
  writePoints(buf, at, fIOin);
  writePoints(buf, at, fIOOut);
  for (size_t i = 0; i < fSubCells.size(); ++i)
    if (const tPlatCell* c = subcell(i)) c->getnetinfo(buf);
}

bool tPlatCell::setnetinfo(ByteReader& r, tVdNodebase* holderOwner) {
  size_t budget = kMaxCells;
  return setnetinfo(r, holderOwner, budget, 0);
}

bool tPlatCell::setnetinfo(ByteReader& r, tVdNodebase* holderOwner, size_t& budget, int depth) {
  // Every record read uses one unit of the shared budget, so a whole tree holds at most kMaxCells
  // cells whatever its shape.
  if (depth > kMaxDepth || budget == 0) return false;
  --budget;
  char name[32];
  uint16_t c = 0, a = 0, b = 0;
  uint32_t s = 0;
  int32_t id = 0;
  if (!r.getBytes(name, sizeof name) || !r.getU16(c) || !r.getU16(a) || !r.getU16(b) || !r.getU32(s) || !r.getI32(id))
    return false;
  // Every count is checked against the bytes present before allocating.
  const size_t points = size_t(c) + a + b;
  // Example: counts 2, 1 and 0 need 72 bytes of points.
  if (points > r.remaining() / tCellPoint::kWireSize) return false;
  // Each sub-cell needs at least a 46-byte head; the subtraction cannot underflow because the
  // check above bounds the points.
  if (s > (r.remaining() - points * tCellPoint::kWireSize) / kRecordHead) return false;
  // Fields are set before the points are read, so a failed read leaves the cell partly filled.
  fenable = true;
  std::memcpy(fname, name, sizeof fname);
  fcellid = id;
  if (!readPoints(r, c, fcams) || !readPoints(r, a, fIOin) || !readPoints(r, b, fIOOut)) return false;
  fSubCells.reserve(fSubCells.size() + s);
  for (uint32_t i = 0; i < s; ++i) {
    // A new holder is owned by the owner of this cell's own holder when there is one, else by
    // holderOwner.
    auto holder = std::make_shared<tNatNvsDevCell>(fdev ? fdev->fowner : holderOwner, fdev);
    auto sub = std::make_shared<tPlatCell>();
    holder->setcell(sub);
    // The holder is attached before its sub-cell is parsed, so on failure the partly read sub-cell
    // stays in the tree.
    fSubCells.push_back(holder);
    if (!sub->setnetinfo(r, holderOwner, budget, depth + 1)) return false;
  }
  return true;
}

std::string cellRegionId(int32_t cellid) {
  char b[32];
  // The fixed digits are followed by the id zero-padded to at least six digits; for example, id 42
  // ends in "000042".
  std::snprintf(b, sizeof b, "252000001199%.6d", cellid);
  return b;
}
