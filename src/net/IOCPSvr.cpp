/*
 * Runs the TCP listeners on a shared Asio io_context: tIOCPworker keeps a pool of threads inside
 * run(), and tIOCPSvr opens acceptors whose completions hand each socket to a pooled TSvrIOClient
 * taken under fLock after the connection caps are checked. A one-second housekeeping timer
 * enforces login and request time-outs, writes held-back counted log lines and frees surplus idle
 * objects. Accept and timer handlers capture a tGate instead of counting on the server; Stop marks
 * it closed and waits until busy reaches zero before closing the acceptors. Connections reach
 * their server back through the shared owner gate, whose owner is cleared when the server is
 * destroyed. tIOCPSvrTCP serves only the RTSP listener, with 1000 port slots and its own idle-data
 * timer.
 */
#include "net/IOCPSvr.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/VDDefs.h"

using boost::asio::ip::tcp;

// ---------------------------------------------------------------------------
tIOCPworker::tIOCPworker(int nCpuThread) {
  // hardware_concurrency may report 0, so max keeps at least one. For example, 4 processors give
  // fn = 2 * 4 + 2 = 10 threads.
  int n = nCpuThread > 0 ? nCpuThread : int(std::max(1u, std::thread::hardware_concurrency()));
  fn = 2 * size_t(n) + 2;
}

tIOCPworker::~tIOCPworker() {
  // Joins the threads; destroying a still-joinable std::thread would call std::terminate.
  stop();
}

void tIOCPworker::start() {
  // A second start is a no-op while threads exist. restart() clears the stopped state left by a
  // previous stop(), which would otherwise make run() return at once.
  if (!f_phWorkerThreads.empty()) return;
  fctx.restart();
  // The work guard keeps run() from returning while no handler is queued, for example between
  // Start calls.
  fguard.emplace(fctx.get_executor());
  for (size_t i = 0; i < fn; ++i) f_phWorkerThreads.emplace_back([this] { fctx.run(); });
}

void tIOCPworker::stop() {
  if (f_phWorkerThreads.empty()) return;
  // The guard is dropped and then stop() is called, so run() returns even with handlers still
  // queued; those stay unrun in the context.
  fguard.reset();
  fctx.stop();
  for (auto& t : f_phWorkerThreads)
    if (t.joinable()) t.join();
  f_phWorkerThreads.clear();
}

// ---------------------------------------------------------------------------
// Descriptors

uint64_t raiseDescriptorLimit() {
  rlimit r{};
  // Returns 0 when the limit cannot be read.
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit want = r;
    want.rlim_cur = r.rlim_max;
    // If raising the limit fails, the unchanged soft limit is returned. For example, soft 1024 and
    // hard 4096 give 4096 on success.
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
  }
  return uint64_t(r.rlim_cur);
}

