// NVS session: login, tree, cells, the three state paths, the answers to
// clients, and the database copy of the tree.
#include <gtest/gtest.h>

#include <tuple>

#include "core/ClientDb.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "devices/NodeStore.h"
#include "support/DevHarness.h"
#include "support/RawDb.h"

using namespace dt;

namespace {
const tGUID A = guidN(0xA, 0), D1 = guidN(0xA, 1), D2 = guidN(0xA, 2);

struct Session : ::testing::Test {
  Harness h;
  std::shared_ptr<tNatNvs> n;
  FakeLink* link = nullptr;
  void SetUp() override {
    n = h.addNvs(A);
    link = h.links.at(A);
  }
  void loadTree(uint32_t ch1 = 2, uint32_t ch2 = 3) {
    h.loginReply(*n, A);
    TreeShape s;
    s.devs = {{D1, ch1}, {D2, ch2}};
    h.treeReply(*n, treeBody(s));
  }
  size_t sent(uint8_t type) const {
    size_t k = 0;
    for (size_t i = 0; i < link->sent.size(); ++i) k += link->sentCmd(i).ftype == type;
    return k;
  }
  uint8_t lost(const tGUID& dev, size_t ch) { return n->getdev(dev)->readportbyidx(ch)->getRDNatDevPort().flost; }
  // A state message: command record + one device + its channel records.
  std::vector<uint8_t> stateBody(const tGUID& dev, uint16_t state, std::vector<std::pair<int32_t, uint8_t>> ports,
                                 bool current = true) {
    std::vector<uint8_t> b;
    if (current) {
      tNatDevInfo d{};
      d.guid = dev;
      d.fstate = state;
      d.cammers = uint32_t(ports.size());
      put(b, d);
      for (auto [p, l] : ports) {
        tRDNatDevPort r{};
        r.fport = p;
        r.flost = l;
        put(b, r);
      }
    } else {
      tNatDevInfoOld d{};
      d.guid = dev;
      d.fstate = state;
      d.cammers = uint32_t(ports.size());
      put(b, d);
      for (auto [p, l] : ports) {
        tRDNatDevPortOld r{};
        r.fport = p;
        r.flost = l;
        put(b, r);
      }
    }
    return b;
  }
};
}  // namespace

TEST_F(Session, LoginIsSentOnEveryEstablishment) {
  n->ClientConnected(0);
  n->ClientConnected(0);
  ASSERT_EQ(link->sent.size(), 2u);
  EXPECT_EQ(link->sent[0].size(), 108u);
  auto c0 = link->sentCmd(0), c1 = link->sentCmd(1);
  EXPECT_EQ(c0.ftype, DVM_login);
  EXPECT_EQ(c0.fdevtype, ndNatNvs);
  EXPECT_EQ(c0.fguid, A);
  EXPECT_EQ(c0.fDevguid, A);
  EXPECT_EQ(c0.fcmdguid, h.self.fguid);
  EXPECT_EQ(c1.fcmdid, uint16_t(c0.fcmdid + 1));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(link->sent[0].data() + 68)), "admin");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(link->sent[0].data() + 88)), "secret");
}

TEST_F(Session, FirstLoginReplyAsksForTheTreeOnce) {
  const tGUID reported = guidN(0xAA, 0);
  h.loginReply(*n, reported);
  EXPECT_TRUE(n->flogined);
  EXPECT_EQ(n->guid(), reported);  // the downstream server's own GUID
  EXPECT_EQ(sent(DVM_DVLoadNvs), 1u);
  EXPECT_EQ(link->sentCmd(0).fguid, reported);
  EXPECT_EQ(h.count(WM_CLIENTCMD, 2), 1u);
  // A reconnect: the reply comes again (it still carries the configured GUID).
  n->ClientDisConnected();
  h.loginReply(*n, reported);
  EXPECT_TRUE(n->flogined);
  EXPECT_EQ(sent(DVM_DVLoadNvs), 1u);
  EXPECT_EQ(h.count(WM_CLIENTCMD, 2), 1u);
}

TEST_F(Session, PeerIdentityIsChecked) {
  auto other = h.addNvs(guidN(0xB, 0), "10.0.0.2");
  h.loginReply(*n, h.self.fguid);  // poses as this server
  EXPECT_FALSE(n->flogined);
  h.loginReply(*n, guidN(0xB, 0));  // poses as the other configured node
  EXPECT_FALSE(n->flogined);
  EXPECT_EQ(n->guid(), A);
  EXPECT_EQ(sent(DVM_DVLoadNvs), 0u);
  EXPECT_EQ(h.man->findchild(guidN(0xB, 0)), other);
}

