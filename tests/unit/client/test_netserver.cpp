// Client service decisions that need no sockets: which right governs a
// command, and which map names are served.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "client/NetServer.h"
#include "core/Gbk.h"
#include "core/wire/Command.h"

namespace fs = std::filesystem;

TEST(NetServer, RightsOfCommands) {
  struct Case {
    uint8_t type, sub;
    int block, right;  // -1: no right needed
  };
  const Case cases[] = {
      {DVM_Ptz, 1, 1, 8},
      {DVM_PtzStop, 0, 1, 8},
      {DVM_SetImageParam, 0, 1, 9},
      {DVM_GetImageParam, 0, 1, 9},
      {DVM_RemoteCtrl, 1, 1, 6},
      {DVM_RemoteCtrl, 2, 1, 6},
      {DVM_RemoteCtrl, 3, 1, 7},
      {DVM_RemoteCtrl, 17, 2, 4},
      {DVM_RemoteCtrl, 21, 1, 10},
      {DVM_RemoteCtrl, 22, 0, 0},
      {DVM_RemoteCtrl, 23, 0, 0},
      {DVM_RemoteCtrl, 32, 0, 0},
      {DVM_RemoteRequestState, 0, 0, 0},
      {DVM_RemoteCtrl, 40, -1, -1},
      {DVM_RemoteParamDevSet, 1, 1, 3},
      {DVM_RemoteParamDevASALL, 0, 1, 3},
      {DVM_RemoteParamDev, 1, -1, -1},
      {DVM_RemoteParamDevSensor, 3, -1, -1},
      {DVM_RemoteParamDevSensor, 1, 2, 3},
      {DVM_VedioOut, 0, 1, 10},
      {DVM_PlayHis, 0, 1, 11},
      {DVM_PlayQry, 0, 1, 11},
      {DVM_Playpoint, 0, 1, 11},
      {DVM_NatCode, 1, -1, -1},
      {DVM_NatCode, 4, 4, 1},
      {DVM_TVSences, 177, -1, -1},
      {DVM_TVSences, 180, 4, 1},
      {DVM_DVLoadNvs, 0, -1, -1},
      {DVM_RemoteLog, 0, 0, 3},
  };
  for (const Case& c : cases) {
    tRemoteCtrl r{};
    r.ftype = c.type;
    r.fsubtype = c.sub;
    auto need = requiredRight(r);
    if (c.block < 0) {
      EXPECT_FALSE(need) << int(c.type) << "/" << int(c.sub);
    } else {
      ASSERT_TRUE(need) << int(c.type) << "/" << int(c.sub);
      EXPECT_EQ(*need, std::make_pair(c.block, c.right)) << int(c.type) << "/" << int(c.sub);
    }
  }
  // Every command a station may send has an entry; others have none.
  for (uint8_t t : {DVM_RemoteParamDevASALL, DVM_NatVDIDTOSIPID, DVM_login, DVM_loginout, DVM_VedioOut, DVM_RemoteCtrl,
                    DVM_RemoteRequestState, DVM_RemoteLog, DVM_Getfile, DVM_Ptz, DVM_TVSences}) {
    tRemoteCtrl r{};
    r.ftype = t;
    r.fsubtype = 1;
    EXPECT_TRUE(findCommand(r)) << int(t);
  }
  for (uint8_t t : {uint8_t(0), DVM_RemoteInfo, DVM_RemoteStateChanged, DVM_DVLoadNvsNode, DVM_ErrorReply}) {
    tRemoteCtrl r{};
    r.ftype = t;
    EXPECT_FALSE(findCommand(r)) << int(t);
  }
  tRightsText t;
  t.fill('0');
  t[1 * 20 + 8] = '1';
  EXPECT_TRUE(hasRight(t, 1, 8));
  EXPECT_FALSE(hasRight(t, 1, 9));
  EXPECT_FALSE(hasRight(t, 20, 0));
}

