// The text side of the RTSP pull: URLs, control URLs, SDP, the byte stream of
// the control connection (with hostile lengths), Session/Transport, and the
// Digest answer against the worked example of RFC 7616.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/RtspClientText.h"

using namespace dozivo::sources;

// Checks the parsing and formatting helpers behind the RTSP pull, one table or scenario per TEST,
// with no shared state between them. The cases cover URLs, control URLs resolved against a base,
// and picking the first H.264 or H.265 medium out of an SDP. They also cover Session and Transport
// headers, the reader that cuts the control connection's bytes into responses, requests and
// interleaved frames, and Digest and Basic answers. The reader tests feed the same bytes whole,
// byte by byte and in 7-byte chunks, so every result must hold wherever a read happens to split.
// The Digest test pins the client nonce so the response hash can be compared with the published
// example.
TEST(RtspClientText, Urls) {
  struct C {
    const char* in;
    bool ok;
    const char *host, *path, *user, *pass, *text;
    uint16_t port;
  };
  // Accepted rows show that port 554 is the default and that the scheme matches in any case. "%40"
  // decodes to '@', and everything after the first ':' in the userinfo belongs to the password.
  // The brackets around an IPv6 host are dropped from host but put back by text(), and an empty
  // path becomes "/". Rejected rows cover a non-rtsp scheme, ports 0 and 99999, an empty host, and
  // a space or CR/LF in the path.
  const C cases[] = {
      {"rtsp://10.1.2.3/stream1", true, "10.1.2.3", "/stream1", "", "", "rtsp://10.1.2.3/stream1", 554},
      {"rtsp://admin:p%40ss:w@cam.local:8554/h264?ch=1", true, "cam.local", "/h264?ch=1", "admin", "p@ss:w",
       "rtsp://cam.local:8554/h264?ch=1", 8554},
      {"RTSP://[::1]:10554", true, "::1", "/", "", "", "rtsp://[::1]:10554/", 10554},
      {"rtsp://u@h/x", true, "h", "/x", "u", "", "rtsp://h/x", 554},
      {"http://h/x", false, "", "", "", "", "", 0},
      {"rtsp://h:0/x", false, "", "", "", "", "", 0},
      {"rtsp://h:99999/x", false, "", "", "", "", "", 0},
      {"rtsp:///x", false, "", "", "", "", "", 0},
      {"rtsp://h/a b", false, "", "", "", "", "", 0},
      {"rtsp://h/a\r\nX: y", false, "", "", "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto u = parseRtspUrl(c.in);
    // ASSERT rather than EXPECT because the lines below dereference u; a mismatch ends the whole
    // test, not only this row.
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->pass, c.pass);
    EXPECT_EQ(u->text(), c.text);
  }
}

TEST(RtspClientText, ControlUrls) {
  const char* base = "rtsp://h:554/live/main";
  // Empty and "*" both mean the base itself. A bare name is appended after a '/', and a full rtsp
  // URL is kept as given. A name starting with '/' replaces the base's path but keeps its scheme,
  // host and port.
  const std::pair<const char*, const char*> cases[] = {
      {"", "rtsp://h:554/live/main"},
      {"*", "rtsp://h:554/live/main"},
      {"trackID=1", "rtsp://h:554/live/main/trackID=1"},
      {"stream=0", "rtsp://h:554/live/main/stream=0"},
      {"rtsp://other:8554/x/track1", "rtsp://other:8554/x/track1"},
      {"/abs/track", "rtsp://h:554/abs/track"},
  };
  for (const auto& [ctl, want] : cases) EXPECT_EQ(resolveControl(base, ctl), want) << ctl;
  // A base that already ends in '/' gets no second slash.
  EXPECT_EQ(resolveControl("rtsp://h/cam/", "stream=0"), "rtsp://h/cam/stream=0");
}

