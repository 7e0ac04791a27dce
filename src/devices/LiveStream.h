// Live distribution of one stream (main or sub) of a camera channel: the
// viewer records, the one upstream video connection per running stream, and
// the copy of every arriving media frame to every viewer.
//
// Zero copy: an arriving frame is copied once out of the receive buffer
// into an immutable shared buffer; every viewer's send queue holds that
// buffer (framed viewers) or packets that point into it (RTP outputs).
//
// Interleaved RTP is laid out once per frame by the sending thread (tRtpTcpLayout, cached with the frame); each
// player stamps its own sequence numbers, timestamp and SSRC into a copy of the heads.
//
// Each stream keeps its latest group of pictures (tGopCache: the newest key frame and the frames after it, as shared
// buffers, bounded by GopCacheBytes, touched under the distribution lock only). attach hands it to a new browser or
// RTSP viewer (to framed ones when GopCacheFramed is set) before the viewer is visible to the distribution, so the
// cached frames come first and in order. The upstream's stop drops the cache; when that stop runs inside the stream's
// own distribution it only marks it stale, and the distribution clears it at the end of its pass.
//
// Threads and locks:
//  - flock guards the record list, the published snapshot, the running flag
//    and the upstream. It is held only for list changes, never across a send,
//    an upstream open or stop, or a call into a connection.
//  - The distribution (DealVedioData) runs on the worker of the upstream
//    connection. It takes the snapshot under flock and walks it without the
//    lock; records are never removed, so the snapshot stays valid, and a list
//    that grows meanwhile is published as a new snapshot (copy on write).
//  - Which viewer a record serves is its binding, swapped under the record's
//    own small lock. Attach makes a new binding, detach drops it, so a late
//    release handler of an earlier viewer can never detach a later one.
//  - The pending key frame of a binding is touched only by the distribution,
//    which is serialised by fdistLock (that lock is never taken elsewhere).
//  - Thread mode: each viewer has a bounded queue drained by tasks on the
//    executor, one task at a time per viewer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/LogLevel.h"
#include "core/Metric.h"
#include "core/VDDefs.h"
#include "net/IOClient.h"

class tNatNvsDev;

// What the distribution needs of a viewer's connection.
class tLiveViewerConn {
 public:
  // What a viewer is, for the counters of /metrics.
  enum class tKind : uint8_t { Framed, Rtsp, Sip, Decoder, Web };
  static constexpr size_t kKinds = 5;
  virtual ~tLiveViewerConn() = default;
  virtual tKind viewerKind() const { return tKind::Framed; }
  virtual bool active() const = 0;
  // The connection's media send; false = refused or failed.
  virtual bool sendFrame(const tSharedBytes& frame) = 0;
  // The pacing counter (fSendWait) of the connection.
  virtual std::atomic<int32_t>& sendWait() = 0;
  // How long (ms) data has waited for this viewer without its connection
  // accepting a byte; 0 while it takes what is sent, when nothing waits, or
  // when the connection cannot tell. The stall rule asks about once a second.
  virtual int64_t sendStalledMs() { return 0; }
  // Installs the viewer's message handler (DealNatdataM) and release
  // handler (ClientDisConnectedM). Must not call either synchronously.
  virtual void hook(std::function<void(const uint8_t* data, size_t n)> onMessage, std::function<void()> onRelease) = 0;
  // Releases the connection (its release handler then runs).
  virtual void release() = 0;
  // The connection value (tConnRef) for logs and lookups.
  virtual uint32_t value() const = 0;
};

// The running upstream of a stream (the video connection to the top-level
// node). stop returns at once: with the stop byte, the byte is sent now and
// the connection released 100 ms later on a timer.
class tLiveUpstream {
 public:
  virtual ~tLiveUpstream() = default;
  virtual void stop(bool stopByte) = 0;
};

// A deque that allocates nothing before its first entry (std::deque does on
// construction): most viewers never hold or queue a frame.
template <class T>
class tLazyDeque {
 public:
  bool empty() const { return !fd || fd->empty(); }
  T& front() { return fd->front(); }
  void push_back(T v) {
    if (!fd) fd = std::make_unique<std::deque<T>>();
    fd->push_back(std::move(v));
  }
  void pop_front() { fd->pop_front(); }
  void clear() { fd.reset(); }

 private:
  std::unique_ptr<std::deque<T>> fd;
};

