// Recorded replay through the real dozivo and the simulator's recordings:
// searches and replays with the command-line client piped into ffprobe,
// play controls relayed downstream (and nothing else), the replay
// connection released with its client, and the settings row's RTSP port
// (live channels over UDP there, a port that cannot be bound).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <thread>

#include "ClientLib.h"
#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "support/DozivoServer.h"
#include "support/Net.h"
#include "support/NvsSim.h"

using namespace dztest;
using namespace dzclient;
using namespace std::chrono_literals;

namespace {
const std::string kPass = "pw1";
const std::string kVdid0 = std::string(kSimDev0) + "000000";
constexpr int kTo = 8000;
constexpr int kRecordSeconds = 3;  // each simulated recording: 3 s of the 25 fps clip

struct Server : DozivoServer {
  int port;
  int rtspPort = 0;
  explicit Server(bool rtsp = false, int fixedRtspPort = 0) : DozivoServer("ReplayTest") {
    set("DefaultPassword", kPass);
    port = listenForClients();
    if (rtsp) {
      rtspPort = fixedRtspPort ? fixedRtspPort : freePort();
      tClientDb db(dbFile(), "127.0.0.1");
      tclientinfo ci;
      if (db.sys().getsystem(ci)) {
        ci.frtspenable = 1;
        ci.frtspport = uint16_t(rtspPort);
        db.sys().UPdatesystem(ci);
      }
      set("RtspReplayUdpPortBase", freePort() & ~1);
    }
  }
  bool ready() const { return waitLog("client service listening on port " + std::to_string(port)); }
};

struct Running {
  NvsSim sim;
  Server srv;
  explicit Running(bool rtsp = false, int fixedRtspPort = 0) : srv(rtsp, fixedRtspPort) {
    EXPECT_TRUE(sim.start({"--devices", "1", "--record-seconds", std::to_string(kRecordSeconds)}));
    srv.addNvs(sim.port());
  }
  bool start() { return srv.start() && srv.ready() && srv.waitLog("data over"); }
  std::vector<std::string> client(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{binPath("dozivo-client"), "--port", std::to_string(srv.port), "--pass", kPass};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

std::string shellQuote(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += "'" + a + "' ";
  return s;
}

}  // namespace

// Search in both record forms, then replay a file through the framed
// client into ffprobe: the whole recording decodes and the client stops at
// the "EOF" frame.
TEST(Replay, SearchAndReplayThroughTheClientIntoFfprobe) {
  Running r;
  ASSERT_TRUE(r.start()) << r.srv.log();

  // One fixed window for both searches: 20 s a minute ago.
  auto when = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(b);
  };
  const std::time_t t0 = std::time(nullptr) - 60;
  const std::string from = when(t0), to = when(t0 + 20);
  const ToolRun full = runTool(r.client({"search", kVdid0, "--from", from, "--to", to}), 20s);
  ASSERT_EQ(full.rc, 0) << full.err << r.srv.log();
  // 20 s of 3-s files: 7 or 8 depending on the grid.
  const size_t files = countOf(full.out, ".dav");
  EXPECT_GE(files, 7u) << full.out;
  EXPECT_LE(files, 8u) << full.out;
  EXPECT_NE(full.out.find("ch01_"), std::string::npos) << full.out;
  const ToolRun shortForm = runTool(r.client({"search", kVdid0, "--from", from, "--to", to, "--short"}), 20s);
  ASSERT_EQ(shortForm.rc, 0) << shortForm.err;
  EXPECT_EQ(countOf(shortForm.out, ".dav"), files) << shortForm.out;
  EXPECT_NE(r.sim.err().find("form 312"), std::string::npos);

  // dozivo-client replay ... | ffprobe -
  const std::string cmd = shellQuote(r.client({"replay", kVdid0, "--from", "now-20", "--index", "1"})) +
                          "| /usr/bin/ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=codec_name,nb_read_frames -of default=nw=1 -";
  const ToolRun probe = runTool({"/bin/sh", "-c", cmd}, 60s);
  EXPECT_EQ(probe.rc, 0) << probe.err;
  EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out << probe.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(probe.out, m, std::regex("nb_read_frames=(\\d+)"))) << probe.out;
  const int frames = std::stoi(m[1]);
  EXPECT_GE(frames, kRecordSeconds * 25 - 5) << probe.out;
  EXPECT_LE(frames, kRecordSeconds * 25 + 5) << probe.out;
  EXPECT_NE(probe.err.find("end of recording"), std::string::npos) << probe.err;
  EXPECT_TRUE(r.sim.waitErr("ended (EOF)")) << r.sim.err();
}

