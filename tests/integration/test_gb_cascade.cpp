// The national-standard cascade against real peers: sipp as the superior
// platform (tests/data/sipp/gb_platform.xml: digest registrar, Catalog,
// DeviceInfo, PTZCmd and a catalog SUBSCRIBE from the platform) and dozivo-gb-sim; the
// device side is the NVS simulator with one device of 24 channels in two
// regions, each channel mapped to a 20-digit id.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/ClientDb.h"
#include "gb28181/GbRow.h"
#include "support/GbSim.h"
#include "support/NvsSim.h"
#include "support/SipSim.h"
#include "support/Sipp.h"

using namespace dztest;
using namespace std::chrono_literals;

namespace {

constexpr int kChannels = 24;

std::string camId(int ch) {
  std::string n = std::to_string(ch);
  return "340200000013200" + std::string(5 - n.size(), '0') + n;
}

// The NVS simulator's arguments: one device, 24 channels, regions North
// (channels 0-22) and South (23).
std::vector<std::string> nvsArgs() {
  std::string north;
  for (int ch = 0; ch < kChannels - 1; ++ch) north += (ch ? "+0." : "0.") + std::to_string(ch);
  return {"--devices",  "1",
          "--channels", std::to_string(kChannels),
          "--regions",  "2:0:North:" + north + ";3:0:South:0." + std::to_string(kChannels - 1)};
}

// A server with one GbPlatform row towards 127.0.0.1:platformPort and
// every channel mapped; no row of the older dialect.
void configureGbServer(DozivoServer& s, int platformPort, int nvsPort, const std::string& pass = "12345678",
                       bool tcp = false, uint32_t missCount = 3) {
  s.set("WaitSeconds", 30);
  s.set("GbSipPort", freeUdpPort());
  s.addNvs(nvsPort);
  for (int ch = 0; ch < kChannels; ++ch) s.mapSipId(simVdid(ch, 0), "cam" + std::to_string(ch), camId(ch));
  addGbPlatform(s.dbFile(), platformPort, pass, 5, missCount, tcp);
}

}  // namespace

// The same exchange over UDP and over TCP (sipp on one TCP socket: the
// answers and the platform's own requests share our connection).
class GbCascadeSipp : public ::testing::TestWithParam<bool> {};

