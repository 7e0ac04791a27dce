// Cascaded servers: the login reply, the child list (bounded, accepted once,
// loops cut), the children's trees over the top-level connection, lookups
// and state reports two levels down, and the answers about the node.
#include <gtest/gtest.h>

#include "core/DbRows.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "devices/NatNvsNode.h"
#include "support/DevHarness.h"

using namespace dt;

namespace {
const tGUID L = guidN(0x1, 0);                       // the lower server
const tGUID N1 = guidN(0x2, 0), N2 = guidN(0x3, 0);  // its NVS sessions
const tGUID M = guidN(0x4, 0);                       // a server below it
const tGUID D1 = guidN(0x2, 1), D2 = guidN(0x3, 1);  // devices of N1, N2
const tGUID DM = guidN(0x5, 1), NM = guidN(0x5, 0);  // device of NVS NM below M

tNvsInfo info(const tGUID& g, uint8_t kind, const char* name = "x") {
  tNvsInfo i{};
  i.fguid = g;
  i.fnodetype = kind;
  std::snprintf(i.fname, sizeof i.fname, "%s", name);
  return i;
}
std::vector<uint8_t> childList(const std::vector<tNvsInfo>& l, int claim = -1) {
  std::vector<uint8_t> b;
  put16(b, uint16_t(claim >= 0 ? claim : int(l.size())));
  for (const auto& i : l) put(b, i);
  return b;
}

struct Cascade : ::testing::Test {
  Harness h;
  std::shared_ptr<tNatNvsNode> top;
  FakeLink* link = nullptr;
  void SetUp() override {
    top = std::static_pointer_cast<tNatNvsNode>(h.man->addNvsNode(h.row(L, "10.0.0.2", cnDevtypeCascade)));
    ASSERT_TRUE(top);
    link = h.links.at(L);
  }
  std::vector<tRemoteCtrl> sent(uint8_t type) const {
    std::vector<tRemoteCtrl> v;
    for (size_t i = 0; i < link->sent.size(); ++i)
      if (link->sentCmd(i).ftype == type) v.push_back(link->sentCmd(i));
    return v;
  }
  // The answer to one of our requests for node g (its session: via).
  void answer(const tGUID& g, const tGUID& via, const std::vector<uint8_t>& body) {
    tRemoteCtrl c{};
    c.ftype = DVM_DVLoadNvs;
    c.fcmdguid = h.self.fguid;
    c.fguid = g;
    c.fDevguid = via;
    Harness::feed(*top, c, body);
  }
  void loggedInWithChildren() {
    h.loginReply(*top, L, ndNatNvsnode);
    answer(L, L, childList({info(N1, ndNatNvs), info(N2, ndNatNvs), info(M, ndNatNvsnode)}));
  }
};
}  // namespace

TEST_F(Cascade, ChildListMakesChildrenInOrderAndAsksEachTreeOnce) {
  loggedInWithChildren();
  ASSERT_EQ(top->getcount(), 3u);
  EXPECT_EQ(top->getNatNvsLs(0)->fnodetype, ndNatNvs);
  EXPECT_EQ(top->getNatNvsLs(1)->fnodetype, ndNatNvs);
  EXPECT_EQ(top->getNatNvsLs(2)->fnodetype, ndNatNvsnode);
  EXPECT_FALSE(top->getNatNvsLs(3));
  auto req = sent(DVM_DVLoadNvs);
  ASSERT_EQ(req.size(), 4u);  // the child list, then one per child
  EXPECT_EQ(req[0].fguid, L);
  const tGUID want[] = {N1, N2, M};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(req[i + 1].fguid, want[i]);
    EXPECT_EQ(req[i + 1].fDevguid, L);
  }
  EXPECT_EQ(h.count(WM_CLIENTCMD, 2), 1u);
  EXPECT_EQ(h.count(WM_CLIENTCMD, 5), 1u);
  EXPECT_FALSE(top->isLoaded());

  // A client's tree request for the node: 70 + 148 per child.
  tRemoteCtrl q{};
  q.ftype = DVM_DVLoadNvs;
  q.fguid = L;
  EXPECT_EQ(top->getNatinfo(q).size(), 70u + 3 * 148);
}

