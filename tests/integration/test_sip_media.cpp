// Live media sessions against the real server: dozivo-sip-sim is the
// platform (it INVITEs a camera, counts the RTP, checks the sender reports,
// sends receiver reports, BYEs), dozivo-nvs-sim the device below; ffmpeg
// and sipp are the outside judges.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "RtspHarness.h"
#include "core/DbRows.h"
#include "sip/SipStore.h"
#include "support/NvsSim.h"
#include "support/SipSim.h"

using namespace dztest;
using rtsptest::framesOf;
using rtsptest::problemsOf;
using namespace std::chrono_literals;

namespace {

// A media port range that is free now: two platforms of 100 sessions, 2
// ports a session.
int mediaBase() {
  static const int base = freeUdpBase(200);
  return base;
}

// GET path from the console listener on port; "" when it did not answer.
std::string httpGet(int port, const std::string& path) {
  const int fd = tcpConnect(port);
  if (fd < 0) return {};
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    ::close(fd);
    return {};
  }
  std::string out;
  char b[4096];
  ssize_t n;
  while ((n = ::recv(fd, b, sizeof b, 0)) > 0) out.append(b, size_t(n));
  ::close(fd);
  return out;
}

struct Media {
  int console = 0;  // the console's port (/metrics)
  NvsSim nvs;
  SipSim sip;
  DozivoServer srv{"SipMedia"};
  bool start(int silenceSec = 45, int liveTimeout = 30) {
    if (!nvs.start({"--devices", "1", "--channels", "2"})) return false;
    if (!sip.start({"--challenge", "none"})) return false;
    configureSipServer(srv, sip.port(), "12345678", 1, liveTimeout, nvs.port());
    srv.set("WaitSeconds", 30);
    srv.set("SipMediaPortBase", mediaBase());
    srv.set("SipRtcpSilenceSeconds", silenceSec);
    console = freePort();
    srv.set("ConsolePort", console);
    return srv.start() && srv.waitLog(": state 在线") && sip.waitErr("registered 127.0.0.1") &&
           srv.waitLog("devices loaded", 30s);
  }
  // INVITEs a camera; returns the Call-ID once the 200 came ("" else).
  std::string invite(const std::string& camera, const std::string& extra = "") {
    const size_t before = sip.count("media answer call-id ");
    const size_t invites = sip.count("sip-sim: invite call-id ");
    sip.command("invite " + camera + extra);
    if (!sip.waitCount("sip-sim: invite call-id ", invites + 1)) return {};
    const std::string err = sip.err();
    size_t at = err.rfind("sip-sim: invite call-id ") + 24;
    const std::string id = err.substr(at, err.find(' ', at) - at);
    if (!sip.waitCount("media answer call-id ", before + 1, 15s)) return {};
    return id;
  }
  // The session's counts, as the simulator logs them now.
  std::map<std::string, long> stats(const std::string& id) {
    const size_t before = sip.count("stats call-id " + id + " ");
    sip.command("stats " + id);
    std::map<std::string, long> out;
    if (!sip.waitCount("stats call-id " + id + " ", before + 1, 10s)) return out;
    const std::string err = sip.err();
    const size_t at = err.rfind("stats call-id " + id + " ");
    std::istringstream line(err.substr(at, err.find('\n', at) - at));
    std::string k, v;
    line >> k >> k >> v;  // "stats call-id X"
    while (line >> k >> v) out[k] = std::atol(v.c_str());
    return out;
  }
};

}  // namespace

