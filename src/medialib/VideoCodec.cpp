/*
 * Works out whether Annex-B video carries H.264 or H.265 from its parameter sets, and turns an
 * H.265 SPS into the fields, codec text and hvcC record that packagers need. eachParamSet splits
 * the media and offers each unit whose header could belong to a parameter set. findParamSets keeps
 * the first unit of each type, while paramSetCodec only marks which types were seen; both answer
 * only when exactly one codec's set is complete. tCodecSense runs key frames through paramSetCodec
 * and holds the decision across frames, and parseHevcSps fills the tHevcInfo that the two
 * formatters read.
 */
#include "medialib/VideoCodec.h"

#include <cstdio>

#include "medialib/BitReader.h"
#include "medialib/RtpPacketiser.h"

namespace dozivo::media {

namespace {

// Frame type of a key frame; observe scans only frames of this type.
constexpr uint8_t kFrameKey = 2;

// A valid H.265 header of layer 0: forbidden bit clear, nuh_layer_id 0,
// nuh_temporal_id_plus1 not 0.
bool hevcHeaderOk(const uint8_t* p, size_t n) {
  // Mask 0x81 on p[0] covers the forbidden bit and the top bit of nuh_layer_id, mask 0xf8 on p[1]
  // its low five bits; n of at least 3 asks for a byte past the header.
  return n >= 3 && (p[0] & 0x81) == 0 && (p[1] & 0xf8) == 0 && (p[1] & 0x07) != 0;
}

// H.264 header: forbidden bit clear and nal_ref_idc set (parameter sets
// always have it).
bool avcParamHeaderOk(uint8_t b) {
  return (b & 0x80) == 0 && (b & 0x60) != 0;
}

}  // namespace

namespace {

// Walks the units of Annex-B media and hands each candidate parameter set
// to take(codec, type, unit, n); false when the media has no start code.
template <typename Take>
bool eachParamSet(const uint8_t* media, size_t len, Take&& take) {
  thread_local std::vector<tNalSpan> nals;
  if (media == nullptr || len < 3 || media[0] != 0 || media[1] != 0 || !SplitAnnexB(media, len, nals)) return false;
  for (const tNalSpan& s : nals) {
    const uint8_t* p = media + s.off;
    const size_t n = s.len;
    if (n == 0 || n > kMaxParamSetBytes) continue;
    // The two header tests are independent, so one unit may be offered under both codecs; callers
    // settle that by which codec's set is complete.
    if (hevcHeaderOk(p, n)) {
      const uint8_t t = hevcNalType(p[0]);
      if (t == kHevcVps || t == kHevcSps || t == kHevcPps) take(tVideoCodec::H265, t, p, n);
    }
    if (n >= 2 && avcParamHeaderOk(p[0])) {
      const uint8_t t = p[0] & 0x1f;
      if (t == 7 || t == 8) take(tVideoCodec::H264, t, p, n);
    }
  }
  return true;
}

}  // namespace

std::optional<tParamSets> findParamSets(const uint8_t* media, size_t len) {
  tParamSets h264, h265;
  h265.codec = tVideoCodec::H265;
  const bool annexB = eachParamSet(media, len, [&](tVideoCodec c, uint8_t t, const uint8_t* p, size_t n) {
    std::vector<uint8_t>* slot = c == tVideoCodec::H264 ? (t == 7 ? &h264.sps : &h264.pps)
                                 : t == kHevcVps        ? &h265.vps
                                 : t == kHevcSps        ? &h265.sps
                                                        : &h265.pps;
    // Only the first unit of each type is kept; repeats are ignored.
    if (slot->empty()) slot->assign(p, p + n);
  });
  if (!annexB) return std::nullopt;
  const bool is265 = !h265.vps.empty() && !h265.sps.empty() && !h265.pps.empty();
  const bool is264 = !h264.sps.empty() && !h264.pps.empty();
  // For example, an H.265 VPS, SPS and PPS plus an H.264 SPS and PPS in one frame make both true
  // and give nullopt.
  if (is265 == is264) return std::nullopt;  // neither, or a frame that claims both
  return is265 ? h265 : h264;
}

std::optional<tVideoCodec> paramSetCodec(const uint8_t* media, size_t len) {
  // H.264 types 7 and 8 set bits 0 and 1 (complete at 3); H.265 types 32 to 34 set bits 0 to 2
  // (complete at 7).
  unsigned seen264 = 0, seen265 = 0;  // bit per parameter set type
  eachParamSet(media, len, [&](tVideoCodec c, uint8_t t, const uint8_t*, size_t) {
    if (c == tVideoCodec::H264)
      seen264 |= 1u << (t - 7);
    else
      seen265 |= 1u << (t - kHevcVps);
  });
  const bool is265 = seen265 == 7, is264 = seen264 == 3;
  if (is265 == is264) return std::nullopt;
  return is265 ? tVideoCodec::H265 : tVideoCodec::H264;
}

tVideoCodec tCodecSense::observe(const uint8_t* media, size_t len, uint8_t frameType) {
  if (frameType != kFrameKey) return fcodec;
  return note(paramSetCodec(media, len));
}

// The first codec shown decides at once, and an agreeing key frame resets the count. The other
// codec must be shown twice with no agreeing frame in between, while nullopt leaves the count as
// it is. Example: with H.264 decided, key frames showing H.265, nothing, then H.265 switch to
// H.265 on the third.
tVideoCodec tCodecSense::note(std::optional<tVideoCodec> seen) {
  if (!seen) return fcodec;
  if (!fknown) {
    fknown = true;
    fcodec = *seen;
  } else if (*seen == fcodec) {
    fagainst = 0;
  } else if (++fagainst >= 2) {
    fcodec = *seen;
    fagainst = 0;
  }
  return fcodec;
}

std::optional<tHevcInfo> parseHevcSps(const uint8_t* sps, size_t n) {
  if (sps == nullptr || n < 4 || n > kMaxParamSetBytes || !hevcHeaderOk(sps, n) || hevcNalType(sps[0]) != kHevcSps)
    return std::nullopt;
  tBitReader b(sps, n, 2);
  tHevcInfo info;
  b.bits(4);  // sps_video_parameter_set_id
  // Three bits, so 0 to 7: the eight-entry flag arrays below always suffice.
  const uint32_t maxSubLayersMinus1 = b.bits(3);
  info.maxSubLayers = uint8_t(maxSubLayersMinus1 + 1);
  info.temporalIdNested = b.bits(1) != 0;
  // profile_tier_level(1, maxSubLayersMinus1)
  info.profileSpace = uint8_t(b.bits(2));
  info.tier = uint8_t(b.bits(1));
  info.profile = uint8_t(b.bits(5));
  info.compat = b.bits(32);
  for (auto& c : info.constraint) c = uint8_t(b.bits(8));
  info.level = uint8_t(b.bits(8));
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = b.bits(1) != 0;
    levelPresent[i] = b.bits(1) != 0;
  }
  // With sub-layers, reserved two-bit entries pad the flag pairs up to eight; for
  // maxSubLayersMinus1 2 that is two pairs plus six entries, 16 bits.
  if (maxSubLayersMinus1 > 0)
    for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) b.bits(2);
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) {
      b.bits(32);
      b.bits(32);
      b.bits(24);
    }
    if (levelPresent[i]) b.bits(8);
  }
  b.ue();  // sps_seq_parameter_set_id
  const uint32_t chroma = b.ue();
  if (chroma > 3) return std::nullopt;
  if (chroma == 3) b.bits(1);
  const uint32_t w = b.ue(), h = b.ue();
  uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
  if (b.bits(1)) {
    cl = b.ue();
    cr = b.ue();
    ct = b.ue();
    cb = b.ue();
  }
  const uint32_t depthLuma = b.ue() + 8, depthChroma = b.ue() + 8;
  // Sizes must be 1 to 16384 and bit depths at most 16; if ok() is false, everything read is
  // discarded.
  if (!b.ok() || w == 0 || h == 0 || w > 16384 || h > 16384 || depthLuma > 16 || depthChroma > 16) return std::nullopt;
  // Window offsets count in chroma units: 4:2:0 (1) scales both sides, 4:2:2 (2) only the width.
  // Example: 1920x1088 coded, 4:2:0, bottom offset 4 gives 1920x1080.
  const uint64_t subW = chroma == 1 || chroma == 2 ? 2 : 1, subH = chroma == 1 ? 2 : 1;
  // 64-bit, so the scaled sums of 32-bit offsets cannot wrap; a window that leaves no sample is
  // rejected below.
  const uint64_t cw = (uint64_t(cl) + cr) * subW, ch = (uint64_t(ct) + cb) * subH;
  if (cw >= w || ch >= h) return std::nullopt;
  info.width = uint32_t(w - cw);
  info.height = uint32_t(h - ch);
  info.chromaFormat = uint8_t(chroma);
  info.bitDepthLuma = uint8_t(depthLuma);
  info.bitDepthChroma = uint8_t(depthChroma);
  return info;
}

