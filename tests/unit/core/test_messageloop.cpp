#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/MessageLoop.h"

TEST(MessageLoop, HandlesInPostOrderOnItsOwnThread) {
  tMessageLoop loop;
  std::vector<int64_t> seen;
  std::thread::id handlerThread;
  loop.setHandler(9216, [&](tLoopMsg& m) {
    seen.push_back(m.wparam);
    handlerThread = std::this_thread::get_id();
    EXPECT_TRUE(loop.onLoopThread());
  });
  loop.start();
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t)
    posters.emplace_back([&loop, t] {
      for (int i = 0; i < 500; ++i) loop.post(9216, t * 1000 + i);
    });
  for (auto& p : posters) p.join();
  loop.stop();  // drains what is queued
  ASSERT_EQ(seen.size(), 1500u);
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  int64_t last[3] = {-1, -1, -1};
  for (auto v : seen) {
    int t = static_cast<int>(v / 1000);
    EXPECT_GT(v, last[t]);
    last[t] = v;
  }
  EXPECT_FALSE(loop.post(9216, 1));
}

TEST(MessageLoop, PayloadOwnershipMovesAndFailingHandlerDoesNotStopTheLoop) {
  tMessageLoop loop;
  std::string got;
  std::atomic<int> tasks{0};
  loop.setHandler(1, [](tLoopMsg&) { throw std::runtime_error("boom"); });
  loop.setHandler(2, [&](tLoopMsg& m) { got = std::any_cast<std::string>(m.payload); });
  loop.start();
  loop.post(1);
  loop.post(2, 0, std::string("payload"));
  loop.postTask([&] { ++tasks; });
  loop.stop();
  EXPECT_EQ(got, "payload");
  EXPECT_EQ(tasks.load(), 1);
}
