/*
 * Packs one video frame per call into 188-byte transport packets in a reused output buffer. pack
 * clears the output and, on a key frame, updates the codec flag from keyFrameCodec. On key frames
 * and the first frame it writes PAT and PMT through writePsi, then writePes wraps the frame in one
 * PES timed by the frame count. Continuity counters, codec flag and frame count persist across
 * calls, so frames must go through one instance in order.
 */
#include "medialib/tspack/TsMuxer.h"

#include <array>
#include <cstring>

namespace vdtspack {

namespace {

constexpr size_t kTsPacket = 188;
constexpr uint8_t kStreamTypeH264 = 0x1B;
constexpr uint8_t kStreamTypeH265 = 0x24;

// MSB-first table for Crc32Mpeg, built once on first use.
const std::array<uint32_t, 256>& crcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// Writes a 33-bit timestamp as 3, 15 and 15 bits, each group followed by a marker bit of 1.
// Example: prefix 2 and pts 126000 give 21 00 07 D8 61.
void putPts(uint8_t* p, uint8_t prefix, uint64_t pts) {
  p[0] = static_cast<uint8_t>((prefix << 4) | ((pts >> 29) & 0x0E) | 1);
  p[1] = static_cast<uint8_t>(pts >> 22);
  p[2] = static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1);
  p[3] = static_cast<uint8_t>(pts >> 7);
  p[4] = static_cast<uint8_t>(((pts << 1) & 0xFE) | 1);
}

// 33-bit PCR base in four bytes plus the top bit of the fifth, then six reserved one bits and a
// zero 9-bit extension.
void putPcr(uint8_t* p, uint64_t base) {
  p[0] = static_cast<uint8_t>(base >> 25);
  p[1] = static_cast<uint8_t>(base >> 17);
  p[2] = static_cast<uint8_t>(base >> 9);
  p[3] = static_cast<uint8_t>(base >> 1);
  p[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E);  // extension 0
  p[5] = 0;
}

// Offset of the first NAL header after a leading start code, or 0.
size_t firstNal(const uint8_t* in, size_t len) {
  if (len >= 4 && in[0] == 0 && in[1] == 0 && in[2] == 1) return 3;
  if (len >= 5 && in[0] == 0 && in[1] == 0 && in[2] == 0 && in[3] == 1) return 4;
  return 0;
}

// Whether the frame starts with an access unit delimiter of its codec.
bool startsWithAud(const uint8_t* in, size_t len, bool hevc) {
  const size_t h = firstNal(in, len);
  if (h == 0) return false;
  return hevc ? ((in[h] >> 1) & 0x3F) == 35 : (in[h] & 0x1F) == 9;
}

// The codec a key frame's parameter sets show: 1 H.265 (a VPS header,
// 40 01), 0 H.264 (an SPS), -1 neither.
int keyFrameCodec(const uint8_t* in, size_t len) {
  // i + 4 < len keeps both header bytes in range; the first start code whose unit passes either
  // test decides, so a frame with both sets gives the earlier one's codec.
  for (size_t i = 0; i + 4 < len; ++i) {
    if (in[i] != 0 || in[i + 1] != 0 || in[i + 2] != 1) continue;
    const uint8_t b0 = in[i + 3], b1 = in[i + 4];
    if (b0 == 0x40 && b1 == 0x01) return 1;
    if ((b0 & 0x9F) == 0x07 && (b0 & 0x60) != 0) return 0;
    // With the loop's own increment the scan resumes right after the start code; a 4-byte start
    // code is found one byte in.
    i += 2;
  }
  return -1;
}

}  // namespace

uint32_t Crc32Mpeg(const uint8_t* p, size_t len) {
  const auto& t = crcTable();
  uint32_t crc = 0xFFFFFFFFu;
  // Initial value all ones and no final inversion; callers store the result big-endian after the
  // section.
  for (size_t i = 0; i < len; ++i) crc = (crc << 8) ^ t[((crc >> 24) ^ p[i]) & 0xFF];
  return crc;
}

