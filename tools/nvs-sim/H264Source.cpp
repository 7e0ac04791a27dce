/*
 * Turns an Annex-B H.264 or H.265 byte stream into access units and reads a frame rate from the
 * stream's own timing fields. findNals cuts the bytes at start codes. split decides the codec from
 * the first parameter set it meets, then groups NAL units into access units itself for H.264, or
 * through splitHevc for H.265. A key unit that does not carry its own parameter sets gets the
 * latest ones put in front. Bits reads the bit fields of an SPS or VPS so that spsFrameRate and
 * vpsFrameRate can reach the timing info. load reads the whole file, resets fps_ and calls split,
 * which replaces units_ and codec_ each time.
 */
#include "H264Source.h"

#include <fstream>

namespace nvssim {

namespace {

// One NAL unit as offsets into the buffer; end is one past its last byte, with trailing zero bytes
// trimmed.
struct Nal {
  size_t start;    // first byte of the start code
  size_t payload;  // first byte of the NAL header
  size_t end;
};

// Finds 3-byte (00 00 01) and 4-byte (00 00 00 01) start codes; each NAL unit runs up to the next
// start code, the last one to n. Example: 00 00 00 01 67 … 00 00 01 68 gives start 0, payload 4,
// then a unit whose start is the 3-byte code.
std::vector<Nal> findNals(const uint8_t* p, size_t n) {
  std::vector<Nal> nals;
  size_t i = 0;
  auto isStart = [&](size_t k) { return k + 3 <= n && p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1; };
  while (i + 3 <= n) {
    size_t sc = i, hdr;
    if (isStart(i)) {
      hdr = i + 3;
    } else if (i + 4 <= n && p[i] == 0 && isStart(i + 1)) {
      hdr = i + 4;
    } else {
      ++i;
      continue;
    }
    // The previous unit ends where this start code begins.
    if (!nals.empty()) nals.back().end = sc;
    nals.push_back({sc, hdr, n});
    // Scanning resumes at the header, so no start code is searched inside the one just found.
    i = hdr;
  }
  // Trailing zero bytes belong to no NAL.
  for (Nal& nal : nals)
    while (nal.end > nal.payload && p[nal.end - 1] == 0) --nal.end;
  // Units left empty by the trimming, e.g. two start codes in a row, are dropped.
  std::erase_if(nals, [](const Nal& nal) { return nal.end <= nal.payload; });
  return nals;
}

// Exp-Golomb reader over an RBSP (emulation prevention removed).
class Bits {
 public:
  // The RBSP of a NAL unit: its header bytes skipped, emulation prevention removed.
  Bits(const uint8_t* nal, size_t n, size_t headerBytes) {
    // Removes emulation prevention: 00 00 03 becomes 00 00, so 00 00 03 01 reads as 00 00 01. `i
    // += 2` together with the loop's ++i steps over the 03.
    for (size_t i = headerBytes; i < n; ++i) {
      if (i + 2 < n && nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3) {
        d_.push_back(0);
        d_.push_back(0);
        i += 2;
        continue;
      }
      d_.push_back(nal[i]);
    }
  }
  bool ok() const { return ok_; }
  // Reads n bits, most significant first. Reads past the end give 0 bits and clear ok_, so callers
  // check ok() once after a group of reads.
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  // Exp-Golomb: counts leading zeros, then value = 2^zeros − 1 + the next `zeros` bits. Example:
  // bits 00111 give zeros 2 and u(2) = 3, so 3 + 3 = 6.
  uint32_t ue() {
    int zeros = 0;
    // More than 31 leading zeros cannot give a 32-bit value, so the stream is marked unreadable.
    while (ok_ && bit() == 0)
      if (++zeros > 31) ok_ = false;
    if (!ok_) return 0;
    return (uint32_t(1) << zeros) - 1 + u(zeros);
  }
  // Maps codes 1, 2, 3, 4 to 1, −1, 2, −2.
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }

