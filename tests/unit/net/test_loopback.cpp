// Loopback tests of connections, listeners and the outgoing pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "core/VDDefs.h"
#include "net/IOClientMem.h"
#include "support/FrameCodec.h"
#include "support/NetLogs.h"
#include "support/Process.h"

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

namespace {

using tLogs = dztest::NetLogs;

using dztest::waitUntil;

struct tInbox {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> msgs;
  tIOClientBase::tDealNatdata handler() {
    return [this](const uint8_t* d, int32_t o, int32_t l, tIOHandle) {
      std::lock_guard g(mu);
      msgs.emplace_back(d + o, d + o + l);
    };
  }
  size_t size() {
    std::lock_guard g(mu);
    return msgs.size();
  }
  std::vector<uint8_t> at(size_t i) {
    std::lock_guard g(mu);
    return msgs.at(i);
  }
};

std::vector<uint8_t> cmd(uint8_t type, size_t extra = 0) {
  std::vector<uint8_t> v(68 + extra, 0);
  v[0] = type;
  for (size_t i = 68; i < v.size(); ++i) v[i] = uint8_t(i);
  return v;
}

struct Net : ::testing::Test {
  tLogs logs;
  std::shared_ptr<tManualClock> clk = std::make_shared<tManualClock>();
  tIOCPworker w{1};
  void SetUp() override { w.start(); }
  void TearDown() override { w.stop(); }
};

TEST_F(Net, AcceptedAndOutgoingExchangeFramedCommandsAndMedia) {
  tIOCPSvr svr(w, 0, clk);
  svr.f_nPort = 0;
  // Echo every command; answer type 9 with a media frame of the payload.
  svr.SetDealNatdata([](const uint8_t* d, int32_t o, int32_t l, tIOHandle h) {
    auto c = h.lock();
    ASSERT_TRUE(c);
    if (d[o] == 9)
      c->postsend(d + o + 68, size_t(l - 68), ftIFrame, 1234.5);
    else
      c->postsend(d + o, size_t(l));
  });
  ASSERT_TRUE(svr.Start());
  ASSERT_NE(svr.boundPort(), 0);
  TIOClientMem pool(w, clk);
  tInbox in;
  auto c = pool.addclient(0, "127.0.0.1", svr.boundPort(), ioclientv);
  c->setDealNatdata(in.handler());
  int connected = 0;
  c->setClientConnected([&](tIOHandle) { ++connected; });
  ASSERT_TRUE(c->IOstart(0));
  ASSERT_TRUE(c->ConnectServer());
  EXPECT_EQ(connected, 1);
  auto a = cmd(1, 10), b = cmd(9, 1000);
  ASSERT_TRUE(c->postsend(a.data(), a.size()));
  ASSERT_TRUE(c->postsend(b.data(), b.size()));
  ASSERT_TRUE(waitUntil([&] { return in.size() == 2; }));
  EXPECT_EQ(in.at(0), a);
  auto m = in.at(1);
  ASSERT_EQ(m.size(), 1000u + 9);  // media frame: n + 33 on the wire
  EXPECT_EQ(m[0], ftIFrame);
  double t;
  std::memcpy(&t, &m[1], 8);
  EXPECT_EQ(t, 1234.5);
  EXPECT_TRUE(std::equal(m.begin() + 9, m.end(), b.begin() + 68));
  // The handle names this session only.
  auto h = c->handle();
  EXPECT_EQ(h.lock(), c);
  c->iostop(true);
  EXPECT_FALSE(h.lock());
  EXPECT_FALSE(c->postsend(a.data(), a.size()));
}

// A delayed call on a connection's strand runs after its delay; one called
// off does not run, and what it holds goes at once rather than when the
// delay would have ended (players that each leave one behind for seconds
// would otherwise hold that memory meanwhile).
TEST_F(Net, DelayedStrandCallRunsOrIsCalledOffAtOnce) {
  tIOCPSvr svr(w, 0, clk);
  svr.f_nPort = 0;
  svr.SetDealNatdata([](const uint8_t*, int32_t, int32_t, tIOHandle) {});
  ASSERT_TRUE(svr.Start());
  TIOClientMem pool(w, clk);
  auto c = pool.addclient(0, "127.0.0.1", svr.boundPort(), ioclientv);
  EXPECT_TRUE(c->postOnStrandTimer([] {}, 10ms).expired());  // no session yet
  ASSERT_TRUE(c->IOstart(0));
  ASSERT_TRUE(c->ConnectServer());

  std::atomic<int> ran{0};
  auto kept = std::make_shared<int>(1);
  std::weak_ptr<int> watch = kept;
  auto off = c->postOnStrandTimer([kept, &ran] { ran += 10; }, 60s);
  kept.reset();
  ASSERT_FALSE(off.expired());
  auto on = c->postOnStrandTimer([&ran] { ran += 1; }, 20ms);
  tIOClientBase::cancelStrandTimer(off);
  ASSERT_TRUE(waitUntil([&] { return watch.expired() && ran.load() == 1; }));
  EXPECT_TRUE(off.expired());
  tIOClientBase::cancelStrandTimer(off);  // called off twice, or after it ran: nothing
  tIOClientBase::cancelStrandTimer(on);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), 1);
  c->iostop(true);
  svr.Stop();
}

