// Long RTSP sessions: ffmpeg over TCP and over UDP for more than 90 seconds.
// The players keep the sessions alive within the announced time-out (their
// requests and, over UDP, their receiver reports); none is cut by the idle
// check.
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
  for (auto* t : {&tcp, &udp}) {
    const ToolRun run = t->finish(std::chrono::seconds(kSeconds + 60));
    EXPECT_EQ(run.rc, 0) << run.err;
    const int frames = framesOf(run.err);
    EXPECT_GE(frames, kSeconds * 25 * 95 / 100) << run.err;
    EXPECT_LE(frames, kSeconds * 25 * 105 / 100) << run.err;
    EXPECT_EQ(problemsOf(run.err), "");
  }
  EXPECT_EQ(s.log().find("no free "), std::string::npos) << s.log();
}