// One GUID once: a second node whose login names a device of the first, or
// whose tree brings a device (or alarm host) the first already has, or one
// device twice, is refused, said once on the console, and the first node's
// tree stays as it was.
TEST_F(Session, AGuidAlreadyInTheTreeIsRefused) {
  loadTree();
  auto held = n->getdev(D1);
  const tGUID B = guidN(0xB, 0);
  struct tCase {
    const char* what;
    tGUID reported;                                // in the second node's login reply
    std::vector<std::pair<tGUID, uint32_t>> devs;  // its tree
    bool loggedIn, loaded;
  };
  const tCase cases[] = {
      {"login names a device of the first node", D1, {}, false, false},
      {"tree brings a device of the first node", B, {{guidN(0xB, 1), 1}, {D2, 4}}, true, false},
      {"tree lists one device twice", B, {{guidN(0xB, 1), 1}, {guidN(0xB, 1), 2}}, true, false},
      {"a tree of its own", B, {{guidN(0xB, 1), 1}, {guidN(0xB, 2), 2}}, true, true},
  };
  int k = 0;
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ip = "10.0.0." + std::to_string(10 + k);
    auto second = h.addNvs(guidN(0xB, uint16_t(0x10 + k)), ip.c_str());
    ++k;
    const size_t notesBefore = h.notes.size();
    h.loginReply(*second, c.reported);
    EXPECT_EQ(bool(second->flogined), c.loggedIn);
    if (!c.devs.empty()) {
      TreeShape t;
      t.devs = c.devs;
      h.treeReply(*second, treeBody(t));
      h.treeReply(*second, treeBody(t));  // said once, however often it comes
    }
    EXPECT_EQ(second->treeLoaded(), c.loaded);
    // A refused tree has come: the start-up's load check does not wait for it.
    EXPECT_EQ(second->isLoaded(), !c.devs.empty());
    EXPECT_EQ(h.notes.size(), notesBefore + (c.loaded ? 0 : 1));
    // The first node keeps its tree, and lookups still find its devices.
    EXPECT_EQ(n->getdev(D1), held);
    EXPECT_EQ(n->GetDevCount(), 2u);
    EXPECT_EQ(h.man->getNvsNodeByID(D2), n->getdev(D2));
    if (!c.loaded) h.man->removeNode(second->fNatLogin.guid);
  }
}

TEST(NvsTree, IdentitiesAndRepeats) {
  tDevTree t;
  t.devices.resize(2);
  t.devices[0].info.guid = guidN(1, 1);
  t.devices[1].info.guid = guidN(1, 2);
  t.sensors.resize(1);
  t.sensors[0].info.guid = guidN(1, 3);
  EXPECT_EQ(treeIdentities(t), (std::vector<tGUID>{guidN(1, 1), guidN(1, 2), guidN(1, 3)}));
  EXPECT_FALSE(repeatedGuid(treeIdentities(t)));
  EXPECT_FALSE(repeatedGuid({}));
  t.sensors[0].info.guid = guidN(1, 1);  // an alarm host with a device's GUID
  EXPECT_EQ(repeatedGuid(treeIdentities(t)), guidN(1, 1));
}

TEST_F(Session, WrongNodeKindIsReportedOncePerEpisode) {
  h.loginReply(*n, A, ndNatNvsnode);
  h.loginReply(*n, A, ndNatNvsnode);
  EXPECT_EQ(h.count(WM_CLIENTCMD, 9), 1u);
  EXPECT_TRUE(n->flogined);
  EXPECT_EQ(sent(DVM_DVLoadNvs), 0u);
  h.loginReply(*n, A, ndNatNvs);  // fixed downstream: the episode ends
  h.loginReply(*n, A, ndNatNvsnode);
  EXPECT_EQ(h.count(WM_CLIENTCMD, 9), 2u);
}

TEST_F(Session, RefusedLoginIsReportedOncePerEpisode) {
  tRemoteCtrl err{};
  err.ftype = DVM_ErrorReply;
  err.fdata = DVM_login;
  err.fcmdguid = h.self.fguid;
  err.fguid = A;
  Harness::feed(*n, err);
  Harness::feed(*n, err);
  ASSERT_EQ(h.notes.size(), 1u);
  EXPECT_EQ(h.notes[0], "登录服务器失败。服务器IP127.0.0.1。");
  EXPECT_FALSE(n->flogined);
  h.loginReply(*n, A);
  Harness::feed(*n, err);
  EXPECT_EQ(h.notes.size(), 2u);
}

