// The linkage control server of the real dozivo, driven by dozivo-linkage:
// the NVS simulator's cameras (SIP ids mapped), a decoder row on our
// recording HCNetSDK-style test library, a CZ big-screen controller
// simulator, the replay server on the settings row's RTSP port, ffprobe as
// the player and dozivo-linkage listen as the notification server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "DlpSim.h"
#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/VDHelpers.h"
#include "core/wire/TvWallRecords.h"
#include "linkage/LinkageText.h"
#include "support/DecoderRow.h"
#include "support/DozivoServer.h"
#include "support/Net.h"
#include "support/NvsSim.h"
#include "tvwall/WallStore.h"

using namespace dztest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

const char* kSip0 = "34020000001310000001";
const char* kSip1 = "34020000001310000002";

struct Linkage {
  NvsSim sim;
  dlpsim::tDlpSim dlp{{}};
  DozivoServer srv{"LinkageTest"};
  int port = freePort();
  int sinkPort = freePort();
  int rtspPort = freePort();
  int rtspTcpPort = freePort();
  std::string calls;

  Linkage() {
    EXPECT_TRUE(sim.start({"--devices", "1", "--channels", "4", "--record-seconds", "2"}));
    EXPECT_TRUE(dlp.start());
    calls = srv.dir().file("decoder-calls.txt");
    ::setenv("DOZIVO_FAKE_DECODER_LOG", calls.c_str(), 1);  // inherited by the server
    srv.set("ListenPort", port);
    srv.set("MSIP", "127.0.0.1");
    srv.set("MSPort", sinkPort);
    srv.set("DecoderLibHik", FAKE_HIK_PATH);
    srv.set("DLPControlIP", "127.0.0.1");
    srv.set("DLPControlPort", dlp.port());
    srv.set("RtspTcpPort", rtspTcpPort);
    srv.set("RtspUdpPortBase", freeUdpBase(16));
    srv.set("RtspTcpSlots", 16);
    srv.set("RtspReplayUdpPortBase", freePort() & ~1);
    srv.listenForClients();
    srv.addNvs(sim.port());
    srv.mapSipId(simVdid(0), "cam0", kSip0);
    srv.mapSipId(simVdid(1), "cam1", kSip1);
    // CZ controller (window i shows input i + 1 at first); input 3 is fed
    // by decoder output 1 (0-based 0), so window 2 shows output 0.
    srv.dir().write(
        "DLPSource.ini",
        "[TVWallCfg]\nDlpType=0\n[DLPSource]\nsource0=3\n[DLPDecode]\nsource0=1\n[Monitor]\nMonitorId=4,7,-1\n");
    tClientDb db(srv.dbFile(), "127.0.0.1");
    tclientinfo ci;
    if (db.sys().getsystem(ci)) {
      ci.frtspenable = 1;
      ci.frtspport = uint16_t(rtspPort);
      db.sys().UPdatesystem(ci);
    }
    tTVWall wall{};
    wall.frow = 3;
    wall.frol = 4;
    tWallStore(db.conn()).updateTVWall(wall);
    dztest::addTestDecoderRow(db);
  }
  ~Linkage() { ::unsetenv("DOZIVO_FAKE_DECODER_LOG"); }

  bool start() {
    return srv.start() && srv.waitLog("linkage server listening on 127.0.0.1:" + std::to_string(port)) &&
           srv.waitLog("电视墙初始化成功");
  }
  ToolRun send(const std::string& msg, long split = 0) const {
    std::vector<std::string> argv{binPath("dozivo-linkage"), "--port", std::to_string(port)};
    if (split) argv.insert(argv.end(), {"--split", std::to_string(split)});
    argv.push_back(msg);
    return runTool(argv, 30s);
  }
};

std::string ctl(const std::string& inner) {
  return "<Control>\r\n" + inner + "</Control>";
}
std::string answerOf(const std::string& element) {
  return "<Action>\r\n" + element + "</Action>\n";
}

}  // namespace

