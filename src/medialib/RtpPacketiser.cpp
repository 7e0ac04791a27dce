/*
 * Turns one Annex-B video frame into RTP packets for UDP or for interleaved RTSP-over-TCP sending.
 * Each packet is recorded as a prebuilt head plus an offset and length into the caller's media.
 * SplitAnnexB first cuts the frame into NAL unit spans; emitNal then makes one packet for each
 * short unit or a run of fragmentation packets for each long one. writeRtpHead fills each RTP
 * header from the shared sequence counter, the SSRC and the frame's timestamp. The two packetisers
 * differ in when their frame clock advances and where the marker goes, and tRtpTcpLayout splits a
 * frame once with zeroed per-player fields for stamp to fill.
 */
#include "medialib/RtpPacketiser.h"

#include <cstring>
#include <random>

#include "core/VDDefs.h"
#include "medialib/MediaFrame.h"

namespace dozivo::media {

namespace {

// H.264 NAL types: 28 is the FU-A fragmentation type, 7 and 8 are SPS and PPS.
constexpr uint8_t kFuA = 28;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
// Offsets and lengths are 32-bit; real frames are far below this.
constexpr size_t kMaxMedia = 0x7FFFFFFF;

// Big-endian (network order) writers for RTP header fields.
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
  // The search starts two bytes in so the two bytes before any 01 found lie at or after from;
  // memchr jumps between candidate 01 bytes, and a 01 not preceded by two zeros resumes the search
  // just past it.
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

// A packet on the wire is its head (prefix, RTP header, fragmentation bytes) followed by its
// payload slice; at() throws std::out_of_range for a bad index.
void tRtpFrameOut::appendWire(size_t i, const uint8_t* media, std::vector<uint8_t>& dst) const {
  const tRtpPacket& p = fpackets.at(i);
  dst.insert(dst.end(), p.head.begin(), p.head.begin() + p.headLen);
  dst.insert(dst.end(), media + p.payOff, media + p.payOff + p.payLen);
}

bool SplitAnnexB(const uint8_t* m, size_t len, std::vector<tNalSpan>& out) {
  out.clear();
  if (m == nullptr || len > kMaxMedia) return false;
  size_t sc = 0;
  // The 3-byte form is tested first; the 4-byte form 00 00 00 01 fails it at m[2] and is caught by
  // the second test.
  if (len >= 3 && m[0] == 0 && m[1] == 0 && m[2] == 1) {
    sc = 3;
  } else if (len >= 4 && m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 1) {
    sc = 4;
  } else {
    // Not Annex B: sent as one unit after the 4 bytes a start code would take.
    if (len < 5) return false;
    // Example: 10 bytes without a start code yield the single span {4, 6}.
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
  // Also false when every unit was empty, as with media of start codes only (00 00 01 00 00 01).
  return !out.empty();
}

void tRtpPacketiserBase::writeRtpHead(uint8_t* p, bool marker, uint32_t timestamp) {
  // 0x80 is version 2 with no padding, extension or CSRCs; the marker bit shares byte 1 with the
  // payload type, and each call consumes one sequence number.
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
void emitNal(tRtpFrameOut& out, const uint8_t* media, tNalSpan nal, bool tcp, bool markerOnLast, tVideoCodec codec,
             WriteHead&& writeHead) {
  // Over TCP each head begins with the 4-byte interleaved prefix, so the RTP header sits at offset
  // 4.
  const uint8_t prefix = tcp ? 4 : 0;
  auto addPacket = [&](uint32_t off, uint32_t len, bool marker, const uint8_t* fu, int fuBytes) {
    tRtpPacket& p = out.fpackets.emplace_back();
    p.rtpOffset = prefix;
    p.headLen = static_cast<uint8_t>(prefix + kRtpHeadLen + fuBytes);
    writeHead(p.head.data() + prefix, marker);
    if (tcp) {
      p.head[0] = 0x24;
      p.head[1] = 0;
      // The interleaved length counts only the RTP packet: RTP header, fragmentation bytes and
      // payload, not the 4-byte prefix.
      putBe16(p.head.data() + 2, static_cast<uint16_t>(kRtpHeadLen + fuBytes + len));
    }
    for (int i = 0; i < fuBytes; ++i) p.head[prefix + kRtpHeadLen + i] = fu[i];
    p.payOff = off;
    p.payLen = len;
  };

  // The whole unit is counted, header bytes included, even when those bytes travel inside the
  // fragmentation header.
  out.fpayloadBytes += nal.len;
  const bool hevc = codec == tVideoCodec::H265 && nal.len >= 2;
  // A fragmented unit is longer than 1406 bytes while fragments hold at most 1400, so it always
  // yields at least two fragments and no fragment carries both start and end bits.
  if (nal.len <= cnmaxrtspsendx) {
    addPacket(nal.off, nal.len, markerOnLast, nullptr, 0);
    return;
  }
  // The unit's own header travels in the fragmentation bytes.
  uint8_t fu[3];
  uint8_t type;
  int fuBytes;
  uint32_t hdrLen;
  // H.265 reuses the 2-byte unit header as payload header with its type replaced, then adds an FU
  // header; H.264 keeps F and NRI in the FU indicator ahead of the FU header.
  if (hevc) {
    const uint8_t h0 = media[nal.off], h1 = media[nal.off + 1];
    type = hevcNalType(h0);
    fu[0] = static_cast<uint8_t>((h0 & 0x81) | (kHevcFu << 1));  // F and layer bit kept, type 49
    fu[1] = h1;                                                  // layer id rest, TID
    fuBytes = 3;
    hdrLen = 2;
  } else {
    const uint8_t hdr = media[nal.off];
    type = static_cast<uint8_t>(hdr & 0x1F);
    fu[0] = static_cast<uint8_t>((hdr & 0xE0) | kFuA);
    fuBytes = 2;
    hdrLen = 1;
  }
  // fuh aliases the FU header byte, rewritten per fragment: start bit 0x80 on the first, end bit
  // 0x40 on the last, bare type in between.
  uint8_t& fuh = fu[fuBytes - 1];
  fuh = static_cast<uint8_t>(type | 0x80);
  uint32_t pos = nal.off + hdrLen;
  // Example: an H.264 unit of 3001 bytes leaves 3000 after its header and goes out as fragments of
  // 1400, 1400 and 200 payload bytes.
  uint32_t rest = nal.len - hdrLen;
  while (rest > 0) {
    const bool last = rest <= cnmaxrtspsend;
    const uint32_t n = last ? rest : static_cast<uint32_t>(cnmaxrtspsend);
    if (last) fuh = static_cast<uint8_t>((fuh & 0x80) | type | 0x40);
    // Only the last fragment can carry the marker, and only when this unit ends the frame.
    addPacket(pos, n, last && markerOnLast, fu, fuBytes);
    fuh = type;
    pos += n;
    rest -= n;
  }
}

// Parameter sets (and delimiters) never end a picture on the interleaved path.
bool paramSetUnit(const uint8_t* p, tVideoCodec codec) {
  if (codec == tVideoCodec::H265) {
    const uint8_t t = hevcNalType(p[0]);
    return t == kHevcVps || t == kHevcSps || t == kHevcPps;
  }
  // H.264 types are the low 5 bits of the header byte.
  const uint8_t t = static_cast<uint8_t>(p[0] & 0x1F);
  return t == kNalSps || t == kNalPps;
}

}  // namespace

tRtspServerUDP::tRtspServerUDP(uint32_t ssrc) : tRtpPacketiserBase(ssrc) {}

void tRtspServerUDP::createteimemap() {
  // The UDP clock only wraps here; packetise advances it after the frame, so the first frame
  // carries 0.
  if (Ftimestamp_increse1 >= kRtpTimestampWrap) Ftimestamp_increse1 = 0;
}

tPackStatus tRtspServerUDP::packetise(const uint8_t* media, size_t len, uint8_t frameType, tRtpFrameOut& out) {
  out.clear();
  if (frameType == kFrameAudio) return tPackStatus::SkippedAudio;
  // The codec is observed only for frames that split; a failed split leaves the clock and sequence
  // untouched.
  if (!SplitAnnexB(media, len, fnals)) return tPackStatus::TooShort;
  const tVideoCodec codec = fsense.observe(media, len, frameType);
  createteimemap();
  // ts is fixed before the loop so every packet of the frame, fragments included, carries the same
  // timestamp.
  const uint32_t ts = Ftimestamp_increse1;
  out.ftimestamp = ts;
  auto head = [&](uint8_t* p, bool marker) { writeRtpHead(p, marker, ts); };
  for (size_t k = 0; k < fnals.size(); ++k) {
    emitNal(out, media, fnals[k], false, k + 1 == fnals.size(), codec, head);
  }
  // The marker packet closes the frame: the clock moves on.
  Ftimestamp_increse1 += kRtpFrameStep;
  return tPackStatus::Packets;
}

tRtspTcpPacketiser::tRtspTcpPacketiser(uint32_t ssrc) : tRtpPacketiserBase(ssrc) {}

void tRtspTcpPacketiser::createteimemap() {
  // The TCP clock moves before use, so the first frame gets 3600; a frame that finds the clock at
  // or past the wrap gets 0 instead of an advance.
  if (Ftimestamp_increse >= kRtpTimestampWrap)
    Ftimestamp_increse = 0;
  else
    Ftimestamp_increse += kRtpFrameStep;
}

tPackStatus tRtspTcpPacketiser::packetise(const uint8_t* media, size_t len, uint8_t frameType, tRtpFrameOut& out) {
  if (frameType == kFrameAudio) {
    out.clear();
    return tPackStatus::SkippedAudio;
  }
  // The codec comes from observing this frame; the overload below repeats the audio check for
  // callers that pass their own codec.
  return packetise(media, len, frameType, fsense.observe(media, len, frameType), out);
}

tPackStatus tRtspTcpPacketiser::packetise(const uint8_t* media, size_t len, uint8_t frameType, tVideoCodec codec,
                                          tRtpFrameOut& out) {
  out.clear();
  if (frameType == kFrameAudio) return tPackStatus::SkippedAudio;
  if (!SplitAnnexB(media, len, fnals)) return tPackStatus::TooShort;
  createteimemap();
  const uint32_t ts = Ftimestamp_increse;
  out.ftimestamp = ts;
  auto head = [&](uint8_t* p, bool marker) { writeRtpHead(p, marker, ts); };
  for (size_t k = 0; k < fnals.size(); ++k) {
    // When the last unit is a parameter set, the marker is suppressed and the frame has no marker
    // packet at all.
    const bool paramSet = paramSetUnit(media + fnals[k].off, codec);
    emitNal(out, media, fnals[k], true, k + 1 == fnals.size() && !paramSet, codec, head);
  }
  return tPackStatus::Packets;
}

void tRtpTcpLayout::build(const uint8_t* media, size_t len, uint8_t frameType, tVideoCodec codec) {
  fheads.clear();
  fparts.clear();
  fpayloadBytes = 0;
  // fzero has SSRC 0 and its own sequence and clock; those fields are zeroed below, so only the
  // shape of the packets is kept.
  tRtpFrameOut& out = fzeroOut;
  fstatus = fzero.packetise(media, len, frameType, codec, out);
  if (fstatus != tPackStatus::Packets) return;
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
  // One clock step per frame, as packetise takes, so stamped and packetised frames share one
  // timeline.
  createteimemap();
  const uint32_t ts = Ftimestamp_increse;
  if (!l.fheads.empty()) std::memcpy(heads, l.fheads.data(), l.fheads.size());
  for (const auto& part : l.fparts) {
    // The +4 skips the interleaved prefix, since every layout head comes from the TCP path.
    uint8_t* p = heads + part.headOff + 4;
    // Sequence numbers are taken in part order, one per packet, as packetise takes them.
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
  // One generator per thread, seeded once from random_device; a drawn zero is drawn again.
  static thread_local std::mt19937 gen{std::random_device{}()};
  uint32_t v = 0;
  while (v == 0) v = static_cast<uint32_t>(gen());
  return v;
}

}  // namespace dozivo::media
