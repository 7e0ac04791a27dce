// Standard cameras through the real server: GStreamer's RTSP server
// (tests/support/rtsp_camera.py) is the camera, dozivo-addcam adds its row,
// and real players watch it by VDID: ffprobe over our RTSP (H.264, H.265, a
// camera behind Digest) and over HLS. A camera that dies takes its channel
// off-line with the outage line, and comes back by itself when it restarts.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "support/DozivoServer.h"
#include "support/Net.h"
#include "support/Process.h"
#include "support/RtspCamera.h"
#include "unit/web/WebTestClient.h"

using namespace dztest;

namespace {

const char* kAdminPass = "cam-test-pw";

using Camera = RtspCamera;

// dozivo-addcam with the password on stdin; the new device's GUID (its
// output's last line), "" on failure.
std::string addCam(const DozivoServer& srv, const std::string& name, const std::string& url,
                   const std::vector<std::string>& more = {}, const std::string& pass = "") {
  std::vector<std::string> argv = {binPath("dozivo-addcam"), "--dir", srv.dir().dir(), "--name", name, "--url", url};
  argv.insert(argv.end(), more.begin(), more.end());
  if (!pass.empty()) argv.push_back("--pass-stdin");
  TempDir out;
  Process p;
  if (!p.start(argv, out.file("out.txt"), out.file("err.txt"), true)) return {};
  if (!pass.empty()) p.writeLine(pass);
  p.closeStdin();
  if (p.wait(20s) != 0) return {};
  std::string o = readFile(out.file("out.txt"));
  while (!o.empty() && o.back() == '\n') o.pop_back();
  const auto nl = o.rfind('\n');
  return nl == std::string::npos ? o : o.substr(nl + 1);
}

struct Server : DozivoServer {
  int rtspPort = freePort();
  int consolePort = freePort();
  int clientPort = 0;
  Server() : DozivoServer("CamTest") {
    clientPort = listenForClients();
    set("RtspTcpPort", rtspPort);
    set("RtspUdpPortBase", freeUdpBase(8));
    set("ConsolePort", consolePort);
    set("ConsoleBind", "127.0.0.1");
    set("DefaultPassword", kAdminPass);
    set("CameraLingerSeconds", 2);
  }
  bool ready() const { return waitLog("RTSP server listening on port " + std::to_string(rtspPort), 60s); }
  std::string url(const std::string& guid) const {
    return "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/" + guid + "000000";
  }
};

// ffprobe decoding the first frames of a stream: its codec and frame count.
ToolRun probe(const std::vector<std::string>& pre, const std::string& url) {
  std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error"};
  argv.insert(argv.end(), pre.begin(), pre.end());
  for (const char* a : {"-select_streams", "v:0", "-count_frames", "-read_intervals", "%+#30", "-show_entries",
                        "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1"})
    argv.emplace_back(a);
  argv.push_back(url);
  return runTool(argv, 60s);
}

int framesOf(const std::string& out) {
  const auto at = out.find("nb_read_frames=");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 15);
}

}  // namespace

