/*
 * Adapts connection objects to the live distribution. tIOViewerConn pins one session by the handle
 * it captures at construction, and compares that handle before each send, stall query and release.
 * tPoolUpstream takes a pooled connection, posts its connect to the connection's context, and uses
 * fmu to order a stop against a connect in progress. makeLiveRequest fills the live-video request.
 */
#include "devices/LiveIO.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "core/wire/Command.h"
#include "net/FrameCutter.h"

// The handle is captured once; a later mismatch with fio->handle() means the connection now serves
// another session.
tIOViewerConn::tIOViewerConn(std::shared_ptr<tIOClientBase> io, bool replaceHandler)
    : fio(std::move(io)), fh(fio ? fio->handle() : tIOHandle{}), freplace(replaceHandler) {}

bool tIOViewerConn::active() const {
  return fio->factive && fio->handle() == fh;
}

bool tIOViewerConn::sendFrame(const tSharedBytes& frame) {
  if (fio->handle() != fh) return false;
  return fio->postsendioOrgUpData(frame);
}

// Integer division truncates, so 1,999,999 ns reports 1 ms; a reused session reports 0, so the
// stall rule never fires for it.
int64_t tIOViewerConn::sendStalledMs() {
  if (fio->handle() != fh) return 0;
  return fio->sendStalledNs() / 1000000;
}

tLiveViewerConn::tKind tIOViewerConn::viewerKind() const {
  switch (ioKind(fio->kind()).audience) {
    case tIOAudience::rtsp:
      return tKind::Rtsp;
    case tIOAudience::sip:
      return tKind::Sip;
    case tIOAudience::decoder:
      return tKind::Decoder;
    case tIOAudience::framed:
      break;
  }
  return tKind::Framed;
}

void tIOViewerConn::hook(std::function<void(const uint8_t*, size_t)> onMessage, std::function<void()> onRelease) {
  const tIOHandle h = fh;
  if (freplace)
    fio->setDealNatdata(
        [h, onMessage = std::move(onMessage)](const uint8_t* data, int32_t offset, int32_t len, tIOHandle conn) {
          // Both handlers filter on the pinned handle, so events of a later session on the same
          // object are ignored.
          if (conn == h && len >= 0) onMessage(data + offset, size_t(len));
        });
  fio->setClientDisConnected([h, onRelease = std::move(onRelease)](tIOHandle conn) {
    if (conn == h) onRelease();
  });
}

void tIOViewerConn::release() {
  if (fio->handle() == fh) fio->iostop(true);
}

// ---------------------------------------------------------------------------

std::shared_ptr<tPoolUpstream> tPoolUpstream::open(TIOClientMem& pool, const std::string& ip, int32_t port,
                                                   std::function<void(tIOClientBase& io)> onConnected,
                                                   tIOClientBase::tDealNatdata onFrame) {
  auto io = pool.addclient(0, ip, port, ioclientv);
  if (!io) return nullptr;
  // The constructor is private, so make_shared cannot be used here.
  auto up = std::shared_ptr<tPoolUpstream>(new tPoolUpstream(io));
  // A weak pointer keeps the connection from owning itself through its own handler.
  std::weak_ptr<TIOClient> wio = io;
  io->setClientConnected([wio, onConnected = std::move(onConnected)](tIOHandle) {
    if (auto c = wio.lock()) onConnected(*c);
  });
  io->setDealNatdata(std::move(onFrame));
  if (!io->IOstart(0)) {  // the address does not parse (logged)
    io->iostop(true);
    return nullptr;
  }
  up->fvalue = io->handle().value;
  io->fconnecttime = io->clock().nowNs();
  // The connect completes on the pool's workers, never blocking one nor the
  // thread of the viewer that asked. A failed connect is retried by the
  // pool's reconnect thread.
  boost::asio::post(io->context(), [up] { up->connect(); });
  return up;
}

// A stop that arrives while ConnectAsync runs only sets fdeferred; it is replayed here afterwards,
// with the stop-byte choice it asked for.
void tPoolUpstream::connect() {
  {
    std::lock_guard g(fmu);
    if (fstopped) return;
    fconnecting = true;
  }
  fio->ConnectAsync();
  bool byte = false, deferred = false;
  {
    std::lock_guard g(fmu);
    fconnecting = false;
    deferred = fdeferred;
    byte = fdeferredByte;
  }
  if (deferred) doStop(byte);
}

// fstopped makes every later stop a no-op, so only the first call's stopByte counts.
void tPoolUpstream::stop(bool stopByte) {
  {
    std::lock_guard g(fmu);
    if (fstopped) return;
    fstopped = true;
    if (fconnecting) {
      // The connect in progress finishes first; it runs the stop then.
      fdeferred = true;
      fdeferredByte = stopByte;
      return;
    }
  }
  doStop(stopByte);
}

void tPoolUpstream::doStop(bool stopByte) {
  // No more frames and no more requests from this connection.
  fio->setDealNatdata(nullptr);
  fio->setClientConnected(nullptr);
  // An inactive connection cannot take the stop byte, so it is released at once.
  if (!stopByte || !fio->factive) {
    fio->clearHandlers();
    fio->iostop(true);
    return;
  }
  const uint8_t stop = cnStopByte;
  fio->postsend(&stop, 1);
  // Released 100 ms later, on a timer: the caller does not wait.
  auto t = std::make_shared<boost::asio::steady_timer>(fio->context(), std::chrono::milliseconds(kStopDelayMs));
  auto self = shared_from_this();
  // The lambda owns self and t until it fires; the error code is ignored, so a cancelled wait
  // releases too.
  t->async_wait([self, t](const boost::system::error_code&) {
    self->fio->clearHandlers();
    self->fio->iostop(true);
  });
}

tRemoteCtrl makeLiveRequest(const tGUID& nvs, const tGUID& dev, int32_t devPort, uint8_t channeltype) {
  tRemoteCtrl c{};
  c.ftype = DVM_VedioOut;
  c.fDevguid = nvs;
  c.fguid = dev;
  c.fport = devPort;
  c.fdata = channeltype;
  c.fdevtype = ndNatDevPort;
  return c;
}
