/*
 * Keeps a pool of outgoing connections (TIOClient) that are handed out per kind, reused once
 * released for more than 5 s, and trimmed down to an idle cap. A connection is prepared by
 * IOstart, which parses the address, and then opened by ConnectServer (blocking) or ConnectAsync
 * (on a strand). fattempt and fuseGen are bumped on each start, attempt and release, so a connect
 * or reconnect meant for an earlier use finds its counter changed and drops its socket. An
 * optional thread runs reconnectPass about once a second to restart idle or failed connections.
 * tSocketTool is a separate, poll-driven client socket for simple request and reply exchanges.
 */
#include "net/IOClientMem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>

#include "core/VDDefs.h"

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

namespace {
// Non-blocking connect confirmed by writability and SO_ERROR within ms.
int connectWithTimeout(int fd, const sockaddr_in& sa, int ms) {
  // The socket is non-blocking, so success at once returns 0, EINPROGRESS means the connect is
  // pending, and any other errno is returned as the failure.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  int r = ::poll(&p, 1, ms);
  // A poll result of 0 is the time-out and maps to ETIMEDOUT; a negative result returns poll's own
  // errno.
  if (r <= 0) return r == 0 ? ETIMEDOUT : errno;
  int err = 0;
  socklen_t len = sizeof err;
  // Writability only means the connect has ended; SO_ERROR holds its result, which is 0 on
  // success.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// IPv4 text only: inet_pton returns 1 just for a valid dotted address, so any other text gives
// false.
bool toSockaddr(const std::string& ip, int port, sockaddr_in& sa) {
  sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  return ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1;
}
}  // namespace

// ---------------------------------------------------------------------------
TIOClient::TIOClient(TIOClientMem& owner, int32_t remoteport, std::string remoteip, uint8_t kind)
    : tIOClientBase(owner.worker().context(), std::move(remoteip), remoteport, kind, owner.clockPtr()), fowner(owner) {}

namespace {
// An address text for the log: bounded, printable ASCII only.
std::string addressForLog(const std::string& ip) {
  std::string out;
  // The text is cut to 64 characters and each byte outside 0x20..0x7e becomes '?', so "a\tb" logs
  // as "a?b".
  for (char ch : ip.substr(0, 64)) out += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
  return out;
}
}  // namespace

bool TIOClient::IOstart(uint32_t value) {
  std::lock_guard g(fstateLock);
  if (hasSocket()) {
    netLog("connection start refused: " + addressForLog(fremoteip) + " still has a socket", tLogLevel::Warn);
    return false;
  }
  // These bumps make a reconnect pass or a pending connect of the previous use find a changed
  // counter and stand down.
  ++fuseGen;
  ++fattempt;
  init();
  // A value of 0 keeps the previous owner value.
  if (value != 0) fdwSelf = value;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address_v4(fremoteip, ec);
  if (ec) {
    // finited stays false, so ConnectServer and ConnectAsync refuse this connection until it is
    // started again.
    finited = false;
    fconnecttime = 0;
    netLog("address not valid, connection refused: '" + addressForLog(fremoteip) + "'", tLogLevel::Warn);
    return false;
  }
  setServerAddr(udp::endpoint(addr, uint16_t(fremoteport)));
  fconnecttime = 0;
  finited = true;
  return true;
}

bool TIOClient::ConnectServer() {
  std::lock_guard g(fstateLock);
  if (!finited) return false;  // not started, or its address did not parse
  const tIOKind& k = kindRow();
  // A ConnectAsync still in flight now holds an older attempt number, and finishConnect closes its
  // socket.
  const uint64_t attempt = ++fattempt;
  if (hasSocket()) shut();
  // Both times restart here: fdatatime resets the 60 s idle check, and a nonzero fconnecttime lets
  // reconnectPass retry after fconnectRetryMs if this attempt fails.
  fdatatime = now();
  fconnecttime = now();
  const auto to = serverAddr();
  boost::system::error_code ec;
  if (k.transport == tIOTransport::tcp) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port());
    sa.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Blocks the calling thread for up to 1000 ms.
    if (connectWithTimeout(fd, sa, 1000) != 0) {
      ::close(fd);
      return false;
    }
    tcp::socket s(fctx);
    // If the assign fails, the descriptor still belongs to this code, hence the close below.
    s.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      netLogCode(erDoAccpet, ec.value());
      return false;
    }
    return finishConnect(attempt, std::move(s));
  }
  if (k.transport != tIOTransport::udp) return false;
  udp::socket s(fctx);
  s.open(udp::v4(), ec);
  if (ec) return false;
  // fLoclport 0 lets the kernel pick the port; connectedUdp kinds then fix the peer, so sends and
  // receives use only that address.
  s.bind(udp::endpoint(udp::v4(), uint16_t(fLoclport)), ec);
  if (!ec && k.connectedUdp) s.connect(to, ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) return false;
  openSession(std::nullopt, std::move(s));
  // The pool took the object back while the socket opened, so the new session is shut again.
  if (!finuse) {  // released meanwhile
    shut();
    return false;
  }
  factive = true;
  notifyConnected();
  // factive and the connected handler are already set at this point, so a false result for an
  // output kind does not mean the socket failed.
  if (!k.receives) return false;  // an output: nothing to receive
  return PostRecv();
}

