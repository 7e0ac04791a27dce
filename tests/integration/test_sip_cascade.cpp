// The real server registering with dozivo-sip-sim, a platform of the
// dialect (no qop: MD5(HA1:nonce:HA2)), on a one-second keep-alive beat and
// a three-second lapse, so that no test waits minutes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "support/SipSim.h"

using namespace dztest;
using namespace std::chrono_literals;

namespace {
// The server's log marker for a platform client coming online; counting it counts how many times
// the server went from not registered to registered.
constexpr const char* kOnline = ": state 在线";
}

TEST(SipCascade, ChallengeAuthenticatedRegisterThenKeepAlives) {
  SipSim sim;
  // The simulator challenges with 401, and the "--user" argument sets the only user name it
  // accepts; with qop off the answer must be the dialect's MD5(HA1:nonce:HA2).
  ASSERT_TRUE(sim.start({"--challenge", "401", "--qop", "off", "--user", kServerSipId}));
  DozivoServer s("SipA");
  configureSipServer(s, sim.port());
  ASSERT_TRUE(s.start());
  // The simulator's stderr shows the challenge first; the second wait needs the exact quoted user,
  // so an answer under another name would not pass.
  ASSERT_TRUE(sim.waitErr("challenge 401 qop off")) << sim.err() << s.log();
  ASSERT_TRUE(sim.waitErr("auth ok user \"" + std::string(kServerSipId) + "\"")) << sim.err();
  ASSERT_TRUE(s.waitLog(kOnline)) << s.log();
  // Keep-alives on the beat, answered, keep the registration.
  ASSERT_TRUE(sim.waitCount("registered\n", 1));
  // Four matches of the space-led form need several one-second beats to be answered. Each one
  // comes well inside the three-second lapse, so the registration never drops.
  ASSERT_TRUE(sim.waitCount(" registered\n", 4)) << sim.err();  // "keepalive from ... registered"
  // Exactly one online line: keep-alives refresh the registration without starting a new episode.
  EXPECT_EQ(countOf(s.log(), kOnline), 1u) << s.log();
  EXPECT_EQ(s.log().find("registration lapsed"), std::string::npos);
  // The log is read after stop() so that lines written during shutdown are searched for the
  // password too.
  EXPECT_EQ(s.stop(), 0);
  // No password in the log.
  EXPECT_EQ(s.log().find("12345678"), std::string::npos);
}

TEST(SipCascade, ProxyChallengeIsAnsweredWithProxyAuthorization) {
  SipSim sim;
  // A 407 challenge; the simulator only logs "auth ok" once the answer reaches it in the header
  // that goes with 407.
  ASSERT_TRUE(sim.start({"--challenge", "407"}));
  DozivoServer s("SipB");
  configureSipServer(s, sim.port());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(sim.waitErr("challenge 407")) << sim.err();
  ASSERT_TRUE(sim.waitErr("auth ok")) << sim.err();
  ASSERT_TRUE(s.waitLog(kOnline)) << s.log();
}

// A platform that offers qop="auth" but wants the dialect's
// MD5(HA1:nonce:HA2): the RFC answer is challenged again, the dialect's
// form is accepted, and after a lapse the server answers in that form at
// once.
TEST(SipCascade, QopPlatformWantingTheDialectsFormIsAnsweredSoAndRemembered) {
  SipSim sim;
  // The simulator offers qop but accepts only the dialect's digest, so the first answer in the RFC
  // form is refused once.
  ASSERT_TRUE(sim.start({"--challenge", "401", "--qop", "on", "--qop-form", "dialect", "--user", kServerSipId}));
  DozivoServer s("SipQ");
  configureSipServer(s, sim.port());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog(kOnline)) << s.log() << sim.err();
  EXPECT_EQ(sim.count("auth bad user"), 1u) << sim.err();
  EXPECT_EQ(countOf(s.log(), "digest accepted in the dialect's form"), 1u) << s.log();
  // Silence stops the keep-alive answers; with the three-second lapse the 20 s wait leaves wide
  // margin.
  sim.command("silent on");
  ASSERT_TRUE(s.waitLog("registration lapsed", 20s)) << s.log();
  sim.command("silent off");
  ASSERT_TRUE(waitUntil([&] { return countOf(s.log(), kOnline) >= 2; }, 20s)) << s.log();
  // Still one refusal after registering again: the remembered form is sent first, so there is no
  // second failed round.
  EXPECT_EQ(sim.count("auth bad user"), 1u) << sim.err();
  EXPECT_GE(sim.count("auth ok user"), 2u) << sim.err();
  // "digest accepted in" is logged only when the form is first found, not on later registrations.
  EXPECT_EQ(countOf(s.log(), "digest accepted in"), 1u) << s.log();
  EXPECT_EQ(s.log().find("credentials refused"), std::string::npos) << s.log();
}

