// What a device sends, read back: the test clip as PS over RTP (our own
// packer) comes out unit for unit in order, reordered within the window,
// with a lost packet costing exactly its frame; H.264 packets of a device
// that answered payload 98; hostile RTP headers refused with a reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "gb28181/GbMedia.h"
#include "gb28181/GbRtpIn.h"
#include "medialib/PsMux.h"
#include "support/ClipUnits.h"

using namespace dozivo::gb;
using dozivo::media::tAccessUnit;

namespace {

// The clip's first `frames` units as RTP packets (one PS pack per unit),
// and the frame each packet belongs to.
struct Packets {
  std::vector<std::vector<uint8_t>> pkts;
  std::vector<size_t> frameOf;
  std::vector<dztest::tClipUnit> units;
};

Packets psPackets(size_t frames, uint16_t firstSeq = 65500, bool hevc = false) {
  Packets r;
  auto units = dztest::clipUnits(hevc);
  units.resize(std::min(frames, units.size()));
  r.units = units;
  dozivo::media::tPsMuxer mux(hevc ? dozivo::media::tVideoCodec::H265 : dozivo::media::tVideoCodec::H264);
  tGbRtpState st;
  st.seq = firstSeq;  // the numbering wraps inside the clip
  st.ssrc = 200000001;
  for (size_t i = 0; i < units.size(); ++i) {
    std::vector<uint8_t> ps, framed;
    mux.mux(units[i].media.data(), units[i].media.size(), 3600 * i, units[i].key, ps);
    gbRtpPackets(ps.data(), ps.size(), uint32_t(3600 * i), st, framed);
    for (size_t at = 0; at < framed.size();) {
      const size_t len = (size_t(framed[at]) << 8) | framed[at + 1];
      r.pkts.emplace_back(framed.begin() + std::ptrdiff_t(at + 2), framed.begin() + std::ptrdiff_t(at + 2 + len));
      r.frameOf.push_back(i);
      at += 2 + len;
    }
  }
  return r;
}

}  // namespace

TEST(GbRtpIn, PsFramesComeOutInOrderReorderedOrWithALostPacketCostingItsFrame) {
  const Packets p = psPackets(30);
  ASSERT_TRUE(p.units[0].key);
  // The second packet of the first frame after the key frame that takes more than one.
  size_t lostAt = 0, lostFrame = 0;
  for (size_t i = 0; i + 1 < p.pkts.size() && !lostAt; ++i)
    if (p.frameOf[i] > 0 && p.frameOf[i] == p.frameOf[i + 1]) {
      lostAt = i + 1;
      lostFrame = p.frameOf[i];
    }
  ASSERT_NE(lostAt, 0u) << "every frame fits one packet";

  enum class How { InOrder, Reordered, Lost };
  for (const How how : {How::InOrder, How::Reordered, How::Lost}) {
    std::vector<size_t> order(p.pkts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (how == How::Reordered) {
      // Each run of 8 shuffled: never further apart than the window.
      std::mt19937 rng(7);
      for (size_t i = 0; i + 8 <= order.size(); i += 8)
        std::shuffle(order.begin() + long(i), order.begin() + long(i + 8), rng);
    }
    if (how == How::Lost) order.erase(order.begin() + long(lostAt));
    tGbRtpIn in(96, true);
    std::vector<tAccessUnit> out;
    int64_t now = 1000;
    for (size_t i : order) in.push(p.pkts[i].data(), p.pkts[i].size(), now++, out);
    in.tick(now + kGbReorderMs, out);
    std::vector<size_t> want;
    for (size_t i = 0; i < p.units.size(); ++i)
      if (how != How::Lost || i != lostFrame) want.push_back(i);
    ASSERT_EQ(out.size(), want.size()) << int(how);
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(out[k].data, p.units[want[k]].media) << "unit " << want[k];
      EXPECT_EQ(out[k].key, p.units[want[k]].key);
      EXPECT_EQ(out[k].rtpTime, uint32_t(3600 * want[k]));
    }
    EXPECT_EQ(in.counters().gaps, how == How::Lost ? 1u : 0u);
    EXPECT_EQ(in.counters().damaged, how == How::Lost ? 1u : 0u);
    EXPECT_EQ(in.counters().late, 0u);
  }
}

TEST(GbRtpIn, H265InPsKeepsItsCodecAcrossALoss) {
  const Packets p = psPackets(20, 1, true);
  // A whole P frame lost after the key frame: the demuxer starts again
  // without a map, the codec stays the map's.
  size_t from = 0, to = 0;
  for (size_t i = 0; i < p.pkts.size(); ++i) {
    if (p.frameOf[i] == 3 && !from) from = i;
    if (p.frameOf[i] == 3) to = i + 1;
  }
  tGbRtpIn in(96, true);
  std::vector<tAccessUnit> out;
  for (size_t i = 0; i < p.pkts.size(); ++i)
    if (i < from || i >= to) in.push(p.pkts[i].data(), p.pkts[i].size(), 1, out);
  in.tick(1 + kGbReorderMs, out);
  ASSERT_EQ(out.size(), 18u);  // frame 3 lost, frame 4 counted damaged with it
  EXPECT_TRUE(out[0].key);
  for (const auto& u : out) EXPECT_EQ(u.codec, dozivo::media::tVideoCodec::H265);
  EXPECT_EQ(out[3].data, p.units[5].media);
}

