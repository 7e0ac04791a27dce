// The TV wall of the real dozivo, driven by dozivo-client's wall commands:
// a decoder row whose library is our recording HCNetSDK-style test library,
// a CZ big-screen controller simulator, and the NVS simulator's cameras.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "DlpSim.h"
#include "core/ClientDb.h"
#include "core/VDHelpers.h"
#include "support/DozivoServer.h"
#include "support/NvsSim.h"

using namespace dztest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

const std::string kPass = "pw1";

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Wall {
  NvsSim sim;
  dlpsim::tDlpSim dlp{{}};
  DozivoServer srv{"WallTest"};
  int port = 0;
  std::string calls;  // the test library's call log

  Wall() {
    EXPECT_TRUE(sim.start({"--devices", "1"}));
    EXPECT_TRUE(dlp.start());
    calls = srv.dir().file("decoder-calls.txt");
    ::setenv("DOZIVO_FAKE_DECODER_LOG", calls.c_str(), 1);  // inherited by the server
    srv.set("DefaultPassword", kPass);
    srv.set("DecoderLibHik", FAKE_HIK_PATH);
    srv.set("DLPControlIP", "127.0.0.1");
    srv.set("DLPControlPort", dlp.port());
    srv.set("RtspTcpPort", 18554);
    port = srv.listenForClients();
    srv.addNvs(sim.port());
    // DLPSource.ini: CZ; output 1 (0-based 0) feeds input 3.
    srv.dir().write("dlpsource.INI", "[TVWallCfg]\nDlpType=0\n[DLPSource]\nsource0=3\n[DLPDecode]\nsource0=1\n");
    tClientDb db(srv.dbFile(), "127.0.0.1");
    tNatLogin r{};
    setFieldText(r.sip, "127.0.0.1");
    setFieldText(r.suser, "admin");
    setFieldText(r.spass, "decpw");
    setFieldText(r.DevName, "decoder");
    r.port = 8000;
    r.devtype = 100 + ntdhik;
    r.ftvwallID = 1, r.fsubwnd = 2, r.fwndID = 3;
    selfStringToGUID("44454300000040008000000000000001", r.guid);
    db.addDev(r);
  }
  ~Wall() { ::unsetenv("DOZIVO_FAKE_DECODER_LOG"); }

  ToolRun client(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{binPath("dozivo-client"), "--port", std::to_string(port), "--pass", kPass};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, 20s);
  }
};

}  // namespace

TEST(TvWall, CameraOnADecoderOutputAndScreensThroughTheController) {
  Wall w;
  ASSERT_TRUE(w.srv.start());
  ASSERT_TRUE(w.srv.waitLog("client service listening on port " + std::to_string(w.port))) << w.srv.log();
  ASSERT_TRUE(w.srv.waitLog("电视墙初始化成功")) << w.srv.log();

  tGUID dev;
  selfStringToGUID(kSimDev0, dev);
  const std::string vdid = makeVDID(dev, 1);
  const ToolRun show = w.client({"wall", "show", "0", vdid});
  ASSERT_EQ(show.rc, 0) << show.err << show.out << readAll(w.calls);
  EXPECT_THAT(show.out, HasSubstr("notice 5"));
  EXPECT_THAT(show.out, HasSubstr("output 0 window 0 source -1 shows " + vdid));
  EXPECT_THAT(readAll(w.calls), HasSubstr("NET_DVR_MatrixStartDynamic_V41 7 0x01020003 size=372 mode=2 enable=1 "
                                          "url=rtsp://127.0.0.1:18554/" + vdid));
  EXPECT_THAT(readAll(w.calls), HasSubstr("NET_DVR_Login_V30 127.0.0.1:8000 user=admin pass=decpw"));
  EXPECT_THAT(w.srv.log(), ::testing::Not(HasSubstr("decpw")));

  const ToolRun info = w.client({"wall", "info"});
  ASSERT_EQ(info.rc, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("shows " + vdid));

  // Screen 7 from output 0: the controller switches window 7 to input 3.
  ASSERT_EQ(w.client({"wall", "screen", "7", "0"}).rc, 0);
  EXPECT_TRUE(waitUntil([&] { return w.dlp.windowInput(7) == 3; }, 10s));
  // A silent controller times out; the next command still works.
  w.dlp.muteNext(1);
  ASSERT_EQ(w.client({"wall", "screen", "8", "0"}).rc, 0);
  ASSERT_EQ(w.client({"wall", "screen", "9", "0"}).rc, 0);
  EXPECT_TRUE(waitUntil([&] { return w.dlp.windowInput(9) == 3; }, 10s));
  const ToolRun after = w.client({"wall", "info"});
  EXPECT_THAT(after.out, HasSubstr("screen 7 output 0"));
  EXPECT_THAT(after.out, HasSubstr("screen 9 output 0"));
  EXPECT_THAT(after.out, ::testing::Not(HasSubstr("screen 8 output")));

  const ToolRun clear = w.client({"wall", "clear", "0"});
  ASSERT_EQ(clear.rc, 0) << clear.err;
  EXPECT_THAT(readAll(w.calls), HasSubstr("NET_DVR_MatrixStopDynamic 7 0x01020003"));
  EXPECT_EQ(w.srv.stop(), 0);
}
