// The standard cameras' pieces without a camera: the table on a real
// database, a camera node in a real device manager (tree, GUIDs, VDID
// lookup, the state it reports), and the pull's linger with short linger
// times on a real io_context (the pulls aim at a closed port).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "core/ClientDb.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "devices/LiveStream.h"
#include "sources/CamNode.h"
#include "sources/CamSourceStore.h"
#include "support/DevHarness.h"
#include "support/LiveDoubles.h"
#include "support/RawDb.h"

using namespace dozivo::sources;
using namespace std::chrono_literals;

namespace {

tCamSourceRow camRow(const char* name = "东门", const char* url = "rtsp://10.0.0.8:8554/main") {
  tCamSourceRow r;
  r.guid = dt::guidN(0xCA3E, 7);
  r.name = name;
  r.url = url;
  r.user = "admin";
  r.pass = "s3cret";
  return r;
}

// Counts the pulls made; each is a real pull of a closed port.
struct Maker {
  std::atomic<int> made{0};
  std::mutex mu;
  tRtspPull::tOnUnit lastOnUnit;
  tMakeRtspPull fn() {
    return [this](boost::asio::io_context& io, tRtspPullOptions opt, tRtspPull::tOnUnit u, tRtspPull::tOnState s,
                  tRtspPull::tLog l) {
      ++made;
      {
        std::lock_guard g(mu);
        lastOnUnit = u;
      }
      opt.url = "rtsp://127.0.0.1:1/closed";
      return tRtspPull::create(io, std::move(opt), std::move(u), std::move(s), std::move(l));
    };
  }
  void unit(bool key) {
    tRtspPull::tOnUnit u;
    {
      std::lock_guard g(mu);
      u = lastOnUnit;
    }
    tPulledUnit pu;
    pu.key = key;
    pu.wall = std::chrono::system_clock::now();
    pu.data = {0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41), 1, 2, 3, 4};
    u(std::move(pu));
  }
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

}  // namespace

// Rows go in, come back with their password (the camera's login needs it),
// change and leave by GUID; the name is GBK in the file.
TEST(CamSourceStore, RowsRoundTripByGuid) {
  dztest::DbDir dir;
  tClientDb db(dir.file(), "127.0.0.1");
  tCamSourceStore store(db.conn());
  EXPECT_TRUE(store.list().empty());
  tCamSourceRow a = camRow();
  a.subUrl = "rtsp://10.0.0.8:8554/sub";
  a.transport = 2;
  a.always = true;
  a.onvif = "http://10.0.0.8/onvif/device_service";
  store.add(a);
  EXPECT_GT(a.id, 0);
  tCamSourceRow b = camRow("西门", "rtsp://10.0.0.9/live");
  b.guid = dt::guidN(0xCA3E, 8);
  store.add(b);

  const auto rows = store.list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].guid, a.guid);
  EXPECT_EQ(rows[0].name, "东门");
  EXPECT_EQ(rows[0].subUrl, a.subUrl);
  EXPECT_EQ(rows[0].pass, "s3cret");
  EXPECT_EQ(rows[0].transport, 2);
  EXPECT_TRUE(rows[0].always);
  EXPECT_EQ(rows[0].onvif, a.onvif);
  dztest::tRawDb raw(dir.file());
  EXPECT_EQ(raw.one("select name from VDCamSource where Id=" + std::to_string(a.id)), utf8ToGbk("东门"));

  b.url = "rtsp://10.0.0.10/other";
  b.pass.clear();
  EXPECT_TRUE(store.update(b));
  EXPECT_EQ(store.get(b.guid)->url, b.url);
  EXPECT_EQ(store.get(b.guid)->pass, "");
  EXPECT_TRUE(store.remove(a.guid));
  EXPECT_FALSE(store.remove(a.guid));
  EXPECT_FALSE(store.get(a.guid));
  tCamSourceRow ghost = camRow();
  ghost.guid = dt::guidN(0xDEAD, 1);
  EXPECT_FALSE(store.update(ghost));
  EXPECT_EQ(store.list().size(), 1u);
}

