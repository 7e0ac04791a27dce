// Live video of the national-standard cascade against real peers:
// dozivo-gb-sim is the platform (it INVITEs a channel over UDP or TCP in
// either setup direction, checks the RTP and the program stream, writes the
// PS it got, BYEs), dozivo-nvs-sim the device below, ffprobe judges the PS,
// and sipp INVITEs as a platform's user agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <regex>
#include <sstream>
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

std::string camId(int ch) {
  std::string n = std::to_string(ch);
  return "340200000013200" + std::string(5 - n.size(), '0') + n;
}

struct Media {
  NvsSim nvs;
  GbSim gb;
  DozivoServer srv{"GbMedia"};
  // Channel 2 plays H.265; the others H.264. Every channel is shared.
  bool start(int idleSeconds = 20, int maxSessions = 64, uint32_t keepalive = 60) {
    // One region with every channel: the catalog shared with platforms.
    if (!nvs.start({"--devices", "1", "--channels", "4", "--h265", "2", "--regions", "2:0:North:0.0+0.1+0.2+0.3"}))
      return false;
    if (!gb.start()) return false;
    srv.set("WaitSeconds", 30);
    srv.set("GbSipPort", freeUdpPort());
    srv.set("GbMediaIdleSeconds", idleSeconds);
    srv.set("GbMaxSessions", maxSessions);
    srv.addNvs(nvs.port());
    for (int ch = 0; ch < 4; ++ch) srv.mapSipId(simVdid(ch, 0), "cam" + std::to_string(ch), camId(ch));
    addGbPlatform(srv.dbFile(), gb.port(), "12345678", keepalive, 1);
    return srv.start() && gb.wait("gb-sim: registered " + std::string(kGbDeviceId), 60s) &&
           srv.waitLog("devices loaded", 30s);
  }
};

// ffprobe's codec, rate and frame count of a PS file ("" when it erred).
std::string probe(const std::string& file, std::string& err) {
  const ToolRun r = runTool({"ffprobe", "-v", "error", "-f", "mpeg", "-count_frames", "-select_streams", "v:0",
                             "-show_entries", "stream=codec_name,r_frame_rate,nb_read_frames", "-of", "csv=p=0", file},
                            60s);
  err = r.err;
  return r.out;
}

}  // namespace

// Each transport: the INVITE answered with our end, RTP with the offer's
// SSRC and PT 96 and no gap, every unit a well-formed pack (a map with
// every key frame), the PS decoding in ffprobe at the clip's 25 fps; the
// platform's BYE stops it and the camera's stream with it.
class GbMediaLive : public ::testing::TestWithParam<std::pair<std::string, int>> {};

