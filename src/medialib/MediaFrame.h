// Frame types and the layout of a media frame as the live and replay
// distribution hands it to a connection's media send. Pure helpers, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace dozivo::media {

// Frame type codes carried in byte 12 of a media frame (same values as the
// shared code table; kept local so this library needs nothing from core).
inline constexpr uint8_t kFrameSysHead = 1;
inline constexpr uint8_t kFrameI = 2;
inline constexpr uint8_t kFrameB = 3;
inline constexpr uint8_t kFrameP = 4;
inline constexpr uint8_t kFrameBP = 5;
inline constexpr uint8_t kFrameBBP = 6;
inline constexpr uint8_t kFrameAudio = 7;

// Whole media frame: 12-byte head, frame type, 8-byte frame time, media,
// 12-byte tail.
inline constexpr size_t kMediaFrameOverhead = 33;
inline constexpr size_t kMediaFrameTypeOffset = 12;
inline constexpr size_t kMediaFrameMediaOffset = 21;

// A frame handed to TS outputs longer than this is dropped.
inline constexpr size_t cnMaxTSFrame = 0x100000;

struct tMediaView {
  uint8_t frameType = 0;
  const uint8_t* media = nullptr;  // points into the frame, Annex-B bytes
  size_t mediaLen = 0;
  size_t mediaOffset = kMediaFrameMediaOffset;  // offset of media in the frame
};

// Cuts the media out of a whole media frame of n bytes. False for n < 33
// (the caller logs n and drops the frame).
inline bool SplitMediaFrame(const uint8_t* frame, size_t n, tMediaView& out) {
  if (frame == nullptr || n < kMediaFrameOverhead) return false;
  out.frameType = frame[kMediaFrameTypeOffset];
  out.media = frame + kMediaFrameMediaOffset;
  out.mediaLen = n - kMediaFrameOverhead;
  out.mediaOffset = kMediaFrameMediaOffset;
  return true;
}

// A whole media frame as a downstream server sends it: head (FF FF FF FF,
// payload length, FB FB FB FB), frame type, frame time (date-time, 8 bytes
// little-endian), the media, tail (FD FD FD FD, ~length, FC FC FC FC).
inline std::vector<uint8_t> BuildMediaFrame(uint8_t frameType, double frameTime, const uint8_t* media, size_t n) {
  std::vector<uint8_t> f(n + kMediaFrameOverhead);
  const auto len = static_cast<uint32_t>(n + 9);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + size_t(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, 0xFFFFFFFFu);
  put32(4, len);
  put32(8, 0xFBFBFBFBu);
  f[kMediaFrameTypeOffset] = frameType;
  std::memcpy(&f[13], &frameTime, 8);  // little-endian hosts only, as the wire is
  if (n > 0) std::memcpy(&f[kMediaFrameMediaOffset], media, n);
  put32(n + 21, 0xFDFDFDFDu);
  put32(n + 25, ~len);
  put32(n + 29, 0xFCFCFCFCu);
  return f;
}

}  // namespace dozivo::media
