// dozivo-gbdev-sim (the national-standard device) as a black box: against
// dozivo-gb-sim as the registrar (digest, keep-alive, the queries, PTZ,
// live video over UDP and both TCP setups, a playback with its controls and
// its end, the signals), and against a registrar of our own on the SIP
// stack over TCP that checks the digest itself. The PS the platform
// simulator received goes through our demuxer and ffprobe.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>

#include "GbDevSim.h"
#include "gb28181/GbPtz.h"
#include "gb28181/GbStack.h"
#include "medialib/PsMux.h"
#include "support/GbDevSimProcess.h"
#include "support/GbSim.h"
#include "support/Net.h"
#include "support/Process.h"
#include "support/Sipp.h"

using namespace dztest;
using namespace std::chrono_literals;
using namespace dozivo::gb;

namespace {

constexpr const char* kDevice = "34020000001180000009";
constexpr const char* kChannel2 = "34020000001310000002";

// The device simulator as this suite's device.
struct DevSim : GbDevSimProcess {
  bool start(int serverPort, const std::vector<std::string>& args = {}) {
    return GbDevSimProcess::start(serverPort, kGbPlatformId, kDevice, args);
  }
};

std::vector<uint8_t> readAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string md5(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, EVP_md5(), nullptr);
  static constexpr char k[] = "0123456789abcdef";
  std::string h;
  for (unsigned i = 0; i < n; ++i) h += {k[out[i] >> 4], k[out[i] & 15]};
  return h;
}

// One parameter of a digest Authorization value, quotes taken off.
std::string param(const std::string& auth, const std::string& name) {
  std::smatch m;
  const std::regex re("[ ,]" + name + "=\"?([^\",]*)\"?");
  return std::regex_search(auth, m, re) ? m[1].str() : std::string();
}

}  // namespace

// Registration with the platform simulator's challenge, the queries with
// their paging, a PTZ command, and live video on each transport: every unit
// a well-formed pack with the offer's SSRC, no sequence gap; the UDP
// session's PS demuxes into H.264 units (a key frame first) and ffprobe
// reads it as 640x360 H.264.
TEST(GbDevSim, RegistersAnswersQueriesAndStreamsEachTransport) {
  GbSim plat;
  ASSERT_TRUE(plat.start());
  DevSim dev;
  ASSERT_TRUE(dev.start(plat.port(), {"--channels", "25", "--nvr", "--keepalive-seconds", "1"}));
  ASSERT_TRUE(plat.wait(std::string("registered ") + kDevice)) << plat.out() << dev.out();
  EXPECT_TRUE(dev.wait("challenge 401 from")) << dev.out();
  ASSERT_TRUE(plat.wait(std::string("keepalive from ") + kDevice + " sn 1 status OK")) << plat.out();

  plat.command("catalog");
  EXPECT_TRUE(plat.wait(std::string("catalog complete from ") + kDevice + " sn 1: 25 items")) << plat.out();
  EXPECT_TRUE(plat.wait("sumnum 25 num 20 items 34020000001310000001,")) << plat.out();
  plat.command("deviceinfo");
  EXPECT_TRUE(plat.wait("result OK name \"gbdev-sim NVR\" channels 25")) << plat.out();
  plat.command(std::string("recordinfo ") + kChannel2 + " 2026-01-01T00:00:00 2026-01-02T00:00:00");
  EXPECT_TRUE(plat.wait(std::string("recordinfo complete from ") + kChannel2 + " sn 3: 24 items")) << plat.out();

  tGbPtzCmd up;
  up.tilt = 1;
  up.data2 = 0x80;
  const std::string hex = gbPtzCmdText(up);
  plat.command(std::string("ptz ") + kChannel2 + " " + hex);
  EXPECT_TRUE(dev.wait(std::string("PTZ ") + kChannel2 + " " + hex + " pan=0 tilt=1 zoom=0")) << dev.out();

  for (const std::string mode : {"udp", "tcp-active", "tcp-passive"}) {
    SCOPED_TRACE(mode);
    const size_t byes = dev.count(": BYE from ");
    plat.command(std::string("invite ") + kChannel2 + " " + mode);
    ASSERT_TRUE(waitUntil([&] { return plat.stats(kChannel2)["units"] >= 30; }, 30s)) << plat.out() << dev.out();
    auto st = plat.stats(kChannel2);
    EXPECT_GE(st["key-units"], 1);
    EXPECT_EQ(st["key-without-map"], 0);
    EXPECT_EQ(st["bad-ps"], 0);
    EXPECT_EQ(st["ssrc-bad"], 0);
    EXPECT_EQ(st["pt-bad"], 0);
    EXPECT_EQ(st["seq-gaps"], 0);
    plat.command(std::string("bye ") + kChannel2);
    ASSERT_TRUE(waitUntil([&] { return dev.count(": BYE from ") > byes; })) << dev.out();
    ASSERT_TRUE(plat.wait(std::string("answer 200 to bye ") + kChannel2)) << plat.out();
    if (mode != "udp") continue;

    const auto ps = readAll(plat.psFile());
    ASSERT_FALSE(ps.empty());
    dozivo::media::tPsDemuxer demux;
    demux.feed(ps.data(), ps.size());
    demux.flush();
    std::vector<dozivo::media::tPsUnit> units;
    for (dozivo::media::tPsUnit u; demux.next(u);) units.push_back(std::move(u));
    ASSERT_GE(units.size(), 30u);
    EXPECT_TRUE(units.front().key);
    EXPECT_EQ(units.front().codec, dozivo::media::tVideoCodec::H264);
    EXPECT_EQ(demux.mappedCodec(), dozivo::media::tVideoCodec::H264);
    EXPECT_EQ(demux.stats().badPackets, 0u);
    // 90 kHz time stamps at 25 frames a second.
    ASSERT_TRUE(units[0].pts && units[1].pts);
    EXPECT_EQ(*units[1].pts - *units[0].pts, 3600u);
    if (onPath("ffprobe")) {
      const ToolRun r = runTool({"ffprobe", "-v", "error", "-f", "mpeg", "-select_streams", "v:0", "-show_entries",
                                 "stream=codec_name,width,height", "-of", "csv=p=0", plat.psFile()},
                                60s);
      EXPECT_EQ(r.out, "h264,640,360\n") << r.err;
    }
  }
  EXPECT_EQ(dev.count(" start " + std::string(kChannel2) + " Play"), 3u) << dev.out();
}

