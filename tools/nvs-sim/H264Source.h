// H.264 or H.265 Annex-B clip for the simulator: the file is split into
// access units (one access unit = one media frame), IDR units become key
// frames carrying the parameter sets (H.264 SPS and PPS, H.265 VPS, SPS and
// PPS) in front of the slices, as real devices send them. The codec is the
// file's: H.265 when its first parameter set has an H.265 header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvssim {

struct AccessUnit {
  std::vector<uint8_t> data;  // Annex-B bytes, start codes included
  bool key = false;           // contains an IDR (H.265: IRAP) slice
};

enum class ClipCodec { H264, H265 };

class H264Clip {
 public:
  static constexpr size_t kMaxFileBytes = 64u << 20;

  bool load(const std::string& path, std::string& err);
  // Splits Annex-B bytes into access units; public for tests.
  void split(const uint8_t* p, size_t n);
  ClipCodec codec() const { return codec_; }

  const std::vector<AccessUnit>& units() const { return units_; }
  double fps() const { return fps_; }  // 0 when the SPS carries no timing
  const std::string& path() const { return path_; }

 private:
  void splitHevc(const uint8_t* p, size_t n);
  std::vector<AccessUnit> units_;
  ClipCodec codec_ = ClipCodec::H264;
  double fps_ = 0;
  std::string path_;
};

// Frame rate from an SPS NAL unit (header byte included) with VUI timing;
// 0 when absent or unreadable.
double spsFrameRate(const uint8_t* nal, size_t n);
// Frame rate from the timing of an H.265 VPS (two-byte header included);
// 0 when absent or unreadable.
double vpsFrameRate(const uint8_t* nal, size_t n);

}  // namespace nvssim
