// The media of the national-standard sessions: a camera's frames as an MPEG
// program stream (one pack per access unit) in RTP (RFC 3550: payload type
// of the offer, its SSRC, 90 kHz time stamps, the marker on a unit's last
// packet, payloads of at most kGbRtpPayload bytes), over UDP or over TCP
// with the RFC 4571 length before each packet.
//
// A session is a live viewer of kind Sip: the distribution hands it shared
// frames (sendFrame, on the distribution's thread), it muxes and packs each
// and sends at once without blocking: over UDP a non-blocking send of each
// datagram (a full socket buffer refuses the frame), over TCP the packed
// frame goes to a queue bounded in bytes (a full queue refuses it) that
// the media thread writes. A frame refused drives the distribution's pacing
// and its stall rule, as for every viewer. Until the TCP connection stands,
// and after a refusal, frames are skipped up to the next key frame.
//
// The session ends once (end): on the owner's word (BYE, registration
// lost, stop), or by itself on a send error, the peer closing, a stall
// (the distribution's release), no frame from the camera for idleSeconds,
// or the platform not connecting (TCP accept) in time. Ending closes the
// socket on the media thread, detaches the viewer and tells the owner
// (ended, once, with the reason) unless the owner asked.
//
// A playback's session is the requester of a replay instead (the replay
// hands it the recording's frames the same way); while it is paused
// (hold) the idle watch does not count.
//
// Threads: sendFrame on the distribution's thread; sockets, timers and the
// TCP queue's writes on the hub's media thread; open() on the caller's
// thread before anything else runs. fmu guards the UDP socket's use and
// the TCP queue.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/LiveStream.h"
#include "gb28181/GbSdp.h"
#include "medialib/VideoCodec.h"

namespace dozivo::gb {

inline constexpr size_t kGbRtpPayload = 1400;

// The RTP state of one stream.
struct tGbRtpState {
  uint16_t seq = 0;
  uint32_t ssrc = 0;
  uint8_t payloadType = 96;
};
// Appends the RTP packets carrying `ps` (one unit's pack) to out, each
// after its 2-byte big-endian length (RFC 4571; a UDP sender skips it);
// the marker is set on the last. Returns the number of packets.
size_t gbRtpPackets(const uint8_t* ps, size_t n, uint32_t timestamp, tGbRtpState& st, std::vector<uint8_t>& out);

// The media thread of the sessions.
class tGbMediaHub {
 public:
  tGbMediaHub();
  ~tGbMediaHub();
  boost::asio::io_context& io() { return fio; }
  // Waits for the thread once every session ended (their handlers ran).
  void stop();

 private:
  boost::asio::io_context fio;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> fwork;
  std::thread fthread;
};

struct tGbMediaParams {
  tGbMediaTransport transport = tGbMediaTransport::Udp;
  std::string peerIp;  // where RTP goes (TCP accept: the only address let in)
  uint16_t peerPort = 0;
  uint32_t ssrc = 0;
  uint8_t payloadType = 96;
  size_t queueBytes = size_t(2) << 20;
  int idleSeconds = 20;
  int acceptSeconds = 10;
  // TCP accept: the ports to listen on (base 0: any free port).
  int portBase = 0, ports = 0;
};

class tGbMediaSession : public tLiveViewerConn, public std::enable_shared_from_this<tGbMediaSession> {
 public:
  // Any thread, once: the session ended by itself (not through end()).
  using tEndedFn = std::function<void(const std::string& why)>;
  tGbMediaSession(tGbMediaHub& hub, tGbMediaParams p, tEndedFn ended);
  ~tGbMediaSession() override;

  // Caller's thread, first: the socket (UDP bound and connected; TCP
  // bound, and listening for accept); false with the reason.
  bool open(std::string& why);
  // Where our end is, for the answer.
  const std::string& localIp() const { return flocalIp; }
  uint16_t localPort() const { return flocalPort; }
  // Starts the media thread's part (connect or accept, the idle watch).
  void start();
  // The owner ends it (no ended call); idempotent.
  void end(const std::string& why);
  bool ended() const { return fended.load(); }
  // A paused playback: no frames for a while is no reason to end (any thread).
  void hold(bool paused) { fheld = paused; }

  // Counters.
  uint64_t packets() const { return fpackets.load(); }
  uint64_t bytes() const { return fbytes.load(); }
  const tGbMediaParams& params() const { return fp; }

  // tLiveViewerConn
  tKind viewerKind() const override { return tKind::Sip; }
  bool active() const override { return !fended.load(); }
  bool sendFrame(const tSharedBytes& frame) override;
  std::atomic<int32_t>& sendWait() override { return fwait; }
  int64_t sendStalledMs() override;
  void hook(std::function<void(const uint8_t*, size_t)> onMessage, std::function<void()> onRelease) override;
  void release() override;
  uint32_t value() const override { return fid; }

 private:
  void finish(const std::string& why, bool tell);
  void connectTcp();
  void acceptTcp();
  void watch();
  void writeNext();
  bool sendUdp(const std::vector<uint8_t>& packed);
  uint32_t timestampOf(double frameTime);
  static int64_t nowMs();

  tGbMediaHub& fhub;
  const tGbMediaParams fp;
  tEndedFn fonEnded;
  const uint32_t fid;
  std::string flocalIp;
  uint16_t flocalPort = 0;
  std::atomic<bool> fended{false};
  std::atomic<bool> fready{false};  // the socket takes media
  std::atomic<bool> fheld{false};   // paused: the idle watch waits
  std::atomic<int32_t> fwait{0};
  std::atomic<int64_t> flastFrameMs;
  std::atomic<uint64_t> fpackets{0}, fbytes{0};

  // Media thread.
  boost::asio::ip::udp::socket fudp;
  boost::asio::ip::tcp::socket ftcp;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> facceptor;
  boost::asio::steady_timer ftimer;
  int64_t fstartMs = 0;
  bool ffinished = false;

  // Distribution thread.
  dozivo::media::tCodecSense fsense;
  tGbRtpState frtp;
  bool fneedKey = true;
  bool fclockStarted = false;
  double flastTime = 0;
  uint64_t fpts = 0;
  uint32_t fstep = 3600;
  std::vector<uint8_t> fps, fpacked;

  // fmu: the UDP socket's use, the TCP queue and its bytes, the release hook.
  std::mutex fmu;
  std::deque<std::shared_ptr<const std::vector<uint8_t>>> fq;
  size_t fqbytes = 0;
  int64_t fprogressMs = 0;
  bool fwriting = false;  // a write is posted or outstanding
  std::function<void()> fonRelease;
};

}  // namespace dozivo::gb
