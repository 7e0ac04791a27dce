// Long RTSP sessions against a short configured idle limit (RtspIdleSeconds):
// ffmpeg over TCP and over UDP plays for more than four times the limit. The
// players keep their sessions alive within the announced time-out (their
// requests and, over UDP, their receiver reports); none is cut by the idle
// check, while a player that stays silent is.
#include "RtspHarness.h"

using namespace rtsptest;

namespace {
constexpr int kLimit = 4;                 // RtspIdleSeconds of these runs
constexpr int kSeconds = 4 * kLimit + 2;  // how long the ffmpeg players play

// A raw player over UDP: SETUP with an even RTP port and the RTCP port after it.
struct UdpPlayer {
  RawRtsp rtsp;
  int rtp = -1, rtcp = -1;
  int serverRtcp = 0;
  std::string setupReply;
  ~UdpPlayer() {
    if (rtp >= 0) ::close(rtp);
    if (rtcp >= 0) ::close(rtcp);
  }
  bool play(const Server& s, const std::string& id) {
    for (int tries = 0; tries < 50 && rtcp < 0; ++tries) {
      if (rtp >= 0) ::close(rtp);
      rtp = udpBind(0);
      if (udpPortOf(rtp) % 2 == 0) rtcp = udpBind(udpPortOf(rtp) + 1);
    }
    if (rtcp < 0 || !rtsp.connect(s.rtspPort)) return false;
    const std::string url = s.url(id);
    setupReply = rtsp.request("SETUP", url,
                              "Transport: RTP/AVP;unicast;client_port=" + std::to_string(udpPortOf(rtp)) + "-" +
                                  std::to_string(udpPortOf(rtcp)) + "\r\n");
    std::smatch m;
    if (!std::regex_search(setupReply, m, std::regex(R"(server_port=(\d+)-(\d+))"))) return false;
    serverRtcp = std::stoi(m[2]);
    return rtsp.request("PLAY", url, "Session: " + sessionOf(setupReply) + "\r\n").find("200 OK") != std::string::npos;
  }
  // One receiver report to the server's RTCP port.
  void report() const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(serverRtcp));
    const uint8_t rr[8] = {0x80, 201, 0, 1, 1, 2, 3, 4};
    ::sendto(rtcp, rr, sizeof rr, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};
}  // namespace

TEST(RtspKeepAlive, PlayersOutliveTheConfiguredIdleLimitASilentOneIsCut) {
  Running r(16, "RtspIdleSeconds=" + std::to_string(kLimit) + "\n");
  ASSERT_TRUE(r.start()) << r.srv->log();
  const Server& s = *r.srv;
  Tool tcp, udp;
  ASSERT_TRUE(tcp.start(ffmpegDecode(s.url(vdid(0)), "tcp", kSeconds)));
  ASSERT_TRUE(udp.start(ffmpegDecode(s.url(kSip1), "udp", kSeconds)));

  // Meanwhile, raw players that send no requests after PLAY: one over UDP
  // that sends a receiver report every second (those count as life of its
  // control connection), one that stays silent after OPTIONS.
  UdpPlayer u;
  ASSERT_TRUE(u.play(s, vdid(2))) << u.setupReply;
  // Players are told the configured limit.
  EXPECT_NE(u.setupReply.find(";timeout=" + std::to_string(kLimit)), std::string::npos) << u.setupReply;
  RawRtsp quiet;
  ASSERT_TRUE(quiet.connect(s.rtspPort));
  ASSERT_NE(quiet.request("OPTIONS", s.url(vdid(2))).find("200 OK"), std::string::npos);
  const std::string quietPort = std::to_string(localPortOf(quiet.fd));
  for (int i = 0; i < 3 * kLimit; ++i) {  // three limits long
    u.report();
    recvDatagrams(u.rtp, 1000);
  }
  EXPECT_FALSE(u.rtsp.closedByPeer(100));
  EXPECT_FALSE(recvDatagrams(u.rtp, 1000).empty());
  EXPECT_TRUE(quiet.closedByPeer(100));
  EXPECT_TRUE(s.waitLog("no free 127.0.0.1--" + quietPort, 1s)) << s.log();
  u.rtsp.close();  // before the idle check would close it, now that its reports stop

  for (auto* t : {&tcp, &udp}) {
    const ToolRun run = t->finish(std::chrono::seconds(kSeconds + 60));
    EXPECT_EQ(run.rc, 0) << run.err;
    const int frames = framesOf(run.err);
    EXPECT_GE(frames, kSeconds * 25 * 95 / 100) << run.err;
    EXPECT_LE(frames, kSeconds * 25 * 105 / 100) << run.err;
    EXPECT_EQ(problemsOf(run.err), "");
  }
  // The players were never cut: the silent one was the only idle close.
  EXPECT_EQ(countOf(s.log(), "no free "), 1u) << s.log();
}

// Without the key, players are told the default of 20 seconds.
TEST(RtspKeepAlive, DefaultTimeoutIsAnnounced) {
  Running r;
  ASSERT_TRUE(r.start()) << r.srv->log();
  UdpPlayer u;
  ASSERT_TRUE(u.play(*r.srv, vdid(0))) << u.setupReply;
  EXPECT_NE(u.setupReply.find(";timeout=20\r\n"), std::string::npos) << u.setupReply;
}