TEST(Linkage, WallCommandsReachTheDecoderAndTheController) {
  Linkage l;
  ASSERT_TRUE(l.start()) << l.srv.log();

  // Window 2 is fed by decoder output 0: the camera goes there.
  const std::string sw =
      ctl("<Variable>SwitchMonitor</Variable>\r\n<CCTV>" + std::string(kSip1) + "</CCTV>\r\n<Monitor>2</Monitor>\r\n");
  const ToolRun r = l.send(sw, 20);  // split over two writes
  ASSERT_EQ(r.rc, 0) << r.err << l.srv.log();
  EXPECT_EQ(r.out, answerOf("<Control>\r\n<Variable>SwitchMonitor</Variable>\r\n<Result>1</Result>\r\n\r\n<CCTV>" +
                            std::string(kSip1) + "</CCTV>\r\n<Monitor>2</Monitor>\r\n</Control>\r\n"));
  EXPECT_THAT(readFile(l.calls), HasSubstr("NET_DVR_MatrixStartDynamic_V41 7 0x01020003 size=372 mode=2 enable=1 "
                                           "url=rtsp://127.0.0.1:" +
                                           std::to_string(l.rtspTcpPort) + "/" + simVdid(1)));

  // What the wall shows: window 2 (output 0) shows the camera.
  const ToolRun info = l.send(ctl("<Variable>GetCCTVInfo</Variable><Monitor>2</Monitor>"));
  ASSERT_EQ(info.rc, 0) << info.err;
  EXPECT_EQ(info.out, answerOf("<Request>\r\n<Variable>GetCCTVInfo</Variable>\r\n<Monitor>\r\n<ID>2</ID>\r\n<CCTV>" +
                               std::string(kSip1) +
                               "</CCTV>\r\n<SizeX>1</SizeX>\r\n<SizeY>1</SizeY>\r\n</Monitor>\r\n"
                               "</Request>\r\n"));

  // A block of 2 x 2 screens from window 5's cell (column 1, row 1 of 4 columns).
  const ToolRun g = l.send(ctl("<Variable>group</Variable><Monitor>5</Monitor><SizeX>2</SizeX><SizeY>2</SizeY>"));
  EXPECT_EQ(g.out, answerOf("<Control>\r\n<Variable>group</Variable>\r\n<Result>1</Result>\r\n<Monitor>5</Monitor>"
                            "<SizeX>2</SizeX><SizeY>2</SizeY></Control>\r\n"));
  std::string moved;
  for (const std::string& c : l.dlp.commands())
    if (c.rfind("<move", 0) == 0) moved = c;
  // left = PIX_X, top = PIX_Y, right = 3 x PIX_X, bottom = 3 x PIX_Y (the
  // controller's edges are inclusive).
  EXPECT_EQ(moved, "<move, 5, 6, 0, 0, 0, 0, 1920, 1080, 5759, 3239>");

  // Out of range and unknown: R 0; no block: the empty document.
  EXPECT_THAT(
      l.send(ctl("<Variable>SwitchMonitor</Variable><CCTV>" + std::string(kSip1) + "</CCTV><Monitor>60</Monitor>")).out,
      HasSubstr("<Result>0</Result>"));
  EXPECT_EQ(l.send("hello").out, answerOf(""));
  EXPECT_EQ(l.srv.stop(), 0);
}