// A playback (of the H.265 clip) paused, resumed at twice the speed, ending
// by itself with MediaStatus 121 and, the server sending no BYE, the
// device's; every unit a well-formed pack, no sequence gap across the
// pause. Then one the server ends with its BYE after the notice.
TEST(GbDevSim, PlaybackFollowsItsControlsAndEndsByItself) {
  GbSim plat;
  ASSERT_TRUE(plat.start());
  DevSim dev;
  ASSERT_TRUE(dev.start(plat.port(), {"--h264", testDataPath("testsrc_640x360_25.h265")}));
  ASSERT_TRUE(plat.wait(std::string("registered ") + kDevice)) << plat.out() << dev.out();
  plat.command(std::string("playback ") + kChannel2 + " 1767225600 1767225604 tcp-passive");
  ASSERT_TRUE(dev.wait("start " + std::string(kChannel2) + " Playback")) << dev.out();
  ASSERT_TRUE(dev.wait("for 4 s")) << dev.out();
  plat.command(std::string("info ") + kChannel2 + " pause");
  ASSERT_TRUE(dev.wait(" PAUSE at frame ")) << dev.out();
  const long paused = plat.stats(kChannel2)["units"];
  std::this_thread::sleep_for(600ms);
  EXPECT_LE(plat.stats(kChannel2)["units"], paused + 1);
  plat.command(std::string("info ") + kChannel2 + " scale 2");
  ASSERT_TRUE(dev.wait(" PLAY scale 2 (resumed)")) << dev.out();
  ASSERT_TRUE(plat.wait(std::string("mediastatus from ") + kChannel2, 20s)) << plat.out() << dev.out();
  EXPECT_TRUE(plat.wait("notifytype 121"));
  ASSERT_TRUE(plat.wait(std::string("bye from device for ") + kChannel2)) << plat.out();
  const std::string o = plat.out();
  const std::string last = o.substr(o.rfind("bye from device for "));
  EXPECT_NE(last.find(" bad-ps 0 key-without-map 0 ssrc-bad 0 pt-bad 0 seq-gaps 0"), std::string::npos) << last;
  EXPECT_EQ(last.find(" key-units 0 "), std::string::npos) << last;
  // 4 s of 25 frames, every one sent once.
  EXPECT_TRUE(dev.wait("end of the recording, no BYE from the server; frames 100 ")) << dev.out();
  EXPECT_TRUE(dev.wait("BYE answered 200")) << dev.out();

  // The server's BYE after the notice ends the session; the device sends none.
  plat.command(std::string("playback ") + kChannel2 + " 1767225600 1767225601 udp");
  ASSERT_TRUE(waitUntil([&] { return plat.count(std::string("mediastatus from ") + kChannel2) == 2; }, 20s))
      << plat.out();
  plat.command(std::string("bye ") + kChannel2);
  EXPECT_TRUE(plat.wait(std::string("answer 200 to bye ") + kChannel2)) << plat.out();
  EXPECT_TRUE(dev.wait(": BYE from 127.0.0.1:")) << dev.out();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(plat.count("bye from device for "), 1u) << plat.out();
}

