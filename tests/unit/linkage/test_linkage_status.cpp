// The "联动" tab's view of the linkage server: every field of its status
// reaches the page, and nothing shows while no server runs.
#include <gtest/gtest.h>

#include "linkage/LinkageStatus.h"

using namespace linkage;

TEST(LinkageStatus, EveryFieldReachesThePage) {
  tLinkageStatus st;
  st.listening = true;
  st.port = 5100;
  st.bind = "10.0.0.1";
  st.allow = {"10.0.0.0/8", "192.168.1.7"};
  st.noticeTarget = "10.0.0.9:5200";
  st.answered = 11, st.refused = 12, st.oversize = 13, st.idle = 14, st.busy = 15;
  st.noticesWaiting = 16, st.noticesSent = 17, st.noticesDropped = 18, st.pendingStops = 19;
  st.last = {{"10.0.0.3", "GetDeviceList", 0}, {"10.0.0.4", "Bad", -1}};
  const dozivo::ports::tLinkageState w = linkageStateOf(st, 30);
  EXPECT_TRUE(w.listening);
  EXPECT_EQ(w.port, 5100u);
  EXPECT_EQ(w.bind, "10.0.0.1");
  EXPECT_EQ(w.allow, st.allow);
  EXPECT_EQ(w.idleSeconds, 30);
  EXPECT_EQ(w.noticeTarget, "10.0.0.9:5200");
  // Distinct values, so a field copied into its neighbour shows.
  const std::vector<uint64_t> counts = {w.answered,       w.refused,     w.oversize,       w.idle,        w.busy,
                                        w.noticesWaiting, w.noticesSent, w.noticesDropped, w.pendingStops};
  EXPECT_EQ(counts, (std::vector<uint64_t>{11, 12, 13, 14, 15, 16, 17, 18, 19}));
  ASSERT_EQ(w.last.size(), 2u);
  EXPECT_EQ(w.last[0].peer, "10.0.0.3");
  EXPECT_EQ(w.last[0].variable, "GetDeviceList");
  EXPECT_EQ(w.last[0].result, 0);
  EXPECT_EQ(w.last[1].variable, "Bad");
  EXPECT_EQ(w.last[1].result, -1);
}

TEST(LinkageStatus, NothingWhileNoServerRuns) {
  std::atomic<std::shared_ptr<tListenServer>> live;
  const tLinkageStatusView view(live, 30);
  EXPECT_EQ(view.state(), std::nullopt);
}
