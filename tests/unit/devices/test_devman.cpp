// Device manager: lookups by GUID, command and VDID, the load check, the
// SIP-id maps and the answers the server gives itself.
#include <gtest/gtest.h>

#include <fstream>

#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "core/wire/SipRecords.h"
#include "devices/CellStore.h"
#include "devices/DeviceMetrics.h"
#include "devices/NodeStore.h"
#include "support/DevHarness.h"
#include "support/RawDb.h"

using namespace dt;

namespace {
const tGUID A = guidN(0xA, 0), B = guidN(0xB, 0);
const tGUID D1 = guidN(0xA, 1), D2 = guidN(0xA, 2), D3 = guidN(0xB, 1);

struct Tree : ::testing::Test {
  Harness h;
  std::shared_ptr<tNatNvs> a, b;
  void SetUp() override {
    a = h.addNvs(A, "10.0.0.1");
    b = h.addNvs(B, "10.0.0.2");
    h.loginReply(*a, A);
    TreeShape s;
    s.devs = {{D1, 2}, {D2, 1}};
    s.hosts = 1;
    s.inputs = 1;
    h.treeReply(*a, treeBody(s));
    h.loginReply(*b, B);
  }
  void loadB(uint32_t channels = 4) {
    TreeShape s;
    s.devs = {{D3, channels}};
    h.treeReply(*b, treeBody(s));
  }
  size_t sentOf(const tGUID& g, uint8_t type) {
    size_t k = 0;
    auto* l = h.links.at(g);
    for (size_t i = 0; i < l->sent.size(); ++i) k += l->sentCmd(i).ftype == type;
    return k;
  }
};
}  // namespace

TEST_F(Tree, GetNvsNodeByIdFindsOnlyNodesBelowTopLevel) {
  EXPECT_EQ(h.man->getNvsNodeByID(A), nullptr);
  EXPECT_EQ(h.man->getNvsNodeByID(D1), a->getdev(D1));
  EXPECT_EQ(h.man->getNvsNodeByID(guidN(0xA0, 1))->fnodetype, ndDevsensor);
  EXPECT_EQ(h.man->findchild(B), b);
}

TEST_F(Tree, GetNvsNodeOrder) {
  loadB();
  struct Case {
    const char* name;
    tGUID devguid, guid;
    std::shared_ptr<tVdNodebase> want;
  };
  const Case cases[] = {
      {"top-level by fguid", tGUID{}, A, a},
      {"device by fDevguid and fguid", B, D3, b->getdev(D3)},
      // fDevguid names A: A decides, even though B has the device.
      {"fDevguid decides, empty", A, D3, nullptr},
      {"session by fDevguid", B, guidN(9, 9), nullptr},
      {"nothing", guidN(9, 8), guidN(9, 9), nullptr},
  };
  for (const auto& c : cases) {
    tRemoteCtrl cmd{};
    cmd.fDevguid = c.devguid;
    cmd.fguid = c.guid;
    EXPECT_EQ(h.man->getNvsNode(cmd), c.want) << c.name;
  }
}

TEST_F(Tree, ChannelLookups) {
  EXPECT_NE(h.man->getNvsNodePortByID(D1, 1), nullptr);
  EXPECT_EQ(h.man->getNvsNodePortByID(D1, 2), nullptr);
  EXPECT_EQ(h.man->getNvsNodePortByID(D1, -1), nullptr);
  EXPECT_EQ(h.man->getNvsNodePortByID(guidN(0xA0, 1), 0), nullptr);  // an alarm host is no device
  EXPECT_EQ(h.man->getDevportBYSipID(makeVDID(D1, 1)), a->getdev(D1)->readportbyidx(1));
  EXPECT_EQ(h.man->getDevportBYSipID(makeVDID(D1, 3)), nullptr);  // device has 2 channels
  EXPECT_EQ(h.man->getnatportbystring(makeVDID(D1, 3)), nullptr);
  const std::string bad = selfGUIDToString(D1) + "00000x";
  EXPECT_EQ(h.man->getnatportbystring(bad), nullptr);
  EXPECT_EQ(h.man->getDevportBYSipID(bad), a->getdev(D1)->readportbyidx(0));  // not a number: channel 0
  EXPECT_EQ(h.man->getDevportBYSipID("short"), nullptr);
}

