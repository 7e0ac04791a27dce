// The TV wall of the real dozivo, driven by dozivo-client's wall commands:
// a decoder row whose library is our recording HCNetSDK-style test library,
// a CZ big-screen controller simulator, and the NVS simulator's cameras.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "DlpSim.h"
#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/VDHelpers.h"
#include "core/wire/TvWallRecords.h"
#include "devices/NodeStore.h"
#include "support/DecoderRow.h"
#include "support/DozivoServer.h"
#include "support/Net.h"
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
  int rtspPort = freePort();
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
    srv.set("RtspTcpPort", rtspPort);
    port = srv.listenForClients();
    srv.addNvs(sim.port());
    // DLPSource.ini: CZ; output 1 (0-based 0) feeds input 3.
    srv.dir().write("dlpsource.INI", "[TVWallCfg]\nDlpType=0\n[DLPSource]\nsource0=3\n[DLPDecode]\nsource0=1\n");
    tClientDb db(srv.dbFile(), "127.0.0.1");
    dztest::addTestDecoderRow(db);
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
                                          "url=rtsp://127.0.0.1:" +
                                          std::to_string(w.rtspPort) + "/" + vdid));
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

  // A scene: camera 2 on screen 7 (fed by output 0); saved, applied (clear,
  // wait, show), deleted.
  const std::string cam2 = makeVDID(dev, 2);
  const ToolRun saved = w.client({"wall", "scene-save", "night", "7=" + cam2});
  ASSERT_EQ(saved.rc, 0) << saved.err;
  const std::string id = saved.out.substr(saved.out.rfind(' ') + 1, saved.out.size() - saved.out.rfind(' ') - 2);
  EXPECT_THAT(w.client({"wall", "scenes"}).out, HasSubstr("\"night\" windows 1"));
  ASSERT_EQ(w.client({"wall", "scene-do", id}).rc, 0);
  EXPECT_TRUE(waitUntil([&] { return readAll(w.calls).find(cam2) != std::string::npos; }, 10s)) << readAll(w.calls);
  const std::string calls = readAll(w.calls);
  EXPECT_LT(calls.rfind("NET_DVR_MatrixStopDynamic"),
            calls.find("url=rtsp://127.0.0.1:" + std::to_string(w.rtspPort) + "/" + cam2));
  EXPECT_EQ(w.client({"wall", "scene-del", id}).rc, 0);
  EXPECT_THAT(w.client({"wall", "scenes"}).out, HasSubstr("no scenes"));
  EXPECT_EQ(w.srv.stop(), 0);
}

namespace {

struct tDgram {
  std::string bytes;
  int fromPort = 0;
};

std::vector<tDgram> receive(int fd, std::chrono::milliseconds span) {
  std::vector<tDgram> out;
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char b[65536];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n > 0) out.push_back({std::string(b, size_t(n)), ntohs(from.sin_port)});
  }
  return out;
}

// H.264 out of RTP (single NAL units, STAP-A, FU-A) as an Annex-B stream.
std::string depacketise(const std::vector<tDgram>& pkts) {
  std::string out;
  const std::string sc("\0\0\0\1", 4);
  for (const tDgram& d : pkts) {
    const auto* p = reinterpret_cast<const uint8_t*>(d.bytes.data());
    size_t n = d.bytes.size();
    if (n < 13) continue;
    size_t h = 12 + 4 * (p[0] & 0x0F);
    if (p[0] & 0x10) {
      if (n < h + 4) continue;
      h += 4 + 4 * ((p[h + 2] << 8) | p[h + 3]);
    }
    if (n <= h) continue;
    p += h, n -= h;
    const int type = p[0] & 0x1F;
    if (type >= 1 && type <= 23) {
      out += sc + std::string(reinterpret_cast<const char*>(p), n);
    } else if (type == 24) {
      for (size_t i = 1; i + 2 <= n;) {
        const size_t len = size_t(p[i] << 8 | p[i + 1]);
        if (i + 2 + len > n) break;
        out += sc + std::string(reinterpret_cast<const char*>(p + i + 2), len);
        i += 2 + len;
      }
    } else if (type == 28 && n > 2) {
      if (p[1] & 0x80) out += sc + char((p[0] & 0xE0) | (p[1] & 0x1F));
      out += std::string(reinterpret_cast<const char*>(p + 2), n - 2);
    }
  }
  return out;
}

}  // namespace

