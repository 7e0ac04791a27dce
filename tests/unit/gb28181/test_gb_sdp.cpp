// The offers of the standard's live and recorded sessions read, hostile
// ones refused with a reason, and our answer written as the standard lays
// it out.
#include <gtest/gtest.h>

#include "gb28181/GbSdp.h"

using namespace dozivo::gb;

namespace {

std::string offer(const std::string& m, const std::string& extra = "", const std::string& s = "Play",
                  const std::string& y = "0100000001") {
  return "v=0\r\no=34020000002000000001 0 0 IN IP4 192.168.1.9\r\ns=" + s + "\r\nc=IN IP4 192.168.1.9\r\nt=0 0\r\n" +
         m + "\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\n" + "a=rtpmap:98 H264/90000\r\na=rtpmap:97 MPEG4/90000\r\n" +
         extra + "y=" + y + "\r\nf=\r\n";
}

std::string manyLines() {
  std::string l = "v=0\n";
  for (int i = 0; i < 100; ++i) l += "a=x\n";
  return l;
}

}  // namespace

TEST(GbSdp, OffersOfTheThreeTransportsAreRead) {
  struct Case {
    std::string m, extra;
    tGbMediaTransport transport;
  } cases[] = {
      {"m=video 6000 RTP/AVP 96 98 97", "", tGbMediaTransport::Udp},
      {"m=video 6000 TCP/RTP/AVP 96 98 97", "a=setup:passive\r\na=connection:new\r\n", tGbMediaTransport::TcpConnect},
      {"m=video 6000 TCP/RTP/AVP 96 98 97", "a=setup:active\r\na=connection:new\r\n", tGbMediaTransport::TcpAccept},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto o = parseGbSdpOffer(offer(c.m, c.extra), why);
    ASSERT_TRUE(o) << c.m << ": " << why;
    EXPECT_EQ(o->kind, tGbSdpKind::Play);
    EXPECT_EQ(o->ip, "192.168.1.9");
    EXPECT_EQ(o->port, 6000);
    EXPECT_EQ(o->transport, c.transport);
    EXPECT_EQ(o->psPayload, 96);
    EXPECT_EQ(o->ssrcText, "0100000001");
    EXPECT_EQ(o->ssrc, 100000001u);
    EXPECT_EQ(o->origin, "34020000002000000001");
  }
}

TEST(GbSdp, PlaybackOfferCarriesUriAndTimesAndAMediaLevelAddressWins) {
  const std::string body =
      "v=0\no=34020000002000000001 0 0 IN IP4 10.0.0.1\ns=Playback\nu=34020000001320000001:3\n"
      "c=IN IP4 10.0.0.1\nt=1498173736 1498174066\nm=video 10122 RTP/AVP 98 100\nc=IN IP4 10.0.0.2\n"
      "a=rtpmap:100 PS/90000\ny=1000000025\n";
  std::string why;
  const auto o = parseGbSdpOffer(body, why);
  ASSERT_TRUE(o) << why;
  EXPECT_EQ(o->kind, tGbSdpKind::Playback);
  EXPECT_EQ(o->uri, "34020000001320000001:3");
  EXPECT_EQ(o->start, 1498173736u);
  EXPECT_EQ(o->end, 1498174066u);
  EXPECT_EQ(o->ip, "10.0.0.2");
  EXPECT_EQ(o->psPayload, 100);
  EXPECT_EQ(o->ssrc, 1000000025u);
  // Unix seconds as they are; NTP-era seconds of the same moment read alike.
  EXPECT_EQ(gbSdpUnixSeconds(o->start), 1498173736u);
  EXPECT_EQ(gbSdpUnixSeconds(1498173736u + kNtpUnixOffset), 1498173736u);
  EXPECT_EQ(gbSdpUnixSeconds(0), 0u);
}

