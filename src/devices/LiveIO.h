// The live distribution on real connections: a viewer on any connection
// object, and the upstream video connection taken from the outgoing pool.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/wire/Command.h"
#include "devices/LiveStream.h"
#include "net/IOClientMem.h"

// A viewer on one session of a connection object. The session is pinned by
// its handle: once the connection is stopped and reused for someone else,
// this viewer is inactive for good and sends nothing.
class tIOViewerConn : public tLiveViewerConn {
 public:
  // replaceHandler false: the connection keeps its message handler (an RTSP
  // control connection keeps reading its requests); only the release
  // handler is installed.
  explicit tIOViewerConn(std::shared_ptr<tIOClientBase> io, bool replaceHandler = true);
  bool active() const override;
  bool sendFrame(const tSharedBytes& frame) override;
  std::atomic<int32_t>& sendWait() override { return fio->sendWait(); }
  int64_t sendStalledMs() override;
  void hook(std::function<void(const uint8_t*, size_t)> onMessage, std::function<void()> onRelease) override;
  void release() override;
  uint32_t value() const override { return fh.value; }
  // From the connection's kind.
  tKind viewerKind() const override;
  const std::shared_ptr<tIOClientBase>& io() const { return fio; }

 private:
  std::shared_ptr<tIOClientBase> fio;
  tIOHandle fh;
  bool freplace;
};

// The video connection of one running stream (kind 0, from the pool).
class tPoolUpstream : public tLiveUpstream, public std::enable_shared_from_this<tPoolUpstream> {
 public:
  // Takes a kind-0 connection for ip:port, installs the handlers and starts
  // the connect on the pool's worker (the caller does not wait for it).
  // onConnected runs on every establishment (first connect and reconnects).
  static std::shared_ptr<tPoolUpstream> open(TIOClientMem& pool, const std::string& ip, int32_t port,
                                             std::function<void(tIOClientBase& io)> onConnected,
                                             tIOClientBase::tDealNatdata onFrame);
  void stop(bool stopByte) override;
  const std::shared_ptr<TIOClient>& io() const { return fio; }
  uint32_t value() const { return fvalue; }

  // Delay between the stop byte and the release.
  static constexpr int kStopDelayMs = 100;

 private:
  explicit tPoolUpstream(std::shared_ptr<TIOClient> io) : fio(std::move(io)) {}
  void connect();
  void doStop(bool stopByte);
  std::shared_ptr<TIOClient> fio;
  uint32_t fvalue = 0;
  std::mutex fmu;
  bool fstopped = false;
  bool fconnecting = false;
  bool fdeferredByte = false;
  bool fdeferred = false;
};

// The live-video request sent downstream on a fresh video connection:
// fDevguid the NVS, fguid the device, fport the channel, fdata the stream,
// everything else zero.
tRemoteCtrl makeLiveRequest(const tGUID& nvs, const tGUID& dev, int32_t devPort, uint8_t channeltype);
