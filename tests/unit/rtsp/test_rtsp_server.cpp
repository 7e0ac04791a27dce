// RTSP handler: byte-exact replies, attachments, session and slot lifecycle.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/VDHelpers.h"
#include "rtsp/RtspServerTCP.h"
#include "rtsp/RtspText.h"

namespace {

const std::string kVdid = "00112233445566778899AABBCCDDEEFF000012";
const std::string kSip = "34020000001320000001";

// Records every effect as one text line.
struct tFakeHost : tRtspHost {
  std::vector<std::string> log;
  std::vector<std::string> replies;
  std::string peer = "127.0.0.1";
  std::map<std::string, std::string> sipmap{{kSip, kVdid}};
  tRtspServerTCP* closeClears = nullptr;  // like the listener: stop runs clear()

  std::string peerAddress() override { return peer; }
  std::string hostAddress() override { return "10.0.0.5"; }
  std::string getVdIDBySipId(std::string_view s) override {
    for (auto& [k, v] : sipmap)
      if (k.size() == s.size() && strncasecmp(k.data(), s.data(), s.size()) == 0) return v;
    return {};
  }
  bool sendReply(std::string_view b) override {
    replies.emplace_back(b);
    log.push_back("reply");
    return true;
  }
  bool attachTcp(const tRtspChannelRef& ch) override {
    log.push_back("tcp " + selfGUIDToString(ch.guid) + " " + std::to_string(ch.channel) + " s" +
                  std::to_string(ch.stream));
    return true;
  }
  bool attachUdp(const tRtspChannelRef& ch, const tRtspUdpTarget& t) override {
    log.push_back("udp " + selfGUIDToString(ch.guid) + " " + std::to_string(ch.channel) + " " + t.clientIp + ":" +
                  std::to_string(t.rtpPort) + "-" + std::to_string(t.rtcpPort) + " local " +
                  std::to_string(t.localRtpPort) + "-" + std::to_string(t.localRtcpPort) + " id " + t.callId);
    return true;
  }
  void releaseUdp() override { log.push_back("release"); }
  void detachTcp() override { log.push_back("detach"); }
  void closeConnection() override {
    log.push_back("close");
    if (closeClears) closeClears->clear();
  }
  void givebackPortSlot(int slot) override { log.push_back("slot " + std::to_string(slot)); }
};

tRtspParams testParams() {
  tRtspParams p;
  p.ftick = [] { return 123456u; };
  return p;
}

struct RtspServer : ::testing::Test {
  tFakeHost host;
  tRtspServerTCP h{host, 3, 0x00ABCDEFu, testParams()};

