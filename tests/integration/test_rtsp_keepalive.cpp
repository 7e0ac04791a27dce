// Long RTSP sessions: ffmpeg over TCP and over UDP for more than 90 seconds.
// The players keep the sessions alive within the announced time-out (their
// requests and, over UDP, their receiver reports); none is cut by the idle
// check. Receiver reports of a UDP player count as its life too.
#include "RtspHarness.h"

using namespace rtsptest;

TEST(RtspLong, TcpAndUdpSurviveNinetySeconds) {
  constexpr int kSeconds = 95;
  Running r;
  ASSERT_TRUE(r.start()) << r.srv->log();
  const Server& s = *r.srv;
  Tool tcp, udp;
  ASSERT_TRUE(tcp.start(ffmpegDecode(s.url(vdid(0)), "tcp", kSeconds)));
  ASSERT_TRUE(udp.start(ffmpegDecode(s.url(kSip1), "udp", kSeconds)));

  // Meanwhile, raw players that send no requests after PLAY: one over UDP
  // that sends receiver reports every 5 s (those count as life of its
  // control connection), one interleaved that stays silent (closed by the
  // idle check after more than 20 s).
  int rtp = -1, rtcp = -1;
  for (int tries = 0; tries < 50 && rtcp < 0; ++tries) {
    if (rtp >= 0) ::close(rtp);
    rtp = udpBind(0);
    if (udpPortOf(rtp) % 2 == 0) rtcp = udpBind(udpPortOf(rtp) + 1);
  }
  ASSERT_GE(rtcp, 0);
  RawRtsp u, quiet;
  ASSERT_TRUE(u.connect(s.rtspPort));
  const std::string url = s.url(vdid(2));
  const std::string setup = u.request("SETUP", url,
                                      "Transport: RTP/AVP;unicast;client_port=" + std::to_string(udpPortOf(rtp)) +
                                          "-" + std::to_string(udpPortOf(rtcp)) + "\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(setup, m, std::regex(R"(server_port=(\d+)-(\d+))"))) << setup;
  const int srtcp = std::stoi(m[2]);
  ASSERT_NE(u.request("PLAY", url, "Session: " + sessionOf(setup) + "\r\n").find("200 OK"), std::string::npos);
  ASSERT_TRUE(quiet.connect(s.rtspPort));
  ASSERT_NE(quiet.request("OPTIONS", url).find("200 OK"), std::string::npos);
  sockaddr_in me{};
  socklen_t ml = sizeof me;
  ::getsockname(quiet.fd, reinterpret_cast<sockaddr*>(&me), &ml);
  const std::string quietPort = std::to_string(ntohs(me.sin_port));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(srtcp));
  const uint8_t rr[8] = {0x80, 201, 0, 1, 1, 2, 3, 4};
  for (int i = 0; i < 8; ++i) {  // 40 s
    ::sendto(rtcp, rr, sizeof rr, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    recvDatagrams(rtp, 5000);
  }
  EXPECT_FALSE(u.closedByPeer(100));
  EXPECT_FALSE(recvDatagrams(rtp, 1000).empty());
  EXPECT_TRUE(quiet.closedByPeer(100));
  EXPECT_TRUE(s.waitLog("no free 127.0.0.1--" + quietPort, 1s));
  u.close();  // before the idle check would close it, now that its reports stop
  ::close(rtp);
  ::close(rtcp);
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