void tTsMuxer::writePsi(uint16_t pid, uint8_t& cc, const uint8_t* section, size_t len) {
  size_t at = fout.size();
  // The section is followed by 0xFF stuffing; the 16- and 21-byte sections here fit the 183 bytes
  // after header and pointer field.
  fout.resize(at + kTsPacket, 0xFF);
  uint8_t* p = fout.data() + at;
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(0x40 | ((pid >> 8) & 0x1F));  // payload unit start
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(0x10 | cc);
  cc = static_cast<uint8_t>((cc + 1) & 0x0F);
  p[4] = 0;  // pointer field
  std::memcpy(p + 5, section, len);
}

void tTsMuxer::writePat() {
  uint8_t s[16];
  s[0] = 0x00;  // table id
  s[1] = 0xB0;  // section syntax, length high bits
  // Bytes after this field: 5 of header, 4 of program entry, 4 of CRC.
  s[2] = 13;    // section length
  s[3] = 0x00;
  s[4] = 0x01;  // transport stream id
  s[5] = 0xC1;  // version 0, current
  s[6] = 0x00;
  s[7] = 0x00;
  s[8] = static_cast<uint8_t>(kProgramNumber >> 8);
  s[9] = static_cast<uint8_t>(kProgramNumber);
  s[10] = static_cast<uint8_t>(0xE0 | (kPmtPid >> 8));
  s[11] = static_cast<uint8_t>(kPmtPid);
  uint32_t crc = Crc32Mpeg(s, 12);
  s[12] = static_cast<uint8_t>(crc >> 24);
  s[13] = static_cast<uint8_t>(crc >> 16);
  s[14] = static_cast<uint8_t>(crc >> 8);
  s[15] = static_cast<uint8_t>(crc);
  writePsi(0, fccPat, s, sizeof s);
}

void tTsMuxer::writePmt() {
  uint8_t s[21];
  s[0] = 0x02;
  s[1] = 0xB0;
  // 9 bytes of header and PCR PID, 5 of stream entry, 4 of CRC.
  s[2] = 18;
  s[3] = static_cast<uint8_t>(kProgramNumber >> 8);
  s[4] = static_cast<uint8_t>(kProgramNumber);
  s[5] = 0xC1;
  s[6] = 0x00;
  s[7] = 0x00;
  s[8] = static_cast<uint8_t>(0xE0 | (kVideoPid >> 8));  // PCR PID
  s[9] = static_cast<uint8_t>(kVideoPid);
  s[10] = 0xF0;  // program info length 0
  s[11] = 0x00;
  // Follows the codec that pack last set from a key frame.
  s[12] = fhevc ? kStreamTypeH265 : kStreamTypeH264;
  s[13] = static_cast<uint8_t>(0xE0 | (kVideoPid >> 8));
  s[14] = static_cast<uint8_t>(kVideoPid);
  s[15] = 0xF0;  // ES info length 0
  s[16] = 0x00;
  uint32_t crc = Crc32Mpeg(s, 17);
  s[17] = static_cast<uint8_t>(crc >> 24);
  s[18] = static_cast<uint8_t>(crc >> 16);
  s[19] = static_cast<uint8_t>(crc >> 8);
  s[20] = static_cast<uint8_t>(crc);
  writePsi(kPmtPid, fccPmt, s, sizeof s);
}

