// Fuzz target of the H.265 readers a device's frames reach: the parameter
// set finder, the codec sense, the SPS reader and the packagers (fMP4 and
// both RTP forms). The first byte picks the frame type; the rest is one
// frame's media. Checks: no read outside the input (the sanitizers), RTP
// payloads stay inside the media, a parsed SPS gives a sane picture size.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "medialib/Fmp4.h"
#include "medialib/RtpPacketiser.h"
#include "medialib/VideoCodec.h"

using namespace dozivo::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t type = (data[0] & 1) ? 2 : 4;
  const std::vector<uint8_t> media(data + 1, data + size);
  if (auto ps = findParamSets(media.data(), media.size())) {
    if (ps->codec == tVideoCodec::H265) {
      if (auto info = parseHevcSps(ps->sps.data(), ps->sps.size())) {
        if (info->width == 0 || info->height == 0 || info->width > 16384 || info->height > 16384) std::abort();
        (void)hevcCodecText(*info);
        (void)fmp4InitHevc(*ps, *info);
      }
    }
  }
  static tFmp4Packager pack;
  tFmp4Fragment frag;
  (void)pack.push(media.data(), media.size(), type == 2, 46000.0, frag);
  static tRtspServerUDP udp(1);
  if (udp.packetise(media.data(), media.size(), type) == tPackStatus::Packets)
    for (const auto& p : udp.lastFrame().fpackets)
      if (size_t(p.payOff) + p.payLen > media.size()) std::abort();
  tRtpTcpLayout l;
  l.build(media.data(), media.size(), type, tVideoCodec::H265);
  for (const auto& p : l.fparts)
    if (size_t(p.payOff) + p.payLen > media.size()) std::abort();
  return 0;
}
