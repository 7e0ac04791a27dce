// Our ONVIF client against dozivo-onvif-sim on loopback: discovery, each
// device/media/PTZ call, a wrong password, a device clock an hour off, PTZ
// commands arriving with the right velocities, and dozivo-onvif-probe.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sources/onvif/OnvifClient.h"
#include "sources/onvif/OnvifDiscovery.h"
#include "support/OnvifSim.h"
#include "support/Process.h"

using namespace dztest;
using namespace dozivo::sources;

namespace {

const char* const kMain = "rtsp://127.0.0.1:8554/cam/main";
const char* const kSub = "rtsp://127.0.0.1:8554/cam/sub";

// The simulator with the stream addresses these cases expect (a case's own
// --rtsp comes later and wins).
struct Sim : dztest::OnvifSim {
  bool start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--rtsp", kMain, "--sub-rtsp", kSub});
    return dztest::OnvifSim::start(args);
  }
};

TEST(OnvifSim, DiscoveryOnLoopbackFindsTheCameraOnce) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--name", "Gate Cam"}));
  std::string err;
  const auto found = tOnvifDiscovery({"127.0.0.1", sim.discovery(), 1500ms}).run(err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Gate Cam");
  EXPECT_EQ(found[0].hardware, "onvif-sim");
  EXPECT_EQ(found[0].xaddrs, std::vector<std::string>{sim.xaddr()});
  EXPECT_EQ(found[0].from, sim.discovery());
  // Nobody there: an empty list after the wait, no error.
  const auto none = tOnvifDiscovery({"", "127.0.0.1:9", 300ms}).run(err);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(tOnvifDiscovery({"", "nowhere", 300ms}).run(err).size(), 0u);
  EXPECT_NE(err.find("bad address"), std::string::npos) << err;
}

TEST(OnvifSim, StreamsAndPtzCallsWithTheRightVelocities) {
  Sim sim;
  ASSERT_TRUE(sim.start({}));
  tOnvifClient c(sim.xaddr(), "admin", "s3cret word");
  tOnvifStreams s;
  ASSERT_EQ(c.streams(s), "");
  EXPECT_EQ(s.mainProfile, "profile_1");
  EXPECT_EQ(s.mainUri, kMain);
  EXPECT_EQ(s.subProfile, "profile_2");
  EXPECT_EQ(s.subUri, kSub);
  EXPECT_NE(c.ptzXaddr(), "");
  std::vector<tOnvifProfile> profiles;
  ASSERT_EQ(c.getProfiles(profiles), "");
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].width, 1920);
  EXPECT_EQ(profiles[1].height, 360);
  EXPECT_TRUE(profiles[0].ptz);

  // Our commands, mapped and sent as a source would: up at speed 5, then
  // left at 3 (a diagonal), stop of up, stop of left.
  tOnvifVelocity running;
  struct Step {
    uint8_t type, sub;
    uint32_t data;
    const char* line;
  } steps[] = {
      {144, 2, 5, "ContinuousMove profile_1 x=0 y=0.5 z=0"},  {144, 4, 3, "ContinuousMove profile_1 x=-0.3 y=0.5 z=0"},
      {145, 2, 5, "ContinuousMove profile_1 x=-0.3 y=0 z=0"}, {145, 4, 3, "Stop profile_1"},
      {144, 12, 10, "ContinuousMove profile_1 x=0 y=0 z=1"},
  };
  for (const Step& st : steps) {
    const tOnvifPtzCall call = mapPtzCommand(st.type, st.sub, st.data, running);
    running = call.velocity;
    const std::string e =
        call.kind == tOnvifPtzKind::Stop ? c.stop(s.mainProfile) : c.continuousMove(s.mainProfile, call.velocity);
    EXPECT_EQ(e, "") << st.line;
    EXPECT_TRUE(sim.waitErr(st.line)) << st.line << "\n" << sim.err();
  }

  // Presets: ours by number, the camera's by token.
  std::vector<tOnvifPreset> presets;
  ASSERT_EQ(c.getPresets(s.mainProfile, presets), "");
  ASSERT_EQ(presets.size(), 3u);
  const tOnvifPtzCall go = mapPtzCommand(144, 15, 2, {});
  ASSERT_EQ(go.kind, tOnvifPtzKind::GotoPreset);
  EXPECT_EQ(c.gotoPreset(s.mainProfile, presetToken(go.preset, presets)), "");
  EXPECT_TRUE(sim.waitErr("GotoPreset profile_1 2"));
  std::string token;
  ASSERT_EQ(c.setPreset(s.mainProfile, "7", token), "");
  EXPECT_EQ(token, "4");
  ASSERT_EQ(c.getPresets(s.mainProfile, presets), "");
  EXPECT_EQ(presetToken(7, presets), "4") << "a new preset is found by its name";
  EXPECT_NE(c.gotoPreset(s.mainProfile, "99").find("GotoPreset refused: ter:NoToken"), std::string::npos);
  EXPECT_EQ(sim.err().find("s3cret"), std::string::npos);
}

