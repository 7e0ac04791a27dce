// RTP packets in, access units out: the payload forms of H.264 and H.265,
// losses, sequence wrap, parameter sets put before key frames, the size bound
// and hostile packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "medialib/RtpDepacketiser.h"

using dozivo::media::tAccessUnit;
using dozivo::media::tRtpDepacketiser;
using dozivo::media::tVideoCodec;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes rtp(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload) {
  Bytes p = {0x80,
             uint8_t((marker ? 0x80 : 0) | 96),
             uint8_t(seq >> 8),
             uint8_t(seq),
             uint8_t(ts >> 24),
             uint8_t(ts >> 16),
             uint8_t(ts >> 8),
             uint8_t(ts),
             1,
             2,
             3,
             4};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes annexB(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

Bytes be16(size_t n) {
  return {uint8_t(n >> 8), uint8_t(n)};
}

// H.264 units.
const Bytes kSps = {0x67, 0x42, 0x00, 0x1e, 0xab};
const Bytes kPps = {0x68, 0xce, 0x3c, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x10, 0x20, 0x30, 0x40, 0x50};
const Bytes kP = {0x41, 0x9a, 0x02, 0x03};

// The IDR as FU-A fragments: indicator 0x7c (NRI 3, type 28), header S/E + type 5.
Bytes fuA(uint8_t se, std::initializer_list<uint8_t> bytes) {
  Bytes p = {0x7c, uint8_t(se | 5)};
  p.insert(p.end(), bytes);
  return p;
}

struct Step {
  uint16_t seq;
  uint32_t ts;
  bool marker;
  Bytes payload;
};

struct Case264 {
  const char* name;
  std::vector<Step> steps;
  std::vector<Bytes> want;  // units, Annex-B
  uint64_t gaps, damaged;
};

std::vector<tAccessUnit> run(tRtpDepacketiser& d, const std::vector<Step>& steps) {
  std::vector<tAccessUnit> out;
  for (const auto& s : steps) {
    const Bytes p = rtp(s.seq, s.ts, s.marker, s.payload);
    d.push(p.data(), p.size(), out);
  }
  return out;
}

}  // namespace

TEST(RtpDepacketiser, H264PayloadForms) {
  const Bytes stap = cat({{0x78}, be16(kSps.size()), kSps, be16(kPps.size()), kPps});
  const Bytes idrBody = {0x88, 0x84, 0x00, 0x10, 0x20, 0x30, 0x40, 0x50};
  const std::vector<Case264> cases = {
      {"single NAL, marker ends the unit", {{1, 100, true, kP}}, {annexB({kP})}, 0, 0},
      {"STAP-A then FU-A in three fragments",
       {{1, 100, false, stap},
        {2, 100, false, fuA(0x80, {0x88, 0x84, 0x00})},
        {3, 100, false, fuA(0x00, {0x10, 0x20, 0x30})},
        {4, 100, true, fuA(0x40, {0x40, 0x50})}},
       {annexB({kSps, kPps, kIdr})},
       0,
       0},
      {"FU-A with a lost middle fragment drops the unit, the next one stands",
       {{1, 100, false, fuA(0x80, {0x88, 0x84, 0x00})}, {3, 100, true, fuA(0x40, {0x40, 0x50})}, {4, 200, true, kP}},
       {annexB({kP})},
       1,
       1},
      {"FU-A without its start is dropped",
       {{1, 100, false, fuA(0x00, {0x10})}, {2, 100, true, fuA(0x40, {0x20})}, {3, 200, true, kP}},
       {annexB({kP})},
       0,
       1},
      {"a new timestamp ends a unit that had no marker",
       {{1, 100, false, kP}, {2, 200, true, kP}},
       {annexB({kP}), annexB({kP})},
       0,
       0},
      {"sequence wrap 65535 -> 0 is no gap",
       {{65534, 100, false, fuA(0x80, {0x88})},
        {65535, 100, false, fuA(0x00, {0x84})},
        {0, 100, true, fuA(0x40, {0x00})}},
       {annexB({kSps, kPps, {0x65, 0x88, 0x84, 0x00}})},
       0,
       0},
      {"a late repeat of an old packet is ignored",
       {{10, 100, true, kP}, {10, 100, true, kP}, {9, 100, true, kP}, {11, 200, true, kP}},
       {annexB({kP}), annexB({kP})},
       0,
       0},
      {"a fragment start inside an open fragment damages the unit",
       {{1, 100, false, fuA(0x80, {0x88})}, {2, 100, false, fuA(0x80, {0x88})}, {3, 100, true, fuA(0x40, {0x50})}},
       {},
       0,
       1},
  };
  (void)idrBody;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tRtpDepacketiser d(tVideoCodec::H264);
    // Parameter sets from the SDP: a key frame that lacks them gets them.
    d.addParamSet(kSps.data(), kSps.size());
    d.addParamSet(kPps.data(), kPps.size());
    const auto units = run(d, c.steps);
    ASSERT_EQ(units.size(), c.want.size());
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(units[i].data, c.want[i]) << "unit " << i;
      EXPECT_EQ(units[i].codec, tVideoCodec::H264);
    }
    EXPECT_EQ(d.counters().gaps, c.gaps);
    EXPECT_EQ(d.counters().damaged, c.damaged);
  }
}

