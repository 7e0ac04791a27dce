// The real dozivo against real dozivo-nvs-sim processes on loopback: login,
// trees in both layouts, cells, the database copy, state reports, refused
// logins, wrong node kinds, truncated trees, late simulators and the early
// second start-up stage.
#include <gtest/gtest.h>

#include <regex>

#include "core/ClientDb.h"
#include "devices/NodeStore.h"
#include "support/DozivoServer.h"
#include "support/Net.h"
#include "support/NvsSim.h"

using namespace dztest;
using namespace std::chrono_literals;

namespace {
// Every run ends with an orderly shut-down (under a sanitizer, a report makes
// the exit status non-zero).
struct Server : DozivoServer {
  explicit Server(int waitSeconds = 60, int retrySeconds = 1) : DozivoServer("DevTest") {
    set("WaitSeconds", waitSeconds);
    set("ConnectRetrySeconds", retrySeconds);
  }
  ~Server() {
    if (running()) {
      EXPECT_EQ(stop(), 0) << err();
    }
  }
};
using Sim = NvsSim;
}  // namespace

TEST(Devices, LoginTreeCellsAndTheDatabaseCopy) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--devices", "2", "--channels", "4", "--alarm-hosts", "1", "--cells", "device"}));
  Server s;
  s.addNvs(sim.port());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog("device tree from 127.0.0.1 loaded: 2 devices, 8 channels, 1 alarm hosts (current layout)"))
      << s.log() << sim.err();
  ASSERT_TRUE(s.waitLog("catalog cells from 127.0.0.1 loaded")) << s.log();
  ASSERT_TRUE(s.waitLog("tree listed: 127.0.0.1 devices 2 channels 8"));
  // Every tree is in long before the 60-second waiting period ends.
  ASSERT_TRUE(s.waitLog("second start-up stage: every tree loaded", 10s)) << s.log();
  EXPECT_TRUE(s.waitLog("data over"));
  EXPECT_EQ(s.stop(), 0) << s.err();
  {
    tClientDb db(s.dbFile(), "127.0.0.1");
    EXPECT_EQ(tTreeStore(db.conn()).GetNatNvs().size(), 1u);
    EXPECT_EQ(tTreeStore(db.conn()).GetNatNvsDev().size(), 2u);
    EXPECT_EQ(tTreeStore(db.conn()).GetNatNvsDevPort().size(), 8u);
  }
  EXPECT_EQ(countOf(sim.err(), "tree request"), 1u);

  // The next start restores the tree and does not fetch it again. The
  // simulator answers only logins for a while: the first cell request is
  // lost with its connection.
  ASSERT_TRUE(sim.command("silent after-login"));
  Server& again = s;
  ASSERT_TRUE(again.start());
  ASSERT_TRUE(again.waitLog("device tree of 127.0.0.1 restored from the database: 2 devices")) << again.log();
  ASSERT_TRUE(waitUntil([&] { return countOf(sim.err(), "login user \"admin\" ok") >= 2; }, 20s));
  // The restored session asks for its cells once logged in.
  ASSERT_TRUE(waitUntil([&] { return countOf(sim.err(), "received cmd 62 sub") >= 2; }, 10s)) << sim.err();
  // The next login asks again, and this time the cells arrive.
  ASSERT_TRUE(sim.command("silent off"));
  ASSERT_TRUE(sim.command("close"));
  EXPECT_TRUE(waitUntil([&] { return countOf(sim.err(), "cell request") >= 2; }, 10s)) << sim.err();
  EXPECT_TRUE(
      waitUntil([&] { return again.log().find("catalog cells from 127.0.0.1 loaded") != std::string::npos; }, 10s))
      << again.log();
  // The restored tree counts as loaded: the stage starts early again.
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::string l = again.log();
        const size_t r = l.find("restored from the database");
        return r != std::string::npos && l.find("second start-up stage: every tree loaded", r) != std::string::npos;
      },
      10s))
      << again.log();
  EXPECT_EQ(countOf(sim.err(), "tree request"), 1u);
}

TEST(Devices, OldLayoutIsWidened) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--devices", "1", "--channels", "3", "--layout", "old"}));
  Server s;
  s.addNvs(sim.port());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog("loaded: 1 devices, 3 channels, 0 alarm hosts (old layout)")) << s.log();
  EXPECT_EQ(s.stop(), 0);
  tClientDb db(s.dbFile(), "127.0.0.1");
  auto ports = tTreeStore(db.conn()).GetNatNvsDevPort();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[2].second.fport, 2);
}

