#include "net/IOClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/EventTally.h"
#include "core/LogText.h"
#include "core/ThreadCheck.h"

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// ---------------------------------------------------------------------------
// Handle table: slot + 12-bit generation. Guarded by its mutex; entries hold
// weak references only.
namespace {
constexpr uint32_t kGenBits = 12;
constexpr uint32_t kGenMask = (1u << kGenBits) - 1;
constexpr uint32_t kMaxSlots = (1u << (32 - kGenBits)) - 2;

struct tHandleEntry {
  std::weak_ptr<tIOClientBase> obj;
  uint32_t gen = 0;
};
std::mutex gTableMu;
std::vector<tHandleEntry> gTable;
std::vector<uint32_t> gFree;

uint32_t makeValue(uint32_t slot, uint32_t gen) {
  return (slot + 1) << kGenBits | gen;
}

uint32_t bumpGen(uint32_t g) {
  g = (g + 1) & kGenMask;
  return g == 0 ? 1 : g;
}
}  // namespace

std::shared_ptr<tIOClientBase> tIOHandle::lock() const {
  if (value == 0) return nullptr;
  const uint32_t slot = (value >> kGenBits) - 1;
  std::shared_ptr<tIOClientBase> p;
  {
    std::lock_guard g(gTableMu);
    if (slot >= gTable.size() || gTable[slot].gen != (value & kGenMask)) return nullptr;
    p = gTable[slot].obj.lock();
  }
  if (!p || p->handle().value != value) return nullptr;
  return p;
}

void tIOClientBase::newHandle() {
  std::lock_guard g(gTableMu);
  if (fslot == 0) {
    uint32_t slot;
    if (!gFree.empty()) {
      slot = gFree.back();
      gFree.pop_back();
    } else {
      if (gTable.size() >= kMaxSlots) return;
      slot = uint32_t(gTable.size());
      gTable.emplace_back();
    }
    fslot = slot + 1;
    gTable[slot].obj = weak_from_this();
  }
  auto& e = gTable[fslot - 1];
  e.gen = bumpGen(e.gen);
  fhandle = makeValue(fslot - 1, e.gen);
}

// ---------------------------------------------------------------------------
// One message. What it sends is given by views: of the caller's arguments
// while the send call runs (the direct write needs no copy), of the item's
// own copies once it is queued (own()).
struct tIOClientBase::tSendItem {
  std::array<uint8_t, 24 + cnMaxSendHdr> pre{};
  uint8_t npre = 0;
  std::array<uint8_t, 12> post{};
  uint8_t npost = 0;
  std::span<const tSharedBytes> parts;  // null entries are skipped
  // Packet form (postsendPackets): heads interleaved with slices of segbuf.
  const tSharedBytes* segbuf = nullptr;
  const uint8_t* heads = nullptr;
  size_t nheads = 0;
  std::span<const tPacketSeg> segs;
  size_t skip = 0;  // leading bytes the direct write already sent

  // Copies what the views point at; once, at the item's final address.
  void own() {
    oparts.assign(parts.begin(), parts.end());
    parts = oparts;
    if (segbuf) {
      osegbuf = *segbuf;
      segbuf = &osegbuf;
    }
    oheads.assign(heads, heads + nheads);
    heads = oheads.data();
    osegs.assign(segs.begin(), segs.end());
    segs = osegs;
  }
  template <class F>
  void forEachBuf(F&& f) const {
    if (npre) f(pre.data(), size_t(npre));
    for (auto& p : parts)
      if (p && !p->empty()) f(p->data(), p->size());
    for (auto& g : segs) {
      if (g.headLen) f(heads + g.headOff, size_t(g.headLen));
      if (g.len) f((*segbuf)->data() + g.off, size_t(g.len));
    }
    if (npost) f(post.data(), size_t(npost));
  }
  size_t total() const {
    size_t t = 0;
    forEachBuf([&](const uint8_t*, size_t n) { t += n; });
    return t;
  }
  size_t bufCount() const { return parts.size() + 2 + 2 * segs.size(); }

 private:
  std::vector<tSharedBytes> oparts;
  tSharedBytes osegbuf;
  std::vector<uint8_t> oheads;
  std::vector<tPacketSeg> osegs;
};

namespace {
// Room for the receive chain's pending wait for bytes, made with the
// session. That wait is outstanding for the whole life of an idle
// connection: in the room it is no heap block of its own, and the request a
// player sends now and then does not free one block and take another on
// whichever thread, which left a hole between long-lived objects for most
// players. What does not fit, or comes while the room is taken, goes to the
// heap.
struct tOpRoom {
  static constexpr size_t kSize = 208;
  alignas(std::max_align_t) std::array<unsigned char, kSize> buf{};
  std::atomic<bool> taken{false};
};

template <class T>
struct tOpRoomAlloc {
  using value_type = T;
  tOpRoom* room;
  explicit tOpRoomAlloc(tOpRoom* r) noexcept : room(r) {}
  template <class U>
  tOpRoomAlloc(const tOpRoomAlloc<U>& o) noexcept : room(o.room) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    if (sizeof(T) * n <= tOpRoom::kSize && alignof(T) <= alignof(std::max_align_t) &&
        !room->taken.exchange(true, std::memory_order_acquire))
      return reinterpret_cast<T*>(room->buf.data());  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    return static_cast<T*>(::operator new(sizeof(T) * n));
  }
  void deallocate(T* p, size_t /*n*/) noexcept {
    if (static_cast<void*>(p) == room->buf.data())
      room->taken.store(false, std::memory_order_release);
    else
      ::operator delete(p);
  }
  template <class U>
  bool operator==(const tOpRoomAlloc<U>& o) const noexcept {
    return room == o.room;
  }
  template <class U>
  bool operator!=(const tOpRoomAlloc<U>& o) const noexcept {
    return room != o.room;
  }
};