TEST_P(GbMediaLive, InviteStreamsPsThatFfprobeDecodesAndByeEndsIt) {
  const auto [mode, ch] = GetParam();
  Media m;
  ASSERT_TRUE(m.start()) << m.srv.log() << m.gb.out();
  const std::string cam = camId(ch);
  ASSERT_TRUE(m.gb.command("invite " + cam + " " + mode));
  ASSERT_TRUE(m.gb.wait("gb-sim: invite " + cam + " answered 200 media 127.0.0.1:", 20s)) << m.gb.out() << m.srv.log();
  EXPECT_NE(m.gb.out().find(" ssrc ok sendonly"), std::string::npos) << m.gb.out();
  EXPECT_TRUE(m.gb.wait("gb-sim: answer 100 to invite " + cam, 1s)) << m.gb.out();
  ASSERT_TRUE(m.gb.wait("gb-sim: media " + cam + " first packet ssrc ", 20s)) << m.gb.out() << m.srv.log();
  EXPECT_NE(m.gb.out().find(" pt 96 over " + mode), std::string::npos) << m.gb.out();
  EXPECT_TRUE(m.srv.waitLog("started: channel " + cam + " (" + simVdid(ch, 0) + ") to 127.0.0.1:", 5s)) << m.srv.log();
  std::this_thread::sleep_for(4s);
  auto st = m.gb.stats(cam);
  EXPECT_GT(st["units"], 60) << m.gb.out();
  EXPECT_GE(st["key-units"], 1) << m.gb.out();
  EXPECT_GE(st["map-units"], st["key-units"]) << m.gb.out();
  for (const char* k : {"bad-ps", "key-without-map", "ssrc-bad", "pt-bad", "seq-gaps"}) EXPECT_EQ(st[k], 0) << k;

  ASSERT_TRUE(m.gb.command("bye " + cam));
  ASSERT_TRUE(m.gb.wait("gb-sim: answer 200 to bye " + cam, 10s)) << m.gb.out() << m.srv.log();
  ASSERT_TRUE(m.srv.waitLog(": BYE from the platform (", 10s)) << m.srv.log();
  // The camera's upstream is given up with its last viewer.
  EXPECT_TRUE(m.nvs.waitErr(" closed", 10s)) << m.nvs.err();

  if (!onPath("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  std::string err;
  const std::string out = probe(m.gb.psFile(), err);
  EXPECT_EQ(err, "");
  std::smatch mm;
  ASSERT_TRUE(std::regex_match(out, mm, std::regex(R"(([a-z0-9]+),(\d+)/(\d+),(\d+)\n)"))) << out << err;
  EXPECT_EQ(mm[1].str(), ch == 2 ? "hevc" : "h264");
  // The clip's rate (the frames carry the device's clock, so a little jitter).
  const double rate = std::stod(mm[2].str()) / std::max(1.0, std::stod(mm[3].str()));
  EXPECT_NEAR(rate, 25.0, 0.5) << out;
  EXPECT_GT(std::stol(mm[4].str()), 60);
  EXPECT_EQ(m.srv.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, GbMediaLive,
                         ::testing::Values(std::make_pair(std::string("udp"), 1),
                                           std::make_pair(std::string("tcp-active"), 1),
                                           std::make_pair(std::string("tcp-passive"), 1),
                                           std::make_pair(std::string("udp"), 2)),
                         [](const auto& i) {
                           std::string n = i.param.first + (i.param.second == 2 ? "_h265" : "");
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// The camera goes away (its device stops sending): the server ends the
// session with its own BYE; a channel that is not shared is refused 404.
TEST(GbMedia, ServerSendsByeWhenTheCameraGoesAwayAndRefusesUnknownChannels) {
  Media m;
  ASSERT_TRUE(m.start(3)) << m.srv.log() << m.gb.out();
  ASSERT_TRUE(m.gb.command("invite 34020000001320099999 udp"));
  ASSERT_TRUE(m.gb.wait("gb-sim: invite 34020000001320099999 refused 404", 20s)) << m.gb.out() << m.srv.log();
  const std::string cam = camId(1);
  ASSERT_TRUE(m.gb.command("invite " + cam + " udp"));
  ASSERT_TRUE(m.gb.wait("gb-sim: media " + cam + " first packet ssrc ", 20s)) << m.gb.out() << m.srv.log();
  m.nvs.kill(SIGKILL);
  ASSERT_TRUE(m.gb.wait("gb-sim: bye from device for " + cam, 30s)) << m.gb.out() << m.srv.log();
  EXPECT_TRUE(m.srv.waitLog("no media from the camera for 3 s", 5s)) << m.srv.log();
  EXPECT_TRUE(m.srv.waitLog(", BYE sent)", 5s)) << m.srv.log();
  EXPECT_EQ(m.srv.stop(), 0);
}

// A platform that closes the media connection (TCP) hears our BYE; one
// that runs GbMaxSessions sessions is refused the next with 486; one that
// loses our registration hears a BYE for each of its sessions.
TEST(GbMedia, ClosedConnectionSessionCapAndLostRegistrationEndSessions) {
  Media m;
  ASSERT_TRUE(m.start(20, 2, 5)) << m.srv.log() << m.gb.out();
  const std::string a = camId(0), b = camId(1), c = camId(3);
  ASSERT_TRUE(m.gb.command("invite " + a + " tcp-passive"));
  ASSERT_TRUE(m.gb.wait("gb-sim: media " + a + " first packet ssrc ", 20s)) << m.gb.out() << m.srv.log();
  ASSERT_TRUE(m.gb.command("drop " + a));
  ASSERT_TRUE(m.gb.wait("gb-sim: bye from device for " + a, 20s)) << m.gb.out() << m.srv.log();
  EXPECT_TRUE(m.srv.waitLog("the platform closed the media connection", 5s)) << m.srv.log();

  ASSERT_TRUE(m.gb.command("invite " + a + " udp"));
  ASSERT_TRUE(m.gb.wait("gb-sim: invite " + a + " answered 200", 20s)) << m.gb.out() << m.srv.log();
  ASSERT_TRUE(m.gb.command("invite " + b + " tcp-active"));
  ASSERT_TRUE(m.gb.wait("gb-sim: invite " + b + " answered 200", 20s)) << m.gb.out() << m.srv.log();
  ASSERT_TRUE(m.gb.command("invite " + c + " udp"));
  ASSERT_TRUE(m.gb.wait("gb-sim: invite " + c + " refused 486", 20s)) << m.gb.out() << m.srv.log();

  // Keep-alives refused: with a miss count of 1 the registration is made
  // anew, and both sessions end with our BYE.
  ASSERT_TRUE(m.gb.command("keepalive refuse"));
  ASSERT_TRUE(m.gb.wait("gb-sim: bye from device for " + b, 30s)) << m.gb.out() << m.srv.log();
  EXPECT_TRUE(m.gb.wait("gb-sim: bye from device for " + a + ":", 5s)) << m.gb.out();
  EXPECT_TRUE(waitUntil([&] { return countOf(m.srv.log(), "the registration with the platform was lost") == 2; }, 5s))
      << m.srv.log();
  EXPECT_EQ(m.srv.stop(), 0);
}

// Playback: an INVITE with s=Playback and t= in Unix seconds plays the
// recording that covers the start (the device's files are 60 s on a
// 60 s grid). PAUSE stops the packets and PLAY resumes them; Scale 2 about
// doubles the units sent; the PS decodes in ffprobe; the platform's BYE
// stops the replay at the device.
TEST(GbMedia, PlaybackPausesResumesRunsFastAndByeStopsTheReplay) {
  Media m;
  ASSERT_TRUE(m.start()) << m.srv.log() << m.gb.out();
  const std::string cam = camId(1);
  constexpr uint64_t kStart = 1765699200;  // on the minute
  ASSERT_TRUE(m.gb.command("playback " + cam + " " + std::to_string(kStart) + " " + std::to_string(kStart + 3600)));
  ASSERT_TRUE(m.gb.wait("gb-sim: invite " + cam + " answered 200 media 127.0.0.1:", 30s)) << m.gb.out() << m.srv.log();
  EXPECT_NE(m.gb.out().find(" ssrc ok sendonly"), std::string::npos) << m.gb.out();
  ASSERT_TRUE(m.gb.wait("gb-sim: media " + cam + " first packet ssrc ", 20s)) << m.gb.out() << m.srv.log();
  EXPECT_TRUE(m.srv.waitLog("started: playback of " + cam, 5s)) << m.srv.log();
  const auto units = [&] { return m.gb.stats(cam)["units"]; };
  const auto control = [&](const std::string& what, size_t n) {
    EXPECT_TRUE(m.gb.command("info " + cam + " " + what));
    EXPECT_TRUE(waitUntil([&] { return m.gb.count("gb-sim: answer 200 to info " + cam) == n; }, 10s))
        << what << m.gb.out() << m.srv.log();
  };
  std::this_thread::sleep_for(2s);
  control("pause", 1);
  std::this_thread::sleep_for(1s);  // what was under way arrives
  const long paused0 = units();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(units() - paused0, 2) << "frames while paused";
  control("play", 2);
  std::this_thread::sleep_for(1s);
  const long play0 = units();
  std::this_thread::sleep_for(3s);
  const long normal = units() - play0;
  EXPECT_GT(normal, 40);  // 25 fps
  control("scale 2.0", 3);
  std::this_thread::sleep_for(1s);
  const long fast0 = units();
  std::this_thread::sleep_for(3s);
  const long fast = units() - fast0;
  EXPECT_GT(double(fast), 1.5 * double(normal)) << normal << " then " << fast;
  EXPECT_LT(double(fast), 2.6 * double(normal)) << normal << " then " << fast;
  // npt 30: half a minute into the playback.
  control("seek 30", 4);
  EXPECT_TRUE(m.srv.waitLog(": seek to ", 5s)) << m.srv.log();
  EXPECT_TRUE(m.nvs.waitErr(": seek ", 5s)) << m.nvs.err();
  auto st = m.gb.stats(cam);
  for (const char* k : {"bad-ps", "key-without-map", "ssrc-bad", "pt-bad"}) EXPECT_EQ(st[k], 0) << k;

  ASSERT_TRUE(m.gb.command("bye " + cam));
  ASSERT_TRUE(m.gb.wait("gb-sim: answer 200 to bye " + cam, 10s)) << m.gb.out() << m.srv.log();
  EXPECT_TRUE(m.nvs.waitErr(" stopped after ", 10s)) << m.nvs.err();

  if (!onPath("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  std::string err;
  const std::string out = probe(m.gb.psFile(), err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out.substr(0, 5), "h264,") << out;
  EXPECT_EQ(m.srv.stop(), 0);
}

// The end of the recording, played over TCP: Notify/MediaStatus 121, then
// our BYE, and the PS decodes. A span that ends before it starts is
// refused 488, a control outside any playback 481.
TEST(GbMedia, PlaybackEndTellsMediaStatusThenByeAndBadSpansAreRefused) {
  Media m;
  ASSERT_TRUE(m.start()) << m.srv.log() << m.gb.out();
  const std::string cam = camId(0), other = camId(3);
  constexpr uint64_t kStart = 1765699200;
  ASSERT_TRUE(m.gb.command("playback " + other + " " + std::to_string(kStart + 100) + " " + std::to_string(kStart)));
  ASSERT_TRUE(m.gb.wait("gb-sim: invite " + other + " refused 488", 20s)) << m.gb.out() << m.srv.log();
  // 4 s before the end of a file, over TCP (the server connects).
  ASSERT_TRUE(m.gb.command("playback " + cam + " " + std::to_string(kStart + 56) + " " + std::to_string(kStart + 600) +
                           " tcp-passive"));
  ASSERT_TRUE(m.gb.wait("gb-sim: media " + cam + " first packet ssrc ", 30s)) << m.gb.out() << m.srv.log();
  ASSERT_TRUE(m.gb.wait("gb-sim: mediastatus from " + cam + " sn ", 20s)) << m.gb.out() << m.srv.log();
  EXPECT_NE(m.gb.out().find(" notifytype 121"), std::string::npos) << m.gb.out();
  ASSERT_TRUE(m.gb.wait("gb-sim: bye from device for " + cam, 10s)) << m.gb.out() << m.srv.log();
  EXPECT_TRUE(m.srv.waitLog("the recording ended", 5s)) << m.srv.log();
  std::smatch mm;
  const std::string o = m.gb.out();
  ASSERT_TRUE(
      std::regex_search(o, mm, std::regex("bye from device for " + cam + R"(: packets \d+ bytes \d+ units (\d+))")))
      << o;
  const long units = std::stol(mm[1].str());
  EXPECT_GT(units, 60) << m.gb.out();   // about 4 s of 25 fps
  EXPECT_LT(units, 200) << m.gb.out();  // not the whole file
  if (onPath("ffprobe")) {
    std::string err;
    const std::string out = probe(m.gb.psFile(), err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.substr(0, 5), "h264,") << out;
  }
  EXPECT_EQ(m.srv.stop(), 0);
}

// sipp as the platform: it registers the server (digest), then INVITEs a
// camera; 100, then 200 with an SDP answer naming our end, PS/90000 and its
// SSRC; ACK; BYE answered 200. Over UDP and over TCP (one connection for
// the registration and the dialog).
class GbMediaSipp : public ::testing::TestWithParam<bool> {};

TEST_P(GbMediaSipp, InviteIsAnsweredWithSdpAndByeEndsIt) {
  if (!onPath("sipp")) GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";
  const bool tcp = GetParam();
  NvsSim nvs;
  ASSERT_TRUE(nvs.start({"--devices", "1", "--channels", "2", "--regions", "2:0:North:0.0+0.1"}));
  const int port = freeUdpPort();
  const int media = freeUdpPort();
  Sipp sipp;
  std::vector<std::string> more{"-key", "self", kGbDeviceId, "-key", "cam", camId(1), "-mp", std::to_string(media)};
  if (tcp) more.insert(more.end(), {"-t", "t1"});
  ASSERT_TRUE(sipp.start(port, "sipp/gb_invite.xml", more));
  DozivoServer s("GbInviteSipp");
  s.set("WaitSeconds", 30);
  s.set("GbSipPort", freeUdpPort());
  s.addNvs(nvs.port());
  for (int ch = 0; ch < 2; ++ch) s.mapSipId(simVdid(ch, 0), "cam" + std::to_string(ch), camId(ch));
  {
    tClientDb db(s.dbFile(), "127.0.0.1");
    dozivo::gb::tGbPlatform p;
    p.name = "sipp";
    p.platformId = kGbPlatformId;
    p.domain = "3402000000";
    p.ip = "127.0.0.1";
    p.port = uint16_t(port);
    p.deviceId = kGbDeviceId;
    p.pass = "12345678";
    if (tcp) p.transport = dozivo::gb::tGbTransport::Tcp;
    dozivo::gb::tGbStore(db.conn()).add(p);
  }
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(waitUntil([&] { return sipp.logs().find("the session was ended") != std::string::npos; }, 60s))
      << sipp.errors() << sipp.messages() << s.log();
  const std::string msgs = sipp.messages();
  EXPECT_NE(msgs.find("SIP/2.0 100 Trying"), std::string::npos) << msgs;
  EXPECT_NE(msgs.find("Content-Type: application/sdp"), std::string::npos) << msgs;
  EXPECT_NE(msgs.find("a=sendonly"), std::string::npos) << msgs;
  EXPECT_NE(msgs.find("a=rtpmap:96 PS/90000"), std::string::npos) << msgs;
  EXPECT_NE(msgs.find("y=0200000001"), std::string::npos) << msgs;
  EXPECT_NE(msgs.find("m=video "), std::string::npos) << msgs;
  EXPECT_EQ(sipp.errors().find("Failed"), std::string::npos) << sipp.errors();
  EXPECT_TRUE(s.waitLog(": BYE from the platform (", 10s)) << s.log();
  EXPECT_EQ(s.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, GbMediaSipp, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Tcp") : std::string("Udp"); });
