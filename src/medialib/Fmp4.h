// Fragmented MP4 (ISO BMFF) for browsers: an init segment built from the
// stream's parameter sets, then one movie fragment per frame (moof + mdat),
// so a player can show a frame as soon as it arrives. H.264 (avc1 + avcC)
// and H.265 (hvc1 + hvcC, the parameter sets only in the init), the codec
// told from the stream's key frames (VideoCodec.h).
//
// Zero copy: a fragment is a small owned head (moof, mdat header, the
// 4-byte NAL lengths) plus pieces that point into the caller's frame; the
// caller keeps the frame alive (it is a shared buffer of the fan-out) until
// the fragment has been written. Pure code: no I/O, no locks; one packager
// belongs to one output and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "medialib/VideoCodec.h"

namespace dozivo::media {

// Media time units per second of the fragments (the RTP video clock).
inline constexpr uint32_t kFmp4Timescale = 90000;
// Hard limits on what one frame may carry.
inline constexpr size_t kFmp4MaxNals = 64;
inline constexpr size_t kFmp4MaxParamSet = 1024;

// One NAL unit of a frame (header byte first), pointing into the frame.
struct tFmp4Nal {
  const uint8_t* p = nullptr;
  size_t n = 0;
  uint8_t type() const { return n ? uint8_t(p[0] & 0x1f) : 0; }
};

// The NAL units of Annex-B bytes (start codes removed, empty units
// skipped). At most kFmp4MaxNals; false when there are more or when the
// bytes do not start with a start code.
bool fmp4SplitUnits(const uint8_t* p, size_t n, std::vector<tFmp4Nal>& out);

struct tAvcInfo {
  uint8_t profile = 0, compat = 0, level = 0;
  uint32_t width = 0, height = 0;
};
// Profile, level and picture size from an SPS unit (header byte included).
std::optional<tAvcInfo> parseSps(const uint8_t* sps, size_t n);
// The MSE/HLS codec text of an SPS: "avc1.PPCCLL".
std::string avcCodecText(const tAvcInfo& info);

// ftyp + moov for one H.264 track (track id 1) from its parameter sets.
std::vector<uint8_t> fmp4Init(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps, const tAvcInfo& info);

// ftyp + moov for one H.265 track from its VPS, SPS and PPS.
std::vector<uint8_t> fmp4InitHevc(const tParamSets& ps, const tHevcInfo& info);

// One fragment, as pieces to write in order.
struct tFmp4Fragment {
  struct tPiece {
    bool owned;       // in head, else in the source frame
    size_t off, len;  // into head, or the source pointer's offset from src
  };
  std::vector<uint8_t> head;  // moof, mdat header and the NAL lengths
  std::vector<tPiece> pieces;
  const uint8_t* src = nullptr;
  size_t size() const;
  // The fragment in one buffer (HLS segments, tests).
  void appendTo(std::vector<uint8_t>& out) const;
};

// The moof + mdat header of one sample of sampleSize bytes.
std::vector<uint8_t> fmp4FragmentHead(uint32_t seq, uint64_t decodeTime, uint32_t duration, uint32_t sampleSize,
                                      bool key);

// Turns the frames of one stream into an init segment and fragments.
// Decode times follow the frames' own clock (date-time values, days):
// the first frame is time 0; a frame whose clock goes backwards or jumps
// more than 10 s is placed one frame duration after the previous one.
class tFmp4Packager {
 public:
  enum class tResult { Fragment, Skipped, Bad };
  // media: one access unit (Annex-B). key: a key frame. frameTime: the
  // frame's date-time. A fragment is made once the init is known (from the
  // first key frame carrying SPS and PPS); frames before that, and
  // parameter sets alone, are Skipped. Bad: not H.264 Annex-B we can
  // carry (logged by the caller).
  tResult push(const uint8_t* media, size_t n, bool key, double frameTime, tFmp4Fragment& out);
  // The init segment, once known; changes when the parameter sets change
  // (initVersion counts them, so an output knows to send it again).
  const std::vector<uint8_t>& init() const { return finit; }
  uint32_t initVersion() const { return finitVersion; }
  // The MSE/HLS codec text ("avc1.42C01E", "hvc1.1.6.L93.B0").
  const std::string& codec() const { return fcodec; }
  tVideoCodec codecKind() const { return fcodecKind; }
  // The frame time of decode time 0.
  double originTime() const { return forigin; }
  uint64_t nextDecodeTime() const { return fnextDts; }
  uint32_t lastDuration() const { return fduration; }

 private:
  tCodecSense fsense;
  tParamSets fparams;  // what the init was made from
  tVideoCodec fcodecKind = tVideoCodec::H264;
  std::vector<uint8_t> finit;
  std::string fcodec;
  uint32_t finitVersion = 0;
  bool fstarted = false;
  double forigin = 0, flastTime = 0;
  uint64_t flastDts = 0, fnextDts = 0;
  uint32_t fduration = kFmp4Timescale / 25;
  uint32_t fseq = 0;
  std::vector<tFmp4Nal> fnals;
};

}  // namespace dozivo::media
