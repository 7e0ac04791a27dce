// Alarm hosts end to end: the real server with the NVS simulator's alarm
// hosts and framed viewing stations on loopback. An input change reaches
// every station; an operator's output command reaches the simulator, which
// obeys and reports the new state back up; a station without the alarm
// control right is refused and nothing goes down.
#include <gtest/gtest.h>

#include "ClientLib.h"
#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/UserMan.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "support/DozivoServer.h"
#include "support/NvsSim.h"

using namespace dztest;
using namespace dzclient;
using namespace std::chrono_literals;

namespace {
const std::string kPass = "pw1";
constexpr int kTo = 8000;
// Host h of the simulator: its GUID with the tail A0 01+h.
const char* kHost0 = "4E56530000004000800000000000A001";

struct Alarm : ::testing::Test {
  NvsSim sim;
  DozivoServer srv{"AlarmTest"};
  int port = 0;
  void SetUp() override {
    srv.set("DefaultPassword", kPass);
    port = srv.listenForClients();
    ASSERT_TRUE(
        sim.start({"--devices", "1", "--channels", "1", "--alarm-hosts", "1", "--inputs", "4", "--outputs", "2"}));
    srv.addNvs(sim.port());
  }
  void addViewer() {
    // A group with live video only (no alarm control), user "op".
    tClientDb db(srv.dbFile(), "127.0.0.1");
    tuser u(db, kPass, 1000);
    std::vector<tVDUserGroup> gs(1);
    gs[0].fid = -1;
    setFieldText(gs[0].fname, "viewer");
    std::memset(gs[0].fright, '0', sizeof gs[0].fright);
    gs[0].fright[1 * 20 + 10] = '1';
    ASSERT_TRUE(u.savegroups(gs));
    std::vector<tVDUser> us(1);
    us[0].fid = -1;
    setFieldText(us[0].fname, "op");
    setFieldText(us[0].fpass, "oppw");
    us[0].fGroupID = gs[0].fid;
    ASSERT_TRUE(u.saveUsers(us));
  }
  bool start() {
    return srv.start() && srv.waitLog("client service listening on port " + std::to_string(port)) &&
           srv.waitLog("alarm hosts 1");
  }
  void station(Conn& c, const std::string& user = "888888", const std::string& pass = kPass) {
    std::string err;
    LoginResult lr;
    ASSERT_TRUE(c.connect("127.0.0.1", uint16_t(port), kTo, err)) << err;
    ASSERT_TRUE(login(c, DVM_login, user, pass, lr, kTo, err)) << err;
    ASSERT_TRUE(lr.ok);
  }
  static tRemoteCtrl outputCmd(uint8_t sub, int32_t idx) {
    tRemoteCtrl c = makeCmd(DVM_RemoteCtrl, sub);
    c.fdevtype = cnInfoSensorOut;
    selfStringToGUID(kSimGuid, c.fDevguid);
    selfStringToGUID(kHost0, c.fguid);
    c.fport = idx;
    c.fneedback = 1;
    return c;
  }
  static auto report(uint8_t devtype, int32_t port, uint8_t sub) {
    return [=](const tRemoteCtrl& x) {
      return x.ftype == DVM_RemoteInfo && x.fdevtype == devtype && x.fport == port && x.fsubtype == sub;
    };
  }
};
}  // namespace

TEST_F(Alarm, AnInputChangeReachesEveryStation) {
  ASSERT_TRUE(start()) << srv.log();
  Conn a, b;
  station(a);
  station(b);
  ASSERT_TRUE(sim.command("input 0 2 16 1"));
  for (Conn* c : {&a, &b}) {
    auto m = c->waitFor(report(cnInfoSensorIN, 2, DVM_RemotesensorAlarmStart), kTo);
    tRemoteCtrl x;
    ASSERT_TRUE(m && m->record(x)) << srv.log() << sim.err();
    tGUID host;
    selfStringToGUID(kHost0, host);
    EXPECT_EQ(x.fguid, host);
    EXPECT_EQ(x.fdata, 1);
  }
}

TEST_F(Alarm, AnOutputCommandReachesTheSimulatorAndItsReportComesBack) {
  ASSERT_TRUE(start()) << srv.log();
  Conn a, b;
  station(a);
  station(b);
  const tRemoteCtrl on = outputCmd(DVM_RemotesensorOutEnable, 1);
  ASSERT_TRUE(a.send(on));
  ASSERT_TRUE(sim.waitErr("alarm command output 1 of host 0 on obeyed", 8s)) << sim.err() << srv.log();
  // The requester gets its acknowledgement with its own pair back...
  EXPECT_TRUE(a.waitFor([&](const tRemoteCtrl& x) { return x.ftype == DVM_RemoteCtrl && x.fcmdid == on.fcmdid; }, kTo));
  // ...and every station the new state.
  for (Conn* c : {&a, &b}) EXPECT_TRUE(c->waitFor(report(cnInfoSensorOut, 1, DVM_RemotesensorOutEnable), kTo));
}

TEST_F(Alarm, AStationWithoutTheAlarmControlRightIsRefused) {
  addViewer();
  ASSERT_TRUE(start()) << srv.log();
  Conn c;
  station(c, "op", "oppw");
  const tRemoteCtrl off = outputCmd(DVM_RemotesensorOutDisEnable, 0);
  ASSERT_TRUE(c.send(off));
  auto m = c.waitFor([&](const tRemoteCtrl& x) { return x.fcmdid == off.fcmdid; }, kTo);
  tRemoteCtrl x;
  ASSERT_TRUE(m && m->record(x));
  EXPECT_EQ(x.ftype, 255);
  EXPECT_EQ(x.fdata, DVM_RemoteCtrl);
  EXPECT_TRUE(srv.waitLog("(right 2.4)", 5s)) << srv.log();
  EXPECT_EQ(sim.err().find("alarm command"), std::string::npos);
}