TEST_F(Session, TreeArrivesOnceAndLyingTreesChangeNothing) {
  h.loginReply(*n, A);
  TreeShape lie;
  lie.devs = {{D1, 2}};
  lie.claimChannels = 100000;
  h.treeReply(*n, treeBody(lie));
  h.treeReply(*n, {0x01, 0x80});  // under 148 bytes
  EXPECT_FALSE(n->treeLoaded());
  EXPECT_EQ(h.count(WM_CLIENTCMD, 1), 0u);

  TreeShape s;
  s.devs = {{D1, 2}, {D2, 3}};
  h.treeReply(*n, treeBody(s));
  ASSERT_TRUE(n->treeLoaded());
  auto held = n->getdev(D1)->readportbyidx(1);
  EXPECT_EQ(h.count(WM_CLIENTCMD, 1), 1u);
  TreeShape other;
  other.devs = {{guidN(0xC, 1), 1}};
  h.treeReply(*n, treeBody(other));
  EXPECT_EQ(n->GetDevCount(), 2u);
  EXPECT_EQ(n->getdev(D1)->readportbyidx(1), held);
  EXPECT_EQ(h.count(WM_CLIENTCMD, 1), 1u);
  EXPECT_TRUE(n->isLoaded());
}

TEST_F(Session, CellsInBothForms) {
  for (uint8_t form : {uint8_t(1), uint8_t(2)}) {
    Harness hh;
    auto s = hh.addNvs(A);
    hh.loginReply(*s, A, ndNatNvs, form);
    TreeShape t;
    t.devs = {{D1, 2}, {D2, 1}};
    hh.treeReply(*s, treeBody(t));
    EXPECT_EQ(hh.count(WM_CLIENTCMD, 1), 0u);
    auto* l = hh.links.at(A);
    EXPECT_EQ(l->sentCmd(l->sent.size() - 1).ftype, DVM_DVLoadNvsCell);

    tPlatCell c;
    c.setname("zone");
    c.fcellid = 9;
    tCellPoint p;
    p.fguid = D1;
    p.fport = 1;
    c.fcams.push_back(p);
    std::vector<uint8_t> body;
    if (form == 1) {
      c.getnetinfo(body);
    } else {
      put(body, D2);
      c.getnetinfo(body);
      put(body, guidN(0xF, 0));  // names no device: the loop ends here
      c.getnetinfo(body);
    }
    tRemoteCtrl r{};
    r.ftype = DVM_DVLoadNvsCell;
    r.fcmdguid = hh.self.fguid;
    r.fguid = A;
    Harness::feed(*s, r, body);
    EXPECT_EQ(hh.count(WM_CLIENTCMD, 10), 1u);
    if (form == 1) {
      ASSERT_NE(s->NatNvsDevCell(), nullptr);
      EXPECT_EQ(s->NatNvsDevCell()->getcell()->fcellid, 9);
    } else {
      ASSERT_NE(s->getdev(D2)->NatNvsDevCell()->getcell(), nullptr);
      EXPECT_EQ(s->getdev(D2)->NatNvsDevCell()->getcell()->getname(), "zone");
      EXPECT_EQ(s->getdev(D1)->NatNvsDevCell()->getcell(), nullptr);
    }
    // The answer to a client carries the same records.
    auto ans = s->getNatCell(r);
    EXPECT_EQ(ans.size(), 68u + (form == 1 ? 70u : 16u + 70u));
  }
  // Catalog mode 8: no cells asked for.
  Harness h8(8);
  auto s8 = h8.addNvs(A);
  h8.loginReply(*s8, A, ndNatNvs, 1);
  TreeShape t;
  t.devs = {{D1, 1}};
  h8.treeReply(*s8, treeBody(t));
  EXPECT_EQ(h8.count(WM_CLIENTCMD, 1), 1u);
}