// What an operator may enter.
TEST(CamSourceStore, RowProblems) {
  struct Case {
    const char* what;
    std::function<void(tCamSourceRow&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"a plain row", [](tCamSourceRow&) {}, true},
      {"no name", [](tCamSourceRow& r) { r.name.clear(); }, false},
      {"a 51-byte name", [](tCamSourceRow& r) { r.name = std::string(51, 'x'); }, false},
      {"http URL", [](tCamSourceRow& r) { r.url = "http://10.0.0.8/x"; }, false},
      {"credentials in the URL", [](tCamSourceRow& r) { r.url = "rtsp://u:p@10.0.0.8/x"; }, false},
      {"a space in the URL", [](tCamSourceRow& r) { r.url = "rtsp://10.0.0.8/a b"; }, false},
      {"a sub URL", [](tCamSourceRow& r) { r.subUrl = "rtsp://10.0.0.8/sub"; }, true},
      {"a bad sub URL", [](tCamSourceRow& r) { r.subUrl = "10.0.0.8/sub"; }, false},
      {"transport 3", [](tCamSourceRow& r) { r.transport = 3; }, false},
      {"an ONVIF address", [](tCamSourceRow& r) { r.onvif = "http://10.0.0.8/onvif/device_service"; }, true},
      {"an ONVIF address that is not http", [](tCamSourceRow& r) { r.onvif = "10.0.0.8"; }, false},
      {"a 65-byte password", [](tCamSourceRow& r) { r.pass = std::string(65, 'p'); }, false},
  };
  for (const auto& c : cases) {
    tCamSourceRow r = camRow();
    c.change(r);
    EXPECT_EQ(camRowProblem(r).empty(), c.ok) << c.what << ": " << camRowProblem(r);
  }
  EXPECT_EQ(transportOf("udp"), 1);
  EXPECT_EQ(transportOf("auto"), 2);
  EXPECT_FALSE(transportOf("UDP"));
  EXPECT_STREQ(transportText(1), "udp");
}

struct CamNodeTest : ::testing::Test {
  dt::IoThread io;  // outlives the nodes the device manager holds
  dt::Harness h;
  Maker maker;
  std::vector<std::string> lines;
  std::shared_ptr<tCamNode> add(const tCamSourceRow& r, std::chrono::milliseconds linger = 50ms) {
    tCamEnv e;
    e.io = &io.io;
    e.linger = linger;
    e.makePull = maker.fn();
    e.log = [this](const std::string& l) { lines.push_back(l); };
    auto n = std::make_shared<tCamNode>(*h.man, r, e);
    h.man->appendNode(n);
    return n->load() ? n : nullptr;
  }
  // The channel's on-line flag and the device's state as the tree has them.
  std::pair<int, int> held(const tCamNode& n) {
    auto dev = n.getdev(n.deviceGuid());
    return {dev->readportbyidx(0)->getRDNatDevPort().flost, dev->State()};
  }
};

// One device (the row's GUID and name) with one channel under a node whose
// own GUID is derived from the device's: stable, never the device's. The
// VDID finds the channel; the tree a client reads carries no password; the
// console hears of the node and then of its tree.
TEST_F(CamNodeTest, TreeShapeAndIdentities) {
  const tCamSourceRow r = camRow();
  auto n = add(r);
  ASSERT_TRUE(n);
  EXPECT_EQ(tCamNode::nodeGuidOf(r.guid), n->guid());
  EXPECT_EQ(tCamNode::nodeGuidOf(r.guid), tCamNode::nodeGuidOf(r.guid));
  EXPECT_NE(n->guid(), r.guid);
  EXPECT_NE(tCamNode::nodeGuidOf(dt::guidN(0xCA3E, 8)), n->guid());
  EXPECT_EQ(n->fNatLogin.guid, n->guid());
  EXPECT_EQ(n->fnodetype, ndNatNvs);
  EXPECT_TRUE(n->isLoaded());
  EXPECT_FALSE(n->linkActive());
  EXPECT_EQ(gbkToUtf8(fieldText(n->NvsInfo().fname)), "东门");

  ASSERT_EQ(n->GetDevCount(), 1u);
  auto dev = n->GetNatDevInfobyID(0);
  EXPECT_EQ(dev->guid(), r.guid);
  ASSERT_EQ(dev->getportcount(), 1u);
  const tNatDevInfo info = dev->NatDevInfo();
  EXPECT_EQ(gbkToUtf8(fieldText(info.DevName)), "东门");
  EXPECT_EQ(fieldText(info.sip), "10.0.0.8");
  EXPECT_EQ(info.port, 8554);
  EXPECT_EQ(fieldText(info.spass), "");
  EXPECT_EQ(dev->readportbyidx(0)->getRDNatDevPort().flost, 1);  // off-line until known

  const std::string vdid = selfGUIDToString(r.guid) + "000000";
  EXPECT_EQ(h.man->getnatportbystring(vdid), n->channel());
  EXPECT_EQ(n->channel()->vdid(), vdid);
  EXPECT_EQ(h.man->findchild(n->guid()), n);

  tRemoteCtrl q{};
  q.ftype = DVM_DVLoadNvs;
  const auto tree = n->getNatinfo(q);
  const std::string bytes(tree.begin(), tree.end());
  EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
  EXPECT_EQ(h.count(WM_CLIENTCMD, 2), 1u);
  EXPECT_EQ(h.count(WM_CLIENTCMD, 1), 1u);

  // One GUID once: a second node for the same device is refused.
  EXPECT_FALSE(add(r));
  EXPECT_FALSE(h.notes.empty());
  n->stopPulls();
}