// A completion handler whose operation takes the room. Asio frees an
// operation's memory before it runs the handler (which holds the session,
// and so the room), so the room outlives every use of it.
template <class H>
struct tInRoom {
  using allocator_type = tOpRoomAlloc<void>;
  tOpRoom* room;
  H h;
  allocator_type get_allocator() const noexcept { return allocator_type(room); }
  template <class... A>
  void operator()(A&&... a) {
    h(std::forward<A>(a)...);
  }
};
template <class H>
tInRoom<std::decay_t<H>> inRoom(tOpRoom& room, H&& h) {
  return {&room, std::forward<H>(h)};
}
}  // namespace

struct tIOSession {
  tIOSession(boost::asio::io_context& ctx, size_t capacity);
  // Receives, write continuations and the close of the socket run here.
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  std::mutex mu;  // socket object, open flag and send queue
  // The socket: TCP or UDP (one member, as a session has one or the other).
  std::variant<std::monostate, tcp::socket, udp::socket> sock;
  tcp::socket* tcpSock() { return std::get_if<tcp::socket>(&sock); }
  udp::socket* udpSock() { return std::get_if<udp::socket>(&sock); }
  bool open = true;
  // Receive state: only the single outstanding receive chain touches it.
  // A framed connection's cutter and the tally of its events, made at its
  // first read (raw connections, RTSP players among them, never need them).
  struct tFramed {
    tFramed(size_t cap, uint32_t minPayload, bool allowStop);
    tFrameCutter cutter;
    // Cutter events of this peer, counted; the rest is logged when the
    // session goes.
    tEventTally tally{tEventTally::kDefaultIntervalMs, [](const std::string& l) { netLog(l, tLogLevel::Warn); }};
  };
  std::unique_ptr<tFramed> framed;
  const size_t cap;
  uint32_t minPayload = 0;  // what the cutter takes as a frame, also before it exists
  bool allowStop = false;
  tFramed& framedRecv() {
    if (!framed) framed = std::make_unique<tFramed>(cap, minPayload, allowStop);
    return *framed;
  }
  std::vector<uint8_t> raw;
  tOpRoom waitRoom;  // the pending wait for bytes
  udp::endpoint from;
  bool readable = false;  // the wait for bytes ended: read now
  bool recvHeld = false;  // the handler answers later: no receive until resumeRecv
  // Send queue.
  // Entries before qhead are written; the vector holds nothing until a
  // message has to wait (most are written at once) and is compacted as it
  // drains.
  struct tQueued {
    std::shared_ptr<void> item;  // type-erased tSendItem
    size_t size = 0;
  };
  std::vector<tQueued> q;
  size_t qhead = 0;
  bool qempty() const { return qhead == q.size(); }
  void qpop() {
    qbytes -= q[qhead].size;
    q[qhead++].item.reset();
    if (qhead == q.size()) {
      qclear();
    } else if (qhead >= 32 && qhead * 2 >= q.size()) {
      q.erase(q.begin(), q.begin() + std::ptrdiff_t(qhead));
      qhead = 0;
    }
  }
  void qclear() {
    std::vector<tQueued>().swap(q);
    qhead = 0;
    qbytes = 0;
  }
  size_t qbytes = 0;
  size_t nwriting = 0;
  // The stall check (sendStalledNs): bytes handed to the kernel, the
  // peer's acknowledged bytes at the last check, and since when data has
  // waited without any being acknowledged (0 = nothing waits).
  uint64_t written = 0;
  uint64_t ackedSeen = 0;
  int64_t waitSince = 0;
  bool writePosted = false;                      // a start of the write is on its way to the strand
  std::vector<boost::asio::const_buffer> wbufs;  // what is left of the write under way
};

namespace {
// First receive buffer of a connection (raw bytes or the frame cutter's).
constexpr size_t kRecvInitial = 4096;

}  // namespace

tIOSession::tIOSession(boost::asio::io_context& ctx, size_t capacity)
    : strand(boost::asio::make_strand(ctx)), cap(capacity) {}

tIOSession::tFramed::tFramed(size_t capacity, uint32_t minPayload, bool allowStop) : cutter(capacity, kRecvInitial) {
  cutter.setMinPayload(minPayload, allowStop);
}

namespace {
// Makes the socket stop at once: the peer sees the end and pending I/O
// completes, while the descriptor stays ours until the strand closes it.
// Called with s.mu held.
void shutdownNow(tIOSession& s) {
  s.open = false;
  if (s.tcpSock() && s.tcpSock()->is_open()) ::shutdown(s.tcpSock()->native_handle(), SHUT_RDWR);
}

// The close itself, on the session's strand (or where no I/O can run).
void closeNow(tIOSession& s) {
  std::lock_guard g(s.mu);
  s.open = false;
  boost::system::error_code ec;
  if (s.tcpSock()) s.tcpSock()->close(ec);  // cancels pending I/O; completions hold s
  if (s.udpSock()) s.udpSock()->close(ec);
  if (s.nwriting == 0) {
    s.qclear();
  }
}

void closeOnStrand(const std::shared_ptr<tIOSession>& s) {
  {
    std::lock_guard g(s->mu);
    shutdownNow(*s);
  }
  boost::asio::dispatch(s->strand, [s] { closeNow(*s); });
}
}  // namespace

