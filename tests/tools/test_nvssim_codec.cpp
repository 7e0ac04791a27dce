// The simulator's frame reader and access-unit splitter, without sockets.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "H264Source.h"
#include "NvsSim.h"
#include "SimWire.h"

namespace {

using nvssim::Bytes;
using nvssim::FrameReader;

std::vector<Bytes> readAll(FrameReader& r) {
  std::vector<Bytes> out;
  Bytes p;
  while (r.next(p)) out.push_back(p);
  return out;
}

TEST(NvsSimCodec, FramesSurviveEverySplitPoint) {
  Bytes stream = {1, 2, 0xFF, 0xFF};  // junk, including a partial head marker
  const Bytes a(68, 0x11), b = {63}, empty;
  for (const Bytes* p : {&a, &b, &empty}) {
    Bytes f = nvssim::frame(*p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameReader r(4096);
    r.feed(stream.data(), cut);
    auto got = readAll(r);
    r.feed(stream.data() + cut, stream.size() - cut);
    for (auto& m : readAll(r)) got.push_back(m);
    ASSERT_EQ(got.size(), 3u) << "cut " << cut;
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
    EXPECT_TRUE(got[2].empty());
    EXPECT_EQ(r.held(), 0u);
  }
}

TEST(NvsSimCodec, BadTailResyncsAndOversizedFrameIsDropped) {
  Bytes bad = nvssim::frame(Bytes(10, 0x22));
  bad[bad.size() - 1] = 0;  // tail end marker broken
  const Bytes good = nvssim::frame(Bytes(5, 0x33));
  Bytes s = bad;
  s.insert(s.end(), good.begin(), good.end());
  FrameReader r(4096);
  r.feed(s.data(), s.size());
  auto got = readAll(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Bytes(5, 0x33));
  EXPECT_EQ(r.tailErrors(), 1u);

  FrameReader small(100);
  const Bytes big = nvssim::frame(Bytes(200, 0x44));
  small.feed(big.data(), big.size());
  EXPECT_TRUE(readAll(small).empty());
  EXPECT_EQ(small.oversized(), 1u);
  small.feed(good.data(), good.size());  // still usable afterwards
  EXPECT_EQ(readAll(small).size(), 1u);
}

TEST(NvsSimCodec, MediaFrameLayout) {
  const uint8_t media[3] = {7, 8, 9};
  const Bytes f = nvssim::mediaFrame(2, 45000.5, media, 3);
  ASSERT_EQ(f.size(), 3u + 33u);
  EXPECT_EQ(f[12], 2);
  EXPECT_EQ(f[21], 7);
}

TEST(NvsSimCodec, SampleSplitsIntoKeyFramesWithParameterSets) {
  nvssim::H264Clip clip;
  std::string err;
  ASSERT_TRUE(clip.load(std::string(DOZIVO_TEST_DATA) + "/testsrc_640x360_25.h264", err)) << err;
  EXPECT_DOUBLE_EQ(clip.fps(), 25.0);
  ASSERT_EQ(clip.units().size(), 100u);  // 4 s at 25 fps
  for (size_t i = 0; i < clip.units().size(); ++i) EXPECT_EQ(clip.units()[i].key, i % 25 == 0) << i;
  const Bytes& first = clip.units()[0].data;
  ASSERT_GE(first.size(), 5u);
  EXPECT_EQ(first[4] & 0x1F, 7);  // 00 00 00 01, then SPS
}

// The H.265 clip: one key frame a second, each opening with VPS, SPS and
// PPS, then its slices; the other frames are one picture each.
TEST(NvsSimCodec, HevcSampleSplitsIntoKeyFramesWithParameterSets) {
  nvssim::H264Clip clip;
  std::string err;
  ASSERT_TRUE(clip.load(std::string(DOZIVO_TEST_DATA) + "/testsrc_640x360_25.h265", err)) << err;
  EXPECT_EQ(clip.codec(), nvssim::ClipCodec::H265);
  ASSERT_EQ(clip.units().size(), 100u);
  for (size_t i = 0; i < clip.units().size(); ++i) {
    const Bytes& u = clip.units()[i].data;
    EXPECT_EQ(clip.units()[i].key, i % 25 == 0) << i;
    ASSERT_GE(u.size(), 6u);
    const int type = (u[4] >> 1) & 0x3f;  // after 00 00 00 01
    if (i % 25 == 0)
      EXPECT_EQ(type, 32) << i;  // VPS first
    else
      EXPECT_LT(type, 32) << i;  // a slice
  }
  // The H.264 clip stays H.264.
  nvssim::H264Clip avc;
  ASSERT_TRUE(avc.load(std::string(DOZIVO_TEST_DATA) + "/testsrc_640x360_25.h264", err)) << err;
  EXPECT_EQ(avc.codec(), nvssim::ClipCodec::H264);
}

// --h265 lists: "CH" is that channel of every device (-1), "DEV.CH" one.
TEST(NvsSimCodec, H265ChannelLists) {
  using L = std::vector<std::pair<int, int>>;
  const std::pair<const char*, L> good[] = {
      {"1", {{-1, 1}}}, {"0.1,1.3", {{0, 1}, {1, 3}}}, {"2,0.0", {{-1, 2}, {0, 0}}}};
  for (const auto& [text, want] : good) {
    L out;
    std::string err;
    EXPECT_TRUE(nvssim::parseChannelList(text, out, err)) << text << ": " << err;
    EXPECT_EQ(out, want) << text;
  }
  for (const char* bad : {"", "a", "1.", ".1", "1,,2", "12345", "-1", "1.2.3"}) {
    L out;
    std::string err;
    EXPECT_FALSE(nvssim::parseChannelList(bad, out, err)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
}

TEST(NvsSimCodec, IdrWithoutParameterSetsGetsThemPrepended) {
  // SPS, PPS, IDR, P, IDR (the second IDR without parameter sets).
  const Bytes s = {0,    0,    0,    1, 0x67, 0x42, 0,    0,    1, 0x68, 0xCE, 0,    0,    1,
                   0x65, 0x88, 0x80, 0, 0,    1,    0x41, 0x9A, 0, 0,    1,    0x65, 0x88, 0x81};
  nvssim::H264Clip clip;
  clip.split(s.data(), s.size());
  ASSERT_EQ(clip.units().size(), 3u);
  EXPECT_TRUE(clip.units()[2].key);
  const Bytes& k = clip.units()[2].data;
  EXPECT_EQ(k[4] & 0x1F, 7);
  EXPECT_EQ(k.back(), 0x81);
}

}  // namespace
