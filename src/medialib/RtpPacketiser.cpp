#include "medialib/RtpPacketiser.h"

#include <cstring>
#include <random>

#include "core/VDDefs.h"
#include "medialib/MediaFrame.h"

namespace dozivo::media {

namespace {

constexpr uint8_t kFuA = 28;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
// Offsets and lengths are 32-bit; real frames are far below this.
constexpr size_t kMaxMedia = 0x7FFFFFFF;

void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

size_t findStartCode(const uint8_t* m, size_t from, size_t len) {
  size_t i = from + 2;
  while (i < len) {
    const void* hit = std::memchr(m + i, 1, len - i);
    if (hit == nullptr) return len;
    size_t p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - m);
    if (m[p - 1] == 0 && m[p - 2] == 0) return p - 2;
    i = p + 1;
  }
  return len;
}

void tRtpFrameOut::appendWire(size_t i, const uint8_t* media, std::vector<uint8_t>& dst) const {
  const tRtpPacket& p = fpackets.at(i);
  dst.insert(dst.end(), p.head.begin(), p.head.begin() + p.headLen);
  dst.insert(dst.end(), media + p.payOff, media + p.payOff + p.payLen);
}

bool SplitAnnexB(const uint8_t* m, size_t len, std::vector<tNalSpan>& out) {
  out.clear();
  if (m == nullptr || len > kMaxMedia) return false;
  size_t sc = 0;
  if (len >= 3 && m[0] == 0 && m[1] == 0 && m[2] == 1) {
    sc = 3;
  } else if (len >= 4 && m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 1) {
    sc = 4;
  } else {
    // Not Annex B: sent as one unit after the 4 bytes a start code would take.
    if (len < 5) return false;
    out.push_back({4, static_cast<uint32_t>(len - 4)});
    return true;
  }
  if (len < sc + 1) return false;
  size_t start = sc;
  while (start < len) {
    size_t p = findStartCode(m, start, len);
    if (p >= len) {
      out.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(len - start)});
      break;
    }
    // Zeros before a start code belong to it (4-byte form, trailing zeros).
    size_t end = p;
    while (end > start && m[end - 1] == 0) --end;
    if (end > start) out.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)});
    start = p + 3;
  }
  return !out.empty();
}

void tRtpPacketiserBase::writeRtpHead(uint8_t* p, bool marker, uint32_t timestamp) {
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0x00) | kRtpPayloadType);
  putBe16(p + 2, nextSeq());
  putBe32(p + 4, timestamp);
  // The identity goes out in host (little-endian) byte order.
  p[8] = static_cast<uint8_t>(fssrc);
  p[9] = static_cast<uint8_t>(fssrc >> 8);
  p[10] = static_cast<uint8_t>(fssrc >> 16);
  p[11] = static_cast<uint8_t>(fssrc >> 24);
}

namespace {

// Appends the packets of one NAL unit. tcp selects the interleaved prefix;
// markerOnLast decides the marker of the unit's last packet.
template <typename WriteHead>
void emitNal(tRtpFrameOut& out, const uint8_t* media, tNalSpan nal, bool tcp, bool markerOnLast,
             WriteHead&& writeHead) {
  const uint8_t prefix = tcp ? 4 : 0;
  auto addPacket = [&](uint32_t off, uint32_t len, bool marker, int fuBytes, uint8_t ind, uint8_t fuh) {
    tRtpPacket& p = out.fpackets.emplace_back();
    p.rtpOffset = prefix;
    p.headLen = static_cast<uint8_t>(prefix + kRtpHeadLen + fuBytes);
    writeHead(p.head.data() + prefix, marker);
    if (tcp) {
      p.head[0] = 0x24;
      p.head[1] = 0;
      putBe16(p.head.data() + 2, static_cast<uint16_t>(kRtpHeadLen + fuBytes + len));
    }
    if (fuBytes != 0) {
      p.head[prefix + kRtpHeadLen] = ind;
      p.head[prefix + kRtpHeadLen + 1] = fuh;
    }
    p.payOff = off;
    p.payLen = len;
  };

  out.fpayloadBytes += nal.len;
  if (nal.len > cnmaxrtspsendx) {
    const uint8_t hdr = media[nal.off];
    const uint8_t ind = static_cast<uint8_t>((hdr & 0xE0) | kFuA);
    const uint8_t type = static_cast<uint8_t>(hdr & 0x1F);
    uint8_t fuh = static_cast<uint8_t>(type | 0x80);
    // The NAL header byte itself is carried by the FU indicator and header.
    uint32_t pos = nal.off + 1;
    uint32_t rest = nal.len - 1;
    while (rest > 0) {
      const bool last = rest <= cnmaxrtspsend;
      const uint32_t n = last ? rest : static_cast<uint32_t>(cnmaxrtspsend);
      if (last) fuh = static_cast<uint8_t>(type | 0x40);
      addPacket(pos, n, last && markerOnLast, 2, ind, fuh);
      fuh = type;
      pos += n;
      rest -= n;
    }
  } else {
    addPacket(nal.off, nal.len, markerOnLast, 0, 0, 0);
  }
}

}  // namespace