TEST(SipCascade, SilenceLapsesTheRegistrationThenRegistersAgain) {
  SipSim sim;
  ASSERT_TRUE(sim.start({}));
  DozivoServer s("SipC");
  configureSipServer(s, sim.port());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog(kOnline)) << s.log();
  sim.command("silent on");
  ASSERT_TRUE(s.waitLog("registration lapsed", 20s)) << s.log();
  // A snapshot of the count, so the wait below proves at least two more REGISTERs were sent while
  // the platform stayed silent.
  const size_t registersBefore = sim.count("recv REGISTER");
  // One beat later the server registers again (and keeps trying).
  ASSERT_TRUE(sim.waitCount("recv REGISTER", registersBefore + 2, 20s)) << sim.err();
  // The offline state the server reports carries the no-answer reason.
  EXPECT_NE(s.log().find("state 离线（无应答）"), std::string::npos) << s.log();
  sim.command("silent off");
  ASSERT_TRUE(waitUntil([&] { return countOf(s.log(), kOnline) >= 2; }, 20s)) << s.log();
}

TEST(SipCascade, WrongPasswordNeverRegistersAndSaysSoOncePerEpisode) {
  SipSim sim;
  ASSERT_TRUE(sim.start({"--pass", "the-right-one"}));
  DozivoServer s("SipD");
  configureSipServer(s, sim.port(), "not-the-right-one");
  ASSERT_TRUE(s.start());
  // Three refused attempts show the server keeps trying. The check below shows it logs the refusal
  // only once across them.
  ASSERT_TRUE(sim.waitCount("auth bad user", 3, 30s)) << sim.err();
  const std::string log = s.log();
  EXPECT_EQ(countOf(log, "credentials refused"), 1u) << log;
  EXPECT_EQ(log.find(kOnline), std::string::npos);
  // Neither the configured password nor anything else from it appears in the log.
  EXPECT_EQ(log.find("not-the-right-one"), std::string::npos);
  EXPECT_NE(log.find("state 离线（认证失败）"), std::string::npos) << log;
}

TEST(SipCascade, RefusalIsLoggedOnceAndRetried) {
  SipSim sim;
  ASSERT_TRUE(sim.start({"--refuse"}));
  DozivoServer s("SipE");
  configureSipServer(s, sim.port());
  ASSERT_TRUE(s.start());
  // The simulator's "--refuse" answers each REGISTER with 403; three of them show the server
  // retries after a refusal.
  ASSERT_TRUE(sim.waitCount("sent 403 for REGISTER", 3, 30s)) << sim.err();
  ASSERT_TRUE(sim.waitErr("recv ACK")) << sim.err();
  EXPECT_EQ(countOf(s.log(), "registration refused: 403 Forbidden"), 1u) << s.log();
  // Once refusal is turned off, the next retry succeeds without restarting the server.
  sim.command("refuse off");
  ASSERT_TRUE(s.waitLog(kOnline, 20s)) << s.log();
}

