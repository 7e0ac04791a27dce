// The RTSP handler on a real control connection of the RTSP-over-TCP
// listener: one tRtspServerTCP per connection object, its interleaved RTP
// sender, and the host side of the handler (replies, viewer attachments,
// the UDP outputs of an RTP-over-UDP session, port slots).
//
// The two pool outputs of a UDP session are the kind-11 RTP output and the kind-13 RTCP socket. The attachment
// attaches the control connection or the RTP output as a live viewer of the channel (tRtspViewerConn, starting at a
// key frame). The control connection keeps its RTSP message handler while it is a viewer, so keep-alives are
// answered, and an interleaved TEARDOWN detaches the viewer (detachTcp) and is answered while the connection stays;
// the connection's release detaches it too.
//
// The attachment marks its connection while a request is unfinished (fpartialSince) and once it plays (fplaying), for
// the listener's request time-out and slot rule. Port slots go back through tIOCPSvr::freeRtspportOf, which frees a
// slot only while the connection still holds it, so teardown, stop and reuse return it once. The app sets the
// listener's handler factory (setRtspFactory), which makes one attachment per connection, and opens the listener in
// the second start-up stage. The client service's listener uses the same attachment with the replay server's handler
// (RtspServer.h).
//
// DESCRIBE learns the stream's codec and parameter sets (for the SDP) from a short-lived probe viewer, which also
// starts a cold stream: a running stream hands it its latest key frame at once, and a cold channel answers at once
// with the sets it showed last (kept per channel for the run). Otherwise the answer waits, up to describeWaitMs, for
// the stream's first key frame without holding a worker: the connection stops reading, and the key frame or the end
// of the wait answers on the connection's strand, then the requests behind it run. The probe stays on the stream
// until this client's PLAY has attached, so the stream is not stopped and started again in between; TEARDOWN, the
// client's leaving or kRtspDescribeHold without PLAY drop it.
//
// Ownership: the attachment is the connection's fdata and is reused with it
// (reinit, clear). It refers to its connection weakly (the listener owns
// connections) and owns the two pool outputs of a UDP session while it
// lasts; the pool keeps the objects, the attachment only holds them taken.
//
// Threads: requests arrive on the worker of the control connection; clear()
// comes from whatever thread stops the connection (the idle check, a
// worker, shut-down); the media of both forms is sent by the distribution
// of the channel's stream. fudpLock guards the outputs and is never held
// while stopping them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "devices/LiveIO.h"
#include "devices/Replay.h"
#include "net/IOCPSvr.h"
#include "net/IOClientMem.h"
#include "net/MediaSend.h"
#include "rtsp/RtspServer.h"
#include "rtsp/RtspServerTCP.h"

class tDeviceMan;
class tNatDevPort;

// How long the stream a DESCRIBE started stays up without the client's PLAY.
inline constexpr auto kRtspDescribeHold = std::chrono::seconds(10);

// What the RTSP handlers of one listener reach of the process.
struct tRtspLiveEnv {
  tIOCPSvr* listener = nullptr;
  TIOClientMem* pool = nullptr;
  tDeviceMan* devices = nullptr;
  // This server's own address (the Transport "source=").
  std::function<std::string()> hostAddress;
  tRtspParams params;
  // How long a DESCRIBE of a cold stream waits for its first key frame (ms;
  // 0: answered at once).
  int describeWaitMs = 2000;
  // The replay server (the settings row's RTSP port): its handler serves
  // the replay URLs besides live channels.
  bool replayServer = false;
  std::function<int()> sipCount;  // configured superior platforms
  // How long after a replay's end the control connection is closed if the
  // player has not closed it (it got an RTCP BYE).
  int replayEndCloseMs = 2000;
};

// A live viewer for an RTP output: it starts at a key frame, so a player's
// decoder never begins with frames that refer to pictures it has not seen.
// An interleaved viewer can also leave while its connection stays (TEARDOWN):
// stop() runs the channel's release handler once, whichever of stop and the
// connection's release comes first.
class tRtspViewerConn : public tIOViewerConn {
 public:
  explicit tRtspViewerConn(std::shared_ptr<tIOClientBase> io) : tIOViewerConn(std::move(io), false) {}
  bool active() const override { return !fstopped && tIOViewerConn::active(); }
  bool sendFrame(const tSharedBytes& frame) override;
  void hook(std::function<void(const uint8_t*, size_t)> onMessage, std::function<void()> onRelease) override;
  // Leaves the channel now; the connection is not stopped. Any thread.
  void stop();

