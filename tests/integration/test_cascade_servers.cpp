// Two instances of the server on loopback, the upper logged into the lower as
// a cascaded server, the lower logged into the NVS simulator. Stations,
// framed viewers and ffprobe on the upper watch and command what the lower's
// NVS has; the lower restarting is recovered from within a retry period.
#include <gtest/gtest.h>

#include "ClientLib.h"
#include "core/ClientDb.h"
#include "core/VDHelpers.h"
#include "support/DozivoServer.h"
#include "support/Net.h"
#include "support/NvsSim.h"
#include "support/Process.h"

using namespace dztest;
using namespace dzclient;
using namespace std::chrono_literals;

namespace {
const std::string kUpperPass = "up-pw", kLowerPass = "low-pw";
constexpr int kTo = 10000;
const char* kHost0 = "4E56530000004000800000000000A001";
const char* kRowGuid = "0000000000000000000000000000C0DE";  // what the upper's row says before the login
constexpr int kRetry = 2;                                    // the upper's ConnectRetrySeconds

struct TwoServers : ::testing::Test {
  NvsSim sim;
  DozivoServer lower{"CascadeLower"}, upper{"CascadeUpper"};
  int rtspPort = freePort();
  void SetUp() override {
    ASSERT_TRUE(sim.start({"--devices", "1", "--channels", "2", "--alarm-hosts", "1", "--inputs", "2", "--outputs",
                           "2"}));
    lower.set("DefaultPassword", kLowerPass);
    lower.listenForClients();
    lower.addNvs(sim.port());
    upper.set("DefaultPassword", kUpperPass);
    upper.set("ConnectRetrySeconds", kRetry);
    upper.set("RtspTcpPort", rtspPort);
    upper.listenForClients();
    upper.addCascade(lower.clientPort(), kRowGuid, "888888", kLowerPass);
    ASSERT_TRUE(lower.start());
    ASSERT_TRUE(lower.waitLog("client service listening on port " + std::to_string(lower.clientPort())))
        << lower.log();
    ASSERT_TRUE(lower.waitLog("alarm hosts 1")) << lower.log();
    ASSERT_TRUE(upper.start());
    // The upper's tree is complete once the child's tree is listed.
    ASSERT_TRUE(upper.waitLog("tree listed: ")) << upper.log() << lower.log();
    ASSERT_TRUE(upper.waitLog("client service listening on port " + std::to_string(upper.clientPort())))
        << upper.log();
  }
  void station(Conn& c) {
    std::string err;
    LoginResult lr;
    ASSERT_TRUE(c.connect("127.0.0.1", uint16_t(upper.clientPort()), kTo, err)) << err;
    ASSERT_TRUE(login(c, DVM_login, "888888", kUpperPass, lr, kTo, err)) << err;
    ASSERT_TRUE(lr.ok);
  }
  static ChannelRef channel(int ch) {
    ChannelRef r;
    selfStringToGUID(kSimGuid, r.nvs);
    selfStringToGUID(kSimDev0, r.dev);
    r.channel = ch;
    return r;
  }
  // A framed viewer of channel ch on the upper gets `want` media frames, the
  // first a key frame (a station is logged in from the same address).
  void watch(int ch, int want) {
    Conn v;
    std::string err;
    ASSERT_TRUE(v.connect("127.0.0.1", uint16_t(upper.clientPort()), kTo, err)) << err;
    ASSERT_TRUE(v.send(liveRequest(channel(ch), 0)));
    for (int i = 0; i < want; ++i) {
      auto m = v.recv(kTo);
      ASSERT_TRUE(m) << "frame " << i << "\n" << upper.log() << lower.log();
      MediaFrame f;
      ASSERT_TRUE(parseMedia(*m, f));
      if (i == 0) {
        EXPECT_EQ(f.type, ftIFrame);
      }
    }
  }
  static auto info(uint8_t devtype, int32_t port, uint8_t sub) {
    return [=](const tRemoteCtrl& x) {
      return x.ftype == DVM_RemoteInfo && x.fdevtype == devtype && x.fport == port && x.fsubtype == sub;
    };
  }
};
}  // namespace

TEST_F(TwoServers, ViewersOfTheUpperWatchTheLowerNvsOneStreamPerLevel) {
  ASSERT_TRUE(upper.waitLog("logged in as node ")) << upper.log();
  Conn c;
  station(c);
  // Two framed viewers of the same camera, one after the other's start.
  Conn v1, v2;
  std::string err;
  for (Conn* v : {&v1, &v2}) {
    ASSERT_TRUE(v->connect("127.0.0.1", uint16_t(upper.clientPort()), kTo, err)) << err;
    ASSERT_TRUE(v->send(liveRequest(channel(1), 0)));
  }
  for (Conn* v : {&v1, &v2})
    for (int i = 0; i < 10; ++i) {
      auto m = v->recv(kTo);
      ASSERT_TRUE(m) << upper.log() << lower.log() << sim.err();
    }
  // ffprobe over RTSP on the upper, by the camera's VDID.
  Tool probe;
  ASSERT_TRUE(probe.start({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                           "-show_entries", "stream=codec_name,width,height", "-of", "default=nw=1",
                           "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/" + simVdid(1)}));
  const ToolRun pr = probe.finish(60s);
  EXPECT_EQ(pr.rc, 0) << pr.err << upper.log();
  EXPECT_NE(pr.out.find("codec_name=h264"), std::string::npos) << pr.out;
  EXPECT_NE(pr.out.find("width=640"), std::string::npos) << pr.out;
  // Every viewer of the upper shared one stream from the lower, which had
  // one from the simulator.
  EXPECT_EQ(countOf(sim.err(), "video request ch 1 stream 0"), 1u) << sim.err();
}