TEST_P(GbCascadeSipp, RegistersWithDigestAndAnswersCatalogDeviceInfoAndPtz) {
  if (!onPath("sipp")) GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";
  const bool tcp = GetParam();
  NvsSim nvs;
  ASSERT_TRUE(nvs.start(nvsArgs()));
  const int port = freeUdpPort();
  Sipp sipp;
  std::vector<std::string> more{"-key", "self", kGbDeviceId, "-key", "cam", camId(1)};
  if (tcp) more.insert(more.end(), {"-t", "t1"});
  ASSERT_TRUE(sipp.start(port, "sipp/gb_platform.xml", more));
  DozivoServer s("GbSipp");
  configureGbServer(s, port, nvs.port(), "12345678", tcp);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog("registered with 34020000002000000002 (expires 3600 s)", 60s))
      << s.log() << sipp.messages() << sipp.errors();
  EXPECT_TRUE(waitUntil([&] { return sipp.logs().find("every query was answered") != std::string::npos; }, 30s))
      << sipp.errors() << sipp.messages();
  // 2 regions and 24 cameras: 26 items in two pages of 20 and 6.
  EXPECT_TRUE(waitUntil([&] { return countOf(sipp.messages(), "<SumNum>26</SumNum>") >= 2; }, 20s))
      << sipp.messages() << s.log();
  const std::string msgs = sipp.messages();
  EXPECT_NE(msgs.find("qop=\"auth\""), std::string::npos);
  EXPECT_NE(msgs.find("Authorization: Digest"), std::string::npos);
  EXPECT_NE(msgs.find(tcp ? "Via: SIP/2.0/TCP" : "Via: SIP/2.0/UDP"), std::string::npos) << msgs;
  EXPECT_NE(msgs.find("<DeviceList Num=\"20\">"), std::string::npos) << msgs;
  EXPECT_NE(msgs.find("<DeviceList Num=\"6\">"), std::string::npos) << msgs;
  for (int ch = 0; ch < kChannels; ++ch)
    EXPECT_NE(msgs.find("<DeviceID>" + camId(ch) + "</DeviceID>"), std::string::npos) << camId(ch);
  EXPECT_TRUE(waitUntil(
      [&] { return sipp.messages().find("<CmdType>DeviceInfo</CmdType>\n<SN>249</SN>") != std::string::npos; }, 10s))
      << sipp.messages();
  EXPECT_NE(sipp.messages().find("<Channel>24</Channel>"), std::string::npos);
  // PTZCmd "right, pan speed 0x1F" reached the device as our PTZ start, right, speed 2.
  EXPECT_TRUE(
      waitUntil([&] { return nvs.err().find("ptz cmd 144 sub 6 data 2 dev 0 ch 1") != std::string::npos; }, 10s))
      << nvs.err() << s.log();
  // The catalog subscription: 200 with its expiry, then the state at once.
  EXPECT_TRUE(
      waitUntil([&] { return sipp.logs().find("the catalog subscription was accepted") != std::string::npos; }, 20s))
      << sipp.errors() << sipp.messages();
  // (Header names as libosip2 writes them: "Subscription-state".)
  EXPECT_NE(sipp.messages().find("ubscription-state: active;expires=60"), std::string::npos) << sipp.messages();
  EXPECT_NE(sipp.messages().find("Event: Catalog;id=1"), std::string::npos);
  EXPECT_EQ(sipp.errors().find("Failed"), std::string::npos) << sipp.errors();
  EXPECT_EQ(s.stop(), 0);
  // The unREGISTER at stop.
  EXPECT_NE(sipp.messages().find("Expires: 0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transports, GbCascadeSipp, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Tcp") : std::string("Udp"); });

TEST(GbCascadeSim, OurPlatformSimulatorSeesRegistrationKeepAlivesQueriesAndRefusals) {
  NvsSim nvs;
  ASSERT_TRUE(nvs.start(nvsArgs()));
  GbSim sim;
  ASSERT_TRUE(sim.start({}));
  DozivoServer s("GbSim");
  configureGbServer(s, sim.port(), nvs.port());
  const int consolePort = freePort();
  s.set("ConsolePort", consolePort);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(sim.wait("gb-sim: registered " + std::string(kGbDeviceId), 60s)) << sim.out() << s.log();
  EXPECT_NE(sim.out().find("gb-sim: challenge 401 to " + std::string(kGbDeviceId)), std::string::npos);
  ASSERT_TRUE(s.waitLog("registered with 34020000002000000002", 10s)) << s.log();
  ASSERT_TRUE(sim.wait("gb-sim: keepalive from " + std::string(kGbDeviceId), 20s)) << sim.out();
  // The registration in /metrics.
  const auto metrics =
      runTool({"/usr/bin/curl", "-s", "http://127.0.0.1:" + std::to_string(consolePort) + "/metrics"}, 20s);
  EXPECT_NE(metrics.out.find("dozivo_gb_platform_registered{row=\"1\",platform=\"34020000002000000002\"} 1"),
            std::string::npos)
      << metrics.out;

  struct Case {
    std::string command, expect;
  } cases[] = {
      {"catalog", "catalog complete from " + std::string(kGbDeviceId) + " sn 1: 26 items"},
      {"deviceinfo", "deviceinfo from " + std::string(kGbDeviceId) + " sn 2 result OK name"},
      {"devicestatus " + camId(3), "devicestatus from " + camId(3) + " sn 3 online ONLINE status OK"},
      {"teleboot", "message DeviceControl from " + std::string(kGbDeviceId) + " sn 5 result ERROR"},
  };
  for (const Case& c : cases) {
    if (c.command == "teleboot") {
      // A PTZ stop in between: no answer document, the device hears it.
      ASSERT_TRUE(sim.command("ptz " + camId(2) + " A50F0108001F00DC"));  // up, tilt speed 0x1F
      ASSERT_TRUE(sim.wait("answer 200 to PTZCmd sn 4")) << sim.out() << s.log();
    }
    ASSERT_TRUE(sim.command(c.command));
    EXPECT_TRUE(sim.wait(c.expect)) << c.command << "\n" << sim.out() << s.log();
  }
  EXPECT_TRUE(
      waitUntil([&] { return nvs.err().find("ptz cmd 144 sub 2 data 2 dev 0 ch 2") != std::string::npos; }, 10s))
      << nvs.err();
  EXPECT_TRUE(s.waitLog("TeleBoot refused", 5s)) << s.log();
  EXPECT_NE(sim.out().find("channels 24"), std::string::npos) << sim.out();
  EXPECT_EQ(s.stop(), 0);
  EXPECT_TRUE(sim.wait("gb-sim: unregistered " + std::string(kGbDeviceId), 5s)) << sim.out();
}

