#include "medialib/TsUdpChunker.h"

#include "medialib/MediaFrame.h"

namespace dozivo::media {

size_t SplitTsDatagrams(size_t len, std::vector<tTsDatagram>& out) {
  out.clear();
  // Outputs are bounded by the 1 MiB frame limit; guard the 32-bit views anyway.
  if (len > 0xFFFFFFFFu) return 0;
  size_t off = 0;
  while (off < len) {
    size_t n = len - off < cnTSUdpDatagram ? len - off : cnTSUdpDatagram;
    out.push_back({static_cast<uint32_t>(off), static_cast<uint32_t>(n)});
    off += n;
  }
  return out.size();
}

bool TsFrameTooLarge(size_t n) { return n > cnMaxTSFrame; }

}  // namespace dozivo::media