TEST_F(Session, RemoteInfoUpdatesTheChannelAndGoesToEveryClient) {
  loadTree();
  tRemoteCtrl c{};
  c.ftype = DVM_RemoteInfo;
  c.fsubtype = DVM_RemoteMotionAlarm;
  c.fdata = 2;
  c.fDevguid = A;
  c.fguid = D1;
  c.fport = 1;
  Harness::feed(*n, c);
  EXPECT_EQ(n->getdev(D1)->readportbyidx(1)->getRDNatDevPort().fmotion, 2);
  EXPECT_EQ(h.broadcasts.size(), 1u);
  EXPECT_EQ(h.count(WM_StateMain, DVM_RemoteInfo), 1u);
  c.fport = 7;  // beyond the channels: nothing changes, nothing breaks
  Harness::feed(*n, c);
}

TEST_F(Session, StateReplyPerChannelAndWholeDevice) {
  loadTree();
  tRemoteCtrl c{};
  c.ftype = DVM_RemoteRequestState;
  c.fDevguid = A;
  c.fguid = D2;
  Harness::feed(*n, c, stateBody(D2, 0, {{2, 1}, {0, 1}, {9, 1}}));
  EXPECT_EQ(lost(D2, 0), 1);
  EXPECT_EQ(lost(D2, 1), 0);
  EXPECT_EQ(lost(D2, 2), 1);
  EXPECT_EQ(h.count(WM_UpdateDevState, 1), 2u);
  EXPECT_EQ(h.broadcasts.size(), 1u);
  Harness::feed(*n, c, stateBody(D1, 1, {}));
  EXPECT_EQ(lost(D1, 0), 1);
  EXPECT_EQ(lost(D1, 1), 1);
  // Lying channel count: ignored as a whole.
  auto lie = stateBody(D2, 0, {{1, 1}});
  uint32_t big = 50;
  std::memcpy(lie.data() + 144, &big, 4);
  Harness::feed(*n, c, lie);
  EXPECT_EQ(lost(D2, 1), 0);
}

TEST_F(Session, AClientsStateSettingIsToldToStationsAsParsedOnly) {
  loadTree();
  tRemoteCtrl c{};
  c.ftype = DVM_RemoteRequestState;
  c.fguid = A;
  auto body = stateBody(D2, 0, {{1, 1}});
  std::memcpy(body.data() + offsetof(tNatDevInfo, spass), "devpw", 5);
  body.insert(body.end(), 4000, 0x55);  // whatever follows the records
  auto b = cmdBytes(c);
  b.insert(b.end(), body.begin(), body.end());
  h.man->dealcallcmddata(c, b.data(), 0, int32_t(b.size()), 9);
  EXPECT_EQ(lost(D2, 1), 1);
  ASSERT_EQ(h.broadcasts.size(), 1u);
  const auto& told = h.broadcasts[0];
  ASSERT_EQ(told.size(), tRemoteCtrl::kSize + tNatDevInfo::kSize + tRDNatDevPort::kSize);
  tNatDevInfo d{};
  ASSERT_TRUE(wireDecode(told.data() + tRemoteCtrl::kSize, tNatDevInfo::kSize, d));
  EXPECT_EQ(d.guid, D2);
  EXPECT_EQ(fieldText(d.spass), "");  // not every station may read it
}

// State reports from downstream reach every station; the device password
// in them does not (a station may lack the right to read it).
TEST_F(Session, StateReportsToStationsCarryNoDevicePassword) {
  loadTree();
  struct Case {
    uint8_t type;
    bool current;
  };
  for (const Case& k :
       {Case{DVM_RemoteStateChanged, true}, Case{DVM_RemoteStateChanged, false}, Case{DVM_RemoteRequestState, true}}) {
    h.broadcasts.clear();
    h.now += 1;  // a day later: never the same report within ten minutes
    tRemoteCtrl c{};
    c.ftype = k.type;
    c.fDevguid = A;
    c.fguid = D1;
    c.fHwnd = k.current ? cnNewLayoutHwnd : 0;
    auto body = stateBody(D1, 1, {{0, 0}, {1, 1}}, k.current);
    const size_t pass = k.current ? offsetof(tNatDevInfo, spass) : offsetof(tNatDevInfoOld, spass);
    std::memcpy(body.data() + pass, "devpw", 5);
    Harness::feed(*n, c, body);
    ASSERT_EQ(h.broadcasts.size(), 1u) << int(k.type) << k.current;
    const auto& told = h.broadcasts[0];
    ASSERT_EQ(told.size(), tRemoteCtrl::kSize + body.size());
    for (size_t i = 0; i < body.size(); ++i) {
      const bool inPass = i >= pass && i < pass + 20;
      EXPECT_EQ(told[tRemoteCtrl::kSize + i], inPass ? 0 : body[i]) << int(k.type) << k.current << " byte " << i;
    }
  }
}

