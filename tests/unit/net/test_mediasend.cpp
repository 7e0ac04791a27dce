// The media path on real loopback sockets: RTP over UDP, RTP interleaved on
// an RTSP connection, and whole media frames, against what the packetisers
// say the wire must carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <cstring>
#include <thread>

#include "core/VDDefs.h"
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

// The distribution hands one frame to many RTSP/TCP players in one pass
// (the frame is laid out once, each player stamps its own heads). Each
// player must get exactly what its own packetiser would make: its SSRC,
// its sequence numbers without a gap, its timestamps, whatever the players
// before it in the pass got. Players join mid-way, one is reused (sequence
// reset), and one gets a different frame in the middle of a pass.
TEST_F(MediaSend, ManyPlayersInOnePassKeepTheirOwnNumbering) {
  tIOCPSvr svr(w, 0);
  svr.frtspenable = 1;
  svr.f_nPortRtsp = 0;
  svr.setRtspFactory([](const std::shared_ptr<TSvrIOClient>&, int) { return std::make_shared<tRtpTcpOutput>(); });
  ASSERT_TRUE(svr.Start());
  constexpr size_t kPlayers = 24, kLate = 16;  // players kLate.. join at frame 3
  boost::asio::io_context io;
  std::vector<tcp::socket> socks;
  std::vector<std::shared_ptr<tIOClientBase>> conns(kPlayers);
  std::vector<std::shared_ptr<tRtpTcpOutput>> att(kPlayers);
  for (size_t i = 0; i < kPlayers; ++i) {
    socks.emplace_back(io);
    socks.back().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), svr.boundPortRtsp()));
  }
  // Player i is the connection from socket i's port.
  for (int k = 0; k < 500; ++k) {
    size_t found = 0;
    for (auto& c : svr.snapshot())
      for (size_t i = 0; i < kPlayers; ++i)
        if (c->factive && c->getdata() && c->fremoteport == socks[i].local_endpoint().port()) {
          conns[i] = c;
          att[i] = std::dynamic_pointer_cast<tRtpTcpOutput>(c->getdata());
          ++found;
        }
    if (found == kPlayers) break;
    std::this_thread::sleep_for(5ms);
  }
  for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(conns[i] && att[i]) << i;
  std::vector<uint8_t> key{0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4, 5, 0, 0, 1, 0x65};
  for (int i = 0; i < 4000; ++i) key.push_back(uint8_t(i * 13 + 7) | 0x80);
  std::vector<uint8_t> p1{0, 0, 0, 1, 0x41};
  for (int i = 0; i < 900; ++i) p1.push_back(uint8_t(i * 5 + 3) | 0x80);
  std::vector<uint8_t> p2{0, 0, 1, 0x41};
  for (int i = 0; i < 1700; ++i) p2.push_back(uint8_t(i * 3 + 1) | 0x80);
  const std::vector<std::pair<std::vector<uint8_t>, uint8_t>> frames{{key, ftIFrame}, {p1, ftPFrame}, {p2, ftPFrame},
                                                                     {key, ftIFrame}, {p1, ftPFrame}, {p2, ftPFrame}};
  // What each player must read: its own packetiser fed the same frames.
  std::vector<media::tRtspTcpPacketiser> ref;
  for (auto& a : att) ref.emplace_back(a->sender().ssrc());
  std::vector<std::vector<uint8_t>> want(kPlayers);
  auto expect = [&](size_t i, const std::vector<uint8_t>& m, uint8_t type) {
    ASSERT_EQ(ref[i].packetise(m.data(), m.size(), type), media::tPackStatus::Packets);
    for (size_t k = 0; k < ref[i].lastFrame().fpackets.size(); ++k) ref[i].lastFrame().appendWire(k, m.data(), want[i]);
  };
  const auto odd = wholeFrame(p2, ftPFrame);
  for (size_t f = 0; f < frames.size(); ++f) {
    const auto frame = wholeFrame(frames[f].first, frames[f].second);  // one buffer for the whole pass
    if (f == 4) {
      att[5]->sender().resetSequence();  // a reused control connection starts again
      ref[5].resetSequence();
    }
    for (size_t i = 0; i < kPlayers; ++i) {
      if (i >= kLate && f < 3) continue;
      if (i == 9 && f == 2) {
        ASSERT_TRUE(conns[i]->postsendioOrgUpData(odd));  // another frame amid the pass
        expect(i, p2, ftPFrame);
        continue;
      }
      ASSERT_TRUE(conns[i]->postsendioOrgUpData(frame));
      expect(i, frames[f].first, frames[f].second);
    }
  }
  for (size_t i = 0; i < kPlayers; ++i) {
    std::vector<uint8_t> got(want[i].size());
    boost::asio::read(socks[i], boost::asio::buffer(got));
    EXPECT_EQ(got, want[i]) << "player " << i;
    EXPECT_EQ(att[i]->sender().sequence(), ref[i].fsq) << "player " << i;
  }
  svr.Stop();
}

