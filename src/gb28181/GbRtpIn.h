// The media a national-standard device sends us, as read off the wire: RTP
// (RFC 3550) packets in, access units out. The packets pass a small reorder
// window (kGbReorderPackets packets or kGbReorderMs, whichever ends first;
// a packet still missing then is a gap), and their payload is either an
// MPEG program stream (the standard's PS, one frame per RTP timestamp, the
// marker on its last packet) fed to medialib's demuxer, or H.264 in RFC
// 6184 packets (a device that answered payload 98 only) fed to medialib's
// depacketiser. A frame that lost a packet is dropped whole and counted.
//
// Pure code: no I/O, no locks, no clock of its own (the caller passes the
// time); one reader belongs to one session and is fed by one thread at a
// time. Every length is checked against the packet's own size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "medialib/PsMux.h"
#include "medialib/RtpDepacketiser.h"

namespace dozivo::gb {

inline constexpr size_t kGbReorderPackets = 32;
inline constexpr int64_t kGbReorderMs = 100;
// A packet this far behind is late; further behind, the numbering jumped.
inline constexpr size_t kGbMaxLate = 1000;

// An RTP packet's fixed header and where its payload is (CSRCs, the header
// extension and the padding left out).
struct tGbRtpView {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t payloadAt = 0, payloadLen = 0;
};
// nullopt with the reason when the bytes are no RTP version 2 packet or a
// length inside runs past its end.
std::optional<tGbRtpView> parseGbRtp(const uint8_t* p, size_t n, std::string& why);

struct tGbRtpInCounters {
  uint64_t packets = 0;    // taken (our payload type, readable)
  uint64_t malformed = 0;  // not RTP, or another payload type
  uint64_t late = 0;       // behind the window (duplicates, too late)
  uint64_t gaps = 0;       // packets given up as lost
  uint64_t damaged = 0;    // frames dropped for a lost packet
  uint64_t oversize = 0;   // units dropped for their size
};

class tGbRtpIn {
 public:
  // payloadType: the one the answer chose; ps: it carries PS, else H.264.
  tGbRtpIn(uint8_t payloadType, bool ps, size_t maxUnitBytes = media::kMaxAccessUnitBytes);

  // One packet (header included) that arrived at nowMs; units completed
  // are appended to out.
  void push(const uint8_t* p, size_t n, int64_t nowMs, std::vector<media::tAccessUnit>& out);
  // Gives up packets missing for kGbReorderMs (call a few times a second).
  void tick(int64_t nowMs, std::vector<media::tAccessUnit>& out);
  const tGbRtpInCounters& counters() const { return fcount; }

 private:
  struct tSlot {
    bool used = false;
    uint16_t seq = 0;
    int64_t atMs = 0;
    std::vector<uint8_t> bytes;
  };
  void release(const std::vector<uint8_t>& pkt, std::vector<media::tAccessUnit>& out);
  void drain(std::vector<media::tAccessUnit>& out);
  void skipTo(uint16_t seq, std::vector<media::tAccessUnit>& out);
  std::optional<uint16_t> oldestHeld(int64_t& atMs) const;
  void endFrame(std::vector<media::tAccessUnit>& out);
  void lost();

  const uint8_t fpt;
  const bool fps;
  const size_t fmax;
  bool fstarted = false;
  bool fwarm = false;  // the first packets: held, none released yet
  uint16_t fnext = 0;  // the sequence number released next
  size_t fheld = 0;
  std::array<tSlot, kGbReorderPackets> fslots{};
  tGbRtpInCounters fcount;

  // PS: the frame being gathered.
  std::unique_ptr<media::tPsDemuxer> fdemux;
  bool fframeOpen = false;
  uint32_t fframeTime = 0;
  bool fframeDamaged = false;
  uint64_t foversizeBase = 0;                // of the demuxers before this one
  std::optional<media::tVideoCodec> fcodec;  // the last map's, kept over a demuxer restart
  // H.264: RFC 6184.
  std::unique_ptr<media::tRtpDepacketiser> fdepack;
  std::vector<media::tAccessUnit> fscratch;
};

}  // namespace dozivo::gb
