// The program stream muxer and demuxer: round trips of the test clips at
// every split, the packet structure a national-standard peer expects, and
// what a real player (ffprobe) makes of the stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "medialib/PsMux.h"
#include "support/ClipUnits.h"
#include "support/Process.h"

using namespace dozivo::media;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes muxClip(const std::vector<dztest::tClipUnit>& units, tVideoCodec codec) {
  tPsMuxer m(codec);
  Bytes out;
  uint64_t pts = 3600;
  for (const auto& u : units) {
    m.mux(u.media.data(), u.media.size(), pts, u.key, out);
    pts += 3600;  // 25 fps
  }
  return out;
}

std::vector<tPsUnit> demuxAll(const Bytes& ps, size_t step, tPsDemuxer& d) {
  std::vector<tPsUnit> got;
  for (size_t at = 0; at < ps.size(); at += step) {
    d.feed(ps.data() + at, std::min(step, ps.size() - at));
    for (tPsUnit u; d.next(u);) got.push_back(std::move(u));
  }
  d.flush();
  for (tPsUnit u; d.next(u);) got.push_back(std::move(u));
  return got;
}

}  // namespace

TEST(PsMux, CrcIsMpeg2) {
  const std::string check = "123456789";
  EXPECT_EQ(psCrc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x0376E6E7u);
}

TEST(PsMux, KeyUnitCarriesPackSystemHeaderAndMapThenPes) {
  const Bytes au = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9, 9, 9};
  Bytes out;
  tPsMuxer(tVideoCodec::H264).mux(au.data(), au.size(), 0x1'2345'6789, true, out);
  ASSERT_EQ(out.size(), 14u + 15 + 20 + 14 + au.size());
  // Pack header: MPEG-2 marker bits and no stuffing.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0, 0, 1, 0xBA}));
  EXPECT_EQ(out[4] & 0xC4, 0x44);
  EXPECT_EQ(out[13] & 0x07, 0);
  // System header: length 9, one video stream.
  EXPECT_EQ(Bytes(out.begin() + 14, out.begin() + 20), (Bytes{0, 0, 1, 0xBB, 0, 9}));
  EXPECT_EQ(out[26], kPsVideoStreamId);
  // Map: H.264 on stream 0xE0, CRC over the whole map.
  const size_t map = 14 + 15;
  EXPECT_EQ(Bytes(out.begin() + long(map), out.begin() + long(map) + 6), (Bytes{0, 0, 1, 0xBC, 0, 14}));
  EXPECT_EQ(out[map + 12], kPsStreamTypeH264);
  EXPECT_EQ(out[map + 13], 0xE0);
  EXPECT_EQ(psCrc32(out.data() + map, 20), 0u) << "a CRC over the data and its own CRC is 0";
  // PES with the PTS (33 bits kept) and the unit as it was.
  const size_t pes = map + 20;
  EXPECT_EQ(Bytes(out.begin() + long(pes), out.begin() + long(pes) + 4), (Bytes{0, 0, 1, 0xE0}));
  EXPECT_EQ((size_t(out[pes + 4]) << 8 | out[pes + 5]), 3 + 5 + au.size());
  EXPECT_EQ(out[pes + 7], 0x80);
  EXPECT_EQ(Bytes(out.begin() + long(pes) + 14, out.end()), au);

  tPsDemuxer d;
  d.feed(out.data(), out.size());
  d.flush();
  tPsUnit u;
  ASSERT_TRUE(d.next(u));
  EXPECT_EQ(u.data, au);
  EXPECT_TRUE(u.key);
  EXPECT_EQ(u.pts, 0x1'2345'6789u & ((uint64_t(1) << 33) - 1));
}

TEST(PsMux, ClipsRoundTripAtEverySplitAndLargeUnitsSpanPes) {
  for (const bool hevc : {false, true}) {
    auto units = dztest::clipUnits(hevc);
    ASSERT_GT(units.size(), 20u);
    // One unit larger than three PES packets.
    dztest::tClipUnit big = units[1];
    big.media.resize(kPsMaxPesPayload * 3 + 17, 0x5A);
    units.insert(units.begin() + 2, big);
    const tVideoCodec codec = hevc ? tVideoCodec::H265 : tVideoCodec::H264;
    const Bytes ps = muxClip(units, codec);
    for (const size_t step : {size_t(1), size_t(7), size_t(1400), ps.size()}) {
      tPsDemuxer d;
      const auto got = demuxAll(ps, step, d);
      ASSERT_EQ(got.size(), units.size()) << "hevc " << hevc << " step " << step;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].data, units[i].media) << i;
        EXPECT_EQ(got[i].key, units[i].key) << i;
        EXPECT_EQ(got[i].codec, codec);
        EXPECT_EQ(got[i].pts, 3600 * (i + 1));
      }
      EXPECT_EQ(d.stats().skippedBytes, 0u);
      EXPECT_EQ(d.stats().badPackets, 0u);
      EXPECT_EQ(d.mappedCodec(), codec);
    }
  }
}

TEST(PsMux, GarbageLiesAndOversizeUnitsAreSkipped) {
  const auto units = dztest::clipUnits(false);
  Bytes ps = muxClip({units.begin(), units.begin() + 10}, tVideoCodec::H264);
  // Noise before the stream and between packs, a pack header with bad marker
  // bits, and a PES whose header length runs past its end.
  Bytes noisy = {1, 2, 3, 0, 0, 1, 0x65, 0xFF};
  noisy.insert(noisy.end(), {0, 0, 1, 0xBA, 0xFF});
  noisy.insert(noisy.end(), {0, 0, 1, 0xE0, 0, 3, 0x80, 0x80, 0xF0});
  noisy.insert(noisy.end(), ps.begin(), ps.end());
  tPsDemuxer d;
  auto got = demuxAll(noisy, 5, d);
  ASSERT_EQ(got.size(), 10u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, units[i].media);
  EXPECT_GT(d.stats().skippedBytes, 0u);
  EXPECT_EQ(d.stats().badPackets, 2u);

  // Random bytes never crash it; a unit over the bound is dropped whole.
  std::mt19937 rng(7);
  Bytes junk(200000);
  for (auto& b : junk) b = uint8_t(rng() % 4 == 0 ? rng() : (rng() % 3 == 0 ? 1 : 0));
  tPsDemuxer j(4096);
  (void)demuxAll(junk, 333, j);
  tPsDemuxer small(1000);
  got = demuxAll(ps, ps.size(), small);
  for (const auto& u : got) EXPECT_LE(u.data.size(), 1000u);
  EXPECT_GT(small.stats().oversizeUnits, 0u);
}

TEST(PsMux, FfprobeDecodesEveryFrameAtTheClipRate) {
  if (!dztest::onPath("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  for (const bool hevc : {false, true}) {
    const auto units = dztest::clipUnits(hevc);
    const Bytes ps = muxClip(units, hevc ? tVideoCodec::H265 : tVideoCodec::H264);
    const fs::path file = fs::temp_directory_path() / ("dozivo-psmux-" + std::to_string(::getpid()) + ".ps");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(ps.data()), std::streamsize(ps.size()));
    const dztest::ToolRun run = dztest::runTool(
        {"ffprobe", "-v", "error", "-f", "mpeg", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,nb_read_frames,r_frame_rate", "-of", "csv=p=0", file.string()},
        std::chrono::seconds(60));
    fs::remove(file);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, std::string(hevc ? "hevc" : "h264") + ",25/1," + std::to_string(units.size()) + "\n");
  }
}
