// The console's device trees, driven by the tree events the device layer
// posts on the message loop.
#include <gtest/gtest.h>

#include <future>

#include "console/ConsoleModel.h"
#include "core/DbRows.h"
#include "core/MessageLoop.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "support/DevHarness.h"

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

// An alarm host's state reports reach their input and output rows with the
// operator's texts; a report naming a missing point changes no row.
TEST_F(ConsoleFixture, AlarmHostReportsUpdateTheInputAndOutputRows) {
  auto n = h.addNvs(A);
  h.loginReply(*n, A);
  TreeShape s;
  s.devs = {{D1, 1}};
  s.hosts = 1;
  s.inputs = 2;
  s.outputs = 1;
  h.treeReply(*n, treeBody(s));
  deliver();
  const tGUID host = guidN(0xA0, 1);
  struct Case {
    uint8_t devtype;
    int32_t port;
    uint8_t sub, data;
    const char* in0;
    const char* in1;
    const char* out0;
  };
  const Case cases[] = {
      {cnInfoSensorIN, 1, DVM_RemotesensorAlarmStart, 0, "布防开启", "报警触发", "正在输出"},
      {cnInfoSensorIN, 1, DVM_RemotesensorAlarmStop, 0, "布防开启", "布防关闭", "正在输出"},
      {cnInfoSensorIN, 0, DVM_RemotesensorAlarmDisEnable, 0, "布防关闭", "布防关闭", "正在输出"},
      {cnInfoSensorIN, 0, DVM_RemotesensorAlarmStop, 1, "布防开启", "布防关闭", "正在输出"},
      {cnInfoSensorIN, 2, DVM_RemotesensorAlarmStart, 0, "布防开启", "布防关闭", "正在输出"},
      {cnInfoSensorOut, 0, DVM_RemotesensorOutDisEnable, 0, "布防开启", "布防关闭", "正常"},
      {cnInfoSensorOut, 1, DVM_RemotesensorOutEnable, 0, "布防开启", "布防关闭", "正常"},
      {cnInfoSensorOut, 0, DVM_RemotesensorOutEnable, 0, "布防开启", "布防关闭", "正在输出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.devtype) + "/" + std::to_string(c.port) + "/" + std::to_string(c.sub));
    tRemoteCtrl r{};
    r.ftype = DVM_RemoteInfo;
    r.fdevtype = c.devtype;
    r.fport = c.port;
    r.fsubtype = c.sub;
    r.fdata = c.data;
    r.fDevguid = A;
    r.fguid = host;
    Harness::feed(*n, r);
    deliver();
    auto in = con.inTree()[0].children[0].children;
    auto out = con.outTree()[0].children[0].children;
    ASSERT_EQ(in.size(), 2u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(in[0].cols[0], c.in0);
    EXPECT_EQ(in[1].cols[0], c.in1);
    EXPECT_EQ(out[0].cols[0], c.out0);
  }
}

// A cascaded server's row comes first, then a row per child named after
// both, which fills with the child's tree and follows its reports.
TEST_F(ConsoleFixture, CascadedServerChildrenGetRowsThatFillAndFollowReports) {
  const tGUID L = guidN(0xC, 0), N = guidN(0xD, 0), DN = guidN(0xD, 1);
  auto top = h.man->addNvsNode(h.row(L, "10.0.0.2", cnDevtypeCascade));
  ASSERT_TRUE(top);
  h.loginReply(*top, L, ndNatNvsnode);
  tNvsInfo child{};
  child.fguid = N;
  child.fnodetype = ndNatNvs;
  std::memcpy(child.fname, "nvs1", 4);
  std::vector<uint8_t> list;
  put16(list, 1);
  put(list, child);
  tRemoteCtrl c{};
  c.ftype = DVM_DVLoadNvs;
  c.fcmdguid = h.self.fguid;
  c.fguid = L;
  c.fDevguid = L;
  Harness::feed(*top, c, list);
  TreeShape s;
  s.devs = {{DN, 2}};
  s.hosts = 1;
  s.inputs = 1;
  s.outputs = 1;
  c.fguid = N;
  Harness::feed(*top, c, treeBody(s));
  deliver();
  auto cam = con.camTree();
  ASSERT_EQ(cam.size(), 2u);
  EXPECT_EQ(cam[0].text, "peer");
  EXPECT_EQ(cam[1].text, "peer / nvs1");
  ASSERT_EQ(cam[1].children.size(), 1u);
  EXPECT_EQ(cam[1].children[0].children.size(), 2u);
  EXPECT_EQ(stages, 1);  // the load check counts the cascaded server complete

  tRemoteCtrl r{};
  r.ftype = DVM_RemoteInfo;
  r.fdevtype = cnInfoSensorIN;
  r.fsubtype = DVM_RemotesensorAlarmStart;
  r.fDevguid = N;
  r.fguid = guidN(0xA0, 1);
  Harness::feed(*top, r);
  deliver();
  EXPECT_EQ(con.inTree()[1].children[0].children[0].cols[0], "报警触发");

  // The operator deletes the cascaded server: its children's rows go with it.
  std::promise<void> done;
  loop.postTask([&] {
    con.removeNode(top);
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_TRUE(con.camTree().empty());
  EXPECT_TRUE(con.inTree().empty());
}
