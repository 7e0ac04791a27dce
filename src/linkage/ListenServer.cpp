/*
 * Runs the linkage TCP server on the process's asio context: the accept loop checks each peer
 * against the allow-list and a connection cap, each tConn reads one message on its own strand and
 * queues it in tCore, and a command thread runs it and posts the answer back. tCore holds what
 * these share: the acceptor, the counters, and the connection set with the job and note queues
 * under one mutex. That mutex's condition variable wakes both the command thread and the
 * once-a-second stop ticker, and stop ends accepting, closes connections and joins both threads.
 */
#include "linkage/ListenServer.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <set>

#include "core/AppBase.h"
#include "core/EventTally.h"
#include "core/LogText.h"

namespace linkage {

namespace asio = boost::asio;
using asio::ip::tcp;
using tStrand = asio::strand<asio::io_context::executor_type>;

namespace {
class tConn;
}

struct tListenServer::tCore : std::enable_shared_from_this<tListenServer::tCore> {
  // The retry timer runs on the accept strand, so it and the acceptor are touched only from there,
  // or from stop when the strand does not run.
  explicit tCore(asio::io_context& c) : ctx(c), acceptStrand(asio::make_strand(c)), retry(acceptStrand) {}
  asio::io_context& ctx;
  tStrand acceptStrand;
  std::optional<tcp::acceptor> acceptor;  // on acceptStrand
  asio::steady_timer retry;
  std::vector<tAllowEntry> allow;
  int idleSeconds = 10;
  int messageSeconds = 10;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listening{false};
  std::atomic<uint16_t> port{0};
  tEventTally tally{10000};

  std::mutex mu;  // guards conns, jobs, notes
  std::condition_variable cv;
  std::set<std::shared_ptr<tConn>> conns;
  struct tJob {
    std::weak_ptr<tConn> conn;
    std::string peer;
    std::string message;
  };
  std::deque<tJob> jobs;
  std::deque<tCommandNote> notes;
  std::atomic<uint64_t> answered{0}, refused{0}, oversize{0}, idle{0}, busy{0};
  std::atomic<uint64_t> capped{0};  // refused at kMaxConnections

