// What a peer can cost a listener before it has logged in: the login
// time-out, the frame cap, the caps per listener and per peer address, the
// bind address, the idle trim of the object list, and the RTSP slots that
// players keep.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

#include "core/VDDefs.h"
#include "net/IOCPSvr.h"
#include "support/NetLogs.h"
#include "support/Process.h"

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

namespace {

using tLogs = dztest::NetLogs;

using dztest::waitUntil;

// A framed frame around a payload of n bytes whose first byte is type.
std::vector<uint8_t> frame(uint8_t type, size_t n) {
  std::vector<uint8_t> p(n, 0x11), out(n + 24);
  p[0] = type;
  tIOClientBase::builddataP(p.data(), n, out.data());
  return out;
}

// True when the peer closed the socket within ms (bytes before are skipped).
bool closedByPeer(tcp::socket& s, int ms) {
  s.non_blocking(true);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    char b[4096];
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(b), ec);
    if (ec == boost::asio::error::would_block) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (ec) return true;
  }
  return false;
}

struct Listener : ::testing::Test {
  tLogs logs;
  std::shared_ptr<tManualClock> clk = std::make_shared<tManualClock>();
  tIOCPworker w{1};
  boost::asio::io_context io;
  void SetUp() override { w.start(); }
  void TearDown() override { w.stop(); }
  tcp::socket connect(uint16_t port) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    return s;
  }
  static size_t active(tIOCPSvr& svr) {
    size_t n = 0;
    for (auto& c : svr.snapshot()) n += c->inUse() && c->factive;
    return n;
  }
  static size_t inUse(tIOCPSvr& svr) {
    size_t n = 0;
    for (auto& c : svr.snapshot()) n += c->inUse();
    return n;
  }
};

}  // namespace

// A peer that never logs in is closed after the time-out; one that logged
// in stays, and so does every peer of a service that needs no login.
TEST_F(Listener, LoginTimeoutClosesOnlyPeersThatDidNotLogIn) {
  for (uint32_t timeout : {5u, 0u}) {
    tIOCPSvr svr(w, 0, clk);
    tListenLimits l;
    l.loginTimeoutSec = timeout;
    svr.setLimits(l);
    svr.SetDealNatdata([](const uint8_t* d, int32_t o, int32_t, tIOHandle h) {
      if (d[o] == 1) tIOCPSvr::markLoggedIn(h);  // type 1 stands for a login
    });
    ASSERT_TRUE(svr.Start());
    tcp::socket idle = connect(svr.boundPort()), user = connect(svr.boundPort());
    auto login = frame(1, 68);
    boost::asio::write(user, boost::asio::buffer(login));
    ASSERT_TRUE(waitUntil([&] { return active(svr) == 2; }));
    if (timeout) {
      ASSERT_TRUE(waitUntil([&] {
        for (auto& c : svr.snapshot())
          if (c->floggedIn) return true;
        return false;
      }));
    }
    clk->advance(4900ms);
    svr.houseKeep();
    EXPECT_EQ(active(svr), 2u);
    clk->advance(200ms);
    svr.houseKeep();
    EXPECT_EQ(closedByPeer(idle, 500), timeout != 0) << timeout;
    EXPECT_FALSE(closedByPeer(user, 100)) << timeout;
    EXPECT_EQ(logs.count("closed without login"), timeout ? 1u : 0u);
    svr.Stop();
    logs.clear();
  }
}

// Before the login a frame over the cap is not collected (the peer cannot
// pin a large buffer); after it the kind's full size is back.
TEST_F(Listener, FramesAreCappedUntilTheLogin) {
  tIOCPSvr svr(w, 0, clk);
  tListenLimits l;
  l.loginTimeoutSec = 60;
  l.preLoginFrameCap = 4096;
  svr.setLimits(l);
  std::mutex mu;
  std::vector<size_t> got;
  svr.SetDealNatdata([&](const uint8_t* d, int32_t o, int32_t len, tIOHandle h) {
    {
      std::lock_guard g(mu);
      got.push_back(size_t(len));
    }
    if (d[o] == 1) tIOCPSvr::markLoggedIn(h);
  });
  ASSERT_TRUE(svr.Start());
  tcp::socket s = connect(svr.boundPort());
  auto sizes = [&] {
    std::lock_guard g(mu);
    return got;
  };
  auto big = frame(2, 60000);
  boost::asio::write(s, boost::asio::buffer(big));
  auto login = frame(1, 68);
  boost::asio::write(s, boost::asio::buffer(login));
  ASSERT_TRUE(waitUntil([&] { return sizes().size() == 1; }));
  std::this_thread::sleep_for(100ms);  // the login's reply time; the next frame follows it
  boost::asio::write(s, boost::asio::buffer(big));
  ASSERT_TRUE(waitUntil([&] { return sizes().size() == 2; }));
  EXPECT_EQ(sizes(), (std::vector<size_t>{68, 60000}));
  EXPECT_GE(logs.count("frame too long"), 1u);
}

