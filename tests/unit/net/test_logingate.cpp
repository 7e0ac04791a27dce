// The login gate: the failure back-off of logins (delays, refusal episodes,
// bounded maps) and the pool that runs password checks in turn by address.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/LoginGate.h"

TEST(LoginGate, LoginBackoffDelaysThenRefusesAnAddressButOnlyDelaysANameOfItsOwn) {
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

TEST(LoginGate, LoginBackoffMapsStayBounded) {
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

TEST(LoginGate, LoginPoolTakesAddressesInTurn) {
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
TEST(LoginGate, LoginPoolKeepsASharePerKeyAndServesLanesInOrder) {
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
