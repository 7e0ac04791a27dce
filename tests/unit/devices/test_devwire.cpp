// Wire forms of the device layer: the device tree in both layouts, state
// reports and catalog cells, against short and lying messages.
#include <gtest/gtest.h>

#include "core/ByteReader.h"
#include "core/wire/NvsRecords.h"
#include "devices/NatNvs.h"
#include "devices/PlatCell.h"
#include "support/DevHarness.h"

using namespace dt;

TEST(DevTree, CurrentAndOldLayoutsGiveTheSameTree) {
  for (bool cur : {true, false}) {
    TreeShape s;
    s.current = cur;
    s.devs = {{guidN(1, 1), 2}, {guidN(1, 2), 3}};
    auto body = treeBody(s);
    // treeBody sets the top bit of the head's second byte only for the current layout, so this
    // checks the flag itself before the parser reads it.
    EXPECT_EQ(body[1] & 0x80, cur ? 0x80 : 0x00);
    tDevTree t;
    std::string why;
    ASSERT_TRUE(parseDevTree(body.data(), body.size(), t, why)) << why;
    ASSERT_EQ(t.devices.size(), 2u);
    EXPECT_EQ(t.currentLayout, cur);
    EXPECT_EQ(t.devices[1].info.guid, guidN(1, 2));
    ASSERT_EQ(t.devices[1].ports.size(), 3u);
    EXPECT_EQ(t.devices[1].ports[2].fport, 2);
    // Only the old layout is checked for these values: its records are narrower, and the parser
    // must widen each field without losing the neighbouring ones.
    if (!cur) {
      // Widened: the text moved into the longer field, the rest kept.
      EXPECT_EQ(fieldText(t.devices[0].info.DevName), "old0");
      EXPECT_EQ(t.devices[0].info.port, 8000);
      EXPECT_EQ(fieldText(t.devices[1].ports[2].fDevName), "ocam1-2");
      EXPECT_EQ(t.devices[1].ports[2].fmotion, 1);
    }
  }
}

TEST(DevTree, AlarmHostsWithInputsOutputsAndLinks) {
  TreeShape s;
  s.devs = {{guidN(1, 1), 1}};
  s.hosts = 2;
  s.inputs = 3;
  s.outputs = 2;
  auto body = treeBody(s);
  tDevTree t;
  std::string why;
  ASSERT_TRUE(parseDevTree(body.data(), body.size(), t, why)) << why;
  ASSERT_EQ(t.sensors.size(), 2u);
  EXPECT_EQ(t.sensors[1].inputs.size(), 3u);
  EXPECT_EQ(fieldText(t.sensors[1].outputs[1].fname), "out1");
  EXPECT_EQ(t.sensors[0].inputs[0].fstate, 15);
  EXPECT_EQ(t.sensors[0].trays[2].fport, 2u);
  // Written back in the current layout, the same bytes parse to the same tree.
  std::vector<uint8_t> again;
  writeDevTree(t, again);
  // A byte-exact match means writeDevTree always emits the current layout (the harness default
  // here) and the parser drops no field of hosts, inputs, outputs or trays.
  EXPECT_EQ(again, body);
}