TEST_F(Cascade, ChildListsAreBoundedAcceptedOnceAndLoopsAreCut) {
  h.loginReply(*top, L, ndNatNvsnode);
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    size_t children;
  };
  std::vector<tNvsInfo> many(cnMaxCascadeChildren + 1, info(N1, ndNatNvs));
  const Case cases[] = {
      {"no count", {}, 0},
      {"count beyond the records", childList({info(N1, ndNatNvs)}, 2), 0},
      {"count beyond the cap", childList(many), 0},
      {"empty", childList({}), 0},
      {"this server, the node itself and a repeat are skipped",
       childList({info(h.self.fguid, ndNatNvsnode), info(L, ndNatNvsnode), info(N1, ndNatNvs), info(N1, ndNatNvs)}), 1},
      {"a second list is not taken", childList({info(N1, ndNatNvs), info(N2, ndNatNvs)}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer(L, L, c.body);
    EXPECT_EQ(top->getcount(), c.children);
  }
  EXPECT_EQ(top->getNatNvsLs(0)->guid(), N1);
}

TEST_F(Cascade, LoopThroughAChildServerIsCut) {
  h.loginReply(*top, L, ndNatNvsnode);
  answer(L, L, childList({info(M, ndNatNvsnode)}));
  auto mid = std::static_pointer_cast<tNatNvsNode>(top->getNatNvsLs(0));
  answer(M, L, childList({info(L, ndNatNvsnode), info(NM, ndNatNvs)}));
  ASSERT_EQ(mid->getcount(), 1u);
  EXPECT_EQ(mid->getNatNvsLs(0)->guid(), NM);
  // NM's tree request names NM and its session M; it leaves on the top link.
  auto req = sent(DVM_DVLoadNvs);
  EXPECT_EQ(req.back().fguid, NM);
  EXPECT_EQ(req.back().fDevguid, M);
}

TEST_F(Cascade, TreesStatesAndCommandsTwoLevelsDown) {
  h.loginReply(*top, L, ndNatNvsnode);
  answer(L, L, childList({info(N1, ndNatNvs), info(M, ndNatNvsnode)}));
  auto n1 = std::static_pointer_cast<tNatNvs>(top->getNatNvsLs(0));
  auto mid = std::static_pointer_cast<tNatNvsNode>(top->getNatNvsLs(1));
  TreeShape s1;
  s1.devs = {{D1, 2}};
  s1.hosts = 1;
  s1.inputs = 2;
  s1.outputs = 1;
  // An empty tree (the lower server has not loaded it yet) is not kept.
  answer(N1, L, treeBody(TreeShape{}));
  EXPECT_FALSE(n1->treeLoaded());
  answer(N1, L, treeBody(s1));
  EXPECT_TRUE(n1->treeLoaded());
  answer(M, L, childList({info(NM, ndNatNvs)}));
  TreeShape sm;
  sm.devs = {{DM, 1}};
  answer(NM, M, treeBody(sm));
  EXPECT_TRUE(top->isLoaded());
  EXPECT_TRUE(h.man->checkloadAll());

  // Lookups by GUID reach every level.
  EXPECT_EQ(h.man->getNvsNodeByID(D1), n1->getdev(D1));
  ASSERT_TRUE(h.man->getNvsNodePortByID(DM, 0));
  tRemoteCtrl byNvs{};
  byNvs.fDevguid = NM;
  byNvs.fguid = DM;
  EXPECT_EQ(h.man->getNvsNode(byNvs), h.man->getNvsNodeByID(DM));

  // A relayed alarm-input report lands on the host of N1 and reaches the stations.
  tRemoteCtrl r{};
  r.ftype = DVM_RemoteInfo;
  r.fdevtype = cnInfoSensorIN;
  r.fsubtype = DVM_RemotesensorAlarmStart;
  r.fport = 1;
  r.fDevguid = N1;
  r.fguid = guidN(0xA0, 1);
  h.broadcasts.clear();
  Harness::feed(*top, r);
  EXPECT_EQ(h.broadcasts.size(), 1u);
  EXPECT_EQ(n1->Getdevsensor(0)->fins[1]->fstate, DVM_RemotesensorAlarmStart);

  // A client's command for the device two levels down leaves on the top link
  // with the requester named; the reply comes back to that client.
  tRemoteCtrl c{};
  c.ftype = DVM_RemoteCtrl;
  c.fsubtype = DVM_RemoteCap;
  c.fDevguid = NM;
  c.fguid = DM;
  c.fneedback = 1;
  c.fcmdid = 9;
  auto b = cmdBytes(c);
  const size_t before = link->sent.size();
  h.man->dealcallcmddata(c, b.data(), 0, int32_t(b.size()), 77);
  ASSERT_EQ(link->sent.size(), before + 1);
  tRemoteCtrl down = link->sentCmd(before);
  EXPECT_EQ(down.fguid, DM);
  EXPECT_EQ(down.fiobase, 77u);
  Harness::feed(*top, down);
  ASSERT_EQ(h.sentTo.size(), 1u);
  EXPECT_EQ(h.sentTo[0].first, 77u);
  tRemoteCtrl back;
  wireDecode(h.sentTo[0].second.data(), h.sentTo[0].second.size(), back);
  EXPECT_EQ(back.fcmdid, 9);
}

// A client's child-list request for a cascaded server is answered from
// memory with each child's description byte for byte, whatever the client's
// rights: the list carries no device passwords to blank.
TEST_F(Cascade, ChildListForAClientIsTheChildrenDescriptionsUnchanged) {
  h.loginReply(*top, L, ndNatNvsnode);
  std::vector<tNvsInfo> kids = {info(N1, ndNatNvs, "north"), info(N2, ndNatNvs, "south"), info(M, ndNatNvsnode, "mid")};
  for (auto& k : kids) {
    k.ninput = 3;
    k.noutput = 2;
    k.fhasNatDecode = 1;
    k.fnMaxCapcam = 16;
    k.fnMaxRealcam = 32;
    k.fwebport = 8081;
  }
  answer(L, L, childList(kids));
  ASSERT_EQ(top->getcount(), 3u);
  tRemoteCtrl c{};
  c.ftype = DVM_DVLoadNvs;
  c.fDevguid = h.self.fguid;
  c.fguid = L;
  c.fcmdid = 5;
  const auto b = cmdBytes(c);
  h.man->dealcallcmddata(c, b.data(), 0, int32_t(b.size()), 77);  // no right to read secrets
  ASSERT_EQ(h.sentTo.size(), 1u);
  std::vector<uint8_t> want = b;
  put16(want, 3);
  for (size_t i = 0; i < kids.size(); ++i) put(want, top->getNatNvsLs(i)->NvsInfo());
  EXPECT_EQ(h.sentTo[0].second, want);
  tNvsInfo first{};
  ASSERT_TRUE(wireDecode(h.sentTo[0].second.data() + 70, tNvsInfo::kSize, first));
  EXPECT_EQ(first.ninput, 3);
  EXPECT_EQ(first.fnMaxRealcam, 32);
  EXPECT_EQ(h.sentTo[0].second.size(), 70u + 3 * tNvsInfo::kSize);
}

TEST_F(Cascade, WrongKindAndRefusedLoginAreReportedOncePerEpisode) {
  h.loginReply(*top, L, ndNatNvs);
  h.loginReply(*top, L, ndNatNvs);
  EXPECT_EQ(h.count(WM_CLIENTCMD, 9), 1u);
  EXPECT_TRUE(sent(DVM_DVLoadNvs).empty());
  tRemoteCtrl refused{};
  refused.ftype = DVM_ErrorReply;
  refused.fdata = DVM_login;
  refused.fcmdguid = h.self.fguid;
  refused.fguid = L;
  Harness::feed(*top, refused);
  Harness::feed(*top, refused);
  EXPECT_EQ(h.notes.size(), 1u);
  h.loginReply(*top, L, ndNatNvsnode);  // accepted: the episode is over
  EXPECT_EQ(sent(DVM_DVLoadNvs).size(), 1u);
  Harness::feed(*top, refused);
  EXPECT_EQ(h.notes.size(), 2u);
}

TEST_F(Cascade, MissingTreesAreAskedAgainOncePerRetryPeriod) {
  loggedInWithChildren();
  const size_t asked = sent(DVM_DVLoadNvs).size();
  const int64_t t0 = 10'000'000;
  top->retryMissing(t0);
  EXPECT_EQ(sent(DVM_DVLoadNvs).size(), asked + 3);  // N1's and N2's trees, M's child list
  top->retryMissing(t0 + 500);
  EXPECT_EQ(sent(DVM_DVLoadNvs).size(), asked + 3);
}

TEST(CascadeWire, WallMessageIsBounded) {
  std::vector<uint8_t> wall;
  std::vector<std::vector<uint8_t>> outs;
  std::string why;
  std::vector<uint8_t> b(cnCascadeWallSize, 0);
  put16(b, 2);
  b.resize(b.size() + 2 * cnCascadeWallOutputSize, 7);
  ASSERT_TRUE(parseCascadeWall(b.data(), b.size(), wall, outs, why)) << why;
  EXPECT_EQ(outs.size(), 2u);
  EXPECT_FALSE(parseCascadeWall(b.data(), b.size() - 1, wall, outs, why));
  EXPECT_FALSE(parseCascadeWall(b.data(), 100, wall, outs, why));
  b[cnCascadeWallSize] = 0xFF;
  b[cnCascadeWallSize + 1] = 0xFF;
  EXPECT_FALSE(parseCascadeWall(b.data(), b.size(), wall, outs, why));
}