 private:
  struct tOnce {
    std::mutex mu;
    std::function<void()> f;
    void fire() {
      std::function<void()> g;
      {
        std::lock_guard l(mu);
        g = std::move(f);
        f = nullptr;
      }
      if (g) g();
    }
  };
  std::atomic<bool> fstarted{false};
  std::atomic<bool> fstopped{false};
  std::shared_ptr<tOnce> frelease = std::make_shared<tOnce>();
};

class tRtspTcpAttachment : public tIOAttachment,
                           public std::enable_shared_from_this<tRtspTcpAttachment>,
                           private tRtspHost {
 public:
  tRtspTcpAttachment(std::shared_ptr<const tRtspLiveEnv> env, const std::shared_ptr<TSvrIOClient>& conn, int slot);
  ~tRtspTcpAttachment() override;

  // The listener's factory for env.
  static tIOCPSvr::tRtspFactory factory(tRtspLiveEnv env);

  tRtpTcpSender* rtpTcpSender() override { return &fsender; }
  void DealNatCmdData(const uint8_t* data, int32_t offset, int32_t len, tIOHandle conn) override;
  void reinit(int slot) override;
  void clear() override;

  tRtspServerTCP& handler() { return *fserver; }
  // The UDP session's outputs (tests).
  std::shared_ptr<TIOClient> rtpOutput();
  std::shared_ptr<TIOClient> rtcpSocket();

 private:
  // tRtspHost
  std::string peerAddress() override;
  std::string hostAddress() override;
  std::string getVdIDBySipId(std::string_view sipid) override;
  bool hasChannel(const tRtspChannelRef& ch) override;
  bool sendReply(std::string_view bytes) override;
  std::optional<dozivo::media::tParamSets> streamParamSets(const tRtspChannelRef& ch) override;
  bool waitParamSets(const tRtspChannelRef& ch) override;
  int takePortSlot() override;
  bool attachTcp(const tRtspChannelRef& ch) override;
  bool attachUdp(const tRtspChannelRef& ch, const tRtspUdpTarget& t) override;
  void releaseUdp() override;
  void detachTcp() override;
  void closeConnection() override;
  void givebackPortSlot(int slot) override;
  bool attachReplay(const tRtspReplayRef& r, const tRtspUdpTarget* t) override;
  void replayControl(std::string_view bytes) override;
  int sipPlatformCount() override;

  // The kind-11 RTP output and kind-13 RTCP socket of a UDP session, open
  // and kept here; null (nothing kept) when they could not be opened.
  std::shared_ptr<TIOClient> openUdpOutputs(const std::shared_ptr<TSvrIOClient>& c, const tRtspUdpTarget& t);
  // The end of a recorded replay: RTCP BYE to the player, then the control
  // connection closes unless the player closed it first.
  void replayEnded(uint32_t handle);
  void stopReplay();

  std::unique_ptr<tRtspServerTCP> makeServer(int slot);
  // The control connection while it serves the client it was set up for.
  std::shared_ptr<TSvrIOClient> current();
  std::shared_ptr<tNatDevPort> findPort(const tRtspChannelRef& ch);

  std::shared_ptr<const tRtspLiveEnv> fenv;  // shared by the listener's handlers
  std::weak_ptr<TSvrIOClient> fconn;
  std::atomic<uint32_t> fhandle{0};  // the control connection's session when set up
  tRtpTcpSender fsender;
  std::unique_ptr<tRtspServerTCP> fserver;

  std::mutex fudpLock;
  // What only a UDP session or a recorded replay needs (fudpLock): made at
  // the first of them, so an interleaved live player does not carry it.
  struct tRare {
    std::shared_ptr<TIOClient> rtp, rtcp;  // the UDP session's outputs
    // The recorded replay of this client: its requester side and its
    // viewer record (play controls).
    std::shared_ptr<tRtspViewerConn> replaySink;
    std::weak_ptr<tReplayViewer> replay;
  };
  std::unique_ptr<tRare> frare;
  tRare& rare() {  // fudpLock held
    if (!frare) frare = std::make_unique<tRare>();
    return *frare;
  }
  std::shared_ptr<tRtspViewerConn> ftcpViewer;  // the control connection as a viewer (fudpLock)
  // DESCRIBE's codec probe, kept on the stream until PLAY attaches (fudpLock).
  std::shared_ptr<tLiveViewerConn> fprobe;
  void dropProbe();
  void dropProbeIf(const std::shared_ptr<tLiveViewerConn>& p);  // when it is still the kept one
  // The waiting DESCRIBE of client `handle` has its answer (strand).
  void describeAnswered(uint32_t handle, const std::string& vdid, const std::optional<dozivo::media::tParamSets>& ps);
};
