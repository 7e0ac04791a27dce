// The registration machine of one platform client, driven without sockets:
// a fake link records what leaves, a fake clock stands for the time rules,
// and the test plays the platform's answers into DealNatdata.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FakeSipLink.h"
#include "sip/RIZurClient.h"
#include "sip/SipConsole.h"

using namespace dozivo::sip;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Release marks the session inactive and counts the call. releaseTimeMs returns the value the test
// sets, not the clock, so tests can place a release at any age.
class FakeSession : public tSipSessionBase {
 public:
  bool active() const override { return isActive; }
  int64_t releaseTimeMs() const override { return released; }
  void Release() override {
    ++releases;
    isActive = false;
  }
  bool isActive = true;
  int64_t released = 0;
  int releases = 0;
};

// The fake clock in milliseconds, read through env.nowMs. It is never reset, so tests rely only on
// how far they move it. Starting at 1,000,000 keeps gNow - 91,000 positive.
int64_t gNow = 1'000'000;

// Counts matches that may overlap, because each search resumes one character after the last match.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct SipClient : ::testing::Test {
  FakeSipLink* link = nullptr;
  std::unique_ptr<tRIZurClient> client;
  std::vector<tSipPlatformState> states;
  bool echoOn = false;

  // The row's sipId is the platform's id, used in the Request-URI and To; user is the digest
  // username. link keeps a raw pointer after the client takes ownership, so it is valid only while
  // that client lives.
  void make(const std::string& pass = "12345678") {
    tSipPlatform row;
    row.index = 7;
    row.name = "up";
    row.ip = "10.0.0.9";
    row.port = 5060;
    row.localport = 5070;
    row.sipId = "34020000002000000002";
    row.user = "34020000002000000001";
    row.pass = pass;
    tSipEnv env;
    env.localIp = "10.0.0.5";
    env.clientSipId = "34020000002000000001";
    env.nowMs = [] { return gNow; };
    env.echo = [this] { return echoOn; };
    env.onState = [this](const tSipPlatformState& s) { states.push_back(s); };
    auto l = std::make_unique<FakeSipLink>();
    link = l.get();
    client = std::make_unique<tRIZurClient>(row, 0, env, std::move(l));
  }
  // Destroy runs before the unique_ptr frees the client, since tests may leave it registered or
  // holding sessions.
  void TearDown() override {
    if (client) client->Destroy();
  }
  std::string last() { return link->all().back(); }
  size_t count() { return link->all().size(); }
  // Cuts just after the CRLF that ends the last header, so getHeader sees only the header block
  // and never the body.
  static std::string callIdOf(const std::string& msg) {
    return getHeader(msg.substr(0, msg.find("\r\n\r\n") + 2), "Call-ID");
  }
  // A response of the platform to msg.
  void answer(const std::string& msg, const std::string& status, const std::string& extra = "",
              const std::string& from = "10.0.0.9") {
    // Echoes the request's Via, From, Call-ID and CSeq and tags To with p1, as a platform's
    // response would. from lets tests answer from another address; the port is always 5060.
    const std::string head = msg.substr(0, msg.find("\r\n\r\n") + 2);
    std::string r = "SIP/2.0 " + status + "\r\nVia: " + getHeader(head, "Via") +
                    "\r\nFrom: " + getHeader(head, "From") + "\r\nTo: " + getHeader(head, "To") +
                    ";tag=p1\r\nCall-ID: " + getHeader(head, "Call-ID") + "\r\nCSeq: " + getHeader(head, "CSeq") +
                    "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    client->DealNatdata(r, from, 5060);
  }
  // ASSERT_TRUE in a void helper returns only from the helper, so a failed registration is
  // reported and the caller goes on.
  void registerNow() {
    client->start();
    answer(last(), "401 Unauthorized", "WWW-Authenticate: Digest realm=\"3402000000\", nonce=\"abc\"\r\n");
    answer(last(), "200 OK");
    ASSERT_TRUE(client->registered());
  }
};

}  // namespace

