// H.265 on the media paths: the codec told from key frames, the RTP
// fragmentation units, the SPS fields, codec text and hvcC of the H.265 test
// clip, and the fMP4 of that clip read back by ffprobe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "medialib/Fmp4.h"
#include "medialib/RtpPacketiser.h"
#include "medialib/VDTSEnpackM.h"
#include "medialib/VideoCodec.h"
#include "support/ClipUnits.h"
#include "support/Process.h"

using namespace dozivo::media;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kKey = 2, kP = 4;

// An H.265 unit of len bytes: two-byte header of type t (layer 0, TID 1),
// body bytes that never form a start code.
Bytes hevcNal(uint8_t type, size_t len) {
  Bytes b(len);
  b[0] = uint8_t(type << 1);
  b[1] = 1;
  for (size_t i = 2; i < len; ++i) b[i] = uint8_t(0x10 + i % 200);
  return b;
}
Bytes avcNal(uint8_t header, size_t len) {
  Bytes b(len, 0x22);
  b[0] = header;
  return b;
}
Bytes annexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

const Bytes kHevcKey = annexB({hevcNal(32, 24), hevcNal(33, 40), hevcNal(34, 8), hevcNal(19, 300)});
const Bytes kHevcP = annexB({hevcNal(1, 200)});
const Bytes kAvcKey = annexB({avcNal(0x67, 12), avcNal(0x68, 4), avcNal(0x65, 300)});
const Bytes kAvcP = annexB({avcNal(0x41, 200)});

using Unit = dztest::tClipUnit;
std::vector<Unit> hevcClipUnits() {
  return dztest::clipUnits(true);
}

struct Pkt {
  Bytes b;
  bool marker() const { return (b[1] & 0x80) != 0; }
  const uint8_t* pay() const { return b.data() + 12; }
  size_t payLen() const { return b.size() - 12; }
};
std::vector<Pkt> udpPackets(tRtspServerUDP& p, const Bytes& media, uint8_t type) {
  EXPECT_EQ(p.packetise(media.data(), media.size(), type), tPackStatus::Packets);
  std::vector<Pkt> out;
  for (size_t i = 0; i < p.lastFrame().fpackets.size(); ++i) {
    Pkt k;
    p.lastFrame().appendWire(i, media.data(), k.b);
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace

// The codec is decided by key frames with a complete set, and does not
// flip on one odd key frame, a P frame or a half set.
TEST(Hevc, CodecSenseFromKeyFrames) {
  struct Step {
    const Bytes* media;
    uint8_t type;
    tVideoCodec want;
  };
  const Bytes half = annexB({hevcNal(33, 40), hevcNal(34, 8), hevcNal(19, 100)});  // no VPS
  const Bytes both = [] {
    Bytes b = kHevcKey;
    b.insert(b.end(), kAvcKey.begin(), kAvcKey.end());
    return b;
  }();
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool known;
  };
  const std::vector<Case> cases = {
      {"nothing seen: H.264", {{&kHevcP, kP, tVideoCodec::H264}}, false},
      {"H.265 key frame decides", {{&kHevcKey, kKey, tVideoCodec::H265}, {&kHevcP, kP, tVideoCodec::H265}}, true},
      {"sets in a frame not marked key are not read", {{&kHevcKey, kP, tVideoCodec::H264}}, false},
      {"half an H.265 set decides nothing", {{&half, kKey, tVideoCodec::H264}}, false},
      {"a frame with both sets decides nothing", {{&both, kKey, tVideoCodec::H264}}, false},
      {"one odd key frame does not flip",
       {{&kHevcKey, kKey, tVideoCodec::H265},
        {&kAvcKey, kKey, tVideoCodec::H265},
        {&kHevcKey, kKey, tVideoCodec::H265},
        {&kAvcKey, kKey, tVideoCodec::H265}},
       true},
      {"two in a row do",
       {{&kHevcKey, kKey, tVideoCodec::H265},
        {&kAvcKey, kKey, tVideoCodec::H265},
        {&kAvcP, kP, tVideoCodec::H265},
        {&kAvcKey, kKey, tVideoCodec::H264}},
       true},
  };
  for (const auto& c : cases) {
    tCodecSense s;
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(s.observe(c.steps[i].media->data(), c.steps[i].media->size(), c.steps[i].type), c.steps[i].want)
          << c.name << " step " << i;
    EXPECT_EQ(s.known(), c.known) << c.name;
  }
  auto ps = findParamSets(kHevcKey.data(), kHevcKey.size());
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->codec, tVideoCodec::H265);
  EXPECT_EQ(ps->vps, hevcNal(32, 24));
  EXPECT_EQ(ps->sps, hevcNal(33, 40));
  EXPECT_EQ(ps->pps, hevcNal(34, 8));
}