TEST(OnvifSim, WrongPasswordAndNoPtzAreClearErrors) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--no-ptz"}));
  tOnvifClient bad(sim.xaddr(), "admin", "wrong");
  tOnvifStreams s;
  const std::string e = bad.streams(s);
  EXPECT_NE(e.find("ONVIF: GetServices refused: ter:NotAuthorized"), std::string::npos) << e;
  EXPECT_EQ(e.find("wrong"), std::string::npos) << "no password in errors";
  EXPECT_TRUE(s.mainUri.empty());

  tOnvifClient good(sim.xaddr(), "admin", "s3cret word");
  ASSERT_EQ(good.streams(s), "");
  EXPECT_EQ(good.ptzXaddr(), "");
  EXPECT_EQ(good.continuousMove(s.mainProfile, {0.5F, 0, 0}), "ONVIF: ContinuousMove: the device offers no PTZ");

  // Nobody listening: an error naming the address, within the time-out.
  tOnvifClient gone("http://127.0.0.1:9/onvif/device_service", "admin", "x", 2s);
  EXPECT_NE(gone.syncClock().find("127.0.0.1:9"), std::string::npos);
  EXPECT_NE(tOnvifClient("https://x/", "a", "b").syncClock().find("unusable service address"), std::string::npos);
}

TEST(OnvifSim, ADeviceClockAnHourAheadIsFollowed) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--clock-offset", "3600", "--clock-window", "60"}));
  tOnvifClient c(sim.xaddr(), "admin", "s3cret word");
  // Without the device's time our Created is an hour stale.
  const std::string stale = c.loadServices();
  EXPECT_NE(stale.find("ter:NotAuthorized"), std::string::npos) << stale;
  EXPECT_TRUE(sim.waitErr("refused GetServices: Created -3600 s off the clock") ||
              sim.waitErr("refused GetServices: Created -3599 s off the clock"))
      << sim.err();
  ASSERT_EQ(c.syncClock(), "");
  EXPECT_NEAR(static_cast<double>(c.clockOffset().count()), 3600.0, 2.0);
  EXPECT_EQ(c.loadServices(), "");
  std::vector<tOnvifProfile> profiles;
  EXPECT_EQ(c.getProfiles(profiles), "");
  EXPECT_EQ(profiles.size(), 2u);
}

TEST(OnvifSim, ProbeToolListsDevicesProfilesAndStreams) {
  Sim sim;
  ASSERT_TRUE(sim.start({"--name", "Yard"}));
  TempDir d{"dzprobe"};
  d.write("pass.txt", "s3cret word\n");
  const ToolRun r = runTool({"sh", "-c",
                             binPath("dozivo-onvif-probe") + " --to " + sim.discovery() +
                                 " --wait 1000 --user admin --pass-stdin < " + d.file("pass.txt")},
                            30s);
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("name \"Yard\" hardware \"onvif-sim\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    profile profile_1 \"main\" H264 1920x1080 ptz\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string("    main ") + kMain + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string("    sub ") + kSub + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 device(s)"), std::string::npos);
  const ToolRun none = runTool({binPath("dozivo-onvif-probe"), "--to", "127.0.0.1:9", "--wait", "300"}, 30s);
  EXPECT_EQ(none.rc, 1);
  EXPECT_NE(none.out.find("0 device(s)"), std::string::npos);
}

}  // namespace
