// The console's camera checks against real peers on loopback: testCamera
// pulling GStreamer's RTSP server (tests/support/rtsp_camera.py) plain, in
// H.265, with Digest right and wrong, and against a closed port and a silent
// one; searchOnvif / onvifStreams against dozivo-onvif-sim.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>

#include "sources/CamProbe.h"
#include "support/Net.h"
#include "support/OnvifSim.h"
#include "support/Process.h"
#include "support/RtspCamera.h"

using namespace dztest;
using namespace dozivo::sources;

namespace {

using Camera = RtspCamera;

struct TestCase {
  const char* name;
  const char* file;
  const char* codec;
  bool digest;       // the camera asks for viewer / s3cret
  const char* user;  // given to testCamera
  const char* pass;
  const char* cred;  // put in the URL
  const char* path;  // "" = /cam
  int transport;
  bool ok;
  const char* text;
};

class CamTest : public ::testing::TestWithParam<TestCase> {};

TEST_P(CamTest, TellsWhatTheCameraSends) {
  if (!haveGstRtsp()) GTEST_SKIP() << "GStreamer RTSP server bindings not installed";
  const TestCase c = GetParam();
  Camera cam;
  std::vector<std::string> extra;
  if (c.digest) extra = {"--user", "viewer", "--password", "s3cret", "--digest"};
  ASSERT_TRUE(cam.start(c.file, c.codec, extra));
  std::string url = cam.url(c.cred);
  if (*c.path) url = "rtsp://127.0.0.1:" + std::to_string(cam.port) + c.path;
  const auto r = testCamera(url, c.user, c.pass, c.transport, 8000);
  EXPECT_EQ(r.ok, c.ok) << r.text;
  EXPECT_EQ(r.text, c.text);
  EXPECT_EQ(r.text.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.text.find("bad-pw-9"), std::string::npos) << "the password given never shows";
}

INSTANTIATE_TEST_SUITE_P(Cases, CamTest,
                         ::testing::Values(TestCase{"h264_tcp", "testsrc_640x360_25.h264", "h264", false, "", "", "",
                                                    "", 0, true, "H.264 640×360"},
                                           TestCase{"h265_tcp", "testsrc_640x360_25.h265", "h265", false, "", "", "",
                                                    "", 0, true, "H.265 640×360"},
                                           TestCase{"h264_udp", "testsrc_640x360_25.h264", "h264", false, "", "", "",
                                                    "", 1, true, "H.264 640×360"},
                                           TestCase{"digest_right", "testsrc_640x360_25.h264", "h264", true, "viewer",
                                                    "s3cret", "", "", 2, true, "H.264 640×360"},
                                           TestCase{"digest_in_url", "testsrc_640x360_25.h265", "h265", true, "", "",
                                                    "viewer:s3cret@", "", 0, true, "H.265 640×360"},
                                           TestCase{"digest_wrong", "testsrc_640x360_25.h264", "h264", true, "viewer",
                                                    "bad-pw-9", "", "", 0, false, "401: wrong user or password?"},
                                           TestCase{"digest_none", "testsrc_640x360_25.h264", "h264", true, "", "", "",
                                                    "", 0, false, "401: the camera asks for a user and password"},
                                           TestCase{"no_such_path", "testsrc_640x360_25.h264", "h264", false, "", "",
                                                    "", "/nothing", 0, false, "DESCRIBE refused: 404 Not Found"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CamTestOffline, ClosedSilentAndMalformed) {
  const int closed = freePort();
  auto r = testCamera("rtsp://127.0.0.1:" + std::to_string(closed) + "/cam", "u", "pw", 0, 3000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "connection refused (127.0.0.1:" + std::to_string(closed) + ")");

  // Accepted by the kernel, never answered.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(silent.local_endpoint().port());
  r = testCamera("rtsp://127.0.0.1:" + port + "/cam", "", "", 0, 2000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "no answer from 127.0.0.1:" + port);

  r = testCamera("http://127.0.0.1/cam", "", "", 0, 2000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "the URL is not rtsp://host[:port]/path");
}

TEST(CamText, CredentialsComeOutOfUrls) {
  EXPECT_EQ(withoutCredentials("rtsp://a:b@10.0.0.1:554/x"), "rtsp://10.0.0.1:554/x");
  EXPECT_EQ(withoutCredentials("rtsp://a@10.0.0.1/x?u=1@2"), "rtsp://10.0.0.1/x?u=1@2");
  EXPECT_EQ(withoutCredentials("rtsp://10.0.0.1/p@q"), "rtsp://10.0.0.1/p@q");
  EXPECT_EQ(withoutCredentials("nothing"), "nothing");
}

// --- ONVIF ------------------------------------------------------------------

TEST(CamOnvif, SearchFindsTheDeviceWithItsAddressAndName) {
  OnvifSim sim;
  ASSERT_TRUE(sim.start({"--name", "Gate Cam", "--rtsp", "rtsp://127.0.0.1:8554/main"}));
  std::string err;
  const auto found = searchOnvifAt("127.0.0.1", sim.discovery(), 1500, err);
  EXPECT_EQ(err, "");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, sim.xaddr());
  EXPECT_EQ(found[0].name, "Gate Cam");
  EXPECT_EQ(found[0].hardware, "onvif-sim");
  EXPECT_EQ(found[0].from, "127.0.0.1");

  // Nobody there: empty, no error; a bad interface address: the reason.
  EXPECT_TRUE(searchOnvifAt("127.0.0.1", "127.0.0.1:9", 300, err).empty());
  EXPECT_EQ(err, "");
  EXPECT_TRUE(searchOnvif("300.1.1.1", 300, err).empty());
  EXPECT_NE(err.find("bad interface address"), std::string::npos) << err;
}

TEST(CamOnvif, StreamsComeWithoutCredentialsAndSayPtz) {
  OnvifSim sim;
  ASSERT_TRUE(sim.start(
      {"--rtsp", "rtsp://admin:s3cret@127.0.0.1:8554/cam/main", "--sub-rtsp", "rtsp://127.0.0.1:8554/cam/sub"}));
  auto u = onvifStreams(sim.xaddr(), "admin", "s3cret word");
  ASSERT_TRUE(u.ok) << u.text;
  EXPECT_EQ(u.url, "rtsp://127.0.0.1:8554/cam/main");
  EXPECT_EQ(u.subUrl, "rtsp://127.0.0.1:8554/cam/sub");
  EXPECT_TRUE(u.ptz);
  EXPECT_EQ(u.text, "main profile_1, sub profile_2, PTZ");

  u = onvifStreams(sim.xaddr(), "admin", "not it");
  EXPECT_FALSE(u.ok);
  EXPECT_NE(u.text.find("NotAuthorized"), std::string::npos) << u.text;
  EXPECT_EQ(u.text.find("not it"), std::string::npos);
  EXPECT_TRUE(u.url.empty());
}

TEST(CamOnvif, ADeviceWithoutPtzSaysSo) {
  OnvifSim sim;
  ASSERT_TRUE(sim.start({"--rtsp", "rtsp://127.0.0.1:8554/m", "--no-ptz"}));
  const auto u = onvifStreams(sim.xaddr(), "admin", "s3cret word");
  ASSERT_TRUE(u.ok) << u.text;
  EXPECT_FALSE(u.ptz);
  EXPECT_EQ(u.url, "rtsp://127.0.0.1:8554/m");
}

}  // namespace
