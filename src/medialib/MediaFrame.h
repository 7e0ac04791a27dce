// Frame types and the layout of a media frame as the live and replay
// distribution hands it to a connection's media send. Pure helpers, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace dozivo::media