// A connection gives its receive buffer back between messages and waits
// for bytes without one: messages that arrive in pieces, with pauses, a
// large one among them, still reach the handler whole and in order, on the
// framed and on the raw (RTSP) listener.
TEST_F(Net, MessagesInPiecesArriveWholeWhileReceiveBuffersComeAndGo) {
  tIOCPSvr svr(w, 0, clk);
  svr.f_nPort = 0;
  svr.frtspenable = 1;
  svr.f_nPortRtsp = 0;
  tInbox framed, raw;
  svr.SetDealNatdata(framed.handler());
  svr.SetDealNatdataRtsp(raw.handler());
  ASSERT_TRUE(svr.Start());
  boost::asio::io_context io;
  tcp::socket f(io), r(io);
  f.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), svr.boundPort()));
  r.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), svr.boundPortRtsp()));
  auto inPieces = [](tcp::socket& s, const std::vector<uint8_t>& b, size_t piece) {
    for (size_t o = 0; o < b.size(); o += piece) {
      boost::asio::write(s, boost::asio::buffer(b.data() + o, std::min(piece, b.size() - o)));
      std::this_thread::sleep_for(2ms);
    }
  };
  const auto small = cmd(1, 4), large = cmd(2, 20000);
  inPieces(f, dztest::framed(small), 7);
  inPieces(f, dztest::framed(large), 3000);
  inPieces(f, dztest::framed(small), 1000);
  ASSERT_TRUE(waitUntil([&] { return framed.size() == 3; }));
  EXPECT_EQ(framed.at(0), small);
  EXPECT_EQ(framed.at(1), large);
  EXPECT_EQ(framed.at(2), small);
  std::string req = "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  std::string big(9000, 'a');
  const std::vector<uint8_t> text(req.begin(), req.end()), bulk(big.begin(), big.end());
  inPieces(r, text, 5);
  inPieces(r, bulk, 9000);
  inPieces(r, text, 100);
  std::vector<uint8_t> want = text;
  want.insert(want.end(), bulk.begin(), bulk.end());
  want.insert(want.end(), text.begin(), text.end());
  std::vector<uint8_t> got;
  ASSERT_TRUE(waitUntil([&] {
    got.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      auto m = raw.at(i);
      got.insert(got.end(), m.begin(), m.end());
    }
    return got.size() >= want.size();
  }));
  EXPECT_EQ(got, want);
  svr.Stop();
}

TEST_F(Net, BuildersMakePlainAndMediaFrames) {
  std::vector<uint8_t> d(5, 7), out(64);
  EXPECT_EQ(tIOClientBase::builddataP(d.data(), 5, out.data()), 29u);
  EXPECT_EQ(netGetLE32(&out[4]), 5u);
  EXPECT_EQ(netGetLE32(&out[21]), ~5u);
  EXPECT_EQ(tIOClientBase::builddataEX(d.data(), 5, out.data(), 2, 0), 38u);
  EXPECT_EQ(netGetLE32(&out[4]), 14u);
  EXPECT_EQ(out[12], 2);
}