// Caps per peer address and per listener: a connection beyond either is
// closed at accept; a freed place serves the next one.
TEST_F(Listener, ConnectionCapsPerAddressAndPerListener) {
  struct Case {
    uint32_t perAddress, total;
    size_t served;
  };
  for (const Case& k : {Case{2, 0, 2}, Case{0, 3, 3}, Case{5, 3, 3}}) {
    tIOCPSvr svr(w, 0, clk);
    tListenLimits l;
    l.maxPerAddress = k.perAddress;
    l.maxConnections = k.total;
    svr.setLimits(l);
    ASSERT_TRUE(svr.Start());
    std::vector<tcp::socket> socks;
    for (size_t i = 0; i < k.served; ++i) socks.push_back(connect(svr.boundPort()));
    ASSERT_TRUE(waitUntil([&] { return active(svr) == k.served; }));
    tcp::socket over = connect(svr.boundPort());
    EXPECT_TRUE(closedByPeer(over, 2000)) << k.perAddress << "/" << k.total;
    for (auto& s : socks) EXPECT_FALSE(closedByPeer(s, 20));
    EXPECT_EQ(logs.count("connection refused (connection cap) from 127.0.0.1"), 1u);
    // What /metrics reads: the connections open and the one refused.
    EXPECT_EQ(svr.connectionCount().main, k.served);
    EXPECT_EQ(svr.connectionCount().rtsp, 0u);
    EXPECT_EQ(svr.refusedMain(), 1u);
    EXPECT_EQ(svr.refusedRtsp(), 0u);
    socks.front().close();
    ASSERT_TRUE(waitUntil([&] { return inUse(svr) == k.served - 1; }));  // released, not only stopped
    tcp::socket again = connect(svr.boundPort());
    ASSERT_TRUE(waitUntil([&] { return active(svr) == k.served; }));
    EXPECT_FALSE(closedByPeer(again, 100));
    svr.Stop();
    logs.clear();
  }
}

// The listener binds the configured address only; an address that does not
// parse keeps it shut instead of opening it on every address.
TEST_F(Listener, BindAddressIsHonouredAndABadOneRefused) {
  tIOCPSvr ok(w, 0, clk);
  tListenLimits l;
  l.bindIp = "127.0.0.1";
  ok.setLimits(l);
  ASSERT_TRUE(ok.Start());
  // Reachable on loopback; the same port is still free on another local
  // address (nothing bound the wildcard).
  tcp::socket s = connect(ok.boundPort());
  EXPECT_TRUE(s.is_open());
  tcp::acceptor other(io);
  other.open(tcp::v4());
  boost::system::error_code ec;
  other.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), ok.boundPort()), ec);
  EXPECT_FALSE(ec) << ec.message();
  ok.Stop();
  for (const char* bad : {"localhost", "1.2.3", "::1"}) {
    tIOCPSvr svr(w, 0, clk);
    l.bindIp = bad;
    svr.setLimits(l);
    EXPECT_FALSE(svr.Start()) << bad;
  }
}

// Objects of clients that left are kept up to the idle cap, longest stopped
// first out, never before the reuse rule's 5 s.
TEST_F(Listener, IdleObjectsBeyondTheCapAreFreed) {
  tIOCPSvr svr(w, 0, clk);
  tListenLimits l;
  l.idleCap = 2;
  svr.setLimits(l);
  std::vector<std::shared_ptr<TSvrIOClient>> objs;
  for (int i = 0; i < 5; ++i) objs.push_back(svr.GetclientSock(ioserverClient));
  for (auto& c : objs) {
    c->IOstart(0);
    c->iostop(true);
    clk->advance(100ms);
  }
  svr.houseKeep();
  EXPECT_EQ(svr.getclientcount(), 5u);  // stopped too lately to be freed
  clk->advance(6s);
  svr.houseKeep();
  const auto left = svr.snapshot();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], objs[3]);  // the two stopped last stay
  EXPECT_EQ(left[1], objs[4]);
}