// A pushed output (decoder type 1): the camera's live stream reaches the
// card's address from local port 12000 + output, and ffprobe decodes it, as
// RTP and (pushstream = 1) as MPEG-TS. Clearing the output stops it.
class TvWallPush : public ::testing::TestWithParam<bool> {};

TEST_P(TvWallPush, PushedStreamDecodesInFfprobe) {
  if (!onPath("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  const bool ts = GetParam();
  const int rx = udpBind(0);
  ASSERT_GE(rx, 0);
  NvsSim sim;
  ASSERT_TRUE(sim.start({"--devices", "1"}));
  DozivoServer srv("WallPush");
  srv.set("DefaultPassword", kPass);
  srv.set("pushstream", ts ? 1 : 0);
  const int port = srv.listenForClients();
  srv.addNvs(sim.port());
  {
    tClientDb db(srv.dbFile(), "127.0.0.1");
    tNatLogin r{};
    setFieldText(r.sip, "127.0.0.1");
    setFieldText(r.DevName, "pushed");
    r.port = uint32_t(udpPortOf(rx));
    r.devtype = 100 + ntdOMATE;
    selfStringToGUID("44454300000040008000000000000002", r.guid);
    tNodeStore(db.conn()).addDev(r);
  }
  if (ts) {  // the packer travels with the server, in VDDecode/ of its run directory
    std::filesystem::create_directories(srv.dir().file("VDDecode"));
    std::filesystem::copy_file(std::string(DOZIVO_BIN_DIR) + "/VDDecode/libVDTSENPack.so",
                               srv.dir().file("VDDecode/libVDTSENPack.so"));
  }
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(srv.waitLog("client service listening on port " + std::to_string(port))) << srv.log();
  tGUID dev;
  selfStringToGUID(kSimDev0, dev);
  const std::string vdid = makeVDID(dev, 0);
  auto client = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{binPath("dozivo-client"), "--port", std::to_string(port), "--pass", kPass};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, 20s);
  };
  const ToolRun show = client({"wall", "show", "0", vdid});
  ASSERT_EQ(show.rc, 0) << show.err << srv.log();
  const auto got = receive(rx, 4s);
  ASSERT_GT(got.size(), 10u) << srv.log();
  EXPECT_EQ(got.front().fromPort, 12000);
  EXPECT_TRUE(srv.waitLog("StartPutOutStream(IP:127.0.0.1--Port:" + std::to_string(udpPortOf(rx))));

  TempDir tmp("dzpush");
  std::string file;
  if (ts) {
    for (const auto& d : got) file += d.bytes;
  } else {
    file = depacketise(got);
  }
  tmp.write(ts ? "out.ts" : "out.h264", file);
  const ToolRun probe =
      runTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
               "stream=codec_name,nb_read_frames", "-of", "csv=p=0", tmp.file(ts ? "out.ts" : "out.h264")},
              30s);
  EXPECT_THAT(probe.out, HasSubstr("h264,")) << probe.err;
  EXPECT_THAT(probe.out, ::testing::Not(HasSubstr("h264,0\n")));

  ASSERT_EQ(client({"wall", "clear", "0"}).rc, 0);
  receive(rx, 500ms);  // what was under way
  EXPECT_LT(receive(rx, 1500ms).size(), 3u);
  ::close(rx);
  EXPECT_EQ(srv.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(RtpAndTs, TvWallPush, ::testing::Bool());