TEST(Devices, StateReportsChangeChannelStates) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--devices", "1", "--channels", "4"}));
  Server s;
  s.addNvs(sim.port());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog("tree listed")) << s.log();
  ASSERT_TRUE(sim.command("lost 0 1 1"));
  ASSERT_TRUE(sim.command("lost 0 3 1"));
  ASSERT_TRUE(sim.command("report89 0 1"));
  const std::string dev = kSimDev0;
  ASSERT_TRUE(s.waitLog("device " + dev + " state 1: 2 of 4 channels off-line")) << s.log() << sim.err();
  ASSERT_TRUE(sim.command("report89 0 0 old"));
  ASSERT_TRUE(s.waitLog("device " + dev + " state 0: 4 of 4 channels off-line")) << s.log();
}

TEST(Devices, RefusedLoginIsReportedOnce) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--refuse-login"}));
  Server s(2);
  s.addNvs(sim.port());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog("登录服务器失败。服务器IP127.0.0.1。")) << s.log();
  // No tree: the second stage starts when the waiting period is over.
  ASSERT_TRUE(s.waitLog("second start-up stage: waiting period over")) << s.log();
  ASSERT_TRUE(sim.command("close"));  // the pool reconnects and the login is refused again
  ASSERT_TRUE(waitUntil([&] { return countOf(sim.err(), "refused") >= 2; }, 20s)) << sim.err();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(countOf(s.log(), "登录服务器失败。服务器IP127.0.0.1。"), 1u);
  EXPECT_EQ(countOf(s.log(), "tree listed"), 0u);
}

// One GUID once: two simulators that report the same server GUID, or
// different ones with the same device GUIDs (the simulator derives device
// GUIDs from the server GUID's first 14 bytes), under two rows with
// different GUIDs. Whichever comes second is refused, with a line in the
// log and a console notification; one copy of the tree is listed and stored.
TEST(Devices, ASecondNodeWithAGuidAlreadyInTheTreeIsRefused) {
  struct tCase {
    const char* what;
    const char* secondGuid;  // the second simulator's --guid
    const char* refusal;     // in the log
    bool treeRefused;        // the second tree came and was refused (else its login)
  };
  const tCase cases[] = {
      {"same server GUID", "4E565300000040008000000000000000", "already in the device tree (node 127.0.0.1); refused",
       false},
      {"same device GUIDs", "4E565300000040008000000000000001",
       "refused: device GUID 4E56530000004000800000000000D001 is already in the device tree", true},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sim first, second;
    ASSERT_TRUE(first.start({"--devices", "2", "--channels", "4"}));
    ASSERT_TRUE(second.start({"--devices", "2", "--channels", "4", "--guid", c.secondGuid}));
    Server s(60);
    s.addNvs(first.port(), "11111111111111111111111111111111");
    s.addNvs(second.port(), "22222222222222222222222222222222");
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.waitLog(c.refusal)) << s.log();
    ASSERT_TRUE(s.waitLog("不能重复接入")) << s.log();
    ASSERT_TRUE(s.waitLog("tree listed: 127.0.0.1 devices 2 channels 8")) << s.log();
    // A refused tree has come: the second stage does not wait the 60 s for it.
    if (c.treeRefused) {
      EXPECT_TRUE(s.waitLog("second start-up stage: every tree loaded", 10s)) << s.log();
    }
    // Both were answered; the refused one stays out however often it logs in.
    ASSERT_TRUE(second.command("close"));
    ASSERT_TRUE(first.command("close"));
    ASSERT_TRUE(waitUntil([&] { return countOf(first.err() + second.err(), "login user \"admin\" ok") >= 4; }, 20s))
        << first.err() << second.err();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(countOf(s.log(), "tree listed"), 1u) << s.log();
    EXPECT_EQ(countOf(s.log(), "不能重复接入"), 1u) << s.log();
    EXPECT_EQ(s.stop(), 0) << s.err();
    tClientDb db(s.dbFile(), "127.0.0.1");
    EXPECT_EQ(tTreeStore(db.conn()).GetNatNvs().size(), 1u);
    EXPECT_EQ(tTreeStore(db.conn()).GetNatNvsDev().size(), 2u);
    EXPECT_EQ(tTreeStore(db.conn()).GetNatNvsDevPort().size(), 8u);
  }
}

TEST(Devices, WrongNodeKindIsReportedOnce) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--node-kind", "8"}));
  Server s(2);
  s.addNvs(sim.port());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog("127.0.0.1参数配置出错.")) << s.log();
  ASSERT_TRUE(sim.command("close"));
  ASSERT_TRUE(waitUntil([&] { return countOf(sim.err(), "login user \"admin\" ok") >= 2; }, 20s)) << sim.err();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(countOf(s.log(), "参数配置出错."), 1u);
  EXPECT_EQ(countOf(sim.err(), "tree request"), 0u);
}

