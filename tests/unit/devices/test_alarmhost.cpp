// Alarm hosts of an NVS session: the state reports of inputs and outputs
// (stored, passed to every station and to the console), and the operator's
// commands for them relayed down the session's connection.
#include <gtest/gtest.h>

#include "core/wire/Command.h"
#include "support/DevHarness.h"

using namespace dt;

namespace {
const tGUID A = guidN(0xA, 0), D1 = guidN(0xA, 1);
const tGUID H0 = guidN(0xA0, 1), H1 = guidN(0xA0, 2);  // the harness's host GUIDs

struct AlarmHost : ::testing::Test {
  Harness h;
  std::shared_ptr<tNatNvs> n;
  void SetUp() override {
    n = h.addNvs(A);
    h.loginReply(*n, A);
    TreeShape s;
    s.devs = {{D1, 1}};
    s.hosts = 2;
    s.inputs = 8;
    s.outputs = 2;
    h.treeReply(*n, treeBody(s));
    h.events.clear();
  }
  tRemoteCtrl report(const tGUID& host, uint8_t devtype, int32_t port, uint8_t sub, uint8_t data = 0) const {
    tRemoteCtrl c{};
    c.ftype = DVM_RemoteInfo;
    c.fsubtype = sub;
    c.fdevtype = devtype;
    c.fdata = data;
    c.fDevguid = A;
    c.fguid = host;
    c.fport = port;
    return c;
  }
  std::vector<uint8_t> states(const tdevsensor& s, bool in) const {
    std::vector<uint8_t> v;
    if (in)
      for (const auto& x : s.fins) v.push_back(x->fstate);
    else
      for (const auto& x : s.fouts) v.push_back(x->fstate);
    return v;
  }
};
}  // namespace

TEST_F(AlarmHost, TreeGivesEveryPointItsReportedState) {
  ASSERT_EQ(n->GetSensorcount(), 2u);
  auto s = n->Getdevsensor(0);
  EXPECT_EQ(s->fins.size(), 8u);
  EXPECT_EQ(s->fouts.size(), 2u);
  EXPECT_EQ(states(*s, true), std::vector<uint8_t>(8, 15));
  EXPECT_EQ(states(*s, false), std::vector<uint8_t>(2, 19));
  EXPECT_EQ(s->GetSensorIN(7)->fport, 7);
  EXPECT_FALSE(s->GetSensorIN(8));
  EXPECT_FALSE(s->GetSensorOut(-1));
  // Hosts are found through their session, by the host GUID.
  EXPECT_EQ(h.man->getNvsNodeByID(H1), n->Getdevsensor(1));
}

// Every report reaches the stations unchanged and the console once; only an
// existing input (devtype 3) or output (devtype 4) of the named host stores it.
TEST_F(AlarmHost, StateReportsStoreWhatExistsAndAlwaysReachStationsAndConsole) {
  struct Case {
    const char* what;
    tGUID host;
    uint8_t devtype;
    int32_t port;
    uint8_t sub;
    int in, out;  // index whose state changes on host 1, -1 none
  };
  const Case cases[] = {
      {"input 3 triggered", H1, cnInfoSensorIN, 3, DVM_RemotesensorAlarmStart, 3, -1},
      {"input 7 disarmed", H1, cnInfoSensorIN, 7, DVM_RemotesensorAlarmDisEnable, 7, -1},
      {"input 0 armed", H1, cnInfoSensorIN, 0, DVM_RemotesensorAlarmEnable, 0, -1},
      {"input 8 does not exist", H1, cnInfoSensorIN, 8, DVM_RemotesensorAlarmStart, -1, -1},
      {"input -1", H1, cnInfoSensorIN, -1, DVM_RemotesensorAlarmStart, -1, -1},
      {"output 1 off", H1, cnInfoSensorOut, 1, DVM_RemotesensorOutDisEnable, -1, 1},
      {"output 2 does not exist", H1, cnInfoSensorOut, 2, DVM_RemotesensorOutDisEnable, -1, -1},
      {"another devtype", H1, cnInfoCam, 1, DVM_RemotesensorOutDisEnable, -1, -1},
      {"the other host", H0, cnInfoSensorIN, 3, DVM_RemotesensorAlarmStart, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h.broadcasts.clear();
    h.events.clear();
    auto host = n->Getdevsensor(1);
    auto in0 = states(*host, true), out0 = states(*host, false);
    const tRemoteCtrl r = report(c.host, c.devtype, c.port, c.sub, 1);
    Harness::feed(*n, r);
    ASSERT_EQ(h.broadcasts.size(), 1u);
    EXPECT_EQ(h.broadcasts[0], cmdBytes(r));
    ASSERT_EQ(h.count(WM_StateMain, DVM_RemoteInfo), 1u);
    if (c.in >= 0) in0[size_t(c.in)] = c.sub;
    if (c.out >= 0) out0[size_t(c.out)] = c.sub;
    EXPECT_EQ(states(*host, true), in0);
    EXPECT_EQ(states(*host, false), out0);
  }
}

TEST_F(AlarmHost, ReportForAnUnknownHostStillReachesTheStations) {
  Harness::feed(*n, report(guidN(0xBAD, 1), cnInfoSensorIN, 0, DVM_RemotesensorAlarmStart));
  EXPECT_EQ(h.broadcasts.size(), 1u);
  EXPECT_EQ(h.count(WM_StateMain, DVM_RemoteInfo), 0u);
}

// Arming and output commands go down the host's session as received, the
// requester named; the host's states wait for the downstream report.
TEST_F(AlarmHost, OperatorCommandsAreRelayedDownAndChangeNothingYet) {
  FakeLink* link = h.links.at(A);
  link->sent.clear();
  const std::pair<uint8_t, uint8_t> cmds[] = {{cnInfoSensorIN, DVM_RemotesensorAlarmEnable},
                                              {cnInfoSensorOut, DVM_RemotesensorOutEnable}};
  for (auto [devtype, sub] : cmds) {
    tRemoteCtrl c{};
    c.ftype = DVM_RemoteCtrl;
    c.fsubtype = sub;
    c.fdevtype = devtype;
    c.fDevguid = A;
    c.fguid = H1;
    c.fport = 1;
    c.fneedback = 1;
    auto b = cmdBytes(c);
    h.man->dealcallcmddata(c, b.data(), 0, int32_t(b.size()), 42);
  }
  ASSERT_EQ(link->sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const tRemoteCtrl d = link->sentCmd(i);
    EXPECT_EQ(d.ftype, DVM_RemoteCtrl);
    EXPECT_EQ(d.fguid, H1);
    EXPECT_EQ(d.fport, 1);
    EXPECT_EQ(d.fiobase, 42u);
  }
  EXPECT_EQ(link->sentCmd(1).fsubtype, DVM_RemotesensorOutEnable);
  EXPECT_EQ(n->Getdevsensor(1)->fouts[1]->fstate, 19);
}