TEST_F(Tree, LoadCheckWaitsForEveryTreeThenAsksForDecoders) {
  EXPECT_FALSE(h.man->checkloadAll());  // B has no devices yet
  loadB(0);                             // a device without channels
  EXPECT_FALSE(h.man->checkloadAll());
  EXPECT_EQ(sentOf(A, DVM_NatCode), 0u);

  Harness h2;
  auto x = h2.addNvs(A);
  EXPECT_FALSE(h2.man->checkloadAll());
  h2.loginReply(*x, A);
  TreeShape s;
  s.devs = {{D1, 1}};
  h2.treeReply(*x, treeBody(s));
  EXPECT_TRUE(h2.man->checkloadAll());
  EXPECT_TRUE(h2.man->floadover);
  EXPECT_TRUE(h2.man->checkloadAll());  // again: the request is sent again
  size_t k = 0;
  for (size_t i = 0; i < h2.links.at(A)->sent.size(); ++i) {
    auto c = h2.links.at(A)->sentCmd(i);
    k += c.ftype == DVM_NatCode && c.fsubtype == DVM_NatCodeInfo;
  }
  EXPECT_EQ(k, 2u);
  EXPECT_FALSE(Harness().man->checkloadAll());  // no node at all
}

TEST_F(Tree, ServerAnswers) {
  tRemoteCtrl req{};
  req.ftype = DVM_DVLoadNvs;
  req.fguid = h.self.fguid;
  auto info = h.man->getNatinfo(req);
  ASSERT_EQ(info.size(), 70u + 148u * 2);
  EXPECT_EQ(info[68], 2);
  tNvsInfo first;
  wireDecode(info.data() + 70, 148, first);
  EXPECT_EQ(first.fguid, A);

  auto web = h.man->getnatinfoWEB(req);
  EXPECT_EQ(web.size(), 68u + (67 + 66 * 2) + 67);
  tRemoteCtrl wc;
  wireDecode(web.data(), web.size(), wc);
  EXPECT_EQ(wc.fsubtype, 2);
  EXPECT_EQ(web[68], 2);  // devices of A

  req.ftype = DVM_NatVDIDTOSIPID;
  auto none = h.man->DealNatVDIDTOSIPID(req);
  ASSERT_EQ(none.size(), 72u);
  EXPECT_EQ(none[68] | none[69] | none[70] | none[71], 0);

  EXPECT_TRUE(h.man->getNatCell(req).empty());  // no catalog root yet
  h.man->initcell();
  EXPECT_EQ(h.man->getNatCell(req).size(), 68u + 46u);
}

TEST_F(Tree, ServerDispatchRepliesToTheRequester) {
  tRemoteCtrl req{};
  req.ftype = DVM_DVLoadNvs;
  req.fguid = h.self.fguid;
  auto b1 = cmdBytes(req);
  h.man->dealcallcmddata(req, b1.data(), 0, int32_t(b1.size()), 42);
  req.fguid = A;
  req.fDevguid = h.self.fguid;
  auto b2 = cmdBytes(req);
  h.man->dealcallcmddata(req, b2.data(), 0, int32_t(b2.size()), 43);
  ASSERT_EQ(h.sentTo.size(), 2u);
  EXPECT_EQ(h.sentTo[0].first, 42u);
  EXPECT_EQ(h.sentTo[0].second.size(), 70u + 296u);
  EXPECT_EQ(h.sentTo[1].first, 43u);
  // NVS A's own tree: 2 devices, 3 channels, 1 alarm host with 1 input.
  EXPECT_EQ(h.sentTo[1].second.size(), 70u + 148u * 2 + 92u * 3 + 2 + 108 + 53);
}

// ---------------------------------------------------------------------------
// SIP-id maps

