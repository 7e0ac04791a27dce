// Two instances of the server on loopback, the upper logged into the lower as
// a cascaded server, the lower logged into the NVS simulator. Stations,
// framed viewers and ffprobe on the upper watch and command what the lower's
// NVS has; the lower restarting is recovered from within a retry period.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ClientLib.h"
#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"
#include "support/DecoderRow.h"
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
constexpr int kRetry = 2;                                   // the upper's ConnectRetrySeconds

struct TwoServers : ::testing::Test {
  NvsSim sim;
  DozivoServer lower{"CascadeLower"}, upper{"CascadeUpper"};
  int rtspPort = freePort();
  int consolePort = freePort();  // the upper's console (its /metrics)
  // Runs before the servers start (more rows or keys).
  virtual void beforeStart() {}
  void SetUp() override {
    ASSERT_TRUE(
        sim.start({"--devices", "1", "--channels", "2", "--alarm-hosts", "1", "--inputs", "2", "--outputs", "2"}));
    lower.set("DefaultPassword", kLowerPass);
    lower.listenForClients();
    lower.addNvs(sim.port());
    upper.set("DefaultPassword", kUpperPass);
    upper.set("ConnectRetrySeconds", kRetry);
    upper.set("RtspTcpPort", rtspPort);
    upper.listenForClients();
    upper.addCascade(lower.clientPort(), kRowGuid, "888888", kLowerPass);
    upper.set("ConsolePort", consolePort);
    beforeStart();
    ASSERT_TRUE(lower.start());
    ASSERT_TRUE(lower.waitLog("client service listening on port " + std::to_string(lower.clientPort()))) << lower.log();
    ASSERT_TRUE(lower.waitLog("alarm hosts 1")) << lower.log();
    ASSERT_TRUE(upper.start());
    // The upper's tree is complete once the child's tree is listed.
    ASSERT_TRUE(upper.waitLog("tree listed: ")) << upper.log() << lower.log();
    ASSERT_TRUE(upper.waitLog("client service listening on port " + std::to_string(upper.clientPort()))) << upper.log();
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

// dozivo-client on the upper lists the lower server's NVS below it and
// finds and plays its cameras by VDID.
TEST_F(TwoServers, TheCommandLineClientListsAndPlaysCamerasBelowTheLowerServer) {
  ASSERT_TRUE(upper.waitLog("logged in as node ")) << upper.log();
  const auto client = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{binPath("dozivo-client"), "--port", std::to_string(upper.clientPort()), "--pass",
                                  kUpperPass};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, 30s);
  };
  const ToolRun tree = client({"tree"});
  ASSERT_EQ(tree.rc, 0) << tree.err;
  EXPECT_THAT(tree.out, ::testing::HasSubstr("  kind 8  ")) << tree.out;
  EXPECT_THAT(tree.out, ::testing::HasSubstr("\n  node " + std::string(kSimGuid) + "  kind 7")) << tree.out;
  EXPECT_THAT(tree.out, ::testing::HasSubstr("\n      " + simVdid(1) + "  ")) << tree.out;
  const ToolRun live = client({"live", simVdid(1), "--frames", "5", "--out", upper.dir().file("v.h264")});
  EXPECT_EQ(live.rc, 0) << live.err << upper.log();
  EXPECT_GT(upper.dir().read("v.h264").size(), 1000u);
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
  EXPECT_TRUE(a.waitFor([&](const tRemoteCtrl& x) { return x.ftype == DVM_RemoteCtrl && x.fcmdid == on.fcmdid; }, kTo));
  EXPECT_TRUE(a.waitFor(info(cnInfoSensorOut, 1, DVM_RemotesensorOutEnable), kTo));
}