// The pulls' states become the device's state reports: playing on-line,
// lost off-line, connecting and a stopped pull keep what was reported; an
// idle camera's check decides while nothing is pulled. Each change reaches
// the stations (broadcast, no password) and the channel-state observers.
TEST_F(CamNodeTest, PullStatesBecomeStateReports) {
  auto n = add(camRow());
  ASSERT_TRUE(n);
  struct Obs : tChannelStateObserver {
    std::vector<int> got;
    void channelState(const tGUID&, int32_t port, int state) override {
      if (port == 0) got.push_back(state);
    }
  };
  auto obs = std::make_shared<Obs>();
  auto reg = h.man->events().subscribeChannelStates(obs);

  struct Step {
    const char* what;
    std::function<void()> act;
    int flost;  // expected channel flag after the step
    std::string text;
    size_t reports;  // broadcasts so far
  };
  const std::vector<Step> steps = {
      {"check answered", [&] { n->checked(true, {}); }, 0, "idle", 1},
      {"main connecting", [&] { n->pullState(0, tPullState::Connecting); }, 0, "connecting", 1},
      {"main playing", [&] { n->pullState(0, tPullState::Playing); }, 0, "playing", 1},
      {"main lost", [&] { n->pullState(0, tPullState::Lost); }, 1, "lost", 2},
      {"main reconnecting", [&] { n->pullState(0, tPullState::Connecting); }, 1, "connecting", 2},
      {"sub playing", [&] { n->pullState(1, tPullState::Playing); }, 0, "playing", 3},
      {"main playing too", [&] { n->pullState(0, tPullState::Playing); }, 0, "playing", 3},
      {"both stopped", [&] { n->pullState(0, std::nullopt), n->pullState(1, std::nullopt); }, 0, "idle", 3},
      {"a check while idle: no answer", [&] { n->checked(false, "connect: refused"); }, 1, "idle", 4},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(held(*n).first, s.flost) << s.what;
    EXPECT_EQ(n->stateText(), s.text) << s.what;
    EXPECT_EQ(h.broadcasts.size(), s.reports) << s.what;
  }
  EXPECT_EQ(obs->got, (std::vector<int>{1, 0, 1, 0}));
  for (const auto& b : h.broadcasts) {
    tRemoteCtrl c;
    wireDecode(b.data(), b.size(), c);
    EXPECT_EQ(c.ftype, DVM_RemoteStateChanged);
    EXPECT_EQ(c.fguid, n->deviceGuid());
    EXPECT_EQ(c.fDevguid, n->guid());
    EXPECT_EQ(b.size(), tRemoteCtrl::kSize + tNatDevInfo::kSize + tRDNatDevPort::kSize);
  }
  EXPECT_EQ(h.count(WM_UpdateDevState, 1) > 0, true);  // the console saw the device off-line
  // A check that comes back while a pull runs changes nothing.
  n->pullState(0, tPullState::Playing);
  const size_t before = h.broadcasts.size();
  n->checked(false, "late");
  EXPECT_EQ(held(*n).first, 0);
  EXPECT_EQ(h.broadcasts.size(), before);
  n->stopPulls();
}

// The first viewer starts the pull, its units reach the viewer; the last
// viewer leaving keeps it for the linger, a viewer within the linger reuses
// it, and after the linger it stops. An always row pulls without viewers.
TEST_F(CamNodeTest, PullOnDemandWithLinger) {
  // A linger long enough that a paused test thread never outlives it
  // between a viewer leaving and the next one coming.
  auto n = add(camRow(), 1500ms);
  ASSERT_TRUE(n);
  auto port = n->channel();
  tRemoteCtrl c{};
  c.fdata = 0;  // main stream
  auto v1 = std::make_shared<dt::CountingViewer>();
  ASSERT_TRUE(port->NatDeviceAddClientres(c, v1));
  EXPECT_EQ(maker.made, 1);
  maker.unit(true);
  maker.unit(false);
  EXPECT_EQ(v1->frames, 2);
  EXPECT_EQ(n->units(), 2u);

  v1->release();  // the last viewer leaves: the pull lingers
  maker.unit(false);
  EXPECT_EQ(v1->frames, 2);
  auto v2 = std::make_shared<dt::CountingViewer>();
  ASSERT_TRUE(port->NatDeviceAddClientres(c, v2));
  EXPECT_EQ(maker.made, 1) << "a viewer within the linger reuses the pull";
  maker.unit(true);
  EXPECT_EQ(v2->frames, 1);

  v2->release();
  EXPECT_TRUE(n->pulling());
  EXPECT_TRUE(eventually([&] { return !n->pulling(); }));
  auto v3 = std::make_shared<dt::CountingViewer>();
  ASSERT_TRUE(port->NatDeviceAddClientres(c, v3));
  EXPECT_EQ(maker.made, 2) << "after the linger a viewer starts a new pull";
  v3->release();

  // Always: pulled from the start and kept without viewers.
  tCamSourceRow a = camRow("南门");
  a.guid = dt::guidN(0xCA3E, 9);
  a.always = true;
  auto m = add(a);
  ASSERT_TRUE(m);
  EXPECT_EQ(maker.made, 3);
  std::this_thread::sleep_for(150ms);  // three lingers
  EXPECT_TRUE(m->pulling());
  n->stopPulls();
  m->stopPulls();
}