TEST(GbCascadeSim, WrongPasswordIsReportedAsSuch) {
  NvsSim nvs;
  ASSERT_TRUE(nvs.start(nvsArgs()));
  GbSim sim;
  ASSERT_TRUE(sim.start({}));
  DozivoServer s("GbSimBad");
  configureGbServer(s, sim.port(), nvs.port(), "not-the-password");
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog("403 Forbidden from 34020000002000000002: wrong password?; next try in 10 s", 60s))
      << s.log() << sim.out();
  EXPECT_NE(sim.out().find("gb-sim: auth bad user " + std::string(kGbDeviceId)), std::string::npos);
  EXPECT_EQ(sim.out().find("gb-sim: registered"), std::string::npos);
  EXPECT_EQ(s.stop(), 0);
  // The password is never in the log.
  EXPECT_EQ(s.log().find("not-the-password"), std::string::npos);
}

// Keep-alives the platform refuses count as misses; at the row's miss count
// the server registers anew, and answered keep-alives hold it again.
TEST(GbCascadeSim, RefusedKeepAlivesLeadToANewRegistration) {
  NvsSim nvs;
  ASSERT_TRUE(nvs.start(nvsArgs()));
  GbSim sim;
  ASSERT_TRUE(sim.start({}));
  DozivoServer s("GbSimMiss");
  configureGbServer(s, sim.port(), nvs.port(), "12345678", false, 2);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(sim.wait("gb-sim: registered " + std::string(kGbDeviceId), 60s)) << sim.out() << s.log();
  ASSERT_TRUE(sim.command("keepalive refuse"));
  ASSERT_TRUE(s.waitLog("keep-alive 1 of 2 unanswered by 34020000002000000002 (403 Forbidden)", 20s)) << s.log();
  ASSERT_TRUE(s.waitLog("keep-alive unanswered 2 times by 34020000002000000002: registering again", 20s)) << s.log();
  ASSERT_TRUE(sim.wait("gb-sim: refreshed " + std::string(kGbDeviceId), 10s)) << sim.out();
  ASSERT_TRUE(waitUntil(
      [&] { return countOf(s.log(), "\": registered with 34020000002000000002 (expires 3600 s)") >= 2; }, 10s))
      << s.log();
  ASSERT_TRUE(sim.command("keepalive answer"));
  // Keep-alives are answered again after the new registration.
  const size_t okBefore = countOf(sim.out(), "status OK");
  EXPECT_TRUE(waitUntil([&] { return countOf(sim.out(), "status OK") > okBefore; }, 20s)) << sim.out();
  EXPECT_EQ(s.stop(), 0);
}