TEST_F(Session, StateChangeReportsAndTheTenMinuteRule) {
  loadTree();
  tRemoteCtrl c{};
  c.ftype = DVM_RemoteStateChanged;
  c.fDevguid = A;
  c.fguid = D1;
  c.fHwnd = cnNewLayoutHwnd;
  Harness::feed(*n, c, stateBody(D1, 1, {{0, 0}, {1, 1}}));
  EXPECT_EQ(lost(D1, 1), 1);
  EXPECT_EQ(h.broadcasts.size(), 1u);
  EXPECT_EQ(n->getdev(D1)->State(), 1);

  h.now += 5.0 / 1440;  // 5 minutes later, the same report: ignored entirely
  Harness::feed(*n, c, stateBody(D1, 1, {{0, 0}, {1, 1}}));
  EXPECT_EQ(lost(D1, 1), 1);
  EXPECT_EQ(h.broadcasts.size(), 1u);
  EXPECT_EQ(h.count(WM_UpdateDevState, 1), 1u);

  // The same device state, but channel 1 is back: a change, applied and
  // passed on at once.
  Harness::feed(*n, c, stateBody(D1, 1, {{1, 0}}));
  EXPECT_EQ(lost(D1, 1), 0);
  EXPECT_EQ(h.broadcasts.size(), 2u);

  h.now += 11.0 / 1440;  // 11 minutes after the last one applied: even the same report is passed on
  Harness::feed(*n, c, stateBody(D1, 1, {{1, 0}}));
  EXPECT_EQ(lost(D1, 1), 0);
  EXPECT_EQ(h.broadcasts.size(), 3u);

  // Off-line, old layout: every channel lost.
  c.fHwnd = 0;
  Harness::feed(*n, c, stateBody(D1, 0, {{0, 0}}, false));
  EXPECT_EQ(lost(D1, 0), 1);
  EXPECT_EQ(lost(D1, 1), 1);
  EXPECT_EQ(n->getdev(D1)->NatDevInfo().fstate, 0);
}

// The linkage server hears of each channel whose on-line state changed
// (1 on-line, 0 off-line), not of the ones that stayed.
TEST_F(Session, StateChangeReportsTellTheLinkageServerOfChangedChannels) {
  struct States : tChannelStateObserver {
    std::vector<std::tuple<tGUID, int32_t, int>> told;
    void channelState(const tGUID& dev, int32_t port, int state) override { told.emplace_back(dev, port, state); }
  };
  auto states = std::make_shared<States>();
  const auto sub = h.man->events().subscribeChannelStates(states);
  auto& told = states->told;
  loadTree();
  tRemoteCtrl c{};
  c.ftype = DVM_RemoteStateChanged;
  c.fDevguid = A;
  c.fguid = D1;
  c.fHwnd = cnNewLayoutHwnd;
  Harness::feed(*n, c, stateBody(D1, 1, {{0, 0}, {1, 1}}));
  EXPECT_EQ(told, (std::vector<std::tuple<tGUID, int32_t, int>>{{D1, 1, 0}}));
  told.clear();
  Harness::feed(*n, c, stateBody(D1, 0, {}));  // the device goes off-line: channel 0 too
  EXPECT_EQ(told, (std::vector<std::tuple<tGUID, int32_t, int>>{{D1, 0, 0}}));
}

TEST_F(Session, ClientTreeRequestWithoutAlarmHostsEndsWithZero) {
  loadTree();
  n->getdev(D1)->readportbyidx(0)->setdevname("");
  tRemoteCtrl req{};
  req.ftype = DVM_DVLoadNvs;
  req.fguid = A;
  auto r = n->getNatinfo(req);
  ASSERT_EQ(r.size(), 70u + 148 * 2 + 92 * 5 + 2);
  EXPECT_EQ(r[r.size() - 1], 0);
  EXPECT_EQ(r[r.size() - 2], 0);
  tDevTree t;
  std::string why;
  ASSERT_TRUE(parseDevTree(r.data() + 68, r.size() - 68, t, why)) << why;
  EXPECT_EQ(fieldText(t.devices[0].ports[0].fDevName), "camera 1");
  EXPECT_EQ(t.devices[1].ports[2].fport, 2);
  EXPECT_EQ(t.devices[0].info.nsensor, 0);
}

