// Digest authentication of RTSP players: the arithmetic against RFC 7616's
// worked examples and answers captured from ffmpeg and GStreamer, nonces,
// address ranges, the gate's decisions and the handler's replies.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/Digest.h"
#include "core/UserMan.h"
#include "core/VDDefs.h"
#include "ports/RtspConfig.h"
#include "rtsp/RtspAuth.h"
#include "rtsp/RtspServer.h"
#include "rtsp/RtspServerTCP.h"

namespace {

// Positions in the rights string that the fixture sets to '1' for each user; the gate is told
// which one a request needs and answers Forbidden when that character is not '1'.
const int kLive = rbgCam * cnMaxFunc + rbcamPreview;
const int kPlay = rbgCam * cnMaxFunc + rbcamPlay;

// Each case hashes user, realm and password into HA1, then hashes HA1 with nonce, nc, cnonce, qop,
// method and uri, and compares lowercase hex text: 32 characters for MD5, 64 for SHA-256.
TEST(RtspDigest, ResponsesMatchWorkedExamplesAndRealPlayers) {
  struct tCase {
    const char* what;
    tDigestAlgo algo;
    const char *user, *realm, *pass, *method, *uri, *nonce, *nc, *cnonce, *qop, *want;
  };
  // Both published examples share this nonce and cnonce, so the algorithm is the only input that
  // differs between them.
  const char* rfcNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const char* rfcCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  const tCase cases[] = {
      {"RFC 7616 MD5", tDigestAlgo::Md5, "Mufasa", "http-auth@example.org", "Circle of Life", "GET", "/dir/index.html",
       rfcNonce, "00000001", rfcCnonce, "auth", "8ca523f5e9506fed4657c9700eebdbec"},
      {"RFC 7616 SHA-256", tDigestAlgo::Sha256, "Mufasa", "http-auth@example.org", "Circle of Life", "GET",
       "/dir/index.html", rfcNonce, "00000001", rfcCnonce, "auth",
       "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
      // What ffmpeg 5.1 sent (MD5, qop=auth) and GStreamer 1.22 (no qop).
      {"ffmpeg", tDigestAlgo::Md5, "bob", "Dozivo", "secret", "OPTIONS", "rtsp://127.0.0.1:18601/abc", "abc123",
       "00000001", "2719b27bf5fb7f69", "auth", "b2251422fe9e1174f4c5970381f1ff5c"},
      {"GStreamer", tDigestAlgo::Md5, "bob", "Dozivo", "secret", "OPTIONS", "rtsp://127.0.0.1:18603/abc", "abc123", "",
       "", "", "2de71815cb223cf66b4dce3aacb84cb7"},
  };
  // The last case has empty nc, cnonce and qop, so digestResponse must also produce the form
  // without qop from the same arguments.
  for (const auto& c : cases) {
    const std::string ha1 = digestHa1(c.algo, c.user, c.realm, c.pass);
    EXPECT_EQ(digestResponse(c.algo, ha1, c.nonce, c.nc, c.cnonce, c.qop, c.method, c.uri), c.want) << c.what;
  }
  // An absent algorithm parameter means MD5 and the name matches in lower case; session variants
  // and SHA-512-256 yield no value, so a request naming them cannot be answered.
  EXPECT_EQ(digestAlgoOf(""), tDigestAlgo::Md5);
  EXPECT_EQ(digestAlgoOf("sha-256"), tDigestAlgo::Sha256);
  EXPECT_FALSE(digestAlgoOf("SHA-512-256"));
  EXPECT_FALSE(digestAlgoOf("MD5-sess"));
}

TEST(RtspDigest, NoncesExpireAndCannotBeForged) {
  // Nonces are keyed by this text and live 300 seconds; the cases below check them against the
  // clock value passed in.
  tDigestNonces n("key one", 300);
  const std::string good = n.make(1000);
  ASSERT_EQ(good.size(), 48u);
  std::string tampered = good;
  tampered[3] = tampered[3] == '0' ? '1' : '0';  // another time, same MAC
  std::string badMac = good;
  // Changing the last character alters the MAC part while the time part stays readable.
  badMac.back() = badMac.back() == 'a' ? 'b' : 'a';
  struct tCase {
    const char* what;
    std::string nonce;
    int64_t now;
    tDigestNonces::tCheck want;
  };
  // A well-formed nonce is Good from its own time through time + 300 (1000 to 1300 here) and Stale
  // from 1301. Any edit, another key, a time after now or a length other than 48 gives Bad, so a
  // forged nonce never earns a stale hint.
  const tCase cases[] = {
      {"fresh", good, 1000, tDigestNonces::tCheck::Good},
      {"at the lifetime", good, 1300, tDigestNonces::tCheck::Good},
      {"past the lifetime", good, 1301, tDigestNonces::tCheck::Stale},
      {"time changed", tampered, 1000, tDigestNonces::tCheck::Bad},
      {"mac changed", badMac, 1000, tDigestNonces::tCheck::Bad},
      {"another key", tDigestNonces("key two", 300).make(1000), 1000, tDigestNonces::tCheck::Bad},
      {"made in the future", good, 900, tDigestNonces::tCheck::Bad},
      {"short", good.substr(0, 47), 1000, tDigestNonces::tCheck::Bad},
      {"empty", "", 1000, tDigestNonces::tCheck::Bad},
  };
  for (const auto& c : cases) EXPECT_EQ(n.check(c.nonce, c.now), c.want) << c.what;
  // Random keys differ between processes (restarts invalidate old nonces).
  EXPECT_EQ(tDigestNonces().check(tDigestNonces().make(5), 5), tDigestNonces::tCheck::Bad);
}

TEST(RtspDigest, AddressRanges) {
  std::vector<std::string> bad;
  // Entries are split on '|' and trimmed, the empty one from "||" is skipped, and a bare address
  // is a one-host range. A prefix above 32 for IPv4 or above 128 for IPv6, or text that is no
  // address, goes into bad and is left out.
  const auto r =
      tIpRanges::parse(" 127.0.0.0/8 | ::1 |10.1.0.0/16|2001:db8::/32|192.168.1.7||10.9.9.9/33|foo|::1/129", &bad);
  EXPECT_EQ(bad, (std::vector<std::string>{"10.9.9.9/33", "foo", "::1/129"}));
  struct tCase {
    const char* ip;
    bool in;
  };
  // IPv4 addresses written in the ::ffff: form match IPv4 ranges; contains does not trim, so a
  // trailing space fails like garbage or an empty string.
  const tCase cases[] = {
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"128.0.0.1", false},
      {"::1", true},
      {"::2", false},
      {"10.1.200.3", true},
      {"10.2.0.1", false},
      {"2001:db8:1::5", true},
      {"2001:db9::1", false},
      {"192.168.1.7", true},
      {"192.168.1.8", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.0.1", true},
      {"", false},
      {"garbage", false},
      {"10.1.0.1 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.contains(c.ip), c.in) << c.ip;
  EXPECT_TRUE(tIpRanges::parse("").empty());
  EXPECT_FALSE(tIpRanges::parse("").contains("127.0.0.1"));
  EXPECT_TRUE(tIpRanges::parse("0.0.0.0/0").contains("203.0.113.9"));
  EXPECT_FALSE(tIpRanges::parse("0.0.0.0/0").contains("2001:db8::1"));
  // A /7 keeps the first seven bits of 10 (00001010), so first octets 10 and 11 match and 12
  // (00001100) does not.
  EXPECT_TRUE(tIpRanges::parse("10.0.0.0/7").contains("11.255.0.1"));
  EXPECT_FALSE(tIpRanges::parse("10.0.0.0/7").contains("12.0.0.1"));
}

// The console warns when players elsewhere need no credentials.
TEST(RtspDigest, OpenWithoutAuthentication) {
  struct tCase {
    int auth;
    const char* bind;
    bool open;
  };
  const tCase cases[] = {
      {0, "", true}, {0, "10.0.0.5", true}, {0, "127.0.0.1", false}, {1, "", false}, {1, "10.0.0.5", false},
  };
  for (const auto& c : cases) {
    tRtspConfig rc;
    rc.RtspAuth = c.auth;
    rc.RtspTcpBindIP = c.bind;
    EXPECT_EQ(rc.openWithoutAuth(), c.open) << c.auth << " " << c.bind;
  }
}

TEST(RtspDigest, AuthorizationHeaderParses) {
  // Values may be quoted or bare (nc here), and the algorithm is kept as written rather than
  // normalised.
  const auto a = parseDigestAuthorization(
      "Digest username=\"bob\", realm=\"Dozivo\", nonce=\"abc123\", uri=\"rtsp://127.0.0.1:18601/abc\", "
      "response=\"b2251422fe9e1174f4c5970381f1ff5c\", algorithm=\"MD5\", qop=\"auth\", cnonce=\"2719b27bf5fb7f69\", "
      "nc=00000001");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->username, "bob");
  EXPECT_EQ(a->uri, "rtsp://127.0.0.1:18601/abc");
  EXPECT_EQ(a->algorithm, "MD5");
  EXPECT_EQ(a->nc, "00000001");
  EXPECT_EQ(a->cnonce, "2719b27bf5fb7f69");
  // The scheme matches in lower case, and a backslash inside a quoted value escapes the quote
  // after it.
  const auto esc = parseDigestAuthorization(R"(digest username="a\"b", nonce=n, response=r)");
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->username, "a\"b");
  // Players do not escape: a value ending with a backslash (replay URLs) stays as it is.
  const auto rec =
      parseDigestAuthorization(R"(Digest username="bob", uri="rtsp://h/record/x_1_0\", nonce=n, response=r)");
  // The backslash before the closing quote is kept, and the value ends at that quote, so the nonce
  // after it is still read.
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->uri, "rtsp://h/record/x_1_0\\");
  EXPECT_EQ(rec->nonce, "n");
  // Headers fail for a non-Digest scheme, no parameters, an unclosed quote, no space after the
  // scheme, or a missing username, nonce or response.
  for (const char* bad : {"Basic Ym9iOnNlY3JldA==", "Digest", "Digest username=\"bob", "Digest username=bob",
                          "Digestusername=\"bob\", nonce=n, response=r", "Digest nonce=n, response=r"})
    EXPECT_FALSE(parseDigestAuthorization(bad)) << bad;
}

// A gate with one user "bob" (password "secret", live view only), "nohash"
// (no HA1 yet) and "888888" (empty password); the clock is set by the test.
struct RtspAuthGate : ::testing::Test {
  // The gate reads this through its clock lambda at each call, so a test moves it to make nonces
  // of another time.
  int64_t now = 5000;
  // The back-off result hook appends one entry per counted attempt.
  std::vector<std::string> results;  // "peer user ok"
  // When set, the admit hook refuses every peer and user.
  bool refuse = false;
  std::shared_ptr<tRtspAuth> gate = make("127.0.0.0/8");

  // Rights start as cnRightsLen '0' characters with only the live index set, plus playback when
  // play is true. emptyPassword records an empty password, which the gate rejects even when the
  // answer is right.
  static tDigestUser user(int32_t id, const std::string& name, const std::string& pass, bool play) {
    tDigestUser u;
    u.id = id;
    u.name = name;
    u.digest = makeUserDigest(name, pass);
    u.rights.assign(cnRightsLen, '0');
    u.rights[size_t(kLive)] = '1';
    if (play) u.rights[size_t(kPlay)] = '1';
    u.emptyPassword = pass.empty();
    return u;
  }
  std::shared_ptr<tRtspAuth> make(const std::string& exempt, bool required = true) {
    tRtspAuthConfig cfg;
    cfg.required = required;
    cfg.exempt = tIpRanges::parse(exempt);
    cfg.nonceLifetimeSec = 300;
    tRtspBackoff b;
    // The verdict is built from refuse alone, whatever the peer and user.
    b.admit = [this](const std::string&, const std::string&) { return tRtspBackoff::tVerdict{refuse, refuse, 12}; };
    b.result = [this](const std::string& p, const std::string& u, bool ok) {
      results.push_back(p + " " + u + " " + (ok ? "ok" : "fail"));
    };
    // "bob" lacks playback; "nohash" has its digest cleared, so the gate has no stored hash for
    // it; any other name is unknown.
    auto lookup = [](std::string_view n) -> std::optional<tDigestUser> {
      if (n == "bob") return user(1, "bob", "secret", false);
      if (n == "888888") return user(3, "888888", "", true);
      if (n == "nohash") {
        tDigestUser u = user(2, "nohash", "x", true);
        u.digest = {};
        return u;
      }
      return std::nullopt;
    };
    // The nonce key and the clock are the ones nonce() relies on, so nonces it extracts pass this
    // gate's checks.
    return std::make_shared<tRtspAuth>(cfg, lookup, b, "test key", [this] { return now; });
  }
  // The nonce of a 401 the gate gives now.
  std::string nonce() {
    // Asks the gate for a challenge with CSeq 1 and cuts out the first nonce="..." value; the +7
    // skips the seven characters of nonce=".
    tRtspAuthResult r;
    r.kind = tRtspAuthResult::tKind::Challenge;
    const std::string reply = gate->replyFor(r, 1);
    const size_t p = reply.find("nonce=\"") + 7;
    return reply.substr(p, reply.find('"', p) - p);
  }
  static std::string answer(tDigestAlgo algo, const std::string& user, const std::string& pass,
                            const std::string& nonce, const std::string& method, const std::string& uri, bool qop,
                            const std::string& uriParam = "") {
    // uriParam replaces the uri both in the hash and in the header, so the gate sees an answer for
    // a uri other than the one it checks.
    const std::string u = uriParam.empty() ? uri : uriParam;
    const std::string ha1 = digestHa1(algo, user, kDigestRealm, pass);
    const std::string resp =
        digestResponse(algo, ha1, nonce, qop ? "00000001" : "", qop ? "c0ffee" : "", qop ? "auth" : "", method, u);
    std::string h = "Digest username=\"" + user + "\", realm=\"Dozivo\", nonce=\"" + nonce + "\", uri=\"" + u +
                    "\", response=\"" + resp + "\"";
    // MD5 answers send no algorithm parameter, which digestAlgoOf("") maps to MD5.
    if (algo == tDigestAlgo::Sha256) h += ", algorithm=SHA-256";
    if (qop) h += ", qop=auth, nc=00000001, cnonce=\"c0ffee\"";
    return h;
  }
};

TEST_F(RtspAuthGate, Decisions) {
  using K = tRtspAuthResult::tKind;
  const std::string uri = "rtsp://10.0.0.5:8554/cam";
  const std::string n = nonce();
  // Made 301 seconds before now, one second past the 300-second lifetime, so the gate finds it
  // Stale.
  const std::string old = [&] {
    const int64_t keep = now;
    now -= 301;
    std::string s = nonce();
    now = keep;
    return s;
  }();
  // Overwriting the first 16 characters changes the time part, so the MAC no longer fits and the
  // nonce is Bad, not Stale.
  const std::string forged = std::string(16, '0') + n.substr(16);
  struct tCase {
    const char* what;
    std::optional<std::string> auth;
    int right;
    K want;
    bool stale;
    const char* counted;  // what the back-off heard ("" nothing)
  };
  // SHA-256 is accepted only with qop, while MD5 passes either way. Missing or Basic credentials,
  // a stale nonce and a user with no hash are never reported to the back-off. A right password
  // without the needed right gives Forbidden yet still counts as "ok".
  const tCase cases[] = {
      {"no credentials", std::nullopt, kLive, K::Challenge, false, ""},
      {"Basic", std::string("Basic Ym9iOnNlY3JldA=="), kLive, K::Challenge, false, ""},
      {"MD5 qop=auth (ffmpeg)", answer(tDigestAlgo::Md5, "bob", "secret", n, "DESCRIBE", uri, true), kLive, K::Allowed,
       false, "bob ok"},
      {"MD5 without qop (GStreamer)", answer(tDigestAlgo::Md5, "bob", "secret", n, "DESCRIBE", uri, false), kLive,
       K::Allowed, false, "bob ok"},
      {"SHA-256 qop=auth", answer(tDigestAlgo::Sha256, "bob", "secret", n, "DESCRIBE", uri, true), kLive, K::Allowed,
       false, "bob ok"},
      {"SHA-256 without qop", answer(tDigestAlgo::Sha256, "bob", "secret", n, "DESCRIBE", uri, false), kLive,
       K::Challenge, false, "bob fail"},
      {"wrong password", answer(tDigestAlgo::Md5, "bob", "guess", n, "DESCRIBE", uri, true), kLive, K::Challenge, false,
       "bob fail"},
      {"answer for another method", answer(tDigestAlgo::Md5, "bob", "secret", n, "PLAY", uri, true), kLive,
       K::Challenge, false, "bob fail"},
      {"answer for another uri", answer(tDigestAlgo::Md5, "bob", "secret", n, "DESCRIBE", uri, true, uri + "x"), kLive,
       K::Challenge, false, "bob fail"},
      {"unknown user", answer(tDigestAlgo::Md5, "eve", "secret", n, "DESCRIBE", uri, true), kLive, K::Challenge, false,
       "eve fail"},
      {"expired nonce", answer(tDigestAlgo::Md5, "bob", "secret", old, "DESCRIBE", uri, true), kLive, K::Challenge,
       true, ""},
      {"forged nonce", answer(tDigestAlgo::Md5, "bob", "secret", forged, "DESCRIBE", uri, true), kLive, K::Challenge,
       false, "bob fail"},
      {"no HA1 yet", answer(tDigestAlgo::Md5, "nohash", "x", n, "DESCRIBE", uri, true), kLive, K::Challenge, false, ""},
      {"empty password", answer(tDigestAlgo::Md5, "888888", "", n, "DESCRIBE", uri, true), kLive, K::Challenge, false,
       "888888 fail"},
      {"without the playback right", answer(tDigestAlgo::Md5, "bob", "secret", n, "DESCRIBE", uri, true), kPlay,
       K::Forbidden, false, "bob ok"},
  };
  // Every case checks DESCRIBE on the same uri, so an answer hashed for PLAY or for another uri
  // fails.
  for (const auto& c : cases) {
    results.clear();
    const auto r = gate->check("DESCRIBE", uri, c.auth, "203.0.113.9", c.right);
    EXPECT_EQ(r.kind, c.want) << c.what;
    EXPECT_EQ(r.stale, c.stale) << c.what;
    const std::string counted = results.empty() ? "" : results.back().substr(std::string("203.0.113.9 ").size());
    EXPECT_EQ(counted, c.counted) << c.what;
  }
}

// A long session: the nonce its player holds ages past the lifetime while
// it plays. The user logged in on that connection keeps passing (with a
// right response); another user, or a wrong password, still does not.
TEST_F(RtspAuthGate, AgedNonceOfTheConnectionsOwnUser) {
  using K = tRtspAuthResult::tKind;
  const std::string uri = "rtsp://10.0.0.5:8554/cam";
  const int64_t keep = now;
  now -= 301;
  const std::string old = nonce();
  now = keep;
  // connUser is the user already logged in on the connection; the answer is always built on the
  // nonce that aged past its lifetime.
  const auto keepAlive = [&](const char* user, const char* pass, std::string_view connUser) {
    return gate->check("GET_PARAMETER", uri, answer(tDigestAlgo::Md5, user, pass, old, "GET_PARAMETER", uri, true),
                       "203.0.113.9", kLive, connUser);
  };
  // The aged nonce still passes when the answer is right and comes from the connection's own user.
  EXPECT_EQ(keepAlive("bob", "secret", "bob").kind, K::Allowed);
  // Another user, or no user on the connection, gets a stale challenge instead, so the player can
  // retry with a fresh nonce.
  const auto other = keepAlive("bob", "secret", "alice");
  EXPECT_EQ(other.kind, K::Challenge);
  EXPECT_TRUE(other.stale);
  EXPECT_EQ(keepAlive("bob", "secret", "").kind, K::Challenge);
  // A wrong response gets no stale hint even from the connection's own user.
  const auto wrong = keepAlive("bob", "guess", "bob");
  EXPECT_EQ(wrong.kind, K::Challenge);
  EXPECT_FALSE(wrong.stale);
}

TEST_F(RtspAuthGate, ExemptOffAndBackoff) {
  using K = tRtspAuthResult::tKind;
  // Exempt peers and a gate that is off need nothing.
  EXPECT_EQ(gate->check("DESCRIBE", "rtsp://h/c", std::nullopt, "127.0.0.1", kPlay).kind, K::Allowed);
  // The ::ffff: form of a loopback address is exempt too.
  EXPECT_EQ(gate->check("DESCRIBE", "rtsp://h/c", std::nullopt, "::ffff:127.0.0.1", kPlay).kind, K::Allowed);
  // With required set to false, a peer outside the exempt list passes with no credentials.
  EXPECT_EQ(make("", false)->check("DESCRIBE", "rtsp://h/c", std::nullopt, "203.0.113.9", kPlay).kind, K::Allowed);
  // An empty exemption list exempts nobody, loopback included.
  EXPECT_EQ(make("")->check("DESCRIBE", "rtsp://h/c", std::nullopt, "127.0.0.1", kLive).kind, K::Challenge);
  // A refused address is not checked at all, even with the right password.
  refuse = true;
  // A refused peer gets Refused before its answer is checked, so the back-off records nothing.
  const auto r = gate->check("DESCRIBE", "rtsp://h/c",
                             answer(tDigestAlgo::Md5, "bob", "secret", nonce(), "DESCRIBE", "rtsp://h/c", true),
                             "203.0.113.9", kLive);
  EXPECT_EQ(r.kind, K::Refused);
  EXPECT_TRUE(results.empty());
  // The 503 reply carries only the CSeq, with no challenge.
  EXPECT_EQ(gate->replyFor(r, 7), "RTSP/1.0 503 Service Unavailable\r\nCSeq: 7\r\n\r\n");
}

// The handler: 401 with both challenges (SHA-256 first), then the request
// runs once the answer is right; each request needs its own Authorization.
struct tAuthHost : tRtspHost {
  std::vector<std::string> replies;
  std::vector<std::string> attached;
  // This peer lies outside the gate's exempt range, so every request through this host is checked.
  std::string peerAddress() override { return "203.0.113.9"; }
  std::string hostAddress() override { return "10.0.0.5"; }
  std::string getVdIDBySipId(std::string_view) override { return {}; }
  // Keeps each reply; the test reads the latest one after every request.
  bool sendReply(std::string_view b) override {
    replies.emplace_back(b);
    return true;
  }
  bool attachTcp(const tRtspChannelRef& ch) override {
    attached.push_back(ch.vdid);
    return true;
  }
  bool attachUdp(const tRtspChannelRef&, const tRtspUdpTarget&) override { return true; }
  void releaseUdp() override {}
  void closeConnection() override {}
  void givebackPortSlot(int) override {}
  // Replay attaches are recorded as "replay" so they can be told apart from the channel ids of
  // live attaches.
  bool attachReplay(const tRtspReplayRef&, const tRtspUdpTarget*) override {
    attached.emplace_back("replay");
    return true;
  }
};

TEST_F(RtspAuthGate, HandlerChallengesThenServes) {
  const std::string url = "rtsp://10.0.0.5:8554/00112233445566778899aabbccddeeff000012";
  // The same exchange runs on both handlers through the tRtspServerTCP pointer.
  for (const bool replayServer : {false, true}) {
    SCOPED_TRACE(replayServer ? "replay server" : "live server");
    tAuthHost host;
    tRtspParams p;
    p.ftick = [] { return 42u; };
    p.auth = gate;
    std::unique_ptr<tRtspServerTCP> h =
        replayServer ? std::make_unique<tRtspServer>(host, 0, 1u, p) : std::make_unique<tRtspServerTCP>(host, 0, 1u, p);
    auto send = [&](const std::string& s) {
      // Feeds a whole request as one chunk and returns the latest reply, or an empty string if
      // none was sent.
      h->DealNatCmdData(reinterpret_cast<const uint8_t*>(s.data()), 0, int32_t(s.size()), 0);
      return host.replies.empty() ? std::string() : host.replies.back();
    };
    std::string r = send("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    ASSERT_EQ(r.rfind("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n", 0), 0u) << r;
    const size_t sha = r.find("WWW-Authenticate: Digest realm=\"Dozivo\", qop=\"auth\", algorithm=SHA-256, nonce=\"");
    const size_t md5 = r.find("WWW-Authenticate: Digest realm=\"Dozivo\", qop=\"auth\", algorithm=MD5, nonce=\"");
    ASSERT_NE(sha, std::string::npos) << r;
    ASSERT_NE(md5, std::string::npos) << r;
    // The SHA-256 challenge must come before the MD5 one.
    EXPECT_LT(sha, md5);
    // Taken from the gate itself; with the same key and clock, the handler accepts it as well.
    const std::string n = nonce();
    r = send("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 3\r\nAuthorization: " +
             answer(tDigestAlgo::Md5, "bob", "secret", n, "DESCRIBE", url, true) + "\r\n\r\n");
    EXPECT_EQ(r.rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u) << r;
    // SETUP without Authorization after a good DESCRIBE: challenged again.
    r = send("SETUP " + url +
             "/trackID=0 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    EXPECT_EQ(r.rfind("RTSP/1.0 401 Unauthorized\r\nCSeq: 4\r\n", 0), 0u) << r;
    // The same nonce serves every later request, and the algorithm and qop may differ from one
    // request to the next.
    r = send("SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" +
             "Authorization: " + answer(tDigestAlgo::Sha256, "bob", "secret", n, "SETUP", url + "/trackID=0", true) +
             "\r\n\r\n");
    EXPECT_EQ(r.rfind("RTSP/1.0 200 OK\r\nSession: ", 0), 0u) << r;
    r = send("PLAY " + url + " RTSP/1.0\r\nCSeq: 6\r\nSession: 42\r\nAuthorization: " +
             answer(tDigestAlgo::Md5, "bob", "secret", n, "PLAY", url, false) + "\r\n\r\n");
    EXPECT_EQ(r, "RTSP/1.0 200 OK\r\nSession: 42\r\nCSeq: 6\r\n\r\n");
    // After the whole exchange exactly one channel has been attached.
    EXPECT_EQ(host.attached.size(), 1u);
    // bob has no playback right: a recorded replay on the replay server is refused.
    if (replayServer) {
      // The replay URL ends with a backslash, the form the parser keeps unchanged.
      const std::string rec = "rtsp://10.0.0.5:554/record/00112233445566778899aabbccddeeff_1_0\\";
      r = send("PLAY " + rec + " RTSP/1.0\r\nCSeq: 7\r\nSession: 42\r\nAuthorization: " +
               answer(tDigestAlgo::Md5, "bob", "secret", n, "PLAY", rec, true) + "\r\n\r\n");
      EXPECT_EQ(r, "RTSP/1.0 403 Forbidden\r\nCSeq: 7\r\n\r\n");
      // The refused PLAY attaches nothing more.
      EXPECT_EQ(host.attached.size(), 1u);
    }
  }
}

}  // namespace