tIOClientBase::tIOClientBase(boost::asio::io_context& ctx, std::string remoteip, int32_t remoteport, uint8_t kind,
                             std::shared_ptr<tNetClock> clock)
    : fremoteip(std::move(remoteip)),
      fremoteport(remoteport),
      fctx(ctx),
      fclock(clock ? std::move(clock) : systemNetClock()),
      fkind(kind),
      fminPayload(ioKind(kind).minPayload),
      fallowStop(ioKind(kind).stopByte) {}

tIOClientBase::~tIOClientBase() {
  // Every in-flight operation holds this object, so none is left: the close
  // runs here.
  std::shared_ptr<tIOSession> s;
  {
    std::lock_guard g(fsessLock);
    s = std::exchange(fsess, nullptr);
  }
  if (s) closeNow(*s);
  if (fslot != 0) {
    std::lock_guard g(gTableMu);
    auto& e = gTable[fslot - 1];
    e.obj.reset();
    e.gen = bumpGen(e.gen);
    gFree.push_back(fslot - 1);
  }
}

void tIOClientBase::setDealNatdata(tDealNatdata h) {
  setDealNatdataShared(h ? std::make_shared<tDealNatdata>(std::move(h)) : nullptr);
}
void tIOClientBase::setDealNatdataShared(std::shared_ptr<tDealNatdata> h) {
  std::lock_guard g(fhlock);
  fDealNatdata = h && *h ? std::move(h) : nullptr;
  fhandlerGen.fetch_add(1, std::memory_order_release);
}
std::shared_ptr<tIOClientBase::tDealNatdata> tIOClientBase::dealNatdata(uint32_t& gen) const {
  std::lock_guard g(fhlock);
  gen = fhandlerGen.load(std::memory_order_relaxed);
  return fDealNatdata;
}
void tIOClientBase::setClientConnected(tConnEvent h) {
  std::lock_guard g(fhlock);
  fClientConnected = h ? std::make_shared<tConnEvent>(std::move(h)) : nullptr;
}
void tIOClientBase::setClientDisConnected(tConnEvent h) {
  std::lock_guard g(fhlock);
  fClientDisConnected = h ? std::make_shared<tConnEvent>(std::move(h)) : nullptr;
}
void tIOClientBase::clearHandlers() {
  std::lock_guard g(fhlock);
  fDealNatdata.reset();
  fClientConnected.reset();
  fClientDisConnected.reset();
}
void tIOClientBase::setdata(std::shared_ptr<tIOAttachment> obj) {
  std::lock_guard g(fhlock);
  fdata = std::move(obj);
}
std::shared_ptr<tIOAttachment> tIOClientBase::getdata() const {
  std::lock_guard g(fhlock);
  return fdata;
}
size_t tIOClientBase::recvCapacity() const {
  const size_t c = frecvCap.load();
  return c ? c : kindRow().recvCapacity;
}
void tIOClientBase::setMinPayload(uint32_t n, bool allowStopByte) {
  fminPayload = n;
  fallowStop = allowStopByte;
}

void tIOClientBase::setMinPayloadLive(uint32_t n, bool allowStopByte) {
  setMinPayload(n, allowStopByte);
  if (auto s = session())
    boost::asio::dispatch(s->strand, [s, n, allowStopByte] {
      s->minPayload = n;
      s->allowStop = allowStopByte;
      if (s->framed) s->framed->cutter.setMinPayload(n, allowStopByte);
    });
}

udp::endpoint tIOClientBase::serverAddr() const {
  std::lock_guard g(fhlock);
  return FServerAddr;
}
void tIOClientBase::setServerAddr(const udp::endpoint& ep) {
  std::lock_guard g(fhlock);
  FServerAddr = ep;
}

std::shared_ptr<tIOSession> tIOClientBase::session() const {
  std::lock_guard g(fsessLock);
  return fsess;
}
bool tIOClientBase::isCurrent(const std::shared_ptr<tIOSession>& s) const {
  std::lock_guard g(fsessLock);
  return fsess == s;
}
bool tIOClientBase::hasSocket() const {
  return session() != nullptr;
}

size_t tIOClientBase::sendQueued() const {
  auto s = session();
  if (!s) return 0;
  std::lock_guard g(s->mu);
  return s->qbytes;
}

int64_t tIOClientBase::sendStalledNs() {
  auto s = session();
  if (!s) return 0;
  std::lock_guard g(s->mu);
  if (!s->open || !s->tcpSock()) return 0;
  // What the kernel still holds (sent but not acknowledged, or not sent):
  // the peer's acknowledgements are the bytes it accepted.
  int outq = 0;
  if (::ioctl(s->tcpSock()->native_handle(), TIOCOUTQ, &outq) != 0 || outq < 0) outq = 0;
  const uint64_t acked = s->written - std::min<uint64_t>(s->written, uint64_t(outq));
  const bool waiting = outq > 0 || !s->qempty() || s->nwriting != 0;
  const int64_t t = now();
  if (!waiting) {
    s->waitSince = 0;
    s->ackedSeen = acked;
    return 0;
  }
  if (acked != s->ackedSeen || s->waitSince == 0) {
    s->ackedSeen = acked;
    s->waitSince = t;
    return 0;
  }
  return t - s->waitSince;
}