// SIGUSR1 silences the keep-alives (and back), SIGUSR2 registers anew, a
// refused keep-alive makes the device register again, SIGTERM says
// unREGISTER and prints the stats; the log file has the same lines.
TEST(GbDevSim, KeepaliveSilenceSignalsAndUnregister) {
  GbSim plat;
  ASSERT_TRUE(plat.start());
  DevSim dev;
  ASSERT_TRUE(dev.start(plat.port(), {"--keepalive-seconds", "1", "--channels", "0"}));
  const std::string ka = std::string("keepalive from ") + kDevice;
  ASSERT_TRUE(plat.wait(ka + " sn 2 ")) << plat.out() << dev.out();

  dev.signal(SIGUSR1);
  ASSERT_TRUE(dev.wait("silent: no keepalives")) << dev.out();
  std::this_thread::sleep_for(1500ms);  // one in flight may still come
  const size_t quiet = plat.count(ka);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(plat.count(ka), quiet);
  dev.signal(SIGUSR1);
  EXPECT_TRUE(waitUntil([&] { return plat.count(ka) > quiet; }, 10s)) << plat.out();

  const size_t regs = plat.count("refreshed ") + plat.count("registered ");
  dev.signal(SIGUSR2);
  EXPECT_TRUE(waitUntil([&] { return plat.count("refreshed ") + plat.count("registered ") >= regs + 1; }, 10s));

  plat.command("keepalive refuse");
  ASSERT_TRUE(dev.wait("refused (403 Forbidden): registering again")) << dev.out();
  plat.command("keepalive answer");
  const size_t after = plat.count(ka + " ");
  EXPECT_TRUE(waitUntil([&] { return plat.count(ka + " ") > after; }, 10s));

  // A single IPC: its catalog is itself.
  plat.command("catalog");
  EXPECT_TRUE(plat.wait(std::string("items ") + kDevice)) << plat.out();

  EXPECT_EQ(dev.stop(), 0);
  EXPECT_TRUE(plat.wait(std::string("unregistered ") + kDevice)) << plat.out();
  EXPECT_NE(dev.out().find("stats: sessions 0 frames 0"), std::string::npos) << dev.out();
  EXPECT_NE(dev.logFile().find("unregistered from"), std::string::npos);
}

// SIP over TCP with a registrar of our own: the digest (qop auth) checked
// here against the password, then a Catalog query answered in UTF-8 pages
// that our MANSCDP reader takes.
TEST(GbDevSim, RegistersOverTcpWithACorrectDigestAndAnswersCatalog) {
  std::mutex mu;
  std::vector<tGbMessage> got;
  std::optional<tGbPeer> device;
  std::promise<void> registered;
  bool once = false;
  tGbStack* sp = nullptr;
  const std::string nonce = "abcdef0123456789";
  tGbStack reg(
      [&](uint64_t id, const tGbPeer& from, const tGbMessage& m) {
        std::lock_guard g(mu);
        got.push_back(m);
        if (m.method == "REGISTER") {
          if (m.authorization.empty()) {
            sp->respond(id, 401, "Unauthorized",
                        "WWW-Authenticate: Digest realm=\"3402000000\", nonce=\"" + nonce +
                            "\", qop=\"auth\", algorithm=MD5\r\n");
            return;
          }
          const std::string& a = m.authorization;
          const std::string ha1 = md5(param(a, "username") + ":3402000000:s3cret");
          const std::string ha2 = md5("REGISTER:" + param(a, "uri"));
          const std::string want =
              md5(ha1 + ":" + nonce + ":" + param(a, "nc") + ":" + param(a, "cnonce") + ":auth:" + ha2);
          const bool ok = param(a, "response") == want && param(a, "username") == kDevice;
          sp->respond(id, ok ? 200 : 403, ok ? "OK" : "Forbidden", "Expires: 600\r\n");
          if (ok && !once) {
            once = true;
            device = from;
            registered.set_value();
          }
          return;
        }
        sp->respond(id, 200, "OK");
      },
      [](const std::string&) {});
  sp = &reg;
  tGbStack::tOptions o;
  o.bindIp = "127.0.0.1";
  o.port = 0;
  o.tcpListen = true;
  std::string why;
  ASSERT_TRUE(reg.start(o, why)) << why;

  DevSim dev;
  ASSERT_TRUE(dev.start(reg.port(), {"--transport", "tcp", "--password", "s3cret", "--charset", "UTF-8"}));
  auto fut = registered.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready) << dev.out();
  EXPECT_TRUE(dev.wait(std::string("registered with ") + kGbPlatformId + " at 127.0.0.1:" + std::to_string(reg.port()) +
                       "/TCP expires 600"))
      << dev.out();
  {
    std::lock_guard g(mu);
    ASSERT_TRUE(device && device->tcp);
  }

  std::promise<int> answered;
  reg.post([&] {
    tGbRequestText r;
    r.method = "MESSAGE";
    r.uri = std::string("sip:") + kDevice + "@3402000000";
    r.transport = "TCP";
    r.viaHost = "127.0.0.1:" + std::to_string(reg.port());
    r.branch = sipToken(16);
    r.fromUri = std::string("sip:") + kGbPlatformId + "@3402000000";
    r.fromTag = sipToken(8);
    r.toUri = r.uri;
    r.callId = sipToken(16);
    r.contentType = "Application/MANSCDP+xml";
    r.body = gbQuery("Catalog", 77, kDevice, tGbCharset::Utf8);
    std::string w;
    if (!reg.request(
            *device, sipRequestText(r), [&](int st, const tGbMessage*, const std::string&) { answered.set_value(st); },
            w))
      answered.set_value(-1);
  });
  auto a = answered.get_future();
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(a.get(), 200);
  std::vector<std::string> ids;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard g(mu);
        ids.clear();
        for (const auto& m : got) {
          std::string w;
          const auto b = m.method == "MESSAGE" ? parseGbBody(m.body, w) : std::nullopt;
          if (b && b->root == "Response" && b->cmdType == "Catalog" && b->sn == "77" && b->sumNum == 4)
            ids.insert(ids.end(), b->itemIds.begin(), b->itemIds.end());
        }
        return ids.size() == 4;
      },
      10s))
      << dev.out();
  EXPECT_EQ(ids, gbdevsim::gbChannelIds(kDevice, 4));
  EXPECT_EQ(ids[0], "34020000001310000001");
  dev.stop();
  reg.stop();
}

