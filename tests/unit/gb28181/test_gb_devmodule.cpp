// The device role as a module, on a real database and device manager: a
// device unknown to the server registers and waits, pending, in the
// console's list; accepted through the port it is asked its catalog and
// joins the tree with its channels under their own SIP ids; refused, it
// leaves the tree and its REGISTERs are refused; deleted, its row goes.
#include <gtest/gtest.h>

#include <thread>

#include "core/VDHelpers.h"
#include "devices/NodeAdmin.h"
#include "gb28181/GbDevModule.h"
#include "support/ModuleRig.h"
#include "support/Net.h"
#include "support/Process.h"
#include "unit/gb28181/GbFakeDevice.h"

using namespace std::chrono_literals;

namespace {

struct GbDevModuleTest : ::testing::Test, dztest::ModuleRig {
  std::unique_ptr<dozivo::tGbDevModule> mod;
  uint16_t sipPort = 0;

  void SetUp() override {
    worker.start();
    sipPort = uint16_t(dztest::freePort());
    auto& c = proc.cfg.edit<tGbDevConfig>();
    c.GbServerPort = sipPort;
    c.GbServerBindAddress = "127.0.0.1";
    c.GbDevicePassword = "secret";
    mod = std::make_unique<dozivo::tGbDevModule>();
    registerAndStart(*mod);
  }
  void TearDown() override {
    mod->stop();
    mod.reset();
    worker.stop();
  }
  dozivo::ports::tGbDevicesPort& port() { return *ports.find<dozivo::ports::tGbDevicesPort>(); }
  std::optional<dozivo::ports::tGbDeviceEntry> entry(const std::string& id) {
    const auto l = port().gbDevices();
    if (l)
      for (const auto& e : *l)
        if (e.deviceId == id) return e;
    return std::nullopt;
  }
};

}  // namespace

TEST_F(GbDevModuleTest, PendingAcceptedIntoTheTreeRefusedDeleted) {
  const std::string id = "34020000001180000007";
  gbtest::tFakeDevice dev(id);
  ASSERT_EQ(dev.registerWith(sipPort, "secret"), 200);
  mod->settle();
  auto e = entry(id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, "pending");
  EXPECT_TRUE(e->online);
  EXPECT_EQ(e->address.rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(e->guid.empty());
  EXPECT_TRUE(mod->nodes().empty());

  const auto ok = port().acceptGbDevice(id);
  ASSERT_TRUE(ok.ok) << ok.text;
  // Asked DeviceInfo and Catalog; the catalog answered in one page.
  ASSERT_TRUE(dztest::waitUntil([&] { return dev.received().size() >= 2; }, 8s));
  const auto q = dev.received()[1].body;
  const size_t a = q.find("<SN>") + 4;
  const std::string sn = q.substr(a, q.find("</SN>") - a);
  EXPECT_EQ(dev.message(sipPort, "<Response><CmdType>Catalog</CmdType><SN>" + sn + "</SN><DeviceID>" + id +
                                     "</DeviceID><SumNum>3</SumNum><DeviceList Num=\"3\">"
                                     "<Item><DeviceID>34020000001310000001</DeviceID><Name>大门</Name></Item>"
                                     "<Item><DeviceID>34020000001310000002</DeviceID><ParentID>34020000002160000001"
                                     "</ParentID></Item><Item><DeviceID>34020000002160000001</DeviceID><Name>东区"
                                     "</Name><Parental>1</Parental></Item></DeviceList></Response>"),
            200);
  ASSERT_TRUE(dztest::waitUntil(
      [&] {
        const auto n = mod->nodes();
        return n.size() == 1 && n[0]->channels().size() == 2;
      },
      8s));
  mod->settle();
  e = entry(id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, "accepted");
  ASSERT_EQ(e->guid.size(), 32u);
  ASSERT_EQ(e->channels.size(), 2u);
  EXPECT_EQ(e->channels[0].vdid, e->guid + "000000");
  EXPECT_EQ(e->channels[0].name, "大门");
  EXPECT_TRUE(e->channels[0].online);
  // Their own ids are their SIP ids, and the channels are in the tree.
  EXPECT_EQ(h.man->getVdIDBySipId("34020000001310000001"), e->guid + "000000");
  EXPECT_TRUE(h.man->getnatportbystring(e->channels[1].vdid));
  EXPECT_EQ(h.man->getVdIDBySipId("34020000001310000002"), e->channels[1].vdid);

  const auto refused = port().refuseGbDevice(id);
  ASSERT_TRUE(refused.ok) << refused.text;
  ASSERT_TRUE(dztest::waitUntil([&] { return mod->nodes().empty(); }, 8s));
  EXPECT_FALSE(h.man->getnatportbystring(e->channels[0].vdid));
  EXPECT_EQ(dev.registerWith(sipPort, "secret"), 403);

  const auto gone = port().deleteGbDevice(id);
  ASSERT_TRUE(gone.ok) << gone.text;
  EXPECT_FALSE(entry(id));
  EXPECT_TRUE(port().deleteGbDevice(id).notFound);
  EXPECT_TRUE(port().acceptGbDevice("34020000001180000099").notFound);
  // Known no more: the next REGISTER makes it pending again.
  EXPECT_EQ(dev.registerWith(sipPort, "secret"), 200);
}