void tIOClientBase::setSocketSendBuffer(int bytes) {
  auto s = session();
  if (!s) return;
  std::lock_guard g(s->mu);
  const int fd = s->tcpSock() ? s->tcpSock()->native_handle() : s->udpSock() ? s->udpSock()->native_handle() : -1;
  if (fd >= 0 && s->open) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void tIOClientBase::init() {
  fSendWait = 0;
  fdatatime = 0;
  newHandle();
  fdwSelf = handle().value;
}

void tIOClientBase::openSession(std::optional<tcp::socket> tcpsock, std::optional<udp::socket> udpsock) {
  auto s = std::make_shared<tIOSession>(fctx, recvCapacity());
  s->minPayload = fminPayload;
  s->allowStop = fallowStop;
  if (tcpsock)
    s->sock.emplace<tcp::socket>(std::move(*tcpsock));
  else if (udpsock)
    s->sock.emplace<udp::socket>(std::move(*udpsock));
  std::shared_ptr<tIOSession> old;
  {
    std::lock_guard g(fsessLock);
    old = std::exchange(fsess, s);
  }
  if (old) closeOnStrand(old);
}

void tIOClientBase::closeSession() {
  std::shared_ptr<tIOSession> s;
  {
    std::lock_guard g(fsessLock);
    s = std::exchange(fsess, nullptr);
  }
  if (s) closeOnStrand(s);
}

void tIOClientBase::CreateASocket() {
  auto s = session();
  if (!s) return;
  std::lock_guard g(s->mu);
  boost::system::error_code ec;
  if (s->open && s->tcpSock() && kindRow().noDelay) s->tcpSock()->set_option(tcp::no_delay(true), ec);
  // UDP outputs keep checksums and the normal socket buffer: sends are
  // non-blocking and a full buffer is a refused send.
}

void tIOClientBase::notifyConnected() {
  std::shared_ptr<tConnEvent> h;
  {
    std::lock_guard g(fhlock);
    h = fClientConnected;
  }
  if (h) (*h)(handle());
}

// ---------------------------------------------------------------------------
// Receiving

bool tIOClientBase::PostRecv() {
  if (!factive) return false;
  auto s = session();
  if (!s) return false;
  {
    std::lock_guard g(s->mu);
    if (!s->open) return false;
  }
  // The receive starts on the strand; a failure there stops the connection.
  boost::asio::dispatch(s->strand, [self = shared_from_this(), s] {
    if (!self->postRecvOn(s) && self->factive && self->isCurrent(s)) self->dealerror();
  });
  return true;
}

// On s->strand.
bool tIOClientBase::postRecvOn(const std::shared_ptr<tIOSession>& s) {
  DOZIVO_ASSERT_THREAD(s->strand.running_in_this_thread(), "connection strand");
  std::lock_guard g(s->mu);
  if (!s->open) return false;
  auto self = shared_from_this();
  auto done = boost::asio::bind_executor(
      s->strand, [self, s](const boost::system::error_code& ec, size_t n) { self->onRecv(s, ec, n); });
  // A connection without a receive buffer (none yet, or it was given back
  // after a small read) first waits until bytes are there, so a peer that
  // sends nothing, or one message now and then, holds no buffer meanwhile.
  const bool framed = kindRow().framing == tIOFraming::framed;
  const bool noBuffer = s->udpSock() || !framed ? s->raw.empty() : !s->framed || s->framed->cutter.bufferSize() == 0;
  if (noBuffer && !std::exchange(s->readable, false)) {
    auto ready =
        boost::asio::bind_executor(s->strand, inRoom(s->waitRoom, [self, s](const boost::system::error_code& ec) {
                                     if (ec) return self->onRecv(s, ec, 0);
                                     if (!self->factive || !self->isCurrent(s)) return;
                                     s->readable = true;
                                     if (!self->postRecvOn(s)) self->dealerror();
                                   }));
    if (s->udpSock())
      s->udpSock()->async_wait(udp::socket::wait_read, ready);
    else if (s->tcpSock())
      s->tcpSock()->async_wait(tcp::socket::wait_read, ready);
    else
      return false;
    return true;
  }
  if (s->udpSock()) {
    if (s->raw.size() < 0x10000) s->raw.resize(0x10000);  // any datagram
    s->udpSock()->async_receive_from(boost::asio::buffer(s->raw), s->from, done);
    return true;
  }
  if (!s->tcpSock()) return false;
  if (framed) {
    tFrameCutter& cutter = s->framedRecv().cutter;
    cutter.raiseCapacity(recvCapacity());
    auto room = cutter.prepare();
    s->tcpSock()->async_read_some(boost::asio::buffer(room.data(), room.size()), done);
  } else {
    if (s->raw.empty()) s->raw.resize(kRecvInitial);
    s->tcpSock()->async_read_some(boost::asio::buffer(s->raw), done);
  }
  return true;
}

// On s->strand.
void tIOClientBase::onRecv(const std::shared_ptr<tIOSession>& s, const boost::system::error_code& ec, size_t n) {
  DOZIVO_ASSERT_THREAD(s->strand.running_in_this_thread(), "connection strand");
  if (!factive || !isCurrent(s)) return;  // a stopped or replaced session
  if (ec || n == 0) {
    // Peer closed or the receive failed: an I/O error either way.
    dealerror();
    return;
  }
  fdatatime = now();
  DealRecvData(s, n);
  if (!factive || !isCurrent(s) || s->recvHeld) return;
  if (!postRecvOn(s)) dealerror();
}

void tIOClientBase::holdRecv() {
  auto s = session();
  if (!s) return;
  DOZIVO_ASSERT_THREAD(s->strand.running_in_this_thread(), "connection strand");
  s->recvHeld = true;
}

bool tIOClientBase::resumeRecv() {
  auto s = session();
  if (!s) return false;
  boost::asio::post(s->strand, [self = shared_from_this(), s] {
    if (!std::exchange(s->recvHeld, false)) return;
    if (!self->factive || !self->isCurrent(s)) return;
    if (!self->postRecvOn(s)) self->dealerror();
  });
  return true;
}

struct tStrandTimer {
  tStrandTimer(const boost::asio::strand<boost::asio::io_context::executor_type>& strand,
               std::chrono::milliseconds delay)
      : timer(strand, delay) {}
  boost::asio::steady_timer timer;
};

namespace {
// f on s's strand after delay; the wait owns the timer.
std::shared_ptr<tStrandTimer> armStrandTimer(tIOSession& s, std::function<void()> f, std::chrono::milliseconds delay) {
  auto t = std::make_shared<tStrandTimer>(s.strand, delay);
  t->timer.async_wait([t, f = std::move(f)](const boost::system::error_code& ec) {
    if (!ec) f();
  });
  return t;
}
}  // namespace

bool tIOClientBase::postOnStrand(std::function<void()> f, std::chrono::milliseconds delay) {
  auto s = session();
  if (!s) return false;
  if (delay.count() <= 0) {
    boost::asio::post(s->strand, [s, f = std::move(f)] { f(); });
    return true;
  }
  armStrandTimer(*s, std::move(f), delay);
  return true;
}

tStrandTimerRef tIOClientBase::postOnStrandTimer(std::function<void()> f, std::chrono::milliseconds delay) {
  auto s = session();
  if (!s) return {};
  return armStrandTimer(*s, std::move(f), delay);
}

void tIOClientBase::cancelStrandTimer(const tStrandTimerRef& ref) {
  auto t = ref.lock();
  if (!t) return;
  // On the timer's strand, as every other use of it.
  boost::asio::post(t->timer.get_executor(), [t] { t->timer.cancel(); });
}

namespace {
struct tDeliverSink : tFrameSink {
  tIOClientBase& io;
  std::shared_ptr<tIOClientBase::tDealNatdata> h;
  uint32_t gen = 0;
  tIOHandle conn;
  tEventTally& tally;
  tDeliverSink(tIOClientBase& c, tIOHandle cn, tEventTally& t) : io(c), h(c.dealNatdata(gen)), conn(cn), tally(t) {}
  bool onFrame(const uint8_t* data, uint32_t offset, uint32_t len) override {
    // A handler replaced by the frame before serves the frames after it.
    if (io.handlerGen() != gen) h = io.dealNatdata(gen);
    if (h && *h) (*h)(data, int32_t(offset), int32_t(len), conn);
    return io.factive.load();
  }
  // A peer can cause these as often as it likes: counted, not one line each.
  void onCutEvent(tCutEvent ev, uint64_t v) override {
    if (!tally.hasSubject()) tally.setSubject(logEscape(io.fremoteip, 64) + ":" + std::to_string(io.fremoteport));
    const int64_t ms = io.clock().nowNs() / 1000000;
    switch (ev) {
      case tCutEvent::recvError2:
        tally.count("recv error2", "frame of " + std::to_string(v) + " bytes", ms);
        break;
      case tCutEvent::tooLong:
        tally.count("frame too long", std::to_string(v) + " bytes declared", ms);
        break;
      case tCutEvent::emptyFrame:
        tally.count("empty frame skipped", "", ms);
        break;
      case tCutEvent::shortFrame:
        tally.count("short frame dropped", std::to_string(v) + " bytes", ms);
        break;
    }
  }
};
}  // namespace

void tIOClientBase::DealRecvData(const std::shared_ptr<tIOSession>& s, size_t n) {
  if (!factive) return;
  if (kindRow().framing == tIOFraming::framed) {
    tIOSession::tFramed& f = s->framedRecv();
    tDeliverSink sink(*this, handle(), f.tally);
    f.cutter.commit(n, sink);
    // Nothing held and the buffer never grew: given back until the next
    // bytes (a connection that carries frames keeps its grown buffer).
    if (f.cutter.held() == 0 && f.cutter.bufferSize() <= kRecvInitial) f.cutter.reset(true);
    return;
  }
  std::shared_ptr<tDealNatdata> h;
  {
    std::lock_guard g(fhlock);
    h = fDealNatdata;
  }
  if (s->udpSock()) setServerAddr(s->from);
  if (h && *h) (*h)(s->raw.data(), 0, int32_t(n), handle());
  // A raw TCP read that filled the buffer asks for more next time; a small
  // one gives the buffer back (the handler keeps what it needs).
  if (s->tcpSock() && n == s->raw.size() && s->raw.size() < kindRow().recvCapacity)
    s->raw.resize(s->raw.size() * 2);
  else if (s->tcpSock() && s->raw.size() <= kRecvInitial)
    std::vector<uint8_t>().swap(s->raw);
}

// ---------------------------------------------------------------------------
// Sending

size_t tIOClientBase::builddataP(const uint8_t* data, size_t n, uint8_t* out) {
  const auto len = uint32_t(n);
  netPutLE32(out, cnNatHeadB);
  netPutLE32(out + 4, len);
  netPutLE32(out + 8, cnNatHeadE);
  if (n) std::memcpy(out + 12, data, n);
  netPutLE32(out + 12 + n, cnNatTailB);
  netPutLE32(out + 16 + n, ~len);
  netPutLE32(out + 20 + n, cnNatTailE);
  return n + 24;
}

size_t tIOClientBase::builddataEX(const uint8_t* data, size_t n, uint8_t* out, uint8_t frametype, double frametime) {
  const auto len = uint32_t(n + cnMediaPrefixLen);
  netPutLE32(out, cnNatHeadB);
  netPutLE32(out + 4, len);
  netPutLE32(out + 8, cnNatHeadE);
  out[12] = frametype;
  uint64_t bits;
  std::memcpy(&bits, &frametime, 8);
  for (int i = 0; i < 8; ++i) out[13 + i] = uint8_t(bits >> (8 * i));
  if (n) std::memcpy(out + 21, data, n);
  netPutLE32(out + 21 + n, cnNatTailB);
  netPutLE32(out + 25 + n, ~len);
  netPutLE32(out + 29 + n, cnNatTailE);
  return n + 33;
}

namespace {
// A message of many buffers up to this size (a frame's interleaved packets:
// each player's own heads between slices of the shared payload) is copied
// together before it is written: the kernel takes one buffer faster than a
// long gather list, by more than the copy costs (bench_sendpath). A message
// of a few buffers (a framed frame: head, bytes, tail) is written as it is.
constexpr size_t kFlatWriteMax = 128 * 1024;
constexpr size_t kFlatWriteMinBufs = 8;

// Writes the message's buffers now, without blocking: the bytes that went
// out (all of them, or up to the point where the socket buffer was full or
// the write failed; the queued rest finds the error again).
template <class Item>
size_t writeNow(int fd, const Item& item) {
  thread_local std::vector<iovec> iov;
  iov.clear();
  size_t total = 0;
  item.forEachBuf([&total](const uint8_t* p, size_t n) {
    iov.push_back(iovec{const_cast<uint8_t*>(p), n});
    total += n;
  });
  if (iov.size() >= kFlatWriteMinBufs && total <= kFlatWriteMax) {
    thread_local std::vector<uint8_t> flat;
    if (flat.size() < total) flat.resize(total);
    size_t at = 0;
    for (const auto& v : iov) {
      std::memcpy(flat.data() + at, v.iov_base, v.iov_len);
      at += v.iov_len;
    }
    const ssize_t r = ::send(fd, flat.data(), total, MSG_DONTWAIT | MSG_NOSIGNAL);
    return r > 0 ? size_t(r) : 0;
  }
  size_t done = 0;
  for (size_t i = 0; i < iov.size();) {
    const size_t n = std::min<size_t>(iov.size() - i, IOV_MAX);
    msghdr m{};
    m.msg_iov = &iov[i];
    m.msg_iovlen = n;
    const ssize_t r = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r <= 0) break;
    done += size_t(r);
    size_t want = 0;
    for (size_t k = i; k < i + n; ++k) want += iov[k].iov_len;
    if (size_t(r) < want) break;
    i += n;
  }
  return done;
}
}  // namespace