TEST(GbRtpIn, DuplicatesLatecomersAndOtherPayloadTypesAreDropped) {
  const Packets p = psPackets(3, 100);
  tGbRtpIn in(96, true);
  std::vector<tAccessUnit> out;
  for (const auto& k : p.pkts) in.push(k.data(), k.size(), 5, out);
  in.tick(5 + kGbReorderMs, out);
  in.push(p.pkts[0].data(), p.pkts[0].size(), 6, out);  // long behind
  std::vector<uint8_t> other = p.pkts[1];
  other[1] = uint8_t((other[1] & 0x80) | 33);
  in.push(other.data(), other.size(), 6, out);
  const uint8_t junk[] = {1, 2, 3};
  in.push(junk, sizeof junk, 6, out);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(in.counters().late, 1u);
  EXPECT_EQ(in.counters().malformed, 2u);
  // A jump of the numbering (the device started over) is one gap, not thousands.
  const Packets q = psPackets(2, 40000);
  for (const auto& k : q.pkts) in.push(k.data(), k.size(), 7, out);
  in.tick(500, out);
  EXPECT_EQ(out.size(), 5u);
  EXPECT_EQ(in.counters().gaps, 1u);
}

TEST(GbRtpIn, H264PacketsOfADeviceThatAnsweredPayload98) {
  auto units = dztest::clipUnits(false);
  units.resize(10);
  tGbRtpIn in(98, false);
  std::vector<tAccessUnit> out;
  uint16_t seq = 1;
  for (size_t i = 0; i < units.size(); ++i) {
    // One single-NAL packet per NAL unit (start codes cut away), the marker on the last.
    const auto& m = units[i].media;
    std::vector<std::pair<size_t, size_t>> nals;
    for (size_t at = 0; at + 3 < m.size();) {
      const size_t sc = (m[at + 2] == 1) ? 3 : 4;
      size_t next = at + sc;
      while (next + 3 < m.size() &&
             !(m[next] == 0 && m[next + 1] == 0 && (m[next + 2] == 1 || (m[next + 2] == 0 && m[next + 3] == 1))))
        ++next;
      if (next + 3 >= m.size()) next = m.size();
      nals.emplace_back(at + sc, next);
      at = next;
    }
    for (size_t k = 0; k < nals.size(); ++k) {
      std::vector<uint8_t> pkt = {0x80, uint8_t((k + 1 == nals.size() ? 0x80 : 0) | 98), uint8_t(seq >> 8),
                                  uint8_t(seq)};
      ++seq;
      const uint32_t ts = uint32_t(3600 * i);
      for (int b = 3; b >= 0; --b) pkt.push_back(uint8_t(ts >> (8 * b)));
      for (int b = 0; b < 4; ++b) pkt.push_back(7);
      pkt.insert(pkt.end(), m.begin() + long(nals[k].first), m.begin() + long(nals[k].second));
      in.push(pkt.data(), pkt.size(), 1, out);
    }
  }
  in.tick(1 + kGbReorderMs, out);
  ASSERT_EQ(out.size(), units.size());
  EXPECT_TRUE(out[0].key);
  EXPECT_FALSE(out[1].key);
  EXPECT_EQ(out[3].rtpTime, 3u * 3600);
}

TEST(GbRtpIn, RtpHeadersAreReadWithinTheirPacket) {
  // Version 2, 1 CSRC, an extension of one word, 2 bytes of padding.
  const std::vector<uint8_t> good = {0xB1, 0xE0, 0,    5, 0, 0, 0, 9, 0, 0,    0,    1,    1, 1, 1,
                                     1,    0xBE, 0xDE, 0, 1, 9, 9, 9, 9, 0xAA, 0xBB, 0xCC, 0, 2};
  std::string why;
  const auto v = parseGbRtp(good.data(), good.size(), why);
  ASSERT_TRUE(v) << why;
  EXPECT_EQ(v->payloadType, 96);
  EXPECT_TRUE(v->marker);
  EXPECT_EQ(v->seq, 5);
  EXPECT_EQ(v->timestamp, 9u);
  EXPECT_EQ(v->payloadAt, 24u);
  EXPECT_EQ(v->payloadLen, 3u);
  struct Case {
    std::vector<uint8_t> bytes;
    const char* why;
  } cases[] = {
      {{0x80, 96, 0, 1}, "shorter"},
      {{0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "version"},
      {{0x8F, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "CSRC"},
      {{0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE}, "extension"},
      {{0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0xFF, 0xFF, 1, 2, 3, 4}, "extension"},
      {{0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 9}, "padding"},
      {{0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0}, "padding"},
  };
  for (const auto& c : cases) {
    std::string w;
    EXPECT_FALSE(parseGbRtp(c.bytes.data(), c.bytes.size(), w));
    EXPECT_NE(w.find(c.why), std::string::npos) << w;
  }
}