TEST(NetServer, MapNames) {
  auto name = [](std::string s) {
    std::string u;
    return checkMapName(reinterpret_cast<const uint8_t*>(s.data()), s.size(), u) ? u : std::string("<refused>");
  };
  EXPECT_EQ(name("floor1"), "floor1");
  EXPECT_EQ(name(utf8ToGbk("楼层二")), "楼层二");
  EXPECT_EQ(name(std::string("abc\0../x", 8)), "abc");  // ends at the first NUL
  for (const std::string& bad : std::vector<std::string>{"", "..", "../x", "a/b", "a\\b", ".hidden", "a..b", "tab\tx",
                                                         "c:x", std::string("\x81", 1), std::string(1, '\0')})
    EXPECT_EQ(name(bad), "<refused>") << bad;
  // Cut at 50 bytes.
  EXPECT_EQ(name(std::string(60, 'a')).size(), 50u);
}

TEST(NetServer, MapFilesStayInTheirFolder) {
  const fs::path root = fs::temp_directory_path() / ("dz-maps-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "DozivoToPu");
  std::ofstream(root / "DozivoToPu" / "a.jpg") << "x";
  std::ofstream(root / "secret.dat") << "s";
  fs::create_symlink(root / "secret.dat", root / "DozivoToPu" / "l.dat");
  fs::create_directories(root / "DozivoToPu" / "d.jpg");
  const fs::path dir = root / "DozivoToPu";
  auto get = [&](uint8_t sub, const std::string& n) {
    return resolveMapFile(dir, sub, reinterpret_cast<const uint8_t*>(n.data()), n.size());
  };
  EXPECT_TRUE(get(0, "a"));
  EXPECT_FALSE(get(1, "a"));  // a.pf does not exist
  EXPECT_FALSE(get(2, "l"));  // leads out of the folder
  EXPECT_FALSE(get(0, "d"));  // not a regular file
  EXPECT_FALSE(get(3, "a"));
  EXPECT_FALSE(get(5, "a"));
  fs::remove_all(root);
}

TEST(NetServer, LoginBackoffDelaysThenRefusesAnAddressButOnlyDelaysANameOfItsOwn) {
  tLoginBackoffConfig cfg;
  cfg.peerDelayAfter = 2;
  cfg.peerBaseDelayMs = 100;
  cfg.peerMaxDelayMs = 350;
  cfg.peerRefuseAfter = 5;
  cfg.peerRefuseMs = 60000;
  cfg.userDelayAfter = 3;
  cfg.userBaseDelayMs = 50;
  cfg.userMaxDelayMs = 120;
  cfg.forgetMs = 600000;
  tLoginBackoff b(cfg);
  int64_t now = 1000;
  // Failures of one address: wait 0, 0, 100, 200, 350 ms, then refused.
  const int want[] = {0, 0, 100, 200, 350};
  for (int w : want) {
    auto v = b.admit("192.0.2.1", "op", now);
    EXPECT_FALSE(v.refuse);
    EXPECT_EQ(v.delayMs, w);
    b.result("192.0.2.1", "op", false, now);
  }
  auto v = b.admit("192.0.2.1", "op", now);
  EXPECT_TRUE(v.refuse);
  EXPECT_TRUE(v.episodeStarted);
  EXPECT_FALSE(b.admit("192.0.2.1", "other", now + 1000).episodeStarted);  // reported once
  EXPECT_TRUE(b.peerRefused("192.0.2.1", now + 59000));
  // The name's failures only delay, and only up to its cap, from anywhere.
  for (int i = 0; i < 20; ++i) b.result("198.51.100." + std::to_string(i), "op", false, now);
  v = b.admit("203.0.113.5", "op", now);
  EXPECT_FALSE(v.refuse);
  EXPECT_EQ(v.delayMs, 120);
  EXPECT_EQ(b.admit("203.0.113.5", "someone", now).delayMs, 0);
  // The episode ends; its count is reported; further failures refuse sooner.
  now += 60001;
  v = b.admit("192.0.2.1", "x", now);
  EXPECT_FALSE(v.refuse);
  EXPECT_EQ(v.previousEpisodeRefused, 2u);
  b.result("192.0.2.1", "x", false, now);
  b.result("192.0.2.1", "x", false, now);
  EXPECT_TRUE(b.admit("192.0.2.1", "x", now).refuse);
  // Success clears an address that is not refused; quiet time forgets.
  b.result("192.0.2.2", "y", false, now);
  b.result("192.0.2.2", "y", false, now);
  b.result("192.0.2.2", "y", false, now);
  b.result("192.0.2.2", "y", true, now);
  EXPECT_EQ(b.peerFailures("192.0.2.2"), 0);
  b.result("192.0.2.3", "z", false, now);
  b.result("192.0.2.3", "z", false, now);
  b.result("192.0.2.3", "z", false, now);
  EXPECT_EQ(b.admit("192.0.2.3", "w", now + 600001).delayMs, 0);
}

TEST(NetServer, LoginBackoffMapsStayBounded) {
  tLoginBackoffConfig cfg;
  cfg.maxEntries = 16;
  tLoginBackoff b(cfg);
  for (int i = 0; i < 1000; ++i) b.result("10.0.0." + std::to_string(i), "u" + std::to_string(i), false, i);
  int known = 0;
  for (int i = 0; i < 1000; ++i) known += b.peerFailures("10.0.0." + std::to_string(i)) > 0;
  EXPECT_LE(known, 16);
}

// Jobs that wait for open() and then note their names, in the order the
// pool ran them.
struct GatedJobs {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::string> order;
  std::function<void()> job(std::string name) {
    return [this, name = std::move(name)] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return go; });
      order.push_back(name);
    };
  }
  void open() {
    {
      std::lock_guard g(mu);
      go = true;
    }
    cv.notify_all();
  }
};

