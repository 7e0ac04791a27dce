// The catalog tree (database load, snapshots), its documents for superior
// platforms and the SIP-id walks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FakeLookup.h"
#include "core/ClientDb.h"
#include "core/VDHelpers.h"
#include "sip/catalog/CatalogWalk.h"
#include "sip/catalog/CatalogXml.h"
#include "support/RawDb.h"

using namespace catalog;
using dztest::devGuid;

namespace {

constexpr const char* kTime = "20261213T080000Z";

std::shared_ptr<tCell> cell(int32_t id, std::string name, std::vector<tCellPtr> subs = {}) {
  auto c = std::make_shared<tCell>();
  c->fcellid = id;
  c->fname = std::move(name);
  c->fSubCells = std::move(subs);
  return c;
}

// A leaf cell with n cameras: device 1, channels 0 … n-1, each present in
// the lookup as "Cam<i>".
std::shared_ptr<tCell> leafWithCams(int32_t id, int n, dztest::tFakeLookup& lk, uint32_t dev = 1) {
  auto c = cell(id, "leaf" + std::to_string(id));
  for (int i = 0; i < n; ++i) {
    c->fcams.push_back(tPoint{devGuid(dev), i});
    lk.addChannel(dev, i, "Cam" + std::to_string(dev) + "_" + std::to_string(i));
  }
  return c;
}

// Values of every <tag> in a document, in order.
std::vector<std::string> values(const std::string& doc, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  for (size_t at = doc.find(open); at != std::string::npos; at = doc.find(open, at + 1)) {
    const size_t b = at + open.size();
    out.push_back(doc.substr(b, doc.find(close, b) - b));
  }
  return out;
}

size_t countOf(const std::string& doc, const std::string& what) {
  size_t n = 0;
  for (size_t at = doc.find(what); at != std::string::npos; at = doc.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// Cell 7 holds one camera whose mapping row sets its address and longitude. The empty pile number
// and latitude in that row come out as -1 and 0.00000, and the Parent is cell 7's own region
// address.
TEST(CatalogXml, OneCameraDocumentIsByteExact) {
  dztest::tFakeLookup lk;
  auto c = leafWithCams(7, 1, lk);
  // The row fields are address, pile number, longitude and latitude, in that order.
  // ItemValuesFromChannelAndMapping shows the same order.
  lk.rows[makeVDID(devGuid(1), 0)] = tSipRow{"34020000001320000001", "", "116.30000", ""};
  const auto docs = cameraDocuments(*c, lk, kTime);
  ASSERT_EQ(docs.size(), 1u);
  // The declaration line ends in CRLF, while every other line ends in a bare LF. The comparison is
  // byte exact, so any change of tabs, line ends or element order in the builder breaks it.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n"
      "<Action>\n"
      "\t<Variable>Catalog</Variable>\n"
      "\t<Parent>252000001199000007</Parent>\n"
      "\t<TotalSubNum>1</TotalSubNum>\n"
      "\t<TotalOnlineSubNum>1</TotalOnlineSubNum>\n"
      "\t<SubNum>1</SubNum>\n"
      "\t<SubList>\n"
      "\t\t<Item>\n"
      "\t\t\t<Name>Cam1_0</Name>\n"
      "\t\t\t<Address>34020000001320000001</Address>\n"
      "\t\t\t<Longitude>116.30000</Longitude>\n"
      "\t\t\t<Latitude>0.00000</Latitude>\n"
      "\t\t\t<PileNo>-1</PileNo>\n"
      "\t\t\t<ResType>1</ResType>\n"
      "\t\t\t<ResSubType>0</ResSubType>\n"
      "\t\t\t<Privilege>%02</Privilege>\n"
      "\t\t\t<Status>0</Status>\n"
      "\t\t\t<Elevation>523</Elevation>\n"
      "\t\t\t<Roadway>10</Roadway>\n"
      "\t\t\t<AreaNo>1</AreaNo>\n"
      "\t\t\t<OperateType>ADD</OperateType>\n"
      "\t\t\t<UpdateTime>20261213T080000Z</UpdateTime>\n"
      "\t\t</Item>\n"
      "\t</SubList>\n"
      "</Action>\n";
  EXPECT_EQ(docs[0], want);
}

// Each page holds at most ten items, and every page repeats the full camera count as TotalSubNum.
// For 25 cameras that gives pages of 10, 10 and 5. A cell with no cameras yields no document at
// all, not an empty page.
TEST(CatalogXml, CamerasArePagedByTen) {
  struct {
    int cams;
    std::vector<std::string> subNums;
  } cases[] = {{0, {}}, {1, {"1"}}, {10, {"10"}}, {11, {"10", "1"}}, {25, {"10", "10", "5"}}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.cams);
    dztest::tFakeLookup lk;
    auto c = leafWithCams(3, t.cams, lk);
    const auto docs = cameraDocuments(*c, lk, kTime);
    ASSERT_EQ(docs.size(), t.subNums.size());
    std::vector<std::string> names;
    for (size_t d = 0; d < docs.size(); ++d) {
      EXPECT_EQ(values(docs[d], "SubNum"), std::vector<std::string>{t.subNums[d]});
      EXPECT_EQ(values(docs[d], "TotalSubNum"), std::vector<std::string>{std::to_string(t.cams)});
      // Each page's SubNum must equal the number of Item blocks it actually holds.
      EXPECT_EQ(countOf(docs[d], "<Item>"), std::stoul(t.subNums[d]));
      for (auto& n : values(docs[d], "Name")) names.push_back(n);
    }
    // Every camera exactly once, in order.
    ASSERT_EQ(names.size(), size_t(t.cams));
    // Names gathered across all pages must run Cam1_0 … Cam1_<n-1>, so no camera is repeated,
    // dropped or reordered at a page break.
    for (int i = 0; i < t.cams; ++i) EXPECT_EQ(names[size_t(i)], "Cam1_" + std::to_string(i));
  }
}

// There are 25 points and one has an unknown device, so 24 items are listed, paged 10, 10 and 4.
// TotalSubNum counts the listed items (24), not the points (25). The skipped point leaves a gap:
// the third name is Cam1_3.
TEST(CatalogXml, MissingCameraIsSkippedAndTheListingGoesOn) {
  dztest::tFakeLookup lk;
  auto c = leafWithCams(3, 25, lk);
  c->fcams[2].fguid = devGuid(99);  // the third camera's device is missing
  const auto docs = cameraDocuments(*c, lk, kTime);
  ASSERT_EQ(docs.size(), 3u);
  std::vector<std::string> subs, names;
  for (const auto& d : docs) {
    subs.push_back(values(d, "SubNum").at(0));
    EXPECT_EQ(values(d, "TotalSubNum").at(0), "24");
    for (auto& n : values(d, "Name")) names.push_back(n);
  }
  EXPECT_EQ(subs, (std::vector<std::string>{"10", "10", "4"}));
  ASSERT_EQ(names.size(), 24u);
  EXPECT_EQ(names[1], "Cam1_1");
  EXPECT_EQ(names[2], "Cam1_3");
  EXPECT_EQ(names.back(), "Cam1_24");
}

// A lost channel reports Status 1 and a present one reports 0. A row with an empty address falls
// back to the VDID, the same as having no row at all. Missing coordinates print as 0.00000 and a
// missing pile number prints as -1.
TEST(CatalogXml, ItemValuesFromChannelAndMapping) {
  dztest::tFakeLookup lk;
  auto c = leafWithCams(3, 2, lk);
  lk.channels.begin()->second.lost = true;  // channel 0
  // Channel 1 has no mapping row: its VDID is its address.
  lk.rows[makeVDID(devGuid(1), 0)] = tSipRow{"", "K12", "1.5", "2.5"};
  const auto doc = cameraDocuments(*c, lk, kTime).at(0);
  EXPECT_EQ(values(doc, "Status"), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(values(doc, "Address"), (std::vector<std::string>{makeVDID(devGuid(1), 0), makeVDID(devGuid(1), 1)}));
  EXPECT_EQ(values(doc, "PileNo"), (std::vector<std::string>{"K12", "-1"}));
  EXPECT_EQ(values(doc, "Longitude"), (std::vector<std::string>{"1.5", "0.00000"}));
  EXPECT_EQ(values(doc, "Latitude"), (std::vector<std::string>{"2.5", "0.00000"}));
}

// Only <, > and & are rewritten; quotes, apostrophes and bytes above 0x7F pass through. Camera
// names and region names are checked, since each goes through its own builder.
TEST(CatalogXml, OnlyLessGreaterAndAmpersandAreEscaped) {
  dztest::tFakeLookup lk;
  auto c = leafWithCams(3, 1, lk);
  lk.channels.begin()->second.name = "\xC9\xE3\xCF\xF1 a<b>&c \"'";  // GBK bytes pass unchanged
  // parent → "R&D <1>" → c, so regionDocument(*parent) carries the escaped region name as one of
  // its items.
  auto parent = cell(1, "top", {cell(2, "R&D <1>", {c})});
  const auto cams = cameraDocuments(*c, lk, kTime).at(0);
  EXPECT_NE(cams.find("<Name>\xC9\xE3\xCF\xF1 a&lt;b&gt;&amp;c \"'</Name>"), std::string::npos) << cams;
  const auto reg = regionDocument(*parent);
  EXPECT_NE(reg.find("<Name>R&amp;D &lt;1&gt;</Name>"), std::string::npos) << reg;
}

// A region document has the cell's own region address as Parent and lists only its sub-regions.
// Each item has ResType 0 and ResSubType 1 and carries no coordinates or status.
TEST(CatalogXml, RegionAndRootDocuments) {
  auto root = cell(0, "", {cell(7, "North", {cell(8, "a")}), cell(9, "South")});
  // Cell 7 has one sub-region (8), so SubNum is 1; cell 9's sibling entry does not appear here.
  const auto reg = regionDocument(*root->fSubCells[0]);
  EXPECT_EQ(values(reg, "Parent"), std::vector<std::string>{"252000001199000007"});
  EXPECT_EQ(values(reg, "SubNum"), std::vector<std::string>{"1"});
  EXPECT_EQ(values(reg, "Address"), std::vector<std::string>{"252000001199000008"});
  EXPECT_NE(reg.find("\t\t<Item>\n\t\t\t<Name>a</Name>\n\t\t\t<Address>252000001199000008</Address>\n"
                     "\t\t\t<ResType>0</ResType>\n\t\t\t<ResSubType>1</ResSubType>\n"
                     "\t\t\t<OperateType>ADD</OperateType>\n\t\t</Item>\n"),
            std::string::npos)
      << reg;

  // A root document takes the caller's id as Parent and lists the top-level cells, here 7 and 9.
  const auto top = rootDocument("34020000002000000001", *root);
  // rfind(…, 0) == 0 acts as a starts-with check on the header up to the opening SubList.
  EXPECT_EQ(top.rfind("<?xml version=\"1.0\" encoding=\"gb2312\"?>\r\n<Action>\n\t<Variable>Catalog</Variable>\n"
                      "\t<Parent>34020000002000000001</Parent>\n\t<TotalSubNum>1</TotalSubNum>\n"
                      "\t<TotalOnlineSubNum>1</TotalOnlineSubNum>\n\t<SubNum>1</SubNum>\n\t<SubList>\n",
                      0),
            0u)
      << top;
  EXPECT_EQ(values(top, "Address"), (std::vector<std::string>{"252000001199000007", "252000001199000009"}));
  // An empty catalog still gives its root document, with an empty list.
  EXPECT_NE(rootDocument("x", *cell(0, "")).find("\t<SubList></SubList>\n"), std::string::npos);
}

// Mode 8 walks the snapshot's own tree depth first. It emits the root document (Parent SELF) and a
// region document only for cells that have sub-regions (A). It emits camera pages for cells with
// cameras: B's 12 cameras fill two pages, and D gets one. C has neither cameras nor sub-regions
// and adds nothing.
TEST(CatalogXml, PushListsEveryCameraOnceDepthFirst) {
  dztest::tFakeLookup lk;
  // root: A(1){ B(2) 12 cams, C(3) no cams }, D(4) 3 cams (a top-level
  // region without sub-regions still has its cameras listed).
  auto b = leafWithCams(2, 12, lk, 1);
  auto d = leafWithCams(4, 3, lk, 2);
  auto root = cell(0, "", {cell(1, "A", {b, cell(3, "C")}), d});
  tSnapshot snap;
  snap.root = root;
  snap.mode = 8;
  const auto docs = getputnodecatlog(snap, "SELF", lk, kTime);
  std::vector<std::string> parents;
  size_t items = 0;
  for (const auto& doc : docs) {
    // Every pushed document must open with the gb2312 declaration.
    EXPECT_EQ(doc.rfind(kGb2312Decl, 0), 0u);
    parents.push_back(values(doc, "Parent").at(0));
    // Only camera pages carry ResType 1 items, so this totals cameras alone: 12 from B plus 3 from
    // D gives 15.
    if (doc.find("<ResType>1</ResType>") != std::string::npos) items += countOf(doc, "<Item>");
  }
  EXPECT_EQ(parents,
            (std::vector<std::string>{"SELF", cellRegionId(1), cellRegionId(2), cellRegionId(2), cellRegionId(4)}));
  EXPECT_EQ(items, 15u);

  // Other modes publish the catalogs the nodes delivered.
  snap.mode = 1;
  snap.nodeCells = {cell(50, "nvs", {leafWithCams(51, 1, lk, 3)})};
  const auto dev = getputnodecatlog(snap, "SELF", lk, kTime);
  ASSERT_EQ(dev.size(), 3u);
  EXPECT_EQ(values(dev[1], "Parent").at(0), cellRegionId(50));
  EXPECT_EQ(values(dev[2], "Parent").at(0), cellRegionId(51));
}

// --- the tree ---------------------------------------------------------------

TEST(CatalogTree, LoadsRegionsAndCamerasInDisplayOrder) {
  dztest::DbDir dir;
  tClientDb db(dir.file(), "1.1.1.1");
  dztest::tRawDb raw(dir.file());
  // A and B hang under 0, and C hangs under A. fIndex orders siblings, so B (index 1) precedes A
  // (index 2). The row with fId 0 is its own parent and becomes the root, not a child. The second
  // column supplies the names the test reads back.
  raw.exec(
      "insert into VDCell(fId,fCellID,fparentid,fIndex) values(1,'A',0,2),(2,'B',0,1),(3,'C',1,5),"
      "(0,'self',0,9)");
  const std::string g1 = guidToBraced(devGuid(1)), g2 = guidToBraced(devGuid(2));
  // Camera rows name their cell, the braced device guid and the port. C gets two cameras in
  // insertion order and B gets one.
  raw.exec("insert into VDCellCam(fCellID,fguid,fport) values(3,'" + g1 + "',4),(3,'" + g2 + "',0),(2,'" + g1 + "',1)");
  // This starts as true, so the check below shows only that loading leaves it set, not that
  // loading sets it.
  bool truncated = true;
  auto root = loadFromDb(db, &truncated);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->fcellid, 0);
  ASSERT_EQ(root->fSubCells.size(), 2u);  // the row that names itself its parent is not a child
  EXPECT_TRUE(truncated);
  EXPECT_EQ(root->fSubCells[0]->fname, "B");
  EXPECT_EQ(root->fSubCells[1]->fname, "A");
  const tCell* c = root->getcell(3);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->fparentid, 1);
  EXPECT_EQ(c->fcams, (std::vector<tPoint>{{devGuid(1), 4}, {devGuid(2), 0}}));
  EXPECT_EQ(root->getcell(2)->fcams.size(), 1u);
}

// Cells 1…20 form a single chain, each the child of the one before. The loader keeps the root plus
// kMaxDepth levels, so cell kMaxDepth is the deepest one present, and it reports truncation. The
// flag starts false here, so the loader must set it.
TEST(CatalogTree, DeepChainStopsAtTheDepthLimit) {
  dztest::DbDir dir;
  tClientDb db(dir.file(), "1.1.1.1");
  dztest::tRawDb raw(dir.file());
  for (int i = 1; i <= 20; ++i)
    raw.exec("insert into VDCell(fId,fCellID,fparentid,fIndex) values(" + std::to_string(i) + ",'c'," +
             std::to_string(i - 1) + "," + std::to_string(i) + ")");
  bool truncated = false;
  auto root = loadFromDb(db, &truncated);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(root->count(), size_t(kMaxDepth) + 1);
  EXPECT_TRUE(root->getcell(kMaxDepth));
  EXPECT_FALSE(root->getcell(kMaxDepth + 1));
}

// A reader thread keeps taking current() while 300 new snapshots are published. Every snapshot it
// sees must be whole (at least two cells). A snapshot taken before the swaps must stay intact,
// because its owner still holds it.
TEST(CatalogTree, ReadersKeepTheirSnapshotAcrossAPublish) {
  tCatalogStore store;
  auto s1 = std::make_shared<tSnapshot>();
  s1->root = cell(0, "", {cell(1, "old")});
  store.publish(s1);
  // Dropping the test's own reference leaves the store and the later `held` copy as the only
  // owners of the first snapshot.
  s1.reset();
  auto held = store.current();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto s = store.current();
      ASSERT_TRUE(s->root);
      ASSERT_GE(s->root->count(), 2u);
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto s = std::make_shared<tSnapshot>();
    s->root = cell(0, "", {cell(1, "new", {cell(2, "x")})});
    store.publish(s);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(held->root->fSubCells.at(0)->fname, "old");  // still whole after the swaps
  // The last published tree has root, "new" and "x", three cells.
  EXPECT_EQ(store.current()->root->count(), 3u);
}

// --- SIP-id walks -----------------------------------------------------------

TEST(CatalogWalk, UpdateAndCheckFillTheirTables) {
  dztest::DbDir dir;
  tClientDb db(dir.file(), "1.1.1.1");
  dztest::tRawDb raw(dir.file());
  // Both tables start with a stale row. The expected contents below lack it, so each walk replaces
  // its table rather than appending to it.
  raw.exec("insert into VDIDTOSIPID(name,VDID,SIPID) values('stale','x','y')");
  raw.exec("insert into CHECKVDIDTOSIPID(name,VDID,SIPID) values('stale','x','y')");

  dztest::tFakeLookup lk;
  auto b = leafWithCams(2, 3, lk);
  b->fcams.push_back(tPoint{devGuid(9), 0});  // device missing: skipped
  auto withOwnCams = leafWithCams(3, 1, lk, 3);
  // The apostrophe in "it's" reaches the stored name unchanged, as the expected rows show.
  auto root = cell(0, "", {cell(1, "A", {b}), cell(4, "it's", {withOwnCams})});
  // A region with sub-regions lists none of its own cameras.
  std::const_pointer_cast<tCell>(root->fSubCells[1])->fcams.push_back(tPoint{devGuid(1), 0});

  // v0 has a file id and no row; v1 has a row with SIP id D1 and no file id; v2 has both a file id
  // and a row whose SIP id is empty.
  const std::string v0 = makeVDID(devGuid(1), 0), v1 = makeVDID(devGuid(1), 1), v2 = makeVDID(devGuid(1), 2);
  lk.fileIds[v0] = "F0";
  lk.fileIds[v2] = "F2";
  lk.rows[v1] = tSipRow{"D1", "", "", ""};
  lk.rows[v2] = tSipRow{"", "", "", ""};  // a row without SIP id counts as missing

  const std::string v3 = makeVDID(devGuid(3), 0);
  // Four cameras are written: device 9 is skipped, and cell 4's own camera is not listed. Each
  // name is "~" + region name + "~" + leaf name + "-" + camera name. The SIP id is the file id
  // when one exists (F0, F2), else the id already in force (D1), else empty (v3).
  EXPECT_EQ(iniVidSipID(db, *root, lk), 4u);
  // A camera the file does not name keeps the SIP id in force (D1), so a
  // renewal without the file never wipes the assignments.
  EXPECT_EQ(raw.rows("select name,VDID,SIPID from VDIDTOSIPID order by Id"),
            (std::vector<std::vector<std::string>>{{"~A~leaf2-Cam1_0", v0, "F0"},
                                                   {"~A~leaf2-Cam1_1", v1, "D1"},
                                                   {"~A~leaf2-Cam1_2", v2, "F2"},
                                                   {"~it's~leaf3-Cam3_0", v3, ""}}));
  // The check walk stores only the ids already in force and returns how many cameras lack one. v0
  // and v3 have no row, and v2's row is empty, which gives 3. v1's D1 is the only id it stores.
  EXPECT_EQ(checkVidSipID(db, *root, lk), 3u);
  EXPECT_EQ(raw.rows("select name,VDID,SIPID from CHECKVDIDTOSIPID order by Id"),
            (std::vector<std::vector<std::string>>{{"~A~leaf2-Cam1_0", v0, ""},
                                                   {"~A~leaf2-Cam1_1", v1, "D1"},
                                                   {"~A~leaf2-Cam1_2", v2, ""},
                                                   {"~it's~leaf3-Cam3_0", v3, ""}}));
}

// --- catalog query ------------------------------------------------------------

TEST(CatalogXml, ItemListOfRootRegionAndCameras) {
  dztest::tFakeLookup lk;
  auto cams = leafWithCams(7, 3, lk);
  cams->fcams[1].fguid = devGuid(42);  // unknown device: left out
  lk.rows[makeVDID(devGuid(1), 2)] = tSipRow{"34020000001320000003", "", "", ""};
  auto root = cell(0, "", {cell(5, "Top", {cams}), cell(6, "Empty")});

  // Asking for the platform's own id lists the top-level regions as items. FromIndex is 1 and
  // ToIndex is the item count.
  const auto top = itemListBody(*root, "SELF", "SELF", lk, kTime);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top,
            "<?xml version=\"1.0\"?>\r\n"
            "<Response>\n"
            "\t<QueryResponse>\n"
            "\t\t<Variable>ItemList</Variable>\n"
            "\t\t<Parent>SELF</Parent>\n"
            "\t\t<TotalSubNumber>2</TotalSubNumber>\n"
            "\t\t<TotalOnlineSubNumber>2</TotalOnlineSubNumber>\n"
            "\t\t<FromIndex>1</FromIndex>\n"
            "\t\t<ToIndex>2</ToIndex>\n"
            "\t\t<SubNum>2</SubNum>\n"
            "\t\t<SubList>\n"
            "\t\t\t<Item>\n"
            "\t\t\t\t<Name>Top</Name>\n"
            "\t\t\t\t<Address>252000001199000005</Address>\n"
            "\t\t\t\t<ResType>0</ResType>\n"
            "\t\t\t\t<ResSubType>1</ResSubType>\n"
            "\t\t\t\t<OperateType>ADD</OperateType>\n"
            "\t\t\t</Item>\n"
            "\t\t\t<Item>\n"
            "\t\t\t\t<Name>Empty</Name>\n"
            "\t\t\t\t<Address>252000001199000006</Address>\n"
            "\t\t\t\t<ResType>0</ResType>\n"
            "\t\t\t\t<ResSubType>1</ResSubType>\n"
            "\t\t\t\t<OperateType>ADD</OperateType>\n"
            "\t\t\t</Item>\n"
            "\t\t</SubList>\n"
            "\t</QueryResponse>\n"
            "</Response>\n");