bool TIOClient::finishConnect(uint64_t attempt, tcp::socket sock) {
  std::lock_guard g(fstateLock);
  boost::system::error_code ec;
  // Released, restarted or connected again meanwhile: this socket is stale.
  if (!finuse || fattempt != attempt || hasSocket()) {
    sock.close(ec);
    return false;
  }
  // Kinds marked noDelay turn off Nagle's delay for small writes.
  if (kindRow().noDelay) sock.set_option(tcp::no_delay(true), ec);
  openSession(std::move(sock), std::nullopt);
  factive = true;
  notifyConnected();
  return PostRecv();
}

// Returns at once; the outcome shows only through factive and the connected handler. UDP kinds
// take the synchronous path.
void TIOClient::ConnectAsync() {
  if (kindRow().transport != tIOTransport::tcp) {
    ConnectServer();  // UDP sockets open without waiting
    return;
  }
  std::unique_lock g(fstateLock);
  if (!finited) return;
  const uint64_t attempt = ++fattempt;
  if (hasSocket()) shut();
  fdatatime = now();
  fconnecttime = now();
  const udp::endpoint to = serverAddr();
  // The lock is released before the async work so that the completion's finishConnect can take it.
  g.unlock();
  // The socket, its time-out and the completion share one strand, so the
  // time-out's close never runs beside the connect's completion.
  struct tConnecting {
    explicit tConnecting(boost::asio::io_context& ctx)
        : strand(boost::asio::make_strand(ctx)), sock(strand), timer(strand) {}
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    tcp::socket sock;
    boost::asio::steady_timer timer;
    // Read and written only on the strand, so the timer handler sees a finished connect without
    // any lock.
    bool done = false;
  };
  auto st = std::make_shared<tConnecting>(fctx);
  auto self = std::static_pointer_cast<TIOClient>(shared_from_this());
  boost::asio::dispatch(st->strand, [self, st, attempt, ep = tcp::endpoint(to.address(), to.port())] {
    // The close on time-out makes async_connect complete with an error, which returns at the check
    // below.
    st->timer.expires_after(std::chrono::seconds(1));
    st->timer.async_wait([st](const boost::system::error_code& ec) {
      boost::system::error_code ignored;
      if (!ec && !st->done) st->sock.close(ignored);
    });
    st->sock.async_connect(ep, [self, st, attempt](const boost::system::error_code& ec) {
      st->done = true;
      st->timer.cancel();
      if (ec) return;  // the reconnect thread tries again later
      // From here the socket's I/O runs on the connection's own strand.
      self->finishConnect(attempt, std::move(st->sock));
    });
  });
}

// With unuse, the counters move on, so the in-flight work of this use goes stale. stopOnce lets
// only the first stopper run dealdisconnect, but the release steps still run when the connection
// was already inactive.
void TIOClient::iostop(bool unuse) {
  std::lock_guard g(fstateLock);
  if (unuse) {
    ++fuseGen;
    ++fattempt;
  }
  if (stopOnce(unuse)) {
    if (unuse) {
      finited = false;
      fconnecttime = 0;
    }
    dealdisconnect(unuse);
  } else if (unuse) {
    finited = false;
    fconnecttime = 0;
  }
  if (unuse) {
    // getfreeclient and trimIdle skip this object until 5 s have passed.
    fusetime = now();  // every release starts the reuse pause
    fowner.release(*this);
  }
}

