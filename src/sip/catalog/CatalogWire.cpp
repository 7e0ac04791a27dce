/*
 * Writes a catalog tree into its fixed-record byte form and reads it back with every count checked
 * against the bytes left. getnetinfo appends one record head plus its points per cell, then
 * recurses. tReader walks the same layout depth-first and spends one unit of a cell budget per
 * record. setnetinfo reads a single record tree, and readCatalogs reads a whole payload with one
 * budget.
 */
#include "sip/catalog/CatalogWire.h"

#include <algorithm>
#include <cstring>

#include "core/ByteReader.h"

namespace catalog {

namespace {

void put16(uint8_t* p, uint16_t v) {
  std::memcpy(p, &v, 2);
}
void put32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

size_t capped(const std::vector<tPoint>& pts) {
  // Counts go on the wire as u16, so each list is cut to 65535 points. getnetinfo and putPoints
  // both use this cap, so the written counts match the points that follow.
  return std::min<size_t>(pts.size(), 0xFFFF);
}

void putPoints(uint8_t*& p, const std::vector<tPoint>& pts) {
  for (size_t i = 0; i < capped(pts); ++i) {
    wireEncode(pts[i].fguid, p);
    // Point layout: GUID in bytes 0–15, channel at 16, four zero bytes at 20.
    put32(p + 16, static_cast<uint32_t>(pts[i].fport));
    put32(p + 20, 0);
    p += kPointSize;
  }
}

struct tReader {
  ByteReader r;
  size_t budget;
  std::string& why;

  bool fail(const char* w) {
    why = w;
    return false;
  }

  bool points(size_t n, std::vector<tPoint>& out) {
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      tPoint p;
      if (!r.getGUID(p.fguid) || !r.getI32(p.fport) || !r.skip(4)) return fail("point past the end");
      out.push_back(p);
    }
    return true;
  }

  std::shared_ptr<tCell> cell(int depth) {
    // Depth is checked before the budget, and the budget drops before the record is read. With a
    // budget of 3, exactly three records can be read.
    if (depth > kMaxDepth) return fail("catalog deeper than the limit"), nullptr;
    if (budget == 0) return fail("catalog larger than the cell limit"), nullptr;
    --budget;
    char name[32];
    uint16_t c = 0, a = 0, b = 0;
    uint32_t s = 0;
    int32_t id = 0;
    if (!r.getBytes(name, sizeof name) || !r.getU16(c) || !r.getU16(a) || !r.getU16(b) || !r.getU32(s) || !r.getI32(id))
      return fail("cell record past the end"), nullptr;
    const size_t npts = size_t(c) + a + b;
    // Dividing the remaining bytes keeps npts * kPointSize from overflowing in the test. For
    // example, 100 bytes left allow at most 4 points.
    if (npts > r.remaining() / kPointSize) return fail("points past the end"), nullptr;
    // Each sub-cell needs at least its record head.
    if (s > (r.remaining() - npts * kPointSize) / kRecordHead) return fail("sub-cells past the end"), nullptr;
    // Rejects the record early when its declared children alone exceed what the budget has left.
    if (s > budget) return fail("catalog larger than the cell limit"), nullptr;
    auto out = std::make_shared<tCell>();
    out->fname = cellName(std::string_view(name, sizeof name));
    out->fcellid = id;
    if (!points(c, out->fcams) || !points(a, out->fIOin) || !points(b, out->fIOOut)) return nullptr;
    out->fSubCells.reserve(s);
    for (uint32_t i = 0; i < s; ++i) {
      auto sub = cell(depth + 1);
      if (!sub) return nullptr;
      // Received sub-cells take their parent's id.
      sub->fparentid = id;
      out->fSubCells.push_back(std::move(sub));
    }
    return out;
  }
};

}  // namespace

void getnetinfo(const tCell& cell, std::vector<uint8_t>& buf) {
  const size_t c = capped(cell.fcams), a = capped(cell.fIOin), b = capped(cell.fIOOut);
  const size_t at = buf.size();
  // The whole record is sized and zero-filled first, so a name shorter than 32 bytes is padded
  // with zeros.
  buf.resize(at + kRecordHead + kPointSize * (c + a + b), 0);
  uint8_t* p = buf.data() + at;
  std::memcpy(p, cell.fname.data(), std::min<size_t>(cell.fname.size(), 32));
  put16(p + 32, static_cast<uint16_t>(c));
  put16(p + 34, static_cast<uint16_t>(a));
  put16(p + 36, static_cast<uint16_t>(b));
  put32(p + 38, static_cast<uint32_t>(cell.fSubCells.size()));
  put32(p + 42, static_cast<uint32_t>(cell.fcellid));
  p += kRecordHead;
  putPoints(p, cell.fcams);
  putPoints(p, cell.fIOin);
  putPoints(p, cell.fIOOut);
  for (const auto& s : cell.fSubCells) getnetinfo(*s, buf);
}

tCellPtr setnetinfo(const uint8_t* data, size_t size, size_t& pos, std::string& why, size_t maxCells) {
  if (pos > size) {
    why = "position past the end";
    return nullptr;
  }
  tReader rd{ByteReader(data + pos, size - pos), maxCells, why};
  auto c = rd.cell(0);
  // pos moves only on success; on failure it keeps its old value.
  if (c) pos += rd.r.position();
  return c;
}

bool readCatalogs(const uint8_t* data, size_t size, std::vector<tCellPtr>& out, std::string& why, size_t maxCells) {
  std::vector<tCellPtr> got;
  size_t pos = 0;
  // A record running past the end fails, so the loop ends only when pos lands exactly on size.
  while (pos < size) {
    tReader rd{ByteReader(data + pos, size - pos), maxCells, why};
    auto c = rd.cell(0);
    if (!c) return false;
    // The remaining budget carries over to the next root. With the default cap of 10000, two roots
    // of 6000 cells each fail on the second.
    maxCells = rd.budget;  // the cap holds for the whole payload
    pos += rd.r.position();
    got.push_back(std::move(c));
  }
  out = std::move(got);
  return true;
}

}  // namespace catalog