TEST_F(Net, StalledReaderMakesSendsRefuseAtTheBound) {
  tcp::acceptor acc(w.context(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(w.context());
  std::thread t([&] { acc.accept(peer); });  // accepts, never reads
  TIOClientMem pool(w, clk);
  auto c = pool.addclient(0, "127.0.0.1", acc.local_endpoint().port(), iotclient);
  c->setSendLimit(256 * 1024);
  ASSERT_TRUE(c->IOstart(0));
  ASSERT_TRUE(c->ConnectServer());
  t.join();
  auto big = std::make_shared<const std::vector<uint8_t>>(16 * 1024, 0x55);
  size_t refused = 0;
  for (int i = 0; i < 2000 && refused < 10; ++i) {
    if (!c->postsendFramedShared(std::span<const tSharedBytes>(&big, 1))) ++refused;
    ASSERT_LE(c->sendQueued(), 256u * 1024);
    if (refused == 0) std::this_thread::sleep_for(100us);
  }
  EXPECT_EQ(refused, 10u);
  EXPECT_TRUE(c->factive);  // refusal is not an error
  c->iostop(true);
}

TEST_F(Net, ErrorReactionPerKind) {
  tIOCPSvr svr(w, 0, clk);
  svr.f_nPort = 0;
  ASSERT_TRUE(svr.Start());
  TIOClientMem pool(w, clk);
  auto c = pool.addclient(0, "127.0.0.1", svr.boundPort(), iotclient);
  std::atomic<int> cdisc{0}, sdisc{0};
  c->setClientDisConnected([&](tIOHandle) { ++cdisc; });
  ASSERT_TRUE(c->IOstart(0));
  ASSERT_TRUE(c->ConnectServer());
  ASSERT_TRUE(waitUntil([&] { return svr.snapshot().size() == 1 && svr.snapshot()[0]->factive; }));
  auto s = svr.snapshot()[0];
  s->setClientDisConnected([&](tIOHandle) { ++sdisc; });
  // Server side releases: the kind-1 client sees an I/O error and is kept.
  s->iostop(true);
  EXPECT_EQ(sdisc, 1);
  EXPECT_FALSE(s->inUse());
  ASSERT_TRUE(waitUntil([&] { return !c->factive; }));
  EXPECT_TRUE(c->inUse());
  EXPECT_TRUE(c->started());
  EXPECT_EQ(cdisc, 0);

  // A kind-2 connection whose peer leaves is released, its handler runs once
  // even when two more threads stop it at the same time.
  auto c2 = pool.addclient(0, "127.0.0.1", svr.boundPort(), iotclient);
  ASSERT_TRUE(c2->IOstart(0));
  ASSERT_TRUE(c2->ConnectServer());
  std::shared_ptr<TSvrIOClient> s2;
  ASSERT_TRUE(waitUntil([&] {
    for (auto& x : svr.snapshot())
      if (x->factive) s2 = x;
    return s2 != nullptr;
  }));
  std::atomic<int> s2disc{0};
  s2->setClientDisConnected([&](tIOHandle) { ++s2disc; });
  std::thread t1([&] { s2->iostop(true); });
  c2->iostop(true);
  t1.join();
  s2->iostop(true);
  ASSERT_TRUE(waitUntil([&] { return !s2->inUse(); }));
  EXPECT_EQ(s2disc, 1);
}

TEST_F(Net, ListenerReusesObjectOnlyAfterSixSeconds) {
  tIOCPSvr svr(w, 0, clk);
  auto a = svr.GetclientSock(ioserverClient);
  auto b = svr.GetclientSock(ioserverClient);
  EXPECT_NE(a, b);
  ASSERT_TRUE(a->IOstart(0));
  a->iostop(true);
  clk->advance(5900ms);
  auto c = svr.GetclientSock(ioserverClient);
  EXPECT_NE(c, a);
  clk->advance(200ms);  // 6.1 s since the stop
  EXPECT_EQ(svr.GetclientSock(ioserverClient), a);
  EXPECT_EQ(svr.getclientcount(), 3u);
}

TEST_F(Net, NoFreePortSlotClosesRtspConnectionAtOnce) {
  tIOCPSvr svr(w, 0, clk);
  svr.f_nPort = 0;
  svr.frtspenable = 1;
  svr.f_nPortRtsp = 0;
  ASSERT_TRUE(svr.Start());
  ASSERT_NE(svr.boundPortRtsp(), 0);
  for (int i = 0; i < 90; ++i) ASSERT_EQ(svr.getfreeRtspport(), i);
  EXPECT_EQ(svr.getfreeRtspport(), -1);
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), svr.boundPortRtsp()));
  char b;
  boost::system::error_code ec;
  s.read_some(boost::asio::buffer(&b, 1), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
  // A freed slot serves the next connection.
  svr.freeRtspport(3);
  tInbox in;
  svr.SetDealNatdataRtsp(in.handler());
  tcp::socket s2(io);
  s2.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), svr.boundPortRtsp()));
  boost::asio::write(s2, boost::asio::buffer("OPTIONS", 7));
  ASSERT_TRUE(waitUntil([&] { return in.size() == 1; }));
  EXPECT_EQ(in.at(0).size(), 7u);
}