TEST(RtpDepacketiser, KeyFramesGetTheLatestParameterSets) {
  tRtpDepacketiser d(tVideoCodec::H264);
  std::vector<tAccessUnit> out;
  // No sets known yet: the key frame goes on as it is.
  auto p = rtp(1, 100, true, kIdr);
  d.push(p.data(), p.size(), out);
  // In-band sets, then a new SPS alone: the next key frame gets the new SPS and the old PPS.
  const Bytes sps2 = {0x67, 0x64, 0x00, 0x28};
  p = rtp(2, 200, true, cat({{0x78}, be16(kSps.size()), kSps, be16(kPps.size()), kPps, be16(kIdr.size()), kIdr}));
  d.push(p.data(), p.size(), out);
  p = rtp(3, 300, true, sps2);
  d.push(p.data(), p.size(), out);
  // An AUD stays first.
  const Bytes aud = {0x09, 0xf0};
  p = rtp(4, 400, true, cat({{0x18}, be16(aud.size()), aud, be16(kIdr.size()), kIdr}));
  d.push(p.data(), p.size(), out);
  p = rtp(5, 500, true, kP);
  d.push(p.data(), p.size(), out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].data, annexB({kIdr}));
  EXPECT_TRUE(out[0].key);
  EXPECT_EQ(out[1].data, annexB({kSps, kPps, kIdr}));
  EXPECT_EQ(out[3].data, annexB({aud, sps2, kPps, kIdr}));
  EXPECT_TRUE(out[3].key);
  EXPECT_EQ(out[4].data, annexB({kP}));
  EXPECT_FALSE(out[4].key);
  EXPECT_EQ(out[3].rtpTime, 400u);
}

TEST(RtpDepacketiser, H265AggregationAndFragments) {
  const Bytes vps = {0x40, 0x01, 0x0c, 0x01};
  const Bytes sps = {0x42, 0x01, 0x01, 0x01, 0x60};
  const Bytes pps = {0x44, 0x01, 0xc1, 0x72};
  const Bytes idr = {0x26, 0x01, 0xaf, 0x01, 0x02, 0x03, 0x04};  // type 19 (IDR_W_RADL)
  const Bytes trail = {0x02, 0x01, 0xd0, 0x09};                  // type 1
  // AP: payload header type 48.
  const Bytes ap = cat({{0x60, 0x01}, be16(vps.size()), vps, be16(sps.size()), sps, be16(pps.size()), pps});
  // FU: payload header type 49 (0x62 0x01), FU header S/E + type 19.
  auto fu = [](uint8_t se, std::initializer_list<uint8_t> b) {
    Bytes p = {0x62, 0x01, uint8_t(se | 19)};
    p.insert(p.end(), b);
    return p;
  };
  {
    tRtpDepacketiser d(tVideoCodec::H265);
    const auto out = run(d, {{7, 9000, false, ap},
                             {8, 9000, false, fu(0x80, {0xaf, 0x01})},
                             {9, 9000, true, fu(0x40, {0x02, 0x03, 0x04})},
                             {10, 12600, true, trail}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].data, annexB({vps, sps, pps, idr}));
    EXPECT_TRUE(out[0].key);
    EXPECT_EQ(out[0].codec, tVideoCodec::H265);
    EXPECT_EQ(out[1].data, annexB({trail}));
    EXPECT_FALSE(out[1].key);
    EXPECT_EQ(d.vps(), vps);
  }
  {
    // A lost middle fragment; the following key frame lacks its sets and gets them.
    tRtpDepacketiser d(tVideoCodec::H265);
    const auto out = run(d, {{1, 100, true, ap},
                             {2, 200, false, fu(0x80, {0xaf})},
                             {4, 200, true, fu(0x40, {0x04})},
                             {5, 300, false, fu(0x80, {0xaf, 0x01})},
                             {6, 300, true, fu(0x40, {0x02, 0x03, 0x04})}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].data, annexB({vps, sps, pps, idr}));
    EXPECT_EQ(d.counters().damaged, 1u);
  }
}

