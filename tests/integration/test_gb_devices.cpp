// National-standard devices through the real server: dozivo-gbdev-sim (and
// sipp) register with the server as with any SIP server of the standard.
// A device accepted at once or by the operator joins the tree with its
// catalog's channels; real players watch a channel by VDID and by its own
// 20-digit id over RTSP and over HLS, decoded by ffprobe at the clip's
// frame rate; a device that stops its keep-alives goes off-line with the
// outage line and its channel plays again when it is back.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "core/ClientDb.h"
#include "support/DozivoServer.h"
#include "support/GbDevSimProcess.h"
#include "support/Net.h"
#include "support/Process.h"
#include "support/Sipp.h"
#include "unit/web/WebTestClient.h"

using namespace dztest;
namespace http = boost::beast::http;

namespace {

const char* const kAdminPass = "gbdev-test-pw";
const char* const kDevicePass = "dev-s3cret";
const char* const kServerId = "34020000002000000001";
const char* const kDevice = "34020000001320000001";
const char* const kChannel1 = "34020000001310000001";

struct Server : DozivoServer {
  int rtspPort = freePort();
  int consolePort = freePort();
  int sipPort = freePort();
  int replayPort = 0;
  // replay: the replay server on a port of its own (the settings row).
  explicit Server(bool autoAccept, bool replay = false) : DozivoServer("GbDevTest") {
    listenForClients();
    if (replay) {
      replayPort = freePort();
      tClientDb db(dbFile(), "127.0.0.1");
      tclientinfo ci;
      if (db.sys().getsystem(ci)) {
        ci.frtspenable = 1;
        ci.frtspport = uint16_t(replayPort);
        db.sys().UPdatesystem(ci);
      }
      set("RtspReplayUdpPortBase", freeUdpBase(8));
    }
    set("RtspTcpPort", rtspPort);
    set("RtspUdpPortBase", freeUdpBase(8));
    set("ConsolePort", consolePort);
    set("ConsoleBind", "127.0.0.1");
    set("DefaultPassword", kAdminPass);
    set("GbServerPort", sipPort);
    set("GbServerId", kServerId);
    set("GbDevicePassword", kDevicePass);
    set("GbDeviceAutoAccept", autoAccept ? 1 : 0);
    set("GbDeviceKeepaliveSeconds", 2);
    set("GbDeviceKeepaliveMisses", 3);
    set("GbRecvPortBase", freeUdpBase(16));
    set("GbRecvPorts", 16);
    set("GbDeviceLingerSeconds", 2);
  }
  // Nothing but the devices' registrar runs before the first device
  // joined the tree; with it the services start (the RTSP listener).
  bool ready() const { return waitLog("GB devices: SIP on", 30s); }
  bool serving() const { return waitLog("RTSP server listening on port " + std::to_string(rtspPort), 60s); }
  std::string rtsp(const std::string& path) const {
    return "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/" + path;
  }
  // A console session's headers (cookie, CSRF token).
  std::vector<std::pair<std::string, std::string>> session() const {
    auto r = webtest::request(uint16_t(consolePort), http::verb::post, "/api/login", webtest::kForm,
                              std::string("user=888888&pass=") + kAdminPass);
    EXPECT_EQ(r.status, 200u) << r.body;
    auto h = webtest::kForm;
    h.push_back({"Cookie", webtest::cookieOf(r)});
    h.push_back({"X-CSRF-Token", webtest::field(r.body, "csrf")});
    return h;
  }
  std::string devices(const std::vector<std::pair<std::string, std::string>>& h) const {
    return webtest::request(uint16_t(consolePort), http::verb::get, "/api/gbdev", h).body;
  }
  // The VDID of a channel once the device's catalog put it in the tree.
  std::string vdidOf(const std::vector<std::pair<std::string, std::string>>& h, const std::string& channel,
                     std::chrono::milliseconds limit = 30s) const {
    std::string vdid;
    waitUntil(
        [&] {
          const std::string j = devices(h);
          const auto at = j.find("\"channelId\":\"" + channel + "\"");
          if (at == std::string::npos) return false;
          vdid = webtest::field(j.substr(at), "vdid");
          return vdid.size() == 38;
        },
        limit);
    return vdid;
  }
};

// ffprobe decoding the first frames of a stream: codec, size, rate, count.
ToolRun probe(const std::vector<std::string>& pre, const std::string& url) {
  std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error"};
  argv.insert(argv.end(), pre.begin(), pre.end());
  for (const char* a :
       {"-select_streams", "v:0", "-count_frames", "-read_intervals", "%+#30", "-show_entries",
        "stream=codec_name,width,height,r_frame_rate,avg_frame_rate,nb_read_frames", "-of", "default=nw=1"})
    argv.emplace_back(a);
  argv.push_back(url);
  return runTool(argv, 60s);
}

// A "N/D" rate of ffprobe's output (key "r_frame_rate" or "avg_frame_rate"); 0 when absent.
double rateOf(const std::string& out, const std::string& key) {
  const auto at = out.find(key + "=");
  if (at == std::string::npos) return 0;
  const double n = std::atof(out.c_str() + at + key.size() + 1);
  const auto slash = out.find('/', at);
  const double d = slash == std::string::npos ? 1 : std::atof(out.c_str() + slash + 1);
  return d > 0 ? n / d : 0;
}

int framesOf(const std::string& out) {
  const auto at = out.find("nb_read_frames=");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 15);
}