std::string hevcCodecText(const tHevcInfo& info) {
  std::string s = "hvc1.";
  if (info.profileSpace > 0 && info.profileSpace <= 3) s += char('A' + info.profileSpace - 1);
  s += std::to_string(info.profile);
  // The compatibility flags in reverse bit order.
  uint32_t rev = 0;
  // Example: compat 0x60000000 reverses to 0x6 and is written as .6.
  for (int i = 0; i < 32; ++i)
    if (info.compat & (1u << i)) rev |= 1u << (31 - i);
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%X", rev);
  s += buf;
  s += info.tier ? ".H" : ".L";
  s += std::to_string(info.level);
  // Constraint bytes B0 00 00 00 00 00 give .B0; all zero adds nothing.
  size_t last = info.constraint.size();
  while (last > 0 && info.constraint[last - 1] == 0) --last;
  for (size_t i = 0; i < last; ++i) {
    std::snprintf(buf, sizeof buf, ".%X", info.constraint[i]);
    s += buf;
  }
  return s;
}

std::vector<uint8_t> hevcConfigRecord(const tHevcInfo& info, const tParamSets& ps) {
  std::vector<uint8_t> r;
  auto u8 = [&](uint32_t v) { r.push_back(uint8_t(v)); };
  auto u16 = [&](uint32_t v) {
    u8(v >> 8);
    u8(v);
  };
  u8(1);  // configurationVersion
  // Two bits of profile space, one of tier, five of profile.
  u8(uint32_t(info.profileSpace) << 6 | uint32_t(info.tier) << 5 | info.profile);
  u16(info.compat >> 16);
  u16(info.compat & 0xffff);
  for (uint8_t c : info.constraint) u8(c);
  u8(info.level);
  u16(0xf000);  // min_spatial_segmentation_idc 0
  u8(0xfc);     // parallelismType 0 (unknown)
  u8(0xfc | info.chromaFormat);
  u8(0xf8 | uint32_t(info.bitDepthLuma - 8));
  u8(0xf8 | uint32_t(info.bitDepthChroma - 8));
  u16(0);  // avgFrameRate: unspecified
  // constantFrameRate 0, numTemporalLayers, temporalIdNested, 4-byte lengths
  u8(uint32_t(info.maxSubLayers & 7) << 3 | uint32_t(info.temporalIdNested) << 2 | 3);
  u8(3);  // arrays: VPS, SPS, PPS, each complete
  const std::pair<uint8_t, const std::vector<uint8_t>*> arrays[] = {
      {kHevcVps, &ps.vps}, {kHevcSps, &ps.sps}, {kHevcPps, &ps.pps}};
  for (const auto& [type, unit] : arrays) {
    // 0x80 sets array_completeness; each array holds one unit whose size is written in 16 bits.
    u8(0x80 | type);
    u16(1);
    u16(uint32_t(unit->size()));
    r.insert(r.end(), unit->begin(), unit->end());
  }
  return r;
}

}  // namespace dozivo::media