// A connection silent for longer than the idle limit is closed; one that
// spoke within it stays. Limit 0: the default (20 s).
TEST_F(Net, IdleCheckClosesSilentRtspConnection) {
  struct Case {
    uint32_t limit;
    std::chrono::seconds before, after;  // clock steps before and after the second connection
  };
  for (const Case& k : {Case{0, 15s, 6s}, Case{4, 2s, 3s}}) {
    SCOPED_TRACE(k.limit);
    tIOCPSvrTCP svr(w, clk);
    svr.frtspenable = 1;
    svr.f_nPortRtsp = 0;
    if (k.limit) svr.setIdleSeconds(k.limit);
    ASSERT_TRUE(svr.Start());
    boost::asio::io_context io;
    tcp::socket quiet(io), chatty(io);
    quiet.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), svr.boundPortRtsp()));
    ASSERT_TRUE(waitUntil([&] { return svr.snapshot().size() == 1 && svr.snapshot()[0]->factive; }));
    clk->advance(k.before);
    chatty.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), svr.boundPortRtsp()));
    ASSERT_TRUE(waitUntil([&] { return svr.snapshot().size() == 2 && svr.snapshot()[1]->factive; }));
    clk->advance(k.after);  // quiet: over the limit, chatty: within it
    svr.idleCheck();
    EXPECT_TRUE(logs.has("no free 127.0.0.1--" + std::to_string(quiet.local_endpoint().port())));
    EXPECT_FALSE(logs.has("no free 127.0.0.1--" + std::to_string(chatty.local_endpoint().port())));
    char b;
    boost::system::error_code ec;
    quiet.read_some(boost::asio::buffer(&b, 1), ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(svr.snapshot()[1]->factive);
  }
}

