// Cutting the TS packer's output of one frame into UDP datagrams. The cut
// ignores the 188-byte packet boundaries; receivers reassemble the byte
// stream. Pure, no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dozivo::media {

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

}  // namespace dozivo::media
