// The video of one channel of a national-standard device that registered
// with us (a camera, a recorder), pulled with an INVITE: our offer names
// our receive port (from a pool) and the transport (RTP over UDP; over TCP
// with the device connecting to us, or with us connecting to it), the
// device answers with its end, and the RTP that comes (GbRtpIn: reorder,
// PS or H.264) becomes access units handed to the owner.
//
// Live: a failed INVITE, no media for mediaTimeoutSec, or the device's BYE
// ends the attempt; the next follows after 1, 2, 4 ... backoffMaxSec s, as
// the RTSP pull does, with the same outage words in the log, naming the
// source "gb device <id> channel <id>". A recording (Playback, Download)
// ends for good at the device's end of file (endOfFile(), from its
// MediaStatus notice, or its BYE): Lost with "end of the recording" and no
// retry; play(), pause() and the scale and seek controls go to it as
// MANSRTSP in INFO.
//
// The port is taken at each attempt and given back when the attempt ends;
// none free fails the attempt with that reason.
//
// Threads: the pull runs on a strand of the io_context given; the SIP work
// is posted to the stack's thread and its answers come back to the strand.
// start, stop and the controls may be called from any thread; the
// callbacks run on the strand. Once stop ran there, no callback follows.
// Held by a shared_ptr (create()).
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/UnitPull.h"
#include "gb28181/GbSdp.h"
#include "gb28181/GbStack.h"

namespace dozivo::gb {

// The receive ports: count ports from base, one per session. Any thread.
class tGbPortPool {
 public:
  tGbPortPool(uint16_t base, uint16_t count);
  // The lowest free port; nullopt when all are taken.
  std::optional<uint16_t> acquire();
  void release(uint16_t port);
  size_t inUse() const;
  uint16_t size() const { return fcount; }

 private:
  const uint16_t fbase, fcount;
  mutable std::mutex fmu;
  std::vector<bool> ftaken;
  size_t finUse = 0;
  size_t fnext = 0;  // where the next search starts, so a port just given back rests a while
};

struct tGbPullOptions {
  tGbStack* stack = nullptr;  // the device module's stack (outlives the pull)
  std::string serverId;       // From user, o= (our id)
  std::string serverDomain;   // From host; its digits 4-8 go in the SSRC
  std::string sipIp;          // our address in Via and Contact (the stack's port)
  std::string deviceId;       // for the log
  tGbPeer device;             // where the device registered from
  std::string channelId;      // Request-URI and To user, Subject, u=
  std::string mediaIp;        // c= of our offer
  tGbPullTransport transport = tGbPullTransport::Udp;
  std::shared_ptr<tGbPortPool> ports;
  tGbSdpKind kind = tGbSdpKind::Play;  // Play, Playback or Download
  uint64_t start = 0, end = 0;         // recordings: seconds since 1970
  int inviteTimeoutSec = 10;           // no final answer: the attempt fails
  int connectTimeoutSec = 5;           // TCP: the connection stands within this
  int mediaTimeoutSec = 10;            // answered and no packet this long: lost
  int backoffMaxSec = 30;
  size_t maxUnitBytes = size_t(4) << 20;
};

class tGbPull final : public tUnitPull, public std::enable_shared_from_this<tGbPull> {
 public:
  static std::shared_ptr<tGbPull> create(boost::asio::io_context& io, tGbPullOptions opt, tOnUnit onUnit,
                                         tOnState onState, tLog log);
  ~tGbPull() override;
  tGbPull(const tGbPull&) = delete;
  tGbPull& operator=(const tGbPull&) = delete;

  void start() override;
  // BYE (or CANCEL of the INVITE under way), the port given back; no
  // retry, no callback after.
  void stop() override;
  // "gb device <id> channel <id>".
  const std::string& name() const override;
  const tPullCounters& counters() const override;

  // A recording's controls (ignored for live, and before the device
  // answered): resume at a speed (scale, 0.25..4) and from a position
  // (seconds from the recording's start), pause.
  void play(std::optional<double> scale = std::nullopt, std::optional<double> npt = std::nullopt);
  void pause();
  // The device told the end of the recording: the session ends for good.
  void endOfFile();
  // The dialog of the attempt under way (0: none yet); the module routes
  // the device's notices by it. Any thread.
  uint64_t dialog() const;

 private:
  struct tImpl;
  explicit tGbPull(std::shared_ptr<tImpl> impl);
  std::shared_ptr<tImpl> fimpl;
};

}  // namespace dozivo::gb
