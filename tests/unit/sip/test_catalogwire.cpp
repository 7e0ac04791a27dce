// The byte form of the catalog, both ways, and its limits against hostile
// input.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeLookup.h"
#include "core/ByteReader.h"
#include "core/VDDefs.h"
#include "devices/PlatCell.h"
#include "sip/catalog/CatalogWire.h"

using namespace catalog;
using dztest::devGuid;

namespace {

// Every camera of the cell belongs to devGuid(id) with ports 0 to cams-1, so cell(7, "two", 2)
// holds (devGuid(7), 0) and (devGuid(7), 1).
std::shared_ptr<tCell> cell(int32_t id, std::string name, int cams = 0, std::vector<tCellPtr> subs = {}) {
  auto c = std::make_shared<tCell>();
  c->fcellid = id;
  c->fname = std::move(name);
  for (int i = 0; i < cams; ++i) c->fcams.push_back(tPoint{devGuid(uint32_t(id)), i});
  c->fSubCells = std::move(subs);
  return c;
}

std::vector<uint8_t> bytesOf(const tCell& c) {
  std::vector<uint8_t> b;
  getnetinfo(c, b);
  return b;
}

// On success it also requires the parser to have consumed every byte, so a parse that stops early
// fails the test even when it returns a cell.
tCellPtr parse(const std::vector<uint8_t>& b, std::string& why, size_t maxCells = kMaxCells) {
  size_t pos = 0;
  auto c = setnetinfo(b.data(), b.size(), pos, why, maxCells);
  if (c) {
    EXPECT_EQ(pos, b.size());
  }
  return c;
}

// A record head by hand.
std::vector<uint8_t> head(uint16_t c, uint16_t a, uint16_t b, uint32_t s, int32_t id = 1) {
  // Fills a kRecordHead-byte head: a name at offset 0, u16 counts at 32, 34 and 36, a u32 sub-cell
  // count at 38 and the cell id at 42, all in host byte order, with no points following.
  std::vector<uint8_t> h(kRecordHead, 0);
  std::memcpy(h.data(), "hostile", 7);
  std::memcpy(h.data() + 32, &c, 2);
  std::memcpy(h.data() + 34, &a, 2);
  std::memcpy(h.data() + 36, &b, 2);
  std::memcpy(h.data() + 38, &s, 4);
  std::memcpy(h.data() + 42, &id, 4);
  return h;
}

// A chain of `levels` cells, each the only sub-cell of the one before.
std::vector<uint8_t> chain(int levels) {
  std::vector<uint8_t> b;
  for (int i = 0; i < levels; ++i) {
    // Every record but the last claims one sub-cell, so chain(n) is n cells nested n levels deep
    // with ids 0 to n-1.
    auto h = head(0, 0, 0, i + 1 < levels ? 1 : 0, i);
    b.insert(b.end(), h.begin(), h.end());
  }
  return b;
}

std::shared_ptr<tCell> sampleTree() {
  auto leaf = cell(3, "leaf", 2);
  // The root name fills all 32 name bytes with no terminator, and the middle cell's name is raw
  // high bytes; both must survive the round trip.
  auto mid = cell(2, "\xB1\xB1\xC7\xF8", 1, {leaf, cell(4, "empty")});
  auto root = cell(1, std::string(32, 'N'), 0, {mid});
  std::const_pointer_cast<tCell>(leaf)->fIOin = {tPoint{devGuid(7), 1}};
  std::const_pointer_cast<tCell>(leaf)->fIOOut = {tPoint{devGuid(8), 2}, tPoint{devGuid(8), 3}};
  return root;
}

}  // namespace

TEST(CatalogWire, RecordLayout) {
  auto c = cell(7, "two", 2);
  const auto b = bytesOf(*c);
  // 94 = a 46-byte head plus two 24-byte points, each point being a 16-byte GUID, a 4-byte port
  // and a 4-byte zero spare.
  ASSERT_EQ(b.size(), 94u);
  EXPECT_EQ(std::memcmp(b.data(), "two\0\0", 5), 0);
  EXPECT_EQ(b[32], 2);  // cameras
  EXPECT_EQ(b[42], 7);  // cell id
  tGUID g;
  // Offset 46 + 24 skips the head and the first point, so the port read here must be 1.
  ByteReader r(b.data() + 46 + 24, 24);
  int32_t port = 0;
  uint32_t spare = 1;
  ASSERT_TRUE(r.getGUID(g) && r.getI32(port) && r.getU32(spare));
  EXPECT_EQ(g, devGuid(7));
  EXPECT_EQ(port, 1);
  EXPECT_EQ(spare, 0u);
}

