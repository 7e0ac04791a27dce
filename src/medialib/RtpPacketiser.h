// RTP packetisers of the live video path: one H.264 or H.265 media frame
// (Annex B) in, the RTP packets of that frame out, with no sockets involved.
// H.265 units longer than one packet are cut into fragmentation units with
// their two-byte payload header (type 49) and the one-byte FU header.
// Each packetiser tells the codec of its stream from the key frames it is
// given (tCodecSense); the interleaved layout is told the codec.
//
// Output is gather-friendly: each packet is a small header (kept inside the
// packet record) plus an (offset, length) view into the caller's media bytes,
// so a sender hands {head, media + off} to writev/sendmmsg without copying
// the payload. Packet records live in a vector that is reused from frame to
// frame, so the hot path allocates only until the vector has grown to the
// largest frame seen.
//
// Threads: a packetiser is fed by one sending thread at a time (the
// connection sends one frame at a time); it has no lock of its own. A packet
// list stays valid until the next call that fills the same list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/VDDefs.h"
#include "medialib/VideoCodec.h"

namespace dozivo::media {

// Largest NAL unit sent whole; longer ones are cut into fragments (H.264
// FU-A, H.265 FU) of at most cnmaxrtspsend bytes.
inline constexpr size_t cnmaxrtspsendx = 1406;
inline constexpr size_t cnmaxrtspsend = 1400;

inline constexpr size_t kRtpHeadLen = 12;
inline constexpr size_t kRtspTcpHeadLen = 16;  // '$', channel, length, RTP header
inline constexpr uint8_t kRtpPayloadType = 96;
inline constexpr uint32_t kRtpFrameStep = 3600;  // one frame at 25 fps, 90 kHz clock
inline constexpr uint32_t kRtpTimestampWrap = 0xFFFF0000u;

struct tRtpPacket {
  // Interleaved prefix (TCP only), RTP header, the fragmentation bytes
  // (H.264: FU indicator + FU header; H.265: payload header + FU header).
  std::array<uint8_t, kRtspTcpHeadLen + 3> head{};
  uint8_t headLen = 0;
  uint8_t rtpOffset = 0;  // where the 12-byte RTP header starts inside head
  uint32_t payOff = 0;    // payload offset in the media bytes given to packetise
  uint32_t payLen = 0;

  size_t size() const { return headLen + static_cast<size_t>(payLen); }
  const uint8_t* rtpHeader() const { return head.data() + rtpOffset; }
};

enum class tPackStatus : uint8_t {
  Packets,       // out holds at least one packet
  SkippedAudio,  // audio frame: nothing to send, the send counts as done
  TooShort,      // shorter than its start code + 1 byte: dropped, caller logs
};

struct tRtpFrameOut {
  std::vector<tRtpPacket> fpackets;
  uint32_t fpayloadBytes = 0;  // sum of the NAL unit lengths (byte count of accounting)
  uint32_t ftimestamp = 0;     // RTP timestamp carried by every packet of the frame

  void clear() {
    fpackets.clear();
    fpayloadBytes = 0;
    ftimestamp = 0;
  }
  // Copies packet i as it goes on the wire (tests, fallback senders).
  void appendWire(size_t i, const uint8_t* media, std::vector<uint8_t>& dst) const;
};

// Splits Annex-B media into NAL units (offset/length into media). A leading
// 00 00 01 or 00 00 00 01 is required for splitting; media without one is
// reported as a single unit after skipping 4 bytes. Zero bytes that precede a
// following start code are not part of the unit before it; empty units are
// skipped. Returns false when the media is shorter than its start code + 1.
struct tNalSpan {
  uint32_t off = 0;
  uint32_t len = 0;
};
bool SplitAnnexB(const uint8_t* media, size_t len, std::vector<tNalSpan>& out);
// Position of the next 00 00 01 at or after from (its first zero), or len.
size_t findStartCode(const uint8_t* m, size_t from, size_t len);

// Shared numbering of both packetisers.
class tRtpPacketiserBase {
 public:
  explicit tRtpPacketiserBase(uint32_t ssrc) : fssrc(ssrc) {}

  // State named as in the data model; public so that owners can inspect it.
  uint16_t fsq = 0;                  // last sequence number used
  uint32_t Ftimestamp_increse = 0;   // TCP frame clock
  uint32_t Ftimestamp_increse1 = 0;  // UDP frame clock

