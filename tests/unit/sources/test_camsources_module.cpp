// The camera sources module on a real database and a real device manager:
// rows read at start, the console's port adding, changing and deleting
// cameras while the server runs (no restart), and PTZ of a camera with an
// ONVIF address reaching the ONVIF camera simulator.
#include <gtest/gtest.h>

#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "devices/NodeAdmin.h"
#include "devices/PtzControl.h"
#include "sources/CamSourceStore.h"
#include "sources/CamSourcesModule.h"
#include "sources/onvif/OnvifPtz.h"
#include "support/ModuleRig.h"
#include "support/Process.h"

using namespace dztest;
using namespace std::chrono_literals;

namespace {

struct Module : ::testing::Test, ModuleRig {
  std::unique_ptr<dozivo::tCamSourcesModule> mod;

  void SetUp() override { worker.start(); }
  void TearDown() override {
    services.stop();
    mod.reset();
    worker.stop();
  }
  void start() {
    mod = std::make_unique<dozivo::tCamSourcesModule>();
    registerAndStart(*mod);
  }
  dozivo::ports::tCamSourcesPort& port() { return *ports.find<dozivo::ports::tCamSourcesPort>(); }
  std::shared_ptr<tNatDevPort> channel(const std::string& guid) { return h.man->getnatportbystring(guid + "000000"); }
};

dozivo::ports::tCamSourceEntry entry(const std::string& name, const std::string& url) {
  dozivo::ports::tCamSourceEntry e;
  e.name = name;
  e.url = url;
  e.user = "admin";
  return e;
}

}  // namespace

// A stored row is in the tree once the service ran; the port adds a camera
// that is in the tree at once, lists it without its password, changes its
// address in place (the same node), renames it (a new node, the old one
// retired), and deletes it (out of the tree and the console's). Bad input is
// refused with the operator's text and changes nothing.
TEST_F(Module, LiveAddChangeDeleteThroughThePort) {
  dozivo::sources::tCamSourceRow stored;
  stored.guid = dt::guidN(0x5707, 1);
  stored.name = "stored";
  stored.url = "rtsp://127.0.0.1:1/stored";
  dozivo::sources::tCamSourceStore(db.conn()).add(stored);
  start();
  EXPECT_TRUE(channel(selfGUIDToString(stored.guid)));

  const auto added = port().addCam(entry("东门", "rtsp://127.0.0.1:1/a"), "pw-secret");
  ASSERT_TRUE(added.ok) << added.text;
  ASSERT_EQ(added.guid.size(), 32u);
  auto ch = channel(added.guid);
  ASSERT_TRUE(ch);
  auto node = ch->findtopParent();
  EXPECT_EQ(h.man->getcount(), 2u);

  const auto list = port().listCams();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].guid, added.guid);
  EXPECT_TRUE((*list)[1].hasPassword);
  EXPECT_EQ((*list)[1].state, "idle");
  EXPECT_EQ((*list)[1].transport, "tcp");

  // Refusals.
  struct Bad {
    const char* what;
    dozivo::ports::tCamOutcome got;
  };
  const Bad bad[] = {
      {"credentials in the URL", port().addCam(entry("x", "rtsp://u:p@127.0.0.1/x"), "")},
      {"no name", port().addCam(entry("", "rtsp://127.0.0.1/x"), "")},
      {"a bad transport",
       [&] {
         auto e = entry("x", "rtsp://127.0.0.1/x");
         e.transport = "quic";
         return port().addCam(e, "");
       }()},
      {"edit of an unknown camera",
       [&] {
         auto e = entry("x", "rtsp://127.0.0.1/x");
         e.guid = selfGUIDToString(dt::guidN(0xDEAD, 1));
         return port().editCam(e, "", false);
       }()},
      {"edit with a GUID that is not one",
       [&] {
         auto e = entry("x", "rtsp://127.0.0.1/x");
         e.guid = "1' or '1'='1";
         return port().editCam(e, "", false);
       }()},
      {"delete of an unknown camera", port().deleteCam(selfGUIDToString(dt::guidN(0xDEAD, 1)))},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(b.got.ok) << b.what;
    EXPECT_FALSE(b.got.text.empty()) << b.what;
  }
  EXPECT_EQ(port().listCams()->size(), 2u);
  EXPECT_EQ(h.man->getcount(), 2u);

  // A new address: the same node, the row changed, the password kept.
  auto e = (*list)[1];
  e.url = "rtsp://127.0.0.1:2/b";
  ASSERT_TRUE(port().editCam(e, "", false).ok);
  EXPECT_EQ(channel(added.guid)->findtopParent(), node);
  auto row = dozivo::sources::tCamSourceStore(db.conn()).list()[1];
  EXPECT_EQ(row.url, e.url);
  EXPECT_EQ(row.pass, "pw-secret");

  // A new name: a new node for the same device; the old one retired.
  e.name = "西门";
  ASSERT_TRUE(port().editCam(e, "", true).ok);
  EXPECT_NE(channel(added.guid)->findtopParent(), node);
  EXPECT_EQ(host.retired, 1);
  EXPECT_EQ(dozivo::sources::tCamSourceStore(db.conn()).list()[1].pass, "");
  EXPECT_EQ(h.man->getcount(), 2u);

  ASSERT_TRUE(port().deleteCam(added.guid).ok);
  EXPECT_FALSE(channel(added.guid));
  EXPECT_EQ(host.retired, 2);
  EXPECT_EQ(port().listCams()->size(), 1u);
  EXPECT_EQ(h.man->getcount(), 1u);

  // The metrics name each camera in the tree.
  std::string text;
  for (const auto& src : metrics)
    for (const auto& m : src())
      for (const auto& [labels, v] : m.samples) text += m.name + "{" + labels + "} ";
  EXPECT_NE(text.find(selfGUIDToString(stored.guid)), std::string::npos) << text;
  EXPECT_EQ(text.find(added.guid), std::string::npos) << text;
}