// /metrics of the upper counts the stream of a camera of the lower's NVS
// (an NVS session below a cascaded server) and its viewer.
TEST_F(TwoServers, MetricsCountTheStreamsOfNvsSessionsBelowALowerServer) {
  ASSERT_TRUE(upper.waitLog("logged in as node ")) << upper.log();
  Conn c;
  station(c);
  Conn v;
  std::string err;
  ASSERT_TRUE(v.connect("127.0.0.1", uint16_t(upper.clientPort()), kTo, err)) << err;
  ASSERT_TRUE(v.send(liveRequest(channel(1), 0)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(v.recv(kTo)) << upper.log();
  const ToolRun m =
      runTool({"/usr/bin/curl", "-s", "http://127.0.0.1:" + std::to_string(consolePort) + "/metrics"}, 20s);
  ASSERT_EQ(m.rc, 0) << m.err;
  EXPECT_THAT(m.out, ::testing::HasSubstr("\ndozivo_live_streams_running 1\n")) << m.out;
  EXPECT_THAT(m.out, ::testing::HasSubstr("\ndozivo_live_viewers{kind=\"framed\"} 1\n")) << m.out;
  EXPECT_THAT(m.out, ::testing::MatchesRegex("(.|\n)*\ndozivo_live_frames_received_total [1-9][0-9]*\n(.|\n)*"))
      << m.out;
}

TEST_F(TwoServers, TheLowerRestartingIsRecoveredWithinARetryPeriod) {
  ASSERT_TRUE(upper.waitLog("logged in as node ")) << upper.log();
  Conn before;
  station(before);
  ASSERT_NO_FATAL_FAILURE(watch(0, 5));
  EXPECT_EQ(lower.stop(), 0);
  ASSERT_TRUE(upper.waitLog(": link lost", 10s)) << upper.log();
  ASSERT_TRUE(lower.start());
  ASSERT_TRUE(lower.waitLog("client service listening on port " + std::to_string(lower.clientPort()))) << lower.log();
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
  return db.sys().getsystem(ci) ? selfGUIDToString(ci.fguid) : std::string();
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

namespace {
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The lower server has a TV wall: one decoder row served by our recording
// test library. The upper has none of its own.
struct TwoServersWall : TwoServers {
  std::string calls;
  void beforeStart() override {
    calls = lower.dir().file("decoder-calls.txt");
    ::setenv("DOZIVO_FAKE_DECODER_LOG", calls.c_str(), 1);  // inherited by the lower
    lower.set("DecoderLibHik", FAKE_HIK_PATH);
    tClientDb db(lower.dbFile(), "127.0.0.1");
    dztest::addTestDecoderRow(db);
  }
  void TearDown() override { ::unsetenv("DOZIVO_FAKE_DECODER_LOG"); }
  // dozivo-client on the upper.
  ToolRun client(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{binPath("dozivo-client"), "--port", std::to_string(upper.clientPort()), "--pass",
                                  kUpperPass};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, 20s);
  }
  bool called(const std::string& what) const {
    return waitUntil([&] { return readAll(calls).find(what) != std::string::npos; }, 10s);
  }
};
}  // namespace

// The lower's decoder output appears on the upper's wall; a station of the
// upper shows a camera there (the lower's decoder library gets the call and
// the upper's wall follows), clears it, and applies a scene of the upper
// whose screen is fed by that output: clear, then show, both relayed down.
TEST_F(TwoServersWall, TheUpperDrivesTheLowerServersOutputsAndScenes) {
  ASSERT_TRUE(upper.waitLog("TV wall of lower server ")) << upper.log() << lower.log();
  tGUID dev;
  selfStringToGUID(kSimDev0, dev);
  Conn c;
  station(c);

  tRemoteCtrl show = makeCmd(DVM_NatCode, DVM_NatCodeScreenLinkSur);
  show.fdevtype = 0;  // the upper's output 0: the lower's output 0
  show.fguid = dev;
  show.fport = 1;
  ASSERT_TRUE(c.send(show));
  EXPECT_TRUE(called("NET_DVR_MatrixStartDynamic_V41")) << readAll(calls) << upper.log() << lower.log();
  EXPECT_THAT(readAll(calls), ::testing::HasSubstr("/" + simVdid(1)));
  // The upper's stations are told with the output's number on the upper.
  EXPECT_TRUE(c.waitFor(
      [](const tRemoteCtrl& x) {
        return x.ftype == DVM_NatCode && x.fsubtype == DVM_NatCodeScreenLinkSur && x.fdata == 0;
      },
      kTo))
      << upper.log();
  EXPECT_THAT(client({"wall", "info"}).out, ::testing::HasSubstr("output 0 window 0 source -1 shows " + simVdid(1)));

  tRemoteCtrl clear = makeCmd(DVM_NatCode, DVM_NatCodeScreenLinkSurClear);
  clear.fdevtype = 0;
  ASSERT_TRUE(c.send(clear));
  EXPECT_TRUE(called("NET_DVR_MatrixStopDynamic")) << readAll(calls) << upper.log();

  // A scene of the upper: screen 3 fed by output 0, camera 0 there.
  tRemoteCtrl screen = makeCmd(DVM_NatCode, DVM_NatCodeScreenLinkOutPut);
  screen.fdevtype = 3;
  screen.fport = 0;
  ASSERT_TRUE(c.send(screen));
  tRDScense sc;
  setFieldText(sc.fname, "relay");
  sc.fdiv = sc.fport = 1;
  tRDScenseDetil d;
  d.fdivid = 3;
  d.fguid = dev;
  d.fport = 0;
  std::vector<uint8_t> payload(tRDScense::kSize + tRDScenseDetil::kSize);
  wireEncode(sc, payload.data());
  wireEncode(d, payload.data() + tRDScense::kSize);
  ASSERT_TRUE(c.send(makeCmd(DVM_TVSences, DVM_TVSencesSave), payload.data(), payload.size()));
  auto saved =
      c.waitFor([](const tRemoteCtrl& x) { return x.ftype == DVM_TVSences && x.fsubtype == DVM_TVSencesUpdate; }, kTo);
  ASSERT_TRUE(saved && saved->dataLen() >= tRDScense::kSize);
  std::memcpy(&sc, saved->data(), tRDScense::kSize);
  const size_t before = readAll(calls).size();
  tRemoteCtrl apply = makeCmd(DVM_TVSences, DVM_TVSencesDo);
  apply.fport = sc.fid;
  ASSERT_TRUE(c.send(apply));
  ASSERT_TRUE(called("/" + simVdid(0))) << readAll(calls) << upper.log();
  const std::string applied = readAll(calls).substr(before);
  EXPECT_LT(applied.find("NET_DVR_MatrixStopDynamic"), applied.find("/" + simVdid(0))) << applied;
}