TEST(SipMedia, InviteStreamsRtpWithSenderReportsAndByeEndsIt) {
  Media m;
  ASSERT_TRUE(m.start()) << m.srv.log() << m.sip.err();
  const std::string id = m.invite(simVdid(1));
  ASSERT_FALSE(id.empty()) << m.sip.err() << m.srv.log();
  // 100 before the 200, whose body names this server's media port.
  EXPECT_TRUE(m.sip.waitErr("answer 100 INVITE")) << m.sip.err();
  EXPECT_NE(m.sip.err().find("media answer call-id " + id + " server port " + std::to_string(mediaBase())),
            std::string::npos)
      << m.sip.err();
  ASSERT_TRUE(m.sip.waitErr("rtp call-id " + id + " first packet ssrc ")) << m.sip.err() << m.srv.log();
  EXPECT_NE(m.sip.err().find(" pt 96 "), std::string::npos);
  // The first sender report goes out with the first frame.
  ASSERT_TRUE(m.sip.waitErr("rtcp sr call-id " + id + " ok ")) << m.sip.err();
  std::this_thread::sleep_for(3s);
  auto st = m.stats(id);
  EXPECT_GT(st["packets"], 50) << m.sip.err();
  EXPECT_EQ(st["seq-gaps"], 0) << m.sip.err();
  EXPECT_EQ(st["ssrc-changes"], 0);
  EXPECT_EQ(st["sr-bad"], 0) << m.sip.err();
  EXPECT_GE(st["reports-sent"], 2);
  {
    // The session is one viewer of kind sip (its RTP output's connection
    // kind is an RTSP player's UDP output's too).
    const std::string metrics = httpGet(m.console, "/metrics");
    EXPECT_NE(metrics.find("\ndozivo_sip_media_sessions 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ndozivo_live_viewers{kind=\"sip\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ndozivo_live_viewers{kind=\"rtsp\"} 0\n"), std::string::npos) << metrics;
  }

  // The INVITE retransmitted (its 200 "lost"): the same 200 again, from the
  // running session; no second session.
  m.sip.command("reinvite " + id);
  ASSERT_TRUE(
      m.sip.waitErr("media answer again call-id " + id + " socket 127.0.0.1 UDP " + std::to_string(mediaBase())))
      << m.sip.err() << m.srv.log();
  EXPECT_EQ(countOf(m.srv.log(), "SIP media session " + id + " of platform 0: camera "), 1u) << m.srv.log();
  EXPECT_NE(httpGet(m.console, "/metrics").find("\ndozivo_sip_media_sessions 1\n"), std::string::npos);

  // BYE: answered 200 and the stream stops.
  m.sip.command("bye " + id);
  ASSERT_TRUE(m.sip.waitErr("answer 200 BYE")) << m.sip.err();
  ASSERT_TRUE(m.srv.waitLog("SIP media session " + id + " of platform 0 released", 10s)) << m.srv.log();
  std::this_thread::sleep_for(1s);
  const long after = m.stats(id)["packets"];
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(m.stats(id)["packets"], after);
  EXPECT_NE(httpGet(m.console, "/metrics").find("\ndozivo_sip_media_sessions 0\n"), std::string::npos);
  // The camera's downstream stream is given up with its last viewer.
  EXPECT_TRUE(m.nvs.waitErr(" closed", 10s)) << m.nvs.err();
  EXPECT_EQ(m.srv.stop(), 0);
}

TEST(SipMedia, RtcpSilenceReleasesTheSession) {
  Media m;
  ASSERT_TRUE(m.start(2)) << m.srv.log() << m.sip.err();
  const std::string id = m.invite(simVdid(0));
  ASSERT_FALSE(id.empty()) << m.sip.err() << m.srv.log();
  ASSERT_TRUE(m.sip.waitErr("rtp call-id " + id + " first packet")) << m.sip.err();
  // Receiver reports keep it beyond the limit …
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(m.srv.log().find("no RTCP for"), std::string::npos) << m.srv.log();
  // … their silence ends it.
  m.sip.command("rtcp " + id + " off");
  ASSERT_TRUE(m.srv.waitLog("SIP media session " + id + " of platform 0: no RTCP for", 10s)) << m.srv.log();
  std::this_thread::sleep_for(1s);
  const long after = m.stats(id)["packets"];
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(m.stats(id)["packets"], after);
}

TEST(SipMedia, RegistrationLossReleasesEverySessionOfThePlatform) {
  Media m;
  ASSERT_TRUE(m.start(45, 3)) << m.srv.log() << m.sip.err();
  const std::string a = m.invite(simVdid(0));
  const std::string b = m.invite(simVdid(1));
  ASSERT_FALSE(a.empty() || b.empty()) << m.sip.err() << m.srv.log();
  ASSERT_TRUE(m.sip.waitErr("rtp call-id " + b + " first packet")) << m.sip.err();
  m.sip.command("silent on");
  ASSERT_TRUE(m.srv.waitLog("registration lapsed", 20s)) << m.srv.log();
  EXPECT_TRUE(m.srv.waitLog("SIP media session " + a + " of platform 0 released", 10s)) << m.srv.log();
  EXPECT_TRUE(m.srv.waitLog("SIP media session " + b + " of platform 0 released", 10s)) << m.srv.log();
}

