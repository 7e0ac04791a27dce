#include "net/IOKinds.h"

#include <array>
#include <iterator>

#include "core/VDDefs.h"

namespace {
using T = tIOTransport;
using F = tIOFraming;
using E = tIOOnError;
using S = tIOSendForm;
using M = tIOMediaForm;
using A = tIOAudience;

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
    {iortsptcpSvr, "rtsp", T::tcp, F::raw, E::release, 0x10000, 1, false, S::none, M::rtpTcp, false, true, false,
     A::rtsp},
    {iortspPutUdp, "rtp-out", T::udp, F::raw, E::release, 0x40000, 1, false, S::attachment, M::udpOutput, true, false,
     false, A::rtsp},
    {ioSipclient, "udp", T::udp, F::raw, E::release, 0x10000, 1, false, S::asIs, M::frame, false, true, false, A::sip},
    {ioSipclientMid, "udp-kept", T::udp, F::raw, E::stopKeep, 0x10000, 1, false, S::asIs, M::frame, false, true, false,
     A::sip},
    {ioListenClient, "linkage", T::tcp, F::raw, E::release, 0x80000, 1, false, S::asIs, M::frame, false, true, false},
};

constexpr tIOKind kUnknown{255,   "unknown", T::none,  F::raw, E::release, 0x10000, 1,
                           false, S::none,   M::frame, false,  false,      false};

// Rows by kind: the built-in ones, then the modules' as they register.
std::array<const tIOKind*, 256>& table() {
  static std::array<const tIOKind*, 256> t = [] {
    std::array<const tIOKind*, 256> x{};
    for (const tIOKind& k : kKinds) x[k.kind] = &k;
    return x;
  }();
  return t;
}
}  // namespace

const tIOKind& ioKind(uint8_t kind) {
  const tIOKind* k = table()[kind];
  return k ? *k : kUnknown;
}

bool addIOKind(const tIOKind& row) {
  const tIOKind*& slot = table()[row.kind];
  if (slot) return false;
  // Kept for the life of the process; the rows are few and never removed.
  slot = new tIOKind(row);
  return true;
}
