#include "net/IOCPSvr.h"

#include <algorithm>
#include <chrono>
#include <future>

using boost::asio::ip::tcp;

// ---------------------------------------------------------------------------
tIOCPworker::tIOCPworker(int nCpuThread) {
  int n = nCpuThread > 0 ? nCpuThread : int(std::max(1u, std::thread::hardware_concurrency()));
  fn = size_t(2 * n + 2);
}

tIOCPworker::~tIOCPworker() { stop(); }

void tIOCPworker::start() {
  if (!f_phWorkerThreads.empty()) return;
  fctx.restart();
  fguard.emplace(fctx.get_executor());
  for (size_t i = 0; i < fn; ++i) f_phWorkerThreads.emplace_back([this] { fctx.run(); });
}

void tIOCPworker::stop() {
  if (f_phWorkerThreads.empty()) return;
  fguard.reset();
  fctx.stop();
  for (auto& t : f_phWorkerThreads)
    if (t.joinable()) t.join();
  f_phWorkerThreads.clear();
}

// ---------------------------------------------------------------------------
TSvrIOClient::TSvrIOClient(tIOCPSvr& owner, uint8_t kind)
    : tIOClientBase(owner.worker().context(), "", 0, kind, owner.clockPtr()), fownerGate(owner.ownerGate()) {}

void TSvrIOClient::IOaccept(tcp::socket sock) { fpending.emplace(std::move(sock)); }

bool TSvrIOClient::IOstart(uint32_t value) {
  init();
  fdatatime = now();  // the idle check counts from the accept
  if (value != 0) fdwSelf = value;
  if (fpending) {
    openSession(std::move(fpending), std::nullopt);
    fpending.reset();
  }
  factive = true;
  return true;
}

void TSvrIOClient::iostop(bool unuse) {
  if (stopOnce(unuse)) dealdisconnect(unuse);
  if (!unuse) return;
  std::lock_guard g(fownerGate->mu);
  if (fownerGate->owner) fownerGate->owner->releaseClient(*this);
}

// ---------------------------------------------------------------------------
tIOCPSvr::tIOCPSvr(tIOCPworker& worker, uint8_t servertype, std::shared_ptr<tNetClock> clock)
    : fservertype(servertype),
      fworker(worker),
      fclock(clock ? std::move(clock) : systemNetClock()),
      fupport(90, 0),
      fownerGate(std::make_shared<tSvrOwnerGate>()) {
  fownerGate->owner = this;
}

tIOCPSvr::~tIOCPSvr() {
  Stop();
  std::lock_guard g(fownerGate->mu);
  fownerGate->owner = nullptr;
}

void tIOCPSvr::SetDealNatdata(tIOClientBase::tDealNatdata h) { fDealNatdata = std::move(h); }
void tIOCPSvr::SetDealNatdataRtsp(tIOClientBase::tDealNatdata h) { fDealNatdataRtsp = std::move(h); }
void tIOCPSvr::setRtspFactory(tRtspFactory f) { fRtspFactory = std::move(f); }

void tIOCPSvr::setPortSlotCount(size_t n) {
  std::lock_guard g(fLock);
  fupport.assign(std::max<size_t>(1, n), 0);
}

size_t tIOCPSvr::getclientcount() {
  std::lock_guard g(fLock);
  return fClientLs.size();
}

std::vector<std::shared_ptr<TSvrIOClient>> tIOCPSvr::snapshot() {
  std::lock_guard g(fLock);
  return fClientLs;
}