  uint32_t ssrc() const { return fssrc; }
  // An RTSP handler restarts the sequence when its connection is reused.
  void resetSequence() { fsq = 0; }
  // The codec of the stream as its key frames have shown it so far.
  tCodecSense& sense() { return fsense; }

 protected:
  uint16_t nextSeq() {
    fsq = fsq == 0xFFFF ? 0 : static_cast<uint16_t>(fsq + 1);
    return fsq;
  }
  // Writes the 12-byte RTP header (SSRC in host = little-endian byte order).
  void writeRtpHead(uint8_t* p, bool marker, uint32_t timestamp);

  uint32_t fssrc;
  tCodecSense fsense;
  std::vector<tNalSpan> fnals;  // reused per frame
  tRtpFrameOut fout;            // reused per frame
};

// RTP over UDP (outputs to SIP platforms, RTSP-over-UDP players, decoders).
// Timestamp: Ftimestamp_increse1, first frame 0, advanced by 3600 after the
// packet carrying the marker. Marker on the last packet of the frame.
class tRtspServerUDP : public tRtpPacketiserBase {
 public:
  explicit tRtspServerUDP(uint32_t ssrc);

  tPackStatus packetise(const uint8_t* media, size_t len, uint8_t frameType, tRtpFrameOut& out);
  // Same, into the packetiser's own list (valid until the next call).
  tPackStatus packetise(const uint8_t* media, size_t len, uint8_t frameType) {
    return packetise(media, len, frameType, fout);
  }
  const tRtpFrameOut& lastFrame() const { return fout; }

  // Frame start.
  void createteimemap();
};

struct tRtpTcpLayout;

// RTP interleaved in an RTSP TCP connection ('$', channel 0, length, RTP).
// Timestamp: Ftimestamp_increse, advanced by 3600 at every frame start, so the
// first frame carries 3600. Marker on the last packet of the frame, never on
// a sequence or picture parameter set.
class tRtspTcpPacketiser : public tRtpPacketiserBase {
 public:
  explicit tRtspTcpPacketiser(uint32_t ssrc);

  tPackStatus packetise(const uint8_t* media, size_t len, uint8_t frameType, tRtpFrameOut& out);
  tPackStatus packetise(const uint8_t* media, size_t len, uint8_t frameType) {
    return packetise(media, len, frameType, fout);
  }
  // The same for a codec the caller has decided.
  tPackStatus packetise(const uint8_t* media, size_t len, uint8_t frameType, tVideoCodec codec, tRtpFrameOut& out);
  const tRtpFrameOut& lastFrame() const { return fout; }
  // This player's packets of a frame laid out once: heads (l.fheads.size()
  // bytes) receives the layout's heads with this packetiser's sequence
  // numbers, timestamp and SSRC, byte for byte what packetise would make,
  // and the numbering moves on as it would. Nothing is written or counted
  // unless the status is Packets.
  tPackStatus stamp(const tRtpTcpLayout& l, uint8_t* heads);

  void createteimemap();
};

// The interleaved packets of one frame without what differs from player to
// player (sequence number, timestamp, SSRC: left zero in fheads). Made once
// per frame and stamped for each player (tRtspTcpPacketiser::stamp), so the
// frame is split once however many players get it.
struct tRtpTcpLayout {
  tPackStatus fstatus = tPackStatus::TooShort;
  std::vector<uint8_t> fheads;  // every packet's head, back to back
  struct tPart {
    uint32_t headOff = 0;  // into fheads; the RTP header starts 4 bytes later
    uint8_t headLen = 0;
    uint32_t payOff = 0;  // payload in the media bytes
    uint32_t payLen = 0;
  };
  std::vector<tPart> fparts;
  uint32_t fpayloadBytes = 0;

  // Splits the media (as tRtspTcpPacketiser::packetise does for codec).
  void build(const uint8_t* media, size_t len, uint8_t frameType, tVideoCodec codec = tVideoCodec::H264);

 private:
  tRtspTcpPacketiser fzero{0};  // its heads carry zeros where stamp writes
  tRtpFrameOut fzeroOut;
};

// A 32-bit identity for a new packetiser (random; never 0).
uint32_t NewRtpSsrc();

}  // namespace dozivo::media