TEST(RtspClientText, SdpFirstVideoMedium) {
  // Audio first, then H.264 video with a relative control; a second video medium is not ours.
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:rtsp://h/cam/\r\n"
      "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:audio\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAHqs=,aM48gA==\r\na=control:stream=0\r\n"
      "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H265/90000\r\na=control:stream=1\r\n";
  // The request URL passed here is not used for the result because the SDP carries a session-level
  // a=control.
  const auto v = parseSdp(sdp, "rtsp://h/ignored");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->codec, dozivo::media::tVideoCodec::H264);
  EXPECT_EQ(v->payloadType, 96);
  EXPECT_EQ(v->control, "rtsp://h/cam/stream=0");
  EXPECT_EQ(v->session, "rtsp://h/cam/");
  EXPECT_NE(v->fmtp.find("sprop-parameter-sets=Z0IAHqs="), std::string::npos);

  // H.265 with an absolute control and no session control: the base is the request URL.
  const auto h = parseSdp("v=0\nm=video 0 RTP/AVP 98\na=rtpmap:98 H265/90000\na=control:rtsp://h:8554/t/track1\n",
                          "rtsp://h:8554/t");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->codec, dozivo::media::tVideoCodec::H265);
  EXPECT_EQ(h->control, "rtsp://h:8554/t/track1");
  // Without a session-level control, session falls back to the request URL; this SDP also shows
  // that bare "\n" line ends are accepted.
  EXPECT_EQ(h->session, "rtsp://h:8554/t");

  // why is an optional out-parameter that parseSdp fills when it fails.
  std::string why;
  EXPECT_FALSE(parseSdp("v=0\nm=audio 0 RTP/AVP 0\n", "rtsp://h/", &why));
  EXPECT_EQ(why, "no video medium");
  // A video medium whose codec is neither H.264 nor H.265 still fails the parse.
  EXPECT_FALSE(parseSdp("v=0\nm=video 0 RTP/AVP 26\na=rtpmap:26 JPEG/90000\n", "rtsp://h/", &why));
  // No why pointer is passed here, so parseSdp must cope with its absence.
  EXPECT_FALSE(parseSdp("", "rtsp://h/"));
}

TEST(RtspClientText, SessionAndTransport) {
  // The id is the text before ';', and timeout comes from the parameter after it.
  auto s = parseSession("12345678;timeout=30");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "12345678");
  EXPECT_EQ(s->timeout, 30);
  // Surrounding spaces are trimmed; with no timeout given, 60 is used.
  s = parseSession(" abc ");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->timeout, 60);
  // Large timeouts are clamped, here 999999 down to 3600.
  EXPECT_EQ(parseSession("x;timeout=999999")->timeout, 3600);
  EXPECT_FALSE(parseSession(""));
  // A 300-character id is refused, so ids have an upper length bound no higher than that.
  EXPECT_FALSE(parseSession(std::string(300, 'a')));

  // "interleaved=2-3" marks TCP and gives 2 as the RTP channel; the ssrc parameter does not
  // disturb the parse.
  auto t = parseTransport("RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=1234");
  EXPECT_TRUE(t.tcp);
  EXPECT_EQ(t.interleavedRtp, 2);
  // Without /TCP the transport is UDP, and server_port=6970-6971 fills the RTP and RTCP ports.
  t = parseTransport("RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971");
  EXPECT_FALSE(t.tcp);
  EXPECT_EQ(t.serverRtp, 6970);
  EXPECT_EQ(t.serverRtcp, 6971);
}

