// A national-standard device's node in a real device manager: the tree its
// catalog gives (group devices, ports), the states it reports (device link
// and the catalog's ON/OFF), the channels' own SIP ids, live video through
// the pull maker (a fake pull: the real one is the INVITE client's), and
// our PTZ commands sent as the standard's to the channel's id.
#include <gtest/gtest.h>

#include <thread>

#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "devices/LiveStream.h"
#include "gb28181/GbDevNode.h"
#include "support/DevHarness.h"
#include "support/LiveDoubles.h"

using namespace dozivo::gb;
using namespace std::chrono_literals;

namespace {

// A pull that does nothing. The test drives video by calling the unit callback that the pull maker
// captured.
struct FakePull : tUnitPull {
  std::string fname = "fake";
  tPullCounters fc;
  void start() override {}
  void stop() override {}
  const std::string& name() const override { return fname; }
  const tPullCounters& counters() const override { return fc; }
};

const std::string kDev = "34020000001180000001", kGroup = "34020000002160000001";
const std::string kCh1 = "34020000001310000001", kCh2 = "34020000001310000002";

// Records, under mu, what the node's hooks receive: each pull target with its unit callback, and
// each PTZ command as "device channel command".
struct GbDevNodeTest : ::testing::Test {
  dt::IoThread io;
  dt::Harness h;
  std::mutex mu;
  std::vector<tGbLiveTarget> targets;
  std::vector<tUnitPull::tOnUnit> units;
  std::vector<std::string> ptz;

  tGbDevRow row() {
    tGbDevRow r;
    r.deviceId = kDev;
    r.name = "东门 NVR";
    r.status = tGbDevStatus::Accepted;
    r.transport = tGbDevTransport::TcpPassive;
    r.guid = dt::guidN(0x6B0, 1);
    r.hasGuid = true;
    return r;
  }
  // The pull maker keeps each target and its callback so the test can feed frames. peerOf answers
  // every device id with the same TCP peer. The short linger keeps the tests fast. The node is
  // appended to the manager before load, and the result is null when load fails.
  std::shared_ptr<tGbDevNode> add() {
    tGbDevEnv e;
    e.io = &io.io;
    e.linger = 50ms;
    e.makePull = [this](const tGbLiveTarget& t, tUnitPull::tOnUnit u, tUnitPull::tOnState) {
      std::lock_guard g(mu);
      targets.push_back(t);
      units.push_back(std::move(u));
      return std::make_shared<FakePull>();
    };
    e.peerOf = [](const std::string&) { return std::optional<tGbPeer>(tGbPeer{"192.0.2.7", 5060, true}); };
    e.ptz = [this](const std::string& dev, const std::string& ch, const std::string& cmd) {
      std::lock_guard g(mu);
      ptz.push_back(dev + " " + ch + " " + cmd);
    };
    // Row fields: id, name, parent id, parental, on-line, PTZ. kCh1 hangs directly under the
    // device with PTZ. kCh2 hangs under the group and is reported off. The group itself sits under
    // the device.
    const std::vector<tGbChannelRow> items = {
        {kCh1, "大门", kDev, false, true, true},
        {kCh2, "后门", kGroup, false, false, false},
        {kGroup, "东区", kDev, true, true, false},
    };
    auto n = std::make_shared<tGbDevNode>(*h.man, row(), items, e);
    h.man->appendNode(n);
    return n->load() ? n : nullptr;
  }
};

}  // namespace