// The first REGISTER has CSeq 1 and carries no credentials. The retry after the 401 must use a new
// Call-ID, CSeq 2 and a To tag.
TEST_F(SipClient, ChallengeThenAuthenticatedRegisterThenOnline) {
  make();
  client->start();
  ASSERT_EQ(count(), 1u);
  const std::string reg = last();
  EXPECT_EQ(reg.rfind("REGISTER sip:34020000002000000002@10.0.0.9:5060 SIP/2.0\r\n", 0), 0u);
  EXPECT_THAT(reg, HasSubstr("\r\nCSeq: 1 REGISTER\r\n"));
  EXPECT_THAT(reg, HasSubstr("\r\nExpires: 3600\r\nUser-Agent: RiZur\r\nContent-Type: Application/DDCP\r\n"));
  EXPECT_THAT(reg, HasSubstr("\r\nTo: <sip:34020000002000000002@10.0.0.9:5060>\r\n"));
  EXPECT_FALSE(client->registered());

  answer(reg, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"3402000000\", nonce=\"abcdef0123\"\r\n");
  ASSERT_EQ(count(), 2u);
  const std::string retry = last();
  EXPECT_EQ(client->step(), csAUTH);
  EXPECT_NE(callIdOf(retry), callIdOf(reg));
  EXPECT_THAT(retry, HasSubstr("\r\nCSeq: 2 REGISTER\r\n"));
  EXPECT_THAT(retry, HasSubstr("\r\nTo: <sip:34020000002000000002@10.0.0.9:5060>;tag="));
  // The dialect's answer (no qop offered), after Expires and User-Agent.
  EXPECT_THAT(
      retry,
      HasSubstr("\r\nExpires: 3600\r\nUser-Agent: RiZur\r\nAuthorization: Digest username=\"34020000002000000001\", "
                "realm=\"3402000000\", nonce=\"abcdef0123\", uri=\"sip:34020000002000000002@10.0.0.9:5060\","
                "qop=auth,nc=00000001,cnonce=\"0a4f113b\", response=\"13da4f1693fd8b2edaba99bfa2082ea9\", "
                "algorithm=MD5,opaque=\"\"\r\nContent-Length: 0\r\n\r\n"));

  // After the 200, onState has reported a registered state for row index 7, and the state text is
  // the client's online text.
  answer(retry, "200 OK");
  EXPECT_TRUE(client->registered());
  EXPECT_EQ(client->state().text, "在线");
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(states.back().registered);
  EXPECT_EQ(states.back().index, 7);
}

// A 407 must be answered with Proxy-Authorization and no Authorization header. The test recomputes
// the digest from HA1 = MD5(user:realm:password) and HA2 = MD5(method:uri), using the cnonce taken
// from the header.
TEST_F(SipClient, ProxyChallengeGetsProxyAuthorization) {
  make();
  client->start();
  answer(last(), "407 Proxy Authentication Required",
         "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n");
  const std::string retry = last();
  EXPECT_THAT(retry, HasSubstr("\r\nProxy-Authorization: Digest username="));
  EXPECT_THAT(retry, Not(HasSubstr("\r\nAuthorization:")));
  // qop offered: RFC 2617's response over nonce:nc:cnonce:qop:HA2 with the
  // client nonce named in the header.
  const std::string auth = getHeader(retry.substr(0, retry.find("\r\n\r\n") + 2), "Proxy-Authorization");
  const std::string cnonce = getValue("cnonce", auth);
  ASSERT_FALSE(cnonce.empty());
  const std::string ha1 = md5Hex("34020000002000000001:r:12345678");
  const std::string ha2 = md5Hex("REGISTER:sip:34020000002000000002@10.0.0.9:5060");
  EXPECT_EQ(getValue("response", auth), md5Hex(ha1 + ":n:00000001:" + cnonce + ":auth:" + ha2));
  answer(retry, "200 OK");
  EXPECT_TRUE(client->registered());
}