TEST(RtspClientText, StreamReaderCutsResponsesAndInterleavedDataAtAnyChunking) {
  // The stream holds five items back to back: a 200 with a 5-byte body, a 3-byte interleaved
  // frame, a 401 with two challenges, a request sent by the server, and an empty frame.
  std::string wire = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 5\r\n\r\nhello";
  // An interleaved frame is '$', a channel byte and a 16-bit big-endian length. The explicit size
  // 4 keeps the NUL bytes, which would end a C string.
  wire += std::string("$\x00\x00\x03", 4) + "abc";
  wire +=
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 4\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
      "WWW-Authenticate: Digest realm=\"x\", nonce=\"n\"\r\n\r\n";
  wire += "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n";
  wire += std::string("$\x01\x00\x00", 4);
  for (size_t chunk : {wire.size(), size_t(1), size_t(7)}) {
    SCOPED_TRACE(chunk);
    tRtspStreamReader r;
    std::vector<tRtspStreamReader::tItem> items;
    for (size_t i = 0; i < wire.size(); i += chunk) {
      r.feed(reinterpret_cast<const uint8_t*>(wire.data()) + i, std::min(chunk, wire.size() - i));
      // One feed can complete several items, so next() is drained until it reports None.
      for (;;) {
        auto it = r.next();
        if (it.kind == tRtspStreamReader::tKind::None) break;
        // The payload is copied into the item so the checks after the loop do not depend on
        // it.data staying valid across later feed() and next() calls.
        if (it.kind == tRtspStreamReader::tKind::Interleaved)
          it.response.body.assign(reinterpret_cast<const char*>(it.data), it.len);  // keep a copy
        items.push_back(std::move(it));
      }
    }
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].kind, tRtspStreamReader::tKind::Response);
    EXPECT_EQ(items[0].response.status, 200);
    EXPECT_EQ(items[0].response.cseq(), 3);
    EXPECT_EQ(items[0].response.body, "hello");
    EXPECT_EQ(items[1].kind, tRtspStreamReader::tKind::Interleaved);
    EXPECT_EQ(items[1].response.body, "abc");
    EXPECT_EQ(items[2].response.status, 401);
    // The lookup is by a lowercase name and returns every occurrence of the header, both the Basic
    // and the Digest challenge.
    EXPECT_EQ(items[2].response.headers_of("www-authenticate").size(), 2u);
    EXPECT_EQ(items[3].kind, tRtspStreamReader::tKind::Request);
    EXPECT_EQ(items[4].kind, tRtspStreamReader::tKind::Interleaved);
    EXPECT_EQ(items[4].channel, 1);
    // A zero-length frame is still an item, with channel 1 taken from its second byte.
    EXPECT_EQ(items[4].len, 0u);
  }
}

TEST(RtspClientText, StreamReaderRefusesHostileLengths) {
  // The rows are an oversized, a negative and a just-too-large Content-Length, and a 20000-byte
  // head with no blank line. Then come a five-digit status, an HTTP status line and binary bytes.
  // The last row is built with an explicit length because it starts with a NUL.
  const std::string cases[] = {
      "RTSP/1.0 200 OK\r\nContent-Length: 1000000000\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: 65537\r\n\r\n",
      "RTSP/1.0 200 OK\r\nX: " + std::string(20000, 'a'),  // a head that never ends
      "RTSP/1.0 99999 Huh\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\n",
      std::string("\x00\x01garbage\r\n\r\n", 13),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.substr(0, 40));
    tRtspStreamReader r;
    r.feed(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    const auto it = r.next();
    EXPECT_EQ(it.kind, tRtspStreamReader::tKind::Error);
    EXPECT_FALSE(it.error.empty());
    // Once failed, the reader keeps answering Error rather than trying to find its place again.
    EXPECT_EQ(r.next().kind, tRtspStreamReader::tKind::Error);  // stays failed
  }
  // The largest interleaved frame waits for its bytes, nothing more.
  tRtspStreamReader r;
  // Length bytes 0xff 0xff give 65535, the most a 16-bit length can say, so this frame must be
  // taken as legal.
  const uint8_t head[4] = {'$', 0, 0xff, 0xff};
  r.feed(head, 4);
  // With only the 4-byte frame head fed, next() reports None and waits instead of failing.
  EXPECT_EQ(r.next().kind, tRtspStreamReader::tKind::None);
  const std::vector<uint8_t> body(65535, 7);
  r.feed(body.data(), body.size());
  const auto it = r.next();
  EXPECT_EQ(it.kind, tRtspStreamReader::tKind::Interleaved);
  EXPECT_EQ(it.len, 65535u);
}