TEST_F(GbDevNodeTest, TreeStatesAndOwnSipIds) {
  auto n = add();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->guid(), tGbDevNode::nodeGuidOf(row().guid));
  // Two tree devices result: the device itself carrying kCh1, and the group carrying kCh2. The
  // group row becomes a tree device, not a port.
  ASSERT_EQ(n->GetDevCount(), 2u);
  auto dev = n->getdev(row().guid);
  auto grp = n->getdev(tGbDevNode::groupGuidOf(row().guid, kGroup));
  ASSERT_TRUE(dev && grp);
  EXPECT_EQ(gbkToUtf8(fieldText(grp->NatDevInfo().DevName)), "东区");
  ASSERT_EQ(dev->getportcount(), 1u);
  EXPECT_EQ(gbkToUtf8(fieldText(dev->readportbyidx(0)->getRDNatDevPort().fDevName)), "大门");

  // Off-line until the device is; then the catalog's OFF channel stays off.
  EXPECT_EQ(dev->readportbyidx(0)->getRDNatDevPort().flost, 1);
  // Going on-line clears the lost flag of the device's port. The group's port stays lost because
  // kCh2 came off in the catalog, until a channel state with on-line true clears it. Going
  // off-line sets both ports lost again.
  n->setOnline(true);
  EXPECT_EQ(dev->readportbyidx(0)->getRDNatDevPort().flost, 0);
  EXPECT_EQ(grp->readportbyidx(0)->getRDNatDevPort().flost, 1);
  EXPECT_EQ(dev->State(), 1);
  n->setChannelStates({{kCh2, "后门", kGroup, false, true, false}});
  EXPECT_EQ(grp->readportbyidx(0)->getRDNatDevPort().flost, 0);
  n->setOnline(false);
  EXPECT_EQ(dev->readportbyidx(0)->getRDNatDevPort().flost, 1);
  EXPECT_EQ(grp->readportbyidx(0)->getRDNatDevPort().flost, 1);

  // Its channels' SIP ids are their own ids, over any other assignment.
  std::vector<std::pair<std::string, std::string>> ids;
  // Pairs each channel's VDID with its own SIP id. loadsipId must run before lookups see the
  // change.
  for (const auto& c : n->channels()) ids.emplace_back(c.vdid, c.channelId);
  h.man->setOwnSipIds(n->guid(), ids);
  h.man->loadsipId();
  // kCh1 maps to port 0 of the device's GUID. kCh2 maps to port 0 of the group's GUID.
  EXPECT_EQ(h.man->getVdIDBySipId(kCh1), makeVDID(row().guid, 0));
  EXPECT_EQ(h.man->getVdIDBySipId(kCh2), makeVDID(tGbDevNode::groupGuidOf(row().guid, kGroup), 0));
  ASSERT_TRUE(h.man->sipIdOf(makeVDID(row().guid, 0)));
  EXPECT_EQ(h.man->sipIdOf(makeVDID(row().guid, 0))->source, tSipIdSource::Device);
  // An empty list withdraws the node's own ids, so the lookup returns an empty string.
  h.man->setOwnSipIds(n->guid(), {});
  h.man->loadsipId();
  EXPECT_EQ(h.man->getVdIDBySipId(kCh1), "");
  n->stopPulls();
}

TEST_F(GbDevNodeTest, LiveThroughThePullMakerAndPtzToTheChannel) {
  auto n = add();
  ASSERT_TRUE(n);
  auto grp = n->getdev(tGbDevNode::groupGuidOf(row().guid, kGroup));
  ASSERT_TRUE(grp);
  auto port = grp->readportbyidx(0);
  // The maker is called anew for each stream, so targets holds 1 entry after stream 0 and 2 after
  // stream 1.
  for (const uint8_t stream : {uint8_t(0), uint8_t(1)}) {
    tRemoteCtrl c{};
    c.fdata = stream;
    auto v = std::make_shared<dt::CountingViewer>();
    // Adding a viewer to the group's only port, kCh2, is what calls the pull maker, with fdata as
    // the stream.
    ASSERT_TRUE(port->NatDeviceAddClientres(c, v));
    tUnitPull::tOnUnit u;
    {
      std::lock_guard g(mu);
      ASSERT_EQ(targets.size(), size_t(stream) + 1);
      const auto& t = targets.back();
      EXPECT_EQ(t.deviceId, kDev);
      EXPECT_EQ(t.channelId, kCh2);
      EXPECT_EQ(t.peer.text(), "192.0.2.7:5060/TCP");
      EXPECT_EQ(t.transport, tGbDevTransport::TcpPassive);
      EXPECT_EQ(t.stream, stream);
      u = units.back();
    }
    // A key unit handed to the captured callback reaches the viewer as exactly one frame. The
    // viewer is then released before the next stream.
    tPulledUnit pu;
    pu.key = true;
    pu.wall = std::chrono::system_clock::now();
    pu.data = {0, 0, 0, 1, 0x65, 1, 2, 3};
    u(std::move(pu));
    EXPECT_EQ(v->frames, 1);
    v->release();
  }

  // PTZ: our commands to the channel's own id, as the standard's commands.
  tRemoteCtrl cmd{};
  cmd.ftype = DVM_Ptz;
  cmd.fsubtype = 6;  // right
  cmd.fdata = 10;
  // fport 0 on the device selects its port 0, which is kCh1.
  cmd.fport = 0;
  auto dev = n->getdev(row().guid);
  // ownCommand reports true when the node takes the command, whether or not anything is sent.
  EXPECT_TRUE(n->ownCommand(*dev, cmd, nullptr, 0, {}));
  cmd.ftype = DVM_PtzStop;
  EXPECT_TRUE(n->ownCommand(*dev, cmd, nullptr, 0, {}));
  cmd.ftype = DVM_Ptz;
  cmd.fsubtype = 99;  // no counterpart: taken, nothing sent
  EXPECT_TRUE(n->ownCommand(*dev, cmd, nullptr, 0, {}));
  cmd.fport = 5;  // no such channel
  cmd.fsubtype = 6;
  // A port with no channel is not taken.
  EXPECT_FALSE(n->ownCommand(*dev, cmd, nullptr, 0, {}));
  {
    std::lock_guard g(mu);
    // Only the move and its stop reach the hook. Sub-code 99 and the missing port send nothing.
    ASSERT_EQ(ptz.size(), 2u);
    EXPECT_EQ(ptz[0], kDev + " " + kCh1 + " A50F0001FF0000B4");
    EXPECT_EQ(ptz[1], kDev + " " + kCh1 + " A50F0000000000B4");
  }
  n->stopPulls();
}