// Recordings, alarms and controls as the platform sees them: a RecordInfo
// answered in pages from the NVS simulator's recordings (and with nothing
// for a channel we do not have), the alarm, guard, record, preset and
// configuration commands each with the standard's answer, a motion alarm
// of the device told as Notify/Alarm, and an alarm subscription refused.
TEST(GbCascadeSim, RecordingsAlarmsAndControlsReachThePlatform) {
  NvsSim nvs;
  auto args = nvsArgs();
  args.insert(args.end(), {"--record-seconds", "120"});
  ASSERT_TRUE(nvs.start(args));
  GbSim sim;
  ASSERT_TRUE(sim.start({}));
  DozivoServer s("GbSimRecords");
  configureGbServer(s, sim.port(), nvs.port());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(sim.wait("gb-sim: registered " + std::string(kGbDeviceId), 60s)) << sim.out() << s.log();
  ASSERT_TRUE(s.waitLog("registered with 34020000002000000002", 10s)) << s.log();

  const std::string unknown = "34020000001320099999";
  struct Case {
    std::string command;
    std::vector<std::string> expect;
  } cases[] = {
      // One hour of two-minute files: 30 in pages of 20 and 10.
      {"recordinfo " + camId(4) + " 2026-12-14T08:00:00 2026-12-14T09:00:00",
       {"recordinfo page from " + camId(4) + " sn 1 sumnum 30 num 20 first 2026-12-14T08:00:00/2026-12-14T08:02:00/all",
        "recordinfo page from " + camId(4) +
            " sn 1 sumnum 30 num 10 first 2026-12-14T08:40:00/2026-12-14T08:42:00/all "
            "last 2026-12-14T08:58:00/2026-12-14T09:00:00/all",
        "recordinfo complete from " + camId(4) + " sn 1: 30 items"}},
      {"recordinfo " + unknown + " 2026-12-14T08:00:00 2026-12-14T09:00:00",
       {"recordinfo complete from " + unknown + " sn 2: 0 items"}},
      {"recordinfo " + camId(4) + " 2026-12-14T09:00:00 2026-12-14T08:00:00",
       {"recordinfo complete from " + camId(4) + " sn 3: 0 items"}},
      {"alarmreset " + camId(2), {"message DeviceControl from " + camId(2) + " sn 4 result OK"}},
      {"recordcmd " + camId(2), {"message DeviceControl from " + camId(2) + " sn 5 result ERROR"}},
      {"guard " + camId(2) + " set", {"message DeviceControl from " + camId(2) + " sn 6 result OK"}},
      {"guard " + unknown + " reset", {"message DeviceControl from " + unknown + " sn 7 result ERROR"}},
      {"presetquery " + camId(2), {"presetquery from " + camId(2) + " sn 8 num 0"}},
      {"configdownload", {"message ConfigDownload from " + std::string(kGbDeviceId) + " sn 9 result OK"}},
      {"subscribe alarm", {"answer 488 to subscribe alarm"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sim.command(c.command));
    for (const auto& e : c.expect) EXPECT_TRUE(sim.wait(e, 20s)) << c.command << "\n" << e << "\n" << sim.out();
  }
  EXPECT_TRUE(s.waitLog("RecordInfo SN 2 for " + unknown + " answered with no recordings: no such channel here", 5s))
      << s.log();
  EXPECT_TRUE(s.waitLog("SUBSCRIBE for alarms refused (488)", 5s)) << s.log();
  // SetGuard reached the camera's device as motion detection on (82 sub 3).
  EXPECT_TRUE(waitUntil([&] { return nvs.err().find("received cmd 82 sub 3") != std::string::npos; }, 10s))
      << nvs.err();

  // A motion alarm of channel 3 and its end: the platform hears the alarm once.
  ASSERT_TRUE(nvs.command("report83 0 3 9 1"));
  EXPECT_TRUE(sim.wait("alarm from " + camId(3) + " sn ", 20s)) << sim.out() << s.log();
  EXPECT_NE(sim.out().find(" priority 3 method 5 type 2 time "), std::string::npos) << sim.out();
  ASSERT_TRUE(nvs.command("report83 0 3 12 0"));
  ASSERT_TRUE(nvs.command("report83 0 7 11 1"));
  EXPECT_TRUE(sim.wait("alarm from " + camId(7) + " sn ", 20s)) << sim.out();
  EXPECT_EQ(countOf(sim.out(), "alarm from " + camId(3)), 1u) << sim.out();
  const std::string out = sim.out();
  const size_t at = out.find("alarm from " + camId(7));
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(out.substr(at, out.find('\n', at) - at).find(" priority 2 method 2 type 1 time "), std::string::npos)
      << out;
  EXPECT_EQ(s.stop(), 0);
}

// A catalog subscription: accepted with its expiry and the state NOTIFY at
// once, a channel gone off-line told as OFF and back as ON, a refresh in
// the dialog, the node's link lost and back (every channel OFF, then ON), Expires 0 ending it with a last NOTIFY, and
// one left to expire ended with reason timeout.
TEST(GbCascadeSim, CatalogSubscriptionToldOfChannelStates) {
  NvsSim nvs;
  ASSERT_TRUE(nvs.start(nvsArgs()));
  GbSim sim;
  ASSERT_TRUE(sim.start({}));
  DozivoServer s("GbSimSubscribe");
  configureGbServer(s, sim.port(), nvs.port());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(sim.wait("gb-sim: registered " + std::string(kGbDeviceId), 60s)) << sim.out() << s.log();
  ASSERT_TRUE(s.waitLog("registered with 34020000002000000002", 10s)) << s.log();
  // The catalog is published once the device's tree is in.
  ASSERT_TRUE(sim.command("catalog"));
  ASSERT_TRUE(sim.wait("catalog complete from " + std::string(kGbDeviceId))) << sim.out();

  ASSERT_TRUE(sim.command("subscribe catalog 60"));
  ASSERT_TRUE(sim.wait("answer 200 to subscribe catalog from 127.0.0.1:")) << sim.out() << s.log();
  EXPECT_NE(sim.out().find(" expires 60"), std::string::npos) << sim.out();
  ASSERT_TRUE(sim.wait("notify Catalog;id=2 state active;expires=60 no body")) << sim.out();

  ASSERT_TRUE(nvs.command("lost 0 5 1"));
  ASSERT_TRUE(nvs.command("report89 0 1"));
  EXPECT_TRUE(sim.wait("items " + camId(5) + ":OFF", 20s)) << sim.out() << s.log();
  ASSERT_TRUE(nvs.command("lost 0 5 0"));
  ASSERT_TRUE(nvs.command("report89 0 1"));
  EXPECT_TRUE(sim.wait("items " + camId(5) + ":ON", 20s)) << sim.out() << s.log();
  ASSERT_TRUE(sim.command("subscribe catalog 120"));
  EXPECT_TRUE(s.waitLog("refreshed (expires 120 s)", 10s)) << s.log();
  // The node's link lost: every channel behind it goes off, in pages, and
  // comes back once the node answers a new login.
  ASSERT_TRUE(nvs.command("silent on"));
  ASSERT_TRUE(nvs.command("close"));
  EXPECT_TRUE(sim.wait("sumnum 24 items " + camId(0) + ":OFF", 40s)) << sim.out() << s.log();
  ASSERT_TRUE(nvs.command("silent off"));
  ASSERT_TRUE(nvs.command("close"));
  EXPECT_TRUE(sim.wait("sumnum 24 items " + camId(0) + ":ON", 60s)) << sim.out() << s.log();
  ASSERT_TRUE(sim.command("unsubscribe"));
  EXPECT_TRUE(sim.wait("answer 200 to subscribe catalog end")) << sim.out();
  EXPECT_TRUE(sim.wait("state terminated no body")) << sim.out();
  EXPECT_TRUE(s.waitLog("ended by the platform", 5s)) << s.log();
  // One not refreshed ends at its expiry, told to the platform.
  ASSERT_TRUE(sim.command("subscribe catalog 2"));
  EXPECT_TRUE(sim.wait("state terminated;reason=timeout no body", 20s)) << sim.out() << s.log();
  EXPECT_TRUE(s.waitLog("ended: expired without a refresh", 5s)) << s.log();
  EXPECT_EQ(s.stop(), 0);
}