bool tIOClientBase::enqueue(tSendItem&& item) {
  if (!factive) return false;
  auto s = session();
  if (!s || !s->tcpSock()) return false;
  const size_t sz = item.total();
  {
    std::lock_guard g(s->mu);
    if (!s->open) return false;
    if (sz > fsendLimit || s->qbytes + sz > fsendLimit) {
      ++fnRefused;
      return false;
    }
    if (s->qempty() && s->nwriting == 0 && !s->writePosted) {
      // Nothing ahead of it: written now from this thread (the usual case
      // of a reader that keeps up), so it needs no queue entry, no copy
      // and no turn on the strand. The lock keeps the close and other
      // senders out; what does not fit is queued before it is released.
      item.skip = writeNow(s->tcpSock()->native_handle(), item);
      s->written += item.skip;
      if (item.skip == sz) return true;
    }
    const size_t left = sz - item.skip;
    auto q = std::make_shared<tSendItem>(std::move(item));
    q->own();
    s->q.push_back({std::move(q), left});
    s->qbytes += left;
    if (s->nwriting != 0 || s->writePosted) return true;  // the write under way takes it
    s->writePosted = true;
  }
  boost::asio::dispatch(s->strand, [self = shared_from_this(), s] {
    std::lock_guard g(s->mu);
    s->writePosted = false;
    self->startWrite(s);
  });
  return true;
}