namespace {
// One descriptor held back for the listeners: when the process is out of
// descriptors, a listener gives it up to accept a waiting connection and
// close it at once (its peer sees a close instead of hanging in the
// backlog, and the backlog does not fill), then takes it again.
std::mutex gReserveMu;
// -1 means no reserve descriptor is held.
int gReserveFd = -1;

void holdReserve() {
  std::lock_guard g(gReserveMu);
  // Opens only when none is held, so the per-second call from houseKeep is a no-op normally. If
  // open fails, the next call tries again.
  if (gReserveFd < 0) gReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Accepts and closes up to 64 waiting connections; returns how many.
size_t shedWaiting(int listenFd) {
  std::lock_guard g(gReserveMu);
  if (gReserveFd >= 0) {
    ::close(gReserveFd);
    gReserveFd = -1;
  }
  size_t n = 0;
  for (; n < 64; ++n) {
    pollfd p{listenFd, POLLIN, 0};
    // A zero timeout stops the loop as soon as no connection waits, so the worker never blocks
    // here.
    if (::poll(&p, 1, 0) <= 0) break;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    ::close(fd);
  }
  // May fail if the descriptor was taken meanwhile; holdReserve at the next housekeeping pass
  // retries.
  gReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return n;
}

// 10 s in nanoseconds: the shortest gap between two written lines of one counter.
constexpr int64_t kLogIntervalNs = 10'000'000'000;
}  // namespace

// Each event raises n and keeps the latest text. If a line was written less than 10 s ago, the
// event is only counted. Otherwise the line is written with the count and n resets. Example:
// events at 100, 102, 104 and 111 s. The 100 s event is written plainly, the next two only
// counted, and at 111 s the line reads "text (x3)". houseKeep writes counts that no later event
// flushes.
void tIOCPSvr::countEvent(tCounted& c, const std::string& text) {
  std::string line;
  {
    std::lock_guard g(c.mu);
    ++c.n;
    c.what = text;
    const int64_t now = fclock->nowNs();
    if (c.last != 0 && now - c.last < kLogIntervalNs) return;
    line = c.n > 1 ? text + " (x" + std::to_string(c.n) + ")" : text;
    c.n = 0;
    c.last = now;
  }
  // Logged after the counter's mutex is released.
  netLog(line, tLogLevel::Warn);
}

// ---------------------------------------------------------------------------
TSvrIOClient::TSvrIOClient(tIOCPSvr& owner, uint8_t kind)
    : tIOClientBase(owner.worker().context(), "", 0, kind, owner.clockPtr()), fownerGate(owner.ownerGate()) {}

void TSvrIOClient::IOaccept(tcp::socket sock) {
  // The socket waits here until IOstart opens the session with it.
  fpending = std::make_unique<tcp::socket>(std::move(sock));
}

bool TSvrIOClient::IOstart(uint32_t value) {
  init();
  fdatatime = now();  // the idle check counts from the accept
  // 0 keeps the previous fdwSelf.
  if (value != 0) fdwSelf = value;
  if (fpending) {
    openSession(std::move(*fpending), std::nullopt);
    fpending.reset();
  }
  // Set last, after the session is open; the housekeeping and idle checks skip objects that are
  // not active.
  factive = true;
  return true;
}

void TSvrIOClient::iostop(bool unuse) {
  // dealdisconnect runs only when stopOnce reports true; the release below still runs for every
  // iostop(true).
  if (stopOnce(unuse)) dealdisconnect(unuse);
  if (!unuse) return;
  fusetime = now();  // every release starts the reuse pause
  std::lock_guard g(fownerGate->mu);
  // The gate mutex is held across releaseClient, so the server's destructor cannot clear owner
  // midway. Once owner is null, the release reaches no server.
  if (fownerGate->owner) fownerGate->owner->releaseClient(*this);
}

// ---------------------------------------------------------------------------
tIOCPSvr::tIOCPSvr(tIOCPworker& worker, uint8_t servertype, std::shared_ptr<tNetClock> clock)
    : fservertype(servertype),
      fworker(worker),
      fclock(clock ? std::move(clock) : systemNetClock()),
      fupport(90, 0),
      fownerGate(std::make_shared<tSvrOwnerGate>()),
      fToAttachment(
          std::make_shared<tIOClientBase::tDealNatdata>([](const uint8_t* d, int32_t o, int32_t l, tIOHandle h) {
            // The handle is weak: if the connection is gone, lock yields null and the bytes are
            // dropped, as they are when there is no attachment.
            auto c = h.lock();
            if (auto a = c ? c->getdata() : nullptr) a->DealNatCmdData(d, o, l, h);
          })) {
  // Connections created from now on reach this server through the shared gate.
  fownerGate->owner = this;
}

tIOCPSvr::~tIOCPSvr() {
  // Stop releases every connection while owner still points here; clearing owner afterwards, under
  // the mutex, waits for a release in progress.
  Stop();
  std::lock_guard g(fownerGate->mu);
  fownerGate->owner = nullptr;
}

void tIOCPSvr::SetDealNatdata(tIOClientBase::tDealNatdata h) {
  fDealNatdata = std::move(h);
}
void tIOCPSvr::SetDealNatdataRtsp(tIOClientBase::tDealNatdata h) {
  fDealNatdataRtsp = std::move(h);
}
void tIOCPSvr::setRtspFactory(tRtspFactory f) {
  fRtspFactory = std::move(f);
}

void tIOCPSvr::setPortSlotCount(size_t n) {
  std::lock_guard g(fLock);
  // assign marks every slot free, including any held by live connections, hence the before-Start
  // rule. At least one slot is kept.
  fupport.assign(std::max<size_t>(1, n), 0);
}

size_t tIOCPSvr::getclientcount() {
  std::lock_guard g(fLock);
  return fClientLs.size();
}

std::vector<std::shared_ptr<TSvrIOClient>> tIOCPSvr::snapshot() {
  std::lock_guard g(fLock);
  // Returns a copy, so callers can walk the list and call into connections without holding fLock.
  return fClientLs;
}

void tIOCPSvr::setLimits(const tListenLimits& l) {
  flimits = l;
}

void tIOCPSvr::markLoggedIn(tIOHandle conn) {
  auto c = std::dynamic_pointer_cast<TSvrIOClient>(conn.lock());
  // Only TSvrIOClient objects are marked. exchange makes the mark happen once: a second call finds
  // true and returns.
  if (!c || c->floggedIn.exchange(true)) return;
  c->setRecvCapacity(0);  // the kind's full frame size from the next receive on
}

std::shared_ptr<TSvrIOClient> tIOCPSvr::takeClient(uint8_t kind, const std::string& ip, int32_t port,
                                                   bool* perAddressCap) {
  const uint32_t perAddr = flimits.maxPerAddress;
  // The total cap depends on the listener kind; 0 means no limit.
  const uint32_t total = kind == iortsptcpSvr ? flimits.maxRtspConnections : flimits.maxConnections;
  std::shared_ptr<TSvrIOClient> c;
  {
    std::lock_guard g(fLock);
    if (perAddr || total) {
      size_t nall = 0, nip = 0;
      for (auto& o : fClientLs) {
        // Only in-use objects of the same kind count, and nip counts those from the same peer
        // address.
        if (!o->finuse || o->kind() != kind) continue;
        ++nall;
        nip += o->fremoteip == ip;
      }
      if ((total && nall >= total) || (perAddr && nip >= perAddr)) {
        // Example: total 100 and nall 100 gives *perAddressCap = false. maxPerAddress 3, nip 3 and
        // the total not reached gives true. When both caps are hit, the total cap is reported.
        if (perAddressCap) *perAddressCap = !(total && nall >= total);
        return nullptr;
      }
    }
    for (auto& o : fClientLs) {
      // Reuse needs an object that is released, inactive, of the same kind and released more than
      // 5 s ago. Otherwise a new one is appended.
      if (!o->finuse && !o->factive && o->kind() == kind && elapsedSec(*fclock, o->fusetime) > 5) {
        o->finuse = true;
        c = o;
        break;
      }
    }
    const bool reused = c != nullptr;
    if (!c) {
      c = std::make_shared<TSvrIOClient>(*this, kind);
      c->finuse = true;
      fClientLs.push_back(c);
    }
    // Written under the lock: the caps above read them under it.
    c->fremoteip = ip;
    c->fremoteport = port;
    c->faccepttime = fclock->nowNs();
    // With no login time-out, every connection counts as logged in, so houseKeep never closes it
    // for that.
    c->floggedIn = flimits.loginTimeoutSec == 0;
    c->fpartialSince = 0;
    c->fplaying = false;
    // A new object needs no reset. A reused one is cleared and shut after fLock is dropped.
    if (!reused) return c;
  }
  c->clearHandlers();
  c->shut();
  return c;
}

tIOCPSvr::tListenCount tIOCPSvr::connectionCount() {
  tListenCount n;
  std::lock_guard g(fLock);
  for (const auto& o : fClientLs) {
    // Only objects both in use and active count; the ternary picks which counter to raise.
    if (!o->finuse || !o->factive) continue;
    (o->kind() == iortsptcpSvr ? n.rtsp : n.main) += 1;
  }
  return n;
}

void tIOCPSvr::refused(const char* why, const std::string& ip) {
  countEvent(frefusedLog, std::string("connection refused (") + why + ") from " + ip);
}

std::shared_ptr<TSvrIOClient> tIOCPSvr::GetclientSock(uint8_t kind) {
  // Linkage-control servers always hand out ioListenClient objects whatever kind is asked. No cap
  // applies here and no peer fields are set.
  if (fservertype == 6) kind = ioListenClient;
  std::shared_ptr<TSvrIOClient> c;
  {
    std::lock_guard g(fLock);
    for (auto& o : fClientLs) {
      if (!o->finuse && !o->factive && o->kind() == kind && elapsedSec(*fclock, o->fusetime) > 5) {
        o->finuse = true;
        c = o;
        break;
      }
    }
    if (!c) {
      c = std::make_shared<TSvrIOClient>(*this, kind);
      c->finuse = true;
      fClientLs.push_back(c);
      return c;
    }
  }
  c->clearHandlers();
  c->shut();
  return c;
}

int tIOCPSvr::getfreeRtspport() {
  std::lock_guard g(fLock);
  for (size_t i = 0; i < fupport.size(); ++i)
    if (!fupport[i]) {
      fupport[i] = 1;
      return int(i);
    }
  return -1;
}

void tIOCPSvr::freeRtspport(int slot) {
  std::lock_guard g(fLock);
  // Out-of-range or negative slots are ignored.
  if (slot >= 0 && size_t(slot) < fupport.size()) fupport[size_t(slot)] = 0;
}

bool tIOCPSvr::freeRtspportOf(TSvrIOClient& c, int slot) {
  std::lock_guard g(fLock);
  // Succeeds only if c still holds exactly this slot. Clearing fportslot makes a second give-back
  // return false instead of freeing a slot someone else now holds.
  if (slot < 0 || c.fportslot != slot) return false;
  c.fportslot = -1;
  if (size_t(slot) < fupport.size()) fupport[size_t(slot)] = 0;
  return true;
}

int tIOCPSvr::takeRtspSlotFor(TSvrIOClient& c) {
  {
    std::lock_guard g(fLock);
    // A connection released meanwhile (idle check on another thread) takes none.
    if (!c.inUse()) return -1;
    // A connection that already holds a slot gets the same one, so repeated calls never take a
    // second.
    if (c.fportslot >= 0) return c.fportslot;
    for (size_t i = 0; i < fupport.size(); ++i)
      if (!fupport[i]) {
        fupport[i] = 1;
        c.fportslot = int(i);
        return int(i);
      }
  }
  // Counted and logged outside fLock.
  frefusedRtsp.fetch_add(1, std::memory_order_relaxed);
  fpeerTally.count("getfreertspPort  error    <0", c.fremoteip + "--" + std::to_string(c.fremoteport), nowMs(),
                   "getfreertspPort  error    <0");
  return -1;
}

size_t tIOCPSvr::freeRtspportCount() {
  std::lock_guard g(fLock);
  return size_t(std::count(fupport.begin(), fupport.end(), uint8_t(0)));
}

void tIOCPSvr::releaseClient(TSvrIOClient& c) {
  {
    std::lock_guard g(fLock);
    c.finuse = false;
    // exchange leaves c holding no slot, so a later freeRtspportOf from its handler finds nothing.
    const int slot = std::exchange(c.fportslot, -1);
    if (slot >= 0 && size_t(slot) < fupport.size()) fupport[size_t(slot)] = 0;
  }
  // The handler drops its session and outputs; its own give-back of the
  // slot then finds nothing held (freeRtspportOf).
  if (auto a = c.getdata()) a->clear();
}

std::string tIOCPSvr::rtspBindError() const {
  std::lock_guard g(fbindErrLock);
  return flastBindError;
}

bool tIOCPSvr::openListener(std::optional<tcp::acceptor>& acc, uint32_t port, uint16_t& bound, bool initMsg) {
  boost::system::error_code ec;
  acc.emplace(fworker.context());
  acc->open(tcp::v4(), ec);
  if (ec) {
    netLog("初始化Socket失败，错误代码：" + std::to_string(ec.value()), tLogLevel::Error);
    // Each failure resets acc, so Start sees an empty listener and opens it again on the next
    // call.
    acc.reset();
    return false;
  }
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
  boost::asio::ip::address_v4 addr = boost::asio::ip::address_v4::any();
  if (!flimits.bindIp.empty()) {
    addr = boost::asio::ip::make_address_v4(flimits.bindIp, ec);
    if (ec) {
      // Never widened to every address: a listener meant for one stays shut.
      netLog("监听地址 " + flimits.bindIp + " 无效", tLogLevel::Error);
      acc.reset();
      return false;
    }
  }
  acc->bind(tcp::endpoint(addr, uint16_t(port)), ec);
  if (ec) {
    {
      std::lock_guard g(fbindErrLock);
      // Kept for rtspBindError; guarded because another thread may read it.
      flastBindError = ec.message();
    }
    netLog("监听端口()" + std::to_string(port) + "错误:" + std::to_string(ec.value()) + ",端口可能被占用！",
           tLogLevel::Error);
    acc.reset();
    return false;
  }
  acc->listen(tcp::socket::max_listen_connections, ec);
  if (ec) {
    netLog("listen()错误:" + std::to_string(ec.value()), tLogLevel::Error);
    acc.reset();
    return false;
  }
  // The actual port, which matters when port 0 asked for any free one.
  bound = acc->local_endpoint(ec).port();
  (void)initMsg;
  netLog("Server socket initted", tLogLevel::Debug);
  return true;
}

void tIOCPSvr::closeGate() {
  // Handlers that enter from now on see the gate closed and return. The loop waits for those
  // already inside.
  fgate->open = false;
  while (fgate->busy > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A fresh gate serves the next Start; queued handlers keep their captured pointer to the closed
  // one.
  fgate = std::make_shared<tGate>();
}

bool tIOCPSvr::Start() {
  fstopping = false;
  // Taken before accepting, so descriptor exhaustion can be shed from the start.
  holdReserve();
  if (!fServer) {
    if (!openListener(fServer, f_nPort, fboundPort, true)) {
      netLog("InitializeListenSocket出错", tLogLevel::Error);
      Stop();
      return false;
    }
    // Starts the accept chain; each completion posts the next.
    accept(false);
  }
  frtspBindFailed = false;
  if (fservertype == 0 && frtspenable != 0 && !fServerRtsp) {
    // The RTSP port (554 unless the settings say otherwise) needs
    // privileges: without it the client port still serves.
    if (!openListener(fServerRtsp, f_nPortRtsp, fboundPortRtsp, false)) {
      netLog("InitializeListenSocketRtsp", tLogLevel::Debug);
      // Start still succeeds; callers read rtspBindFailed and rtspBindError.
      frtspBindFailed = true;
    } else {
      accept(true);
    }
  }
  armHouse();
  factive = true;
  return true;
}

namespace {
// Errors after which accepting again makes sense (Linux).
bool transientAcceptError(const boost::system::error_code& ec) {
  using namespace boost::asio::error;
  // Decides the retry delay in accept: 100 ms for these errors, 1000 ms for any other.
  return ec == connection_aborted || ec == no_descriptors || ec == no_buffer_space || ec == no_memory ||
         ec == interrupted || ec == try_again || ec == would_block || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == ENETDOWN || ec.value() == ENOPROTOOPT || ec.value() == EHOSTDOWN || ec.value() == EHOSTUNREACH ||
         ec.value() == ENETUNREACH || ec.value() == EPERM || ec == connection_reset;
}
}  // namespace

void tIOCPSvr::accept(bool rtsp) {
  auto& acc = rtsp ? fServerRtsp : fServer;
  if (!acc || fstopping) return;
  acc->async_accept(
      fworker.context(), [this, rtsp, gate = fgate](const boost::system::error_code& ec, tcp::socket sock) {
        // busy is raised before any check, and tLeave lowers it on every return path, so closeGate
        // waits for this handler.
        ++gate->busy;
        struct tLeave {
          tGate& g;
          ~tLeave() { --g.busy; }
        } leave{*gate};
        if (!gate->open || fstopping) return;
        if (!ec) {
          if (rtsp)
            DoAccpetRtsp(std::move(sock));
          else
            DoAccpet(std::move(sock));
          // The next accept is posted only after the socket is set up, so each listener has one
          // accept outstanding.
          accept(rtsp);
          return;
        }
        // The acceptor was closed, so the chain ends without a retry.
        if (ec == boost::asio::error::operation_aborted) {
          if (rtsp) netLog("WSAAccept exit", tLogLevel::Debug);
          return;
        }
        auto& lsn = rtsp ? fServerRtsp : fServer;
        if ((ec == boost::asio::error::no_descriptors || ec.value() == ENFILE) && lsn) {
          // Example: EMFILE sheds up to 64 waiting connections and the retry follows after 100 ms.
          const size_t n = shedWaiting(lsn->native_handle());
          countEvent(facceptErrLog, "WSAAccept error: out of descriptors, " + std::to_string(n) + " closed at accept");
        } else {
          // Unknown errors are retried too, only more slowly: a listener that
          // silently stops accepting is worse than a log line a second.
          countEvent(facceptErrLog, "WSAAccept error " + std::to_string(ec.value()));
        }
        auto& t = rtsp ? fretryRtsp : fretry;
        // Replaces the listener's previous retry timer, which has already fired, since each
        // listener waits on one accept at a time.
        t.emplace(fworker.context());
        t->expires_after(std::chrono::milliseconds(transientAcceptError(ec) ? 100 : 1000));
        t->async_wait([this, rtsp, gate](const boost::system::error_code& e) {
          ++gate->busy;
          // Counted by hand because the lambda has a single path.
          if (!e && gate->open && !fstopping) accept(rtsp);
          --gate->busy;
        });
      });
}

void tIOCPSvr::DoAccpet(tcp::socket sock) {
  boost::system::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  // If the peer address cannot be read, ip is empty and port 0; such connections are counted
  // together under the per-address cap.
  const std::string ip = ec ? std::string() : peer.address().to_string();
  auto c = takeClient(fservertype == 6 ? ioListenClient : ioserverClient, ip, ec ? 0 : peer.port());
  if (!c) {
    frefusedMain.fetch_add(1, std::memory_order_relaxed);
    refused("connection cap", ip);
    sock.close(ec);
    return;
  }
  // Until the login, frames are capped (a peer cannot pin a large buffer).
  c->setRecvCapacity(c->floggedIn ? 0 : std::max<size_t>(flimits.preLoginFrameCap, 128));
  c->IOaccept(std::move(sock));
  c->IOstart(0);
  c->CreateASocket();
  c->setDealNatdata(fDealNatdata);
  // The order matters: the session opens in IOstart and the handler is set before the first
  // receive. A failed post releases the object at once.
  if (!c->PostRecv()) {
    netLogCode(erPostRecv, 0);
    c->iostop(true);
  }
}

void tIOCPSvr::DoAccpetRtsp(tcp::socket sock) {
  boost::system::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  const std::string ip = ec ? std::string() : peer.address().to_string();
  bool perAddress = false;
  auto c = takeClient(iortsptcpSvr, ip, ec ? 0 : peer.port(), &perAddress);
  if (!c) {
    frefusedRtsp.fetch_add(1, std::memory_order_relaxed);
    refused(perAddress ? "RTSP connections per address" : "RTSP connection cap", ip);
    sock.close(ec);
    return;
  }
  // The login time-out in houseKeep skips RTSP anyway; this keeps the mark consistent.
  c->floggedIn = true;  // RTSP has no login
  c->IOaccept(std::move(sock));
  c->IOstart(0);
  c->CreateASocket();
  auto a = c->getdata();
  // A reused object's handler drops what remains from its previous client before a slot is taken.
  if (a) a->clear();
  const int slot = fslotsOnDemand ? -1 : takeRtspSlot(c);
  // With slots on demand the slot stays -1 and the connection goes on; otherwise having no slot
  // closes and releases it.
  if (slot < 0 && !fslotsOnDemand) {
    frefusedRtsp.fetch_add(1, std::memory_order_relaxed);
    if (tcpMode())
      fpeerTally.count("getfreertspPort  error    <0", c->fremoteip + "--" + std::to_string(c->fremoteport), nowMs(),
                       "getfreertspPort  error    <0");
    c->iostop(true);
    return;
  }
  {
    std::lock_guard g(fLock);
    // Under fLock because releaseClient and freeRtspportOf read fportslot under it.
    c->fportslot = slot;
  }
  if (a) {
    // A reused handler is reset for the new slot; a new one comes from the factory; with neither,
    // the fallback handler is used.
    a->reinit(slot);
  } else if (fRtspFactory) {
    a = fRtspFactory(c, slot);
    c->setdata(a);
  }
  if (a)
    c->setDealNatdataShared(fToAttachment);
  else
    c->setDealNatdata(fDealNatdataRtsp);
  if (!c->PostRecv()) {
    netLogCode(erPostRecv, 0);
    c->iostop(true);
  }
}

int tIOCPSvr::takeRtspSlot(const std::shared_ptr<TSvrIOClient>& forClient) {
  int slot = getfreeRtspport();
  if (slot >= 0) return slot;
  // Every slot is held. A client that has not started playing within a few
  // seconds of its accept gives way, oldest first; players keep theirs.
  std::shared_ptr<TSvrIOClient> victim;
  for (auto& o : snapshot()) {
    // Candidates are other in-use, active RTSP connections that are not playing and were accepted
    // at least 3 s ago.
    if (o == forClient || !o->finuse || !o->factive || o->kind() != iortsptcpSvr || o->fplaying) continue;
    if (elapsedSec(*fclock, o->faccepttime) < 3) continue;
    // The oldest faccepttime wins. Example: A accepted 10 s ago, B 4 s, C 1 s, none playing: C is
    // too new and A is closed.
    if (!victim || o->faccepttime < victim->faccepttime) victim = o;
  }
  if (!victim) return -1;
  countEvent(frefusedLog, "RTSP slots full: closed " + victim->fremoteip + "--" + std::to_string(victim->fremoteport) +
                              ", which was not playing");
  // The release returns A's slot through releaseClient; another accept may take it first, and then
  // -1 is returned.
  victim->iostop(true);  // gives its slot back
  return getfreeRtspport();
}

void tIOCPSvr::armHouse() {
  // The timer is created once and re-armed after each pass; a cancelled or failed wait ends the
  // chain.
  if (!fhouse) fhouse.emplace(fworker.context());
  fhouse->expires_after(std::chrono::seconds(1));
  fhouse->async_wait([this, gate = fgate](const boost::system::error_code& ec) {
    ++gate->busy;
    if (!ec && gate->open && !fstopping) {
      houseKeep();
      armHouse();
    }
    --gate->busy;
  });
}

void tIOCPSvr::houseKeep() {
  const uint32_t login = flimits.loginTimeoutSec, request = flimits.requestTimeoutSec;
  for (auto& c : snapshot()) {
    if (fstopping) return;
    if (!c->finuse || !c->factive) continue;
    const uint8_t kind = c->kind();
    // Example: with a 30 s limit, a client port connection accepted at 0 s and still not logged in
    // is closed by the pass at or after 30 s.
    if (login && kind != iortsptcpSvr && !c->floggedIn && elapsedSec(*fclock, c->faccepttime) >= login) {
      countEvent(floginLog, "closed without login within " + std::to_string(login) + " s: " + c->fremoteip + "--" +
                                std::to_string(c->fremoteport));
      c->iostop(true);
      // A closed connection is not checked for the request time-out too.
      continue;
    }
    const int64_t since = c->fpartialSince.load();
    // fpartialSince is nonzero only while an RTSP request is unfinished.
    if (request && kind == iortsptcpSvr && since != 0 && elapsedSec(*fclock, since) >= request) {
      countEvent(frequestLog, "rtsp request unfinished after " + std::to_string(request) + " s: " + c->fremoteip +
                                  "--" + std::to_string(c->fremoteport));
      c->iostop(true);
    }
  }
  // Counted lines whose interval has passed are written now.
  for (tCounted* k : {&frefusedLog, &facceptErrLog, &floginLog, &frequestLog}) {
    std::string line;
    {
      std::lock_guard g(k->mu);
      // Writes counts that countEvent held back and no later event flushed, once their interval
      // has passed.
      if (k->n == 0 || fclock->nowNs() - k->last < kLogIntervalNs) continue;
      line = k->what + " (x" + std::to_string(k->n) + ")";
      k->n = 0;
      k->last = fclock->nowNs();
    }
    netLog(line, tLogLevel::Warn);
  }
  fpeerTally.tick(nowMs());
  trimIdle();
  holdReserve();  // taken again if a shed could not get it back at once
}

// The outgoing pool's rule: free objects beyond the cap go, longest
// stopped first; in-flight I/O keeps an object alive until it has run.
void tIOCPSvr::trimIdle() {
  // Declared before the guard, so these objects are destroyed after fLock is released.
  std::vector<std::shared_ptr<TSvrIOClient>> idle;  // freed after the lock is dropped
  std::lock_guard g(fLock);
  size_t nfree = 0;
  for (auto& c : fClientLs) nfree += !c->finuse && !c->factive;
  // Nothing is freed while the free objects number at most idleCap.
  if (nfree <= flimits.idleCap) return;
  for (auto& c : fClientLs)
    if (!c->finuse && !c->factive && elapsedSec(*fclock, c->fusetime) > 5) idle.push_back(c);
  std::sort(idle.begin(), idle.end(), [](auto& a, auto& b) { return a->fusetime < b->fusetime; });
  // Example: 300 free objects and a cap of 256 allow up to 44 removals, longest released first;
  // only those released more than 5 s ago are eligible.
  idle.resize(std::min(idle.size(), nfree - flimits.idleCap));
  // Re-sorted by pointer value so binary_search can test membership.
  std::sort(idle.begin(), idle.end());
  std::erase_if(fClientLs, [&](const std::shared_ptr<TSvrIOClient>& c) {
    return std::binary_search(idle.begin(), idle.end(), c);
  });
}

void tIOCPSvr::Stop() {
  // Nothing to do when neither listener is open.
  if (!fServer && !fServerRtsp) return;
  // Set first, so handlers and walks already running bail out.
  fstopping = true;
  // Once the gate is closed no accept or retry handler is inside and none
  // that comes later touches the acceptors, so they are closed here, on the
  // caller's thread: nothing is posted that could run after this returns.
  closeGate();
  boost::system::error_code ec;
  if (fServer) fServer->close(ec);
  if (fServerRtsp) fServerRtsp->close(ec);
  if (fretry) fretry->cancel();
  if (fretryRtsp) fretryRtsp->cancel();
  // Each connection is released through the owner gate, which still points here.
  for (auto& c : snapshot()) c->iostop(true);
  {
    std::lock_guard g(fLock);
    // Objects with I/O still in flight stay alive through their own references.
    fClientLs.clear();
  }
  fpeerTally.flush();
  fServer.reset();
  fServerRtsp.reset();
  fretry.reset();
  fretryRtsp.reset();
  fhouse.reset();  // no handler is inside (closeGate): destroying cancels the wait
  factive = false;
}

// ---------------------------------------------------------------------------
tIOCPSvrTCP::tIOCPSvrTCP(tIOCPworker& worker, std::shared_ptr<tNetClock> clock)
    : tIOCPSvr(worker, 0, std::move(clock)) {
  // Replaces the 90 slots set by the base constructor; the default RTSP port becomes 8554.
  fupport.assign(1000, 0);
  f_nPortRtsp = 8554;
}

tIOCPSvrTCP::~tIOCPSvrTCP() {
  fstopping = true;
  // The idle timer's handler runs inside the gate: once it is closed the
  // timer is ours alone.
  closeGate();
  if (fidle) fidle->cancel();
  // Closes the listener and releases connections; Stop closes the newly made gate as well.
  Stop();
}

bool tIOCPSvrTCP::Start() {
  fstopping = false;
  holdReserve();
  // Only the RTSP listener is served. With RTSP disabled, nothing opens and no timer is armed, but
  // Start still reports success.
  if (frtspenable != 0 && !fServerRtsp) {
    if (!openListener(fServerRtsp, f_nPortRtsp, fboundPortRtsp, false)) {
      netLog("InitializeListenSocketRtsp", tLogLevel::Debug);
      Stop();
      return false;
    }
    accept(true);
    armIdle();
    armHouse();
  }
  factive = true;
  return true;
}

void tIOCPSvrTCP::armIdle() {
  if (!fidle) fidle.emplace(fworker.context());
  // Half the idle limit, kept within 1 to 10 s. Example: 20 gives 10, 3 gives 1 and 60 gives 10.
  fidle->expires_after(std::chrono::seconds(std::clamp<uint32_t>(fidleSeconds / 2, 1, 10)));
  fidle->async_wait([this, gate = fgate](const boost::system::error_code& ec) {
    ++gate->busy;
    if (!ec && gate->open && !fstopping) {
      idleCheck();
      armIdle();
    }
    --gate->busy;
  });
}

void tIOCPSvrTCP::idleCheck() {
  for (auto& c : snapshot()) {
    if (fstopping) return;
    if (!c->inUse() || !c->factive) continue;
    // fdatatime starts at the accept (IOstart), so a peer that never sends is closed after the
    // limit. The test is strictly greater than the limit.
    if (elapsedSec(*fclock, c->fdatatime) > int64_t(fidleSeconds)) {
      const std::string peer = c->fremoteip + "--" + std::to_string(c->fremoteport);
      fpeerTally.count("no free", peer, nowMs(), "no free " + peer);
      c->iostop(true);
    }
  }
}
