// The media path on real loopback sockets: RTP over UDP, RTP interleaved on
// an RTSP connection, and whole media frames, against what the packetisers
// say the wire must carry.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <cstring>
#include <thread>

#include "net/IOClientMem.h"
#include "net/MediaSend.h"

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
namespace media = dozivo::media;

namespace {

// Media with two NAL units: a 20-byte SPS and a 3000-byte slice (fragmented).
std::vector<uint8_t> twoNals() {
  std::vector<uint8_t> m{0, 0, 0, 1, 0x67};
  m.resize(24, 0x11);
  m.insert(m.end(), {0, 0, 1, 0x65});
  for (int i = 0; i < 3000; ++i) m.push_back(uint8_t(i * 7 + 1));
  return m;
}
tSharedBytes wholeFrame(const std::vector<uint8_t>& m, uint8_t type) {
  auto v = std::make_shared<std::vector<uint8_t>>(m.size() + 33);
  tIOClientBase::builddataEX(m.data(), m.size(), v->data(), type, 45000.5);
  return v;
}
// The wire form of the packets a fresh packetiser makes for m.
template <class P>
std::vector<std::vector<uint8_t>> expected(P&& pack, const std::vector<uint8_t>& m) {
  std::vector<std::vector<uint8_t>> out;
  EXPECT_EQ(pack.packetise(m.data(), m.size(), ftIFrame), media::tPackStatus::Packets);
  for (size_t i = 0; i < pack.lastFrame().fpackets.size(); ++i) {
    out.emplace_back();
    pack.lastFrame().appendWire(i, m.data(), out.back());
  }
  return out;
}

struct MediaSend : ::testing::Test {
  tIOCPworker w{1};
  void SetUp() override { w.start(); }
  void TearDown() override { w.stop(); }
};

TEST_F(MediaSend, RtpOverUdpSendsEveryNalUnitAsPacketisedAndSkipsAudio) {
  boost::asio::io_context io;
  udp::socket peer(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  TIOClientMem pool(w);
  auto out = pool.addclient(0, "127.0.0.1", peer.local_endpoint().port(), iortspPutUdp);
  auto att = std::make_shared<tRtpUdpOutput>();
  out->setdata(att);
  ASSERT_TRUE(out->IOstart(0));
  out->ConnectServer();
  ASSERT_TRUE(out->factive);
  const auto m = twoNals();
  ASSERT_TRUE(out->postsendioOrgUpData(wholeFrame(m, ftIFrame)));
  auto want = expected(media::tRtspServerUDP(att->sender().ssrc()), m);
  ASSERT_EQ(want.size(), 4u);  // SPS whole, slice in three FU-A fragments
  for (auto& w1 : want) {
    std::vector<uint8_t> got(2000);
    const size_t n = peer.receive(boost::asio::buffer(got));
    got.resize(n);
    EXPECT_EQ(got, w1);
  }
  // Audio is skipped (and counts as sent); the sequence does not move.
  const uint16_t seq = att->sender().sequence();
  EXPECT_TRUE(out->postsendioOrgUpData(wholeFrame(m, ftAudio)));
  EXPECT_EQ(att->sender().sequence(), seq);
  // Media shorter than its start code + 1 is dropped.
  EXPECT_FALSE(out->postsendioOrgUpData(wholeFrame({0, 0, 0, 1}, ftPFrame)));
  out->iostop(true);
}

TEST_F(MediaSend, InterleavedRtpIsOneMessagePerFrameAndFramedViewersGetTheFrameItself) {
  tIOCPSvr svr(w, 0);
  svr.f_nPort = 0;
  svr.frtspenable = 1;
  svr.f_nPortRtsp = 0;
  std::shared_ptr<tRtpTcpOutput> att;
  std::mutex mu;
  std::vector<std::shared_ptr<tIOClientBase>> rtsp, framedConns;
  svr.setRtspFactory([&](const std::shared_ptr<TSvrIOClient>&, int) {
    std::lock_guard g(mu);
    att = std::make_shared<tRtpTcpOutput>();
    return att;
  });
  ASSERT_TRUE(svr.Start());
  boost::asio::io_context io;
  tcp::socket r(io), f(io);
  r.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), svr.boundPortRtsp()));
  f.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), svr.boundPort()));
  std::shared_ptr<tIOClientBase> rc, fc;
  for (int i = 0; i < 200 && (!rc || !fc); ++i) {
    for (auto& c : svr.snapshot())
      if (c->factive) (c->kind() == iortsptcpSvr ? rc : fc) = c;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(rc && fc);
  const auto m = twoNals();
  auto frame = wholeFrame(m, ftIFrame);
  ASSERT_TRUE(rc->postsendioOrgUpData(frame));
  ASSERT_TRUE(fc->postsendioOrgUpData(frame));
  EXPECT_TRUE(rc->postsendioOrgUpData(wholeFrame(m, ftAudio)));  // skipped, reported sent
  auto want = expected(media::tRtspTcpPacketiser(att->sender().ssrc()), m);
  std::vector<uint8_t> all;
  for (auto& p : want) all.insert(all.end(), p.begin(), p.end());
  std::vector<uint8_t> got(all.size());
  boost::asio::read(r, boost::asio::buffer(got));
  EXPECT_EQ(got, all);
  std::vector<uint8_t> gotFrame(frame->size());
  boost::asio::read(f, boost::asio::buffer(gotFrame));
  EXPECT_EQ(gotFrame, *frame);
  // A frame shorter than its prefix and tail is refused.
  std::vector<uint8_t> tiny(32, 0);
  EXPECT_FALSE(fc->postsendioOrgUpData(tiny.data(), tiny.size()));
  svr.Stop();
}

}  // namespace
