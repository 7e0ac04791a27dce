// dozivo-sip-sim as a black box on a free port, and dozivo-addsip on a
// database: what a platform of the dialect answers, and the rows the tool
// writes and deletes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/VDDefs.h"
#include "sip/SipStore.h"
#include "sip/SipText.h"
#include "support/SipSim.h"

using namespace dztest;
using namespace dozivo::sip;

namespace {

struct Peer {
  int fd = udpBind(0);
  ~Peer() { ::close(fd); }
  void send(int port, const std::string& m) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::string recv(int ms = 3000) {
    auto d = recvDatagrams(fd, ms, 1);
    return d.empty() ? "" : d[0];
  }
};

const tSipPieces kPieces =
    tSipPieces::make("127.0.0.1", 5070, "127.0.0.1", 5060, "34020000002000000001", "34020000002000000002");

std::string reg(const std::string& callId, uint32_t cseq, const std::string& auth = "") {
  return layoutRequest(kPieces, "REGISTER", kPieces.Target, "", callId, cseq,
                       "Expires: 3600\r\nUser-Agent: RiZur\r\n" + auth, "");
}

std::string head(const std::string& m) {
  return m.substr(0, m.find("\r\n\r\n") + 2);
}

}  // namespace

TEST(SipSim, ChallengesChecksBothDigestFormsAndAnswersKeepAlives) {
  for (const char* qop : {"off", "on"}) {
    SipSim sim;
    ASSERT_TRUE(sim.start({"--qop", qop, "--pass", "pw"}));
    Peer p;
    p.send(sim.port(), reg("1", 1));
    const std::string ch = p.recv();
    ASSERT_EQ(GetStatus(head(ch)), 401) << ch;
    EXPECT_EQ(challengeOffersAuth(head(ch), 401), std::string(qop) == "on");
    tDigestInput in;
    in.head = ch;
    in.method = "REGISTER";
    in.uri = kPieces.URI;
    in.user = "34020000002000000001";
    in.password = "wrong";
    p.send(sim.port(), reg("2", 2, GetAuthorization(in)));
    EXPECT_EQ(GetStatus(head(p.recv())), 401);  // a wrong answer is challenged again
    in.password = "pw";
    p.send(sim.port(), reg("3", 3, GetAuthorization(in)));
    const std::string ok = p.recv();
    EXPECT_EQ(GetStatus(head(ok)), 200) << ok << sim.err();
    EXPECT_EQ(getHeader(head(ok), "Call-ID"), "3");
    EXPECT_EQ(getHeader(head(ok), "CSeq"), "3 REGISTER");
    p.send(sim.port(), layoutRequest(kPieces, "DO", kPieces.Target, "", "4", 4, "",
                                     "<Action><Notify><Variable>KeepAlive</Variable></Notify></Action>"));
    EXPECT_EQ(GetStatus(head(p.recv())), 200);
    EXPECT_TRUE(sim.waitErr("keepalive from 127.0.0.1:" + std::to_string(udpPortOf(p.fd)) + " registered"));
    EXPECT_EQ(sim.count("auth bad user"), 1u) << sim.err();
  }
}

TEST(SipSim, ProxyChallengeRefusalSilenceAndBadInput) {
  SipSim sim;
  ASSERT_TRUE(sim.start({"--challenge", "407"}));
  Peer p;
  p.send(sim.port(), reg("1", 1));
  const std::string ch = p.recv();
  EXPECT_EQ(GetStatus(head(ch)), 407);
  EXPECT_FALSE(getHeader(head(ch), "Proxy-Authenticate").empty());
  sim.command("refuse on");
  ASSERT_TRUE(sim.waitErr("command ok: refuse on"));
  p.send(sim.port(), reg("2", 2));
  EXPECT_EQ(GetStatus(head(p.recv())), 403);
  sim.command("silent on");
  ASSERT_TRUE(sim.waitErr("command ok: silent on"));
  p.send(sim.port(), reg("3", 3));
  EXPECT_EQ(p.recv(500), "");
  EXPECT_TRUE(sim.waitErr("silent: dropped REGISTER"));
  p.send(sim.port(), "garbage without a blank line");
  EXPECT_TRUE(sim.waitErr("recv malformed from"));
  sim.command("bogus");
  EXPECT_TRUE(sim.waitErr("command failed: bogus"));
}

TEST(AddSip, AddsListsAndDeletesRowsWithoutShowingPasswords) {
  TempDir d("dzaddsip");
  const auto add = runTool(
      {binPath("dozivo-addsip"), "--dir", d.dir(), "--ip", "127.0.0.1", "--port", "5062", "--sipid", kPlatformSipId,
       "--user", kServerSipId, "--pass", "pw-secret", "--localport", "5070", "--name", "上级平台"},
      10s);
  ASSERT_EQ(add.rc, 0) << add.err;
  {
    tClientDb db(d.file("DozivoDb.dat"), "127.0.0.1");
    const auto rows = tSipStore(db.conn()).GetSipServer();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(fieldText(rows[0].sip), "127.0.0.1");
    EXPECT_EQ(rows[0].port, 5062u);
    EXPECT_EQ(rows[0].localport, 5070u);
    EXPECT_EQ(fieldText(rows[0].spass), "pw-secret");
  }
  const auto list = runTool({binPath("dozivo-addsip"), "--dir", d.dir(), "--list"}, 10s);
  EXPECT_NE(list.out.find("上级平台"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("pw-secret"), std::string::npos);
  // An incomplete entry is refused with the dialog's text.
  const auto bad =
      runTool({binPath("dozivo-addsip"), "--dir", d.dir(), "--ip", "127.0.0.1", "--sipid", "x", "--user", "u"}, 10s);
  EXPECT_EQ(bad.rc, 2);
  EXPECT_NE(bad.err.find("信息填充不完整，请重新输入！"), std::string::npos) << bad.err;
  const auto del = runTool({binPath("dozivo-addsip"), "--dir", d.dir(), "--delete", "1"}, 10s);
  EXPECT_EQ(del.rc, 0);
  tClientDb db(d.file("DozivoDb.dat"), "127.0.0.1");
  EXPECT_TRUE(tSipStore(db.conn()).GetSipServer().empty());
}
