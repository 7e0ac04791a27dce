// RTSP against peers that are slow, silent or many, and interleaved players
// that keep talking RTSP while they play: the real server and simulator.
#include "RtspHarness.h"

using namespace rtsptest;

namespace {
// Bytes that arrive on fd within ms.
size_t drain(int fd, int ms) {
  size_t n = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char tmp[65536];
    ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
    if (k <= 0) break;
    n += size_t(k);
  }
  return n;
}
}  // namespace

// After PLAY over TCP the player's keep-alives between interleaved frames
// are answered; TEARDOWN is answered, the video stops (and with its last
// viewer the downstream stream) while the connection stays; the stop byte
// still closes a playing connection.
TEST(RtspInterleaved, KeepAlivesAndTeardownWhilePlaying) {
  Running r;
  ASSERT_TRUE(r.start()) << r.srv->log();
  const Server& s = *r.srv;
  RawRtsp c;
  ASSERT_TRUE(c.connect(s.rtspPort));
  const std::string url = s.url(vdid(3));
  ASSERT_NE(c.request("DESCRIBE", url).find("200 OK"), std::string::npos);
  const std::string setup = c.request("SETUP", url, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  const std::string sess = sessionOf(setup);
  ASSERT_FALSE(sess.empty()) << setup;
  ASSERT_NE(c.request("PLAY", url, "Session: " + sess + "\r\n").find("200 OK"), std::string::npos);
  ASSERT_GT(drain(c.fd, 1500), 10000u) << "no interleaved video";

  const std::string gp = c.request("GET_PARAMETER", url, "Session: " + sess + "\r\n");
  EXPECT_EQ(gp.rfind("RTSP/1.0 200 OK\r\nSession: " + sess + "\r\nCSeq: 4\r\n", 0), 0u) << gp;
  EXPECT_NE(c.request("OPTIONS", url).find("CSeq: 5\r\nPublic:"), std::string::npos);
  const std::string td = c.request("TEARDOWN", url, "Session: " + sess + "\r\n");
  EXPECT_EQ(td, "RTSP/1.0 200 OK\r\nSession: " + sess + "\r\nCSeq: 6\r\n\r\n");
  drain(c.fd, 500);  // what was under way
  EXPECT_EQ(drain(c.fd, 2000), 0u) << "video after TEARDOWN";
  EXPECT_TRUE(waitUntil([&] { return r.sim.err().find("received stop byte ch 3 stream 0") != std::string::npos; }, 5s))
      << r.sim.err();
  EXPECT_NE(c.request("OPTIONS", url).find("200 OK"), std::string::npos) << "connection closed by TEARDOWN";

  // The stop byte on a playing connection closes it.
  RawRtsp p;
  ASSERT_TRUE(p.connect(s.rtspPort));
  ASSERT_NE(p.request("SETUP", url, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").find("200 OK"),
            std::string::npos);
  ASSERT_NE(p.request("PLAY", url, "Session: 1\r\n").find("200 OK"), std::string::npos);
  ASSERT_GT(drain(p.fd, 1500), 0u);
  ASSERT_TRUE(p.send("?"));
  EXPECT_TRUE(p.closedByPeer(3000));
}

// Slow and silent peers cannot hold the slots: RTSP connections per address
// are capped, and a request unfinished after RtspRequestTimeout closes its
// connection long before the 20 s idle rule; then a player is served.
TEST(RtspHostile, SlowPeersAreCappedAndTimedOut) {
  Running r(16, "RtspRequestTimeout=2\nRtspMaxPerAddress=4\n");
  ASSERT_TRUE(r.start()) << r.srv->log();
  const Server& s = *r.srv;
  std::vector<std::unique_ptr<RawRtsp>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawRtsp>());
    ASSERT_TRUE(slow.back()->connect(s.rtspPort));
    ASSERT_TRUE(slow.back()->send("OPT"));
  }
  RawRtsp fifth;
  ASSERT_TRUE(fifth.connect(s.rtspPort));
  EXPECT_TRUE(fifth.closedByPeer(3000));
  EXPECT_TRUE(s.waitLog("connection refused (RTSP connections per address) from 127.0.0.1", 5s)) << s.log();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& c : slow) EXPECT_TRUE(c->closedByPeer(8000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(s.waitLog("rtsp request unfinished after 2 s", 5s)) << s.log();
  RawRtsp player;
  ASSERT_TRUE(player.connect(s.rtspPort));
  EXPECT_NE(player.request("OPTIONS", s.url(vdid(0))).find("200 OK"), std::string::npos);
}

// Out of descriptors, the listeners accept and close at once (their peers
// see a close, not a hang in the backlog) with a counted log line, and the
// services work again when the flood goes.
TEST(ListenerHostile, OutOfDescriptorsAcceptsAndCloses) {
  Running r(16, "ClientMaxPerAddress=0\nClientMaxConnections=0\n");
  Server& s = *r.srv;
  ASSERT_TRUE(s.p.start({"/usr/bin/prlimit", "--nofile=160", binPath("dozivo"), "--dir", s.d.p.string()},
                        s.d.file("out.txt"), s.d.file("err.txt")));
  ASSERT_TRUE(s.ready()) << s.log();
  // UBSan checks each error category's type once, with a memory probe
  // that needs a descriptor: the server meets a closed and a reset
  // connection before it runs out (a sanitizer matter only).
  for (bool reset : {false, true}) {
    RawRtsp w;
    ASSERT_TRUE(w.connect(s.port));
    if (reset) {
      linger l{1, 0};
      ::setsockopt(w.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    w.close();
  }
  std::this_thread::sleep_for(300ms);
  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(s.port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    flood.push_back(fd);
  }
  size_t closed = 0;
  auto end = std::chrono::steady_clock::now() + 5s;
  std::vector<bool> done(flood.size(), false);
  while (std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < flood.size(); ++i) {
      if (done[i]) continue;
      pollfd p{flood[i], POLLIN, 0};
      char b;
      if (::poll(&p, 1, 0) > 0 && ::recv(flood[i], &b, 1, MSG_DONTWAIT) <= 0) {
        done[i] = true;
        ++closed;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(closed, 100u) << "of " << flood.size();
  EXPECT_TRUE(s.waitLog("out of descriptors", 5s)) << s.log();
  for (int fd : flood) ::close(fd);
  ASSERT_TRUE(waitUntil(
      [&] {
        RawRtsp c;
        return c.connect(s.rtspPort) && c.request("OPTIONS", s.url(vdid(0))).find("200 OK") != std::string::npos;
      },
      10s))
      << s.log() << s.d.read("err.txt");
  EXPECT_LT(countOf(s.log(), "WSAAccept error"), 10u) << "accept errors are summarised";
}

// The client port with LoginTimeout and ClientMaxPerAddress from Dozivo.ini:
// a connection over the per-address cap is closed at once, the others when
// they have not logged in within the time-out.
TEST(ListenerHostile, ClientPortCapsAndLoginTimeoutFromTheIni) {
  Running r(16, "LoginTimeout=2\nClientMaxPerAddress=3\n");
  ASSERT_TRUE(r.start()) << r.srv->log();
  const Server& s = *r.srv;
  std::vector<std::unique_ptr<RawRtsp>> idle;  // a plain TCP client is all it takes
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawRtsp>());
    ASSERT_TRUE(idle.back()->connect(s.port));
  }
  RawRtsp over;
  ASSERT_TRUE(over.connect(s.port));
  EXPECT_TRUE(over.closedByPeer(2000));
  EXPECT_FALSE(idle[0]->closedByPeer(500));
  for (auto& c : idle) EXPECT_TRUE(c->closedByPeer(6000));
  EXPECT_TRUE(s.waitLog("closed without login within 2 s", 5s)) << s.log();
  EXPECT_TRUE(s.waitLog("connection refused (connection cap) from 127.0.0.1", 5s)) << s.log();
}
