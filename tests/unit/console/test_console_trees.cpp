// The console's device trees, driven by the tree events the device layer
// posts on the message loop.
#include <gtest/gtest.h>

#include <future>

#include "support/DevHarness.h"
#include "console/ConsoleModel.h"
#include "core/MessageLoop.h"

using namespace dt;

namespace {
const tGUID A = guidN(0xA, 0), D1 = guidN(0xA, 1), D2 = guidN(0xA, 2);

// Replays the recorded events through the console's loop handlers.
struct ConsoleFixture : ::testing::Test {
  Harness h;
  tMessageLoop loop;
  tConsoleModel con;
  int stages = 0;
  void SetUp() override {
    con.attachDevices(loop, *h.man, [this] { ++stages; });
    loop.start();
  }
  void deliver() {
    for (auto& e : h.events) loop.post(e.code, e.wparam, e.payload);
    h.events.clear();
    std::promise<void> done;
    loop.postTask([&] { done.set_value(); });
    done.get_future().wait();
  }
};
}  // namespace

TEST_F(ConsoleFixture, TreeCompleteFillsTheThreeTreesAndRunsTheLoadCheck) {
  auto n = h.addNvs(A);
  h.loginReply(*n, A);
  TreeShape s;
  s.devs = {{D1, 1}, {D2, 4}};
  s.hosts = 1;
  s.inputs = 2;
  s.outputs = 1;
  h.treeReply(*n, treeBody(s));
  deliver();
  EXPECT_TRUE(n->fTreeNode);
  EXPECT_EQ(stages, 1);
  auto cam = con.camTree();
  ASSERT_EQ(cam.size(), 1u);
  ASSERT_EQ(cam[0].children.size(), 2u);
  EXPECT_TRUE(cam[0].children[0].children.empty());  // one channel: shown on the device row
  EXPECT_EQ(cam[0].children[0].image, 2);
  ASSERT_EQ(cam[0].children[1].children.size(), 4u);
  EXPECT_EQ(cam[0].children[1].image, 1);
  EXPECT_EQ(cam[0].children[1].children[0].text, "cam1-0");
  EXPECT_EQ(cam[0].children[1].children[0].cols[1], "未开启");
  auto in = con.inTree();
  ASSERT_EQ(in[0].children.size(), 1u);
  EXPECT_EQ(in[0].children[0].children[1].text, "in1");
  EXPECT_EQ(in[0].children[0].children[1].cols[0], "布防开启");
  EXPECT_EQ(con.outTree()[0].children[0].children[0].cols[0], "正在输出");

  // A state change of a channel reaches its row.
  tRemoteCtrl c{};
  c.ftype = DVM_RemoteStateChanged;
  c.fDevguid = A;
  c.fguid = D2;
  c.fHwnd = cnNewLayoutHwnd;
  std::vector<uint8_t> body;
  tNatDevInfo d{};
  d.guid = D2;
  d.fstate = 1;
  d.cammers = 1;
  put(body, d);
  tRDNatDevPort p{};
  p.fport = 3;
  p.flost = 1;
  put(body, p);
  Harness::feed(*n, c, body);
  deliver();
  EXPECT_EQ(con.camTree()[0].children[1].children[3].image, 4);
  EXPECT_FALSE(con.camTree()[0].children[1].children[3].enabled);
}

TEST_F(ConsoleFixture, NamelessChannelsAreNumbered) {
  auto n = h.addNvs(A);
  h.loginReply(*n, A);
  TreeShape s;
  s.devs = {{D2, 4}};
  auto body = treeBody(s);
  // Blank the name of channel 2 (device record, then 92-byte channels).
  std::memset(body.data() + 2 + 148 + 92 * 2, 0, 50);
  h.treeReply(*n, body);
  deliver();
  EXPECT_EQ(con.camTree()[0].children[0].children[2].text, "通道3");
}

TEST_F(ConsoleFixture, WrongNodeKindBecomesANotification) {
  auto n = h.addNvs(A, "10.1.2.3");
  h.loginReply(*n, A, ndNatNvsnode);
  deliver();
  auto notes = con.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "10.1.2.3参数配置出错.");
  EXPECT_EQ(stages, 0);
}

// The web console pushes on change: every change the page shows (tree,
// state, log line, notification) counts once and wakes the subscriber on
// the loop thread; after unsubscribing nothing is called.
TEST_F(ConsoleFixture, EveryVisibleChangeCountsAndWakesTheSubscriber) {
  std::atomic<int> wakes{0};
  std::atomic<bool> offLoop{false};
  con.setOnChange([&] {
    if (!loop.onLoopThread()) offLoop = true;
    ++wakes;
  });
  const uint64_t v0 = con.version();
  auto n = h.addNvs(A);
  h.loginReply(*n, A);
  TreeShape s;
  s.devs = {{D2, 4}};
  h.treeReply(*n, treeBody(s));
  deliver();
  const uint64_t v1 = con.version();
  EXPECT_GT(v1, v0);
  // A channel going off-line is a change.
  loop.post(WM_UpdateDevState, 1, std::shared_ptr<tVdNodebase>(n->tree()->devs[0]->readportbyidx(2)));
  deliver();
  EXPECT_GT(con.version(), v1);
  EXPECT_EQ(con.camTree()[0].children[0].children[2].image, 4);
  const uint64_t v2 = con.version();
  loop.postTask([&] { con.appendLogLine("line"); });
  loop.postTask([&] { con.notify("note"); });
  deliver();
  EXPECT_EQ(con.version(), v2 + 2);  // the line and the note
  EXPECT_EQ(uint64_t(wakes.load()), con.version() - v0);
  EXPECT_FALSE(offLoop);

  con.setOnChange({});
  const int before = wakes;
  loop.postTask([&] { con.appendLogLine("after"); });
  deliver();
  EXPECT_EQ(wakes, before);
}
