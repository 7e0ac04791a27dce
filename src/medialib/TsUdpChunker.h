// Cutting the TS packer's output of one frame into UDP datagrams. The cut
// ignores the 188-byte packet boundaries; receivers reassemble the byte
// stream. Pure, no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dozivo::media {

class tVDTSEnpackM;

inline constexpr size_t cnTSUdpDatagram = 0x4000;  // 16384

struct tTsDatagram {
  uint32_t off = 0;  // into the packer's output
  uint32_t len = 0;
};

// Datagrams of 16384 bytes, the last one holding the rest; nothing for
// len == 0. out is cleared first and reused (no allocation once grown).
// Returns the number of datagrams.
size_t SplitTsDatagrams(size_t len, std::vector<tTsDatagram>& out);

// A whole media frame (head + media + tail) of n bytes is too large for the
// TS path when n > 1 MiB; the caller logs n and drops the frame.
bool TsFrameTooLarge(size_t n);

enum class tTsPackStatus : uint8_t {
  Datagrams,    // out.fdatagrams are views into out.data
  Nothing,      // audio, or the packer gave no output: the send counts as done
  Unavailable,  // no packer library, or it failed to make an instance
};

struct tTsFrameOut {
  const uint8_t* data = nullptr;  // the packer's buffer, valid until its next frame
  std::vector<tTsDatagram> fdatagrams;
};

// The TS output's frame step without the sends: audio is skipped, the frame
// goes through the packer and its output is cut into datagrams.
tTsPackStatus TsPackFrame(tVDTSEnpackM& packer, const uint8_t* media, size_t len, uint8_t frameType, tTsFrameOut& out);

}  // namespace dozivo::media
