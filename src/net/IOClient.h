// Connection object: one per socket, with the framing of the command protocol,
// a bounded send queue and the per-kind reaction to I/O errors.
//
// Threads: each connect or accept opens a session (socket + receive state +
// send queue) with its own strand. Every receive, write continuation and the
// close of the session's socket run on that strand, so they never overlap;
// synchronous uses of the socket (datagram sends, options) hold the
// session's mutex, which the close takes too. A connection has at most one
// receive outstanding, so its handler calls never overlap and come in order.
// Sends may be called from any thread; each message is queued whole, so
// messages never interleave, and one thread's sends to a connection keep
// their order. Stop may run on any thread, once; the socket is shut down at
// once (the peer sees the end) and closed on the strand, so its descriptor is
// never closed under a write or read of another thread.
//
// In-flight I/O holds its session, not the connection's fields, so a late
// completion of an old socket can never touch the new one.
//
// Sending: the queue holds owned buffers or shared immutable ones (a media frame that every viewer sends) and writes
// them with gather writes. A message with nothing queued ahead of it is written at once by the sending thread under
// the session lock; only the rest the socket did not take is queued. Receive buffers exist only while bytes are being
// read or a frame is held, so an idle connection holds none.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/VDDefs.h"
#include "net/FrameCutter.h"
#include "net/IOKinds.h"
#include "net/NetBase.h"

using tSharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

class tIOClientBase;
class tRtpTcpSender;
// A delayed call on a connection's strand (postOnStrandTimer).
struct tStrandTimer;
using tStrandTimerRef = std::weak_ptr<tStrandTimer>;
class tRtpUdpSender;
class tTsUdpSender;

// One packet of a message cut from a shared buffer: a head taken from a
// separate head block (copied into the message) followed by a slice of the
// shared bytes, which is sent in place.
struct tPacketSeg {
  uint32_t headOff = 0;
  uint32_t headLen = 0;
  uint32_t off = 0;  // into the shared buffer
  uint32_t len = 0;
};

// One datagram given as up to two pieces (head, body), sent without copying.
struct tDgramPart {
  const uint8_t* head = nullptr;
  size_t nhead = 0;
  const uint8_t* body = nullptr;
  size_t nbody = 0;
};
enum class tDgramResult : uint8_t {
  Sent,     // every datagram went out whole
  Refused,  // the socket buffer was full (EAGAIN): the rest is dropped
  Short,    // a datagram went out shorter than given
  Failed,   // inactive connection or another error
};

// The per-connection handler object (fdata): the RTSP handler of a control
// connection or the packetiser of a UDP media output.
class tIOAttachment {
 public:
  virtual ~tIOAttachment() = default;
  // Media of one frame for kinds 10, 11, 18 (media without the 21-byte prefix).
  virtual bool sendMedia(tIOClientBase& /*io*/, const uint8_t* /*media*/, size_t /*n*/, uint8_t /*frametype*/) {
    return false;
  }
  // Media senders (net/MediaSend.h) of the output forms; null when the
  // attachment is not one. Kind 10: interleaved RTP; kinds 11, 18: RTP or TS
  // over UDP.
  virtual tRtpTcpSender* rtpTcpSender() { return nullptr; }
  virtual tRtpUdpSender* rtpUdpSender() { return nullptr; }
  virtual tTsUdpSender* tsUdpSender() { return nullptr; }
  // RTSP handlers: message handler of their control connection.
  virtual void DealNatCmdData(const uint8_t* /*data*/, int32_t /*offset*/, int32_t /*len*/, tIOHandle /*conn*/) {}
  // RTSP handlers: prepare for a new client on port slot `slot`.
  virtual void reinit(int /*slot*/) {}
  // RTSP handlers: the client left (its port slot is given back by the server).
  virtual void clear() {}
};

struct tIOSession;

class tIOClientBase : public std::enable_shared_from_this<tIOClientBase> {
 public:
  using tDealNatdata = std::function<void(const uint8_t* data, int32_t offset, int32_t length, tIOHandle conn)>;
  using tConnEvent = std::function<void(tIOHandle conn)>;

  tIOClientBase(boost::asio::io_context& ctx, std::string remoteip, int32_t remoteport, uint8_t kind,
                std::shared_ptr<tNetClock> clock = {});
  virtual ~tIOClientBase();
  tIOClientBase(const tIOClientBase&) = delete;
  tIOClientBase& operator=(const tIOClientBase&) = delete;

  // Owner's values; atomics where the pool threads read them.
  std::string fremoteip;  // set before IOstart/ConnectServer only
  int32_t fremoteport = 0;
  int32_t fLoclport = 0;
  std::atomic<bool> factive{false};
  std::atomic<int64_t> fconnecttime{0};  // clock ns, 0 = none
  std::atomic<int64_t> fdatatime{0};

  uint8_t kind() const { return fkind; }
  const tIOKind& kindRow() const { return ioKind(fkind); }
  // Taken by an owner (the pool's and the listeners' reuse flag).
  bool inUse() const { return finuse; }
  // IOstart has prepared the connection (address parsed, handle given).
  bool started() const { return finited; }
  // When the connection was last stopped or released (clock ns).
  int64_t useTime() const { return fusetime; }
  // The live distribution's pacing counter.
  std::atomic<int32_t>& sendWait() { return fSendWait; }