// On s->strand, with s->mu held.
void tIOClientBase::startWrite(const std::shared_ptr<tIOSession>& s) {
  DOZIVO_ASSERT_THREAD(s->strand.running_in_this_thread(), "connection strand");
  if (s->nwriting != 0 || s->qempty() || !s->open) return;
  s->wbufs.clear();
  size_t k = 0;
  for (size_t i = s->qhead; i < s->q.size(); ++i) {
    auto* it = static_cast<tSendItem*>(s->q[i].item.get());
    if (k > 0 && s->wbufs.size() + it->bufCount() > 64) break;
    size_t skip = it->skip;
    it->forEachBuf([&](const uint8_t* p, size_t n) {
      if (skip >= n) {
        skip -= n;
        return;
      }
      s->wbufs.emplace_back(p + skip, n - skip);
      skip = 0;
    });
    ++k;
  }
  s->nwriting = k;
  writeSome(s);
}

// One write of what is left; on s->strand, with s->mu held. The next part
// of a long message is written from its completion, on the same strand.
void tIOClientBase::writeSome(const std::shared_ptr<tIOSession>& s) {
  DOZIVO_ASSERT_THREAD(s->strand.running_in_this_thread(), "connection strand");
  s->tcpSock()->async_write_some(
      // The list itself, not a copy: only this write's completion and the
      // next start touch it.
      std::span<const boost::asio::const_buffer>(s->wbufs),
      boost::asio::bind_executor(s->strand, [self = shared_from_this(), s](const boost::system::error_code& ec,
                                                                           size_t n) { self->onWritten(s, ec, n); }));
}