// A platform of the dialect that offers qop "auth" but computes
// MD5(HA1:nonce:HA2): its second challenge gets the dialect's form once, and
// the client keeps answering in that form from then on; a third challenge
// is not answered.
TEST_F(SipClient, QopPlatformRefusingRfcGetsTheDialectsFormAndItIsRemembered) {
  // Flow: the first 401 gets the qop form, the second 401 gets MD5(HA1:nonce:HA2) with the opaque
  // value echoed, and the 200 then fixes that form for this client.
  const std::string ha1 = md5Hex("34020000002000000001:r:12345678");
  const std::string ha2 = md5Hex("REGISTER:sip:34020000002000000002@10.0.0.9:5060");
  const auto challenge = [](const std::string& nonce) {
    return "WWW-Authenticate: Digest realm=\"r\", nonce=\"" + nonce + "\", qop=\"auth\", opaque=\"o\"\r\n";
  };
  const auto authOf = [](const std::string& msg) {
    return getHeader(msg.substr(0, msg.find("\r\n\r\n") + 2), "Authorization");
  };
  make();
  testing::internal::CaptureStderr();
  client->start();
  answer(last(), "401 Unauthorized", challenge("n1"));
  const std::string rfc = authOf(last());
  EXPECT_EQ(getValue("response", rfc), md5Hex(ha1 + ":n1:00000001:" + getValue("cnonce", rfc) + ":auth:" + ha2));
  answer(last(), "401 Unauthorized", challenge("n2"));
  const std::string dialect = authOf(last());
  EXPECT_EQ(getValue("response", dialect), md5Hex(ha1 + ":n2:" + ha2)) << dialect;
  EXPECT_EQ(getValue("opaque", dialect), "o");
  answer(last(), "200 OK");
  ASSERT_TRUE(client->registered());

  // The registration lapses; the next attempt answers in the dialect's form
  // at once.
  gNow += 61'000;
  client->keeplive();
  ASSERT_FALSE(client->registered());
  gNow += 20'000;
  client->keeplive();
  answer(last(), "401 Unauthorized", challenge("n3"));
  EXPECT_EQ(getValue("response", authOf(last())), md5Hex(ha1 + ":n3:" + ha2));
  answer(last(), "200 OK");
  EXPECT_TRUE(client->registered());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(err, "digest accepted in the dialect's form"), 1u) << err;
  // Counting the bare prefix too proves that exactly one acceptance line was logged, which was the
  // dialect's, and that the second success logged nothing more.
  EXPECT_EQ(countOf(err, "digest accepted in"), 1u) << err;
}

// With qop offered and a wrong password, the client answers once in each form and then stops. The
// third 401 sends nothing and sets the authentication-failed state text.
TEST_F(SipClient, QopPlatformRefusingBothFormsIsAnsweredTwiceThenCredentialsRefused) {
  make("wrong");
  client->start();
  const auto challenge = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n";
  answer(last(), "401 Unauthorized", challenge);
  answer(last(), "401 Unauthorized", challenge);
  const size_t n = count();
  EXPECT_EQ(n, 3u);  // REGISTER, then one answer in each form
  answer(last(), "401 Unauthorized", challenge);
  EXPECT_EQ(count(), n);
  EXPECT_EQ(client->state().text, "离线（认证失败）");
}

// A platform that says 100 or 180 first: its 200 still registers.
TEST_F(SipClient, OkAfterTryingOrRingingRegisters) {
  // Each round builds a fresh client, replacing the previous one. A 100 or 180 must leave the
  // retry's transaction open, so the later 200 on the same Call-ID still registers.
  for (const char* first : {"100 Trying", "180 Ringing"}) {
    make();
    client->start();
    answer(last(), "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n");
    const std::string retry = last();
    answer(retry, first);
    answer(retry, "200 OK");
    EXPECT_TRUE(client->registered()) << first;
    client->Destroy();
  }
  make();
  client->start();
  const std::string reg = last();
  // A provisional answer to the first REGISTER moves the step to csTRYING rather than ending the
  // attempt.
  answer(reg, "100 Trying");
  EXPECT_EQ(client->step(), csTRYING);
  answer(reg, "200 OK");
  EXPECT_TRUE(client->registered());
}