// RFC 7798: a unit that fits goes whole; a larger one becomes FUs with the
// payload header of type 49 (F, layer and TID of the unit kept), the FU
// header's S/E bits and type, and the unit's own two header bytes left out.
TEST(Hevc, RtpFragmentationUnits) {
  struct Case {
    size_t len;
    std::vector<size_t> fragments;  // bytes of the unit carried by each FU
  };
  const Case cases[] = {{1406, {}}, {1407, {1400, 5}}, {2802, {1400, 1400}}, {4000, {1400, 1400, 1198}}};
  for (const auto& c : cases) {
    Bytes unit = hevcNal(1, c.len);
    unit[1] = 3;  // TID 2
    const Bytes media = annexB({unit});
    tRtspServerUDP p(7);
    // The stream is known to be H.265 from its key frame.
    udpPackets(p, kHevcKey, kKey);
    const auto pk = udpPackets(p, media, kP);
    if (c.fragments.empty()) {
      ASSERT_EQ(pk.size(), 1u) << c.len;
      EXPECT_EQ(Bytes(pk[0].pay(), pk[0].pay() + pk[0].payLen()), unit);
      EXPECT_TRUE(pk[0].marker());
      continue;
    }
    ASSERT_EQ(pk.size(), c.fragments.size()) << c.len;
    Bytes rebuilt = {unit[0], unit[1]};
    for (size_t i = 0; i < pk.size(); ++i) {
      const uint8_t* q = pk[i].pay();
      EXPECT_EQ(q[0], uint8_t(49 << 1)) << c.len << " #" << i;
      EXPECT_EQ(q[1], 3) << "TID kept";
      const bool first = i == 0, last = i + 1 == pk.size();
      EXPECT_EQ(q[2], uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | 1)) << c.len << " #" << i;
      EXPECT_EQ(pk[i].payLen(), 3 + c.fragments[i]);
      EXPECT_EQ(pk[i].marker(), last);
      rebuilt.insert(rebuilt.end(), q + 3, q + pk[i].payLen());
    }
    EXPECT_EQ(rebuilt, unit) << c.len;
  }
  // The same unit of an H.264 stream stays FU-A (one byte indicator).
  tRtspServerUDP avc(7);
  udpPackets(avc, kAvcKey, kKey);
  const Bytes big = annexB({avcNal(0x41, 3000)});
  const auto pk = udpPackets(avc, big, kP);
  ASSERT_EQ(pk.size(), 3u);
  EXPECT_EQ(pk[0].pay()[0], (0x41 & 0xE0) | 28);
  EXPECT_EQ(pk[0].pay()[1], 0x80 | 1);
}

// Interleaved: the H.265 parameter sets never carry the marker, the
// picture's last packet does; the stamped layout matches.
TEST(Hevc, InterleavedMarkerAndLayout) {
  tRtspTcpPacketiser p(9);
  ASSERT_EQ(p.packetise(kHevcKey.data(), kHevcKey.size(), kKey), tPackStatus::Packets);
  const auto& out = p.lastFrame();
  ASSERT_EQ(out.fpackets.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((out.fpackets[i].head[5] & 0x80) != 0, i == 3) << i;
  tRtpTcpLayout l;
  const Bytes big = annexB({hevcNal(1, 3000)});
  l.build(big.data(), big.size(), kP, tVideoCodec::H265);
  ASSERT_EQ(l.fparts.size(), 3u);
  EXPECT_EQ(l.fparts[0].headLen, 4 + 12 + 3);
  EXPECT_EQ(l.fheads[4 + 12], uint8_t(49 << 1));
  EXPECT_EQ(l.fheads[4 + 12 + 2], 0x80 | 1);
}

TEST(Hevc, SpsCodecTextAndConfigRecordOfTheClip) {
  const auto units = hevcClipUnits();
  ASSERT_EQ(units.size(), 100u);
  ASSERT_TRUE(units[0].key);
  auto ps = findParamSets(units[0].media.data(), units[0].media.size());
  ASSERT_TRUE(ps);
  ASSERT_EQ(ps->codec, tVideoCodec::H265);
  auto info = parseHevcSps(ps->sps.data(), ps->sps.size());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 640u);
  EXPECT_EQ(info->height, 360u);
  EXPECT_EQ(info->profile, 1);  // Main
  EXPECT_EQ(info->chromaFormat, 1);
  EXPECT_EQ(info->bitDepthLuma, 8);
  // Main profile (compatible with Main and Main 10), main tier, level 2.1,
  // progressive frame-only source.
  EXPECT_EQ(hevcCodecText(*info), "hvc1.1.6.L63.90");
  for (size_t n = 0; n + 1 < ps->sps.size() && n < 12; ++n) EXPECT_FALSE(parseHevcSps(ps->sps.data(), n)) << n;
  EXPECT_FALSE(parseHevcSps(ps->vps.data(), ps->vps.size()));

  const Bytes rec = hevcConfigRecord(*info, *ps);
  ASSERT_GE(rec.size(), 23u);
  EXPECT_EQ(rec[0], 1);
  EXPECT_EQ(rec[1], 0x01);  // space 0, tier 0, profile 1
  EXPECT_EQ(rec[12], 63);   // level
  EXPECT_EQ(rec[16] & 3, 1);
  EXPECT_EQ(rec[21] & 3, 3);  // 4-byte lengths
  ASSERT_EQ(rec[22], 3);
  size_t at = 23;
  for (const Bytes* u : {&ps->vps, &ps->sps, &ps->pps}) {
    ASSERT_LE(at + 5, rec.size());
    EXPECT_EQ(rec[at] & 0x3f, hevcNalType((*u)[0]));
    EXPECT_EQ(rec[at + 1] << 8 | rec[at + 2], 1);
    const size_t n = size_t(rec[at + 3] << 8 | rec[at + 4]);
    ASSERT_EQ(n, u->size());
    EXPECT_EQ(Bytes(rec.begin() + long(at + 5), rec.begin() + long(at + 5 + n)), *u);
    at += 5 + n;
  }
  EXPECT_EQ(at, rec.size());
}

