/*
 * Turns Annex-B access units into fragmented MP4. A big-endian box writer builds the init segment
 * (ftyp + moov, one video track) and a moof + mdat header per frame, and parseSps supplies the
 * H.264 profile and picture size. tFmp4Packager::push splits a frame into NAL units and rebuilds
 * the init when a key frame's parameter sets differ. It then derives a strictly rising decode time
 * and emits a fragment whose sample bytes stay in the caller's buffer. No fragment is made before
 * an init exists, and the first one is a key frame.
 */
#include "medialib/Fmp4.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "medialib/BitReader.h"
#include "medialib/RtpPacketiser.h"

namespace dozivo::media {

namespace {

// Big-endian box writer; a box's size is patched when it is closed.
class tBoxWriter {
 public:
  explicit tBoxWriter(std::vector<uint8_t>& out) : f(out) {}
  void u8(uint32_t v) { f.push_back(uint8_t(v)); }
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u24(uint32_t v) {
    u8(v >> 16);
    u16(v & 0xffff);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v & 0xffff);
  }
  void u64(uint64_t v) {
    u32(uint32_t(v >> 32));
    u32(uint32_t(v));
  }
  void bytes(const uint8_t* p, size_t n) { f.insert(f.end(), p, p + n); }
  void zeros(size_t n) { f.insert(f.end(), n, 0); }
  void fourcc(const char* c) { bytes(reinterpret_cast<const uint8_t*>(c), 4); }
  // Writes a size of 0 and returns its offset. close() patches in the byte count from there to the
  // end, so a box is closed only after all its children. Example: "url " opened with openFull and
  // closed at once is 4 + 4 + 1 + 3 = 12 bytes.
  size_t open(const char* type) {
    const size_t at = f.size();
    u32(0);
    fourcc(type);
    return at;
  }
  size_t openFull(const char* type, uint8_t version, uint32_t flags) {
    const size_t at = open(type);
    u8(version);
    u24(flags);
    return at;
  }
  void close(size_t at) { patch32(at, uint32_t(f.size() - at)); }
  void patch32(size_t at, uint32_t v) {
    f[at] = uint8_t(v >> 24);
    f[at + 1] = uint8_t(v >> 16);
    f[at + 2] = uint8_t(v >> 8);
    f[at + 3] = uint8_t(v);
  }
  size_t size() const { return f.size(); }