TEST(Devices, TruncatedTreeIsIgnoredAsAWhole) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--devices", "2", "--channels", "4", "--tree-truncate", "400"}));
  Server s(2);
  s.addNvs(sim.port());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog("device tree from 127.0.0.1 rejected")) << s.log();
  ASSERT_TRUE(s.waitLog("second start-up stage: waiting period over")) << s.log();
  EXPECT_EQ(s.stop(), 0);
  tClientDb db(s.dbFile(), "127.0.0.1");
  EXPECT_TRUE(tTreeStore(db.conn()).GetNatNvsDev().empty());
}

TEST(Devices, SimulatorStartingAfterTheServerIsReached) {
  const int port = freePort();
  Server s(60, 1);
  s.addNvs(port);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog("client number--1")) << s.log();
  std::this_thread::sleep_for(1500ms);  // at least one failed attempt
  Sim sim;
  ASSERT_TRUE(sim.start({"--devices", "1", "--channels", "2"}, port));
  ASSERT_TRUE(s.waitLog("device tree from 127.0.0.1 loaded: 1 devices, 2 channels")) << s.log() << sim.err();
  ASSERT_TRUE(s.waitLog("second start-up stage: every tree loaded", 10s));
}

TEST(Devices, ATreeRequestLostWithItsConnectionIsAskedAgain) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--devices", "1", "--channels", "2", "--silent", "after-login"}));
  Server s;
  s.addNvs(sim.port());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(waitUntil([&] { return countOf(sim.err(), "received cmd 60 sub") >= 1; }, 20s)) << sim.err();
  ASSERT_TRUE(sim.command("silent off"));
  ASSERT_TRUE(sim.command("close"));
  ASSERT_TRUE(s.waitLog("device tree from 127.0.0.1 loaded: 1 devices, 2 channels")) << s.log() << sim.err();
  // Once in, the tree is not asked for again after a reconnection.
  ASSERT_TRUE(sim.command("close"));
  ASSERT_TRUE(waitUntil([&] { return countOf(sim.err(), "login user \"admin\" ok") >= 3; }, 20s)) << sim.err();
  EXPECT_EQ(countOf(sim.err(), "tree request"), 1u);
}

TEST(Devices, SecondStageWaitsForEveryTree) {
  Sim one, two;
  ASSERT_TRUE(one.start({"--devices", "1", "--channels", "2"}));
  ASSERT_TRUE(two.start(
      {"--devices", "1", "--channels", "2", "--guid", "4E565300000040008000000000000099", "--silent", "after-login"}));
  Server s(4);
  s.addNvs(one.port());
  s.addNvs(two.port(), "4E565300000040008000000000000099");
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog("tree listed")) << s.log();
  // The second node never sends its tree: the stage waits for the period.
  ASSERT_TRUE(s.waitLog("second start-up stage: waiting period over")) << s.log();
  EXPECT_EQ(countOf(s.log(), "second start-up stage"), 1u);
}

// The NVS is killed and started again: the log (and the console's log box)
// tells the lost link, one retry line, the link back and the new login.
TEST(Devices, AnOutageOfTheNvsIsToldLostRetryingBackAndLoggedIn) {
  const int port = freePort();
  const std::string who = "downstream 127.0.0.1:" + std::to_string(port) + ": ";
  auto sim = std::make_unique<Sim>();
  ASSERT_TRUE(sim->start({"--devices", "1", "--channels", "2"}, port));
  Server s(60, 1);
  s.addNvs(port);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog(who + "logged in as node ")) << s.log() << sim->err();
  EXPECT_NE(s.log().find(who + "link up"), std::string::npos) << s.log();
  sim->kill(SIGKILL);
  sim.reset();
  ASSERT_TRUE(s.waitLog(who + "link lost")) << s.log();
  ASSERT_TRUE(s.waitLog(who + "link down for ")) << s.log();
  std::this_thread::sleep_for(3s);  // a few more attempts fail
  sim = std::make_unique<Sim>();
  ASSERT_TRUE(sim->start({"--devices", "1", "--channels", "2"}, port));
  ASSERT_TRUE(s.waitLog(who + "link back after ")) << s.log() << sim->err();
  ASSERT_TRUE(waitUntil([&] { return countOf(s.log(), who + "logged in as node ") == 2; }, 20s)) << s.log();
  const std::string log = s.log();
  // One line each, in this order, however many attempts failed.
  EXPECT_EQ(countOf(log, who + "link lost"), 1u);
  EXPECT_EQ(countOf(log, who + "link down for "), 1u);
  EXPECT_EQ(countOf(log, who + "link back after "), 1u);
  EXPECT_LT(log.find(who + "link lost"), log.find(who + "link down for "));
  EXPECT_LT(log.find(who + "link down for "), log.find(who + "link back after "));
  EXPECT_LT(log.find(who + "link back after "), log.rfind(who + "logged in as node "));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("link back after \\d+ s \\((\\d+) connect attempts\\)")));
  EXPECT_GE(std::stoi(m[1]), 3);
}
