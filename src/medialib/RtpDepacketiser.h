// RTP packets of one H.264 or H.265 video stream in, access units out: each
// unit is Annex-B (every NAL unit behind a 00 00 00 01 start code), ready for
// the live fan-out.
//
// Payload forms: H.264 single NAL, STAP-A and FU-A; H.265 single NAL,
// aggregation packets (AP) and fragmentation units (FU), without DONL (the
// streams we pull are not interleaved). A unit ends at the marker bit or when
// the timestamp changes. A sequence gap, a fragment without its start or a
// start inside an open fragment damages the unit: it is dropped whole and
// counted, never handed on half made.
//
// Parameter sets: the last SPS/PPS (and VPS) seen, in band or from the SDP,
// are kept and put in front of every key frame that lacks them, so a viewer
// that joins at any key frame can decode.
//
// A unit is bounded (maxUnitBytes); a longer one is dropped, counted, and
// told through the log route at most once every 10 s.
//
// Pure code: no I/O, no locks; one depacketiser belongs to one stream and is
// fed by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "medialib/VideoCodec.h"

namespace dozivo::media {

inline constexpr size_t kMaxAccessUnitBytes = size_t(4) << 20;

struct tAccessUnit {
  tVideoCodec codec = tVideoCodec::H264;
  bool key = false;           // carries an IDR (H.264) or IRAP (H.265) picture
  uint32_t rtpTime = 0;       // 90 kHz RTP timestamp of the unit
  std::vector<uint8_t> data;  // Annex-B, 4-byte start codes
};

struct tDepackCounters {
  uint64_t packets = 0;    // RTP packets taken
  uint64_t units = 0;      // access units handed on
  uint64_t gaps = 0;       // sequence gaps seen (lost packets)
  uint64_t damaged = 0;    // units dropped for a gap or a broken fragment
  uint64_t oversize = 0;   // units dropped for their size
  uint64_t malformed = 0;  // packets that were not RTP or not a known payload
};

class tRtpDepacketiser {
 public:
  using tLog = std::function<void(const std::string&)>;
  using tNowMs = std::function<int64_t()>;

  explicit tRtpDepacketiser(tVideoCodec codec, size_t maxUnitBytes = kMaxAccessUnitBytes);

  // Log route for the size drops (none: silent); clock for their rate limit
  // (steady clock when empty).
  void setLog(tLog log, tNowMs nowMs = {});

  // A parameter set from out of band (the SDP), start code not included.
  void addParamSet(const uint8_t* nal, size_t n);

  // One RTP packet (12-byte header included). Completed units are appended
  // to out.
  void push(const uint8_t* pkt, size_t n, std::vector<tAccessUnit>& out);
  // Hands on the unit in progress (end of stream).
  void flush(std::vector<tAccessUnit>& out);

  tVideoCodec codec() const { return fcodec; }
  const tDepackCounters& counters() const { return fcount; }
  const std::vector<uint8_t>& sps() const { return fsps; }
  const std::vector<uint8_t>& pps() const { return fpps; }
  const std::vector<uint8_t>& vps() const { return fvps; }

 private:
  void appendNal(const uint8_t* nal, size_t n);
  void appendRaw(const uint8_t* p, size_t n);
  void startNal();
  void finishUnit(std::vector<tAccessUnit>& out);
  void damage();
  void noteParamSet(const uint8_t* nal, size_t n);
  void aggregate(const uint8_t* p, size_t n, size_t from, size_t minLen);
  void fragment(uint8_t fu, const uint8_t* hdr, size_t hdrLen, const uint8_t* body, size_t bodyLen);
  void payload264(const uint8_t* p, size_t n);
  void payload265(const uint8_t* p, size_t n);
  void tooLong();

  tVideoCodec fcodec;
  size_t fmax;
  tLog flog;
  tNowMs fnowMs;
  int64_t flastLogMs = 0;
  bool flogged = false;

  bool fhaveSeq = false;
  uint16_t flastSeq = 0;
  bool fopen = false;    // a unit is in progress
  uint32_t ftime = 0;    // its timestamp
  bool fbroken = false;  // it lost a packet
  bool fover = false;    // it outgrew the bound
  bool finFu = false;    // a fragmented NAL unit is open
  size_t ffuStart = 0;   // where its bytes start in fcur
  std::vector<uint8_t> fcur;
  std::vector<size_t> fnalOffs;  // where each NAL unit's start code is in fcur
  std::vector<uint8_t> fsps, fpps, fvps;
  tDepackCounters fcount;
};

// The parameter sets an SDP fmtp line carries: H.264 sprop-parameter-sets
// (comma-separated base64), H.265 sprop-vps / sprop-sps / sprop-pps. Bad
// base64 items are skipped.
std::vector<std::vector<uint8_t>> spropParamSets(std::string_view fmtp);

// Standard base64 (padding optional); nullopt on a character outside it.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view s);

}  // namespace dozivo::media