std::shared_ptr<TSvrIOClient> tIOCPSvr::GetclientSock(uint8_t kind) {
  if (fservertype == 6) kind = ioListenClient;
  std::shared_ptr<TSvrIOClient> c;
  {
    std::lock_guard g(fLock);
    for (auto& o : fClientLs) {
      if (!o->finuse && !o->factive && o->fiotype == kind && elapsedSec(*fclock, o->fusetime) > 5) {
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
  if (slot >= 0 && size_t(slot) < fupport.size()) fupport[size_t(slot)] = 0;
}

bool tIOCPSvr::freeRtspportOf(TSvrIOClient& c, int slot) {
  std::lock_guard g(fLock);
  if (slot < 0 || c.fportslot != slot) return false;
  c.fportslot = -1;
  if (size_t(slot) < fupport.size()) fupport[size_t(slot)] = 0;
  return true;
}

size_t tIOCPSvr::freeRtspportCount() {
  std::lock_guard g(fLock);
  return size_t(std::count(fupport.begin(), fupport.end(), uint8_t(0)));
}

void tIOCPSvr::releaseClient(TSvrIOClient& c) {
  {
    std::lock_guard g(fLock);
    c.finuse = false;
    const int slot = std::exchange(c.fportslot, -1);
    if (slot >= 0 && size_t(slot) < fupport.size()) fupport[size_t(slot)] = 0;
  }
  // The handler drops its session and outputs; its own give-back of the
  // slot then finds nothing held (freeRtspportOf).
  if (auto a = c.getdata()) a->clear();
}

bool tIOCPSvr::openListener(std::optional<tcp::acceptor>& acc, uint32_t port, uint16_t& bound, bool initMsg) {
  boost::system::error_code ec;
  acc.emplace(fworker.context());
  acc->open(tcp::v4(), ec);
  if (ec) {
    netLog("初始化Socket失败，错误代码：" + std::to_string(ec.value()));
    acc.reset();
    return false;
  }
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
  acc->bind(tcp::endpoint(tcp::v4(), uint16_t(port)), ec);
  if (ec) {
    netLog("监听端口()" + std::to_string(port) + "错误:" + std::to_string(ec.value()) + ",端口可能被占用！");
    acc.reset();
    return false;
  }
  acc->listen(tcp::socket::max_listen_connections, ec);
  if (ec) {
    netLog("listen()错误:" + std::to_string(ec.value()));
    acc.reset();
    return false;
  }
  bound = acc->local_endpoint(ec).port();
  (void)initMsg;
  netLog("Server socket initted");
  return true;
}

void tIOCPSvr::closeGate() {
  fgate->open = false;
  while (fgate->busy > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fgate = std::make_shared<tGate>();
}

bool tIOCPSvr::Start() {
  fstopping = false;
  if (!fServer) {
    if (!openListener(fServer, f_nPort, fboundPort, true)) {
      netLog("InitializeListenSocket出错");
      Stop();
      return false;
    }
    accept(false);
  }
  if (fservertype == 0 && frtspenable != 0 && !fServerRtsp) {
    if (!openListener(fServerRtsp, f_nPortRtsp, fboundPortRtsp, false)) {
      netLog("InitializeListenSocketRtsp");
      Stop();
      return false;
    }
    accept(true);
  }
  factive = true;
  return true;
}

namespace {
// Errors after which accepting again makes sense (Linux).
bool transientAcceptError(const boost::system::error_code& ec) {
  using namespace boost::asio::error;
  return ec == connection_aborted || ec == no_descriptors || ec == no_buffer_space || ec == no_memory ||
         ec == interrupted || ec == try_again || ec == would_block || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == ENETDOWN || ec.value() == ENOPROTOOPT || ec.value() == EHOSTDOWN ||
         ec.value() == EHOSTUNREACH || ec.value() == ENETUNREACH || ec.value() == EPERM ||
         ec == connection_reset;
}
}  // namespace

void tIOCPSvr::accept(bool rtsp) {
  auto& acc = rtsp ? fServerRtsp : fServer;
  if (!acc || fstopping) return;
  acc->async_accept(fworker.context(), [this, rtsp, gate = fgate](const boost::system::error_code& ec,
                                                                   tcp::socket sock) {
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
      accept(rtsp);
      return;
    }
    if (ec == boost::asio::error::operation_aborted) {
      if (rtsp) netLog("WSAAccept exit");
      return;
    }
    netLog("WSAAccept error");
    if (!transientAcceptError(ec)) {
      // Unknown errors are retried too, only more slowly: a listener that
      // silently stops accepting is worse than a log line a second.
    }
    auto& t = rtsp ? fretryRtsp : fretry;
    t.emplace(fworker.context());
    t->expires_after(std::chrono::milliseconds(transientAcceptError(ec) ? 100 : 1000));
    t->async_wait([this, rtsp, gate](const boost::system::error_code& e) {
      ++gate->busy;
      if (!e && gate->open && !fstopping) accept(rtsp);
      --gate->busy;
    });
  });
}

void tIOCPSvr::DoAccpet(tcp::socket sock) {
  boost::system::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  auto c = GetclientSock(fservertype == 6 ? ioListenClient : ioserverClient);
  c->fremoteip = ec ? std::string() : peer.address().to_string();
  c->fremoteport = ec ? 0 : peer.port();
  c->IOaccept(std::move(sock));
  c->IOstart(0);
  c->CreateASocket();
  c->setDealNatdata(fDealNatdata);
  if (!c->PostRecv()) {
    netLogCode(erPostRecv, 0);
    c->iostop(true);
  }
}

void tIOCPSvr::DoAccpetRtsp(tcp::socket sock) {
  boost::system::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  auto c = GetclientSock(iortsptcpSvr);
  c->fremoteip = ec ? std::string() : peer.address().to_string();
  c->fremoteport = ec ? 0 : peer.port();
  c->IOaccept(std::move(sock));
  c->IOstart(0);
  c->CreateASocket();
  auto a = c->getdata();
  if (a) a->clear();
  const int slot = getfreeRtspport();
  if (slot < 0) {
    if (tcpMode()) netLog("getfreertspPort  error    <0");
    c->iostop(true);
    return;
  }
  {
    std::lock_guard g(fLock);
    c->fportslot = slot;
  }
  if (a) {
    a->reinit(slot);
  } else if (fRtspFactory) {
    a = fRtspFactory(c, slot);
    c->setdata(a);
  }
  if (a)
    c->setDealNatdata([a](const uint8_t* d, int32_t o, int32_t l, tIOHandle h) { a->DealNatCmdData(d, o, l, h); });
  else
    c->setDealNatdata(fDealNatdataRtsp);
  if (!c->PostRecv()) {
    netLogCode(erPostRecv, 0);
    c->iostop(true);
  }
}

void tIOCPSvr::Stop() {
  if (!fServer && !fServerRtsp) return;
  fstopping = true;
  // Close the acceptors on a worker so no accept handler runs concurrently
  // with the close; wait for it unless the pool is not running.
  auto closeAll = [this] {
    boost::system::error_code ec;
    if (fServer) fServer->close(ec);
    if (fServerRtsp) fServerRtsp->close(ec);
    if (fretry) fretry->cancel();
    if (fretryRtsp) fretryRtsp->cancel();
  };
  if (fworker.threadCount() && !fworker.context().stopped()) {
    std::promise<void> done;
    boost::asio::post(fworker.context(), [&] {
      closeAll();
      done.set_value();
    });
    if (done.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) closeAll();
  } else {
    closeAll();
  }
  closeGate();
  for (auto& c : snapshot()) c->iostop(true);
  {
    std::lock_guard g(fLock);
    fClientLs.clear();
  }
  fServer.reset();
  fServerRtsp.reset();
  fretry.reset();
  fretryRtsp.reset();
  factive = false;
}

// ---------------------------------------------------------------------------
tIOCPSvrTCP::tIOCPSvrTCP(tIOCPworker& worker, std::shared_ptr<tNetClock> clock)
    : tIOCPSvr(worker, 0, std::move(clock)) {
  fupport.assign(1000, 0);
  f_nPortRtsp = 8554;
}

tIOCPSvrTCP::~tIOCPSvrTCP() {
  fstopping = true;
  fgate->open = false;
  if (fidle) {
    // On a running pool the timer is cancelled on a worker (no handler runs
    // beside it); a stopped pool runs nothing, so cancel here at once.
    if (fworker.threadCount() && !fworker.context().stopped()) {
      std::promise<void> done;
      boost::asio::post(fworker.context(), [&] {
        fidle->cancel();
        done.set_value();
      });
      done.get_future().wait_for(std::chrono::seconds(10));
    } else {
      fidle->cancel();
    }
  }
  Stop();
  closeGate();
}

bool tIOCPSvrTCP::Start() {
  fstopping = false;
  if (frtspenable != 0 && !fServerRtsp) {
    if (!openListener(fServerRtsp, f_nPortRtsp, fboundPortRtsp, false)) {
      netLog("InitializeListenSocketRtsp");
      Stop();
      return false;
    }
    accept(true);
    armIdle();
  }
  factive = true;
  return true;
}

void tIOCPSvrTCP::armIdle() {
  if (!fidle) fidle.emplace(fworker.context());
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
    if (!c->finuse || !c->factive) continue;
    if (elapsedSec(*fclock, c->fdatatime) > int64_t(fidleSeconds)) {
      netLog("no free " + c->fremoteip + "--" + std::to_string(c->fremoteport));
      c->iostop(true);
    }
  }
}