// The database's assignments count with or without the file; the file
// adds its lines, and wins for a channel that both name.
TEST_F(Tree, SipIdsFromTheFileAndTheDatabase) {
  dztest::DbDir tmp;
  tClientDb db(tmp.file(), "127.0.0.1");
  tSipIdStore(db.conn()).setVdtosipIDinfo(makeVDID(D1, 1), "cam", "3402000000131000ABCD");
  tSipIdStore(db.conn()).setVdtosipIDinfo(makeVDID(D1, 0), "gate", "34020000001310009999");
  auto& env = h.man->envMutable();
  env.db = &db;
  env.rundir = tmp.dir();
  const auto channel = [&](int ch) { return a->getdev(D1)->readportbyidx(ch).get(); };

  // No file: the database alone.
  tSipIdLoad l = h.man->loadsipId();
  EXPECT_EQ(l.database, 2u);
  EXPECT_EQ(l.file, 0u);
  EXPECT_EQ(l.total, 2u);
  EXPECT_EQ(h.man->getVdIDBySipId("3402000000131000abcd"), makeVDID(D1, 1));  // letter case ignored
  EXPECT_EQ(h.man->getSipIDByDevPort(channel(1)), "3402000000131000ABCD");
  ASSERT_TRUE(h.man->sipIdOf(makeVDID(D1, 0)));
  EXPECT_EQ(h.man->sipIdOf(makeVDID(D1, 0))->source, tSipIdSource::Database);

  std::ofstream(tmp.file("VDIDTOSIPID.txt"), std::ios::binary)
      << "34020000001310000001," << makeVDID(D1, 0) << "\r\n"
      << "340200000013100000012345," << makeVDID(D1, 1) << "\r\n"       // 24 characters: refused
      << "34020000001310000003," << makeVDID(guidN(7, 7), 0) << "\r\n"  // no such device
      << "34020000001310000004," << makeVDID(D1, 2) << "\r\n"           // no such channel
      << "34020000001310000005," << makeVDID(D2, 0) << "\n";
  l = h.man->loadsipId();
  EXPECT_EQ(l.database, 2u);
  EXPECT_EQ(l.file, 2u);
  EXPECT_EQ(l.both, 1u);
  EXPECT_EQ(l.total, 3u);
  EXPECT_EQ(h.man->sipMapCount(), 3u);
  struct Case {
    std::string vdid, sip;
    tSipIdSource source;
  };
  for (const Case& c : {Case{makeVDID(D1, 0), "34020000001310000001", tSipIdSource::FileOverDatabase},
                        Case{makeVDID(D1, 1), "3402000000131000ABCD", tSipIdSource::Database},
                        Case{makeVDID(D2, 0), "34020000001310000005", tSipIdSource::File}}) {
    SCOPED_TRACE(c.vdid);
    auto of = h.man->sipIdOf(c.vdid);
    ASSERT_TRUE(of);
    EXPECT_EQ(of->sipId, c.sip);
    EXPECT_EQ(of->source, c.source);
    EXPECT_EQ(h.man->getSipIDByVdId(c.vdid), c.sip);
    EXPECT_EQ(h.man->getVdIDBySipId(c.sip), c.vdid);
  }
  EXPECT_FALSE(h.man->sipIdOf(makeVDID(D1, 2)));
  EXPECT_EQ(h.man->getVdIDBySipId("34020000001310009999"), "");  // the file's id replaced it
  EXPECT_EQ(h.man->getSipIDByDevPort(channel(0)), "34020000001310000001");
  EXPECT_EQ(h.man->getSipIDByVdIdtxt(makeVDID(D2, 0)), "34020000001310000005");

  tRemoteCtrl req{};
  req.ftype = DVM_NatVDIDTOSIPID;
  auto r = h.man->DealNatVDIDTOSIPID(req);
  ASSERT_EQ(r.size(), 72u + 40u * 3);
  tVDIDtoSipIDComu c;
  wireDecode(r.data() + 72, 40, c);
  EXPECT_EQ(c.fguid, D1);
  EXPECT_EQ(c.fport, 1);
}