// The sipp scenario of a registering device (for the server's registrar),
// tried here against the platform simulator: the digest answered, a
// keep-alive, the Catalog query answered with two channels.
TEST(GbDevSim, SippDeviceScenarioRegistersAndAnswersCatalog) {
  if (!onPath("sipp")) GTEST_SKIP() << "sipp is not installed";
  GbSim plat;
  ASSERT_TRUE(plat.start());
  Sipp sipp;
  const std::string dev = "34020000001320000007";
  ASSERT_TRUE(sipp.start(freePort(), "sipp/gbdev_register.xml",
                         {"127.0.0.1:" + std::to_string(plat.port()),
                          "-oocsf",
                          testDataPath("sipp/gbdev_catalog.xml"),
                          "-m",
                          "1",
                          "-au",
                          dev,
                          "-ap",
                          "12345678",
                          "-key",
                          "device",
                          dev,
                          "-key",
                          "server",
                          kGbPlatformId,
                          "-key",
                          "domain",
                          "3402000000",
                          "-d",
                          "3000"}));
  ASSERT_TRUE(plat.wait("registered " + dev)) << plat.out() << sipp.errors();
  ASSERT_TRUE(plat.wait("keepalive from " + dev + " sn 1 status OK")) << plat.out() << sipp.errors();
  plat.command("catalog");
  EXPECT_TRUE(plat.wait("catalog complete from " + dev + " sn 1: 2 items")) << plat.out() << sipp.errors();
  EXPECT_TRUE(plat.wait("items 34020000001310000001,34020000001310000002")) << plat.out();
  EXPECT_TRUE(plat.wait("keepalive from " + dev + " sn 2 status OK", 10s)) << plat.out() << sipp.errors();
}

// The synthetic recordings: one an hour from the start, cut at the end, none
// for a reversed or unreadable range.
TEST(GbDevSim, SyntheticRecordings) {
  const auto r = gbdevsim::gbSyntheticRecords(kChannel2, "2026-01-01T08:00:00", "2026-01-01T10:05:00");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].startTime, "2026-01-01T08:00:00");
  EXPECT_EQ(r[0].endTime, "2026-01-01T08:10:00");
  EXPECT_EQ(r[2].startTime, "2026-01-01T10:00:00");
  EXPECT_EQ(r[2].endTime, "2026-01-01T10:05:00");
  EXPECT_TRUE(gbdevsim::gbSyntheticRecords(kChannel2, "2026-01-02T00:00:00", "2026-01-01T00:00:00").empty());
  EXPECT_TRUE(gbdevsim::gbSyntheticRecords(kChannel2, "yesterday", "2026-01-01T00:00:00").empty());
  EXPECT_EQ(gbdevsim::gbSyntheticRecords(kChannel2, "2020-01-01T00:00:00", "2026-01-01T00:00:00").size(),
            gbdevsim::kMaxRecords);
}
