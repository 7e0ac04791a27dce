// Live video to real RTSP players: ffmpeg and ffprobe over TCP and UDP by
// VDID and by SIP id, several players sharing one downstream stream, and a
// raw client for UDP teardown, port slots, destinations and unknown channels.
#include "RtspHarness.h"

using namespace rtsptest;

namespace {
constexpr int kSeconds = 5;
constexpr int kRate = 25;  // the simulator's source

// Frames within 10 % of the source rate over the run, nothing but progress
// lines on stderr at error level.
void expectDecoded(const ToolRun& r, const std::string& what, int seconds) {
  EXPECT_EQ(r.rc, 0) << what << "\n" << r.err;
  const int frames = framesOf(r.err);
  EXPECT_GE(frames, seconds * kRate * 9 / 10) << what << "\n" << r.err;
  EXPECT_LE(frames, seconds * kRate * 11 / 10) << what << "\n" << r.err;
  EXPECT_EQ(problemsOf(r.err), "") << what;
}

// A raw interleaved player kept on a channel (holds the downstream stream).
struct Holder {
  RawRtsp c;
  bool play(const Server& s, const std::string& id) {
    if (!c.connect(s.rtspPort)) return false;
    const std::string url = s.url(id);
    if (c.request("DESCRIBE", url).find("200 OK") == std::string::npos) return false;
    const std::string setup = c.request("SETUP", url, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    const std::string sess = sessionOf(setup);
    return !sess.empty() && c.request("PLAY", url, "Session: " + sess + "\r\n").find("200 OK") != std::string::npos;
  }
};
}  // namespace

TEST(RtspPlayers, DecodeOverTcpAndUdpByVdidAndSipId) {
  Running r;
  ASSERT_TRUE(r.start()) << r.srv->log();
  const Server& s = *r.srv;

  // One raw player per channel for the whole test: the downstream streams
  // stay up, so every player below shares them.
  Holder h0, h1;
  ASSERT_TRUE(h0.play(s, vdid(0)));
  ASSERT_TRUE(h1.play(s, kSip1));

  struct Run {
    std::string what, url, transport;
    Tool t;
  };
  std::vector<std::unique_ptr<Run>> runs;
  auto add = [&](std::string what, std::string id, std::string transport) {
    auto p = std::make_unique<Run>();
    p->what = std::move(what);
    p->url = s.url(id);
    p->transport = std::move(transport);
    runs.push_back(std::move(p));
  };
  add("tcp vdid ch0 (1)", vdid(0), "tcp");
  add("tcp vdid ch0 (2)", vdid(0), "tcp");
  add("udp vdid ch0", vdid(0), "udp");
  add("tcp sip ch1", kSip1, "tcp");
  add("udp sip ch1", kSip1, "udp");
  add("udp sip ch0", kSip0, "udp");
  for (auto& p : runs) ASSERT_TRUE(p->t.start(ffmpegDecode(p->url, p->transport, kSeconds)));
  for (auto& p : runs) expectDecoded(p->t.finish(60s), p->what, kSeconds);

  // Every player of a channel shared one downstream video connection (the
  // holders send nothing, so this is checked before the idle check may
  // close them).
  const std::string simErr = r.sim.err();
  EXPECT_EQ(countOf(simErr, "video request ch 0 stream 0"), 1u) << simErr;
  EXPECT_EQ(countOf(simErr, "video request ch 1 stream 0"), 1u) << simErr;

  // The first packet a player sees is a key frame, over either transport.
  for (const char* tr : {"tcp", "udp"}) {
    Tool probe;
    ASSERT_TRUE(probe.start({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", tr, "-select_streams", "v:0",
                             "-show_entries", "packet=flags:stream=codec_name,width,height", "-read_intervals", "%+#5",
                             "-of", "default=nw=1", s.url(vdid(0))}));
    const ToolRun pr = probe.finish(60s);
    EXPECT_EQ(pr.rc, 0) << pr.err;
    EXPECT_NE(pr.out.find("codec_name=h264"), std::string::npos) << pr.out;
    EXPECT_NE(pr.out.find("width=640"), std::string::npos) << pr.out;
    EXPECT_NE(pr.out.find("height=360"), std::string::npos) << pr.out;
    const size_t f = pr.out.find("flags=");
    ASSERT_NE(f, std::string::npos) << pr.out;
    EXPECT_EQ(pr.out.substr(f, 7), "flags=K") << tr << "\n" << pr.out;
  }
}

// A channel whose stream is H.265: DESCRIBE names H265 with the stream's
// parameter sets whether or not the stream runs yet (an H.264 channel beside
// it stays H264), players decode it over TCP and UDP at the source rate, and
// the first packet a player sees opens a key frame.
TEST(RtspPlayers, H265ChannelDescribedAndDecoded) {
  Running r(16, "", {"--h265", "1"});
  ASSERT_TRUE(r.start()) << r.srv->log();
  const Server& s = *r.srv;
  {
    RawRtsp c;
    ASSERT_TRUE(c.connect(s.rtspPort));
    struct Case {
      std::string id, want, not_;
    };
    // The VPS of the clip starts 40 01 0C 01: "QAEMA" in base64.
    const Case cases[] = {{vdid(1), "a=rtpmap:96 H265/90000\r\na=fmtp:96 sprop-vps=QAEMA", "H264"},
                          {vdid(0), "a=rtpmap:96 H264/90000", "H265"},
                          {kSip1, "a=rtpmap:96 H265/90000", "H264"}};
    for (const auto& k : cases) {
      const std::string rep = c.request("DESCRIBE", s.url(k.id));
      EXPECT_NE(rep.find(k.want), std::string::npos) << k.id << "\n" << rep;
      EXPECT_EQ(rep.find(k.not_), std::string::npos) << k.id << "\n" << rep;
      if (k.not_ != "H264") continue;
      for (const char* p : {";sprop-sps=", ";sprop-pps="}) EXPECT_NE(rep.find(p), std::string::npos) << p << rep;
    }
  }
  struct Run {
    std::string what, transport;
    Tool t;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const char* tr : {"tcp", "udp"}) {
    auto p = std::make_unique<Run>();
    p->what = std::string("h265 ") + tr;
    p->transport = tr;
    runs.push_back(std::move(p));
  }
  for (auto& p : runs) ASSERT_TRUE(p->t.start(ffmpegDecode(s.url(vdid(1)), p->transport, kSeconds)));
  for (auto& p : runs) expectDecoded(p->t.finish(60s), p->what, kSeconds);

  Tool probe;
  ASSERT_TRUE(probe.start({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                           "-show_entries", "packet=flags:stream=codec_name,width,height", "-read_intervals", "%+#5",
                           "-of", "default=nw=1", s.url(vdid(1))}));
  const ToolRun pr = probe.finish(60s);
  EXPECT_EQ(pr.rc, 0) << pr.err;
  for (const char* want : {"codec_name=hevc", "width=640", "height=360"})
    EXPECT_NE(pr.out.find(want), std::string::npos) << want << "\n" << pr.out;
  const size_t f = pr.out.find("flags=");
  ASSERT_NE(f, std::string::npos) << pr.out;
  EXPECT_EQ(pr.out.substr(f, 7), "flags=K") << pr.out;
  EXPECT_NE(r.sim.err().find("video stream ch 1 stream 0 dev 0 started fps 25 h265"), std::string::npos);
}

TEST(RtspSessions, UdpTeardownSlotsDestinationAndUnknownChannels) {
  Running r(2);
  ASSERT_TRUE(r.start()) << r.srv->log();
  const Server& s = *r.srv;

  // Unknown channels: a VDID of no device, an unmapped SIP id, a malformed id.
  {
    RawRtsp c;
    ASSERT_TRUE(c.connect(s.rtspPort));
    for (const std::string& id :
         {std::string(kSimGuid) + "000000", std::string("34020000001310009999"), std::string("nothing")}) {
      const std::string rep = c.request("DESCRIBE", s.url(id));
      EXPECT_EQ(rep.rfind("RTSP/1.0 404 Not Found\r\nCSeq: ", 0), 0u) << id << "\n" << rep;
    }
  }

  // A UDP session. destination= naming a third party is not honoured.
  int rtp = udpBind(0), rtcp = -1;
  ASSERT_GE(rtp, 0);
  for (int tries = 0; tries < 50 && rtcp < 0; ++tries) {
    if (udpPortOf(rtp) % 2 == 0) rtcp = udpBind(udpPortOf(rtp) + 1);
    if (rtcp < 0) {
      ::close(rtp);
      rtp = udpBind(0);
    }
  }
  ASSERT_GE(rtcp, 0);
  const int cport = udpPortOf(rtp);
  RawRtsp a;
  ASSERT_TRUE(a.connect(s.rtspPort));
  const std::string url = s.url(vdid(2));
  ASSERT_NE(a.request("DESCRIBE", url).find("200 OK"), std::string::npos);
  const std::string setup =
      a.request("SETUP", url,
                "Transport: RTP/AVP;unicast;destination=10.9.9.9;client_port=" + std::to_string(cport) + "-" +
                    std::to_string(cport + 1) + "\r\n");
  ASSERT_NE(setup.find("200 OK"), std::string::npos) << setup;
  EXPECT_NE(setup.find("destination=127.0.0.1;"), std::string::npos) << setup;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(setup, m, std::regex(R"(server_port=(\d+)-(\d+))"))) << setup;
  const int sport = std::stoi(m[1]);
  EXPECT_EQ(std::stoi(m[2]), sport + 1);
  EXPECT_TRUE(sport == s.udpBase || sport == s.udpBase + 2) << setup;
  const std::string sess = sessionOf(setup);
  ASSERT_NE(a.request("PLAY", url, "Session: " + sess + "\r\n").find("200 OK"), std::string::npos);

