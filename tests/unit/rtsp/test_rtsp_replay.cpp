// The replay server's handler: the fixed SDP, TEARDOWN by session number,
// the /recordsip/ and /record/ URLs (bounds, session check), Range: clock=,
// play controls for a running replay, and live channels on this port (a UDP
// SETUP served over UDP).
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "rtsp/RtspServer.h"
#include "rtsp/RtspText.h"

namespace {

const std::string kGuid = "00112233445566778899AABBCCDDEEFF";
const std::string kVdid = kGuid + "000002";

struct tReplayHost : tRtspHost {
  std::vector<std::string> log;
  std::vector<std::string> replies;
  std::vector<tRtspReplayRef> replays;
  std::vector<std::string> controls;
  int platforms = 2;
  std::string peerAddress() override { return "127.0.0.1"; }
  std::string hostAddress() override { return "10.0.0.5"; }
  std::string getVdIDBySipId(std::string_view) override { return {}; }
  bool sendReply(std::string_view b) override {
    replies.emplace_back(b);
    log.push_back("reply");
    return true;
  }
  bool attachTcp(const tRtspChannelRef& ch) override {
    log.push_back("tcp " + std::to_string(ch.channel));
    return true;
  }
  bool attachUdp(const tRtspChannelRef& ch, const tRtspUdpTarget& t) override {
    log.push_back("udp " + std::to_string(ch.channel) + " local " + std::to_string(t.localRtpPort));
    return true;
  }
  void releaseUdp() override { log.push_back("release"); }
  void closeConnection() override { log.push_back("close"); }
  void givebackPortSlot(int slot) override { log.push_back("slot " + std::to_string(slot)); }
  bool attachReplay(const tRtspReplayRef& r, const tRtspUdpTarget* t) override {
    replays.push_back(r);
    log.push_back(std::string("replay ") + (t ? "udp " + std::to_string(t->localRtpPort) : "tcp"));
    return true;
  }
  void replayControl(std::string_view b) override { controls.emplace_back(b); }
  int sipPlatformCount() override { return platforms; }
};

// The replay server of these tests: UDP ports from 40000, no session
// time-out, a fixed clock.
tRtspParams replayParams() {
  tRtspParams p;
  p.flocalportBase = 40000;
  p.fsessionTimeout = 0;
  p.ftick = [] { return 777u; };
  return p;
}

struct ReplayServer : ::testing::Test {
  tReplayHost host;
  tRtspServer h{host, 5, 0x01020304u, replayParams()};
  int cseq = 0;
  void send(const std::string& s) {
    h.DealNatCmdData(reinterpret_cast<const uint8_t*>(s.data()), 0, static_cast<int32_t>(s.size()), 0);
  }
  void req(const std::string& method, const std::string& url, const std::string& headers = "") {
    send(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + headers + "\r\n");
  }
  void setupUdp(const std::string& url) { req("SETUP", url, "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n"); }
  void setupTcp(const std::string& url) { req("SETUP", url, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"); }
};

double localTime(int y, int mo, int d, int hh, int mm, int ss) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  tm.tm_isdst = -1;
  return dateTimeFromTime(std::mktime(&tm));
}

}  // namespace

TEST_F(ReplayServer, DescribeIsTheFixedSdpWhateverTheUrl) {
  req("OPTIONS", "rtsp://h/some/where");
  for (const std::string& url :
       std::vector<std::string>{"rtsp://h/" + kVdid, "rtsp://h/recordsip/sidx_0/x", "rtsp://h/unknown"}) {
    req("DESCRIBE", url);
    const std::string& r = host.replies.back();
    EXPECT_NE(r.find("Content-Length: 332\r\n"), std::string::npos) << r;
    const std::string sdp = r.substr(r.find("\r\n\r\n") + 4);
    EXPECT_EQ(sdp, rtspReplaySdp());
    EXPECT_EQ(sdp.size(), 332u);
    EXPECT_NE(sdp.find("a=control:*\r\n"), std::string::npos);
  }
}

TEST_F(ReplayServer, TeardownActsOnlyForTheSessionsOwnNumber) {
  setupUdp("rtsp://h/" + kVdid);
  EXPECT_NE(host.replies.back().find("Session:777\r\n"), std::string::npos) << host.replies.back();
  EXPECT_NE(host.replies.back().find("server_port=40010-40011"), std::string::npos) << host.replies.back();
  host.log.clear();
  req("TEARDOWN", "rtsp://h/" + kVdid, "Session: 778\r\n");
  EXPECT_TRUE(host.log.empty());
  EXPECT_TRUE(h.hasSession());
  req("TEARDOWN", "rtsp://h/" + kVdid, "Session: 777\r\n");
  EXPECT_EQ(host.log, (std::vector<std::string>{"release", "slot 5", "close"}));
  EXPECT_FALSE(h.hasSession());
}

TEST_F(ReplayServer, ReplayUrlsAreParsedAndBounded) {
  struct Case {
    std::string url;
    bool ok;
    tRtspReplayRef::tFrom from;
    int platform;
    int channel;
    uint32_t index;
  };
  using F = tRtspReplayRef::tFrom;
  const std::vector<Case> cases = {
      {"rtsp://h:554/recordsip/sidx_1/" + kGuid + "_2_7", true, F::Sip, 1, 2, 7},
      {"rtsp://h/RecordSip/SIDX_0/" + kGuid + "_0_12", true, F::Sip, 0, 0, 12},
      {"rtsp://h/recordsip/sidx_0/" + kGuid + "_2_", false, F::Sip, 0, 0, 0},
      {"rtsp://h/recordsip/sidx_0/" + kGuid + "_2_1234567890", false, F::Sip, 0, 0, 0},
      {"rtsp://h/recordsip/sidx_0/" + kGuid.substr(1) + "_2_1", false, F::Sip, 0, 0, 0},
      {"rtsp://h/recordsip/sidx_x/" + kGuid + "_2_1", false, F::Sip, 0, 0, 0},
      {"rtsp://h/record/" + kGuid + "_3_4\\", true, F::Linkage, 0, 3, 4},
      {"rtsp://h/Record/" + kGuid + "_3_4", true, F::Linkage, 0, 3, 4},
      // The file names the linkage server's QueryFiles hands out.
      {"rtsp://h:554/Record/" + kGuid + "_03_04.h264", true, F::Linkage, 0, 3, 4},
      {"rtsp://h/record/" + kGuid + "_3_4x", false, F::Linkage, 0, 0, 0},
      {"rtsp://h/record/" + kGuid + "_99999999999_4\\", false, F::Linkage, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string lreq = rtspLower("PLAY " + c.url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    auto r = c.from == F::Sip ? parseRecordSipUrl(lreq) : parseRecordUrl(lreq);
    ASSERT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) continue;
    EXPECT_EQ(r->from, c.from) << c.url;
    EXPECT_EQ(r->platform, c.platform) << c.url;
    EXPECT_EQ(r->channel, c.channel) << c.url;
    EXPECT_EQ(r->index, c.index) << c.url;
    EXPECT_EQ(r->vdid, kGuid + "00000" + std::to_string(c.channel)) << c.url;
  }
}

TEST_F(ReplayServer, RecordSipPlaysForTheSetupsSessionAndAKnownPlatformOnly) {
  const std::string url = "rtsp://h/recordsip/sidx_1/" + kGuid + "_2_7";
  setupUdp(url);
  // Another session number: answered, nothing played.
  req("PLAY", url, "Session: 12\r\n");
  EXPECT_NE(host.replies.back().find("200 OK"), std::string::npos);
  EXPECT_TRUE(host.replays.empty());
  // A platform beyond the configured ones: nothing either.
  host.platforms = 1;
  req("PLAY", url, "Session: 777\r\n");
  EXPECT_TRUE(host.replays.empty());
  host.platforms = 2;
  req("PLAY", url, "Session: 777\r\nRange: clock=20261213T080000Z-20261213T080502Z\r\n");
  ASSERT_EQ(host.replays.size(), 1u);
  EXPECT_EQ(host.log.back(), "replay udp 40010");
  EXPECT_TRUE(host.replays[0].udp);
  EXPECT_DOUBLE_EQ(host.replays[0].begin, localTime(2026, 12, 13, 8, 0, 0));
  EXPECT_DOUBLE_EQ(host.replays[0].end, localTime(2026, 12, 13, 8, 5, 2));
  // A session replays once; later requests steer it.
  req("PAUSE", url, "Session: 777\r\n");
  req("PLAY", url, "Session: 777\r\nRange: clock=20261213T080100-\r\nScale: 2\r\n");
  EXPECT_EQ(host.replays.size(), 1u);
  ASSERT_EQ(host.controls.size(), 4u);
  EXPECT_EQ(host.controls[0], std::string(1, char(DVM_PlayPause)));
  EXPECT_EQ(host.controls[1].size(), 9u);
  EXPECT_EQ(uint8_t(host.controls[1][0]), DVM_PlayChangePos);
  double seek = 0;
  std::memcpy(&seek, host.controls[1].data() + 1, 8);
  EXPECT_DOUBLE_EQ(seek, localTime(2026, 12, 13, 8, 1, 0));
  // The resume first: the downstream's play is normal speed, the scale then holds.
  EXPECT_EQ(host.controls[2], std::string(1, char(DVM_Play)));
  EXPECT_EQ(host.controls[3], (std::string{char(DVM_PlayFast), char(2)}));
}

namespace {
// A play control as text: its code, then its speed byte (seeks: code only).
std::string controlText(const std::string& b) {
  std::string t = std::to_string(uint8_t(b[0]));
  if (b.size() == 2) t += " " + std::to_string(uint8_t(b[1]));
  return t;
}
}  // namespace

// Controls of a running replay, in order: whatever scale the player asked
// for last is the one in force when the requests are done.
TEST(ReplayServerControls, TheRequestedScaleIsWhatRemainsInForce) {
  struct Step {
    std::string method, headers;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> controls;  // 73 pause, 66 play, 67 N fast, 68 N slow, 56 seek
  };
  const std::vector<Case> cases = {
      {"fast while playing", {{"PLAY", "Scale: 2\r\n"}}, {"67 2"}},
      {"fast after pause", {{"PAUSE", ""}, {"PLAY", "Scale: 2\r\n"}}, {"73", "66", "67 2"}},
      {"slow after pause", {{"PAUSE", ""}, {"PLAY", "Scale: 0.5\r\n"}}, {"73", "66", "68 2"}},
      {"fast kept over pause", {{"PLAY", "Scale: 4\r\n"}, {"PAUSE", ""}, {"PLAY", ""}}, {"67 4", "73", "66", "67 4"}},
      {"normal after fast", {{"PLAY", "Scale: 2\r\n"}, {"PLAY", "Scale: 1\r\n"}}, {"67 2", "66"}},
      {"normal after pause", {{"PAUSE", ""}, {"PLAY", "Scale: 1\r\n"}}, {"73", "66"}},
      {"plain resume", {{"PAUSE", ""}, {"PAUSE", ""}, {"PLAY", ""}}, {"73", "66"}},
      {"seek then fast after pause",
       {{"PAUSE", ""}, {"PLAY", "Range: clock=20261213T080100Z-\r\nScale: 8\r\n"}},
       {"73", "56", "66", "67 8"}},
  };
  const std::string url = "rtsp://h/record/" + kGuid + "_0_1\\";
  for (const Case& c : cases) {
    tReplayHost host;
    tRtspServer h{host, 0, 1u};
    int cseq = 0;
    auto req = [&](const std::string& m, const std::string& hd) {
      const std::string s =
          m + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\nSession: 1\r\n" + hd + "\r\n";
      h.DealNatCmdData(reinterpret_cast<const uint8_t*>(s.data()), 0, int32_t(s.size()), 0);
    };
    req("SETUP", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    req("PLAY", "");
    ASSERT_EQ(host.replays.size(), 1u) << c.name;
    for (const Step& s : c.steps) req(s.method, s.headers);
    std::vector<std::string> got;
    for (auto& b : host.controls) got.push_back(controlText(b));
    EXPECT_EQ(got, c.controls) << c.name;
  }
}

// The connection object, and with it the handler, is reused for later
// players: each must get its own replay, never the state of the one before
// (a replay started, a pause, a session).
TEST(ReplayServerReuse, EveryClientOfAReusedHandlerStartsAfresh) {
  struct Case {
    const char* name;
    std::string url;
    bool udp;
  };
  const std::vector<Case> cases = {
      {"linkage result, interleaved", "rtsp://h/record/" + kGuid + "_0_1\\", false},
      {"SIP result, UDP", "rtsp://h/recordsip/sidx_0/" + kGuid + "_2_7", true},
  };
  for (const Case& c : cases) {
    tReplayHost host;
    tRtspServer h{host, 3, 1u, replayParams()};
    int cseq = 0;
    auto req = [&](const std::string& m, const std::string& hd) {
      const std::string s = m + " " + c.url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + hd + "\r\n";
      h.DealNatCmdData(reinterpret_cast<const uint8_t*>(s.data()), 0, int32_t(s.size()), 0);
    };
    for (int client = 0; client < 3; ++client) {
      const int slot = 3 + client;
      if (client > 0) {
        // What the listener does: the client leaves, the object is taken
        // again for a new client on a new slot.
        h.clear();
        h.ReInit(slot);
      }
      host.controls.clear();
      EXPECT_FALSE(h.replayStarted()) << c.name << " client " << client;
      EXPECT_FALSE(h.hasSession()) << c.name << " client " << client;
      req("SETUP", c.udp ? "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n"
                         : "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
      req("PLAY", "Session: 777\r\n");
      ASSERT_EQ(host.replays.size(), size_t(client + 1)) << c.name << " client " << client;
      EXPECT_EQ(host.replays.back().udp, c.udp) << c.name;
      if (c.udp) {
        EXPECT_EQ(host.log.back(), "replay udp " + std::to_string(40000 + 2 * slot)) << c.name;
      }
      // No control reached the new replay from the one before; its own
      // pause is sent.
      EXPECT_TRUE(host.controls.empty()) << c.name << " client " << client;
      req("PAUSE", "Session: 777\r\n");
      EXPECT_EQ(host.controls, std::vector<std::string>{std::string(1, char(DVM_PlayPause))})
          << c.name << " client " << client;
    }
  }
}

TEST_F(ReplayServer, RecordPlaysInterleavedAfterATcpSetup) {
  const std::string url = "rtsp://h/record/" + kGuid + "_0_1\\";
  setupTcp(url);
  req("PLAY", url, "Session: 777\r\n");
  ASSERT_EQ(host.replays.size(), 1u);
  EXPECT_EQ(host.replays[0].from, tRtspReplayRef::tFrom::Linkage);
  EXPECT_FALSE(host.replays[0].udp);
  EXPECT_EQ(host.log.back(), "replay tcp");
}

TEST_F(ReplayServer, LiveOnThisPortFollowsTheSetupsTransport) {
  setupUdp("rtsp://h/" + kVdid);
  req("PLAY", "rtsp://h/" + kVdid, "Session: 777\r\n");
  EXPECT_EQ(host.log.back(), "udp 2 local 40010");
  tReplayHost other;
  tRtspServer t{other, 0, 1u};
  const std::string s = "SETUP rtsp://h/" + kVdid +
                        " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\nPLAY rtsp://h/" + kVdid +
                        " RTSP/1.0\r\nCSeq: 2\r\nSession: 1\r\n\r\n";
  t.DealNatCmdData(reinterpret_cast<const uint8_t*>(s.data()), 0, int32_t(s.size()), 0);
  EXPECT_EQ(other.log.back(), "tcp 2");
}

// What a player reads on this port, byte for byte: no time-out on the
// Session header, the replay server's local ports, the fixed SDP.
TEST(ReplayServerBytes, RepliesAreByteExact) {
  struct Case {
    std::string request;
    std::string reply;  // "" = none
  };
  const std::string url = "rtsp://127.0.0.1:554/Record/" + kGuid + "_01_00.h264";
  const std::vector<Case> cases = {
      {"OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n",
       "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"},
      {"DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n",
       "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: 332\r\n\r\n" + rtspReplaySdp()},
      {"SETUP " + url + " RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
       "RTSP/1.0 200 OK\r\nSession: 777\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=0A0B0C0D\r\nCSeq: "
       "3\r\n\r\n"},
      {"SETUP " + url + " RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=6970-6971\r\n\r\n",
       "RTSP/1.0 200 OK\r\nCSeq:3\r\nSession:777\r\nTransport: RTP/AVP;unicast;destination=127.0.0.1;"
       "client_port=6970-6971;source=10.0.0.5;server_port=40014-40015\r\n\r\n"},
      {"PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: 777\r\n\r\n",
       "RTSP/1.0 200 OK\r\nSession: 777\r\nCSeq: 4\r\n\r\n"},
      {"GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 5\r\nSession: 777\r\n\r\n",
       "RTSP/1.0 200 OK\r\nSession: 777\r\nCSeq: 5\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    tReplayHost fh;
    tRtspServer s{fh, 7, 0x0A0B0C0Du, [] {
                    tRtspParams p;
                    p.flocalportBase = 40000;
                    p.fsessionTimeout = 0;
                    p.ftick = [] { return 777u; };
                    return p;
                  }()};
    s.DealNatCmdData(reinterpret_cast<const uint8_t*>(c.request.data()), 0, int32_t(c.request.size()), 0);
    EXPECT_EQ(fh.replies, std::vector<std::string>{c.reply}) << c.request;
  }
}