TEST(GbSdp, HostileAndUnusableOffersAreRefusedWithAReason) {
  const std::string udp = "m=video 6000 RTP/AVP 96";
  struct Case {
    std::string body, reason;
  } cases[] = {
      {"", "no v=0"},
      {offer("m=audio 6000 RTP/AVP 8"), "no m=video"},
      {offer("m=video 0 RTP/AVP 96"), "port"},
      {offer("m=video 70000 RTP/AVP 96"), "port"},
      {offer("m=video 6000 RTP/AVP 200"), "payload type"},
      {offer("m=video 6000 RTP/AVP 98"), "PS/90000"},
      {offer("m=video 6000 RTP/SAVP 96"), "transport"},
      {offer("m=video 6000 TCP/RTP/AVP 96"), "a=setup"},
      {offer("m=video 6000 TCP/RTP/AVP 96", "a=setup:actpass\r\n"), "a=setup"},
      {offer(udp, "", "Play", "12345"), "y="},
      {offer(udp, "", "Play", "9999999999"), "y="},
      {offer(udp, "", "Play", "01000000x1"), "y="},
      {offer(udp, "", "Watch"), "s="},
      {"v=0\ns=Play\nc=IN IP4 239.1.1.1\nt=0 0\nm=video 6000 RTP/AVP 96\ny=0100000001\n", "unicast"},
      {"v=0\ns=Play\nc=IN IP4 0.0.0.0\nt=0 0\nm=video 6000 RTP/AVP 96\ny=0100000001\n", "unicast"},
      {"v=0\ns=Play\nc=IN IP4 host.example\nt=0 0\nm=video 6000 RTP/AVP 96\ny=0100000001\n", "IPv4"},
      {"v=0\ns=Play\nc=IN IP6 ::1\nt=0 0\nm=video 6000 RTP/AVP 96\ny=0100000001\n", "IN IP4"},
      {"v=0\ns=Play\nt=0 0\nm=video 6000 RTP/AVP 96\ny=0100000001\n", "no c="},
      {"v=0\ns=Play\nc=IN IP4 1.2.3.4\nt=0 0\nm=video 6000 RTP/AVP 96\n", "no y="},
      {"v=0\ns=Play\nc=IN IP4 1.2.3.4\nt=x 0\nm=video 6000 RTP/AVP 96\ny=0100000001\n", "t="},
      {"v=0\nbroken\n", "type=value"},
      {std::string(kMaxSdpBytes + 1, 'a'), "bytes"},
      {manyLines(), "lines"},
      {offer("m=video 6000 RTP/AVP 96", "u=" + std::string(300, 'u') + "\r\n"), "u="},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(parseGbSdpOffer(c.body, why)) << c.body.substr(0, 200);
    EXPECT_NE(why.find(c.reason), std::string::npos) << "why: " << why << " wanted: " << c.reason;
  }
}

TEST(GbSdp, EveryPrefixOfAnOfferIsReadWithoutHarm) {
  const std::string o = offer("m=video 6000 TCP/RTP/AVP 96 98 97", "a=setup:passive\r\n");
  for (size_t n = 0; n <= o.size(); ++n) {
    std::string why;
    (void)parseGbSdpOffer(std::string_view(o).substr(0, n), why);
  }
  std::string why;
  EXPECT_TRUE(parseGbSdpOffer(o, why)) << why;
}

