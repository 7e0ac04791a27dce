#include "medialib/PsMux.h"

#include <algorithm>
#include <array>

namespace dozivo::media {

namespace {

constexpr uint64_t k33Bits = (uint64_t(1) << 33) - 1;
// Program mux rate in units of 50 bytes/s (10 Mbit/s); players ignore it.
constexpr uint32_t kMuxRate = 25000;
// P-STD buffer bound of the video stream, in KiB (scale 1).
constexpr uint32_t kVideoBufferKiB = 1024;
// The most finished units kept for the reader (older ones are dropped).
constexpr size_t kMaxReady = 256;

void put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void startCode(std::vector<uint8_t>& out, uint8_t id) {
  out.insert(out.end(), {0, 0, 1, id});
}

void putPts(std::vector<uint8_t>& out, uint64_t pts) {
  out.push_back(uint8_t(0x21 | ((pts >> 29) & 0x0E)));
  out.push_back(uint8_t(pts >> 22));
  out.push_back(uint8_t(((pts >> 14) & 0xFE) | 1));
  out.push_back(uint8_t(pts >> 7));
  out.push_back(uint8_t(((pts << 1) & 0xFE) | 1));
}

uint64_t getPts(const uint8_t* p) {
  return (uint64_t(p[0] & 0x0E) << 29) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] & 0xFE) << 14) |
         (uint64_t(p[3]) << 7) | (uint64_t(p[4]) >> 1);
}

void packHeader(std::vector<uint8_t>& out, uint64_t scr) {
  startCode(out, 0xBA);
  out.push_back(uint8_t(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)));
  out.push_back(uint8_t(scr >> 20));
  out.push_back(uint8_t(0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03)));
  out.push_back(uint8_t(scr >> 5));
  out.push_back(uint8_t(0x04 | ((scr << 3) & 0xF8)));  // extension 0
  out.push_back(0x01);
  out.push_back(uint8_t(kMuxRate >> 14));
  out.push_back(uint8_t(kMuxRate >> 6));
  out.push_back(uint8_t(((kMuxRate << 2) & 0xFC) | 0x03));
  out.push_back(0xF8);  // no stuffing
}

void systemHeader(std::vector<uint8_t>& out) {
  startCode(out, 0xBB);
  put16(out, 6 + 3);
  out.push_back(uint8_t(0x80 | ((kMuxRate >> 15) & 0x7F)));
  out.push_back(uint8_t(kMuxRate >> 7));
  out.push_back(uint8_t(((kMuxRate << 1) & 0xFE) | 1));
  out.push_back(0x00);  // audio bound 0, not fixed, not constrained
  out.push_back(0xE1);  // audio and video locked, one video stream
  out.push_back(0x7F);  // no packet rate restriction
  out.push_back(kPsVideoStreamId);
  out.push_back(uint8_t(0xE0 | ((kVideoBufferKiB >> 8) & 0x1F)));  // '11', scale 1
  out.push_back(uint8_t(kVideoBufferKiB));
}

void streamMap(std::vector<uint8_t>& out, tVideoCodec codec) {
  const size_t at = out.size();
  startCode(out, 0xBC);
  put16(out, 10 + 4);
  out.push_back(0xE0);  // current, version 0
  out.push_back(0xFF);
  put16(out, 0);  // no program descriptors
  put16(out, 4);  // one stream
  out.push_back(codec == tVideoCodec::H265 ? kPsStreamTypeH265 : kPsStreamTypeH264);
  out.push_back(kPsVideoStreamId);
  put16(out, 0);
  const uint32_t crc = psCrc32(out.data() + at, out.size() - at);
  out.push_back(uint8_t(crc >> 24));
  out.push_back(uint8_t(crc >> 16));
  out.push_back(uint8_t(crc >> 8));
  out.push_back(uint8_t(crc));
}

const std::array<uint32_t, 256>& crcTable() {
  static const std::array<uint32_t, 256> t = [] {
    std::array<uint32_t, 256> r{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      r[i] = c;
    }
    return r;
  }();
  return t;
}

}  // namespace

uint32_t psCrc32(const uint8_t* p, size_t n) {
  const auto& t = crcTable();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ t[((crc >> 24) ^ p[i]) & 0xFF];
  return crc;
}

bool psUnitIsKey(tVideoCodec codec, const uint8_t* au, size_t n) {
  for (size_t i = 0; i + 3 < n; ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    const uint8_t h = au[i + 3];
    if (codec == tVideoCodec::H264) {
      if ((h & 0x1F) == 5) return true;
    } else {
      const uint8_t t = hevcNalType(h);
      if (t >= 16 && t <= 21) return true;
    }
    i += 2;
  }
  return false;
}

void tPsMuxer::mux(const uint8_t* au, size_t n, uint64_t pts90k, bool key, std::vector<uint8_t>& out) const {
  const uint64_t pts = pts90k & k33Bits;
  out.reserve(out.size() + n + 64 + (n / kPsMaxPesPayload + 1) * 14);
  packHeader(out, pts);
  if (key) {
    systemHeader(out);
    streamMap(out, fcodec);
  }
  size_t off = 0;
  bool first = true;
  do {
    const size_t chunk = std::min(n - off, kPsMaxPesPayload);
    const size_t hdr = first ? 5 : 0;
    startCode(out, kPsVideoStreamId);
    put16(out, 3 + hdr + chunk);
    out.push_back(first ? 0x84 : 0x80);  // '10', data alignment on the unit's first packet
    out.push_back(first ? 0x80 : 0x00);  // PTS only
    out.push_back(uint8_t(hdr));
    if (first) putPts(out, pts);
    out.insert(out.end(), au + off, au + off + chunk);
    off += chunk;
    first = false;
  } while (off < n);
}