TEST(SessionDb, TreeIsSavedAndRestoredWithoutFetching) {
  dztest::DbDir tmp;
  {
    tClientDb db(tmp.file(), "127.0.0.1");
    Harness h;
    h.man->envMutable().db = &db;
    auto n = h.addNvs(A);
    h.loginReply(*n, A);
    TreeShape s;
    s.devs = {{D1, 2}, {D2, 3}};
    h.treeReply(*n, treeBody(s));
    EXPECT_EQ(tTreeStore(db.conn()).GetNatNvsDev().size(), 2u);
    EXPECT_EQ(tTreeStore(db.conn()).GetNatNvsDevPort().size(), 5u);
  }
  tClientDb db(tmp.file(), "127.0.0.1");
  tTreeStore trees(db.conn());
  tStoredTrees cfg = LoadStoredTrees(trees);
  Harness h;
  auto& env = h.man->envMutable();
  env.db = &db;
  env.nvsInfoMap = &cfg.fNatNvsInfoMap;
  env.devInfoMap = &cfg.fNatDevInfomap;
  env.devPortMap = &cfg.fNatDevPortmap;
  auto n = h.addNvs(A);
  EXPECT_TRUE(n->LoadCamOver());
  EXPECT_EQ(n->GetDevCount(), 2u);
  EXPECT_EQ(n->getdev(D2)->getportcount(), 3u);
  EXPECT_EQ(fieldText(n->getdev(D2)->readportbyidx(2)->getRDNatDevPort().fDevName), "cam1-2");
  EXPECT_EQ(h.count(WM_CLIENTCMD, 2), 1u);
  EXPECT_EQ(h.count(WM_CLIENTCMD, 1), 1u);
  h.loginReply(*n, A);
  EXPECT_TRUE(n->flogined);
  EXPECT_EQ(h.links.at(A)->sent.size(), 0u);  // no tree request

  EXPECT_TRUE(n->ClearDevDB());
  EXPECT_TRUE(tTreeStore(db.conn()).GetNatNvsDev().empty());
  EXPECT_TRUE(tTreeStore(db.conn()).GetNatNvs().empty());
}

// An outage of the command link: lost, retried (one line), back, logged in.
TEST_F(Session, OutageOfTheLinkIsToldOnceEachStepAndLoginFollows) {
  int64_t now = 1000000;
  h.man->envMutable().nowMs = [&] { return now; };
  n->ClientConnected(0);
  h.loginReply(*n, A);
  const size_t base = h.shown.size();
  ASSERT_GE(base, 2u);
  EXPECT_EQ(h.shown[base - 2], "downstream 127.0.0.1:3000: link up");
  EXPECT_EQ(h.shown[base - 1].rfind("downstream 127.0.0.1:3000: logged in as node ", 0), 0u) << h.shown[base - 1];
  for (int i = 0; i < 5; ++i, now += 1000) h.man->checkLinks();  // up and quiet
  EXPECT_EQ(h.shown.size(), base);

  link->up = false;  // the server went away
  n->ClientDisConnected();
  h.man->checkLinks();
  now += 1000;
  for (int i = 0; i < 30; ++i, now += 1000) {
    ++link->attempt;  // the pool retries every second, in vain
    h.man->checkLinks();
  }
  link->up = true;  // the server is back: the pool's next attempt connects
  ++link->attempt;
  n->ClientConnected(0);
  h.man->checkLinks();
  h.loginReply(*n, A);
  std::vector<std::string> got(h.shown.begin() + long(base), h.shown.end());
  ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "downstream 127.0.0.1:3000: link lost");
  EXPECT_EQ(got[1], "downstream 127.0.0.1:3000: link down for 1 s, retrying");
  EXPECT_EQ(got[2], "downstream 127.0.0.1:3000: link back after 31 s (31 connect attempts)");
  EXPECT_EQ(got[3].rfind("downstream 127.0.0.1:3000: logged in", 0), 0u);
}

TEST_F(Session, ServerThatNeverAnsweredIsRetriedWithOneLine) {
  link->up = false;
  for (int i = 0; i < 10; ++i) {
    ++link->attempt;
    h.man->checkLinks();
  }
  ASSERT_EQ(h.shown.size(), 1u);
  EXPECT_EQ(h.shown[0], "downstream 127.0.0.1:3000: no answer, retrying");
}