TEST(GbSdp, AnswerNamesOurEndTheSsrcAndTheOppositeSetup) {
  tGbSdpAnswer a;
  a.deviceId = "34020000001320000001";
  a.ip = "10.1.2.3";
  a.port = 30000;
  a.ssrcText = "0100000001";
  a.videoCodec = 2;
  EXPECT_EQ(gbSdpAnswer(a),
            "v=0\r\no=34020000001320000001 0 0 IN IP4 10.1.2.3\r\ns=Play\r\nc=IN IP4 10.1.2.3\r\nt=0 0\r\n"
            "m=video 30000 RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\ny=0100000001\r\nf=v/2////a///\r\n");
  a.transport = tGbMediaTransport::TcpConnect;
  const std::string tcp = gbSdpAnswer(a);
  EXPECT_NE(tcp.find("m=video 30000 TCP/RTP/AVP 96\r\n"), std::string::npos);
  EXPECT_NE(tcp.find("a=setup:active\r\na=connection:new\r\n"), std::string::npos);
  a.transport = tGbMediaTransport::TcpAccept;
  EXPECT_NE(gbSdpAnswer(a).find("a=setup:passive\r\n"), std::string::npos);
  // The answer reads back as an offer would.
  std::string why;
  a.transport = tGbMediaTransport::Udp;
  const auto back = parseGbSdpOffer(gbSdpAnswer(a), why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->port, 30000);
  EXPECT_EQ(back->ssrcText, "0100000001");
}

TEST(GbSdp, OurOfferToADeviceReadsBackWithItsTransportAndSsrc) {
  struct Case {
    tGbSdpKind kind;
    tGbPullTransport transport;
    const char* m;
    const char* setup;
  } cases[] = {
      {tGbSdpKind::Play, tGbPullTransport::Udp, "m=video 30000 RTP/AVP 96 97 98\r\n", nullptr},
      {tGbSdpKind::Play, tGbPullTransport::TcpPassive, "m=video 30000 TCP/RTP/AVP 96 97 98\r\n", "a=setup:passive"},
      {tGbSdpKind::Playback, tGbPullTransport::TcpActive, "m=video 30000 TCP/RTP/AVP 96 97 98\r\n", "a=setup:active"},
  };
  for (const auto& c : cases) {
    tGbSdpRequest r;
    r.serverId = "34020000002000000001";
    r.channelId = "34020000001320000001";
    r.kind = c.kind;
    r.start = 1700000000;
    r.end = 1700000600;
    r.ip = "10.1.2.3";
    r.port = 30000;
    r.transport = c.transport;
    r.ssrcText = gbSsrcText(c.kind != tGbSdpKind::Play, "3402000000", 7);
    const std::string s = gbSdpRequest(r);
    EXPECT_NE(s.find(c.m), std::string::npos) << s;
    EXPECT_NE(s.find("a=recvonly\r\na=rtpmap:96 PS/90000\r\na=rtpmap:98 H264/90000\r\na=rtpmap:97 MPEG4/90000\r\n"),
              std::string::npos);
    if (c.setup)
      EXPECT_NE(s.find(std::string(c.setup) + "\r\na=connection:new\r\n"), std::string::npos) << s;
    else
      EXPECT_EQ(s.find("a=setup"), std::string::npos);
    if (c.kind == tGbSdpKind::Play) {
      EXPECT_NE(s.find("s=Play\r\nc=IN IP4 10.1.2.3\r\nt=0 0\r\n"), std::string::npos) << s;
      EXPECT_NE(s.find("y=0200000007\r\n"), std::string::npos) << s;
    } else {
      EXPECT_NE(s.find("s=Playback\r\nu=34020000001320000001:0\r\nc=IN IP4 10.1.2.3\r\nt=1700000000 1700000600\r\n"),
                std::string::npos)
          << s;
      EXPECT_NE(s.find("y=1200000007\r\n"), std::string::npos) << s;
    }
    // A device reading it with the platform-side reader sees the same.
    std::string why;
    const auto back = parseGbSdpOffer(s, why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->ip, "10.1.2.3");
    EXPECT_EQ(back->port, 30000);
    EXPECT_EQ(back->psPayload, 96);
  }
  EXPECT_EQ(gbSsrcText(false, "3402000000", 12345), "0200002345");
  EXPECT_EQ(gbSsrcText(false, "34020", 1), "");
  EXPECT_EQ(gbSsrcText(true, "34x2000000", 1), "");
}