// What many RTSP peers cause at once costs the log one line per kind and
// then a summary a minute, not a line per connection: peers closed for
// silence, and peers refused for want of a port slot.
TEST_F(Net, RtspListenerCountsSilentAndRefusedPeers) {
  constexpr int kPeers = 12;
  tIOCPSvrTCP svr(w, clk);
  svr.frtspenable = 1;
  svr.f_nPortRtsp = 0;
  svr.setIdleSeconds(4);
  svr.setPortSlotCount(1);
  ASSERT_TRUE(svr.Start());
  const tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), svr.boundPortRtsp());
  boost::asio::io_context io;
  auto closed = [](tcp::socket& s) {
    char b;
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(&b, 1), ec);
    return bool(ec);
  };
  // One peer holds the only slot (set up just now, so it keeps it); the
  // others are refused at once.
  tcp::socket holder(io);
  holder.connect(at);
  ASSERT_TRUE(waitUntil([&] { return svr.freeRtspportCount() == 0; }));
  for (int i = 0; i < kPeers; ++i) {
    tcp::socket s(io);
    s.connect(at);
    ASSERT_TRUE(closed(s)) << i;
  }
  // Silent peers (they hold no slot but are closed by the idle check all the
  // same when they are in use): let them all be accepted, then go quiet.
  svr.setPortSlotCount(kPeers + 1);
  std::vector<tcp::socket> quiet;
  for (int i = 0; i < kPeers; ++i) quiet.emplace_back(io).connect(at);
  ASSERT_TRUE(waitUntil([&] {
    auto all = svr.snapshot();
    return std::count_if(all.begin(), all.end(), [](auto& c) { return c->inUse() && c->factive; }) == kPeers + 1;
  }));
  clk->advance(5s);
  svr.idleCheck();
  for (auto& s : quiet) EXPECT_TRUE(closed(s));

  struct Kind {
    std::string first;    // the system's own line, once
    std::string summary;  // then counted
    int more;
  };
  const std::vector<Kind> kinds = {
      {"getfreertspPort  error    <0", "getfreertspPort  error    <0: " + std::to_string(kPeers - 1) + " more in",
       kPeers - 1},
      // The holder went quiet too.
      {"no free 127.0.0.1--", "no free: " + std::to_string(kPeers) + " more in", kPeers},
  };
  // Lines of the first kind of text (a summary names its kind too).
  auto firsts = [&](const std::string& first) {
    auto all = logs.lines();
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      return l.find(first) != std::string::npos && l.find(" more in ") == std::string::npos;
    });
  };
  for (const Kind& k : kinds) {
    EXPECT_EQ(firsts(k.first), 1) << k.first;
    EXPECT_EQ(logs.count(k.summary), 0u) << k.summary;
  }
  // A minute on, the housekeeping tells how many followed.
  clk->advance(61s);
  svr.houseKeep();
  for (const Kind& k : kinds) {
    EXPECT_EQ(firsts(k.first), 1) << k.first;
    EXPECT_EQ(logs.count(k.summary), 1u) << k.summary;
    EXPECT_EQ(logs.count("(" + std::to_string(k.more + 1) + " in all"), 1u) << k.summary;
  }
}

TEST_F(Net, BindFailureIsLoggedAndStartFails) {
  tcp::acceptor holder(w.context(), tcp::endpoint(tcp::v4(), 0));
  const auto port = holder.local_endpoint().port();
  tIOCPSvr svr(w, 0, clk);
  svr.f_nPort = port;
  EXPECT_FALSE(svr.Start());
  EXPECT_TRUE(
      logs.has("监听端口()" + std::to_string(port) + "错误:" + std::to_string(EADDRINUSE) + ",端口可能被占用！"));
  EXPECT_TRUE(logs.has("InitializeListenSocket出错"));
}

TEST_F(Net, PoolReconnectsPeerThatCameBackAndSilentVideo) {
  auto svr = std::make_unique<tIOCPSvr>(w, 0, clk);
  svr->f_nPort = 0;
  ASSERT_TRUE(svr->Start());
  const auto port = svr->boundPort();
  TIOClientMem pool(w, clk);
  pool.setReconnectPause(0);
  pool.Start(false);
  auto c = pool.addclient(0, "127.0.0.1", port, iotclient);
  std::atomic<int> up{0};
  c->setClientConnected([&](tIOHandle) { ++up; });
  ASSERT_TRUE(c->IOstart(0));
  c->fconnecttime = clk->nowNs();
  ASSERT_TRUE(c->ConnectServer());
  svr.reset();  // peer goes away
  ASSERT_TRUE(waitUntil([&] { return !c->factive; }));
  // The peer is back at once, but the retry waits its 60 seconds: passes
  // before then connect nothing.
  svr = std::make_unique<tIOCPSvr>(w, 0, clk);
  svr->f_nPort = port;
  ASSERT_TRUE(svr->Start());
  pool.reconnectPass();  // too early
  clk->advance(59s);
  pool.reconnectPass();                // still too early
  std::this_thread::sleep_for(100ms);  // a connect would have completed by now
  EXPECT_FALSE(c->factive);
  EXPECT_EQ(up, 1);
  clk->advance(2s);
  pool.reconnectPass();
  EXPECT_TRUE(c->factive);
  EXPECT_EQ(up, 2);

  // A video connection silent for more than 60 s is reopened; a command one is not.
  auto v = pool.addclient(0, "127.0.0.1", port, ioclientv);
  std::atomic<int> vup{0};
  v->setClientConnected([&](tIOHandle) { ++vup; });
  ASSERT_TRUE(v->IOstart(0));
  ASSERT_TRUE(v->ConnectServer());
  clk->advance(60s);
  pool.reconnectPass();
  EXPECT_EQ(vup, 1);
  clk->advance(1s);
  pool.reconnectPass();
  EXPECT_EQ(vup, 2);
  EXPECT_TRUE(v->factive);
  EXPECT_EQ(up, 2);
  EXPECT_TRUE(logs.has("127.0.0.1 断线重连."));
  pool.Stop();
}