void tPsDemuxer::feed(const uint8_t* p, size_t n) {
  if (fhead > 0 && fhead >= fbuf.size() / 2) {
    fbuf.erase(fbuf.begin(), fbuf.begin() + std::ptrdiff_t(fhead));
    fhead = 0;
  }
  fbuf.insert(fbuf.end(), p, p + n);
  for (size_t used; fhead < fbuf.size() && (used = parseOne()) > 0;) fhead += used;
}

size_t tPsDemuxer::parseOne() {
  const uint8_t* p = fbuf.data() + fhead;
  const size_t n = fbuf.size() - fhead;
  if (n < 4) return 0;
  if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
    size_t i = 1;
    while (i + 2 < n && !(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)) ++i;
    if (i + 2 >= n) i = n - 2;  // the last two bytes may begin a start code
    fstats.skippedBytes += i;
    return i;
  }
  const uint8_t id = p[3];
  if (id == 0xBA) {
    if (n < 5) return 0;
    size_t len = 0;
    if ((p[4] & 0xC0) == 0x40) {
      if (n < 14) return 0;
      len = 14 + (p[13] & 0x07);
    } else if ((p[4] & 0xF0) == 0x20) {
      len = 12;  // MPEG-1 pack
    } else {
      ++fstats.badPackets;
      return 4;
    }
    if (n < len) return 0;
    endUnit();
    return len;
  }
  if (id == 0xB9) return 4;  // program end
  if (id < 0xBB) {
    // An elementary start code outside any PES: not program stream.
    fstats.skippedBytes += 3;
    return 3;
  }
  if (n < 6) return 0;
  const size_t len = 6 + ((size_t(p[4]) << 8) | p[5]);
  if (n < len) return 0;
  if (id == 0xBC)
    onMap(p, len);
  else if (id >= 0xE0 && id <= 0xEF)
    onVideoPes(p, len);
  return len;
}

void tPsDemuxer::onMap(const uint8_t* p, size_t n) {
  if (n < 16) {
    ++fstats.badPackets;
    return;
  }
  const size_t info = (size_t(p[8]) << 8) | p[9];
  size_t at = 10 + info;
  if (at + 2 > n) {
    ++fstats.badPackets;
    return;
  }
  const size_t mapLen = (size_t(p[at]) << 8) | p[at + 1];
  at += 2;
  const size_t end = std::min(at + mapLen, n - 4);
  while (at + 4 <= end) {
    const uint8_t type = p[at], sid = p[at + 1];
    const size_t esInfo = (size_t(p[at + 2]) << 8) | p[at + 3];
    if (sid >= 0xE0 && sid <= 0xEF) {
      if (type == kPsStreamTypeH264) fmapped = tVideoCodec::H264;
      if (type == kPsStreamTypeH265) fmapped = tVideoCodec::H265;
    }
    at += 4 + esInfo;
  }
}

void tPsDemuxer::onVideoPes(const uint8_t* p, size_t n) {
  if (n < 9 || (p[6] & 0xC0) != 0x80 || 9 + size_t(p[8]) > n) {
    ++fstats.badPackets;
    return;
  }
  const size_t hdr = p[8];
  std::optional<uint64_t> pts;
  if ((p[7] & 0x80) && hdr >= 5) pts = getPts(p + 9);
  if (pts && fcur.pts && *fcur.pts != *pts && (!fcur.data.empty() || fcurOversize)) endUnit();
  if (pts && !fcur.pts) fcur.pts = pts;
  const uint8_t* payload = p + 9 + hdr;
  const size_t m = n - 9 - hdr;
  if (fcurOversize) return;
  if (fcur.data.size() + m > fmaxUnit) {
    fcurOversize = true;
    fcur.data = {};
    return;
  }
  fcur.data.insert(fcur.data.end(), payload, payload + m);
}

void tPsDemuxer::flush() {
  endUnit();
}

void tPsDemuxer::endUnit() {
  if (fcurOversize) ++fstats.oversizeUnits;
  if (!fcurOversize && !fcur.data.empty()) {
    if (fmapped)
      fcur.codec = *fmapped;
    else if (auto c = paramSetCodec(fcur.data.data(), fcur.data.size()))
      fcur.codec = *c;
    fcur.key = psUnitIsKey(fcur.codec, fcur.data.data(), fcur.data.size());
    ++fstats.units;
    if (fready.size() >= kMaxReady) fready.pop_front();
    const tVideoCodec codec = fcur.codec;
    fready.push_back(std::move(fcur));
    fcur = {};
    fcur.codec = codec;  // a stream without a map keeps its guess
  } else {
    const tVideoCodec codec = fcur.codec;
    fcur = {};
    fcur.codec = codec;
  }
  fcurOversize = false;
}

bool tPsDemuxer::next(tPsUnit& out) {
  if (fready.empty()) return false;
  out = std::move(fready.front());
  fready.pop_front();
  return true;
}

}  // namespace dozivo::media