// PTZ of a camera with an ONVIF address goes to the device on the module's
// worker: a move right is a ContinuousMove, its stop a Stop; a camera
// without one takes the command and nothing moves.
TEST_F(Module, PtzReachesTheOnvifCamera) {
  TempDir simDir("dzonvif");
  dztest::Process sim;
  ASSERT_TRUE(sim.start({binPath("dozivo-onvif-sim"), "--listen", "127.0.0.1:0", "--rtsp", "rtsp://127.0.0.1:1/cam",
                         "--user", "admin", "--pass", "onvif-pw"},
                        simDir.file("out.txt"), simDir.file("err.txt")));
  std::string out;
  ASSERT_TRUE(waitUntil([&] { return (out = simDir.read("out.txt")).find('\n') != std::string::npos; }, 20s));
  const int simPort = std::atoi(out.c_str() + out.find("listening 127.0.0.1:") + 20);
  ASSERT_GT(simPort, 0) << out;
  start();
  auto e = entry("ptz", "rtsp://127.0.0.1:1/cam");
  e.onvif = "http://127.0.0.1:" + std::to_string(simPort) + "/onvif/device_service";
  const auto cam = port().addCam(e, "onvif-pw");
  ASSERT_TRUE(cam.ok) << cam.text;
  const auto plain = port().addCam(entry("plain", "rtsp://127.0.0.1:1/plain"), "");
  ASSERT_TRUE(plain.ok);

  tPtzControl ptz(*h.man, 2s);
  using dozivo::sources::kOnvifPtzRight;
  EXPECT_EQ(ptz.send(cam.guid + "000000", DVM_Ptz, kOnvifPtzRight, 5), tPtzSent::Sent);
  EXPECT_TRUE(waitUntil(
      [&] { return simDir.read("err.txt").find("ContinuousMove profile_1 x=0.5") != std::string::npos; }, 10s))
      << simDir.read("err.txt");
  EXPECT_EQ(ptz.send(cam.guid + "000000", DVM_PtzStop, kOnvifPtzRight, 5), tPtzSent::Sent);
  EXPECT_TRUE(waitUntil([&] { return simDir.read("err.txt").find("Stop profile_1") != std::string::npos; }, 10s))
      << simDir.read("err.txt");
  EXPECT_EQ(ptz.send(plain.guid + "000000", DVM_Ptz, kOnvifPtzRight, 5), tPtzSent::Sent);
  EXPECT_EQ(simDir.read("err.txt").find("onvif-pw"), std::string::npos);
  sim.stop(10s);
}