tRtspServerUDP::tRtspServerUDP(uint32_t ssrc) : tRtpPacketiserBase(ssrc) {}

void tRtspServerUDP::createteimemap() {
  if (Ftimestamp_increse1 >= kRtpTimestampWrap) Ftimestamp_increse1 = 0;
}

tPackStatus tRtspServerUDP::packetise(const uint8_t* media, size_t len, uint8_t frameType, tRtpFrameOut& out) {
  out.clear();
  if (frameType == kFrameAudio) return tPackStatus::SkippedAudio;
  if (!SplitAnnexB(media, len, fnals)) return tPackStatus::TooShort;
  createteimemap();
  const uint32_t ts = Ftimestamp_increse1;
  out.ftimestamp = ts;
  auto head = [&](uint8_t* p, bool marker) { writeRtpHead(p, marker, ts); };
  for (size_t k = 0; k < fnals.size(); ++k) {
    emitNal(out, media, fnals[k], false, k + 1 == fnals.size(), head);
  }
  // The marker packet closes the frame: the clock moves on.
  Ftimestamp_increse1 += kRtpFrameStep;
  return tPackStatus::Packets;
}

tRtspTcpPacketiser::tRtspTcpPacketiser(uint32_t ssrc) : tRtpPacketiserBase(ssrc) {}

void tRtspTcpPacketiser::createteimemap() {
  if (Ftimestamp_increse >= kRtpTimestampWrap)
    Ftimestamp_increse = 0;
  else
    Ftimestamp_increse += kRtpFrameStep;
}

tPackStatus tRtspTcpPacketiser::packetise(const uint8_t* media, size_t len, uint8_t frameType, tRtpFrameOut& out) {
  out.clear();
  if (frameType == kFrameAudio) return tPackStatus::SkippedAudio;
  if (!SplitAnnexB(media, len, fnals)) return tPackStatus::TooShort;
  createteimemap();
  const uint32_t ts = Ftimestamp_increse;
  out.ftimestamp = ts;
  auto head = [&](uint8_t* p, bool marker) { writeRtpHead(p, marker, ts); };
  for (size_t k = 0; k < fnals.size(); ++k) {
    const uint8_t type = static_cast<uint8_t>(media[fnals[k].off] & 0x1F);
    const bool paramSet = type == kNalSps || type == kNalPps;
    emitNal(out, media, fnals[k], true, k + 1 == fnals.size() && !paramSet, head);
  }
  return tPackStatus::Packets;
}

void tRtpTcpLayout::build(const uint8_t* media, size_t len, uint8_t frameType) {
  fheads.clear();
  fparts.clear();
  fpayloadBytes = 0;
  fstatus = fzero.packetise(media, len, frameType);
  if (fstatus != tPackStatus::Packets) return;
  const tRtpFrameOut& out = fzero.lastFrame();
  fpayloadBytes = out.fpayloadBytes;
  for (const tRtpPacket& p : out.fpackets) {
    tPart part;
    part.headOff = static_cast<uint32_t>(fheads.size());
    part.headLen = p.headLen;
    part.payOff = p.payOff;
    part.payLen = p.payLen;
    fheads.insert(fheads.end(), p.head.begin(), p.head.begin() + p.headLen);
    // Only the per-player fields differ from packetise's heads.
    std::memset(fheads.data() + part.headOff + p.rtpOffset + 2, 0, kRtpHeadLen - 2);
    fparts.push_back(part);
  }
}

tPackStatus tRtspTcpPacketiser::stamp(const tRtpTcpLayout& l, uint8_t* heads) {
  if (l.fstatus != tPackStatus::Packets) return l.fstatus;
  createteimemap();
  const uint32_t ts = Ftimestamp_increse;
  if (!l.fheads.empty()) std::memcpy(heads, l.fheads.data(), l.fheads.size());
  for (const auto& part : l.fparts) {
    uint8_t* p = heads + part.headOff + 4;
    putBe16(p + 2, nextSeq());
    putBe32(p + 4, ts);
    p[8] = static_cast<uint8_t>(fssrc);
    p[9] = static_cast<uint8_t>(fssrc >> 8);
    p[10] = static_cast<uint8_t>(fssrc >> 16);
    p[11] = static_cast<uint8_t>(fssrc >> 24);
  }
  return tPackStatus::Packets;
}

uint32_t NewRtpSsrc() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  uint32_t v = 0;
  while (v == 0) v = static_cast<uint32_t>(gen());
  return v;
}

}  // namespace dozivo::media