TEST(SipCascade, PlatformDownAtStartIsJoinedWhenItComesUp) {
  // A port with no listener yet; the simulator is started on this same port later, and the server
  // finds it there.
  const int port = freeUdpPort();
  DozivoServer s("SipF");
  configureSipServer(s, port);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog("SIP cascade: 1 platform clients started")) << s.log();
  std::this_thread::sleep_for(2s);  // a few REGISTERs into the void
  EXPECT_EQ(s.log().find(kOnline), std::string::npos);
  SipSim sim;
  ASSERT_TRUE(sim.start({}, port));
  ASSERT_TRUE(s.waitLog(kOnline, 20s)) << s.log() << sim.err();
}

TEST(SipCascade, DatagramsFromAnotherAddressAreDroppedWithACountedLine) {
  SipSim sim;
  ASSERT_TRUE(sim.start({}));
  DozivoServer s("SipG");
  // configureSipServer returns the server's local SIP port, which is where the foreign datagrams
  // are aimed.
  const int local = configureSipServer(s, sim.port());
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog(kOnline)) << s.log();
  // 127.0.0.2 is loopback too, but not the configured platform.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &me.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(local));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // A well-formed response, so only its source address can be the reason it is dropped.
  const std::string junk = "SIP/2.0 200 OK\r\nCall-ID: 1\r\nContent-Length: 0\r\n\r\n";
  for (int i = 0; i < 50; ++i) ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  ASSERT_TRUE(s.waitLog("datagrams from a foreign address dropped")) << s.log();
  // Fifty datagrams give at most two log lines: drops are counted into a summary line, not logged
  // one by one.
  EXPECT_LE(countOf(s.log(), "datagrams from a foreign address dropped"), 2u);
  EXPECT_EQ(s.stop(), 0);
}

// A stored HA1 ("{" + MD5(user:realm:password) + "}", here in upper case)
// entered with dozivo-addsip registers like the password itself, with the
// dialect's digest and with RFC 2617's.
TEST(SipCascade, StoredHa1FromAddsipRegisters) {
  // The braces mark the value as a stored HA1 rather than a password.
  const std::string ha1 = "{B50D9F3D00373738C6D7C22094FF3B0A}";  // 34020000002000000001:3402000000:12345678
  // Each round has its own simulator and server, with the qop value in the server name, so the two
  // rounds do not share state.
  for (const char* qop : {"off", "on"}) {
    SipSim sim;
    ASSERT_TRUE(sim.start({"--challenge", "401", "--qop", qop, "--user", kServerSipId}));
    DozivoServer s(std::string("SipHa1") + qop);
    // These are the settings configureSipServer would apply; they are set by hand because the
    // platform row comes from dozivo-addsip instead.
    s.set("WaitSeconds", 1);
    s.set("Clientsipid", kServerSipId);
    s.set("SipKeepAliveSeconds", 1);
    s.set("SipLiveTimeout", 3);
    s.addNvs(freePort());
    // The tool writes the platform row into the server's directory before start(), and the server
    // loads that row.
    const ToolRun add = runTool({binPath("dozivo-addsip"), "--dir", s.dir().dir(), "--ip", "127.0.0.1", "--port",
                                 std::to_string(sim.port()), "--sipid", kPlatformSipId, "--user", kServerSipId,
                                 "--pass", ha1, "--localport", std::to_string(freeUdpPort())},
                                30s);
    ASSERT_EQ(add.rc, 0) << add.out << add.err;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(sim.waitErr("auth ok user \"" + std::string(kServerSipId) + "\"")) << qop << sim.err() << s.log();
    ASSERT_TRUE(s.waitLog(kOnline)) << s.log();
    // The HA1 is a secret like the password.
    EXPECT_EQ(s.log().find("B50D9F3D"), std::string::npos);
    // Both letter cases are checked, so the HA1 leaks in neither form.
    EXPECT_EQ(s.log().find("b50d9f3d"), std::string::npos);
    EXPECT_EQ(s.stop(), 0);
  }
}