// Log lines name a channel "name (id)", by VDID and by SIP id (a mapped one,
// or a VDID used as one); an id the tree does not know stays as it is,
// escaped.
TEST_F(Tree, LogLinesNameAChannelBesideItsId) {
  dztest::DbDir tmp;
  tClientDb db(tmp.file(), "127.0.0.1");
  auto& env = h.man->envMutable();
  env.db = &db;
  env.rundir = tmp.dir();
  tSipIdStore(db.conn()).setVdtosipIDinfo(makeVDID(D1, 1), "cam", "34020000001310000001");
  std::ofstream(tmp.file("VDIDTOSIPID.txt"), std::ios::binary) << "34020000001310000001," << makeVDID(D1, 1) << "\r\n";
  h.man->loadsipId();
  auto port = a->getdev(D1)->readportbyidx(1);
  port->setdevname(utf8ToGbk("东门"));
  const std::string v = makeVDID(D1, 1), missing = makeVDID(D1, 3);
  const struct {
    std::string got, want;
  } cases[] = {
      {h.man->channelLogName(v), "东门 (" + v + ")"},
      {port->logName(), "东门 (" + v + ")"},
      {h.man->channelLogName(missing), missing},
      {h.man->channelLogName("bad\nid"), "bad\\x0Aid"},
      {h.man->channelLogNameBySipId("34020000001310000001"), "东门 (34020000001310000001)"},
      {h.man->channelLogNameBySipId(v), "东门 (" + v + ")"},
      {h.man->channelLogNameBySipId("34020000001310000009"), "34020000001310000009"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A node the operator deleted: out of the list (no lookup finds it or its
// devices any more) and its command link stopped for good.
TEST_F(Tree, ARemovedNodeLeavesTheListAndItsLinkStops) {
  FakeLink* link = h.links.at(A);
  EXPECT_EQ(h.man->removeNode(guidN(0xC, 0)), nullptr);
  auto gone = h.man->removeNode(A);
  ASSERT_EQ(gone, a);
  EXPECT_EQ(link->stops, 1);
  EXPECT_FALSE(a->flogined);
  EXPECT_EQ(h.man->getcount(), 1u);
  EXPECT_EQ(h.man->findchild(A), nullptr);
  EXPECT_EQ(h.man->getNvsNodeByID(D1), nullptr);
  EXPECT_NE(h.man->findchild(B), nullptr);
  EXPECT_EQ(h.man->removeNode(A), nullptr);
}

// A devtype 1 row is a cascaded server: a node of kind 8 whose connection
// starts at once (it logs in like a viewing client).
TEST(DeviceMan, CascadedRowsBecomeCascadedNodes) {
  Harness h;
  auto n = h.man->addNvsNode(h.row(A, "10.0.0.1", cnDevtypeCascade));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->fnodetype, ndNatNvsnode);
  EXPECT_EQ(h.man->getcount(), 1u);
  EXPECT_EQ(h.links.at(A)->starts, 1);
  EXPECT_FALSE(n->isLoaded());
}

TEST_F(Tree, ChannelNamesAndTheLocalCatalogComeFromTheDatabase) {
  dztest::DbDir tmp;
  tClientDb db(tmp.file(), "127.0.0.1");
  h.man->envMutable().db = &db;
  tNodeStore(db.conn()).setdevPortinfo(D1, "gate", 1);
  tNodeStore(db.conn()).setdevPortinfo(D1, "beyond", 5);  // no such channel: ignored
  h.man->initport(*a);
  EXPECT_EQ(fieldText(a->getdev(D1)->readportbyidx(1)->getRDNatDevPort().fDevName), "gate");
  EXPECT_EQ(fieldText(a->getdev(D1)->readportbyidx(0)->getRDNatDevPort().fDevName), "cam0-0");

  const int32_t north = tCellStore(db.conn()).insertcall("north", 0);
  const int32_t yard = tCellStore(db.conn()).insertcall("yard", north);
  tCellStore(db.conn()).insertcallcam(yard, D1, 1);
  tCellStore(db.conn()).insertcallcam(yard, guidN(7, 7), 0);  // a camera no session has
  h.man->initcell();
  tPlatCell* y = h.man->GetPlatCellById(yard);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->getname(), "yard");
  ASSERT_EQ(y->fcams.size(), 2u);
  EXPECT_EQ(y->fcams[0].fdevport.lock(), a->getdev(D1)->readportbyidx(1));
  EXPECT_EQ(y->fcams[1].fdevport.lock(), nullptr);
  ASSERT_NE(h.man->GetPlatCellById(north), nullptr);
  EXPECT_EQ(h.man->GetPlatCellById(north)->fSubCells.size(), 1u);
  // The local catalog answers a client in the network form: root, north, yard.
  tRemoteCtrl req{};
  EXPECT_EQ(h.man->getNatCell(req).size(), 68u + 46 * 3 + 24 * 2);
}

// /metrics per node: its configured name (escaped) and address, the link
// logged in or not, and the establishments after the first.
TEST(DeviceMan, NodeMetricsNameEachNodeWithItsLinkState) {
  Harness h;
  tNatLogin ra = h.row(A, "10.0.0.1");
  std::memcpy(ra.DevName, "Gate \"A\"\\B", 10);
  auto a = std::static_pointer_cast<tNatNvs>(h.man->addNvsNode(ra));
  auto b = h.addNvs(B, "10.0.0.2");  // no name: its address stands for it
  a->ClientConnected(7);
  h.loginReply(*a, A);
  a->ClientConnected(7);  // a reconnect logs in anew
  a->ClientConnected(7);
  h.loginReply(*a, A);
  b->ClientConnected(7);
  auto m = nodeMetrics(h.man.get());
  auto value = [&](const std::string& name, const std::string& labels) {
    for (const auto& f : m)
      if (f.name == name)
        for (const auto& [l, v] : f.samples)
          if (l == labels) return v;
    ADD_FAILURE() << name << "{" << labels << "} missing";
    return -1.0;
  };
  const std::string la = R"(node="Gate \"A\"\\B",address="10.0.0.1:3000")";
  const std::string lb = R"(node="10.0.0.2:3000",address="10.0.0.2:3000")";
  struct {
    const char* name;
    const std::string& labels;
    double want;
  } const cases[] = {
      {"dozivo_node_up", la, 1},
      {"dozivo_node_up", lb, 0},
      {"dozivo_node_reconnects_total", la, 2},
      {"dozivo_node_reconnects_total", lb, 0},
      {"dozivo_node_streams", la, 0},
      {"dozivo_node_streams", lb, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(value(c.name, c.labels), c.want) << c.name << " " << c.labels;
  EXPECT_EQ(value("dozivo_downstream_nodes", "state=\"up\""), 1);
  EXPECT_EQ(value("dozivo_downstream_nodes", "state=\"down\""), 1);
  // The link dropped: the login is not released yet, but the node is down.
  h.links.at(A)->up = false;
  m = nodeMetrics(h.man.get());
  EXPECT_EQ(value("dozivo_node_up", la), 0);
  EXPECT_EQ(value("dozivo_downstream_nodes", "state=\"up\""), 0);
}