TEST_F(TwoServers, StatesAndAlarmInputsTravelUpAndOutputCommandsDown) {
  Conn a;
  station(a);
  ASSERT_TRUE(sim.command("report83 0 1 9 1"));  // motion alarm on channel 1
  EXPECT_TRUE(a.waitFor(info(cnInfoCam, 1, DVM_RemoteMotionAlarm), kTo)) << upper.log() << lower.log();
  ASSERT_TRUE(sim.command("input 0 1 16 1"));
  EXPECT_TRUE(a.waitFor(info(cnInfoSensorIN, 1, DVM_RemotesensorAlarmStart), kTo)) << upper.log();

  tRemoteCtrl on = makeCmd(DVM_RemoteCtrl, DVM_RemotesensorOutEnable);
  on.fdevtype = cnInfoSensorOut;
  selfStringToGUID(kSimGuid, on.fDevguid);
  selfStringToGUID(kHost0, on.fguid);
  on.fport = 1;
  on.fneedback = 1;
  ASSERT_TRUE(a.send(on));
  ASSERT_TRUE(sim.waitErr("alarm command output 1 of host 0 on obeyed", 10s)) << sim.err() << upper.log();
  // The acknowledgement comes back through both servers to the requester
  // with its own pair; the new state reaches the station.
  EXPECT_TRUE(a.waitFor([&](const tRemoteCtrl& x) { return x.ftype == DVM_RemoteCtrl && x.fcmdid == on.fcmdid; },
                        kTo));
  EXPECT_TRUE(a.waitFor(info(cnInfoSensorOut, 1, DVM_RemotesensorOutEnable), kTo));
}

TEST_F(TwoServers, TheLowerRestartingIsRecoveredWithinARetryPeriod) {
  ASSERT_TRUE(upper.waitLog("logged in as node ")) << upper.log();
  Conn before;
  station(before);
  ASSERT_NO_FATAL_FAILURE(watch(0, 5));
  EXPECT_EQ(lower.stop(), 0);
  ASSERT_TRUE(upper.waitLog(": link lost", 10s)) << upper.log();
  ASSERT_TRUE(lower.start());
  ASSERT_TRUE(lower.waitLog("client service listening on port " + std::to_string(lower.clientPort())))
      << lower.log();
  // The next reconnect attempt (one retry period at most) succeeds; the
  // limit leaves room for the login, the log writer's flush and a loaded
  // machine, but not for a retry period missed.
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return upper.log().find("link back after") != std::string::npos; },
                        std::chrono::seconds(2 * kRetry + 2)))
      << upper.log();
  const auto took = std::chrono::steady_clock::now() - back;
  RecordProperty("link_back_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Back in service: states travel up again and a viewer watches.
  Conn a;
  station(a);
  // (The lower's restored tree has no alarm hosts until its next fetch; it
  // passes their reports on all the same. Its NVS login may still be on its
  // way: the report is repeated until one arrives.)
  EXPECT_TRUE(waitUntil(
      [&] {
        sim.command("input 0 0 18");
        return a.waitFor(info(cnInfoSensorIN, 0, DVM_RemotesensorAlarmDisEnable), 1000).has_value();
      },
      15s))
      << upper.log() << lower.log();
  ASSERT_NO_FATAL_FAILURE(watch(1, 5));
}

namespace {
std::string serverGuid(const DozivoServer& s) {
  tClientDb db(s.dbFile(), "127.0.0.1");
  tclientinfo ci;
  return db.getsystem(ci) ? selfGUIDToString(ci.fguid) : std::string();
}
}  // namespace

// Two servers configured as each other's child: each skips itself in the
// other's list, and a camera of the NVS below one of them is watched through
// one stream, without a loop.
TEST(CascadeLoop, ServersThatAreEachOthersChildDoNotLoop) {
  NvsSim sim;
  ASSERT_TRUE(sim.start({"--devices", "1", "--channels", "1"}));
  DozivoServer a{"CascadeLoopA"}, b{"CascadeLoopB"};
  for (DozivoServer* s : {&a, &b}) {
    s->set("DefaultPassword", kUpperPass);
    s->set("WaitSeconds", 3);  // neither tree completes: each waits for the other
    s->listenForClients();
  }
  const std::string ga = serverGuid(a), gb = serverGuid(b);
  ASSERT_FALSE(ga.empty());
  ASSERT_NE(ga, gb);
  a.addCascade(b.clientPort(), gb, "888888", kUpperPass);
  b.addCascade(a.clientPort(), ga, "888888", kUpperPass);
  b.addNvs(sim.port());
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(a.waitLog("is this server or a server above it; skipped (cascade loop)")) << a.log();
  ASSERT_TRUE(b.waitLog("is this server or a server above it; skipped (cascade loop)")) << b.log();
  ASSERT_TRUE(a.waitLog("tree listed: ")) << a.log();
  ASSERT_TRUE(a.waitLog("client service listening on port " + std::to_string(a.clientPort()))) << a.log();

  Conn c, v;
  std::string err;
  LoginResult lr;
  ASSERT_TRUE(c.connect("127.0.0.1", uint16_t(a.clientPort()), kTo, err)) << err;
  ASSERT_TRUE(login(c, DVM_login, "888888", kUpperPass, lr, kTo, err)) << err;
  ASSERT_TRUE(v.connect("127.0.0.1", uint16_t(a.clientPort()), kTo, err)) << err;
  ChannelRef ref;
  selfStringToGUID(kSimGuid, ref.nvs);
  selfStringToGUID(kSimDev0, ref.dev);
  ASSERT_TRUE(v.send(liveRequest(ref, 0)));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(v.recv(kTo)) << a.log() << b.log();
  EXPECT_EQ(countOf(sim.err(), "video request ch 0 stream 0"), 1u) << sim.err();
}