TEST_F(SipClient, KeepAliveEveryBeatAndItsLateOkStillCounts) {
  make();
  registerNow();
  const size_t before = count();
  gNow += 20'000;
  client->keeplive();
  // One beat after registration sends exactly one keep-alive. Its CSeq is 3 because the two
  // REGISTERs used 1 and 2, its body is 114 bytes and it has no Expires header.
  ASSERT_EQ(count(), before + 1);
  const std::string ka = last();
  EXPECT_EQ(ka.rfind("DO sip:34020000002000000002@10.0.0.9:5060 SIP/2.0\r\n", 0), 0u);
  EXPECT_THAT(ka,
              HasSubstr("\r\nCSeq: 3 DO\r\nMax-Forwards: 70\r\nContent-Type: Application/DDCP\r\nUser-Agent: RiZur\r\n"
                        "Content-Length: 114\r\n\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Action>\r\n"
                        "<Notify>\r\n<Variable>KeepAlive</Variable>\r\n</Notify>\r\n</Action>\r\n"));
  EXPECT_THAT(ka, Not(HasSubstr("Expires")));
  // Another request goes out before the platform answers the keep-alive.
  client->keeplivex();
  gNow += 50'000;  // 70 s after the registration's 200
  answer(ka, "200 OK");
  gNow += 15'000;
  // The 200 that came 70 s after registration still counts as an answer, so 15 s later the client
  // is registered and sends another DO instead of lapsing.
  client->keeplive();  // 15 s after the late 200: still registered, a keep-alive
  EXPECT_TRUE(client->registered());
  EXPECT_THAT(last(), HasSubstr(" DO\r\n"));
}

