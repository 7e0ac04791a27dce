#include "gb28181/GbPull.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <chrono>

#include "gb28181/GbMansrtsp.h"
#include "gb28181/GbRtpIn.h"
#include "gb28181/GbSipText.h"

namespace dozivo::gb {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

// --- the receive ports --------------------------------------------------------

tGbPortPool::tGbPortPool(uint16_t base, uint16_t count)
    : fbase(base), fcount(uint16_t(std::min<uint32_t>(count, 65536u - base))), ftaken(fcount, false) {}

std::optional<uint16_t> tGbPortPool::acquire() {
  std::lock_guard g(fmu);
  for (size_t i = 0; i < fcount; ++i) {
    const size_t at = (fnext + i) % fcount;
    if (ftaken[at]) continue;
    ftaken[at] = true;
    ++finUse;
    fnext = (at + 1) % fcount;
    return uint16_t(fbase + at);
  }
  return std::nullopt;
}

void tGbPortPool::release(uint16_t port) {
  std::lock_guard g(fmu);
  if (port < fbase || port - fbase >= fcount || !ftaken[port - fbase]) return;
  ftaken[port - fbase] = false;
  --finUse;
}

size_t tGbPortPool::inUse() const {
  std::lock_guard g(fmu);
  return finUse;
}

// --- the pull -------------------------------------------------------------------

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<unsigned> gSsrcSerial{1};

// Ids go into request lines, headers and the log as they are: letters,
// digits, '-' and '_' only (the standard's are twenty digits).
bool idSafe(const std::string& v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

std::string logSafe(const std::string& v) {
  std::string o = v.substr(0, 64);
  for (char& c : o)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  return o;
}

}  // namespace

struct tGbPull::tImpl : std::enable_shared_from_this<tGbPull::tImpl> {
  enum class tLink : uint8_t { Never, Up, Down };

  tImpl(asio::io_context& io, tGbPullOptions o, tOnUnit u, tOnState s, tLog l)
      : strand(asio::make_strand(io)),
        usock(strand),
        tsock(strand),
        acceptor(strand),
        retryTimer(strand),
        inviteTimer(strand),
        tickTimer(strand),
        opt(std::move(o)),
        onUnit(std::move(u)),
        onState(std::move(s)),
        logf(std::move(l)) {
    name = "gb device " + logSafe(opt.deviceId) + " channel " + logSafe(opt.channelId);
    recording = opt.kind == tGbSdpKind::Playback || opt.kind == tGbSdpKind::Download;
  }

  asio::strand<asio::io_context::executor_type> strand;
  udp::socket usock;
  tcp::socket tsock;
  tcp::acceptor acceptor;
  asio::steady_timer retryTimer, inviteTimer, tickTimer;
  tGbPullOptions opt;
  tOnUnit onUnit;
  tOnState onState;
  tLog logf;
  std::string name;
  bool recording = false;
  tPullCounters counters;

  bool stopped = false, started = false, finished = false;
  uint64_t gen = 0;  // attempt number: handlers of an older attempt do nothing
  tLink link = tLink::Never;
  std::chrono::steady_clock::time_point downSince;
  int attemptsInOutage = 0;
  bool retryShown = false;
  int backoff = 1;

  // This attempt.
  std::optional<uint16_t> port;
  std::atomic<uint64_t> dialogId{0};  // our INVITE's id in the stack
  bool answered = false;
  bool tcpUp = false;
  bool gotUnit = false;  // a key frame came: units flow
  bool paused = false;
  int64_t answeredMs = 0, lastMediaMs = 0;
  std::string sourceIp;                 // RTP over UDP only from here (empty: the first source)
  std::vector<std::string> allowedIps;  // TCP: the addresses let in (the device's, its answer's)
  std::unique_ptr<tGbRtpIn> reader;
  std::array<uint8_t, 65536> buf{};
  std::array<uint8_t, 2> lenBuf{};
  udp::endpoint from;
  uint64_t foreign = 0;  // datagrams or connections from elsewhere
  uint32_t mansCseq = 0;
  std::vector<media::tAccessUnit> units;