// The whole clip as init + fragments: ffprobe reads H.265 at its size, rate
// and frame count.
TEST(Hevc, FfprobeDecodesTheFmp4OfTheClip) {
  if (!dztest::onPath("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  const auto units = hevcClipUnits();
  tFmp4Packager pk;
  Bytes out;
  tFmp4Fragment frag;
  double t = 46000.5;
  for (const auto& u : units) {
    if (pk.push(u.media.data(), u.media.size(), u.key, t, frag) == tFmp4Packager::tResult::Fragment) {
      if (out.empty()) out = pk.init();
      frag.appendTo(out);
    }
    t += 0.04 / 86400.0;
  }
  EXPECT_EQ(pk.codec(), "hvc1.1.6.L63.90");
  EXPECT_EQ(pk.codecKind(), tVideoCodec::H265);
  dztest::TempDir tmp("dz-hevc");
  const fs::path file = tmp.path() / "clip.mp4";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  const auto r = dztest::runTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name,codec_tag_string,width,height,nb_read_frames,avg_frame_rate",
                                  "-of", "default=noprint_wrappers=1", file.string()},
                                 30s);
  ASSERT_EQ(r.rc, 0) << r.err;
  for (const char* want : {"codec_name=hevc", "codec_tag_string=hvc1", "width=640", "height=360", "nb_read_frames=100",
                           "avg_frame_rate=25/1"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
}

// TS push of the clip: stream type 0x24 in the PMT, every frame decoded.
TEST(Hevc, TransportStreamOfTheClipDecodes) {
  if (!dztest::onPath("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  tVDTSEnpackM packer(tVDTSEnpackM::LibraryPath(DOZIVO_BIN_DIR));
  ASSERT_TRUE(packer.available()) << packer.loadError();
  dztest::TempDir tmp("dz-hevc-ts");
  const fs::path file = tmp.path() / "out.ts";
  std::ofstream ts(file, std::ios::binary);
  bool sawPmt = false;
  for (const auto& u : hevcClipUnits()) {
    const uint8_t* out = nullptr;
    int32_t n = 0;
    packer.VDTSEnpack(u.media.data(), int32_t(u.media.size()), u.key ? 2 : 4, out, n);
    ASSERT_GT(n, 0);
    // The PMT (PID 0x1000) names H.265.
    for (int32_t at = 0; at + 188 <= n; at += 188)
      if (((out[at + 1] & 0x1f) << 8 | out[at + 2]) == 0x1000) {
        EXPECT_EQ(out[at + 5 + 12], 0x24);
        sawPmt = true;
      }
    ts.write(reinterpret_cast<const char*>(out), n);
  }
  ts.close();
  EXPECT_TRUE(sawPmt);
  const auto r =
      dztest::runTool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                       "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1", file.string()},
                      30s);
  ASSERT_EQ(r.rc, 0) << r.err;
  for (const char* want : {"codec_name=hevc", "width=640", "height=360", "nb_read_frames=100"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
}