 private:
  uint32_t bit() {
    // Reads past the end of the RBSP give 0 and clear ok_.
    if (pos_ >= d_.size() * 8) {
      ok_ = false;
      return 0;
    }
    uint32_t b = (d_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  std::vector<uint8_t> d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

// Walks the SPS fields in order up to the VUI timing, which only yields a rate if every field
// before it was read. Rate = time_scale / (2 · num_units_in_tick): e.g. 50 / (2 · 1) = 25.
double spsFrameRate(const uint8_t* nal, size_t n) {
  // Skips the one-byte NAL header.
  Bits b(nal, n, 1);
  const uint32_t profile = b.u(8);
  b.u(16);  // constraint flags, level
  b.ue();   // sps id
  // These profiles carry chroma format, bit depths and optional scaling lists before
  // log2_max_frame_num; the others go straight on.
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: {
      const uint32_t chroma = b.ue();
      // Chroma format 3 is followed by one more flag.
      if (chroma == 3) b.u(1);
      b.ue();
      b.ue();
      b.u(1);
      if (b.u(1)) {
        // 8 scaling lists, or 12 for chroma format 3. The first 6 have 16 coefficients and the
        // others 64; they are only read to skip their bits.
        for (int i = 0; i < (chroma != 3 ? 8 : 12) && b.ok(); ++i) {
          if (!b.u(1)) continue;
          int last = 8, next = 8;
          for (int j = 0; j < (i < 6 ? 16 : 64) && b.ok(); ++j) {
            // Coefficients are delta-coded. Once next reaches 0 the rest of the list is not in the
            // stream, so no more bits are read.
            if (next != 0) next = (last + b.se() + 256) % 256;
            last = next == 0 ? last : next;
          }
        }
      }
      break;
    }
    default:
      break;
  }
  b.ue();  // log2_max_frame_num
  const uint32_t pocType = b.ue();
  // Order type 0 has one more field; type 1 has offsets and a cycle, capped at 256 reads so a
  // corrupt count cannot loop for long; any other type has none.
  if (pocType == 0) {
    b.ue();
  } else if (pocType == 1) {
    b.u(1);
    b.se();
    b.se();
    const uint32_t cycle = b.ue();
    for (uint32_t i = 0; i < cycle && i < 256 && b.ok(); ++i) b.se();
  }
  b.ue();  // max_num_ref_frames
  b.u(1);
  b.ue();  // width in mbs
  b.ue();  // height in map units
  // With frame_mbs_only_flag 0 one more flag follows.
  if (!b.u(1)) b.u(1);
  b.u(1);
  // Four cropping offsets follow when cropping is on.
  if (b.u(1)) {
    b.ue();
    b.ue();
    b.ue();
    b.ue();
  }
  if (!b.u(1) || !b.ok()) return 0;  // no VUI
  // An aspect ratio idc of 255 is followed by two 16-bit values, read as 32 bits.
  if (b.u(1) && b.u(8) == 255) b.u(32);
  if (b.u(1)) b.u(1);
  // Video signal type, with 24 more bits when colour description is present.
  if (b.u(1)) {
    b.u(4);
    if (b.u(1)) b.u(24);
  }
  if (b.u(1)) {
    b.ue();
    b.ue();
  }
  if (!b.u(1)) return 0;  // no timing info
  const uint32_t units = b.u(32), scale = b.u(32);
  if (!b.ok() || units == 0) return 0;
  // E.g. time_scale 50000 with 1000 units per tick gives 50000 / 2000 = 25.
  const double fps = double(scale) / (2.0 * double(units));
  // A rate outside 1..240 is treated as unreadable; callers then fall back to a configured rate or
  // 25.
  return fps >= 1 && fps <= 240 ? fps : 0;
}

// Walks the VPS and its profile_tier_level to the VPS timing. Rate = time_scale /
// num_units_in_tick, without the factor 2: e.g. 90000 / 3600 = 25.
double vpsFrameRate(const uint8_t* nal, size_t n) {
  Bits b(nal, n, 2);
  b.u(4 + 1 + 1 + 6);  // id, base layer flags, max layers
  // A 3-bit value, so at most 7, which the 8-entry flag arrays below hold.
  const uint32_t subLayers = b.u(3);
  b.u(1 + 16);  // nesting flag, reserved
  // profile_tier_level(1, subLayers)
  b.u(32);
  b.u(32);
  b.u(32);
  bool prof[8] = {}, lev[8] = {};
  for (uint32_t i = 0; i < subLayers; ++i) {
    prof[i] = b.u(1) != 0;
    lev[i] = b.u(1) != 0;
  }
  // With any sub-layers, the entries left up to 8 each carry 2 alignment bits.
  if (subLayers > 0)
    for (uint32_t i = subLayers; i < 8; ++i) b.u(2);
  for (uint32_t i = 0; i < subLayers; ++i) {
    if (prof[i]) {
      b.u(32);
      b.u(32);
      b.u(24);
    }
    if (lev[i]) b.u(8);
  }
  const bool ordering = b.u(1) != 0;
  // Without the ordering flag, only the three values of the highest sub-layer are present.
  for (uint32_t i = ordering ? 0 : subLayers; i <= subLayers && b.ok(); ++i) {
    b.ue();
    b.ue();
    b.ue();
  }
  const uint32_t maxLayerId = b.u(6);
  const uint32_t layerSets = b.ue();
  // Bounds the loop below on corrupt input.
  if (layerSets > 1023) return 0;
  for (uint32_t i = 1; i <= layerSets && b.ok(); ++i)
    for (uint32_t j = 0; j <= maxLayerId; ++j) b.u(1);
  if (!b.u(1) || !b.ok()) return 0;  // no timing info
  const uint32_t units = b.u(32), scale = b.u(32);
  if (!b.ok() || units == 0) return 0;
  const double fps = double(scale) / double(units);
  return fps >= 1 && fps <= 240 ? fps : 0;
}

// H.265 NAL type is bits 1–6 of the first header byte; types below 32 are slices and 16–21 mark a
// key unit. A new unit starts at a prefix NAL or at a slice whose first-slice flag (top bit of the
// byte after the two-byte header) is set, but only once the current unit has a slice, so parameter
// sets and SEI stay with the picture that follows them.
void H264Clip::splitHevc(const uint8_t* p, size_t n) {
  std::vector<uint8_t> vps, sps, pps;
  AccessUnit cur;
  bool hasSlice = false, hasParams = false;
  auto flush = [&] {
    if (hasSlice) {
      // hasParams is set only by a VPS: a key unit carrying its own VPS is left as it is;
      // otherwise the latest VPS, SPS and PPS go in front.
      if (cur.key && !hasParams && !vps.empty() && !sps.empty() && !pps.empty()) {
        std::vector<uint8_t> head = vps;
        head.insert(head.end(), sps.begin(), sps.end());
        head.insert(head.end(), pps.begin(), pps.end());
        cur.data.insert(cur.data.begin(), head.begin(), head.end());
      }
      units_.push_back(std::move(cur));
    }
    cur = AccessUnit{};
    hasSlice = hasParams = false;
  };
  for (const Nal& nal : findNals(p, n)) {
    // Too short to hold the header plus the first-slice flag byte.
    if (nal.end - nal.payload < 3) continue;
    const uint8_t type = (p[nal.payload] >> 1) & 0x3f;
    const bool slice = type < 32;
    // Parameter sets, delimiter, prefix SEI and reserved prefix types open
    // a new access unit; so does a slice that starts a picture.
    const bool prefix =
        (type >= 32 && type <= 36) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
    const bool firstSlice = slice && (p[nal.payload + 2] & 0x80);
    if (hasSlice && (prefix || firstSlice)) flush();
    cur.data.insert(cur.data.end(), p + nal.start, p + nal.end);
    if (type == 32) {
      vps.assign(p + nal.start, p + nal.end);
      hasParams = true;
      // The first VPS with readable timing sets the rate; load sets fps_ to 0, so each file starts
      // fresh.
      if (fps_ == 0) fps_ = vpsFrameRate(p + nal.payload, nal.end - nal.payload);
    } else if (type == 33) {
      sps.assign(p + nal.start, p + nal.end);
    } else if (type == 34) {
      pps.assign(p + nal.start, p + nal.end);
    }
    if (slice) hasSlice = true;
    if (type >= 16 && type <= 21) cur.key = true;
  }
  // Emits the last unit; a tail without a slice, such as trailing parameter sets, is dropped.
  flush();
}

// Codec detection stops at the first NAL unit that is either an H.265 VPS header or an H.264 SPS
// (low five bits 7); with neither in the file it stays H.264.
void H264Clip::split(const uint8_t* p, size_t n) {
  units_.clear();
  // The codec of the file: its first unit that is a parameter set of
  // either kind (an H.265 VPS header is 40 01).
  codec_ = ClipCodec::H264;
  for (const Nal& nal : findNals(p, n)) {
    const uint8_t b0 = p[nal.payload];
    if (nal.end - nal.payload >= 2 && b0 == 0x40 && p[nal.payload + 1] == 0x01) {
      codec_ = ClipCodec::H265;
      break;
    }
    if ((b0 & 0x1f) == 7) break;
  }
  if (codec_ == ClipCodec::H265) return splitHevc(p, n);
  std::vector<uint8_t> sps, pps;  // latest parameter sets, start code included
  AccessUnit cur;
  bool hasSlice = false, hasSps = false, hasPps = false;
  auto flush = [&] {
    if (hasSlice) {
      // A key unit missing its SPS or its PPS gets both latest ones in front. Example: an IDR unit
      // alone after an earlier SPS/PPS is sent as SPS, PPS, IDR.
      if (cur.key && (!hasSps || !hasPps) && !sps.empty() && !pps.empty()) {
        std::vector<uint8_t> head = sps;
        head.insert(head.end(), pps.begin(), pps.end());
        cur.data.insert(cur.data.begin(), head.begin(), head.end());
      }
      units_.push_back(std::move(cur));
    }
    cur = AccessUnit{};
    hasSlice = hasSps = hasPps = false;
  };
  for (const Nal& nal : findNals(p, n)) {
    const uint8_t type = p[nal.payload] & 0x1F;
    // H.264 slice types are 1–5, where 5 is an IDR slice.
    const bool slice = type >= 1 && type <= 5;
    const bool prefix = type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
    // first_mb_in_slice == 0 (ue "1") starts a new picture.
    const bool firstMb = slice && nal.payload + 1 < nal.end && (p[nal.payload + 1] & 0x80);
    if (hasSlice && (prefix || firstMb)) flush();
    cur.data.insert(cur.data.end(), p + nal.start, p + nal.end);
    if (type == 7) {
      sps.assign(p + nal.start, p + nal.end);
      hasSps = true;
      if (fps_ == 0) fps_ = spsFrameRate(p + nal.payload, nal.end - nal.payload);
    } else if (type == 8) {
      pps.assign(p + nal.start, p + nal.end);
      hasPps = true;
    }
    if (slice) hasSlice = true;
    if (type == 5) cur.key = true;
  }
  flush();
}

// Reads the whole file into memory; an empty or unmeasurable file (tellg −1) and anything over
// kMaxFileBytes are refused. path_ changes only after a successful read.
bool H264Clip::load(const std::string& path, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "cannot open " + path;
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0 || uint64_t(size) > kMaxFileBytes) {
    err = path + ": empty or larger than 64 MiB";
    return false;
  }
  in.seekg(0);
  std::vector<uint8_t> data(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(data.data()), size);
  if (!in) {
    err = "cannot read " + path;
    return false;
  }
  path_ = path;
  fps_ = 0;
  split(data.data(), data.size());
  // Fails when no slice was found, although units_ and codec_ already hold split's result.
  if (units_.empty()) {
    err = path + ": no H.264 or H.265 slices found";
    return false;
  }
  return true;
}

}  // namespace nvssim
