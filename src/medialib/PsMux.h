// MPEG program stream (ISO/IEC 13818-1) for video over SIP to national-
// standard platforms and from national-standard devices: a muxer that wraps
// one access unit in a pack, and an incremental demuxer that gives the
// access units back.
//
// Muxer form, one pack per access unit: pack header (no stuffing); on a key
// frame the system header and the program stream map; then the unit in PES
// packets of at most kPsMaxPesPayload bytes, the first with the PTS and the
// data-alignment flag. The system clock reference is the PTS.
//
// Demuxer: bytes in any split; packs, system headers, maps, padding and
// non-video PES are parsed and skipped; the video PES payloads are joined
// into access units. A unit ends at the next pack header, at a PES with
// another PTS, or at flush() (the RTP marker). The stream type of the map
// names the codec (H.264 0x1B, H.265 0x24); without a map the parameter
// sets decide. Bytes that are not a start code are skipped to the next one
// and counted; sizes are bounded.
//
// Threads: both are plain objects used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "medialib/VideoCodec.h"

namespace dozivo::media {

inline constexpr size_t kPsMaxPesPayload = 65496;  // 65535 - 3 - 5 - a little
inline constexpr uint8_t kPsStreamTypeH264 = 0x1B;
inline constexpr uint8_t kPsStreamTypeH265 = 0x24;
inline constexpr uint8_t kPsStreamTypeG711A = 0x90;
inline constexpr uint8_t kPsVideoStreamId = 0xE0;

// CRC-32/MPEG-2 (the map's CRC).
uint32_t psCrc32(const uint8_t* p, size_t n);

class tPsMuxer {
 public:
  explicit tPsMuxer(tVideoCodec codec) : fcodec(codec) {}
  // Appends the pack of one Annex-B access unit to out; pts90k is the
  // presentation time in 90 kHz units (33 bits are kept).
  void mux(const uint8_t* au, size_t n, uint64_t pts90k, bool key, std::vector<uint8_t>& out) const;
  tVideoCodec codec() const { return fcodec; }

 private:
  tVideoCodec fcodec;
};

struct tPsUnit {
  tVideoCodec codec = tVideoCodec::H264;
  bool key = false;
  std::optional<uint64_t> pts;  // 90 kHz
  std::vector<uint8_t> data;    // Annex-B
};

struct tPsDemuxStats {
  uint64_t units = 0;
  uint64_t skippedBytes = 0;   // not at a start code
  uint64_t badPackets = 0;     // a header that does not parse
  uint64_t oversizeUnits = 0;  // dropped: over maxUnit
};

class tPsDemuxer {
 public:
  explicit tPsDemuxer(size_t maxUnit = size_t(4) << 20) : fmaxUnit(maxUnit) {}
  void feed(const uint8_t* p, size_t n);
  // Ends the unit being gathered (the frame's last RTP packet came).
  void flush();
  // The next complete unit, if any.
  bool next(tPsUnit& out);
  const tPsDemuxStats& stats() const { return fstats; }
  // The codec the map announced (nullopt before a map).
  std::optional<tVideoCodec> mappedCodec() const { return fmapped; }

 private:
  // Parses one packet at the head of fbuf; 0: more bytes needed.
  size_t parseOne();
  void onMap(const uint8_t* p, size_t n);
  void onVideoPes(const uint8_t* p, size_t n);
  void endUnit();

  size_t fmaxUnit;
  std::vector<uint8_t> fbuf;  // bytes not parsed yet
  size_t fhead = 0;           // parse position in fbuf
  tPsUnit fcur;
  bool fcurOversize = false;
  std::optional<tVideoCodec> fmapped;
  std::deque<tPsUnit> fready;
  tPsDemuxStats fstats;
};

// True when the Annex-B unit holds a random-access picture of the codec.
bool psUnitIsKey(tVideoCodec codec, const uint8_t* au, size_t n);

}  // namespace dozivo::media