// RFC 7616, 3.9.1: the same request answered with MD5 and with SHA-256.
TEST(RtspClientText, DigestAnswerMatchesTheRfc7616Example) {
  const char* nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const char* opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
  const char* cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  const std::string challengeSha = std::string(
                                       "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
                                       "algorithm=SHA-256, nonce=\"") +
                                   nonce + "\", opaque=\"" + opaque + "\"";
  const std::string challengeMd5 = std::string(
                                       "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
                                       "algorithm=MD5, nonce=\"") +
                                   nonce + "\", opaque=\"" + opaque + "\"";
  // SHA-256 is preferred over MD5, even though the MD5 challenge comes first in the list and a
  // Basic one is also offered.
  const auto best = pickChallenge({challengeMd5, challengeSha, "Basic realm=\"x\""});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->algo, tDigestAlgo::Sha256);  // the stronger one is chosen

  struct C {
    std::string challenge;
    const char* response;
  };
  // The challenge offers "auth, auth-int", and the expected hashes hold only if auth is the one
  // chosen.
  const C cases[] = {{challengeSha, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
                     {challengeMd5, "8ca523f5e9506fed4657c9700eebdbec"}};
  for (const auto& c : cases) {
    tAuthAnswer a;
    a.setCredentials("Mufasa", "Circle of Life");
    a.setChallenge(*pickChallenge({c.challenge}));
    // A fixed cnonce makes the response hash reproducible.
    a.setCnonce(cnonce);
    const std::string h = a.header("GET", "/dir/index.html");
    EXPECT_NE(h.find(std::string("response=\"") + c.response + "\""), std::string::npos) << h;
    EXPECT_NE(h.find("nc=00000001"), std::string::npos) << h;
    EXPECT_NE(h.find(std::string("opaque=\"") + opaque + "\""), std::string::npos) << h;
    EXPECT_NE(h.find("qop=auth,"), std::string::npos) << h;
    // The same nonce again counts on; a new nonce starts at 1.
    EXPECT_NE(a.header("GET", "/dir/index.html").find("nc=00000002"), std::string::npos);
    auto again = *pickChallenge({c.challenge});
    again.nonce = "fresh";
    again.stale = true;
    a.setChallenge(again);
    // After a challenge with a new nonce, the count starts again at 1.
    EXPECT_NE(a.header("GET", "/dir/index.html").find("nc=00000001"), std::string::npos);
  }
}

TEST(RtspClientText, ChallengesWeCannotAnswerAndBasic) {
  // MD5-sess and a qop list with only auth-int both leave pickChallenge with nothing to return.
  EXPECT_FALSE(pickChallenge({"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess"}));
  EXPECT_FALSE(pickChallenge({"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""}));
  EXPECT_FALSE(pickChallenge({"Negotiate abc"}));
  const auto stale = pickChallenge({"Digest realm=\"r\", nonce=\"n\", stale=TRUE"});
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->stale);
  EXPECT_TRUE(stale->qop.empty());  // RFC 2069 form: no qop, no nc

  tAuthAnswer a;
  a.setCredentials("Aladdin", "open sesame");
  a.setChallenge(*pickChallenge({"Basic realm=\"WallyWorld\""}));
  EXPECT_EQ(a.header("DESCRIBE", "rtsp://h/"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");  // RFC 7617's example
  tAuthAnswer b;
  b.setCredentials("u", "p");
  b.setChallenge(*stale);
  const std::string h = b.header("DESCRIBE", "rtsp://h/");
  // A challenge without qop gives an answer with no nc field at all.
  EXPECT_EQ(h.find("nc="), std::string::npos) << h;
  // The uri field is the request URI exactly as passed to header(), in quotes.
  EXPECT_NE(h.find("uri=\"rtsp://h/\""), std::string::npos) << h;
}
