#include "net/IOKinds.h"

#include <array>

#include "core/VDDefs.h"

namespace {
using T = tIOTransport;
using F = tIOFraming;
using E = tIOOnError;
using S = tIOSendForm;
using M = tIOMediaForm;

// Command records are 68 bytes; kinds 1 and 2 never deliver less, except the
// one-byte stop of a viewer.
constexpr uint32_t kCmd = 68;

// kind, name, transport, framing, on error, receive capacity, minimum payload, stop byte, send, media,
// connected UDP, receives, no delay
constexpr tIOKind kKinds[] = {
    {ioclientv, "video", T::tcp, F::framed, E::stopKeep, 0x100000, 1, false, S::frame, M::frame, false, true, true},
    {iotclient, "command", T::tcp, F::framed, E::stopKeep, 0x100000, kCmd, true, S::frame, M::frame, false, true, true},
    {ioserverClient, "client", T::tcp, F::framed, E::release, 0x100000, kCmd, true, S::frameOrMedia, M::frame, false,
     true, true},
    // RTSP requests and interleaved packets are far smaller than frames.
    {iortsptcpSvr, "rtsp", T::tcp, F::raw, E::release, 0x10000, 1, false, S::none, M::rtpTcp, false, true, false},
    {iortspPutUdp, "rtp-out", T::udp, F::raw, E::release, 0x40000, 1, false, S::attachment, M::udpOutput, true, false,
     false},
    {ioSipclient, "udp", T::udp, F::raw, E::release, 0x10000, 1, false, S::asIs, M::frame, false, true, false},
    {ioSipclientMid, "udp-kept", T::udp, F::raw, E::stopKeep, 0x10000, 1, false, S::asIs, M::frame, false, true, false},
    {ioListenClient, "linkage", T::tcp, F::raw, E::release, 0x80000, 1, false, S::asIs, M::frame, false, true, false},
    {iortspPutUdpTV, "tv-out", T::udp, F::raw, E::stopKeep, 0x40000, 1, false, S::attachment, M::udpOutput, true, false,
     false},
};

constexpr tIOKind kUnknown{255,   "unknown", T::none,  F::raw, E::release, 0x10000, 1,
                           false, S::none,   M::frame, false,  false,      false};

constexpr std::array<uint8_t, 256> makeIndex() {
  std::array<uint8_t, 256> ix{};
  for (auto& v : ix) v = 0xFF;
  for (size_t i = 0; i < std::size(kKinds); ++i) ix[kKinds[i].kind] = uint8_t(i);
  return ix;
}
constexpr auto kIndex = makeIndex();
}  // namespace

const tIOKind& ioKind(uint8_t kind) {
  const uint8_t i = kIndex[kind];
  return i == 0xFF ? kUnknown : kKinds[i];
}
