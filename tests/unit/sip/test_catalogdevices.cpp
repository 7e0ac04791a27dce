// The catalog against a real device layer: channel lookups, the snapshot of
// the nodes' own catalogs, and a push listing every camera of a session.
#include <gtest/gtest.h>

#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "devices/NatDevPort.h"
#include "sip/catalog/CatalogLookup.h"
#include "sip/catalog/CatalogXml.h"
#include "support/DevHarness.h"

using namespace dt;

namespace {

const tGUID A = guidN(0xA, 0), D1 = guidN(0xD, 1), D2 = guidN(0xD, 2);

// A session with devices D1 (2 channels) and D2 (1), delivering its own
// catalog: one region 9 holding D1/1, D2/0 and a camera of an unknown device.
std::shared_ptr<tNatNvs> sessionWithCatalog(Harness& h) {
  auto s = h.addNvs(A);
  h.loginReply(*s, A, ndNatNvs, 1);
  TreeShape t;
  t.devs = {{D1, 2}, {D2, 1}};
  h.treeReply(*s, treeBody(t));
  tPlatCell top;
  top.setname("site");
  top.fcellid = 8;
  auto holder = std::make_shared<tNatNvsDevCell>(nullptr);
  auto zone = std::make_shared<tPlatCell>();
  zone->setname("zone");
  zone->fcellid = 9;
  for (auto [g, port] : {std::pair{D1, 1}, std::pair{D2, 0}, std::pair{guidN(0xE, 1), 0}}) {
    tCellPoint p;
    p.fguid = g;
    p.fport = port;
    zone->fcams.push_back(p);
  }
  holder->setcell(zone);
  top.fSubCells.push_back(holder);
  std::vector<uint8_t> body;
  top.getnetinfo(body);
  tRemoteCtrl r{};
  r.ftype = DVM_DVLoadNvsCell;
  r.fcmdguid = h.self.fguid;
  r.fguid = A;
  Harness::feed(*s, r, body);
  return s;
}

}  // namespace

TEST(CatalogDevices, LookupResolvesChannelsOfTheTree) {
  Harness h;
  auto s = sessionWithCatalog(h);
  s->getdev(D1)->readportbyidx(1)->setdevenable(1);
  catalog::tDevManLookup lk(*h.man);
  auto ch = lk.channel(D1, 1);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->name, "cam0-1");
  EXPECT_EQ(ch->devguid, D1);
  EXPECT_EQ(ch->fport, 1);
  EXPECT_TRUE(ch->lost);
  EXPECT_FALSE(lk.channel(D1, 0)->lost);
  EXPECT_FALSE(lk.channel(D1, 2));             // no such channel
  EXPECT_FALSE(lk.channel(guidN(0xE, 1), 0));  // no such device
  EXPECT_FALSE(lk.sipRow(makeVDID(D1, 1)));    // no mapping loaded
}

TEST(CatalogDevices, SnapshotOfTheNodesCatalogsAndItsPush) {
  Harness h;
  sessionWithCatalog(h);
  auto snap = catalog::buildSnapshot(nullptr, *h.man, 1);
  ASSERT_EQ(snap->nodeCells.size(), 1u);
  EXPECT_EQ(snap->nodeCells[0]->fcellid, 8);
  catalog::tDevManLookup lk(*h.man);
  const auto docs = catalog::getputnodecatlog(*snap, "SELF", lk, "20261213T080000Z");
  ASSERT_EQ(docs.size(), 3u);  // root, region 8, the cameras of region 9
  EXPECT_NE(docs[2].find("<SubNum>2</SubNum>"), std::string::npos) << docs[2];
  EXPECT_NE(docs[2].find("<Name>cam0-1</Name>"), std::string::npos);
  EXPECT_NE(docs[2].find("<Name>cam1-0</Name>"), std::string::npos);
  EXPECT_NE(docs[2].find("<Address>" + makeVDID(D2, 0) + "</Address>"), std::string::npos);
  // Mode 8 publishes the local catalog only.
  EXPECT_TRUE(catalog::buildSnapshot(nullptr, *h.man, 8)->nodeCells.empty());
}