// On s->strand.
void tIOClientBase::onWritten(const std::shared_ptr<tIOSession>& s, const boost::system::error_code& ec, size_t n) {
  DOZIVO_ASSERT_THREAD(s->strand.running_in_this_thread(), "connection strand");
  bool failed = false;
  {
    std::lock_guard g(s->mu);
    if (!ec) s->written += n;
    if (!ec && s->open) {
      size_t i = 0;
      while (i < s->wbufs.size() && n >= s->wbufs[i].size()) n -= s->wbufs[i++].size();
      s->wbufs.erase(s->wbufs.begin(), s->wbufs.begin() + std::ptrdiff_t(i));
      if (!s->wbufs.empty()) {
        s->wbufs.front() += n;
        writeSome(s);
        return;
      }
    }
    s->wbufs.clear();
    for (size_t i = 0; i < s->nwriting; ++i) s->qpop();
    s->nwriting = 0;
    if (ec || !s->open) {
      s->qclear();
      failed = s->open;
    } else {
      startWrite(s);
    }
    // Drained: the write list is given back too (direct writes need none).
    if (s->nwriting == 0) std::vector<boost::asio::const_buffer>().swap(s->wbufs);
  }
  if (failed && factive && isCurrent(s)) dealerror();
}

bool tIOClientBase::sendFramedCopy(const uint8_t* data, size_t n, bool media, uint8_t frametype, double frametime) {
  if (!factive) return false;
  if (n > 0xFFFFFFFFu - 64) return false;
  auto buf = std::make_shared<std::vector<uint8_t>>(n + (media ? 33 : 24));
  if (media)
    builddataEX(data, n, buf->data(), frametype, frametime);
  else
    builddataP(data, n, buf->data());
  const tSharedBytes whole = std::move(buf);
  tSendItem it;
  it.parts = std::span<const tSharedBytes>(&whole, 1);
  return enqueue(std::move(it));
}

bool tIOClientBase::postsend(const uint8_t* data, size_t n, uint8_t frametype, double frametime) {
  if (!factive) return false;
  try {
    switch (kindRow().send) {
      case tIOSendForm::frame:
        return postsendCnt(data, n);
      case tIOSendForm::frameOrMedia:
        return postsendsvr(data, n, frametype, frametime);
      case tIOSendForm::attachment: {
        auto a = getdata();
        return a && a->sendMedia(*this, data, n, frametype);
      }
      case tIOSendForm::asIs:
        return postsendOrg(data, n);
      case tIOSendForm::none:
        return false;
    }
    return false;
  } catch (const std::exception& e) {
    netLog("postsend error", tLogLevel::Warn);
    return false;
  }
}

bool tIOClientBase::postsendCnt(const uint8_t* data, size_t n) {
  return sendFramedCopy(data, n, false, 0, 0);
}

bool tIOClientBase::postsendsvr(const uint8_t* data, size_t n, uint8_t frametype, double frametime) {
  return sendFramedCopy(data, n, frametype != 255, frametype, frametime);
}

bool tIOClientBase::postsendOrg(const uint8_t* data, size_t n) {
  if (!factive) return false;
  auto s = session();
  if (!s) return false;
  if (s->udpSock()) return sendDatagram(data, n);
  const tSharedBytes buf = std::make_shared<const std::vector<uint8_t>>(data, data + n);
  tSendItem it;
  it.parts = std::span<const tSharedBytes>(&buf, 1);
  return enqueue(std::move(it));
}

bool tIOClientBase::postsendShared(tSharedBytes buf, const uint8_t* hdr, size_t nhdr) {
  if (!buf) return false;
  return postsendGather(std::span<const tSharedBytes>(&buf, 1), hdr, nhdr);
}

bool tIOClientBase::postsendGather(std::span<const tSharedBytes> parts, const uint8_t* hdr, size_t nhdr) {
  if (!factive || nhdr > cnMaxSendHdr) return false;
  tSendItem it;
  if (nhdr) std::memcpy(it.pre.data(), hdr, nhdr);
  it.npre = uint8_t(nhdr);
  it.parts = parts;
  return enqueue(std::move(it));
}