TEST_F(Net, PoolReuseRule) {
  tcp::acceptor acc(w.context(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  TIOClientMem pool(w, clk);
  auto a = pool.addclient(0, "127.0.0.1", acc.local_endpoint().port(), iotclient);
  auto b = pool.addclient(0, "127.0.0.1", 1, iotclient);
  EXPECT_NE(a, b);
  ASSERT_TRUE(a->IOstart(0));
  ASSERT_TRUE(a->ConnectServer());
  a->iostop(true);
  EXPECT_NE(pool.addclient(0, "127.0.0.1", 1, iotclient), a);
  clk->advance(6s);
  EXPECT_EQ(pool.addclient(0, "127.0.0.1", 2, iotclient), a);
  EXPECT_EQ(a->fremoteport, 2);
}

TEST_F(Net, SocketToolTimesOutOnSilentPeer) {
  tcp::acceptor acc(w.context(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tSocketTool t("127.0.0.1", acc.local_endpoint().port());
  std::vector<uint8_t> buf{1, 2};
  size_t pos = 2;
  EXPECT_FALSE(t.RevMsg(buf, pos, 10, 200));
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(buf.size(), 2u);
  tcp::socket peer(w.context());
  acc.accept(peer);
  uint8_t msg[3] = {7, 8, 9};
  EXPECT_TRUE(t.SendMsg(msg, 3));
  uint8_t got[3];
  boost::asio::read(peer, boost::asio::buffer(got));
  boost::asio::write(peer, boost::asio::buffer(msg));
  EXPECT_TRUE(t.RevMsg(buf, pos, 10, 1000));
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 7, 8, 9}));
}

}  // namespace

// The RTSP handler's slot goes back exactly once, whichever of teardown,
// stop and reuse comes first: a late give-back of an old slot never frees
// a slot that another connection holds meanwhile.
TEST_F(Net, RtspPortSlotGivenBackOnce) {
  struct tSlotUser : tIOAttachment {
    tIOCPSvr* svr = nullptr;
    std::weak_ptr<TSvrIOClient> c;
    int slot = -1;
    std::atomic<int> clears{0};
    void reinit(int s) override { slot = s; }
    void clear() override {
      ++clears;
      if (auto cc = c.lock()) svr->freeRtspportOf(*cc, slot);
    }
  };
  tIOCPSvrTCP svr(w, clk);
  svr.setPortSlotCount(2);
  svr.frtspenable = 1;
  svr.f_nPortRtsp = 0;
  std::mutex madeMu;  // the factory runs on a worker thread
  std::vector<std::shared_ptr<tSlotUser>> made;
  auto madeCount = [&] {
    std::lock_guard g(madeMu);
    return made.size();
  };
  auto madeAt = [&](size_t i) {
    std::lock_guard g(madeMu);
    return made.at(i);
  };
  svr.setRtspFactory([&](const std::shared_ptr<TSvrIOClient>& c, int slot) {
    auto a = std::make_shared<tSlotUser>();
    a->svr = &svr;
    a->c = c;
    a->slot = slot;
    std::lock_guard g(madeMu);
    made.push_back(a);
    return a;
  });
  ASSERT_TRUE(svr.Start());
  boost::asio::io_context io;
  auto connect = [&](tcp::socket& s) {
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), svr.boundPortRtsp()));
  };
  tcp::socket a(io), b(io);
  connect(a);
  ASSERT_TRUE(waitUntil([&] { return madeCount() == 1; }));
  EXPECT_EQ(svr.freeRtspportCount(), 1u);
  // Teardown order: the handler gives its slot back, then the stop.
  auto ca = madeAt(0)->c.lock();
  EXPECT_TRUE(svr.freeRtspportOf(*ca, madeAt(0)->slot));
  EXPECT_FALSE(svr.freeRtspportOf(*ca, madeAt(0)->slot));
  connect(b);  // takes the slot a gave back
  ASSERT_TRUE(waitUntil([&] { return madeCount() == 2; }));
  EXPECT_EQ(madeAt(1)->slot, madeAt(0)->slot);
  ca->iostop(true);  // a's stop: its clear gives back nothing held by b
  EXPECT_GE(madeAt(0)->clears, 1);
  EXPECT_EQ(svr.freeRtspportCount(), 1u);
  // Stop first: the listener frees the slot, the handler's own give-back
  // then finds nothing.
  madeAt(1)->c.lock()->iostop(true);
  EXPECT_EQ(svr.freeRtspportCount(), 2u);
}

