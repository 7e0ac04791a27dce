/*
 * Pushes camera live streams to decoder cards over pooled UDP connections, one per output index,
 * recorded in fout under flock. putoutstream first releases any stream on that output. It then
 * opens or reuses a pool connection with a TS or RTP sender and attaches it as a viewer of the
 * camera's channel. Stopputoutstream and stopAll take connections out of the table under the lock
 * and stop them after releasing it.
 */
#include "tvwall/WallPush.h"

#include <fmt/format.h>

#include "core/AppBase.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"
#include "devices/DeviceMan.h"
#include "devices/LiveIO.h"
#include "devices/NatDevPort.h"
#include "net/IOClientMem.h"
#include "net/IOKinds.h"
#include "net/MediaSend.h"

namespace {
// A decoder output: a connected UDP sender of RTP or TS datagrams, kept and
// reconnected by the pool when a send fails.
[[maybe_unused]] const bool kTvOutKind =
    addIOKind({iortspPutUdpTV, "tv-out", tIOTransport::udp, tIOFraming::raw, tIOOnError::stopKeep, 0x40000, 1, false,
               tIOSendForm::attachment, tIOMediaForm::udpOutput, true, false, false, tIOAudience::decoder});
}  // namespace

tWallPush::tWallPush(TIOClientMem& pool, tDeviceMan& devices, std::string packerPath)
    : fpool(pool), fdevices(devices), fpackerPath(std::move(packerPath)) {}

tWallPush::~tWallPush() {
  stopAll();
}

bool tWallPush::putoutstream(int32_t n, const tVDNatDecodeCard& card, const tWallChannel& ch) {
  // Called before flock is taken, since it takes that lock itself. The old stream stops even when
  // the arguments below are then rejected.
  Stopputoutstream(n);
  // fip may fill its whole array, so its length is bounded by the field size.
  const std::string ip(card.fip, strnlen(card.fip, sizeof card.fip));
  // Accepts ports 1..65535 and outputs 0..cnTVWallScreens-1.
  if (ip.empty() || card.fsockport <= 0 || card.fsockport > 65535 || n < 0 || n >= cnTVWallScreens) return false;
  auto port = fdevices.getNvsNodePortByID(ch.dev, ch.port);
  if (!port) return false;
  std::lock_guard lk(flock);
  auto io = fpool.addclient(0, ip, card.fsockport, iortspPutUdpTV);
  if (!io) return false;
  auto a = io->getdata();
  const bool ts = !fpackerPath.empty();
  // A pooled connection keeps its output object. It is replaced only when missing or of the other
  // kind, e.g. an RTP sender when TS is now wanted.
  if (!a || (ts ? a->tsUdpSender() == nullptr : a->rtpUdpSender() == nullptr)) {
    if (ts)
      io->setdata(std::make_shared<tTsUdpOutput>(fpackerPath));
    else
      io->setdata(std::make_shared<tRtpUdpOutput>());
  }
  // Output 3 sends from local port 12003.
  io->fLoclport = kLocalPortBase + n;
  if (io->IOstart(0)) io->ConnectServer();
  io->fconnecttime = io->clock().nowNs();
  // factive still false after the start means the local socket could not be opened.
  if (!io->factive) {
    logError(fmt::format("decoder output {}: local port {} could not be opened", n, kLocalPortBase + n));
    io->iostop(true);
    return false;
  }
  logDebug(fmt::format("StartPutOutStream(IP:{}--Port:{}", ip, card.fsockport));
  tRemoteCtrl cmd{};
  cmd.ftype = DVM_VedioOut;
  cmd.fguid = ch.dev;
  cmd.fport = ch.port;
  cmd.fdata = 0;  // main stream
  // Fails when the channel does not take the viewer; the connection is then stopped so it does not
  // stay open without a source.
  if (!port->NatDeviceAddClientres(cmd, std::make_shared<tIOViewerConn>(io))) {
    io->iostop(true);
    return false;
  }
  fout[n] = std::move(io);
  return true;
}

void tWallPush::Stopputoutstream(int32_t n) {
  std::shared_ptr<TIOClient> io;
  {
    std::lock_guard lk(flock);
    auto it = fout.find(n);
    if (it == fout.end()) return;
    // Taken out under the lock and stopped after it, because iostop runs the release handler.
    io = std::move(it->second);
    fout.erase(it);
  }
  // Stopping runs the release handler, which detaches the viewer.
  io->iostop(true);
}

void tWallPush::stopAll() {
  std::map<int32_t, std::shared_ptr<TIOClient>> all;
  {
    std::lock_guard lk(flock);
    // Swapping empties the table at once; each connection is then stopped outside the lock.
    all.swap(fout);
  }
  for (auto& [n, io] : all) io->iostop(true);
}