  void log(const std::string& s) {
    if (logf) logf(s);
  }
  void state(tPullState s, const std::string& why) {
    if (onState && !stopped) onState(s, why);
  }
  std::string viaHost() const { return opt.sipIp + ":" + std::to_string(opt.stack ? opt.stack->port() : 0); }

  // ------------------------------------------------------------------
  void begin() {
    if (stopped || finished) return;
    ++gen;
    ++counters.attempts;
    if (link != tLink::Up) ++attemptsInOutage;
    answered = tcpUp = gotUnit = paused = false;
    foreign = 0;
    state(tPullState::Connecting, {});
    if (!opt.stack || !opt.ports) return fail("no SIP stack or receive ports given", true);
    if (!idSafe(opt.channelId) || !idSafe(opt.serverId) || !idSafe(opt.serverDomain))
      return finish("a channel or server id with characters a request cannot carry");
    std::string why;
    if (!openLocal(why)) return fail(why, true);

    const std::string domain = opt.serverDomain.size() >= 8 ? opt.serverDomain : opt.serverId;
    std::string ssrc = gbSsrcText(recording, domain, gSsrcSerial++ % 10000);
    if (ssrc.empty()) ssrc = std::string(recording ? "1" : "0") + "000000001";
    tGbSdpRequest sdp;
    sdp.serverId = opt.serverId;
    sdp.channelId = opt.channelId;
    sdp.kind = opt.kind;
    sdp.start = opt.start;
    sdp.end = opt.end;
    sdp.ip = opt.mediaIp;
    sdp.port = *port;
    sdp.transport = opt.transport;
    sdp.ssrcText = ssrc;

    tGbRequestText r;
    r.method = "INVITE";
    r.uri = "sip:" + opt.channelId + "@" + opt.device.ip + ":" + std::to_string(opt.device.port);
    r.transport = opt.device.tcp ? "TCP" : "UDP";
    r.viaHost = viaHost();
    r.branch = sipToken(16);
    r.fromUri = "sip:" + opt.serverId + "@" + opt.serverDomain;
    r.fromTag = sipToken(10);
    r.toUri = r.uri;
    r.callId = sipToken(20);
    r.cseq = 1;
    r.contact = "sip:" + opt.serverId + "@" + viaHost();
    r.contentType = "application/sdp";
    r.body = gbSdpRequest(sdp);
    // The standard's Subject: sender's id and stream serial, receiver's id and its.
    r.extraHeaders = "Subject: " + opt.channelId + ":" + ssrc + "," + opt.serverId + ":0\r\n";
    const std::string text = sipRequestText(r);

    armInviteTimer();
    auto self = shared_from_this();
    const uint64_t g = gen;
    const tGbPeer to = opt.device;
    opt.stack->post([self, g, to, text] {
      std::string w;
      auto onFinal = [self, g](int st, const tGbMessage* m, const std::string& why2) {
        std::string body = m ? m->body : std::string();
        std::string reason = m ? m->reason : why2;
        asio::post(self->strand, [self, g, st, body = std::move(body), reason = std::move(reason)] {
          self->finalAnswer(g, st, body, reason);
        });
      };
      auto onEnd = [self, g](uint64_t, const std::string& why2) {
        asio::post(self->strand, [self, g, why2] { self->peerEnded(g, why2); });
      };
      const uint64_t id = self->opt.stack->invite(to, text, nullptr, std::move(onFinal), std::move(onEnd), w);
      asio::post(self->strand, [self, g, id, w] { self->invited(g, id, w); });
    });
  }