void expectDecodes(const ToolRun& r, const std::string& what) {
  EXPECT_EQ(r.rc, 0) << what << "\n" << r.err;
  EXPECT_NE(r.out.find("codec_name=h264"), std::string::npos) << what << "\n" << r.out;
  EXPECT_NE(r.out.find("width=640"), std::string::npos) << what << "\n" << r.out;
  // The clip's 25 frames a second, as ffprobe reads the stream's timing (a
  // loaded machine may skew one of its two estimates a little).
  const double rate = std::abs(rateOf(r.out, "r_frame_rate") - 25) < std::abs(rateOf(r.out, "avg_frame_rate") - 25)
                          ? rateOf(r.out, "r_frame_rate")
                          : rateOf(r.out, "avg_frame_rate");
  EXPECT_NEAR(rate, 25.0, 1.0) << what << "\n" << r.out;
  EXPECT_GE(framesOf(r.out), 20) << what << "\n" << r.out;
}

}  // namespace

// A device accepted at its first REGISTER: its channels play over RTSP (by
// VDID, over UDP and interleaved, and by the channel's own id) and HLS;
// silent keep-alives take it off-line, and it plays again once it is back.
TEST(GbDevices, RegisteredDeviceChannelsPlayAndComeBackAfterAnOutage) {
  if (!onPath("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  Server srv(true);
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(srv.ready()) << srv.log();
  GbDevSimProcess dev;
  ASSERT_TRUE(dev.start(srv.sipPort, kServerId, kDevice,
                        {"--channels", "2", "--password", kDevicePass, "--keepalive-seconds", "1"}));
  ASSERT_TRUE(srv.waitLog("GB device " + std::string(kDevice))) << srv.log();
  const auto h = srv.session();
  const std::string vdid = srv.vdidOf(h, kChannel1);
  ASSERT_EQ(vdid.size(), 38u) << srv.devices(h) << srv.log();
  ASSERT_TRUE(srv.serving()) << srv.log();

  expectDecodes(probe({"-rtsp_transport", "tcp"}, srv.rtsp(vdid)), "RTSP interleaved by VDID");
  expectDecodes(probe({"-rtsp_transport", "udp"}, srv.rtsp(vdid)), "RTSP over UDP by VDID");
  expectDecodes(probe({"-rtsp_transport", "tcp"}, srv.rtsp(kChannel1)), "RTSP by the channel's own id");
  const auto login = webtest::request(uint16_t(srv.consolePort), http::verb::post, "/api/login", webtest::kForm,
                                      std::string("user=888888&pass=") + kAdminPass);
  expectDecodes(probe({"-headers", "Cookie: " + webtest::cookieOf(login) + "\r\n"},
                      "http://127.0.0.1:" + std::to_string(srv.consolePort) + "/hls/" + vdid + "/index.m3u8"),
                "HLS");
  EXPECT_TRUE(dev.wait("Play to 127.0.0.1:")) << dev.out();

  // Keep-alives stop: off-line within the misses, with the outage line.
  dev.signal(SIGUSR1);
  ASSERT_TRUE(srv.waitLog(": link lost (", 20s)) << srv.log();
  dev.signal(SIGUSR1);
  ASSERT_TRUE(srv.waitLog(": link back after ", 20s)) << srv.log();
  expectDecodes(probe({"-rtsp_transport", "tcp"}, srv.rtsp(vdid)), "RTSP after the outage");

  const std::string log = srv.log();
  EXPECT_EQ(log.find(kDevicePass), std::string::npos);
  dev.signal(SIGINT);
  EXPECT_EQ(dev.stop(), 0);
}

// Without auto-accept a new device waits as pending, out of the tree, until
// the operator accepts it; sipp registers as such a device with the digest,
// keeps alive and answers the server's Catalog query.
TEST(GbDevices, PendingDeviceJoinsWhenAcceptedAndSippRegistersAsADevice) {
  if (!onPath("sipp")) GTEST_SKIP() << "sipp is not installed";
  Server srv(false);
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(srv.ready()) << srv.log();
  const std::string sippDevice = "34020000001320000007";
  Sipp sipp;
  ASSERT_TRUE(sipp.start(freePort(), "sipp/gbdev_register.xml",
                         {"127.0.0.1:" + std::to_string(srv.sipPort),
                          "-oocsf",
                          testDataPath("sipp/gbdev_catalog.xml"),
                          "-m",
                          "1",
                          "-au",
                          sippDevice,
                          "-ap",
                          kDevicePass,
                          "-key",
                          "device",
                          sippDevice,
                          "-key",
                          "server",
                          kServerId,
                          "-key",
                          "domain",
                          "3402000000",
                          "-d",
                          "8000"}));
  const auto h = srv.session();
  ASSERT_TRUE(waitUntil([&] { return srv.devices(h).find("\"status\":\"pending\"") != std::string::npos; }, 20s))
      << srv.devices(h) << sipp.errors() << srv.log();
  EXPECT_EQ(srv.devices(h).find("\"vdid\":\""), std::string::npos) << srv.devices(h);

  const auto r =
      webtest::request(uint16_t(srv.consolePort), http::verb::post, "/api/gbdev/accept", h, "id=" + sippDevice);
  ASSERT_EQ(r.status, 200u) << r.body;
  // Accepted: the server asks the catalog; sipp answers with two channels.
  const std::string vdid = srv.vdidOf(h, "34020000001310000002", 20s);
  EXPECT_EQ(vdid.size(), 38u) << srv.devices(h) << sipp.errors() << srv.log();
  EXPECT_TRUE(srv.waitLog("second start-up stage: a node joined the tree")) << srv.log();
  EXPECT_NE(srv.devices(h).find("\"status\":\"accepted\""), std::string::npos) << srv.devices(h);
}

// A recording of a device's channel: the console's search asks the device's
// RecordInfo, and the replay server's address of a file found plays it
// through an INVITE s=Playback (decoded by ffprobe); the player's end ends
// the device's session with our BYE.
TEST(GbDevices, RecordingsAreFoundAndPlayedThroughTheReplayServer) {
  if (!onPath("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  Server srv(true, true);
  ASSERT_TRUE(srv.start());
  ASSERT_TRUE(srv.ready()) << srv.log();
  GbDevSimProcess dev;
  ASSERT_TRUE(dev.start(srv.sipPort, kServerId, kDevice, {"--channels", "1", "--password", kDevicePass}));
  const auto h = srv.session();
  const std::string vdid = srv.vdidOf(h, kChannel1);
  ASSERT_EQ(vdid.size(), 38u) << srv.devices(h) << srv.log();

  // Two hours ago to one hour ago: the device has one recording an hour.
  const auto text = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M", &tm);
    return std::string(b);
  };
  const std::time_t now = std::time(nullptr);
  const auto r = webtest::request(uint16_t(srv.consolePort), http::verb::post, "/api/records/search", h,
                                  "vdid=" + vdid + "&from=" + text(now - 7200) + "&to=" + text(now - 3600));
  ASSERT_EQ(r.status, 200u) << r.body << dev.out() << srv.log();
  EXPECT_TRUE(dev.wait("Query RecordInfo")) << dev.out();
  const std::string url = webtest::field(r.body, "url");
  ASSERT_NE(url.find("/record/"), std::string::npos) << r.body;
  const ToolRun p = probe({"-rtsp_transport", "tcp"}, url);
  EXPECT_EQ(p.rc, 0) << p.err << srv.log();
  EXPECT_NE(p.out.find("codec_name=h264"), std::string::npos) << p.out;
  EXPECT_GE(framesOf(p.out), 20) << p.out;
  EXPECT_TRUE(dev.wait("Playback to 127.0.0.1:")) << dev.out();
  EXPECT_TRUE(dev.wait("BYE from 127.0.0.1", 20s)) << dev.out() << srv.log();
}