// Stops from other threads while long messages are half written: the write
// continuation and the close of the socket must never overlap (the
// ThreadSanitizer build reports it if they do), and every stop ends the
// connection for its peer.
TEST_F(Net, StopWhileLargeMessagesAreBeingWritten) {
  boost::asio::io_context peerCtx;
  tcp::acceptor acc(peerCtx, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acc.local_endpoint().port();
  TIOClientMem pool(w, clk);
  const std::vector<uint8_t> big(1 << 20, 0x5a);
  constexpr int kConns = 6;
  for (int round = 0; round < 30; ++round) {
    std::vector<std::shared_ptr<TIOClient>> cs;
    std::vector<std::unique_ptr<tcp::socket>> peers;
    std::vector<std::thread> readers;
    for (int i = 0; i < kConns; ++i) {
      auto c = pool.addclient(0, "127.0.0.1", port, iotclient);
      ASSERT_TRUE(c->IOstart(0));
      ASSERT_TRUE(c->ConnectServer());
      peers.push_back(std::make_unique<tcp::socket>(peerCtx));
      acc.accept(*peers.back());
      c->setSocketSendBuffer(4096);  // many short writes, each continued on a worker
      cs.push_back(c);
    }
    for (int i = 0; i < kConns; ++i)
      readers.emplace_back([p = peers[size_t(i)].get()] {
        std::array<uint8_t, 1024> b;
        boost::system::error_code ec;
        while (!ec) p->read_some(boost::asio::buffer(b), ec);
      });
    for (auto& c : cs) {
      ASSERT_TRUE(c->postsend(big.data(), big.size()));
      ASSERT_TRUE(c->postsend(big.data(), big.size()));
    }
    std::vector<std::thread> stoppers;
    for (int i = 0; i < kConns; ++i)
      stoppers.emplace_back([c = cs[size_t(i)], d = 50 * ((round + i) % 10)] {
        std::this_thread::sleep_for(std::chrono::microseconds(d));
        c->iostop(true);
      });
    for (auto& t : stoppers) t.join();
    for (auto& t : readers) t.join();  // every peer sees the end
    for (auto& c : cs) EXPECT_FALSE(c->factive);
  }
}

// Stopping or destroying a listener while every worker is busy must not
// leave a task behind that later runs on the freed listener.
TEST_F(Net, ListenerStopWithEveryWorkerBusyLeavesNoLateTask) {
  for (bool rtspListener : {false, true}) {
    SCOPED_TRACE(rtspListener ? "RTSP listener" : "client listener");
    std::unique_ptr<tIOCPSvr> svr;
    if (rtspListener)
      svr = std::make_unique<tIOCPSvrTCP>(w, clk);
    else
      svr = std::make_unique<tIOCPSvr>(w, 0, clk);
    svr->f_nPort = 0;
    svr->frtspenable = 1;
    svr->f_nPortRtsp = 0;
    ASSERT_TRUE(svr->Start());
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<size_t> blocked{0};
    for (size_t i = 0; i < w.threadCount(); ++i)
      boost::asio::post(w.context(), [&blocked, gate] {
        ++blocked;
        gate.wait();
      });
    ASSERT_TRUE(waitUntil([&] { return blocked == w.threadCount(); }));
    svr->Stop();
    svr.reset();
    release.set_value();
    w.stop();  // runs whatever was queued, then the test's clean-up
    w.start();
  }
}

// An object its owner released is not handed out again within the reuse
// pause, connected or not; a reconnect meant for the earlier use is dropped.
TEST_F(Net, PoolReleaseStampsTheReusePauseAndDropsStaleReconnects) {
  tcp::acceptor acc(w.context(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto livePort = acc.local_endpoint().port();
  TIOClientMem pool(w, clk);
  pool.Start(false);
  // Owner A: the NVS is down, the connect fails, A gives the object back.
  auto a = pool.addclient(0, "127.0.0.1", 1, iotclient);
  ASSERT_TRUE(a->IOstart(0));
  a->fconnecttime = clk->nowNs();
  EXPECT_FALSE(a->ConnectServer());
  const uint64_t useOfA = a->useGen();
  clk->advance(120s);
  a->iostop(true);
  auto b = pool.addclient(0, "127.0.0.1", livePort, iotclient);
  EXPECT_NE(b, a);  // released just now: not reused at once
  b->iostop(true);
  clk->advance(6s);
  // Owner C gets the object; a reconnect decided for A's use does nothing.
  auto c = pool.addclient(0, "127.0.0.1", livePort, iotclient);
  ASSERT_EQ(c, a);
  std::atomic<int> up{0};
  c->setClientConnected([&](tIOHandle) { ++up; });
  ASSERT_TRUE(c->IOstart(0));
  EXPECT_FALSE(c->reconnectIf(useOfA, 0));
  EXPECT_EQ(up, 0);
  EXPECT_FALSE(c->factive);
  EXPECT_TRUE(c->reconnectIf(c->useGen(), 0));
  EXPECT_EQ(up, 1);
  c->iostop(true);
  pool.Stop();
}

// Addresses that do not parse never become 0.0.0.0 (this host).
TEST_F(Net, AddressThatDoesNotParseIsRefused) {
  TIOClientMem pool(w, clk);
  const std::pair<const char*, uint8_t> cases[] = {
      {"", iotclient},          {"localhost", iotclient}, {"10.0.0", ioclientv},         {"::1", iotclient},
      {"256.1.1.1", iotclient}, {"", iortspPutUdp},       {"host.example", ioSipclient},
  };
  for (auto [ip, kind] : cases) {
    SCOPED_TRACE(std::string("'") + ip + "' kind " + std::to_string(kind));
    auto c = pool.addclient(0, ip, 554, kind);
    EXPECT_FALSE(c->IOstart(0));
    EXPECT_FALSE(c->started());
    EXPECT_FALSE(c->ConnectServer());
    c->ConnectAsync();
    EXPECT_FALSE(c->factive);
    EXPECT_FALSE(c->hasSocket());
    c->iostop(true);
  }
  EXPECT_TRUE(logs.has("address not valid, connection refused: 'localhost'"));
}

// The connect of ConnectAsync runs on the workers: the caller never waits
// for it, and the connection is the same as after ConnectServer.
TEST_F(Net, ConnectAsyncCompletesOnTheWorkers) {
  tIOCPSvr svr(w, 0, clk);
  svr.f_nPort = 0;
  tInbox in;
  svr.SetDealNatdata(in.handler());
  ASSERT_TRUE(svr.Start());
  tIOCPworker other{1};  // the pool's workers, not running yet
  TIOClientMem pool(other, clk);
  auto c = pool.addclient(0, "127.0.0.1", svr.boundPort(), iotclient);
  std::atomic<int> up{0};
  std::thread::id upThread;
  c->setClientConnected([&](tIOHandle) {
    upThread = std::this_thread::get_id();
    ++up;
  });
  ASSERT_TRUE(c->IOstart(0));
  c->ConnectAsync();
  EXPECT_EQ(up, 0);  // nothing ran on the caller's thread
  EXPECT_FALSE(c->factive);
  other.start();
  ASSERT_TRUE(waitUntil([&] { return up == 1; }));
  EXPECT_NE(upThread, std::this_thread::get_id());
  EXPECT_TRUE(c->factive);
  auto m = cmd(3);
  ASSERT_TRUE(c->postsend(m.data(), m.size()));
  ASSERT_TRUE(waitUntil([&] { return in.size() == 1; }));
  // A stop while a connect is under way wins: the late socket is dropped.
  c->iostop(false);
  other.stop();
  c->ConnectAsync();
  c->iostop(true);
  other.start();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(c->factive);
  EXPECT_FALSE(c->hasSocket());
  pool.Stop();
  other.stop();
}