  // The local end of the offer: a pool port, bound for UDP, listening for
  // a device that connects; a port that is taken elsewhere is passed over.
  bool openLocal(std::string& why) {
    std::vector<uint16_t> busy;
    const auto giveBack = [&] {
      for (uint16_t p : busy) opt.ports->release(p);
    };
    for (int tries = 0; tries < 8; ++tries) {
      port = opt.ports->acquire();
      if (!port) {
        giveBack();
        why = "no free receive port (all " + std::to_string(opt.ports->size()) + " in use)";
        return false;
      }
      error_code ec;
      if (opt.transport == tGbPullTransport::Udp) {
        usock.open(udp::v4(), ec);
        if (!ec) usock.bind(udp::endpoint(udp::v4(), *port), ec);
        if (!ec) {
          error_code ig;  // a smaller buffer still works
          usock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ig);
        } else {
          error_code ig;
          usock.close(ig);
        }
      } else if (opt.transport == tGbPullTransport::TcpPassive) {
        acceptor.open(tcp::v4(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), *port), ec);
        if (!ec) acceptor.listen(1, ec);
        if (ec) {
          error_code ig;
          acceptor.close(ig);
        }
      }
      if (!ec) {
        giveBack();
        return true;
      }
      why = "receive port " + std::to_string(*port) + ": " + ec.message();
      busy.push_back(*port);
      port.reset();
    }
    giveBack();
    return false;
  }

  void invited(uint64_t g, uint64_t id, const std::string& why) {
    if (g != gen || stopped) {
      // The attempt ended before the stack took the INVITE.
      if (id) endInStack(id);
      return;
    }
    if (!id) return fail("INVITE not sent: " + why, true);
    dialogId = id;
  }

  void finalAnswer(uint64_t g, int status, const std::string& body, const std::string& reason) {
    if (g != gen || stopped) return;
    inviteTimer.cancel();
    if (status == 0) {
      dialogId = 0;
      return fail("no answer to the INVITE (" + reason + ")");
    }
    if (status >= 300) {
      dialogId = 0;
      return fail("INVITE refused: " + std::to_string(status) + " " + reason, true);
    }
    std::string why;
    const auto a = parseGbSdpDeviceAnswer(body, why);
    if (!a) return fail("the device's answer: " + why, true);
    const bool tcp = opt.transport != tGbPullTransport::Udp;
    if (a->tcp != tcp)
      return fail(
          std::string("the device answered ") + (a->tcp ? "TCP" : "UDP") + " to a " + (tcp ? "TCP" : "UDP") + " offer",
          true);
    answered = true;
    answeredMs = lastMediaMs = nowMs();
    reader = std::make_unique<tGbRtpIn>(a->payload, a->ps, opt.maxUnitBytes);
    const uint64_t gg = gen;
    switch (opt.transport) {
      case tGbPullTransport::Udp:
        sourceIp = a->ip;
        udpLoop(gg);
        break;
      case tGbPullTransport::TcpPassive:
        allowedIps = {opt.device.ip};
        if (!a->ip.empty() && a->ip != opt.device.ip) allowedIps.push_back(a->ip);
        acceptLoop(gg);
        break;
      case tGbPullTransport::TcpActive:
        connectActive(gg, a->ip.empty() ? opt.device.ip : a->ip, a->port);
        break;
    }
    armTick();
  }

  void peerEnded(uint64_t g, const std::string& why) {
    if (g != gen || stopped) return;
    dialogId = 0;  // the stack forgot it
    if (recording) return finish("end of the recording (" + why + ")");
    fail("the device ended the session (" + why + ")");
  }

  // --- media ---------------------------------------------------------------
  void udpLoop(uint64_t g) {
    auto self = shared_from_this();
    usock.async_receive_from(asio::buffer(buf), from, [self, g](const error_code& ec, size_t n) {
      if (g != self->gen || self->stopped) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // An ICMP error of an earlier send says nothing here: read on.
        if (ec != asio::error::connection_refused) return self->fail("receive: " + ec.message());
        return self->udpLoop(g);
      }
      const std::string ip = self->from.address().to_string();
      if (self->sourceIp.empty()) self->sourceIp = ip;  // the first source is the device's
      if (ip == self->sourceIp)
        self->packet(self->buf.data(), n);
      else if (++self->foreign == 1)
        self->log(self->name + ": RTP from " + ip + " dropped (the device sends from " + self->sourceIp + ")");
      self->udpLoop(g);
    });
  }

  void acceptLoop(uint64_t g) {
    auto self = shared_from_this();
    acceptor.async_accept([self, g](const error_code& ec, tcp::socket s) {
      if (g != self->gen || self->stopped) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        return self->acceptLoop(g);  // transient (ECONNABORTED, EMFILE)
      }
      error_code e2;
      const auto ep = s.remote_endpoint(e2);
      const std::string ip = e2 ? std::string("?") : ep.address().to_string();
      if (std::find(self->allowedIps.begin(), self->allowedIps.end(), ip) == self->allowedIps.end()) {
        if (++self->foreign == 1)
          self->log(self->name + ": media connection from " + ip + " refused (not the device's address " +
                    self->allowedIps.front() + ")");
        s.close(e2);
        return self->acceptLoop(g);
      }
      // One connection: the listener is done.
      self->tsock = std::move(s);
      self->acceptor.close(e2);
      self->tcpUp = true;
      self->readLength(g);
    });
  }

  void connectActive(uint64_t g, const std::string& ip, uint16_t p) {
    error_code ec;
    const auto addr = asio::ip::make_address_v4(ip, ec);
    if (ec) return fail("the device's media address " + ip + " is not IPv4", true);
    auto self = shared_from_this();
    tsock.async_connect(tcp::endpoint(addr, p), [self, g, ip, p](const error_code& e) {
      if (g != self->gen || self->stopped) return;
      if (e) return self->fail("media connect to " + ip + ":" + std::to_string(p) + ": " + e.message());
      self->tcpUp = true;
      self->readLength(g);
    });
  }

  // RFC 4571: a 2-byte length before each packet.
  void readLength(uint64_t g) {
    auto self = shared_from_this();
    asio::async_read(tsock, asio::buffer(lenBuf), [self, g](const error_code& ec, size_t) {
      if (g != self->gen || self->stopped) return;
      if (ec) return self->tcpError(ec);
      const size_t len = (size_t(self->lenBuf[0]) << 8) | self->lenBuf[1];
      if (len == 0) return self->readLength(g);
      asio::async_read(self->tsock, asio::buffer(self->buf.data(), len), [self, g](const error_code& e2, size_t n) {
        if (g != self->gen || self->stopped) return;
        if (e2) return self->tcpError(e2);
        self->packet(self->buf.data(), n);
        if (g == self->gen && !self->stopped) self->readLength(g);
      });
    });
  }

  void tcpError(const error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    fail(ec == asio::error::eof ? "the device closed the media connection" : "receive: " + ec.message());
  }

  void packet(const uint8_t* p, size_t n) {
    if (!reader) return;
    const int64_t now = nowMs();
    lastMediaMs = now;
    units.clear();
    reader->push(p, n, now, units);
    deliver();
  }

  void deliver() {
    const auto& c = reader->counters();
    counters.gaps = c.gaps;
    counters.damaged = c.damaged;
    counters.oversize = c.oversize;
    for (auto& u : units) {
      if (!gotUnit) {
        if (!u.key) continue;  // a viewer starts at a key frame
        gotUnit = true;
        backoff = 1;
        linkUp();
        state(tPullState::Playing, {});
      }
      tPulledUnit pu;
      pu.codec = u.codec;
      pu.key = u.key;
      pu.rtpTime = u.rtpTime;
      pu.wall = std::chrono::system_clock::now();
      pu.data = std::move(u.data);
      ++counters.units;
      counters.bytes += pu.data.size();
      if (onUnit && !stopped) onUnit(std::move(pu));
      if (stopped) return;
    }
    units.clear();
  }

  // --- timers ----------------------------------------------------------------
  void armInviteTimer() {
    inviteTimer.expires_after(std::chrono::seconds(std::max(1, opt.inviteTimeoutSec)));
    auto self = shared_from_this();
    const uint64_t g = gen;
    inviteTimer.async_wait([self, g](const error_code& ec) {
      if (ec || g != self->gen || self->stopped || self->answered) return;
      self->fail("no answer to the INVITE within " + std::to_string(self->opt.inviteTimeoutSec) + " s");
    });
  }

  // Ten times a second: packets missing too long given up, the TCP
  // connection and the media watched.
  void armTick() {
    tickTimer.expires_after(std::chrono::milliseconds(100));
    auto self = shared_from_this();
    const uint64_t g = gen;
    tickTimer.async_wait([self, g](const error_code& ec) {
      if (ec || g != self->gen || self->stopped) return;
      const int64_t now = nowMs();
      if (self->reader) {
        self->units.clear();
        self->reader->tick(now, self->units);
        self->deliver();
        if (g != self->gen || self->stopped) return;
      }
      const bool tcp = self->opt.transport != tGbPullTransport::Udp;
      if (tcp && !self->tcpUp && now - self->answeredMs >= int64_t(self->opt.connectTimeoutSec) * 1000)
        return self->fail(
            self->opt.transport == tGbPullTransport::TcpPassive
                ? "the device did not connect within " + std::to_string(self->opt.connectTimeoutSec) + " s"
                : "media connect: no connection within " + std::to_string(self->opt.connectTimeoutSec) + " s");
      if (self->paused) self->lastMediaMs = now;
      if (now - self->lastMediaMs >= int64_t(self->opt.mediaTimeoutSec) * 1000)
        return self->fail("no media for " + std::to_string(self->opt.mediaTimeoutSec) + " s");
      self->armTick();
    });
  }

  // --- ends ------------------------------------------------------------------
  void endInStack(uint64_t id) {
    if (!opt.stack) return;
    tGbStack* stack = opt.stack;
    const std::string via = viaHost();
    stack->post([stack, id, via] {
      std::string w;
      if (!stack->bye(id, via, nullptr, w)) stack->cancelInvite(id);
    });
  }

  void closeAll() {
    ++gen;  // handlers in flight see another attempt
    error_code ec;
    usock.close(ec);
    tsock.close(ec);
    acceptor.close(ec);
    inviteTimer.cancel();
    tickTimer.cancel();
    retryTimer.cancel();
    if (const uint64_t id = dialogId.exchange(0)) endInStack(id);
    if (port) opt.ports->release(*port);
    port.reset();
    reader.reset();
    answered = tcpUp = false;
  }

  void linkUp() {
    if (link == tLink::Down) {
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - downSince);
      log(name + ": link back after " + std::to_string(s.count()) + " s (" + std::to_string(attemptsInOutage) +
          (attemptsInOutage == 1 ? " connect attempt)" : " connect attempts)"));
    } else if (link == tLink::Never) {
      log(name + ": link up");
    }
    link = tLink::Up;
    attemptsInOutage = 0;
    retryShown = false;
  }

  // The recording is over: no retry.
  void finish(const std::string& why) {
    if (stopped || finished) return;
    finished = true;
    closeAll();
    log(name + ": " + why);
    state(tPullState::Lost, why);
  }

  // The attempt failed: log in the outage style, tell the owner, retry later.
  void fail(const std::string& why, bool refused = false) {
    if (stopped || finished) return;
    closeAll();
    const auto now = std::chrono::steady_clock::now();
    if (link == tLink::Up) {
      link = tLink::Down;
      downSince = now;
      attemptsInOutage = 0;
      retryShown = false;
      log(name + ": link lost (" + why + ")");
    } else if (!retryShown) {
      retryShown = true;
      if (link == tLink::Never) {
        link = tLink::Down;
        downSince = now;
        log(refused ? name + ": " + why + ", retrying" : name + ": no answer, retrying (" + why + ")");
      } else {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - downSince);
        log(name + ": link down for " + std::to_string(s.count()) + " s, retrying (" + why + ")");
      }
    }
    state(tPullState::Lost, why);
    if (stopped) return;
    const int wait = backoff;
    backoff = std::min(backoff * 2, std::max(1, opt.backoffMaxSec));
    retryTimer.expires_after(std::chrono::seconds(wait));
    auto self = shared_from_this();
    const uint64_t g = gen;
    retryTimer.async_wait([self, g](const error_code& ec) {
      if (ec || g != self->gen || self->stopped) return;
      self->begin();
    });
  }

  // --- a recording's controls -------------------------------------------------
  void control(const tGbPlayControl& c) {
    const uint64_t id = dialogId.load();
    if (!recording || !answered || !id || stopped) return;
    tGbPlayControl cc = c;
    cc.cseq = ++mansCseq;
    paused = cc.verb == tGbRtspVerb::Pause;
    lastMediaMs = nowMs();
    tGbStack* stack = opt.stack;
    const std::string via = viaHost(), body = gbMansrtspRequest(cc);
    auto self = shared_from_this();
    stack->post([self, stack, id, via, body] {
      std::string w;
      const auto done = [self](int st, const tGbMessage* m, const std::string& why) {
        if (st >= 200 && st < 300) return;
        const std::string reason = st ? std::to_string(st) + " " + (m ? m->reason : std::string()) : why;
        asio::post(self->strand, [self, reason] {
          if (!self->stopped) self->log(self->name + ": playback control refused (" + reason + ")");
        });
      };
      if (!stack->info(id, via, "Application/MANSRTSP", body, done, w)) done(0, nullptr, w);
    });
  }
};