TEST(RtpDepacketiser, LongUnitsAreDroppedAndToldAtMostEvery10s) {
  std::vector<std::string> lines;
  int64_t now = 0;
  tRtpDepacketiser d(tVideoCodec::H264, 64);
  d.setLog([&](const std::string& s) { lines.push_back(s); }, [&] { return now; });
  const Bytes big(40, 0x41);
  std::vector<tAccessUnit> out;
  uint16_t seq = 0;
  uint32_t ts = 0;
  auto longUnit = [&] {
    ts += 3600;
    for (int i = 0; i < 3; ++i) {
      const auto p = rtp(seq++, ts, i == 2, big);
      d.push(p.data(), p.size(), out);
    }
  };
  longUnit();
  now = 5000;
  longUnit();
  now = 11000;
  longUnit();
  const auto p = rtp(seq++, ts + 3600, true, kP);
  d.push(p.data(), p.size(), out);
  EXPECT_EQ(d.counters().oversize, 3u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("(3 so far)"), std::string::npos) << lines[1];
  ASSERT_EQ(out.size(), 1u);  // the short unit after them stands
  EXPECT_EQ(out[0].data, annexB({kP}));
}

TEST(RtpDepacketiser, HostilePacketsAreCountedNotFollowed) {
  const std::vector<Bytes> bad = {
      {},
      {0x80, 0x60, 0, 1},                                            // shorter than the header
      {0x40, 0xe0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x41},              // version 1
      {0xa0, 0xe0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x41, 0xff},        // padding longer than the packet
      {0x8f, 0xe0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x41},              // 15 CSRCs that are not there
      {0x90, 0xe0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0xff, 0xff},  // extension longer than the packet
  };
  tRtpDepacketiser d(tVideoCodec::H264);
  std::vector<tAccessUnit> out;
  for (const auto& b : bad) d.push(b.data(), b.size(), out);
  EXPECT_EQ(d.counters().malformed, bad.size());
  // A STAP-A whose inner length runs past the packet damages its unit only.
  auto p = rtp(1, 100, true, cat({{0x78}, be16(200), kP}));
  d.push(p.data(), p.size(), out);
  p = rtp(2, 200, true, kP);
  d.push(p.data(), p.size(), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, annexB({kP}));
}

TEST(RtpDepacketiser, SpropParameterSetsOfBothCodecs) {
  using dozivo::media::spropParamSets;
  const auto h264 =
      spropParamSets("packetization-mode=1; profile-level-id=42001e; sprop-parameter-sets=Z0IAHqs=,aM48gA==");
  ASSERT_EQ(h264.size(), 2u);
  EXPECT_EQ(h264[0], kSps);
  EXPECT_EQ(h264[1], kPps);
  const auto h265 = spropParamSets("sprop-pps=RAHBcg==;sprop-sps=QgEBAWA=;sprop-vps=QAEMAQ==");
  ASSERT_EQ(h265.size(), 3u);
  EXPECT_EQ(h265[0], (Bytes{0x40, 0x01, 0x0c, 0x01}));  // VPS first, whatever the order given
  EXPECT_EQ(h265[2], (Bytes{0x44, 0x01, 0xc1, 0x72}));
  EXPECT_TRUE(spropParamSets("sprop-parameter-sets=%%%,aM48gA==").size() == 1u);
}