  void send(const std::string& s) {
    h.DealNatCmdData(reinterpret_cast<const uint8_t*>(s.data()), 0, static_cast<int32_t>(s.size()), 0);
  }
  std::string setupUdp(const std::string& extra = "") {
    send("SETUP rtsp://h/" + kVdid + "/trackID=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/UDP;unicast;" + extra +
         "client_port=5000-5001\r\n\r\n");
    return host.replies.empty() ? "" : host.replies.back();
  }
};

const std::string kSdpHead =
    "v=0\r\no=RTSP -2806171512813232554 -2806171512813017805 IN IP4 0.0.0.0\r\ns=RTSP Server\r\nt=0 0\r\na=tool: "
    "VarOzorEzivi\r\nm=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\na=control:";

std::string describeReply(const std::string& cseq, const std::string& control) {
  std::string sdp = kSdpHead + control + "\r\n\r\n";
  return "RTSP/1.0 200 OK\r\nCSeq: " + cseq +
         "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

}  // namespace

TEST_F(RtspServer, RepliesAreByteExact) {
  struct Case {
    std::vector<std::string> requests;
    std::string reply;  // of the last request; "" = none
  };
  const std::string url = "rtsp://127.0.0.1:8554/" + kVdid;
  const std::vector<Case> cases = {
      {{"OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
       "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"},
      {{"DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n"}, describeReply("2", "*")},
      {{"OPTIONS rtsp://Host:8554/AbC?x=1 RTSP/1.0\r\nCSeq: 1\r\n\r\n",
        "DESCRIBE rtsp://host/abc rtsp/1.0\r\ncseq: 2\r\n\r\n"},
       describeReply("2", "rtsp://Host:8554/AbC?x=1")},
      {{"SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"},
       "RTSP/1.0 200 OK\r\nSession: 123456;timeout=20\r\nTransport: "
       "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=00ABCDEF\r\nCSeq: 3\r\n\r\n"},
      {{"SETUP " + url + " RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n"},
       "RTSP/1.0 200 OK\r\nCSeq:3\r\nSession:123456;timeout=20\r\nTransport: "
       "RTP/AVP;unicast;destination=127.0.0.1;client_port=5000-5001;source=10.0.0.5;server_port=45006-45007\r\n\r\n"},
      {{"SETUP " + url +
        " RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;destination=6.6.6.6;client_port=7000\r\n\r\n"},
       "RTSP/1.0 200 OK\r\nCSeq:3\r\nSession:123456;timeout=20\r\nTransport: "
       "RTP/AVP;unicast;destination=127.0.0.1;client_port=7000-7001;source=10.0.0.5;server_port=45006-45007\r\n\r\n"},
      {{"PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: 42\r\nRange: npt=0.000-\r\n\r\n"},
       "RTSP/1.0 200 OK\r\nSession: 42\r\nCSeq: 4\r\n\r\n"},
      {{"PAUSE " + url + " RTSP/1.0\r\nCSeq: 5\r\nSession: 0042\r\n\r\n"},
       "RTSP/1.0 200 OK\r\nSession: 42\r\nCSeq: 5\r\n\r\n"},
      {{"GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 6\r\nSession: 42\r\n\r\n"},
       "RTSP/1.0 200 OK\r\nSession: 42\r\nCSeq: 6\r\nConnection: close\r\n\r\n"},
      // No reply: missing parts, unknown methods, TEARDOWN without a UDP session.
      {{"GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 6\r\n\r\n"}, ""},
      {{"PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\n\r\n"}, ""},
      {{"OPTIONS " + url + " RTSP/1.0\r\nX: 1\r\n\r\n"}, ""},
      {{"OPTIONS " + url + " RTSP/1.0\r\nCSeq: abc\r\n\r\n"}, ""},
      {{"RECORD " + url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n"}, ""},
      {{"SETUP " + url + " RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP\r\n\r\n"}, ""},
      {{"SETUP " + url + " RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast\r\n\r\n"}, ""},
      {{"SETUP " + url + " RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=0-1\r\n\r\n"}, ""},
      {{"TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 8\r\nSession: 42\r\n\r\n"}, ""},
  };
  for (const auto& c : cases) {
    tFakeHost fh;
    tRtspServerTCP hh(fh, 3, 0x00ABCDEFu, testParams());
    for (size_t i = 0; i < c.requests.size(); ++i) {
      fh.replies.clear();
      hh.DealNatCmdData(reinterpret_cast<const uint8_t*>(c.requests[i].data()), 0,
                        static_cast<int32_t>(c.requests[i].size()), 0);
    }
    if (c.reply.empty())
      EXPECT_TRUE(fh.replies.empty()) << c.requests.back();
    else
      EXPECT_EQ(fh.replies, std::vector<std::string>{c.reply}) << c.requests.back();
  }
}

TEST_F(RtspServer, ReplayServerHooks) {
  struct tReplayLike : tRtspServerTCP {
    using tRtspServerTCP::tRtspServerTCP;
    std::string describeSdp() const override { return rtspReplaySdp(); }
    bool teardownMatches(std::string_view n) const override { return fst->fSession && fst->fSession->CallID == n; }
  };
  tRtspParams p = testParams();
  p.flocalportBase = 40000;
  p.frecordOptionsUrl = false;
  p.fsessionTimeout = 0;
  tFakeHost fh;
  tReplayLike r(fh, 2, 1, p);
  auto feed = [&](const std::string& s) {
    r.DealNatCmdData(reinterpret_cast<const uint8_t*>(s.data()), 0, static_cast<int32_t>(s.size()), 0);
  };
  feed("OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n\r\nDESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  ASSERT_EQ(fh.replies.size(), 2u);
  EXPECT_EQ(rtspReplaySdp().size(), 332u);
  EXPECT_NE(fh.replies[1].find("Content-Length: 332\r\n\r\nv=0"), std::string::npos);
  feed("SETUP rtsp://h/x RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n");
  EXPECT_NE(fh.replies.back().find("Session:123456\r\n"), std::string::npos);
  EXPECT_NE(fh.replies.back().find("server_port=40004-40005"), std::string::npos);
  fh.log.clear();
  feed("TEARDOWN rtsp://h/x RTSP/1.0\r\nCSeq: 4\r\nSession: 999\r\n\r\n");
  EXPECT_TRUE(fh.log.empty());
  feed("TEARDOWN rtsp://h/x RTSP/1.0\r\nCSeq: 5\r\nSession: 123456\r\n\r\n");
  EXPECT_EQ(fh.log, (std::vector<std::string>{"release", "slot 2", "close"}));
}

TEST_F(RtspServer, PlayOverTcpAttachesTheChannelOnce) {
  struct Case {
    std::string url;
    std::string want;  // "" = no attachment
  };
  const std::string dev = "00112233445566778899AABBCCDDEEFF";
  const std::vector<Case> cases = {
      {"rtsp://10.0.0.5:8554/" + kVdid, "tcp " + dev + " 12 s0"},
      {"rtsp://h/00112233445566778899aabbccddeeff000012/", "tcp " + dev + " 12 s0"},
      {"rtsp://h/" + kVdid + "?a=b", "tcp " + dev + " 12 s0"},
      {"rtsp://h/" + kSip, "tcp " + dev + " 12 s0"},
      {"rtsp://h/" + kSip + "/trackID=1", "tcp " + dev + " 12 s0"},
      {"rtsp://h/34020000001320000009", ""},                    // unknown SIP id
      {"rtsp://h/00112233445566778899AABBCCDDEEFG000012", ""},  // not hex
      {"rtsp://h/00112233445566778899AABBCCDDEEFF00001x", ""},  // channel not digits
      {"rtsp://h/x/" + kVdid, ""},                              // not the first segment
  };
  for (const auto& c : cases) {
    tFakeHost fh;
    tRtspServerTCP hh(fh, 3, 1, testParams());
    std::string play = "PLAY " + c.url + " RTSP/1.0\r\nCSeq: 4\r\nSession: 1\r\n\r\n";
    hh.DealNatCmdData(reinterpret_cast<const uint8_t*>(play.data()), 0, static_cast<int32_t>(play.size()), 0);
    hh.DealNatCmdData(reinterpret_cast<const uint8_t*>(play.data()), 0, static_cast<int32_t>(play.size()), 0);
    std::vector<std::string> want{"reply"};
    if (!c.want.empty()) want.push_back(c.want);
    want.push_back("reply");  // the repeat is answered but attaches nothing more
    EXPECT_EQ(fh.log, want) << c.url;
  }
}

TEST_F(RtspServer, UdpSessionPlaysOnceAndTeardownGivesTheSlotBackOnce) {
  host.peer = "192.168.1.9";
  std::string r = setupUdp("destination=192.168.1.9;");
  EXPECT_NE(r.find("destination=192.168.1.9;client_port=5000-5001;"), std::string::npos);
  EXPECT_TRUE(h.fudp());
  EXPECT_TRUE(h.hasSession());
  host.log.clear();
  const std::string play = "PLAY rtsp://h/" + kVdid + " RTSP/1.0\r\nCSeq: 4\r\nSession: 123456\r\n\r\n";
  send(play);
  send(play);
  EXPECT_EQ(host.log,
            (std::vector<std::string>{
                "reply", "udp 00112233445566778899AABBCCDDEEFF 12 192.168.1.9:5000-5001 local 45006-45007 id 123456",
                "reply"}));
  host.log.clear();
  host.replies.clear();
  host.closeClears = &h;  // the listener clears the handler when the connection stops
  send("TEARDOWN rtsp://h/" + kVdid + " RTSP/1.0\r\nCSeq: 5\r\nSession: 123456\r\n\r\n");
  EXPECT_TRUE(host.replies.empty());
  EXPECT_EQ(host.log, (std::vector<std::string>{"release", "slot 3", "close"}));
  EXPECT_EQ(h.fport(), -1);
  h.clear();  // reuse
  EXPECT_EQ(host.log.size(), 3u);
}

TEST_F(RtspServer, SecondSetupReplacesTheUdpSession) {
  setupUdp();
  host.log.clear();
  setupUdp();
  EXPECT_EQ(host.log, (std::vector<std::string>{"release", "reply"}));
  host.log.clear();
  send("SETUP rtsp://h/x RTSP/1.0\r\nCSeq: 9\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n");
  EXPECT_EQ(host.log, (std::vector<std::string>{"release", "reply"}));
  EXPECT_FALSE(h.fudp());
  EXPECT_FALSE(h.hasSession());
}

TEST_F(RtspServer, ClearAndReInitOnReuse) {
  send("OPTIONS rtsp://h/abc RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  setupUdp();
  host.log.clear();
  h.clear();
  h.clear();
  EXPECT_EQ(host.log, (std::vector<std::string>{"release", "slot 3"}));
  EXPECT_EQ(h.frtspurl(), "*");
  EXPECT_FALSE(h.fudp());
  h.ReInit(5);
  EXPECT_EQ(h.fport(), 5);
  EXPECT_EQ(h.flocalport(), 45010);
  host.log.clear();
  h.ReInit(6);  // a slot still held is given back, never lost
  EXPECT_EQ(host.log, (std::vector<std::string>{"slot 5"}));
  host.log.clear();
  h.clear();
  EXPECT_EQ(host.log, (std::vector<std::string>{"slot 6"}));
}

TEST_F(RtspServer, StopByteAndOversizeCloseTheConnection) {
  send("OPTIONS rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\n\r\n?");
  EXPECT_EQ(host.log, (std::vector<std::string>{"reply", "close"}));

  tFakeHost fh;
  tRtspServerTCP hh(fh, 0, 1, testParams());
  const std::string rtcp = std::string("$\x01\x00\x02?$", 6);  // stop byte inside an interleaved frame
  hh.DealNatCmdData(reinterpret_cast<const uint8_t*>(rtcp.data()), 0, static_cast<int32_t>(rtcp.size()), 0);
  EXPECT_TRUE(fh.log.empty());
  std::string big = "DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 77\r\nContent-Length: 5000\r\n\r\n";
  hh.DealNatCmdData(reinterpret_cast<const uint8_t*>(big.data()), 0, static_cast<int32_t>(big.size()), 0);
  EXPECT_EQ(fh.replies, std::vector<std::string>{"RTSP/1.0 413 Request Entity Too Large\r\nCSeq: 77\r\n\r\n"});
  EXPECT_EQ(fh.log.back(), "close");
}

TEST_F(RtspServer, RequestsAfterTeardownInTheSameReadAreNotRead) {
  setupUdp();
  host.log.clear();
  send("TEARDOWN rtsp://h/x RTSP/1.0\r\nCSeq: 5\r\nSession: 1\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 6\r\n\r\n");
  EXPECT_EQ(host.log, (std::vector<std::string>{"release", "slot 3", "close"}));
}

TEST_F(RtspServer, DealNatCmdDataHonoursOffsetAndRejectsBadLengths) {
  const std::string s = "xxxxOPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  h.DealNatCmdData(reinterpret_cast<const uint8_t*>(s.data()), 4, static_cast<int32_t>(s.size() - 4), 0);
  EXPECT_EQ(host.replies.size(), 1u);
  h.DealNatCmdData(reinterpret_cast<const uint8_t*>(s.data()), -1, 5, 0);
  h.DealNatCmdData(reinterpret_cast<const uint8_t*>(s.data()), 0, -5, 0);
  h.DealNatCmdData(nullptr, 0, 5, 0);
  EXPECT_EQ(host.replies.size(), 1u);
}

// With channel checks on, DESCRIBE of a channel the host does not know (or
// a malformed identifier) is answered 404; known ones by VDID or SIP id get
// the SDP.
TEST(RtspServerChannels, DescribeOfUnknownChannelIs404) {
  struct tKnownHost : tFakeHost {
    bool hasChannel(const tRtspChannelRef& ch) override { return ch.channel == 12; }
  } host;
  tRtspParams p = testParams();
  p.fcheckChannels = true;
  tRtspServerTCP h{host, 0, 1u, p};
  const struct {
    std::string id;
    bool known;
  } cases[] = {{kVdid, true},
               {kSip, true},
               {"00112233445566778899AABBCCDDEEFF000013", false},
               {"34020000001320000009", false},
               {"zz112233445566778899AABBCCDDEEFF000012", false},
               {"short", false}};
  int cseq = 0;
  for (const auto& c : cases) {
    const std::string req =
        "DESCRIBE rtsp://h:8554/" + c.id + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n\r\n";
    h.DealNatCmdData(reinterpret_cast<const uint8_t*>(req.data()), 0, int32_t(req.size()), 0);
    ASSERT_FALSE(host.replies.empty());
    if (c.known)
      EXPECT_EQ(host.replies.back().rfind("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n", 0), 0u) << c.id;
    else
      EXPECT_EQ(host.replies.back(), "RTSP/1.0 404 Not Found\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n") << c.id;
  }
}

// DESCRIBE asks the host for the stream's parameter sets (by the channel of
// the URL, SIP ids mapped): an H.265 stream is described byte for byte as
// H265/90000 with its sets in base64 (every padding length), anything else
// keeps the H.264 SDP; a request after the DESCRIBE is answered after it.
TEST(RtspServerCodec, DescribeNamesTheStreamsCodec) {
  struct tCodecHost : tFakeHost {
    std::vector<std::string> asked;
    std::optional<dozivo::media::tParamSets> sets;
    std::optional<dozivo::media::tParamSets> streamParamSets(const tRtspChannelRef& ch) override {
      asked.push_back(ch.vdid + "/" + std::to_string(ch.channel));
      return sets;
    }
  } host;
  tRtspServerTCP h{host, 0, 1u, testParams()};
  auto feed = [&](const std::string& s) {
    h.DealNatCmdData(reinterpret_cast<const uint8_t*>(s.data()), 0, int32_t(s.size()), 0);
  };
  dozivo::media::tParamSets hevc;
  hevc.codec = dozivo::media::tVideoCodec::H265;
  hevc.vps = {0x40, 0x01, 0x0c};        // QAEM
  hevc.sps = {0x42, 0x01, 0x01, 0x01};  // QgEBAQ==
  hevc.pps = {0x44, 0x01};              // RAE=
  host.sets = hevc;
  feed("DESCRIBE rtsp://h:8554/" + kSip + " RTSP/1.0\r\nCSeq: 5\r\n\r\nOPTIONS * RTSP/1.0\r\nCSeq: 6\r\n\r\n");
  ASSERT_EQ(host.replies.size(), 2u);
  const std::string sdp =
      "v=0\r\no=RTSP -2806171512813232554 -2806171512813017805 IN IP4 0.0.0.0\r\ns=RTSP Server\r\nt=0 0\r\na=tool: "
      "VarOzorEzivi\r\nm=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H265/90000\r\na=fmtp:96 "
      "sprop-vps=QAEM;sprop-sps=QgEBAQ==;sprop-pps=RAE=\r\na=control:*\r\n\r\n";
  EXPECT_EQ(host.replies[0], "RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Type: application/sdp\r\nContent-Length: " +
                                 std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  EXPECT_EQ(host.replies[1].rfind("RTSP/1.0 200 OK\r\nCSeq: 6\r\n", 0), 0u);
  EXPECT_EQ(host.asked, std::vector<std::string>{rtspLower(kVdid) + "/12"});
  // H.264 sets, or none known: the H.264 SDP as before.
  for (bool none : {false, true}) {
    dozivo::media::tParamSets avc;
    avc.sps = {0x67, 1};
    avc.pps = {0x68, 2};
    host.sets = none ? std::nullopt : std::optional(avc);
    host.replies.clear();
    feed("DESCRIBE rtsp://h:8554/" + kVdid + " RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    ASSERT_EQ(host.replies.size(), 1u);
    EXPECT_EQ(host.replies[0], describeReply("7", "*")) << none;
  }
  // A URL without a channel is not asked about.
  host.asked.clear();
  feed("DESCRIBE rtsp://h:8554/ RTSP/1.0\r\nCSeq: 8\r\n\r\n");
  EXPECT_TRUE(host.asked.empty());
}

// An interleaved player keeps talking RTSP while it plays: keep-alives are
// answered, TEARDOWN ends its stream and is answered, the connection stays
// and may set up and play again; the stop byte still closes it.
TEST_F(RtspServer, InterleavedPlayerKeepAlivesAndTeardown) {
  const std::string url = "rtsp://h/" + kVdid;
  send("SETUP " + url + " RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  send("PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: 123456\r\n\r\n");
  host.log.clear();
  host.replies.clear();
  // The player's RTCP between its requests.
  send(std::string("$\x01\x00\x08\x81\xc9\x00\x01\x00\x00\x00\x01", 12) + "GET_PARAMETER " + url +
       " RTSP/1.0\r\nCSeq: 5\r\nSession: 123456\r\n\r\nOPTIONS " + url + " RTSP/1.0\r\nCSeq: 6\r\n\r\n");
  send("TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 7\r\nSession: 123456\r\n\r\n");
  EXPECT_EQ(host.log, (std::vector<std::string>{"reply", "reply", "detach", "reply"}));
  ASSERT_EQ(host.replies.size(), 3u);
  EXPECT_EQ(host.replies[2], "RTSP/1.0 200 OK\r\nSession: 123456\r\nCSeq: 7\r\n\r\n");
  EXPECT_EQ(h.fport(), 3);  // the connection and its slot stay
  // A second TEARDOWN has nothing left to end; a new SETUP and PLAY attach again.
  host.log.clear();
  send("TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 8\r\nSession: 123456\r\n\r\n");
  EXPECT_TRUE(host.log.empty());
  send("SETUP " + url + " RTSP/1.0\r\nCSeq: 9\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  send("PLAY " + url + " RTSP/1.0\r\nCSeq: 10\r\nSession: 123456\r\n\r\n?");
  EXPECT_EQ(host.log,
            (std::vector<std::string>{"reply", "reply", "tcp 00112233445566778899AABBCCDDEEFF 12 s0", "close"}));
}

// Session numbers come from a tick made strictly increasing across the
// process: set-ups within one millisecond, on any handler, never share one.
TEST(RtspSessionIds, SetupsInABurstGetDistinctIncreasingNumbers) {
  tFakeHost fh;
  tRtspServerTCP a(fh, 0, 1), b(fh, 1, 2);
  const std::string tcp = "SETUP rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n";
  const std::string udp = "SETUP rtsp://h/x RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;client_port=5000-5001\r\n\r\n";
  std::vector<uint64_t> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string& req = i % 2 ? udp : tcp;
    (i % 3 ? a : b).DealNatCmdData(reinterpret_cast<const uint8_t*>(req.data()), 0, int32_t(req.size()), 0);
    const std::string& r = fh.replies.back();
    const size_t p = r.find("Session:");
    ASSERT_NE(p, std::string::npos) << r;
    ids.push_back(std::stoull(r.substr(p + 8 + (r[p + 8] == ' '))));
  }
  EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), 1000u);
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]) << i;
}

// midMessage: from the first byte of a request or interleaved frame until its end.
TEST_F(RtspServer, MidMessageLastsFromFirstByteToEnd) {
  const struct {
    std::string bytes;
    bool pending;
  } steps[] = {
      {"", false},
      {"\r\n", false},
      {"O", true},
      {"PTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r", true},
      {"\n", false},
      {std::string("$\x00", 2), true},
      {std::string("\x00\x02", 2), true},
      {"ab", false},
      {"DESCRIBE * RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 3\r\n\r\nxy", true},
      {"z", false},
  };
  for (const auto& st : steps) {
    send(st.bytes);
    EXPECT_EQ(h.midMessage(), st.pending) << st.bytes;
  }
}

// DESCRIBE of a stream whose sets are not known yet: while the host waits,
// nothing is answered, not even the requests behind it; describeReady sends
// the answer (H.264 with profile-level-id and sprop-parameter-sets, or the
// plain SDP when nothing came) and then the rest in order. A new client in
// between finds nothing waiting.
TEST(RtspServerCodec, ColdDescribeWaitsAndAnswersWithTheSets) {
  struct tWaitHost : tFakeHost {
    int waits = 0;
    bool wait = true;
    bool waitParamSets(const tRtspChannelRef&) override {
      ++waits;
      return wait;
    }
  } host;
  tRtspServerTCP h{host, 0, 1u, testParams()};
  auto feed = [&](const std::string& s) {
    h.DealNatCmdData(reinterpret_cast<const uint8_t*>(s.data()), 0, int32_t(s.size()), 0);
  };
  dozivo::media::tParamSets avc;
  avc.sps = {0x67, 0x64, 0x00, 0x1f, 0xac};  // Z2QAH6w=
  avc.pps = {0x68, 0xee, 0x3c, 0x80};        // aO48gA==
  const std::string describe = "DESCRIBE rtsp://h:8554/" + kVdid + " RTSP/1.0\r\nCSeq: 5\r\n\r\n";
  const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 6\r\n\r\n";
  const struct {
    std::optional<dozivo::media::tParamSets> sets;
    std::string fmtp;  // "" = the plain SDP
  } cases[] = {
      {avc, "a=fmtp:96 packetization-mode=1;profile-level-id=64001f;sprop-parameter-sets=Z2QAH6w=,aO48gA==\r\n"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    host.replies.clear();
    feed(describe + options);
    EXPECT_TRUE(host.replies.empty());
    EXPECT_FALSE(h.describeReady(c.sets));  // nothing waits behind it any more
    ASSERT_EQ(host.replies.size(), 2u);
    std::string want = describeReply("5", "*");
    if (!c.fmtp.empty()) {
      std::string sdp = want.substr(want.find("\r\n\r\n") + 4);
      sdp.insert(sdp.find("a=control:"), c.fmtp);
      want = "RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Type: application/sdp\r\nContent-Length: " +
             std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }
    EXPECT_EQ(host.replies[0], want);
    EXPECT_EQ(host.replies[1].rfind("RTSP/1.0 200 OK\r\nCSeq: 6\r\n", 0), 0u);
    EXPECT_FALSE(h.describeReady(c.sets));  // answered once
    EXPECT_EQ(host.replies.size(), 2u);
  }
  // Two DESCRIBEs in one read: the second waits in turn.
  host.replies.clear();
  feed(describe + describe);
  EXPECT_TRUE(h.describeReady(std::nullopt));
  EXPECT_EQ(host.replies.size(), 1u);
  EXPECT_FALSE(h.describeReady(std::nullopt));
  EXPECT_EQ(host.replies.size(), 2u);
  // The client leaves while its DESCRIBE waits: nothing is sent later.
  host.replies.clear();
  feed(describe);
  h.clear();
  EXPECT_FALSE(h.describeReady(avc));
  EXPECT_TRUE(host.replies.empty());
  // A host that does not wait (RtspDescribeWaitMs = 0) gets today's answer at once.
  host.wait = false;
  feed(describe);
  ASSERT_EQ(host.replies.size(), 1u);
  EXPECT_EQ(host.replies[0], describeReply("5", "*"));
}

// Slots on demand: the handler holds none until a UDP SETUP, which takes
// one for its local ports; with none free it is answered 461 and the
// connection stays for an interleaved SETUP. Interleaved set-ups never take one, and an interleaved SETUP
// after a UDP one gives the slot back.
TEST(RtspServerSlots, OnlyUdpSessionsTakePortSlots) {
  struct tSlotHost : tFakeHost {
    std::vector<int> free{7};
    int takePortSlot() override {
      if (free.empty()) return -1;
      const int s = free.back();
      free.pop_back();
      log.push_back("take " + std::to_string(s));
      return s;
    }
  };
  tRtspParams p = testParams();
  p.fslotsOnDemand = true;
  const std::string tcp =
      "SETUP rtsp://h/" + kVdid + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
  const std::string udp =
      "SETUP rtsp://h/" + kVdid + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n";
  auto feed = [](tRtspServerTCP& h, const std::string& s) {
    h.DealNatCmdData(reinterpret_cast<const uint8_t*>(s.data()), 0, int32_t(s.size()), 0);
  };
  tSlotHost host;
  tRtspServerTCP a{host, -1, 1u, p}, b{host, -1, 2u, p};
  EXPECT_EQ(a.fport(), -1);
  feed(a, tcp);
  feed(b, tcp);
  EXPECT_EQ(host.log, (std::vector<std::string>{"reply", "reply"}));
  feed(a, udp);  // takes slot 7: local ports 45014-45015
  ASSERT_EQ(host.replies.size(), 3u);
  EXPECT_NE(host.replies.back().find("server_port=45014-45015"), std::string::npos) << host.replies.back();
  EXPECT_EQ(a.fport(), 7);
  host.log.clear();
  feed(b, udp);  // none left: 461, the connection stays
  EXPECT_EQ(host.log, std::vector<std::string>{"reply"});
  EXPECT_EQ(host.replies.back(), "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 2\r\n\r\n");
  EXPECT_EQ(b.fport(), -1);
  host.log.clear();
  feed(a, tcp);  // the UDP session ends and its slot goes back
  EXPECT_EQ(host.log, (std::vector<std::string>{"release", "slot 7", "reply"}));
  EXPECT_EQ(a.fport(), -1);
}