bool tIOClientBase::postsendFramedShared(std::span<const tSharedBytes> parts, const uint8_t* hdr, size_t nhdr) {
  if (!factive || nhdr > cnMaxSendHdr) return false;
  tSendItem it;
  uint64_t len = nhdr;
  for (auto& p : parts)
    if (p) len += p->size();
  it.parts = parts;
  if (len > 0xFFFFFFFFu - 64) return false;
  netPutLE32(it.pre.data(), cnNatHeadB);
  netPutLE32(it.pre.data() + 4, uint32_t(len));
  netPutLE32(it.pre.data() + 8, cnNatHeadE);
  if (nhdr) std::memcpy(it.pre.data() + 12, hdr, nhdr);
  it.npre = uint8_t(12 + nhdr);
  netPutLE32(it.post.data(), cnNatTailB);
  netPutLE32(it.post.data() + 4, ~uint32_t(len));
  netPutLE32(it.post.data() + 8, cnNatTailE);
  it.npost = 12;
  return enqueue(std::move(it));
}

bool tIOClientBase::sendDatagram(const uint8_t* data, size_t n) {
  if (!factive) return false;
  auto s = session();
  if (!s) return false;
  const bool connected = kindRow().connectedUdp;
  const udp::endpoint to = serverAddr();
  std::lock_guard g(s->mu);
  if (!s->open || !s->udpSock()) return false;
  boost::system::error_code ec;
  for (int attempt = 0; attempt < 2; ++attempt) {
    size_t sent = connected ? s->udpSock()->send(boost::asio::buffer(data, n), 0, ec)
                            : s->udpSock()->send_to(boost::asio::buffer(data, n), to, 0, ec);
    if (!ec) return sent == n;
    // An ICMP "port unreachable" of an earlier datagram surfaces here once;
    // the peer may be back at any time, so it is not a reason to stop.
    if (ec == boost::asio::error::connection_refused) continue;
    break;
  }
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
      ec == boost::asio::error::connection_refused || ec == boost::asio::error::no_buffer_space) {
    ++fnRefused;
    return false;
  }
  return false;
}

bool tIOClientBase::postsendPackets(const tSharedBytes& buf, const uint8_t* heads, size_t nheads,
                                    std::span<const tPacketSeg> segs) {
  if (!factive || !buf) return false;
  for (auto& g : segs)
    if (uint64_t(g.headOff) + g.headLen > nheads || uint64_t(g.off) + g.len > buf->size()) return false;
  tSendItem it;
  it.segbuf = &buf;
  it.heads = heads;
  it.nheads = nheads;
  it.segs = segs;
  return enqueue(std::move(it));
}

tDgramResult tIOClientBase::sendDatagrams(std::span<const tDgramPart> d, size_t& nsent, size_t& shortSent,
                                          size_t& shortLen) {
  nsent = shortSent = shortLen = 0;
  if (!factive) return tDgramResult::Failed;
  auto s = session();
  if (!s) return tDgramResult::Failed;
  // Scratch of the calling thread: no allocation once grown.
  thread_local std::vector<mmsghdr> msgs;
  thread_local std::vector<iovec> iov;
  std::lock_guard g(s->mu);
  if (!s->open || !s->udpSock()) return tDgramResult::Failed;
  const int fd = s->udpSock()->native_handle();
  constexpr size_t kBatch = 64;
  size_t i = 0;
  int refusedTries = 0;
  while (i < d.size()) {
    const size_t n = std::min(kBatch, d.size() - i);
    msgs.resize(n);
    iov.resize(2 * n);
    for (size_t k = 0; k < n; ++k) {
      const tDgramPart& p = d[i + k];
      size_t c = 0;
      if (p.nhead) iov[2 * k + c++] = iovec{const_cast<uint8_t*>(p.head), p.nhead};
      if (p.nbody) iov[2 * k + c++] = iovec{const_cast<uint8_t*>(p.body), p.nbody};
      msgs[k] = mmsghdr{};
      msgs[k].msg_hdr.msg_iov = &iov[2 * k];
      msgs[k].msg_hdr.msg_iovlen = c;
    }
    const int r = ::sendmmsg(fd, msgs.data(), unsigned(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) {
      const int e = errno;
      // An ICMP "port unreachable" of an earlier datagram surfaces once.
      if (e == ECONNREFUSED && refusedTries++ < 2) continue;
      if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) {
        ++fnRefused;
        return tDgramResult::Refused;
      }
      return tDgramResult::Failed;
    }
    for (int k = 0; k < r; ++k) {
      const tDgramPart& p = d[i + size_t(k)];
      if (msgs[size_t(k)].msg_len != p.nhead + p.nbody) {
        shortSent = msgs[size_t(k)].msg_len;
        shortLen = p.nhead + p.nbody;
        return tDgramResult::Short;
      }
      ++nsent;
    }
    i += size_t(r);
  }
  return tDgramResult::Sent;
}

// ---------------------------------------------------------------------------
// Closing

void tIOClientBase::dealerror() {
  iostop(kindRow().onError == tIOOnError::release);
}

bool tIOClientBase::stopOnce(bool unuse) {
  if (!factive.exchange(false)) return false;
  fusetime = now();
  (void)unuse;
  return true;
}

void tIOClientBase::dealdisconnect(bool unuse) {
  if (unuse) {
    std::shared_ptr<tConnEvent> h;
    {
      std::lock_guard g(fhlock);
      h = std::exchange(fClientDisConnected, nullptr);
      fDealNatdata.reset();
    }
    const tIOHandle conn = handle();
    if (h) (*h)(conn);
    fdwSelf = 0;
    newHandle();  // replies addressed to the released session find nothing
  }
  closeSession();
}

void tIOClientBase::shut() {
  closeSession();
}
