// Pulls the video of one camera over RTSP: OPTIONS, DESCRIBE, SETUP, PLAY,
// RTP interleaved in the control connection (default) or over UDP, the
// access units depacketised (medialib/RtpDepacketiser.h) and handed to the
// owner. Audio and any other medium are not set up.
//
// Authentication: Basic or Digest (MD5, SHA-256, qop=auth) with the
// credentials given, else those of the URL. Credentials are never logged:
// log lines name the URL without them.
//
// Keep-alive: GET_PARAMETER when the server lists it in OPTIONS' Public,
// else OPTIONS, at half the session timeout. Stop sends TEARDOWN.
//
// Outage: any failure (refused connect, error answer, wrong password,
// silence) ends the attempt; the next one follows after 1, 2, 4 ... 30 s.
// Log lines name the camera as "camera <url>" and use the words of the
// downstream links' outage lines ("link up", "link lost", "no answer,
// retrying", "link back after N s (K connect attempts)").
//
// Transport auto: UDP first; TCP when the UDP SETUP is refused or no packet
// came within udpWaitSec after PLAY (TCP is then kept for the reconnects).
//
// Threads: everything runs on a strand of the io_context given (no thread of
// its own); the callbacks run there too and must not block. start and stop
// may be called from any thread. The object must be held by a shared_ptr
// (create()); once stop has run on the strand no callback runs any more (a
// callback already under way on the strand finishes first).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/UnitPull.h"
#include "medialib/VideoCodec.h"
#include "net/IOClient.h"

namespace dozivo::sources {

enum class tRtspTransport : uint8_t { Tcp, Udp, Auto };

struct tRtspPullOptions {
  std::string url;         // rtsp://[user:pass@]host[:port]/path
  std::string user, pass;  // when set, used instead of the URL's
  tRtspTransport transport = tRtspTransport::Tcp;
  int udpWaitSec = 4;        // auto: packets must arrive within this after PLAY
  int mediaTimeoutSec = 10;  // playing without a packet this long: the link is lost
  int responseTimeoutSec = 10;
  int backoffMaxSec = 30;
  size_t maxUnitBytes = size_t(4) << 20;
};

class tRtspPull final : public tUnitPull, public std::enable_shared_from_this<tRtspPull> {
 public:
  static std::shared_ptr<tRtspPull> create(boost::asio::io_context& io, tRtspPullOptions opt, tOnUnit onUnit,
                                           tOnState onState, tLog log);
  ~tRtspPull() override;
  tRtspPull(const tRtspPull&) = delete;
  tRtspPull& operator=(const tRtspPull&) = delete;

  void start() override;
  // TEARDOWN when playing, then the sockets closed; no reconnect, no callback.
  void stop() override;

  // "camera rtsp://host:port/path" (no credentials).
  const std::string& name() const override;
  const tPullCounters& counters() const override;

 private:
  struct tImpl;
  explicit tRtspPull(std::unique_ptr<tImpl> impl);
  std::shared_ptr<tImpl> fimpl;
};

}  // namespace dozivo::sources