  // Lifecycle (implemented by the pool's and the listeners' subclasses).
  // A false start leaves the connection unusable: the caller releases it.
  [[nodiscard]] virtual bool IOstart(uint32_t value) = 0;
  virtual bool ConnectServer() { return true; }
  virtual void iostop(bool unuse) = 0;

  void setDealNatdata(tDealNatdata h);
  // One handler object shared by many connections (a listener's).
  void setDealNatdataShared(std::shared_ptr<tDealNatdata> h);
  void setClientConnected(tConnEvent h);
  void setClientDisConnected(tConnEvent h);
  void clearHandlers();
  void setdata(std::shared_ptr<tIOAttachment> obj);
  std::shared_ptr<tIOAttachment> getdata() const;

  // Frames with a shorter payload are logged and dropped here, so handlers
  // that read a command record get 68 bytes or a stop message; a short frame
  // starting with the stop byte passes
  // when allowStopByte. Defaults: kinds 1, 2 -> 68 with the stop byte; kind 0 -> 1.
  void setMinPayload(uint32_t n, bool allowStopByte);
  // The same for the current session too, from its next frame on (a
  // connection that turns into a replay requester takes short play-control
  // messages). Any thread; inside the connection's own message handler it
  // applies to the frames after the current one.
  void setMinPayloadLive(uint32_t n, bool allowStopByte);
  // The message handler and the count of its replacements: a handler that
  // hands the connection over to another (a replay) takes effect from the
  // next frame of the same read on.
  uint32_t handlerGen() const { return fhandlerGen.load(std::memory_order_acquire); }
  std::shared_ptr<tDealNatdata> dealNatdata(uint32_t& gen) const;
  // Largest frame or read the next session receives (0: the kind's
  // receive capacity). A listener sets a small one before the peer logs in;
  // raising it later applies from the next receive on.
  void setRecvCapacity(size_t bytes) { frecvCap = bytes; }
  size_t recvCapacity() const;
  // Bound of the send queue in bytes (default cnMaxSendBufNum).
  void setSendLimit(size_t bytes) { fsendLimit = bytes; }
  size_t sendQueued() const;
  // How long (clock ns) data has waited for the peer of a TCP connection
  // without it accepting (acknowledging) a single byte, whatever the send
  // queue's fill; 0 while it takes what is sent, when nothing waits, and on
  // other transports. Asks the kernel: about once a second is enough.
  int64_t sendStalledNs();
  // The kernel send buffer of the current socket (SO_SNDBUF); bytes the
  // kernel holds for a stalled peer add to the queue's bound.
  void setSocketSendBuffer(int bytes);

  // The handle of the current session (changes on every start).
  tIOHandle handle() const { return tIOHandle{fhandle.load()}; }
  // Peer (or UDP destination) address; the datagram receive updates it.
  boost::asio::ip::udp::endpoint serverAddr() const;
  void setServerAddr(const boost::asio::ip::udp::endpoint& ep);
  const tNetClock& clock() const { return *fclock; }
  boost::asio::io_context& context() { return fctx; }
  bool hasSocket() const;

