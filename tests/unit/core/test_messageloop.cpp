/*
 * Drives tMessageLoop through its public calls. setHandler registers a handler per message code,
 * start runs the handlers on a thread of the loop's own, and stop handles whatever is still queued
 * before later posts are refused. The tests check per-poster order, that a throwing handler leaves
 * the loop running, and that payloads travel in a std::any. With a limit set, state posts for one
 * key merge into a single queued entry, and tasks still get in once ordinary posts are dropped.
 */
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
    // Each value is poster*1000+i with i below 500, so 2017 comes from poster 2. Only the order
    // within one poster is checked, because posters interleave freely.
    int t = static_cast<int>(v / 1000);
    EXPECT_GT(v, last[t]);
    last[t] = v;
  }
  // After stop, post returns false instead of queuing.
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

TEST(MessageLoop, QueueIsBoundedStatePostsMergeAndTasksKeepAReserve) {
  tMessageLoop loop;
  loop.setLimit(100);
  std::vector<std::pair<int64_t, int>> states;  // (wparam, payload) of code 7 in handling order
  int others = 0, tasks = 0;
  loop.setHandler(7, [&](tLoopMsg& m) { states.emplace_back(m.wparam, std::any_cast<int>(m.payload)); });
  loop.setHandler(8, [&](tLoopMsg&) { ++others; });
  // Not started: everything stays queued, as when the loop falls behind.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(loop.postState(7, 42, i % 2, i));  // one node flapping
  EXPECT_TRUE(loop.postState(7, 43, 1, -1));
  // The 1000 posts for key 42 share one queue entry and the post for key 43 takes a second, so 999
  // posts were merged.
  EXPECT_EQ(loop.queued(), 2u);
  EXPECT_EQ(loop.coalesced(), 999u);
  int accepted = 0;
  for (int i = 0; i < 500; ++i) accepted += loop.post(8, i);
  // With a limit of 100 and two entries already queued, 98 of the 500 posts fit and the other 402
  // are counted as dropped.
  EXPECT_EQ(accepted, 98);
  EXPECT_EQ(loop.dropped(), 402u);
  EXPECT_EQ(loop.queued(), 100u);
  EXPECT_TRUE(loop.postTask([&] { ++tasks; }));  // the reserve
  // A state post for a queued key still merges; a new key is refused.
  EXPECT_TRUE(loop.postState(7, 43, 0, -2));
  EXPECT_FALSE(loop.postState(7, 44, 0, -3));
  loop.start();
  loop.stop();
  ASSERT_EQ(states.size(), 2u);
  // Each key kept its first place in the queue and carries its newest state.
  EXPECT_EQ(states[0], std::make_pair(int64_t(1), 999));
  EXPECT_EQ(states[1], std::make_pair(int64_t(0), -2));
  EXPECT_EQ(others, 98);
  EXPECT_EQ(tasks, 1);
}

TEST(MessageLoop, AStatePostAfterItsPredecessorWasHandledIsQueuedAgain) {
  tMessageLoop loop;
  std::atomic<int> seen{0};
  loop.setHandler(7, [&](tLoopMsg&) { ++seen; });
  loop.start();
  loop.postState(7, 1, 0, 0);
  while (seen.load() < 1) std::this_thread::yield();
  // The wait above ensures the first post was handled, so this one is queued anew rather than
  // merged.
  loop.postState(7, 1, 1, 0);
  loop.stop();
  EXPECT_EQ(seen.load(), 2);
  EXPECT_EQ(loop.coalesced(), 0u);
}