  auto pkts = recvDatagrams(rtp, 4000, 200);
  ASSERT_GE(pkts.size(), 20u);
  // RTP version 2, payload type 96; the first packet opens a key frame
  // (SPS in front of it).
  EXPECT_EQ(uint8_t(pkts[0][0]) >> 6, 2);
  EXPECT_EQ(uint8_t(pkts[0][1]) & 0x7F, 96);
  EXPECT_EQ(uint8_t(pkts[0][12]) & 0x1F, 7) << "first NAL type";
  {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    char tmp[2048];
    pollfd p{rtp, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 2000), 0);
    ASSERT_GT(::recvfrom(rtp, tmp, sizeof tmp, 0, reinterpret_cast<sockaddr*>(&from), &fl), 0);
    EXPECT_EQ(ntohs(from.sin_port), sport);
  }
  // A receiver report to the server's RTCP port is taken quietly.
  {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(sport + 1));
    const uint8_t rr[8] = {0x80, 201, 0, 1, 1, 2, 3, 4};
    EXPECT_EQ(::sendto(rtcp, rr, sizeof rr, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 8);
  }

  // Two slots, taken by UDP sessions only: a second connection's UDP
  // session is served, a third connection is served too but its UDP SETUP
  // finds no slot and is answered 461, after which the same connection is
  // served interleaved (what a UDP-first player does next).
  auto udpSetup = [&](RawRtsp& c) {
    return c.request("SETUP", url, "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n");
  };
  RawRtsp b;
  ASSERT_TRUE(b.connect(s.rtspPort));
  EXPECT_NE(udpSetup(b).find("200 OK"), std::string::npos);
  {
    RawRtsp c;
    ASSERT_TRUE(c.connect(s.rtspPort));
    EXPECT_NE(c.request("OPTIONS", url).find("200 OK"), std::string::npos);
    EXPECT_NE(udpSetup(c).find("RTSP/1.0 461 Unsupported Transport"), std::string::npos);
    EXPECT_NE(c.request("SETUP", url, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").find("200 OK"),
              std::string::npos);
  }
  EXPECT_TRUE(s.waitLog("getfreertspPort  error    <0", 5s));

  // TEARDOWN ends the session without a reply and closes the connection;
  // the RTP stops.
  ASSERT_TRUE(a.send("TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + sess + "\r\n\r\n"));
  EXPECT_TRUE(a.closedByPeer(3000));
  recvDatagrams(rtp, 500);  // what was under way
  EXPECT_TRUE(recvDatagrams(rtp, 1500).empty());

  // Its slot is free again (once): one more UDP session is served, the next
  // one is refused; closing b without TEARDOWN frees b's slot.
  RawRtsp c2;
  ASSERT_TRUE(c2.connect(s.rtspPort));
  EXPECT_NE(udpSetup(c2).find("200 OK"), std::string::npos);
  {
    RawRtsp c3;
    ASSERT_TRUE(c3.connect(s.rtspPort));
    EXPECT_NE(udpSetup(c3).find(" 461 "), std::string::npos);
  }
  b.close();
  ASSERT_TRUE(waitUntil(
      [&] {
        RawRtsp c4;
        return c4.connect(s.rtspPort) && udpSetup(c4).find("200 OK") != std::string::npos;
      },
      5s));
  ::close(rtp);
  ::close(rtcp);
}

// Interleaved players hold no UDP port slot: with 2 slots, 5 interleaved
// players play beside 2 UDP sessions, and a third UDP SETUP is answered 461
// (a UDP-first player then plays interleaved). RtspMaxConnections bounds the connections: the
// one beyond it is closed at accept and counted in the log.
TEST(RtspSessions, InterleavedPlayersHoldNoSlotAndConnectionsAreCapped) {
  Running r(2, "RtspMaxConnections=8\n");
  ASSERT_TRUE(r.start()) << r.srv->log();
  const Server& s = *r.srv;
  const std::string url = s.url(vdid(0));
  std::vector<std::unique_ptr<Holder>> players;
  for (int i = 0; i < 5; ++i) {
    players.push_back(std::make_unique<Holder>());
    ASSERT_TRUE(players.back()->play(s, vdid(0))) << i;
  }
  auto udpSetup = [&](RawRtsp& c) {
    return c.request("SETUP", url, "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n");
  };
  RawRtsp u1, u2, u3;
  for (RawRtsp* u : {&u1, &u2}) {
    ASSERT_TRUE(u->connect(s.rtspPort));
    EXPECT_NE(udpSetup(*u).find("200 OK"), std::string::npos);
  }
  ASSERT_TRUE(u3.connect(s.rtspPort));
  EXPECT_NE(udpSetup(u3).find("RTSP/1.0 461 Unsupported Transport"), std::string::npos);
  EXPECT_TRUE(s.waitLog("getfreertspPort  error    <0", 5s));
  u3.close();
  // ffprobe with its default transports asks for UDP first: answered 461, it
  // plays interleaved on the same connection.
  {
    Tool probe;
    ASSERT_TRUE(probe.start({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=codec_name", "-of", "default=nw=1", url}));
    const ToolRun pr = probe.finish(60s);
    EXPECT_EQ(pr.rc, 0) << pr.err;
    EXPECT_NE(pr.out.find("codec_name=h264"), std::string::npos) << pr.out << pr.err;
  }
  // 7 connections now: the 8th is served (once the one closed above is gone), the 9th is not.
  RawRtsp eighth;
  ASSERT_TRUE(waitUntil(
      [&] {
        eighth.close();
        return eighth.connect(s.rtspPort) && eighth.request("OPTIONS", url).find("200 OK") != std::string::npos;
      },
      5s));
  for (int i = 0; i < 3; ++i) {
    RawRtsp over;
    ASSERT_TRUE(over.connect(s.rtspPort));
    EXPECT_TRUE(over.closedByPeer(3000)) << i;
  }
  EXPECT_TRUE(s.waitLog("connection refused (RTSP connection cap) from 127.0.0.1", 5s));
  // Counted, not a line per connection.
  EXPECT_LT(countOf(s.log(), "connection refused (RTSP connection cap)"), 3u) << s.log();
  // Every interleaved player still gets its media.
  for (auto& p : players) {
    pollfd pf{p->c.fd, POLLIN, 0};
    ASSERT_GT(::poll(&pf, 1, 3000), 0);
    char b[4096];
    EXPECT_GT(::recv(p->c.fd, b, sizeof b, 0), 0);
  }
}

namespace {
// A raw client's cold DESCRIBE; the whole answer.
std::string describeOnce(const Server& s, const std::string& id, RawRtsp& c) {
  if (!c.connect(s.rtspPort)) return "";
  return c.request("DESCRIBE", s.url(id));
}
}  // namespace

// A DESCRIBE of a channel nobody watches starts its stream and answers with
// its parameter sets, so a player with default probing starts at once;
// the stream stops when the player leaves after DESCRIBE (TEARDOWN or
// close) without playing.
TEST(RtspCold, DescribeCarriesTheStreamsSetsAndLeavesNoStream) {
  // The longest wait: a loaded machine may take seconds to the first key
  // frame, and only its absence may fail this.
  Running r(16, "RtspDescribeWaitMs=30000\n");
  ASSERT_TRUE(r.start()) << r.srv->log();
  const Server& s = *r.srv;
  {
    RawRtsp c;
    const std::string rep = describeOnce(s, vdid(2), c);
    ASSERT_NE(rep.find("200 OK"), std::string::npos) << rep;
    for (const char* want :
         {"a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=", ";sprop-parameter-sets=Z"})
      EXPECT_NE(rep.find(want), std::string::npos) << want << "\n" << rep;
  }  // closed after DESCRIBE only
  EXPECT_TRUE(r.sim.waitErr("video stream ch 2 stream 0 stopped", 5s)) << r.sim.err();
  {
    RawRtsp c;
    ASSERT_NE(describeOnce(s, vdid(3), c).find("sprop-parameter-sets="), std::string::npos);
    const std::string setup = c.request("SETUP", s.url(vdid(3)), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    EXPECT_NE(c.request("TEARDOWN", s.url(vdid(3)), "Session: " + sessionOf(setup) + "\r\n").find("200 OK"),
              std::string::npos);
    EXPECT_TRUE(r.sim.waitErr("video stream ch 3 stream 0 stopped", 5s)) << r.sim.err();
    EXPECT_FALSE(c.closedByPeer(100));  // the connection stays
  }
  // ffprobe with its default probing reads a cold channel's stream.
  Tool probe;
  ASSERT_TRUE(probe.start({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                           "stream=codec_name,width,height", "-of", "default=nw=1", s.url(vdid(1))}));
  const ToolRun pr = probe.finish(60s);
  EXPECT_EQ(pr.rc, 0) << pr.err;
  for (const char* want : {"codec_name=h264", "width=640", "height=360"})
    EXPECT_NE(pr.out.find(want), std::string::npos) << want << "\n" << pr.out;
}

// Without a wait (RtspDescribeWaitMs = 0) a cold DESCRIBE is answered at
// once as before, without the sets; and a stream that sends nothing is
// described without them once the wait is over.
TEST(RtspCold, NoWaitOrNoKeyFrameAnswersWithoutTheSets) {
  struct Case {
    std::string ini;
    std::vector<std::string> sim;
  };
  for (const Case& k : {Case{"RtspDescribeWaitMs=0\n", {}}, Case{"RtspDescribeWaitMs=500\n", {"--silent", "video"}}}) {
    Running r(16, k.ini, k.sim);
    ASSERT_TRUE(r.start()) << r.srv->log();
    RawRtsp c;
    const std::string rep = describeOnce(*r.srv, vdid(2), c);
    EXPECT_NE(rep.find("200 OK"), std::string::npos) << k.ini << rep;
    EXPECT_NE(rep.find("a=rtpmap:96 H264/90000\r\na=control:"), std::string::npos) << k.ini << rep;
    EXPECT_EQ(rep.find("sprop"), std::string::npos) << k.ini << rep;
    // The connection goes on serving requests.
    EXPECT_NE(c.request("OPTIONS", r.srv->url(vdid(2))).find("200 OK"), std::string::npos) << k.ini;
  }
}