// Three cameras, each a row added by dozivo-addcam while the server is
// stopped: H.264, H.265 and an H.264 camera behind Digest. Over our RTSP
// each decodes by VDID (its GUID + "000000"), the H.265 one by its SIP id too,
// and the H.264 one over the framed protocol and over HLS; a framed client's
// tree shows each camera as a node with one device and one on-line channel.
// The cameras' password never reaches the log.
TEST(CamSources, CamerasPlayByVdidOverRtspAndHls) {
  if (!haveGstRtsp()) GTEST_SKIP() << "GStreamer RTSP server bindings not installed";
  if (!onPath("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  struct Case {
    const char* name;
    const char* file;
    const char* codec;
    bool digest;
    const char* want;
    Camera cam;
    std::string guid;
  };
  Case cases[] = {{"h264", "testsrc_640x360_25.h264", "h264", false, "codec_name=h264", {}, {}},
                  {"h265", "testsrc_640x360_25.h265", "h265", false, "codec_name=hevc", {}, {}},
                  {"digest", "testsrc_640x360_25.h264", "h264", true, "codec_name=h264", {}, {}}};
  Server srv;
  for (auto& c : cases) {
    std::vector<std::string> extra;
    if (c.digest) extra = {"--user", "viewer", "--password", "cam-s3cret", "--digest"};
    ASSERT_TRUE(c.cam.start(c.file, c.codec, extra)) << c.name;
    c.guid = c.digest ? addCam(srv, c.name, c.cam.url(), {"--user", "viewer"}, "cam-s3cret")
                      : addCam(srv, c.name, c.cam.url());
    ASSERT_EQ(c.guid.size(), 32u) << c.name;
  }
  // A SIP id for the H.265 camera's channel, as for any NVS channel.
  const std::string sipId = "34020000001310000099";
  srv.mapSipId(cases[1].guid + "000000", "h265", sipId);
  const auto listed = runTool({binPath("dozivo-addcam"), "--dir", srv.dir().dir(), "--list"}, 20s);
  EXPECT_EQ(countOf(listed.out, "rtsp://127.0.0.1:"), 3u) << listed.out;
  EXPECT_EQ(listed.out.find("cam-s3cret"), std::string::npos);

  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(srv.waitLog("camera sources: 3 of 3 cameras in the tree")) << srv.log();
  ASSERT_TRUE(srv.ready()) << srv.log();
  for (auto& c : cases) {
    const ToolRun r = probe({"-rtsp_transport", "tcp"}, srv.url(c.guid));
    EXPECT_EQ(r.rc, 0) << c.name << "\n" << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("width=640"), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_GE(framesOf(r.out), 20) << c.name << "\n" << r.out;
  }

  {
    const ToolRun r =
        probe({"-rtsp_transport", "tcp"}, "rtsp://127.0.0.1:" + std::to_string(srv.rtspPort) + "/" + sipId);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("codec_name=hevc"), std::string::npos) << r.out;
  }

  // A framed client's tree: each camera a node with one device and one
  // channel, on-line once the camera answered; its live video over the
  // framed protocol.
  const auto client = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{binPath("dozivo-client"), "--port", std::to_string(srv.clientPort), "--pass",
                                  kAdminPass};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, 30s);
  };
  ToolRun tree;
  EXPECT_TRUE(waitUntil(
      [&] {
        tree = client({"tree"});
        return tree.rc == 0 && countOf(tree.out, "  lost") == 0 && countOf(tree.out, "channels 1") == 3;
      },
      20s))
      << tree.out << tree.err;
  for (auto& c : cases) {
    EXPECT_NE(tree.out.find("device " + c.guid + "  \"" + c.name + "\"  127.0.0.1  state 1  channels 1"),
              std::string::npos)
        << tree.out;
    EXPECT_NE(tree.out.find(c.guid + "000000  \"" + c.name + "\""), std::string::npos) << tree.out;
  }
  EXPECT_EQ(tree.out.find("cam-s3cret"), std::string::npos);
  const ToolRun live = client({"live", cases[0].guid + "000000", "--frames", "25", "--out", srv.dir().file("v.h264")});
  EXPECT_EQ(live.rc, 0) << live.err;
  const ToolRun framed =
      runTool({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
               "stream=codec_name,nb_read_frames", "-of", "default=nw=1", srv.dir().file("v.h264")},
              30s);
  EXPECT_NE(framed.out.find("codec_name=h264"), std::string::npos) << framed.out << framed.err;
  EXPECT_GE(framesOf(framed.out), 20) << framed.out;

  // HLS of the H.264 camera, as a logged-in console user.
  const auto port = uint16_t(srv.consolePort);
  const auto login = webtest::request(port, boost::beast::http::verb::post, "/api/login", webtest::kForm,
                                      std::string("user=888888&pass=") + kAdminPass);
  ASSERT_EQ(login.status, 200u) << login.body;
  const std::string hls =
      "http://127.0.0.1:" + std::to_string(srv.consolePort) + "/hls/" + cases[0].guid + "000000/index.m3u8";
  const ToolRun h = probe({"-headers", "Cookie: " + webtest::cookieOf(login) + "\r\n"}, hls);
  EXPECT_EQ(h.rc, 0) << h.err;
  EXPECT_NE(h.out.find("codec_name=h264"), std::string::npos) << h.out << h.err;
  EXPECT_GE(framesOf(h.out), 20) << h.out;

  const std::string log = srv.log();
  EXPECT_EQ(log.find("cam-s3cret"), std::string::npos);
  EXPECT_NE(log.find("camera " + cases[2].cam.url() + ": link up"), std::string::npos) << log;
  // The pulls stop with the server: an orderly exit.
  EXPECT_EQ(srv.stop(), 0) << srv.err();
}

// An always-pulled camera that dies: the outage line, the device and its
// channel off-line; restarted on its port it comes back by itself (the
// line of its return, the channel on-line) and plays again.
TEST(CamSources, KilledCameraGoesOfflineAndComesBack) {
  if (!haveGstRtsp()) GTEST_SKIP() << "GStreamer RTSP server bindings not installed";
  if (!onPath("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  auto cam = std::make_unique<Camera>();
  ASSERT_TRUE(cam->start("testsrc_640x360_25.h264", "h264"));
  const int camPort = cam->port;
  const std::string url = cam->url();
  Server srv;
  const std::string guid = addCam(srv, "gate", url, {"--always", "--transport", "auto"});
  ASSERT_EQ(guid.size(), 32u);
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(srv.ready()) << srv.log();
  const std::string online = "device " + guid + " state 1: 0 of 1 channels off-line";
  const std::string offline = "device " + guid + " state 0: 1 of 1 channels off-line";
  ASSERT_TRUE(srv.waitLog(online)) << srv.log();

  cam->proc.kill(SIGKILL);
  ASSERT_TRUE(srv.waitLog("camera " + url + ": link lost")) << srv.log();
  ASSERT_TRUE(srv.waitLog(offline)) << srv.log();

  cam = std::make_unique<Camera>();
  ASSERT_TRUE(cam->start("testsrc_640x360_25.h264", "h264", {}, camPort));
  ASSERT_TRUE(srv.waitLog("camera " + url + ": link back after", 60s)) << srv.log();
  ASSERT_TRUE(waitUntil([&] { return countOf(srv.log(), online) >= 2; }, 20s)) << srv.log();
  const ToolRun r = probe({"-rtsp_transport", "tcp"}, srv.url(guid));
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_GE(framesOf(r.out), 20) << r.out;
  EXPECT_EQ(srv.stop(), 0) << srv.err();
}