TEST(DevTree, EveryTruncationIsRejected) {
  TreeShape s;
  s.devs = {{guidN(1, 1), 2}, {guidN(1, 2), 1}};
  s.hosts = 1;
  s.inputs = 2;
  s.outputs = 1;
  for (bool cur : {true, false}) {
    s.current = cur;
    auto body = treeBody(s);
    // Every strict prefix, including the empty one, must fail with a reason, so a read past the
    // end is caught at any field boundary in either layout.
    for (size_t n = 0; n < body.size(); ++n) {
      tDevTree t;
      std::string why;
      EXPECT_FALSE(parseDevTree(body.data(), n, t, why)) << "length " << n;
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(DevTree, LyingCountsAreRejectedBeforeAllocating) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
  };
  std::vector<Case> cases;
  {  // device count far beyond the bytes
    std::vector<uint8_t> b;
    // 0x8000 is the layout flag and 0x7FFF the largest count; 200 bytes cannot hold that many
    // devices, so the parser must compare the count with the remaining bytes before reserving
    // space.
    put16(b, 0x8000 | 0x7FFF);
    b.resize(200);
    cases.push_back({"devices", b});
  }
  {  // a channel count of four billion
    TreeShape s;
    s.devs = {{guidN(1, 1), 1}};
    // claimChannels overrides the written channel count without adding bytes for it.
    s.claimChannels = 0xFFFFFFFE;
    cases.push_back({"cammers huge", treeBody(s)});
  }
  {  // more channels than the cap, bytes present
    TreeShape s;
    // Here the bytes for every channel are present, so only the cnMaxChannelsPerDev cap can reject
    // it.
    s.devs = {{guidN(1, 1), cnMaxChannelsPerDev + 1}};
    cases.push_back({"cammers over cap", treeBody(s)});
  }
  {  // more channels than sent
    TreeShape s;
    s.devs = {{guidN(1, 1), 2}};
    s.claimChannels = 5;
    cases.push_back({"cammers over bytes", treeBody(s)});
  }
  {  // alarm host with a huge input count
    TreeShape s;
    s.devs = {{guidN(1, 1), 1}};
    s.hosts = 1;
    s.inputs = 1;
    auto b = treeBody(s);
    // Offset of the input count: 2-byte tree head, one device, its single port, the 2-byte host
    // count, then 96 bytes into the first host record.
    const size_t at = 2 + tNatDevInfo::kSize + tRDNatDevPort::kSize + 2 + 96;  // finput
    uint32_t big = 0x40000000;
    std::memcpy(b.data() + at, &big, 4);
    cases.push_back({"inputs", b});
  }
  {  // alarm-host count beyond the bytes
    TreeShape s;
    s.devs = {{guidN(1, 1), 1}};
    auto b = treeBody(s);
    // With no hosts, the body ends in the 2-byte host count; 0xFFFF claims hosts that have no
    // bytes.
    b[b.size() - 2] = 0xFF;
    b[b.size() - 1] = 0xFF;
    cases.push_back({"hosts", b});
  }
  for (const auto& c : cases) {
    tDevTree t;
    std::string why;
    EXPECT_FALSE(parseDevTree(c.body.data(), c.body.size(), t, why)) << c.name;
  }
}

TEST(StateReport, LayoutsAndBounds) {
  for (bool cur : {true, false}) {
    TreeShape s;
    s.current = cur;
    s.devs = {{guidN(1, 1), 3}};
    auto body = treeBody(s);
    // A state message is one device and its channels: the tree without head and hosts.
    std::vector<uint8_t> st(body.begin() + 2, body.end() - 2);
    tStateReport r;
    std::string why;
    ASSERT_TRUE(parseStateReport(st.data(), st.size(), cur, r, why)) << why;
    EXPECT_EQ(r.ports.size(), 3u);
    EXPECT_EQ(r.dev.guid, guidN(1, 1));
    EXPECT_FALSE(parseStateReport(st.data(), st.size() - 1, cur, r, why));
    // The wrong layout flag must either fail or not yield the same three ports.
    EXPECT_FALSE(parseStateReport(st.data(), st.size(), !cur, r, why) && r.ports.size() == 3);
  }
}

// ---------------------------------------------------------------------------
// Catalog cells

namespace {
// Point i gets guidN(1, i) and port i, so findchildGuid can later locate a camera by both values.
std::shared_ptr<tPlatCell> cellWith(const char* name, int32_t id, size_t cams) {
  auto c = std::make_shared<tPlatCell>();
  c->setname(name);
  c->fcellid = id;
  for (size_t i = 0; i < cams; ++i) {
    tCellPoint p;
    p.fguid = guidN(1, uint16_t(i));
    p.fport = int32_t(i);
    c->fcams.push_back(p);
  }
  return c;
}
void addSub(tPlatCell& parent, std::shared_ptr<tPlatCell> sub) {
  // The parent's fdev is passed to the wrapper; the sub-cell itself is attached by setcell.
  auto h = std::make_shared<tNatNvsDevCell>(nullptr, parent.fdev);
  h->setcell(std::move(sub));
  parent.fSubCells.push_back(h);
}
}  // namespace

TEST(PlatCell, RecordSizeAndRoundTrip) {
  auto c = cellWith("region", 7, 2);
  std::vector<uint8_t> b;
  c->getnetinfo(b);
  // Two camera points and no sub-cells serialize to 94 bytes, so the record layout stays fixed.
  EXPECT_EQ(b.size(), 94u);

  auto root = cellWith("root", 0, 1);
  auto mid = cellWith("mid", 3, 0);
  addSub(*mid, cellWith("leaf", 4, 2));
  addSub(*root, mid);
  addSub(*root, cellWith("other", 5, 0));
  std::vector<uint8_t> w;
  root->getnetinfo(w);
  // netSize must predict the serialized length of the whole tree, sub-cells included.
  EXPECT_EQ(w.size(), root->netSize());
  tPlatCell back;
  ByteReader r(w.data(), w.size());
  ASSERT_TRUE(back.setnetinfo(r, nullptr));
  // atEnd proves setnetinfo consumed exactly the nested records, no more and no less.
  EXPECT_TRUE(r.atEnd());
  EXPECT_TRUE(back.fenable);
  ASSERT_NE(back.getcell(4), nullptr);
  EXPECT_EQ(back.getcell(4)->getname(), "leaf");
  // guidN(1,1) with port 1 exists only in leaf, so the search must descend two levels.
  EXPECT_NE(back.findchildGuid(guidN(1, 1), 1), nullptr);
  std::vector<uint8_t> again;
  back.getnetinfo(again);
  EXPECT_EQ(again, w);
}

TEST(PlatCell, ShortAndLyingRecordsEndTheParse) {
  auto root = cellWith("root", 0, 2);
  addSub(*root, cellWith("leaf", 1, 1));
  std::vector<uint8_t> w;
  root->getnetinfo(w);
  for (size_t n = 0; n < w.size(); ++n) {
    tPlatCell c;
    ByteReader r(w.data(), n);
    EXPECT_FALSE(c.setnetinfo(r, nullptr)) << n;
  }
  // Sub-cell count of four billion: refused without allocating.
  auto lie = w;
  uint32_t big = 0xFFFFFFFF;
  // Offset 38 of a record holds its sub-cell count; DepthIsBounded patches the same place.
  std::memcpy(lie.data() + 38, &big, 4);
  tPlatCell c;
  ByteReader r(lie.data(), lie.size());
  EXPECT_FALSE(c.setnetinfo(r, nullptr));
}

TEST(PlatCell, DepthIsBounded) {
  // A chain deeper than the limit, each record claiming one sub-cell.
  std::vector<uint8_t> w;
  // Each record claims one sub-cell, so the records nest one inside the next, kMaxDepth + 5 levels
  // deep.
  for (int i = 0; i < tPlatCell::kMaxDepth + 5; ++i) {
    auto c = cellWith("x", i, 0);
    std::vector<uint8_t> one;
    c->getnetinfo(one);
    uint32_t s = 1;
    std::memcpy(one.data() + 38, &s, 4);
    w.insert(w.end(), one.begin(), one.end());
  }
  tPlatCell c;
  ByteReader r(w.data(), w.size());
  EXPECT_FALSE(c.setnetinfo(r, nullptr));
}

TEST(PlatCell, NamesAndRegionIds) {
  tPlatCell c;
  // Names are cut to 32 characters; a name of exactly 32 is kept whole.
  c.setname(std::string(40, 'a'));
  EXPECT_EQ(c.getname(), std::string(32, 'a'));
  c.setname(std::string(32, 'a'));
  EXPECT_EQ(c.getname(), std::string(32, 'a'));
  // The cell id fills the low digits of a fixed 18-digit string, zero-padded: 7 gives a string
  // ending in 000007.
  EXPECT_EQ(cellRegionId(7), "252000001199000007");
  EXPECT_EQ(cellRegionId(0), "252000001199000000");
}