TEST_F(SipClient, SilenceLapsesReleasesSessionsAndRegistersOneBeatLater) {
  make();
  registerNow();
  auto s = std::make_shared<FakeSession>();
  client->addSession("call-1", s);
  for (int i = 0; i < 3; ++i) {
    gNow += 20'000;
    client->keeplive();  // 20, 40, 60 s: keep-alives, unanswered
    EXPECT_TRUE(client->registered());
  }
  // The two REGISTERs and three unanswered keep-alives used CSeq 1 to 5.
  EXPECT_EQ(client->sequence(), 5u);
  gNow += 1'000;  // 61 s
  const size_t before = count();
  client->keeplive();
  EXPECT_FALSE(client->registered());
  EXPECT_EQ(s->releases, 1);
  // The lapsing beat releases each session once, sets the no-answer state text and sends nothing.
  EXPECT_EQ(count(), before);  // nothing sent in the lapsing step
  EXPECT_EQ(client->state().text, "离线（无应答）");
  const int rebuilds = link->rebuilds;
  gNow += 20'000;
  client->keeplive();
  // The next beat rebuilds the link before the new REGISTER.
  EXPECT_EQ(link->rebuilds, rebuilds + 1);  // a fresh socket for the new attempt
  // The REGISTER that ExecRequest builds while the sequence is 5 carries CSeq 6.
  const std::string reg = last();
  EXPECT_EQ(reg.rfind("REGISTER ", 0), 0u);
  EXPECT_THAT(reg, HasSubstr("\r\nCSeq: 6 REGISTER\r\nMax-Forwards: 70\r\nExpires: 3600\r\nUser-Agent: RiZur\r\n"
                             "Content-Type: Application/DDCP\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(reg.substr(reg.size() - 4), "\r\n\r\n");
}

TEST_F(SipClient, ReleasedSessionsAreRemovedAfter91Seconds) {
  make();
  auto active = std::make_shared<FakeSession>();
  auto young = std::make_shared<FakeSession>();
  auto old = std::make_shared<FakeSession>();
  young->isActive = old->isActive = false;
  young->released = gNow - 90'999;
  old->released = gNow - 91'000;
  client->addSession("a", active);
  client->addSession("y", young);
  client->addSession("o", old);
  // Release age decides removal. At ages 91,000 and 90,999 ms only the first session goes. One
  // millisecond later the second reaches 91,000 and goes too. The active session is never removed.
  client->Freeunusesession();
  EXPECT_EQ(client->sessionCount(), 2u);
  gNow += 1;
  client->Freeunusesession();
  EXPECT_EQ(client->sessionCount(), 1u);
}

TEST_F(SipClient, WrongPasswordStaysOfflineWithOneLinePerEpisode) {
  make("wrong");
  testing::internal::CaptureStderr();
  // All three rounds are one unbroken failure. Each REGISTER is answered once with credentials and
  // the second 401 is ignored, so "credentials refused" is logged only once.
  for (int round = 0; round < 3; ++round) {
    if (round == 0)
      client->start();
    else {
      gNow += 20'000;
      client->keeplive();
    }
    const std::string reg = last();
    EXPECT_THAT(reg, HasSubstr(" REGISTER\r\n"));
    answer(reg, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n");
    const std::string retry = last();
    EXPECT_NE(retry, reg);
    const size_t n = count();
    answer(retry, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\"\r\n");
    EXPECT_EQ(count(), n);  // the second challenge is not answered
    EXPECT_FALSE(client->registered());
  }
  const std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = err.find("credentials refused"); at != std::string::npos;
       at = err.find("credentials refused", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
  // The password text must not appear anywhere in stderr.
  EXPECT_THAT(err, Not(HasSubstr("wrong")));  // the password is never logged
  EXPECT_EQ(client->state().text, "离线（认证失败）");
}

TEST_F(SipClient, RefusalIsAcknowledgedAndRetriedAtTheNextBeat) {
  make();
  client->start();
  const std::string reg = last();
  // A final refusal is acknowledged with an ACK, sets step csWRONG and puts the status in the
  // state text; the next beat sends a fresh REGISTER.
  answer(reg, "403 Forbidden");
  const std::string ack = last();
  EXPECT_EQ(ack.rfind("ACK sip:34020000002000000002@10.0.0.9:5060 SIP/2.0\r\n", 0), 0u);
  // The ACK goes to the To of the refusal (with the platform's tag).
  EXPECT_THAT(ack, HasSubstr("\r\nTo: <sip:34020000002000000002@10.0.0.9:5060>;tag=p1\r\n"));
  EXPECT_EQ(client->step(), csWRONG);
  EXPECT_EQ(client->state().text, "离线（403 Forbidden）");
  gNow += 20'000;
  client->keeplive();
  EXPECT_EQ(last().rfind("REGISTER ", 0), 0u);
}

TEST_F(SipClient, OnlyThePlatformAndOnlyOutstandingCallIdsAreHeard) {
  make();
  client->start();
  const std::string reg = last();
  // A 200 from any address but the platform's is ignored, and so is one whose Call-ID matches no
  // outstanding request.
  answer(reg, "200 OK", "", "10.0.0.66");  // another address
  EXPECT_FALSE(client->registered());
  // An answer with an unknown Call-ID.
  std::string other = reg;
  other.replace(other.find("Call-ID: "), 9, "Call-ID: x");
  answer(other, "200 OK");
  EXPECT_FALSE(client->registered());
  // Broken datagrams are dropped.
  for (const std::string& bad :
       {std::string("SIP/2.0 200 OK\r\nCall-ID: ") + callIdOf(reg) + "\r\n\r\n",
        std::string("SIP/2.0 200 OK\r\nCall-ID: ") + callIdOf(reg) + "\r\nContent-Length: 99999999999\r\n\r\n"}) {
    // A response missing Via, From and CSeq, and one whose Content-Length is far beyond the
    // datagram, are both dropped. Neither closes the pending REGISTER, which the final 200 still
    // completes.
    client->DealNatdata(bad, "10.0.0.9", 5060);
    EXPECT_FALSE(client->registered());
  }
  answer(reg, "200 OK");
  EXPECT_TRUE(client->registered());
}

TEST_F(SipClient, EchoShowsBothDirectionsOnlyWhenOn) {
  make("topsecret");
  testing::internal::CaptureStderr();
  client->start();
  // While echo is off, nothing is written with the send prefix. The prefix shows the constructor's
  // 0, not the row index 7.
  answer(last(), "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, Not(HasSubstr("sip[0] send:")));
  echoOn = true;
  testing::internal::CaptureStderr();
  answer(last(), "200 OK");
  gNow += 20'000;
  client->keeplive();
  err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("sip[0] recv: SIP/2.0 200 OK"));
  EXPECT_THAT(err, HasSubstr("sip[0] send: DO sip:34020000002000000002@10.0.0.9:5060 SIP/2.0"));
  // Once echo is on, both received and sent messages are printed, but the password never is.
  EXPECT_THAT(err, Not(HasSubstr("topsecret")));
}

TEST_F(SipClient, RequestOnOwnCallIdIsAnsweredFromThatRequest) {
  make();
  client->start();
  const std::string callId = callIdOf(last());
  const std::string bye =
      "BYE sip:34020000002000000001@10.0.0.5:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKq\r\n"
      "From: <sip:p@10.0.0.9>;tag=a\r\nTo: <sip:me@10.0.0.5>\r\nCall-ID: " +
      callId + "\r\nCSeq: 9 BYE\r\nContent-Length: 0\r\n\r\n";
  // A request arriving on the REGISTER's Call-ID, even from another port, is answered 200 with its
  // own Via and CSeq copied back.
  client->DealNatdata(bye, "10.0.0.9", 5062);
  const std::string r = last();
  EXPECT_EQ(r.rfind("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKq\r\n", 0), 0u);
  EXPECT_THAT(r, HasSubstr("\r\nCSeq: 9 BYE\r\nContent-Length: 0\r\n\r\n"));
}

TEST_F(SipClient, UnboundPortLeavesClientOfflineAndRetries) {
  make();
  // If the link fails to bind, start sends nothing and sets the local-port state text; the first
  // beat after a successful bind sends the REGISTER.
  link->bindOk = false;
  client->start();
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(client->state().text, "离线（本地端口不可用）");
  link->bindOk = true;
  gNow += 20'000;
  client->keeplive();
  EXPECT_EQ(count(), 1u);
}

// /metrics: the phase a platform is in and the status of its last refused
// REGISTER, which outlives the registration that follows.
TEST_F(SipClient, PhaseAndLastRefusalFollowTheRegistration) {
  make();
  EXPECT_EQ(client->state().lastRefusal, 0);
  client->start();
  EXPECT_STREQ(client->state().phase, "registering");
  // A 486 sets the phase to refused and records 486. lastRefusal stays 486 after the later 401 and
  // 200, while the phase moves on to registered.
  answer(last(), "486 Busy Here");
  EXPECT_STREQ(client->state().phase, "refused");
  EXPECT_EQ(client->state().lastRefusal, 486);
  gNow += 20'000;
  client->keeplive();
  answer(last(), "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n");
  EXPECT_EQ(client->step(), csAUTH);
  answer(last(), "200 OK");
  EXPECT_STREQ(client->state().phase, "registered");
  EXPECT_EQ(client->state().lastRefusal, 486);
}

// A configured platform without a running client (the cascade never
// started) still has its series: "not_started" is 1, every other phase 0.
TEST(SipMetrics, APlatformThatNeverStartedIsCounted) {
  // With one configured row and no client, every phase series gets a 1 only for not_started. The
  // quote in the name is escaped in the label, sessions and last refusal are 0, and both counts in
  // the platforms series are 0.
  const auto m = sipMetrics({{3, "省平台 \"A\""}}, nullptr, nullptr);
  std::map<std::string, std::vector<std::pair<std::string, double>>> by;
  for (const auto& f : m) by[f.name] = f.samples;
  const std::string l = R"(platform="省平台 \"A\"",row="3")";
  std::vector<std::pair<std::string, double>> want;
  for (const char* p : kSipPhases) want.emplace_back(l + ",state=\"" + p + "\"", std::string(p) == "not_started");
  EXPECT_EQ(by["dozivo_sip_platform_state"], want);
  EXPECT_EQ(by["dozivo_sip_platform_sessions"], (std::vector<std::pair<std::string, double>>{{l, 0}}));
  EXPECT_EQ(by["dozivo_sip_platform_last_refusal"], (std::vector<std::pair<std::string, double>>{{l, 0}}));
  EXPECT_EQ(by["dozivo_sip_platforms"],
            (std::vector<std::pair<std::string, double>>{{"state=\"registered\"", 0}, {"state=\"unregistered\"", 0}}));
}
