// A compact MPEG-TS multiplexer for one H.264 or H.265 video stream (stream
// type 0x1B or 0x24, as the parameter sets of the latest key frame show:
// an H.265 VPS, or an H.264 SPS): PAT and PMT before
// the first frame and every key frame, PCR in the first packet of every
// frame, one PES per frame with a PTS on the 3600-per-frame clock, per-PID
// continuity counters. Single-threaded per instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vdtspack {

inline constexpr uint16_t kPmtPid = 0x1000;
inline constexpr uint16_t kVideoPid = 0x0100;
inline constexpr uint16_t kProgramNumber = 1;
inline constexpr uint64_t kPtsStart = 126000;  // 1.4 s: leaves room for the PCR lead
inline constexpr uint64_t kPcrLead = 63000;    // PCR runs 0.7 s ahead of the PTS
inline constexpr uint64_t kPtsStep = 3600;
inline constexpr size_t kMaxInput = 16u << 20;

class tTsMuxer {
 public:
  tTsMuxer() { fout.reserve(64 * 1024); }

  // Packs one frame into output() (replacing the previous output). Frame
  // types 2..6 are video; 1 (stream head) and 7 (audio) give no output.
  // False for unusable input (no bytes, too large, unknown type).
  bool pack(const uint8_t* in, size_t len, int frameType);
  const std::vector<uint8_t>& output() const { return fout; }
  std::vector<uint8_t>& output() { return fout; }

 private:
  void writePsi(uint16_t pid, uint8_t& cc, const uint8_t* section, size_t len);
  void writePat();
  void writePmt();
  void writePes(const uint8_t* in, size_t len, bool key, bool addAud);

  uint8_t fccPat = 0, fccPmt = 0, fccVideo = 0;
  bool fhevc = false;
  uint64_t fframes = 0;
  std::vector<uint8_t> fout;
};

uint32_t Crc32Mpeg(const uint8_t* p, size_t len);

}  // namespace vdtspack