// With every RTSP slot taken, a new client takes the slot of the oldest
// client that is not playing; players keep theirs, and so do clients set
// up in the last seconds.
TEST_F(Listener, FullRtspSlotsGoToNewClientsButPlayersKeepTheirs) {
  tIOCPSvrTCP svr(w, clk);
  svr.frtspenable = 1;
  svr.f_nPortRtsp = 0;
  svr.setPortSlotCount(2);
  ASSERT_TRUE(svr.Start());
  tcp::socket player = connect(svr.boundPortRtsp());
  ASSERT_TRUE(waitUntil([&] { return active(svr) == 1; }));
  svr.snapshot()[0]->fplaying = true;
  clk->advance(5s);
  tcp::socket idle = connect(svr.boundPortRtsp());
  ASSERT_TRUE(waitUntil([&] { return active(svr) == 2; }));
  // The idle one was set up just now: the newcomer is refused.
  tcp::socket early = connect(svr.boundPortRtsp());
  EXPECT_TRUE(closedByPeer(early, 2000));
  EXPECT_EQ(svr.refusedRtsp(), 1u);  // refused for want of a slot
  EXPECT_EQ(svr.connectionCount().rtsp, 2u);
  clk->advance(5s);
  tcp::socket late = connect(svr.boundPortRtsp());
  EXPECT_TRUE(closedByPeer(idle, 2000));
  EXPECT_FALSE(closedByPeer(late, 200));
  EXPECT_FALSE(closedByPeer(player, 50));
  EXPECT_EQ(logs.count("which was not playing"), 1u);
}

// Slots on demand: RTSP connections hold none at accept (a handler takes
// one for a UDP session, counted in the log when none is free, and the
// connection's release gives it back); the RTSP connection cap refuses the
// connection beyond it at accept, counted.
TEST_F(Listener, RtspSlotsOnDemandAndTheConnectionCap) {
  tIOCPSvrTCP svr(w, clk);
  svr.frtspenable = 1;
  svr.f_nPortRtsp = 0;
  svr.setPortSlotCount(1);
  svr.setSlotsOnDemand(true);
  tListenLimits l;
  l.maxRtspConnections = 3;
  svr.setLimits(l);
  ASSERT_TRUE(svr.Start());
  std::vector<tcp::socket> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(connect(svr.boundPortRtsp()));
  ASSERT_TRUE(waitUntil([&] { return active(svr) == 3; }));
  EXPECT_EQ(svr.freeRtspportCount(), 1u);  // three connections, no slot taken
  for (int i = 0; i < 2; ++i) {
    tcp::socket over = connect(svr.boundPortRtsp());
    EXPECT_TRUE(closedByPeer(over, 2000)) << i;
  }
  EXPECT_EQ(svr.refusedRtsp(), 2u);
  EXPECT_EQ(logs.count("connection refused (RTSP connection cap) from 127.0.0.1"), 1u);
  auto conns = svr.snapshot();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(svr.takeRtspSlotFor(*conns[0]), 0);
  EXPECT_EQ(svr.takeRtspSlotFor(*conns[0]), 0);  // held already
  EXPECT_EQ(svr.takeRtspSlotFor(*conns[1]), -1);
  EXPECT_EQ(logs.count("getfreertspPort  error    <0"), 1u);
  EXPECT_FALSE(closedByPeer(peers[1], 50));  // the handler decides what a refusal costs
  conns[0]->iostop(true);
  EXPECT_EQ(svr.freeRtspportCount(), 1u);
  EXPECT_EQ(svr.takeRtspSlotFor(*conns[1]), 0);
}

// An RTSP client whose request began too long ago is closed; one whose
// request is complete is left to the idle rule.
TEST_F(Listener, UnfinishedRtspRequestTimesOut) {
  tIOCPSvrTCP svr(w, clk);
  svr.frtspenable = 1;
  svr.f_nPortRtsp = 0;
  tListenLimits l;
  l.requestTimeoutSec = 10;
  svr.setLimits(l);
  ASSERT_TRUE(svr.Start());
  tcp::socket slow = connect(svr.boundPortRtsp()), done = connect(svr.boundPortRtsp());
  ASSERT_TRUE(waitUntil([&] { return active(svr) == 2; }));
  // What the RTSP handler marks: slow has a request under way.
  auto conns = svr.snapshot();
  const uint16_t slowPort = slow.local_endpoint().port();
  for (auto& c : conns)
    if (c->fremoteport == slowPort) c->fpartialSince = clk->nowNs();
  clk->advance(9900ms);
  svr.houseKeep();
  EXPECT_FALSE(closedByPeer(slow, 50));
  clk->advance(200ms);
  svr.houseKeep();
  EXPECT_TRUE(closedByPeer(slow, 2000));
  EXPECT_FALSE(closedByPeer(done, 50));
  EXPECT_EQ(logs.count("rtsp request unfinished after 10 s: 127.0.0.1--" + std::to_string(slowPort)), 1u);
}