// Play controls reach the downstream replay connection byte for byte;
// anything else the client sends there stays with the server; closing the
// client ends the replay downstream.
TEST(Replay, PlayControlsRelayedOtherMessagesNotAndCloseReleases) {
  Running r;
  ASSERT_TRUE(r.start()) << r.srv.log();

  // The command-line client: fast 2 at the start, a pause, a seek.
  const ToolRun run = runTool(
      r.client({"replay", kVdid0, "--from", "now-20", "--index", "1", "--fast", "2", "--pause-at", "10", "--pause-ms",
                "300", "--seek-at", "20", "--seek-to", "now-30", "--out", r.srv.dir().file("r.h264")}),
      60s);
  EXPECT_EQ(run.rc, 0) << run.err << r.srv.log();
  const std::string sim = r.sim.err();
  EXPECT_NE(sim.find(": fast 2"), std::string::npos) << sim;
  EXPECT_NE(sim.find(": pause"), std::string::npos) << sim;
  EXPECT_NE(sim.find(": play"), std::string::npos) << sim;
  EXPECT_NE(sim.find(": seek "), std::string::npos) << sim;
  EXPECT_EQ(r.srv.dir().read("r.h264").substr(0, 4), std::string("\0\0\0\1", 4));

  // By hand: a command record on the replay connection goes nowhere.
  Conn c, v;
  std::string err;
  ASSERT_TRUE(c.connect("127.0.0.1", uint16_t(r.srv.port), kTo, err)) << err;
  LoginResult lr;
  ASSERT_TRUE(login(c, DVM_login, "888888", kPass, lr, kTo, err)) << err;
  ChannelRef ref;
  ASSERT_TRUE(findChannel(c, lr.info.fguid, kVdid0, ref, kTo, err)) << err;
  std::vector<RecordFile> files;
  double from = 0, to = 0;
  ASSERT_TRUE(parseWhen("now-60", from) && parseWhen("now-10", to));
  ASSERT_TRUE(searchRecords(c, ref, from, to, false, files, kTo, err)) << err;
  ASSERT_FALSE(files.empty());
  ASSERT_TRUE(v.connect("127.0.0.1", uint16_t(r.srv.port), kTo, err)) << err;
  const Bytes req = replayRequest(ref, files[0].file, 0, 0);
  ASSERT_TRUE(v.sendPayload(req.data(), req.size()));
  auto first = v.recv(kTo);
  ASSERT_TRUE(first) << r.srv.log() << r.sim.err();
  tRemoteCtrl ctrl = makeCmd(DVM_RemoteCtrl, DVM_RemoteCap);
  ctrl.fguid = ref.dev;
  ASSERT_TRUE(v.send(ctrl));
  const uint8_t pause[1] = {DVM_PlayPause};
  ASSERT_TRUE(v.sendPayload(pause, 1));
  EXPECT_TRUE(waitUntil([&] { return countOf(r.sim.err(), ": pause") == 2; }, 5s)) << r.sim.err();
  EXPECT_EQ(r.sim.err().find("received cmd 82"), std::string::npos) << r.sim.err();
  // The client leaves: its replay connection downstream goes.
  v.close();
  EXPECT_TRUE(waitUntil([&] { return countOf(r.sim.err(), "stopped after") >= 1; }, 5s)) << r.sim.err();
}

// The settings row's RTSP port serves live channels too; a UDP SETUP is
// served over UDP (a player that asked for UDP gets no interleaved data).
TEST(Replay, SettingsRowRtspPortServesLiveOverUdp) {
  Running r(true);
  ASSERT_TRUE(r.start()) << r.srv.log();
  ASSERT_TRUE(r.srv.waitLog("RTSP replay server listening on port " + std::to_string(r.srv.rtspPort))) << r.srv.log();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(r.srv.rtspPort) + "/" + kVdid0;
  for (const char* tr : {"udp", "tcp"}) {
    const ToolRun probe = runTool(
        {"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", tr, "-select_streams", "v:0", "-count_frames",
         "-read_intervals", "%+#25", "-show_entries", "stream=codec_name,nb_read_frames", "-of", "default=nw=1", url},
        40s);
    EXPECT_EQ(probe.rc, 0) << tr << "\n" << probe.err << r.srv.log();
    EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << tr << "\n" << probe.out << probe.err;
  }
}

// 554 needs privileges: a port that cannot be bound is reported clearly
// and the client port still serves.
TEST(Replay, RtspPortThatCannotBeBoundIsReportedAndTheClientPortServes) {
  // Hold a port so the server cannot have it.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  Running r(true, port);
  r.srv.set("ClientBindIP", "127.0.0.1");
  ASSERT_TRUE(r.start()) << r.srv.log();
  EXPECT_TRUE(r.srv.waitLog("RTSP replay port " + std::to_string(port) + " could not be opened")) << r.srv.log();
  EXPECT_NE(r.srv.log().find("CAP_NET_BIND_SERVICE"), std::string::npos);
  const ToolRun info = runTool(r.client({"info"}), 20s);
  EXPECT_EQ(info.rc, 0) << info.err;
  ::close(held);
}