TEST(SipMedia, RefusedInvitesGiveTheirSlotsBack) {
  Media m;
  ASSERT_TRUE(m.start()) << m.srv.log() << m.sip.err();
  // More bad INVITEs than a platform has slots: no Socket, an unknown
  // camera.
  // (In batches: the simulator's command line buffer is small.)
  for (int i = 0; i < 110; ++i) {
    m.sip.command("request INVITE RealMedia " + simVdid(0));
    if (i % 10 == 9) {
      ASSERT_TRUE(m.sip.waitCount("answer 400 RealMedia", size_t(i + 1), 15s)) << i;
    }
  }
  EXPECT_EQ(m.sip.count("answer 486"), 0u);
  m.sip.command("invite 34020000001310000099");
  ASSERT_TRUE(m.sip.waitCount("answer 400 INVITE", 1, 15s)) << m.sip.err();
  // The next good INVITE is served.
  const std::string id = m.invite(simVdid(0));
  ASSERT_FALSE(id.empty()) << m.sip.err() << m.srv.log();
  EXPECT_TRUE(m.sip.waitErr("rtp call-id " + id + " first packet")) << m.sip.err();
}

// A platform behind NAT (or with a media host of its own) names an address
// in its INVITE that is not its signalling address: it is served, RTP and
// the sender reports go to the signalling address (where its sockets are),
// its receiver reports from there keep the session, and the named address
// is logged once.
TEST(SipMedia, InviteNamingAnotherAddressIsStreamedToTheSignallingAddress) {
  Media m;
  ASSERT_TRUE(m.start(3)) << m.srv.log() << m.sip.err();
  const size_t before = m.sip.count("media answer call-id ");
  m.sip.command("natinvite " + simVdid(1) + " 192.168.77.20");
  ASSERT_TRUE(m.sip.waitCount("media answer call-id ", before + 1, 15s)) << m.sip.err() << m.srv.log();
  EXPECT_EQ(m.sip.count("answer 400 INVITE"), 0u) << m.sip.err();
  const std::string err = m.sip.err();
  const size_t at = err.rfind("sip-sim: invite call-id ") + 24;
  const std::string id = err.substr(at, err.find(' ', at) - at);
  ASSERT_TRUE(m.sip.waitErr("rtp call-id " + id + " first packet")) << m.sip.err() << m.srv.log();
  ASSERT_TRUE(m.sip.waitErr("rtcp sr call-id " + id + " ok ")) << m.sip.err();
  // Longer than the 3 s RTCP limit: the reports from 127.0.0.1 count.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(m.srv.log().find("no RTCP for"), std::string::npos) << m.srv.log();
  EXPECT_EQ(countOf(m.srv.log(), "(the INVITE named 192.168.77.20, not used)"), 1u) << m.srv.log();
  EXPECT_NE(m.srv.log().find(", RTCP 127.0.0.1:"), std::string::npos) << m.srv.log();
  EXPECT_EQ(m.stats(id)["sr-bad"], 0) << m.sip.err();
  EXPECT_EQ(m.srv.stop(), 0);
}

// SipMaxSessions: the third INVITE of a platform allowed two is "486";
// a session's end makes room again.
TEST(SipMedia, SipMaxSessionsBoundsAPlatformsSessions) {
  Media m;
  m.srv.set("SipMaxSessions", 2);
  ASSERT_TRUE(m.start()) << m.srv.log() << m.sip.err();
  const std::string a = m.invite(simVdid(0));
  const std::string b = m.invite(simVdid(1));
  ASSERT_FALSE(a.empty() || b.empty()) << m.sip.err() << m.srv.log();
  m.sip.command("invite " + simVdid(0));
  ASSERT_TRUE(m.sip.waitErr("answer 486 INVITE", 15s)) << m.sip.err() << m.srv.log();
  m.sip.command("bye " + a);
  ASSERT_TRUE(m.srv.waitLog("SIP media session " + a + " of platform 0 released", 10s)) << m.srv.log();
  EXPECT_FALSE(m.invite(simVdid(0)).empty()) << m.sip.err();
  EXPECT_EQ(m.sip.count("answer 486 INVITE"), 1u) << m.sip.err();
  EXPECT_EQ(m.srv.log().find("SipMaxSessions = "), std::string::npos) << m.srv.log();
}