// gen comes from useGen; currentUse fails once the object has been released or started again, so a
// pass never reconnects someone else's use.
bool TIOClient::reconnectIf(uint64_t gen, int pauseMs) {
  {
    std::lock_guard g(fstateLock);
    if (!currentUse(gen)) return false;
    iostop(false);
    if (fRecordDownload) return false;
  }
  // The sleep runs outside the lock, and the use is checked again afterwards because it may have
  // been released during the pause.
  if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  std::lock_guard g(fstateLock);
  if (!currentUse(gen)) return false;
  return ConnectServer();
}

// ---------------------------------------------------------------------------
TIOClientMem::TIOClientMem(tIOCPworker& worker, std::shared_ptr<tNetClock> clock)
    : fworker(worker), fclock(clock ? std::move(clock) : systemNetClock()) {}

TIOClientMem::~TIOClientMem() {
  Stop();
}

void TIOClientMem::Start(bool withThread) {
  // The exchange lets only the first Start succeed; without the thread the pool is marked active
  // but nothing reconnects on its own.
  if (factive.exchange(true) || !withThread) return;
  fconnectth = std::jthread([this](const std::stop_token& st) {
    while (!st.stop_requested()) {
      // Ten 100 ms naps, so a stop request is noticed within about 100 ms while passes run about
      // once a second.
      for (int i = 0; i < 10 && !st.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (st.stop_requested()) break;
      reconnectPass();
    }
  });
}

void TIOClientMem::Stop() {
  // The thread is joined first, so no reconnect pass runs while the connections are being
  // released.
  if (fconnectth.joinable()) {
    fconnectth.request_stop();
    fconnectth.join();
  }
  factive = false;
  // The loop works on a copy, because iostop calls release, which takes flock.
  for (auto& c : snapshot()) c->iostop(true);
}

void TIOClientMem::setDefaultHandler(tIOClientBase::tDealNatdata h) {
  std::lock_guard g(flock);
  fDealNatdata = std::move(h);
}

size_t TIOClientMem::useclientnum() {
  std::lock_guard g(flock);
  size_t n = 0;
  for (auto& c : fioclientls) n += c->finuse;
  return n;
}

size_t TIOClientMem::clientcount() {
  std::lock_guard g(flock);
  return fioclientls.size();
}

void TIOClientMem::printuseclientnum() {
  netLog("client iuse num==" + std::to_string(useclientnum()), tLogLevel::Debug);
}

std::vector<std::shared_ptr<TIOClient>> TIOClientMem::snapshot() {
  std::lock_guard g(flock);
  return fioclientls;
}

std::shared_ptr<TIOClient> TIOClientMem::getfreeclient(uint8_t kind) {
  std::lock_guard g(flock);
  for (auto& o : fioclientls)
    if (!o->finuse && !o->factive && o->kind() == kind && elapsedSec(*fclock, o->fusetime) > 5) {
      o->finuse = true;
      return o;
    }
  return nullptr;
}

// The first argument is unused. A reused object loses its handlers and any leftover socket; either
// way finited is cleared, so IOstart must run before connecting.
std::shared_ptr<TIOClient> TIOClientMem::addclient(uint32_t, const std::string& remoteip, int32_t remoteport,
                                                   uint8_t kind) {
  printuseclientnum();
  auto c = getfreeclient(kind);
  tIOClientBase::tDealNatdata def;
  if (c) {
    c->clearHandlers();
    c->shut();  // whatever an earlier use left
    c->fremoteip = remoteip;
    c->fremoteport = remoteport;
  } else {
    c = std::make_shared<TIOClient>(*this, remoteport, remoteip, kind);
    c->finuse = true;
    size_t n;
    {
      std::lock_guard g(flock);
      fioclientls.push_back(c);
      n = fioclientls.size();
    }
    netLog("client number--" + std::to_string(n), tLogLevel::Debug);
  }
  {
    std::lock_guard g(flock);
    def = fDealNatdata;
  }
  c->finited = false;
  c->fRecordDownload = false;
  c->setDealNatdata(def);
  trimIdle();
  return c;
}

void TIOClientMem::freeIOclient(const std::shared_ptr<TIOClient>& c) {
  std::lock_guard g(flock);
  std::erase(fioclientls, c);
}

void TIOClientMem::release(TIOClient& c) {
  std::lock_guard g(flock);
  c.finuse = false;
}

// Frees free objects beyond the cap, oldest stop first; in-flight I/O keeps
// an object alive until its completion has run.
void TIOClientMem::trimIdle() {
  std::lock_guard g(flock);
  size_t nfree = 0;
  for (auto& c : fioclientls) nfree += !c->finuse && !c->factive;
  const size_t cap = fidleCap;
  if (nfree <= cap) return;
  // Example: 7 free and a cap of 4 give drop 3; erase_if walks the list in order and removes the
  // first 3 free objects released more than 5 s ago.
  size_t drop = nfree - cap;
  std::erase_if(fioclientls, [&](const std::shared_ptr<TIOClient>& c) {
    if (drop == 0 || c->finuse || c->factive || elapsedSec(*fclock, c->fusetime) <= 5) return false;
    --drop;
    return true;
  });
}

void TIOClientMem::reconnectPass() {
  for (auto& c : snapshot()) {
    if (!factive) return;
    // The use looked at here; an object released and handed out again
    // after this point is not touched.
    const uint64_t gen = c->useGen();
    if (!c->finuse) continue;
    const uint8_t kind = c->kind();
    if (c->factive) {
      // A connected ioclientv that has received nothing for over 60 s is reconnected after
      // freconnectPauseMs.
      if (kind == ioclientv && elapsedSec(*fclock, c->fdatatime) > 60) {
        // A record download is only stopped: its owner decides.
        const bool log = !c->fRecordDownload;
        // Copied before the reconnect so that the log line uses this use's address.
        const std::string ip = c->fremoteip;
        c->reconnectIf(gen, freconnectPauseMs);
        if (log) netLog(ip + " 断线重连.", tLogLevel::Warn);
      }
    } else if (c->kindRow().onError == tIOOnError::stopKeep && c->kindRow().transport == tIOTransport::tcp &&
               c->finited && c->fconnecttime != 0 && elapsedMs(*fclock, c->fconnecttime) > fconnectRetryMs) {
      // A stopKeep TCP connection whose connect failed is retried without a pause.
      c->reconnectIf(gen, 0);
    }
  }
  trimIdle();
}

// ---------------------------------------------------------------------------
tSocketTool::tSocketTool(std::string host, int port) : fhost(std::move(host)), fport(port) {}
tSocketTool::~tSocketTool() {
  close();
}

void tSocketTool::SetisUdp(bool udp) {
  // Changing the transport closes the open socket, so the next connect opens the new type.
  if (udp != FisUdp) close();
  FisUdp = udp;
}

bool tSocketTool::connect() {
  // The connection is opened lazily and then kept; a UDP connect only fixes the peer and completes
  // at once.
  if (ffd >= 0) return true;
  sockaddr_in sa;
  if (!toSockaddr(fhost, fport, sa)) return false;
  int fd = ::socket(AF_INET, (FisUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connectWithTimeout(fd, sa, fconnectTimeoutMs) != 0) {
    ::close(fd);
    return false;
  }
  ffd = fd;
  return true;
}

void tSocketTool::close() {
  if (ffd >= 0) ::close(ffd);
  ffd = -1;
}

// Loops until all n bytes are sent. EAGAIN or EINTR waits up to 5 s for writability; any other
// failure or that time-out closes the socket, so the next call reconnects.
bool tSocketTool::SendMsg(const uint8_t* data, size_t n) {
  if (!connect()) return false;
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::send(ffd, data + done, n - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += size_t(r);
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{ffd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) > 0) continue;
    }
    close();
    return false;
  }
  return true;
}

// Makes one recv of at most len bytes at pos. Example: pos 10, len 100 and 30 bytes received give
// a buffer of 40 bytes and pos 40.
bool tSocketTool::RevMsg(std::vector<uint8_t>& buf, size_t& pos, size_t len, int timeoutMs) {
  if (len == 0 || !connect()) return false;
  pollfd p{ffd, POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  if (r <= 0) return false;  // nothing within the time-out
  if (buf.size() < pos + len) buf.resize(pos + len);
  ssize_t k = ::recv(ffd, buf.data() + pos, len, 0);
  if (k <= 0) {
    // A time-out or EAGAIN keeps the socket; 0 bytes means the peer ended the connection, so it is
    // closed.
    if (k < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    close();
    return false;
  }
  pos += size_t(k);
  buf.resize(pos);
  return true;
}