  // Receiving.
  void init();
  bool PostRecv();
  // A handler that answers later (an RTSP request waiting for a stream):
  // the receive chain stops after the current read until resumeRecv, so the
  // requests behind it wait in the socket. Only inside the message handler.
  void holdRecv();
  // Any thread: a held receive chain goes on (on the strand); nothing when
  // none is held. False when there is no session.
  bool resumeRecv();
  // Runs f on the current session's strand after delay (never inside this
  // call), so it never overlaps the message handler. False when there is no
  // session; f then never runs. f must check that the client is still the
  // one it was meant for (the handle).
  bool postOnStrand(std::function<void()> f, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // The same with a delay, and a handle that calls it off: after
  // cancelStrandTimer (any thread) f does not run, and the wait and what f
  // holds go at once instead of when the delay ends. The handle expires
  // when the call is over; it comes back expired when there is no session
  // (f then never runs).
  tStrandTimerRef postOnStrandTimer(std::function<void()> f, std::chrono::milliseconds delay);
  static void cancelStrandTimer(const tStrandTimerRef& ref);

  // Sending. All return false at once on an inactive connection, and false
  // when the message would overflow the send queue (the message is dropped).
  bool postsend(const uint8_t* data, size_t n, uint8_t frametype = 255, double frametime = 0);
  bool postsendCnt(const uint8_t* data, size_t n);
  bool postsendsvr(const uint8_t* data, size_t n, uint8_t frametype, double frametime);
  bool postsendOrg(const uint8_t* data, size_t n);
  // The media path (see MediaSend.cpp): turns a whole media frame (head,
  // type, time, media, tail) into what the connection carries. The shared
  // form is the live path: framed viewers queue the buffer itself, RTP
  // outputs send packets that point into it.
  bool postsendioOrgUpData(const uint8_t* frame, size_t n);
  bool postsendioOrgUpData(const tSharedBytes& frame);
  // Media forms; media = frame bytes [off, off + len).
  bool postsendRtspData(const tSharedBytes& frame, size_t off, size_t len, uint8_t frametype);
  bool postsendRtspUDPData(const uint8_t* media, size_t len, uint8_t frametype);
  bool postsendTSUDPData(const uint8_t* media, size_t len, uint8_t frametype);
  // Zero-copy: hdr (at most cnMaxSendHdr bytes, copied) then the shared
  // bytes, sent as is. The buffer must not change while it is shared.
  static constexpr size_t cnMaxSendHdr = 64;
  bool postsendShared(tSharedBytes buf, const uint8_t* hdr = nullptr, size_t nhdr = 0);
  // Several shared buffers after hdr, as one message.
  bool postsendGather(std::span<const tSharedBytes> parts, const uint8_t* hdr = nullptr, size_t nhdr = 0);
  // Framed forms of the above: a plain frame around hdr + parts.
  bool postsendFramedShared(std::span<const tSharedBytes> parts, const uint8_t* hdr = nullptr, size_t nhdr = 0);
  // One datagram on a UDP socket: connected kinds to their peer, others to
  // serverAddr(). Non-blocking: a full socket buffer is a refused send.
  bool sendDatagram(const uint8_t* data, size_t n);
  // One message of packets: each packet is heads[headOff, +headLen) then
  // buf[off, +len). Heads are copied, buf is kept and sent in place.
  bool postsendPackets(const tSharedBytes& buf, const uint8_t* heads, size_t nheads, std::span<const tPacketSeg> segs);
  // Datagrams in order with as few system calls as possible (sendmmsg), on a
  // connected UDP output. nsent: datagrams that went out whole; on Short,
  // shortSent/shortLen describe the datagram that did not.
  tDgramResult sendDatagrams(std::span<const tDgramPart> d, size_t& nsent, size_t& shortSent, size_t& shortLen);

  static size_t builddataP(const uint8_t* data, size_t n, uint8_t* out);
  static size_t builddataEX(const uint8_t* data, size_t n, uint8_t* out, uint8_t frametype, double frametime);

  // Closing.
  void dealerror();
  void dealdisconnect(bool unuse);
  void shut();
  void CreateASocket();

  // Counters for tests and the status page.
  std::atomic<uint64_t> fnRefused{0};

 protected:
  // Installs a new session around an open socket and gives it a new handle.
  void openSession(std::optional<boost::asio::ip::tcp::socket> tcp, std::optional<boost::asio::ip::udp::socket> udp);
  // Detaches and closes the current session.
  void closeSession();
  // Clears factive once; returns true for the one caller that did it.
  bool stopOnce(bool unuse);
  int64_t now() const { return fclock->nowNs(); }
  boost::asio::io_context& fctx;
  std::shared_ptr<tNetClock> fclock;
  // Reuse state: written by the owning pool or listener and by IOstart/iostop.
  std::atomic<bool> finuse{false};
  std::atomic<bool> finited{false};
  std::atomic<int64_t> fusetime{0};
  std::atomic<uint32_t> fdwSelf{0};  // owner's connection value (IOstart argument)
  friend class tIOCPSvr;
  friend class TIOClientMem;

 private:
  struct tSendItem;
  std::shared_ptr<tIOSession> session() const;
  bool isCurrent(const std::shared_ptr<tIOSession>& s) const;
  bool enqueue(tSendItem&& item);
  void startWrite(const std::shared_ptr<tIOSession>& s);
  bool postRecvOn(const std::shared_ptr<tIOSession>& s);
  void writeSome(const std::shared_ptr<tIOSession>& s);
  void onWritten(const std::shared_ptr<tIOSession>& s, const boost::system::error_code& ec, size_t n);
  void onRecv(const std::shared_ptr<tIOSession>& s, const boost::system::error_code& ec, size_t n);
  void DealRecvData(const std::shared_ptr<tIOSession>& s, size_t n);
  bool sendFramedCopy(const uint8_t* data, size_t n, bool media, uint8_t frametype, double frametime);
  void newHandle();

  const uint8_t fkind;
  std::atomic<int32_t> fSendWait{0};
  mutable std::mutex fhlock;
  std::shared_ptr<tDealNatdata> fDealNatdata;
  std::atomic<uint32_t> fhandlerGen{0};
  std::shared_ptr<tConnEvent> fClientConnected;
  std::shared_ptr<tConnEvent> fClientDisConnected;
  std::shared_ptr<tIOAttachment> fdata;
  boost::asio::ip::udp::endpoint FServerAddr;

  mutable std::mutex fsessLock;
  std::shared_ptr<tIOSession> fsess;
  std::atomic<uint32_t> fhandle{0};
  uint32_t fslot = 0;  // handle table slot + 1, 0 = none
  uint32_t fminPayload = 0;
  bool fallowStop = false;
  size_t fsendLimit = cnMaxSendBufNum;
  std::atomic<size_t> frecvCap{0};

 protected:
  // Runs the connected handler (outgoing connections).
  void notifyConnected();
};