std::shared_ptr<tGbPull> tGbPull::create(asio::io_context& io, tGbPullOptions opt, tOnUnit onUnit, tOnState onState,
                                         tLog log) {
  auto impl = std::make_shared<tImpl>(io, std::move(opt), std::move(onUnit), std::move(onState), std::move(log));
  return std::shared_ptr<tGbPull>(new tGbPull(std::move(impl)));
}

tGbPull::tGbPull(std::shared_ptr<tImpl> impl) : fimpl(std::move(impl)) {}

tGbPull::~tGbPull() {
  stop();
}

void tGbPull::start() {
  auto impl = fimpl;
  asio::post(impl->strand, [impl] {
    if (impl->started || impl->stopped) return;
    impl->started = true;
    impl->begin();
  });
}

void tGbPull::stop() {
  auto impl = fimpl;
  asio::post(impl->strand, [impl] {
    if (impl->stopped) return;
    impl->stopped = true;
    impl->closeAll();
    impl->onUnit = nullptr;
    impl->onState = nullptr;
  });
}

const std::string& tGbPull::name() const {
  return fimpl->name;
}

const tPullCounters& tGbPull::counters() const {
  return fimpl->counters;
}

void tGbPull::play(std::optional<double> scale, std::optional<double> npt) {
  auto impl = fimpl;
  asio::post(impl->strand, [impl, scale, npt] {
    tGbPlayControl c;
    c.verb = tGbRtspVerb::Play;
    c.scale = scale;
    c.npt = npt;
    impl->control(c);
  });
}

void tGbPull::pause() {
  auto impl = fimpl;
  asio::post(impl->strand, [impl] {
    tGbPlayControl c;
    c.verb = tGbRtspVerb::Pause;
    impl->control(c);
  });
}

void tGbPull::endOfFile() {
  auto impl = fimpl;
  asio::post(impl->strand, [impl] {
    if (impl->recording && impl->started) impl->finish("end of the recording");
  });
}

uint64_t tGbPull::dialog() const {
  return fimpl->dialogId.load();
}

}  // namespace dozivo::gb