TEST(NetServer, LoginPoolTakesAddressesInTurn) {
  tLoginPool pool(1, 64);
  GatedJobs gate;
  std::vector<std::string>& order = gate.order;
  auto job = [&](std::string name) { return gate.job(std::move(name)); };
  ASSERT_TRUE(pool.post("A", job("a0")));  // taken at once, waits for go
  while (pool.queued() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(pool.post("A", job("a" + std::to_string(i))));
  ASSERT_TRUE(pool.post("B", job("b0")));
  gate.open();
  while (pool.queued() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pool.stop();
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "a0");
  EXPECT_EQ(order[1], "a1");
  EXPECT_EQ(order[2], "b0");  // not behind a2..a4
  tLoginPool small(1, 2);
  small.stop();
  EXPECT_FALSE(small.post("A", [] {}));
}

// A key's share counts its jobs waiting and running; lanes are taken in
// order, each in turn by key.
TEST(NetServer, LoginPoolKeepsASharePerKeyAndServesLanesInOrder) {
  tLoginPool pool(1, 64, 2);
  GatedJobs gate;
  std::vector<std::string>& order = gate.order;
  auto job = [&](std::string name) { return gate.job(std::move(name)); };
  ASSERT_TRUE(pool.post("A", job("a0")));  // taken at once, waits for go
  while (pool.queued() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  struct {
    const char* key;
    const char* name;
    int lane;
    bool queued;
  } const cases[] = {
      {"A", "a1", 2, true}, {"A", "a2", 2, false},  // a0 running + a1 waiting: A's share is used
      {"B", "b0", 2, true}, {"B", "b1", 2, true},  {"B", "b2", 0, false}, {"Q", "q0", 1, true},
      {"R", "r0", 1, true}, {"Q", "q1", 1, true},  {"T", "t0", 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(pool.post(c.key, job(c.name), c.lane), c.queued) << c.name;
  EXPECT_EQ(pool.pending("A"), 2u);
  EXPECT_EQ(pool.pending("B"), 2u);
  EXPECT_EQ(pool.pending("C"), 0u);
  gate.open();
  while (pool.queued() != 0 || pool.pending("B") != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pool.stop();
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "t0", "q0", "r0", "q1", "a1", "b0", "b1"}));
  EXPECT_EQ(pool.pending("A"), 0u);
}