// A message the socket does not take whole is written in part at once and
// the rest queued; the bytes reach the peer complete and in order, also
// when later messages come while the rest is waiting, and for a frame's
// packets whose heads were the caller's scratch.
TEST_F(MediaSend, MessageTheSocketTakesInPartArrivesWholeAndInOrder) {
  tIOCPSvr svr(w, 0);
  svr.f_nPort = 0;
  ASSERT_TRUE(svr.Start());
  boost::asio::io_context io;
  tcp::socket f(io);
  f.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), svr.boundPort()));
  std::shared_ptr<tIOClientBase> fc;
  for (int i = 0; i < 200 && !fc; ++i) {
    for (auto& c : svr.snapshot())
      if (c->factive) fc = c;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fc);
  fc->setSocketSendBuffer(16 * 1024);
  auto part = [](size_t n, uint8_t seed) {
    auto v = std::make_shared<std::vector<uint8_t>>(n);
    for (size_t i = 0; i < n; ++i) (*v)[i] = uint8_t(seed + i * 7 + i / 251);
    return tSharedBytes(std::move(v));
  };
  const std::vector<tSharedBytes> msgs{part(600 * 1024, 1), part(100, 2), part(300 * 1024, 3), part(5000, 4)};
  std::vector<uint8_t> all;
  // First a frame's packets: own heads between slices of shared bytes, a
  // message of many buffers that is copied together when written at once.
  const tSharedBytes frame = part(100 * 1024, 5);
  std::vector<uint8_t> heads;
  std::vector<tPacketSeg> segs;
  for (uint32_t at = 0; at < frame->size(); at += 1400) {
    const uint32_t n = std::min<uint32_t>(1400, uint32_t(frame->size()) - at);
    segs.push_back(tPacketSeg{uint32_t(heads.size()), 16, at, n});
    for (uint8_t k = 0; k < 16; ++k) heads.push_back(uint8_t(at / 1400 + k));
    all.insert(all.end(), heads.end() - 16, heads.end());
    all.insert(all.end(), frame->begin() + at, frame->begin() + at + n);
  }
  ASSERT_TRUE(fc->postsendPackets(frame, heads.data(), heads.size(), segs));
  std::fill(heads.begin(), heads.end(), 0);  // the caller's scratch: reused at once
  const uint8_t hdr[3] = {0xA, 0xB, 0xC};
  bool queued = fc->sendQueued() > 0;
  for (auto& m : msgs) {
    ASSERT_TRUE(fc->postsendShared(m, hdr, sizeof hdr));
    queued = queued || fc->sendQueued() > 0;
    all.insert(all.end(), hdr, hdr + sizeof hdr);
    all.insert(all.end(), m->begin(), m->end());
  }
  EXPECT_TRUE(queued);  // the peer reads nothing yet: the first message cannot go whole
  std::vector<uint8_t> got(all.size());
  boost::asio::read(f, boost::asio::buffer(got));
  EXPECT_EQ(got, all);
  for (int i = 0; i < 200 && fc->sendQueued() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fc->sendQueued(), 0u);
  svr.Stop();
}

}  // namespace