  // A region address lists that cell's cameras. The unknown device drops out, so ToIndex is 2.
  // Unlike the catalog pages, an item without a mapping row gets an empty Address, and both items
  // carry the same fixed PileNo rather than -1.
  const auto leaf = itemListBody(*root, "252000001199000007", "SELF", lk, kTime);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(values(*leaf, "Parent"), std::vector<std::string>{"252000001199000007"});
  EXPECT_EQ(values(*leaf, "ToIndex"), std::vector<std::string>{"2"});
  EXPECT_EQ(values(*leaf, "Name"), (std::vector<std::string>{"Cam1_0", "Cam1_2"}));
  EXPECT_EQ(values(*leaf, "Address"), (std::vector<std::string>{"", "34020000001320000003"}));
  EXPECT_EQ(values(*leaf, "PileNo"), (std::vector<std::string>{"5224", "5224"}));
  EXPECT_NE(leaf->find("\t\t\t\t<UpdateTime>20261213T080000Z</UpdateTime>\n\t\t\t</Item>"), std::string::npos);

  // Rejected ids are: empty, too short, a non-digit in the last place, and a well-formed region
  // address whose cell (99) is not in the tree.
  for (const char* bad : {"", "123", "25200000119900000x", "252000001199000099"})
    EXPECT_FALSE(itemListBody(*root, bad, "SELF", lk, kTime)) << bad;
  // Neither cameras nor sub-regions: an empty list.
  EXPECT_NE(itemListBody(*root, "252000001199000006", "SELF", lk, kTime)->find("<SubList></SubList>"),
            std::string::npos);
}
