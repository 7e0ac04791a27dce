// Which video codec a stream carries, H.264 or H.265, told from the stream
// itself: downstream frame headers carry only the frame type and time, so
// the codec is read from the parameter sets of key frames (H.264 SPS/PPS,
// types 7/8; H.265 VPS/SPS/PPS, types 32/33/34 with a two-byte header).
//
// A stream's codec is decided by its first key frame that carries a
// complete set of one codec and changes only when two key frames in a row
// carry the other codec's complete set, so a stray byte or a damaged frame
// never flips it. Frames that are not key frames are never looked at.
//
// Also the H.265 helpers the packagers need: the SPS fields of the hvcC
// record and of the MSE/HLS codec text ("hvc1.1.6.L93.B0").
//
// Pure code: no I/O, no locks; a tCodecSense belongs to one output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dozivo::media {

enum class tVideoCodec : uint8_t { H264, H265 };

// H.265 NAL unit types used here.
inline constexpr uint8_t kHevcVps = 32;
inline constexpr uint8_t kHevcSps = 33;
inline constexpr uint8_t kHevcPps = 34;
inline constexpr uint8_t kHevcAud = 35;
inline constexpr uint8_t kHevcFu = 49;  // fragmentation unit (RTP)

// Type of an H.265 NAL unit from its first header byte.
inline uint8_t hevcNalType(uint8_t b0) {
  return uint8_t((b0 >> 1) & 0x3f);
}

// The parameter sets of one key frame (NAL units, start codes removed).
struct tParamSets {
  tVideoCodec codec = tVideoCodec::H264;
  std::vector<uint8_t> vps;  // H.265 only
  std::vector<uint8_t> sps, pps;
};

// The complete parameter set of one codec that Annex-B media carries
// (H.264: SPS and PPS; H.265: VPS, SPS and PPS, each with a valid two-byte
// header of layer 0); nullopt when it carries none or an incomplete one.
// Units longer than kMaxParamSetBytes do not count.
inline constexpr size_t kMaxParamSetBytes = 1024;
std::optional<tParamSets> findParamSets(const uint8_t* media, size_t len);

// The codec whose complete parameter set the media carries, as
// findParamSets tells it, without copying the sets.
std::optional<tVideoCodec> paramSetCodec(const uint8_t* media, size_t len);

class tCodecSense {
 public:
  // Looks at one frame (frameType 2 = key frame) and returns the stream's
  // codec: H.264 until a key frame has decided otherwise.
  tVideoCodec observe(const uint8_t* media, size_t len, uint8_t frameType);
  // The same with what a key frame showed (paramSetCodec) already known,
  // for callers that read one frame for many outputs.
  tVideoCodec note(std::optional<tVideoCodec> keyFrameShowed);
  tVideoCodec codec() const { return fcodec; }
  bool known() const { return fknown; }

 private:
  tVideoCodec fcodec = tVideoCodec::H264;
  bool fknown = false;
  int fagainst = 0;  // key frames in a row that carried the other codec's sets
};

// What the packagers need of an H.265 SPS.
struct tHevcInfo {
  uint8_t profileSpace = 0, tier = 0, profile = 0;
  uint32_t compat = 0;                  // general_profile_compatibility_flags, as read
  std::array<uint8_t, 6> constraint{};  // general constraint indicator flags
  uint8_t level = 0;
  uint8_t chromaFormat = 1, bitDepthLuma = 8, bitDepthChroma = 8;
  uint8_t maxSubLayers = 1;
  bool temporalIdNested = false;
  uint32_t width = 0, height = 0;  // after the conformance window
};
// Reads an SPS unit (two-byte header included); nullopt when it is not one
// or is cut short.
std::optional<tHevcInfo> parseHevcSps(const uint8_t* sps, size_t n);
// The MSE/HLS codec text: "hvc1.<space><profile>.<compat reversed, hex>.
// <L|H><level>[.<constraint bytes, hex, trailing zero bytes left out>]".
std::string hevcCodecText(const tHevcInfo& info);
// The HEVCDecoderConfigurationRecord (hvcC payload) for these sets, with
// 4-byte NAL lengths.
std::vector<uint8_t> hevcConfigRecord(const tHevcInfo& info, const tParamSets& ps);

}  // namespace dozivo::media