void tTsMuxer::writePes(const uint8_t* in, size_t len, bool key, bool addAud) {
  // Example: frame 10 has pts 126000 + 36000 = 162000 and PCR 99000; both wrap at 33 bits.
  const uint64_t pts = (kPtsStart + fframes * kPtsStep) & 0x1FFFFFFFFull;
  const uint64_t pcr = (pts - kPcrLead) & 0x1FFFFFFFFull;

  // PES head (+ access unit delimiter when the frame has none), then the frame.
  uint8_t head[24];
  size_t hl = 0;
  head[hl++] = 0x00;
  head[hl++] = 0x00;
  head[hl++] = 0x01;
  head[hl++] = 0xE0;  // video stream 0
  head[hl++] = 0x00;  // length 0: unbounded, allowed for video in TS
  head[hl++] = 0x00;
  head[hl++] = 0x84;  // data alignment
  head[hl++] = 0x80;  // PTS only
  head[hl++] = 0x05;
  putPts(head + hl, 0x2, pts);
  hl += 5;
  if (addAud && fhevc) {
    const uint8_t aud[7] = {0x00, 0x00, 0x00, 0x01, 0x46, 0x01, 0x50};  // type 35, any picture type
    std::memcpy(head + hl, aud, sizeof aud);
    hl += sizeof aud;
  } else if (addAud) {
    const uint8_t aud[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
    std::memcpy(head + hl, aud, sizeof aud);
    hl += sizeof aud;
  }

  size_t total = hl + len;
  size_t done = 0;
  bool first = true;
  while (done < total) {
    const size_t remaining = total - done;
    // First packet: a length byte, a flags byte and 6 PCR bytes leave 176 payload bytes.
    size_t afBody = first ? 7 : 0;  // flags + PCR on the first packet
    bool af = first;
    size_t space = 184 - (af ? 1 + afBody : 0);
    // The last packet is padded with adaptation-field stuffing. With 100 bytes left in a later
    // packet the field has length 83, flags plus 82 stuffing (4+1+83+100 = 188). 183 left gives
    // only a zero length byte, and 50 left in a first packet gives length 133.
    if (remaining < space) {
      size_t deficit = space - remaining;
      if (!af) {
        af = true;
        afBody = 0;
        deficit -= 1;  // the length byte
        if (deficit > 0) {
          afBody = 1;  // flags byte
          deficit -= 1;
        }
      }
      afBody += deficit;  // stuffing
      space = remaining;
    }

    size_t at = fout.size();
    fout.resize(at + kTsPacket);
    uint8_t* p = fout.data() + at;
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((first ? 0x40 : 0x00) | ((kVideoPid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(kVideoPid);
    p[3] = static_cast<uint8_t>((af ? 0x30 : 0x10) | fccVideo);
    fccVideo = static_cast<uint8_t>((fccVideo + 1) & 0x0F);
    size_t q = 4;
    if (af) {
      p[q++] = static_cast<uint8_t>(afBody);
      if (afBody > 0) {
        size_t afEnd = q + afBody;
        uint8_t flags = 0;
        if (first) flags |= 0x10;         // PCR
        if (first && key) flags |= 0x40;  // random access point
        p[q++] = flags;
        if (first) {
          putPcr(p + q, pcr);
          q += 6;
        }
        while (q < afEnd) p[q++] = 0xFF;
      }
    }
    // Payload: the rest of the head, then frame bytes.
    size_t n = space;
    while (n > 0) {
      if (done < hl) {
        size_t k = hl - done < n ? hl - done : n;
        std::memcpy(p + q, head + done, k);
        q += k;
        done += k;
        n -= k;
      } else {
        std::memcpy(p + q, in + (done - hl), n);
        q += n;
        done += n;
        n = 0;
      }
    }
    first = false;
  }
}

bool tTsMuxer::pack(const uint8_t* in, size_t len, int frameType) {
  fout.clear();
  // Output is already cleared, so these give an empty buffer and success.
  if (frameType == 1 || frameType == 7) return true;  // stream head, audio: nothing
  if (frameType < 2 || frameType > 6) return false;
  if (in == nullptr || len == 0 || len > kMaxInput) return false;
  const bool key = frameType == 2;
  if (key) {
    const int codec = keyFrameCodec(in, len);
    // A key frame with no recognisable set keeps the previous codec.
    if (codec >= 0) fhevc = codec == 1;
  }
  // Tables repeat on every key frame, so a stream cut at a key frame starts with them, and the PMT
  // carries the codec just set.
  if (key || fframes == 0) {
    writePat();
    writePmt();
  }
  // The delimiter test uses the codec just updated, so a switching key frame gets a delimiter of
  // the new codec.
  writePes(in, len, key, !startsWithAud(in, len, fhevc));
  ++fframes;
  return true;
}

}  // namespace vdtspack