// Each platform's sessions stay within its own 200 ports: with two
// platforms, SipMaxSessions above 100 is capped (and said so at start).
TEST(SipMedia, TwoPlatformsCapTheSessionsToTheirOwnPorts) {
  DozivoServer srv{"SipMediaCap"};
  configureSipServer(srv, freeUdpPort());
  configureSipServer(srv, freeUdpPort());
  srv.set("SipMaxSessions", 150);
  ASSERT_TRUE(srv.start()) << srv.log();
  for (const char* line : {"SipMaxSessions = 150: platform 0 runs at most 100 media sessions",
                           "SipMaxSessions = 150: platform 1 runs at most 100 media sessions"})
    EXPECT_TRUE(srv.waitLog(line, 10s)) << line << "\n" << srv.log();
  EXPECT_EQ(srv.stop(), 0);
}

TEST(SipMedia, FfmpegDecodesTheSessionsRtpAtTheSourceRate) {
  if (!onPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  Media m;
  ASSERT_TRUE(m.start()) << m.srv.log() << m.sip.err();
  const int port = (freeUdpPort() & ~1) == 0 ? 40100 : (freeUdpPort() & ~1);
  TempDir d{"dzsdp"};
  {
    std::ofstream sdp(d.file("s.sdp"));
    sdp << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=sip\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " << port
        << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  }
  constexpr int kSeconds = 4;
  Tool ff;
  ASSERT_TRUE(
      ff.start({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats", "-protocol_whitelist",
                "file,udp,rtp", "-i", d.file("s.sdp"), "-t", std::to_string(kSeconds), "-f", "null", "-"}));
  std::this_thread::sleep_for(500ms);  // ffmpeg's sockets are bound
  const std::string id = m.invite(simVdid(1), " 127.0.0.1 " + std::to_string(port));
  ASSERT_FALSE(id.empty()) << m.sip.err() << m.srv.log();
  const ToolRun r = ff.finish(60s);
  EXPECT_EQ(r.rc, 0) << r.err;
  const int frames = framesOf(r.err);
  EXPECT_GE(frames, kSeconds * 25 * 9 / 10) << r.err;
  EXPECT_LE(frames, kSeconds * 25 * 11 / 10) << r.err;
  EXPECT_EQ(problemsOf(r.err), "");
}

// sipp as the platform's user agent: 100, then 200 with the media address,
// ACK, BYE answered 200.
TEST(SipMedia, SippInviteIsAnsweredTryingThenOkAndByeEndsIt) {
  if (!onPath("sipp")) GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";
  // sipp is the platform of the row (the server answers the row's address
  // and port); it leaves the server's REGISTERs unanswered.
  NvsSim nvs;
  ASSERT_TRUE(nvs.start({"--devices", "1", "--channels", "2"}));
  DozivoServer srv{"SipMediaSipp"};
  const int port = freeUdpPort();
  const int local = configureSipServer(srv, port, "12345678", 1, 30, nvs.port());
  srv.set("SipMediaPortBase", mediaBase());
  ASSERT_TRUE(srv.start() && srv.waitLog("devices loaded") && srv.waitLog("platform clients started")) << srv.log();
  TempDir d{"dzsipp"};
  const ToolRun r =
      runTool({"sipp", "127.0.0.1:" + std::to_string(local), "-sf", testDataPath("sipp/invite_uac.xml"), "-i",
               "127.0.0.1", "-p", std::to_string(port), "-s", simVdid(1), "-m", "1", "-nostdin", "-trace_msg",
               "-message_file", d.file("msgs.log"), "-trace_err", "-error_file", d.file("err.log")},
              60s);
  const std::string msgs = d.read("msgs.log");
  EXPECT_EQ(r.rc, 0) << msgs << d.read("err.log") << r.err << srv.log();
  EXPECT_NE(msgs.find("SIP/2.0 100 Trying"), std::string::npos) << msgs;
  EXPECT_NE(msgs.find("<Socket>127.0.0.1 UDP " + std::to_string(mediaBase()) + "</Socket>"), std::string::npos) << msgs;
  EXPECT_TRUE(srv.waitLog(" of platform 0 released", 10s)) << srv.log();
  EXPECT_EQ(srv.stop(), 0);
}

// Two platforms watch one camera through one downstream stream; a PTZ DO
// inside a session reaches the device.
TEST(SipMedia, TwoPlatformsShareOneDownstreamStreamAndPtzWorksInASession) {
  Media m;
  SipSim second;
  ASSERT_TRUE(second.start({"--challenge", "none"}));
  {
    tClientDb db(m.srv.dbFile(), "127.0.0.1");
    tSipInfo row{};
    setFieldText(row.Name, "sim2");
    setFieldText(row.sip, "127.0.0.1");
    setFieldText(row.sSipId, kPlatformSipId);
    setFieldText(row.suser, kServerSipId);
    setFieldText(row.spass, "12345678");
    row.port = uint32_t(second.port());
    row.localport = uint32_t(freeUdpPort());
    tSipStore(db.conn()).addUpSip(row);
  }
  ASSERT_TRUE(m.start()) << m.srv.log() << m.sip.err();
  ASSERT_TRUE(second.waitErr("registered 127.0.0.1")) << m.srv.log();
  const std::string a = m.invite(simVdid(1));
  ASSERT_FALSE(a.empty()) << m.sip.err() << m.srv.log();
  const size_t before = second.count("media answer call-id ");
  second.command("invite " + simVdid(1));
  ASSERT_TRUE(second.waitCount("media answer call-id ", before + 1)) << second.err() << m.srv.log();
  // Row order gives the client indexes: "second" was entered first (index
  // 0), so the first platform's ports are 200 further on.
  EXPECT_NE(second.err().find(" server port " + std::to_string(mediaBase())), std::string::npos) << second.err();
  EXPECT_NE(m.sip.err().find(" server port " + std::to_string(mediaBase() + 200)), std::string::npos) << m.sip.err();
  ASSERT_TRUE(m.sip.waitErr("rtp call-id " + a + " first packet")) << m.sip.err();
  ASSERT_TRUE(second.waitErr("rtp call-id sim-inv")) << second.err();
  EXPECT_EQ(countOf(m.nvs.err(), "video request ch 1 stream 0"), 1u) << m.nvs.err();

  m.sip.command("request DO PTZCommand " + simVdid(1) + " Command=0402 H-Call-ID=" + a);
  EXPECT_TRUE(m.nvs.waitErr("ptz cmd 144 sub 2 data 5 dev 0 ch 1 hwnd 0x7001")) << m.nvs.err() << m.srv.log();
  EXPECT_TRUE(m.sip.waitErr("answer 200 PTZCommand")) << m.sip.err();
  // Inside the session the word is for the session's camera, whatever the
  // DO's own To names; the answer's last tag has its blank.
  m.sip.command("request DO PTZCommand " + simVdid(0) + " Command=0404 H-Call-ID=" + a);
  EXPECT_TRUE(m.nvs.waitErr("ptz cmd 144 sub 8 data 5 dev 0 ch 1 hwnd 0x7001")) << m.nvs.err() << m.srv.log();
  EXPECT_EQ(m.nvs.err().find("ptz cmd 144 sub 8 data 5 dev 0 ch 0"), std::string::npos) << m.nvs.err();
  EXPECT_TRUE(m.sip.waitErr("<Command>0404</Command>")) << m.sip.err();
  EXPECT_NE(m.sip.err().find("<Command>0404</Command></ControlResponse></Response >"), std::string::npos)
      << m.sip.err();

  // Over the platform's rate limit a DO inside the session is answered 400
  // by the session; every one of the burst gets one answer.
  const size_t ok = m.sip.count("answer 200 PTZCommand"), bad = m.sip.count("answer 400 PTZCommand");
  for (int i = 0; i < 40; ++i) m.sip.command("request DO PTZCommand " + simVdid(1) + " Command=0404 H-Call-ID=" + a);
  EXPECT_TRUE(waitUntil(
      [&] { return m.sip.count("answer 200 PTZCommand") - ok + m.sip.count("answer 400 PTZCommand") - bad == 40; },
      20s))
      << m.sip.err();
  EXPECT_GE(m.sip.count("answer 400 PTZCommand") - bad, 1u) << m.sip.err();
  EXPECT_EQ(m.srv.stop(), 0);
}