// One viewer attached to a record.
struct tLiveBinding {
  explicit tLiveBinding(std::shared_ptr<tLiveViewerConn> c) : ioclientUp(std::move(c)) {}
  const std::shared_ptr<tLiveViewerConn> ioclientUp;
  // When the viewer asked (its attach), and whether its first frame went
  // out: the live start time is taken once per viewer.
  const std::chrono::steady_clock::time_point fattached = std::chrono::steady_clock::now();
  std::atomic<bool> ffirstSent{false};
  // Distribution only. The newest key frame that could not be delivered
  // (frbuf) and the frames after it (fpend, starting with frbuf), kept as
  // shared buffers; frnLLen = their bytes. fneedKey: frames were missed, so
  // nothing but a key frame (or what follows a kept one) is sent.
  tSharedBytes frbuf;
  tLazyDeque<tSharedBytes> fpend;
  uint32_t frnLLen = 0;
  bool fneedKey = false;
  // Thread mode: the viewer's own bounded queue.
  std::mutex qmu;
  tLazyDeque<tSharedBytes> q;
  size_t qbytes = 0;
  bool draining = false;
  std::atomic<bool> closed{false};
  // Stall rule: when the current run of refused sends began (nowMs), -1
  // while the last send went out. Touched by whoever sends to this viewer
  // (the distribution, or its drain task in thread mode).
  std::atomic<int64_t> frefusedSince{-1};
  std::atomic<bool> fstallReleased{false};
  // When the connection is next asked whether it accepts bytes (nowMs).
  std::atomic<int64_t> fnextStallPoll{0};
};

// A viewer record, or a stream's own upstream record (fVdPewInfo).
struct tVdPewInfo {
  tNatNvsDev* NatNvsDev = nullptr;
  int32_t nlen = 0;
  int32_t port = 0;
  int32_t devPort = 0;
  int32_t showport = -1;
  uint32_t ioclient = 0;    // upstream record: value of the video connection
  uint32_t ioclientUp = 0;  // viewer record: value of the viewer's connection
  uint8_t channeltype = 0;  // 0 main, 1 sub
  std::atomic<bool> inuse{false};

  std::shared_ptr<tLiveBinding> binding() const {
    std::lock_guard g(fbindLock);
    return fbinding;
  }
  void setBinding(std::shared_ptr<tLiveBinding> b) {
    std::lock_guard g(fbindLock);
    fbinding = std::move(b);
  }

 private:
  mutable std::mutex fbindLock;
  std::shared_ptr<tLiveBinding> fbinding;
};

struct tLiveStreamOptions {
  uint8_t channeltype = 0;                    // 0 main, 1 sub
  bool threadMode = false;                    // Dozivo.ini MuiThreadSend = 1 (main stream only)
  size_t threadQueueBytes = cnMaxSendBufNum;  // bound of a viewer's thread-mode queue
  size_t keepBytes = cnMaxSendBufNum;         // bound of the frames kept for a paced viewer
  // Runs a task on another thread (thread mode).
  std::function<void(std::function<void()>)> post;
  // Date-time for flastRealdatatime.
  std::function<double()> now;
  // Log route (AddLogText when empty).
  std::function<void(const std::string&)> log;
  // The channel as log lines name it ("东门 (VDID)"); asked when a line is
  // written, so a renamed channel shows its new name.
  std::function<std::string()> name;
  // A viewer that stopped reading is released like a viewer that left:
  // its connection has accepted no byte for stallMs while data waited for
  // it (whatever its queue's fill, so a low bit rate is no shelter), or its
  // sends have all been refused for stallMs; 0 = never. nowMs: monotonic
  // milliseconds (steady clock when empty).
  int64_t stallMs = 30000;
  std::function<int64_t()> nowMs;
  // The stream keeps its latest group of pictures, up to this many bytes
  // (0: none), and a new viewer gets it first: browsers and RTSP players;
  // framed-protocol viewers only with gopCacheFramed; SIP and decoder
  // outputs never (they keep their paced start).
  size_t gopCacheBytes = 0;
  bool gopCacheFramed = false;
};

// The latest group of pictures of a stream: its newest key frame and the
// frames after it, as the shared buffers the viewers get (no copy), so a new
// viewer starts at once instead of waiting up to a key-frame interval. A
// group that outgrows the limit is dropped until the next key frame.
// Not locked: its stream touches it under its distribution lock only.
class tGopCache {
 public:
  explicit tGopCache(size_t limitBytes) : flimit(limitBytes) {}
  void add(const tSharedBytes& frame, bool key);
  void clear();
  const std::vector<tSharedBytes>& frames() const { return fframes; }
  size_t bytes() const { return fbytes; }

 private:
  size_t flimit;
  std::vector<tSharedBytes> fframes;
  size_t fbytes = 0;
};

// Process-wide counters of the sends to live viewers, for /metrics: relaxed
// atomics, bumped once per distribution pass (never a lock on the send path).
// Frames skipped by the pacing after a refusal are not send attempts.
struct tLiveSendCounters {
  std::atomic<uint64_t> framesSent{0};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> refused{0};
};
tLiveSendCounters& liveSendCounters();
// Process-wide: from a viewer's attach (an RTSP PLAY, a browser's socket, a
// client's request) to the first frame its connection took, per viewer kind.
tHistogram& liveStartHistogram(tLiveViewerConn::tKind kind);

// The send outcomes of one distribution pass (or one drain batch), added to
// the process-wide counters once when it ends, not once per viewer.
struct tLiveSendTally {
  uint64_t sent = 0, bytes = 0, refused = 0;
  tLiveSendTally() = default;
  tLiveSendTally(const tLiveSendTally&) = delete;
  tLiveSendTally& operator=(const tLiveSendTally&) = delete;
  ~tLiveSendTally();
};

// Frames skipped after a refused send.
inline constexpr int32_t cnLiveSendWait = 8;