  void accept();
  bool submit(const std::shared_ptr<tConn>& c, const std::string& peer, std::string message);
  void forget(const std::shared_ptr<tConn>& c) {
    std::lock_guard g(mu);
    // Drops the set's reference; after that only the connection's pending handlers keep it alive,
    // because jobs hold weak pointers.
    conns.erase(c);
  }
  void count(std::string_view what, const std::string& peer) {
    tally.count(
        what, "from " + peer,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
};

namespace {

// One linkage connection: read one message, answer, shut down, drain, close.
// Every handler runs on the connection's strand.
class tConn : public std::enable_shared_from_this<tConn> {
 public:
  using tCore = tListenServer::tCore;
  tConn(std::shared_ptr<tCore> core, tcp::socket s, std::string peer)
      : fcore(std::move(core)), fsock(std::move(s)), ftimer(fsock.get_executor()), fpeer(std::move(peer)) {}

  void start() {
    // Posted so that the first timer and read are set up on the connection's strand, like every
    // later handler.
    asio::post(fsock.get_executor(), [self = shared_from_this()] {
      self->armReadTimer();
      self->read();
    });
  }
  // Any thread: the answer goes out on the strand.
  void answer(std::string text) {
    asio::post(fsock.get_executor(),
               [self = shared_from_this(), t = std::move(text)]() mutable { self->write(std::move(t)); });
  }
  void closeAsync() {
    asio::post(fsock.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  // Reading until a message is complete, Settling for a short pause in case more bytes follow,
  // Waiting for the command thread, Answering while the write runs, and Draining until the peer
  // closes or the drain timer fires.
  enum class tState { Reading, Settling, Waiting, Answering, Draining, Closed };

  using tClock = std::chrono::steady_clock;

  template <class F>
  void armTimer(int ms, F f) {
    armTimerAt(tClock::now() + std::chrono::milliseconds(ms), f);
  }
  template <class F>
  void armTimerAt(tClock::time_point at, F f) {
    // Each arm bumps the generation, and a handler acts only if its generation is still the latest
    // and the connection is open. A replaced or cancelled wait still runs its handler with an
    // error code that is ignored, and this check turns it into nothing.
    const uint64_t gen = ++ftimerGen;
    ftimer.expires_at(at);
    ftimer.async_wait([self = shared_from_this(), gen, f](const boost::system::error_code&) {
      if (gen == self->ftimerGen && self->fstate != tState::Closed) f(*self);
    });
  }

  // While a message is read: the idle time-out restarts with every byte,
  // the message time does not (it runs from the message's first byte), so
  // a peer that drips bytes is closed all the same.
  void armReadTimer() {
    const auto idleAt = tClock::now() + std::chrono::seconds(fcore->idleSeconds);
    // fbuf is empty before the first byte, when no message deadline exists yet; otherwise the
    // earlier limit is armed. With 10 s for each and a first byte at 0 s, a byte at 3 s gives idle
    // at 13 s, so the 10 s deadline is armed.
    if (fbuf.empty() || idleAt < fdeadline) {
      armTimerAt(idleAt, [](tConn& c) {
        if (c.fstate != tState::Reading) return;
        c.fcore->idle.fetch_add(1);
        c.fcore->count("message idle, closed", c.fpeer);
        c.close();
      });
      return;
    }
    armTimerAt(fdeadline, [](tConn& c) {
      if (c.fstate != tState::Reading) return;
      c.fcore->idle.fetch_add(1);
      c.fcore->count(fmt::format("message not complete within {} s, closed", c.fcore->messageSeconds), c.fpeer);
      c.close();
    });
  }

  void read() {
    // At most one read is outstanding, and none after the peer's end of stream or the close.
    if (freading || fpeerDone || fstate == tState::Closed) return;
    freading = true;
    fsock.async_read_some(asio::buffer(fchunk), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                            size_t n) { self->onRead(ec, n); });
  }

  void onRead(const boost::system::error_code& ec, size_t n) {
    freading = false;
    if (fstate == tState::Closed) return;
    if (ec) {
      fpeerDone = true;
      // Only a clean end of stream means the peer half-closed; any other error closes at once.
      if (ec != asio::error::eof) {
        close();
        return;
      }
      switch (fstate) {
        case tState::Reading:
        case tState::Settling:
          // The peer ended its side: the message is what came.
          if (fbuf.empty())
            close();
          else
            submit();
          return;
        case tState::Draining:
          close();
          return;
        // In Waiting or Answering, the drain after the write sees fpeerDone and closes at once.
        default:
          return;  // the answer still goes out
      }
    }
    if (fstate == tState::Reading || fstate == tState::Settling) {
      // Checked before appending, so fbuf never grows past kMaxMessage.
      if (fbuf.size() + n > kMaxMessage) {
        fcore->oversize.fetch_add(1);
        fcore->count("message over 64 KiB, closed", fpeer);
        close();
        return;
      }
      // The message clock starts at the first byte that arrives, not at accept.
      if (fbuf.empty() && n > 0) fdeadline = tClock::now() + std::chrono::seconds(fcore->messageSeconds);
      fbuf.append(fchunk.data(), n);
      if (messageComplete(fbuf)) {
        // Bytes that keep coming after a complete message do not put its
        // run off beyond the message time.
        fstate = tState::Settling;
        // If later bytes leave the message incomplete again, the else branch returns it to Reading
        // with the read timers.
        armTimerAt(std::min(tClock::now() + std::chrono::milliseconds(tListenServer::kSettleMs), fdeadline),
                   [](tConn& c) {
                     if (c.fstate == tState::Settling) c.submit();
                   });
      } else {
        fstate = tState::Reading;
        armReadTimer();
      }
    } else {
      // After the message: what the peer still sends is read and dropped,
      // bounded.
      fdiscarded += n;
      // Bytes after the message have their own kMaxMessage limit; beyond it the connection closes,
      // and an answer still being prepared is then dropped by write.
      if (fdiscarded > kMaxMessage) {
        close();
        return;
      }
    }
    read();
  }

  void submit() {
    fstate = tState::Waiting;
    // The generation bump and cancel disarm the read, idle and settle timers while the command
    // runs.
    ++ftimerGen;
    ftimer.cancel();
    // core->submit takes the message by value, so fbuf is moved out even when the queue refuses
    // it; the clear below leaves a defined empty buffer.
    if (!fcore->submit(shared_from_this(), fpeer, std::move(fbuf))) {
      fcore->busy.fetch_add(1);
      fcore->count("server busy, message dropped", fpeer);
      close();
      return;
    }
    fbuf.clear();
  }

  void write(std::string text) {
    // An answer that arrives after a close, or a second answer, is dropped here.
    if (fstate != tState::Waiting) return;
    fstate = tState::Answering;
    // The text stays in fout while the write runs, and the handler's copy of self keeps the
    // connection, and so the buffer, alive.
    fout = std::make_shared<std::string>(std::move(text));
    asio::async_write(fsock, asio::buffer(*fout),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        if (self->fstate == tState::Closed) return;
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->fcore->answered.fetch_add(1);
                        // The answer is in the socket: end our side, then let
                        // the peer finish before the close.
                        boost::system::error_code ig;
                        // Shutting down the send side tells the peer the answer is complete; the
                        // drain then reads until its end of stream or until kDrainMs passes.
                        self->fsock.shutdown(tcp::socket::shutdown_send, ig);
                        self->fstate = tState::Draining;
                        // When the peer has already ended its side and no read is pending, nothing
                        // would end the drain, so it closes now.
                        if (self->fpeerDone && !self->freading) {
                          self->close();
                          return;
                        }
                        self->armTimer(tListenServer::kDrainMs, [](tConn& c) { c.close(); });
                        self->read();
                      });
  }

  void close() {
    if (fstate == tState::Closed) return;
    fstate = tState::Closed;
    // The bump makes any timer handler already queued do nothing.
    ++ftimerGen;
    boost::system::error_code ig;
    ftimer.cancel();
    fsock.close(ig);
    // forget takes the core mutex, so close must not be reached while that mutex is held.
    fcore->forget(shared_from_this());
  }

  std::shared_ptr<tCore> fcore;
  tcp::socket fsock;
  asio::steady_timer ftimer;
  uint64_t ftimerGen = 0;
  const std::string fpeer;
  tState fstate = tState::Reading;
  bool freading = false;
  bool fpeerDone = false;
  size_t fdiscarded = 0;
  std::array<char, 4096> fchunk{};
  std::string fbuf;
  tClock::time_point fdeadline{};  // of the message being read (set by its first byte)
  std::shared_ptr<std::string> fout;
};

}  // namespace

bool tListenServer::tCore::submit(const std::shared_ptr<tConn>& c, const std::string& peer, std::string message) {
  {
    std::lock_guard g(mu);
    // Refused while stopping or when kMaxQueued jobs are waiting; the caller counts it as busy and
    // closes the connection.
    if (stopping || jobs.size() >= kMaxQueued) return false;
    jobs.push_back({c, peer, std::move(message)});
  }
  // Waking only one waiter could wake the stop ticker instead of the command thread and leave the
  // job waiting.
  cv.notify_all();  // the delayed-stop thread waits on it too
  return true;
}

void tListenServer::tCore::accept() {
  if (stopping || !acceptor) return;
  acceptor->async_accept(
      asio::make_strand(ctx), [this, self = shared_from_this()](const boost::system::error_code& ec, tcp::socket s) {
        // Checked again because stop may have closed the acceptor while this accept was pending.
        if (stopping || !acceptor) return;
        if (ec) {
          if (ec == asio::error::operation_aborted) return;
          // Out of descriptors and the like: try again shortly.
          retry.expires_after(std::chrono::milliseconds(100));
          retry.async_wait([self](const boost::system::error_code& e) {
            if (!e) self->accept();
          });
          return;
        }
        boost::system::error_code pe;
        const tcp::endpoint ep = s.remote_endpoint(pe);
        // The peer text is "address:port", or "?" when the endpoint cannot be read; such a peer
        // counts as not IPv4 and is refused.
        const std::string peer = pe ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
        const bool v4 = !pe && ep.address().is_v4();
        // v4 is tested first, so to_v4 is never called on an address that is not IPv4.
        if (!v4 || !allowed(allow, ep.address().to_v4().to_uint())) {
          refused.fetch_add(1);
          count("peer not in LinkageAllow, refused", peer);
          boost::system::error_code ig;
          s.close(ig);
        } else {
          std::shared_ptr<tConn> c;
          {
            std::lock_guard g(mu);
            // The set also holds connections that are still draining; at the cap the peer is
            // refused.
            if (conns.size() < kMaxConnections) {
              c = std::make_shared<tConn>(self, std::move(s), peer);
              conns.insert(c);
            }
          }
          if (c) {
            c->start();
          } else {
            busy.fetch_add(1);
            capped.fetch_add(1);
            count("too many connections, refused", peer);
            boost::system::error_code ig;
            s.close(ig);  // NOLINT(bugprone-use-after-move): moved only when c was made
          }
        }
        // Re-armed after every outcome, so one accept is always pending; errors re-arm from the
        // retry timer instead.
        accept();
      });
}

tListenServer::tListenServer(asio::io_context& ctx, tListenSetup setup)
    : fsetup(std::move(setup)), fcommands(fsetup.host), fcore(std::make_shared<tCore>(ctx)) {
  // Both time-outs are at least one second.
  fcore->idleSeconds = fsetup.idleSeconds < 1 ? 1 : fsetup.idleSeconds;
  fcore->messageSeconds = fsetup.messageSeconds < 1 ? 1 : fsetup.messageSeconds;
  fcore->tally.setSubject("linkage peers");
  // Empty entries are skipped quietly and malformed ones with a warning, so the list may end up
  // empty and refuse every peer.
  for (const std::string& a : fsetup.allow) {
    if (a.empty()) continue;
    if (auto e = parseAllow(a))
      fcore->allow.push_back(*e);
    else
      logWarn("linkage: LinkageAllow entry \"" + logEscape(a) + "\" is not an address or CIDR block; ignored", true);
  }
  // Notices go out only when there is both an address and a non-zero port.
  if (!fsetup.msIp.empty() && fsetup.msPort != 0)
    fnotices = std::make_unique<tNoticeSender>(fsetup.msIp, fsetup.msPort);
}

tListenServer::~tListenServer() {
  // Does nothing when stop already ran, because of the stopping flag.
  stop();
}

bool tListenServer::start() {
  // The command thread exists only after a successful start, so a second call just reports whether
  // the server listens.
  if (fcmdThread.joinable()) return fcore->listening;
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4(fsetup.bind.empty() ? "0.0.0.0" : fsetup.bind, ec), fsetup.port);
  if (ec) {
    logError("linkage: bind address \"" + logEscape(fsetup.bind) + "\" is not IPv4; not listening", true);
    return false;
  }
  tcp::acceptor acc(fcore->acceptStrand);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(64, ec);
  if (ec) {
    logError(fmt::format("linkage: cannot listen on {}:{}: {}", fsetup.bind, fsetup.port, ec.message()), true);
    return false;
  }
  // The port is read back from the socket, which matters when the setup asks for port 0.
  fcore->port = acc.local_endpoint(ec).port();
  fcore->acceptor.emplace(std::move(acc));
  fcore->listening = true;
  // The threads start before the first accept is posted; jobs are still closed unanswered until
  // the owner sets factive.
  fcmdThread = std::thread([this] { runCommands(); });
  fstopThread = std::thread([this] { runStops(); });
  if (fnotices) fnotices->start();
  asio::post(fcore->acceptStrand, [core = fcore] { core->accept(); });
  logInfo(fmt::format("linkage server listening on {}:{} ({} allowed entries)", fsetup.bind, fcore->port.load(),
                      fcore->allow.size()),
          true);
  return true;
}

void tListenServer::stop() {
  factive = false;
  {
    std::lock_guard g(fcore->mu);
    // Setting stopping under the mutex keeps a waiter from testing the old value and then missing
    // the wake-up; a second call returns here.
    if (fcore->stopping.exchange(true)) return;
  }
  fcore->cv.notify_all();
  // The acceptor belongs to its strand: closed there (or here when the
  // workers no longer run).
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(fcore->acceptStrand, [core = fcore, done] {
    boost::system::error_code ig;
    if (core->acceptor) core->acceptor->close(ig);
    core->retry.cancel();
    done->set_value();
  });
  if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready && fcore->acceptor) {
    boost::system::error_code ig;
    fcore->acceptor->close(ig);
  }
  fcore->listening = false;
  // The set is copied so closeAsync runs without the mutex; each close then calls forget, which
  // takes it.
  std::set<std::shared_ptr<tConn>> conns;
  {
    std::lock_guard g(fcore->mu);
    conns = fcore->conns;
  }
  for (const auto& c : conns) c->closeAsync();
  // Both threads return once they see stopping; jobs still queued are left unanswered, and their
  // connections were closed above.
  if (fcmdThread.joinable()) fcmdThread.join();
  if (fstopThread.joinable()) fstopThread.join();
  if (fnotices) fnotices->stop();
  fcore->tally.flush();
}

uint16_t tListenServer::boundPort() const {
  return fcore->port;
}

void tListenServer::rebackTVstateinfo(int state, const std::string& sipId) {
  // Nothing is sent for an empty id, without a notice sender, or once stopping has begun.
  if (sipId.empty() || !fnotices || fcore->stopping) return;
  // The notice time is 0 when the host provides no clock.
  const double now = fsetup.host.now ? fsetup.host.now() : 0;
  fnotices->put(sipId, stateNotice(sipId, state, now));
}

void tListenServer::runCommands() {
  for (;;) {
    tCore::tJob job;
    {
      std::unique_lock lk(fcore->mu);
      fcore->cv.wait(lk, [this] { return fcore->stopping || !fcore->jobs.empty(); });
      // Once stopping is set, any remaining jobs are not run.
      if (fcore->stopping) return;
      job = std::move(fcore->jobs.front());
      fcore->jobs.pop_front();
    }
    auto conn = job.conn.lock();
    // The connection closed and was released while the job waited.
    if (!conn) continue;
    if (!factive) {
      conn->closeAsync();  // not serving yet (or any more): nothing is answered
      continue;
    }
    std::vector<tCommandNote> notes;
    // Commands run on this single thread, one message at a time, in queue order.
    std::string answer = fcommands.run(job.message, &notes);
    conn->answer(std::move(answer));
    std::string line = "linkage " + job.peer + ":";
    for (tCommandNote& n : notes) {
      // Variables are cut to 40 characters for the log, and a negative result is left out.
      line += " " + logEscape(n.variable.substr(0, 40)) + (n.result >= 0 ? "=" + std::to_string(n.result) : "");
      n.peer = job.peer;
    }
    if (notes.empty()) line += " no command block";
    logInfo(line);
    std::lock_guard g(fcore->mu);
    for (tCommandNote& n : notes) {
      fcore->notes.push_back(std::move(n));
      // Only the last kLastNotes notes are kept, and the oldest is dropped first.
      if (fcore->notes.size() > kLastNotes) fcore->notes.pop_front();
    }
  }
}

// Once a second: the pending recording stops count down.
void tListenServer::runStops() {
  std::unique_lock lk(fcore->mu);
  // With a predicate, wait_for returns true only once stopping is set, and each one-second
  // time-out runs one tick.
  while (!fcore->cv.wait_for(lk, std::chrono::seconds(1), [this] { return fcore->stopping.load(); })) {
    // The mutex is released while tick runs, so accepts, submits and the command thread are not
    // held up by it.
    lk.unlock();
    for (const std::string& sip : fcommands.tick()) logInfo("linkage: recording of " + logEscape(sip) + " stopped");
    lk.lock();
  }
}

tLinkageStatus tListenServer::status() const {
  tLinkageStatus s;
  s.listening = fcore->listening;
  s.port = fcore->port;
  s.bind = fsetup.bind;
  // Only entries that parse are shown, the same ones the constructor kept.
  for (const std::string& a : fsetup.allow)
    if (parseAllow(a)) s.allow.push_back(a);
  s.noticeTarget = fnotices ? fnotices->target() : std::string();
  s.answered = fcore->answered;
  s.refused = fcore->refused;
  s.oversize = fcore->oversize;
  s.idle = fcore->idle;
  s.busy = fcore->busy;
  if (fnotices) {
    s.noticesWaiting = fnotices->waiting();
    s.noticesSent = fnotices->sentCount();
    s.noticesDropped = fnotices->droppedCount();
  }
  s.pendingStops = fcommands.pendingStops();
  s.capped = fcore->capped;
  // Counters are read one at a time without the lock, so they may not agree exactly; the
  // connection count and notes are taken under it.
  std::lock_guard g(fcore->mu);
  s.connections = fcore->conns.size();
  s.last.assign(fcore->notes.begin(), fcore->notes.end());
  return s;
}

}  // namespace linkage