TEST(CatalogWire, RoundTrip) {
  const auto root = sampleTree();
  const auto b = bytesOf(*root);
  std::string why;
  auto back = parse(b, why);
  ASSERT_TRUE(back) << why;
  // Re-encoding the parsed tree must give the same bytes. The parser also fills fparentid, so the
  // leaf's parent id is the middle cell's 2.
  EXPECT_EQ(bytesOf(*back), b);
  EXPECT_EQ(back->fname, std::string(32, 'N'));
  const tCell* leaf = back->getcell(3);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->fparentid, 2);
  EXPECT_EQ(leaf->fcams, root->getcell(3)->fcams);
  EXPECT_EQ(leaf->fIOOut.size(), 2u);
  // Four cells: root, mid, leaf and the empty sub-cell of mid.
  EXPECT_EQ(back->count(), 4u);
}

TEST(CatalogWire, EveryTruncationIsRejected) {
  const auto b = bytesOf(*sampleTree());
  // Every proper prefix, starting with zero bytes, must be refused and must say why.
  for (size_t n = 0; n < b.size(); ++n) {
    std::vector<uint8_t> cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    std::string why;
    EXPECT_FALSE(parse(cut, why)) << n;
    EXPECT_FALSE(why.empty());
  }
}

TEST(CatalogWire, HostileCountsAndShapes) {
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t maxCells;
    bool ok;
  } cases[] = {
      {"cameras beyond the bytes", head(0xFFFF, 0, 0, 0), kMaxCells, false},
      {"alarm outputs beyond the bytes", head(0, 0, 3, 0), kMaxCells, false},
      {"sub-cells beyond the bytes", head(0, 0, 0, 0xFFFFFFFFu), kMaxCells, false},
      {"depth at the limit", chain(kMaxDepth + 1), kMaxCells, true},
      {"one level deeper", chain(kMaxDepth + 2), kMaxCells, false},
      {"cells at the cap", chain(5), 5, true},
      {"one cell over the cap", chain(6), 6 - 1, false},
  };
  // The depth cases show that kMaxDepth counts nesting below the root: kMaxDepth + 1 levels pass
  // and one more fails. The cap cases show that the cap is inclusive: 5 cells pass a cap of 5 and
  // 6 fail it.
  for (const auto& t : cases) {
    std::string why;
    size_t pos = 0;
    auto c = setnetinfo(t.bytes.data(), t.bytes.size(), pos, why, t.maxCells);
    EXPECT_EQ(bool(c), t.ok) << t.what << ": " << why;
  }
}

TEST(CatalogWire, PayloadIsReadAllOrNothing) {
  auto one = bytesOf(*cell(1, "a", 1));
  auto two = bytesOf(*sampleTree());
  std::vector<uint8_t> both = one;
  both.insert(both.end(), two.begin(), two.end());
  std::vector<tCellPtr> out;
  std::string why;
  ASSERT_TRUE(readCatalogs(both.data(), both.size(), out, why)) << why;
  EXPECT_EQ(out.size(), 2u);

  // Dropping the final byte leaves the first catalog whole, yet the call must fail and leave kept
  // exactly as it was.
  both.pop_back();  // the second catalog is short by one byte
  std::vector<tCellPtr> kept{cell(9, "before")};
  EXPECT_FALSE(readCatalogs(both.data(), both.size(), kept, why));
  ASSERT_EQ(kept.size(), 1u);  // untouched
  EXPECT_EQ(kept[0]->fname, "before");

  // The cell cap holds across the catalogs of one payload.
  auto c3 = chain(3);
  std::vector<uint8_t> six = c3;
  six.insert(six.end(), c3.begin(), c3.end());
  // Two chains of 3 make 6 cells in one payload: a cap of 6 passes and a cap of 5 fails, although
  // each catalog alone holds only 3.
  EXPECT_TRUE(readCatalogs(six.data(), six.size(), out, why, 6));
  EXPECT_FALSE(readCatalogs(six.data(), six.size(), out, why, 5));
}

// The device layer reads the same form from downstream servers with the
// same depth limit.
TEST(CatalogWire, DeviceCellParserKeepsTheDepthLimit) {
  for (int levels : {kMaxDepth + 1, kMaxDepth + 2}) {
    const auto b = chain(levels);
    tPlatCell c;
    ByteReader r(b.data(), b.size());
    // The device parser is given a null second argument here; like the catalog parser, it accepts
    // kMaxDepth + 1 levels and refuses kMaxDepth + 2.
    EXPECT_EQ(c.setnetinfo(r, nullptr), levels <= kMaxDepth + 1) << levels;
  }
}
