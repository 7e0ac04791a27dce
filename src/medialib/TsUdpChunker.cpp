/*
 * Runs one frame through the TS packer and cuts the packer's output into fixed-size UDP datagram
 * views, sending nothing itself.
 */
#include "medialib/TsUdpChunker.h"

#include "medialib/MediaFrame.h"
#include "medialib/VDTSEnpackM.h"

namespace dozivo::media {

size_t SplitTsDatagrams(size_t len, std::vector<tTsDatagram>& out) {
  out.clear();
  // Outputs are bounded by the 1 MiB frame limit; guard the 32-bit views anyway.
  if (len > 0xFFFFFFFFu) return 0;
  size_t off = 0;
  while (off < len) {
    // Example: 40000 bytes give datagrams of 16384, 16384 and 7232 bytes.
    size_t n = len - off < cnTSUdpDatagram ? len - off : cnTSUdpDatagram;
    out.push_back({static_cast<uint32_t>(off), static_cast<uint32_t>(n)});
    off += n;
  }
  return out.size();
}

bool TsFrameTooLarge(size_t n) {
  return n > cnMaxTSFrame;
}

tTsPackStatus TsPackFrame(tVDTSEnpackM& packer, const uint8_t* media, size_t len, uint8_t frameType, tTsFrameOut& out) {
  // Output is reset first, so any status other than Datagrams leaves no stale views.
  out.data = nullptr;
  out.fdatagrams.clear();
  if (frameType == kFrameAudio) return tTsPackStatus::Nothing;
  if (!packer.available()) return tTsPackStatus::Unavailable;
  // The packer takes an int32 length.
  if (len > 0x7FFFFFFF) return tTsPackStatus::Nothing;
  const uint8_t* o = nullptr;
  int32_t n = 0;
  packer.VDTSEnpack(media, static_cast<int32_t>(len), frameType, o, n);
  if (o == nullptr || n <= 0) return tTsPackStatus::Nothing;
  out.data = o;
  SplitTsDatagrams(static_cast<size_t>(n), out.fdatagrams);
  return tTsPackStatus::Datagrams;
}

}  // namespace dozivo::media