// QueryFiles finds the simulator's recordings; PlayFile hands out the
// replay address; ffprobe decodes it.
TEST(Linkage, QueryFilesThenPlayFileDecodesInFfprobe) {
  if (!onPath("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  Linkage l;
  ASSERT_TRUE(l.start()) << l.srv.log();
  ASSERT_TRUE(l.srv.waitLog("data over"));
  const double now = nowDateTime();
  const std::string q =
      ctl("<Variable>QueryFiles</Variable><BeginTime>" + linkage::clockText(now - 30.0 / 86400) +
          "</BeginTime><EndTime>" + linkage::clockText(now - 20.0 / 86400) + "</EndTime><CCTV>" + kSip0 + "</CCTV>");
  const ToolRun found = l.send(q);
  ASSERT_EQ(found.rc, 0) << found.err;
  ASSERT_THAT(found.out, HasSubstr("<Result>1</Result>")) << found.out << l.srv.log() << l.sim.err();
  const std::string first = "<Name>" + std::string(kSimDev0) + "_00_00.h264</Name>";
  ASSERT_THAT(found.out, HasSubstr(first));

  const ToolRun play = l.send(ctl("<Variable>PlayFile</Variable><FileName>" + std::string(kSimDev0) +
                                  "_00_00.h264</FileName><TransType>RTSP</TransType>"));
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(l.rtspPort) + "/Record/" + kSimDev0 + "_00_00.h264";
  ASSERT_EQ(play.out, answerOf("<Control>\r\n<Variable>PlayFile</Variable>\r\n<Result>1</Result>\r\n<VideoUrl>" + url +
                               "</VideoUrl>\r\n<PlayHandle>0</PlayHandle>\r\n<FileName>" + kSimDev0 +
                               "_00_00.h264</FileName><TransType>RTSP</TransType></Control>\r\n"));
  const ToolRun probe =
      runTool({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-count_frames", "-select_streams", "v:0",
               "-show_entries", "stream=codec_name,nb_read_frames", "-of", "default=nw=1", url},
              60s);
  EXPECT_EQ(probe.rc, 0) << probe.err << l.srv.log();
  EXPECT_THAT(probe.out, HasSubstr("codec_name=h264"));
  EXPECT_THAT(probe.out, HasSubstr("nb_read_frames="));
  EXPECT_EQ(l.srv.stop(), 0);
}

// A channel's state change becomes a notice at MSIP:MSPort; the sink is down
// at first and the notice waits for it.
TEST(Linkage, StateChangeReachesTheSinkWhenItComesUp) {
  Linkage l;
  ASSERT_TRUE(l.start()) << l.srv.log();
  ASSERT_TRUE(l.srv.waitLog("data over"));
  ASSERT_TRUE(l.sim.command("lost 0 1 1"));
  ASSERT_TRUE(l.sim.command("report89 0 1"));  // device on-line, channel 1 lost
  ASSERT_TRUE(l.sim.waitErr("sent report 89"));
  std::this_thread::sleep_for(500ms);  // tried and failed meanwhile
  TempDir d("dzsink");
  Process sink;
  ASSERT_TRUE(sink.start({binPath("dozivo-linkage"), "listen", std::to_string(l.sinkPort), "--count", "2"},
                         d.file("out.txt"), d.file("err.txt")));
  ASSERT_TRUE(waitUntil([&] { return readFile(d.file("out.txt")).find("<STATE>0</STATE>") != std::string::npos; }, 10s))
      << readFile(d.file("out.txt")) << l.srv.log();
  const std::string out = readFile(d.file("out.txt"));
  EXPECT_THAT(out, HasSubstr("<Action>\r\n<Reback>\r\n<Variable>cctvState</Variable>\r\n<CCTV>" + std::string(kSip1) +
                             "</CCTV>\r\n<STATE>0</STATE>\r\n<UPDATETIME>"));
  // Channel 0 did not change: nothing is told about it.
  EXPECT_THAT(out, ::testing::Not(HasSubstr(kSip0)));
  // The device goes off-line: channel 0 changes now (channel 1 was off already).
  ASSERT_TRUE(l.sim.command("report89 0 0"));
  EXPECT_TRUE(waitUntil(
      [&] {
        return readFile(d.file("out.txt")).find("<CCTV>" + std::string(kSip0) + "</CCTV>\r\n<STATE>0</STATE>") !=
               std::string::npos;
      },
      10s))
      << readFile(d.file("out.txt"));
  sink.stop(5s);
  EXPECT_EQ(l.srv.stop(), 0);
}