 private:
  std::vector<uint8_t>& f;
};

void unityMatrix(tBoxWriter& w) {
  const uint32_t m[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) w.u32(v);
}

void skipScalingList(tBitReader& b, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    // A delta is read only while next is non-zero; after that the entries repeat last and no bits
    // are read. Example: a first delta of -8 gives (8 - 8 + 256) % 256 = 0, so the other 15
    // entries of a 4x4 list read nothing.
    if (next != 0) next = (last + b.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

}  // namespace

bool fmp4SplitUnits(const uint8_t* p, size_t n, std::vector<tFmp4Nal>& out) {
  out.clear();
  // Start of each unit: the byte after a 00 00 01.
  size_t i = 0;
  auto startCodeAt = [&](size_t k) { return k + 3 <= n && p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1; };
  while (i < n && p[i] == 0 && !startCodeAt(i)) ++i;
  if (!startCodeAt(i)) return false;
  size_t begin = i + 3;
  // The loop ends once findStartCode returns n or beyond; the last unit then runs to the end of
  // the input.
  for (size_t k = findStartCode(p, begin, n); k < n; k = findStartCode(p, begin, n)) {
    size_t end = k;
    while (end > begin && p[end - 1] == 0) --end;  // trailing zeros (a 4-byte start code)
    if (end > begin) {
      // Too many units fails the whole frame rather than truncating it.
      if (out.size() == kFmp4MaxNals) return false;
      out.push_back({p + begin, end - begin});
    }
    begin = k + 3;
  }
  if (begin < n) {
    if (out.size() == kFmp4MaxNals) return false;
    out.push_back({p + begin, n - begin});
  }
  return true;
}

std::optional<tAvcInfo> parseSps(const uint8_t* sps, size_t n) {
  // The header byte's low five bits must be 7 (SPS). Bytes 1..3 give profile, constraint flags and
  // level, which bits(24) then skips, since the reader already starts past the header.
  if (sps == nullptr || n < 4 || n > kFmp4MaxParamSet || (sps[0] & 0x1f) != 7) return std::nullopt;
  tAvcInfo info;
  info.profile = sps[1];
  info.compat = sps[2];
  info.level = sps[3];
  tBitReader b(sps, n, 1);
  b.bits(24);
  b.ue();  // seq_parameter_set_id
  uint32_t chroma = 1;
  const uint8_t prof = info.profile;
  // Only these profiles carry chroma format, bit depths and scaling lists; others keep chroma 1
  // (4:2:0).
  if (prof == 100 || prof == 110 || prof == 122 || prof == 244 || prof == 44 || prof == 83 || prof == 86 ||
      prof == 118 || prof == 128 || prof == 138 || prof == 139 || prof == 134 || prof == 135) {
    chroma = b.ue();
    if (chroma == 3) b.bit();
    b.ue();  // bit_depth_luma
    b.ue();  // bit_depth_chroma
    b.bit();
    if (b.bit()) {
      // Eight lists, or twelve for chroma 3; the first six have 16 entries, the rest 64.
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && b.ok(); ++i)
        if (b.bit()) skipScalingList(b, i < 6 ? 16 : 64);
    }
  }
  b.ue();  // log2_max_frame_num
  const uint32_t pocType = b.ue();
  if (pocType == 0) {
    b.ue();
  } else if (pocType == 1) {
    b.bit();
    b.se();
    b.se();
    const uint32_t cycle = b.ue();
    if (cycle > 255) return std::nullopt;
    for (uint32_t i = 0; i < cycle && b.ok(); ++i) b.se();
  }
  b.ue();  // max_num_ref_frames
  b.bit();
  const uint32_t wMbs = b.ue() + 1;
  const uint32_t hUnits = b.ue() + 1;
  const uint32_t frameMbsOnly = b.bit();
  if (!frameMbsOnly) b.bit();
  b.bit();  // direct_8x8_inference
  uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
  if (b.bit()) {
    cl = b.ue();
    cr = b.ue();
    ct = b.ue();
    cb = b.ue();
  }
  // A read past the end, or more than 1024 units a side, rejects the SPS.
  if (!b.ok() || wMbs > 1024 || hUnits > 1024) return std::nullopt;
  const uint32_t cropX = chroma == 0 || chroma == 3 ? 1 : 2;
  const uint32_t cropY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
  // Example: wMbs 120 gives width 1920. hUnits 68 with frameMbsOnly 1 gives height 1088, and cb 4
  // with chroma 1 (cropY 2) crops 8 rows, giving 1080.
  const uint64_t w = uint64_t(wMbs) * 16, h = uint64_t(hUnits) * 16 * (2 - frameMbsOnly);
  const uint64_t cw = uint64_t(cl + cr) * cropX, ch = uint64_t(ct + cb) * cropY;
  if (cw >= w || ch >= h) return std::nullopt;
  info.width = uint32_t(w - cw);
  info.height = uint32_t(h - ch);
  return info;
}

std::string avcCodecText(const tAvcInfo& info) {
  char s[16];
  // Two uppercase hex digits each; the 11 characters and terminator fit in s.
  std::snprintf(s, sizeof s, "avc1.%02X%02X%02X", info.profile, info.compat, info.level);
  return s;
}

namespace {

// ftyp + moov of one video track whose sample entry is `entry` with the
// decoder configuration box `configBox` (payload config).
std::vector<uint8_t> initWith(const char* entry, const char* configBox, const std::vector<uint8_t>& config,
                              uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  out.reserve(700 + config.size());
  tBoxWriter w(out);
  size_t ftyp = w.open("ftyp");
  w.fourcc("isom");
  w.u32(0x200);
  w.fourcc("isom");
  w.fourcc("iso6");
  w.fourcc(entry);
  w.fourcc("mp41");
  w.close(ftyp);

  const size_t moov = w.open("moov");
  size_t b = w.openFull("mvhd", 0, 0);
  w.u32(0);  // creation
  w.u32(0);  // modification
  // Movie timescale 1000; the track's own timescale is set in mdhd.
  w.u32(1000);
  w.u32(0);  // duration: unknown (fragments)
  w.u32(0x10000);
  w.u16(0x100);
  w.zeros(10);
  unityMatrix(w);
  w.zeros(24);
  w.u32(2);  // next track id
  w.close(b);

  const size_t trak = w.open("trak");
  b = w.openFull("tkhd", 0, 3);  // enabled, in movie
  w.u32(0);
  w.u32(0);
  w.u32(1);  // track id
  w.u32(0);
  w.u32(0);  // duration
  w.zeros(8);
  w.u16(0);  // layer
  w.u16(0);  // alternate group
  w.u16(0);  // volume
  w.u16(0);
  unityMatrix(w);
  // Track width and height in 16.16 fixed point.
  w.u32(width << 16);
  w.u32(height << 16);
  w.close(b);

  const size_t mdia = w.open("mdia");
  b = w.openFull("mdhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(kFmp4Timescale);
  w.u32(0);
  w.u16(0x55c4);  // language "und"
  w.u16(0);
  w.close(b);
  b = w.openFull("hdlr", 0, 0);
  w.u32(0);
  w.fourcc("vide");
  w.zeros(12);
  const char name[] = "video";
  // sizeof includes the terminating NUL, so the handler name is written null-terminated.
  w.bytes(reinterpret_cast<const uint8_t*>(name), sizeof name);
  w.close(b);

  const size_t minf = w.open("minf");
  b = w.openFull("vmhd", 0, 1);
  w.zeros(8);
  w.close(b);
  const size_t dinf = w.open("dinf");
  const size_t dref = w.openFull("dref", 0, 0);
  w.u32(1);
  b = w.openFull("url ", 0, 1);  // media in this file
  w.close(b);
  w.close(dref);
  w.close(dinf);

  const size_t stbl = w.open("stbl");
  const size_t stsd = w.openFull("stsd", 0, 0);
  w.u32(1);
  const size_t sampleEntry = w.open(entry);
  w.zeros(6);
  w.u16(1);  // data reference index
  w.zeros(16);
  w.u16(width);
  w.u16(height);
  w.u32(0x480000);  // 72 dpi
  w.u32(0x480000);
  w.u32(0);
  w.u16(1);       // frame count
  w.zeros(32);    // compressor name
  w.u16(0x18);    // depth
  w.u16(0xffff);  // pre-defined -1
  // The decoder configuration box is nested in the sample entry, so it is closed first.
  const size_t cfg = w.open(configBox);
  w.bytes(config.data(), config.size());
  w.close(cfg);
  w.close(sampleEntry);
  w.close(stsd);
  // The sample tables stay empty because each fragment's trun describes its sample; stsz gets size
  // 0 and count 0.
  for (const char* t : {"stts", "stsc", "stco"}) {
    b = w.openFull(t, 0, 0);
    w.u32(0);
    w.close(b);
  }
  b = w.openFull("stsz", 0, 0);
  w.u32(0);
  w.u32(0);
  w.close(b);
  w.close(stbl);
  w.close(minf);
  w.close(mdia);
  w.close(trak);

  // trex defaults are 0 because every trun sets its own duration, size and flags.
  const size_t mvex = w.open("mvex");
  b = w.openFull("trex", 0, 0);
  w.u32(1);  // track id
  w.u32(1);  // sample description index
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.close(b);
  w.close(mvex);
  w.close(moov);
  return out;
}

}  // namespace

std::vector<uint8_t> fmp4Init(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps, const tAvcInfo& info) {
  std::vector<uint8_t> c;
  // Six header bytes, two 16-bit lengths and the PPS count.
  c.reserve(11 + sps.size() + pps.size());
  c.push_back(1);
  c.push_back(info.profile);
  c.push_back(info.compat);
  c.push_back(info.level);
  c.push_back(0xff);  // 4-byte NAL lengths
  c.push_back(0xe1);  // one SPS
  // In push the SPS has passed parseSps, which limits it to kFmp4MaxParamSet bytes, so its length
  // fits 16 bits.
  c.push_back(uint8_t(sps.size() >> 8));
  c.push_back(uint8_t(sps.size()));
  c.insert(c.end(), sps.begin(), sps.end());
  c.push_back(1);  // one PPS
  c.push_back(uint8_t(pps.size() >> 8));
  c.push_back(uint8_t(pps.size()));
  c.insert(c.end(), pps.begin(), pps.end());
  return initWith("avc1", "avcC", c, info.width, info.height);
}

std::vector<uint8_t> fmp4InitHevc(const tParamSets& ps, const tHevcInfo& info) {
  return initWith("hvc1", "hvcC", hevcConfigRecord(info, ps), info.width, info.height);
}

std::vector<uint8_t> fmp4FragmentHead(uint32_t seq, uint64_t decodeTime, uint32_t duration, uint32_t sampleSize,
                                      bool key) {
  std::vector<uint8_t> out;
  out.reserve(120);
  tBoxWriter w(out);
  const size_t moof = w.open("moof");
  size_t b = w.openFull("mfhd", 0, 0);
  w.u32(seq);
  w.close(b);
  const size_t traf = w.open("traf");
  b = w.openFull("tfhd", 0, 0x020000);  // default-base-is-moof
  w.u32(1);
  w.close(b);
  b = w.openFull("tfdt", 1, 0);
  w.u64(decodeTime);
  w.close(b);
  // data offset, sample duration, size and flags present
  b = w.openFull("trun", 0, 0x000001 | 0x000100 | 0x000200 | 0x000400);
  // One sample per fragment; its data offset is patched once the moof size is known.
  w.u32(1);
  const size_t dataOffsetAt = w.size();
  w.u32(0);
  w.u32(duration);
  w.u32(sampleSize);
  // A key frame depends on nothing; others depend on earlier ones and are
  // not sync samples.
  w.u32(key ? 0x02000000 : 0x01010000);
  w.close(b);
  w.close(traf);
  w.close(moof);
  // With default-base-is-moof the offset counts from the moof, here at byte 0. Example: this moof
  // is 100 bytes, so the sample starts at 108.
  w.patch32(dataOffsetAt, uint32_t(w.size() + 8));  // first byte after the mdat header
  // The mdat size is payload plus its 8-byte header, and the caller's pieces supply the payload.
  // push keeps sampleSize at or below 0xfffffff0, so this cannot wrap.
  w.u32(sampleSize + 8);
  w.fourcc("mdat");
  return out;
}

size_t tFmp4Fragment::size() const {
  size_t n = 0;
  for (const auto& p : pieces) n += p.len;
  return n;
}

void tFmp4Fragment::appendTo(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + size());
  for (const auto& p : pieces) {
    // Non-owned pieces are offsets from src, so the source frame must still be alive here.
    const uint8_t* s = p.owned ? head.data() + p.off : src + p.off;
    out.insert(out.end(), s, s + p.len);
  }
}

tFmp4Packager::tResult tFmp4Packager::push(const uint8_t* media, size_t n, bool key, double frameTime,
                                           tFmp4Fragment& out) {
  if (!fmp4SplitUnits(media, n, fnals)) return tResult::Bad;
  const tVideoCodec codec = fsense.observe(media, n, key ? 2 : 4);
  // Parameter sets go to the init segment; delimiters and the sample's
  // own copies of the parameter sets are left out of the sample.
  auto leftOut = [codec](const tFmp4Nal& u) {
    if (codec == tVideoCodec::H265) {
      const uint8_t t = hevcNalType(u.p[0]);
      return t == kHevcVps || t == kHevcSps || t == kHevcPps || t == kHevcAud;
    }
    const uint8_t t = u.type();
    // 7, 8 and 9 are SPS, PPS and access unit delimiter.
    return t == 7 || t == 8 || t == 9;
  };
  size_t sampleSize = 0, units = 0;
  for (const auto& u : fnals) {
    if (leftOut(u)) continue;
    // Each kept unit costs a 4-byte length prefix plus its bytes.
    sampleSize += 4 + u.n;
    ++units;
  }
  if (key) {
    auto ps = findParamSets(media, n);
    // Parameter sets of another codec than this frame's are ignored.
    if (ps && ps->codec == codec) {
      const bool same = fcodecKind == codec && ps->vps == fparams.vps && ps->sps == fparams.sps &&
                        ps->pps == fparams.pps && !finit.empty();
      // A parse failure returns Bad before any member changes, so the previous init stays in
      // force.
      if (!same) {
        std::vector<uint8_t> init;
        std::string text;
        if (codec == tVideoCodec::H265) {
          auto info = parseHevcSps(ps->sps.data(), ps->sps.size());
          if (!info) return tResult::Bad;
          init = fmp4InitHevc(*ps, *info);
          text = hevcCodecText(*info);
        } else {
          auto info = parseSps(ps->sps.data(), ps->sps.size());
          if (!info) return tResult::Bad;
          init = fmp4Init(ps->sps, ps->pps, *info);
          text = avcCodecText(*info);
        }
        fparams = std::move(*ps);
        fcodecKind = codec;
        finit = std::move(init);
        fcodec = std::move(text);
        // A new initVersion tells outputs to send the init again.
        ++finitVersion;
      }
    }
  }
  // Frames of a codec the init does not describe wait for its key frame.
  if (!finit.empty() && fcodecKind != codec) return tResult::Skipped;
  // A frame of only parameter sets and delimiters has no units left and yields nothing.
  if (finit.empty() || units == 0) return tResult::Skipped;
  // Starting on a key frame lets the first fragment decode on its own.
  if (!fstarted && !key) return tResult::Skipped;
  if (sampleSize > 0xfffffff0u) return tResult::Bad;

  // Decode time from the frame clock.
  uint64_t dts;
  if (!fstarted) {
    fstarted = true;
    forigin = frameTime;
    dts = 0;
  } else {
    // Frame times are in days. Example: frames 40 ms apart give 0.04 s, 3600 ticks at 90000/s,
    // which also becomes the duration used for later fallbacks.
    const double delta = (frameTime - flastTime) * 86400.0;  // seconds
    if (std::isfinite(delta) && delta > 0 && delta <= 10.0) {
      const auto ticks = uint64_t(std::llround(delta * kFmp4Timescale));
      // A sub-tick gap rounds to 0 ticks; the duration floors at 1 and the max below still
      // advances dts by 1.
      fduration = uint32_t(std::max<uint64_t>(1, ticks));
      dts = flastDts + ticks;
    } else {
      dts = flastDts + fduration;  // clock went back or jumped: one frame on
    }
    dts = std::max(dts, flastDts + 1);
  }
  // Recorded even after a fallback, so the next gap is measured from this frame.
  flastTime = frameTime;
  flastDts = dts;
  fnextDts = dts + fduration;

  out.src = media;
  out.pieces.clear();
  out.head = fmp4FragmentHead(++fseq, dts, fduration, uint32_t(sampleSize), key);
  out.pieces.push_back({true, 0, out.head.size()});
  for (const auto& u : fnals) {
    if (leftOut(u)) continue;
    // Offsets rather than pointers into head, because head reallocates as prefixes are appended.
    const size_t at = out.head.size();
    const uint32_t len = uint32_t(u.n);
    const uint8_t be[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
    out.head.insert(out.head.end(), be, be + 4);
    out.pieces.push_back({true, at, 4});
    // The unit's bytes stay in the caller's frame; only their offset from media is kept.
    out.pieces.push_back({false, size_t(u.p - media), u.n});
  }
  return tResult::Fragment;
}

}  // namespace dozivo::media