class tLiveStream : public std::enable_shared_from_this<tLiveStream> {
 public:
  // Opens the upstream of a new run; gen names the run and must be handed
  // back with every frame (DealVedioData). May return null (the pool gave
  // nothing): the stream stays marked running, as a failed connect would.
  using tOpen = std::function<std::shared_ptr<tLiveUpstream>(uint64_t gen)>;

  tLiveStream(tLiveStreamOptions opt, tOpen open);
  ~tLiveStream();
  tLiveStream(const tLiveStream&) = delete;
  tLiveStream& operator=(const tLiveStream&) = delete;

  // Attaches a viewer (NatDeviceAddClientres): reuses the first unused
  // record or appends one; the first viewer starts the upstream. Returns
  // the record.
  tVdPewInfo* attach(std::shared_ptr<tLiveViewerConn> conn, int32_t devPort, tNatNvsDev* dev);
  // A whole frame from the upstream: payload data[offset, +len) of a frame
  // cut by the connection (head 12 bytes before, tail 12 bytes after).
  void DealVedioData(uint64_t gen, const uint8_t* data, int32_t offset, int32_t len);
  // The same for a frame already in a shared buffer (whole frame).
  void distribute(const tSharedBytes& frame);
  // Detaches the record's viewer (only `only` when given).
  void checkvdstopM(tVdPewInfo* rec, const std::shared_ptr<tLiveBinding>& only = nullptr);
  // Detaches when the viewer's connection is inactive; true when it was.
  bool checkupout(tVdPewInfo* rec, const std::shared_ptr<tLiveBinding>& b);
  // Destroy: every viewer detached, a running upstream stopped (stop byte).
  void shutdown();

  // The stream's upstream record (fVdPewInfo / fVdPewInfoSub).
  void setDevPort(int32_t port);
  int32_t devPort() const;
  uint8_t channeltype() const { return fopt.channeltype; }
  bool running() const;  // fpreview
  uint64_t generation() const { return fupGen.load(); }
  double lastRealdatatime() const;
  size_t recordCount() const;
  size_t viewerCount() const;
  // Attached viewers by kind (index: tLiveViewerConn::tKind).
  std::array<size_t, tLiveViewerConn::kKinds> viewersByKind() const;
  std::vector<tVdPewInfo*> records() const;

  // Counters (tests, status).
  std::atomic<uint64_t> fframesIn{0};
  std::atomic<uint64_t> fframesDropped{0};    // too short to carry media
  std::atomic<uint64_t> fstalledReleased{0};  // viewers released by the stall rule
  std::atomic<uint64_t> fgopStarts{0};        // viewers started from the kept group of pictures

 private:
  using tSnapshot = std::vector<std::shared_ptr<tVdPewInfo>>;
  bool isMain() const { return fopt.channeltype == 0; }
  void log(const std::string& s, tLogLevel level = tLogLevel::Info) const;
  // "东门 (VDID) main" (or sub), or "main"/"sub" without a name route.
  std::string streamName() const;
  void sendDirect(tLiveBinding& b, const tSharedBytes& frame, bool key, tLiveSendTally& tally);
  void hold(tLiveBinding& b, const tSharedBytes& frame, bool key);
  void queueThread(const std::shared_ptr<tLiveBinding>& b, const tSharedBytes& frame);
  void drain(const std::shared_ptr<tLiveBinding>& b);
  void hookViewer(tVdPewInfo* rec, const std::shared_ptr<tLiveBinding>& b);
  int64_t nowMs() const;
  // Records the outcome of a send attempt (the stall rule's clock).
  void noteSend(tLiveBinding& b, bool sent, size_t bytes, tLiveSendTally& tally);
  // Releases the viewer when it broke the stall rule (once); true when it did.
  bool checkStalled(tLiveBinding& b, int64_t now);
  void releaseStalled(tLiveBinding& b, const std::string& why);

  const tLiveStreamOptions fopt;
  const tOpen fopen;

  mutable std::mutex flock;
  std::vector<std::shared_ptr<tVdPewInfo>> fclientinfols;
  std::shared_ptr<const tSnapshot> fsnap;
  bool fpreview = false;
  std::shared_ptr<tLiveUpstream> fupstream;
  std::atomic<uint64_t> fupGen{0};
  tVdPewInfo fVdPewInfo;  // the upstream record (devPort, channeltype)
  double flastRealdatatime = 0;

  std::mutex fdistLock;  // serialises distributions (pending key frames)
  // The latest group of pictures (fdistLock). The upstream's stop clears it,
  // or only marks it stale when it runs inside this stream's distribution
  // (the pass clears it when it ends).
  tGopCache fgop;
  std::atomic<bool> fgopStale{false};
  // Under fdistLock: sends the kept group of pictures to a new viewer.
  void startFromGop(const std::shared_ptr<tLiveBinding>& b);
  void dropGop();
  std::atomic<uint64_t> fshortLogged{0};
};

// True when the media bytes of a frame are shorter than their start code
// plus one byte (nothing to packetise).
bool liveMediaTooShort(const uint8_t* media, size_t n);