TEST(GbSdp, DeviceAnswersAreReadAndHostileOnesRefused) {
  const std::string head = "v=0\r\no=34020000001320000001 0 0 IN IP4 192.168.1.64\r\ns=Play\r\n";
  struct Case {
    std::string body;
    bool ok;
    std::string ip;
    uint16_t port;
    bool tcp;
    std::string setup;
    uint8_t payload;
    bool ps;
    std::string why;  // refusals: a word of the reason
  } cases[] = {
      {head + "c=IN IP4 192.168.1.64\r\nt=0 0\r\nm=video 15060 RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\n"
              "y=0200000007\r\nf=v/2/5/25/1/4096a///\r\n",
       true, "192.168.1.64", 15060, false, "", 96, true, ""},
      {head + "c=IN IP4 0.0.0.0\r\nt=0 0\r\nm=video 15060 TCP/RTP/AVP 96\r\na=setup:active\r\ny=0200000007\r\n", true,
       "", 15060, true, "active", 96, true, ""},
      {head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\nm=video 9 RTP/AVP 98\r\nc=IN IP4 10.0.0.2\r\na=rtpmap:98 H264/90000\r\n",
       true, "10.0.0.2", 9, false, "", 98, false, ""},
      {head + "c=IN IP4 host.example\r\nt=0 0\r\nm=video 9 RTP/AVP 100\r\na=rtpmap:100 PS/90000\r\n", true, "", 9,
       false, "", 100, true, ""},
      {head + "m=audio 9 RTP/AVP 8\r\nm=video 7 RTP/AVP 96\r\n", true, "", 7, false, "", 96, true, ""},
      {head + "c=IN IP4 1.2.3.4\r\nm=video 0 RTP/AVP 96\r\n", false, "", 0, false, "", 0, false, "port"},
      {head + "c=IN IP4 1.2.3.4\r\nm=video 6000 RTP/AVP 97\r\na=rtpmap:97 MPEG4/90000\r\n", false, "", 0, false, "", 0,
       false, "neither"},
      {head + "c=IN IP4 1.2.3.4\r\nm=video 6000 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n", false, "", 0, false, "", 0,
       false, "neither"},
      {head + "c=IN IP4 1.2.3.4\r\nm=video 6000 UDP/TLS 96\r\n", false, "", 0, false, "", 0, false, "transport"},
      {head + "c=IN IP4 1.2.3.4\r\nm=video 6000 RTP/AVP 96\r\ny=99999999999\r\n", false, "", 0, false, "", 0, false,
       "y="},
      {head + "c=IN IP4 1.2.3.4\r\nm=video 6000 RTP/AVP 200\r\n", false, "", 0, false, "", 0, false, "payload"},
      {head + "c=IN IP4 1.2.3.4\r\n", false, "", 0, false, "", 0, false, "no m=video"},
      {std::string(kMaxSdpBytes + 1, 'a'), false, "", 0, false, "", 0, false, "bytes"},
      {manyLines(), false, "", 0, false, "", 0, false, "lines"},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto a = parseGbSdpDeviceAnswer(c.body, why);
    ASSERT_EQ(bool(a), c.ok) << c.body.substr(0, 200) << ": " << why;
    if (!c.ok) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(a->ip, c.ip);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->tcp, c.tcp);
    EXPECT_EQ(a->setup, c.setup);
    EXPECT_EQ(a->payload, c.payload);
    EXPECT_EQ(a->ps, c.ps);
  }
  std::string why;
  const auto a = parseGbSdpDeviceAnswer(cases[0].body, why);
  EXPECT_EQ(a->ssrcText, "0200000007");
  EXPECT_EQ(a->videoCodec, 2);
  EXPECT_EQ(a->origin, "34020000001320000001");
  // Every prefix is read without harm.
  for (size_t i = 0; i <= cases[0].body.size(); ++i) (void)parseGbSdpDeviceAnswer(cases[0].body.substr(0, i), why);
}
