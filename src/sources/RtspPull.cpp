/*
 * Drives one camera pull as a chain of asynchronous steps on a strand: begin resolves and
 * connects, then OPTIONS, DESCRIBE, SETUP and PLAY follow one another, each sent from response()
 * when the answer to the previous one arrives. Control-socket bytes are cut apart by
 * tRtspStreamReader. Interleaved packets on the RTP channel, or UDP datagrams from the camera's
 * address, go to rtpPacket, which depacketises them and hands the units to onUnit. Every handler
 * captures the attempt number gen and returns when it no longer matches, so bumping gen in
 * closeAll silences all work in flight. Any failure goes through fail, which closes the attempt,
 * logs in outage style and schedules begin after a doubling backoff.
 */
#include "sources/RtspPull.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <map>
#include <optional>

#include "core/VDHelpers.h"
#include "medialib/MediaFrame.h"
#include "medialib/RtpDepacketiser.h"
#include "sources/RtspClientText.h"

namespace dozivo::sources {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {
// Sent as the User-Agent of every request, TEARDOWN included.
constexpr const char* kUserAgent = "Dozivo";
// Size of each read from the control socket; the reader keeps unfinished bytes between reads, so
// an item larger than this is assembled over several reads.
constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

// Holds all state of one pull; each handler captures a shared_ptr to it, so it outlives tRtspPull
// while any handler is queued.
struct tRtspPull::tImpl : std::enable_shared_from_this<tRtspPull::tImpl> {
  // Which request the attempt waits on; Playing hands silence detection to mediaTimer and routes
  // every answer to the keep-alive branch of response().
  enum class tStep : uint8_t { Idle, Options, Describe, Setup, Play, Playing };
  // Never until the first packet of any attempt, then Up or Down; it only selects which lines fail
  // and linkUp log.
  enum class tLink : uint8_t { Never, Up, Down };

  // Every socket and timer is bound to the strand, so their handlers never run concurrently with
  // one another or with start and stop.
  tImpl(asio::io_context& io, tRtspPullOptions o, tOnUnit u, tOnState s, tLog l)
      : strand(asio::make_strand(io)),
        resolver(strand),
        sock(strand),
        rtp(strand),
        rtcp(strand),
        retryTimer(strand),
        respTimer(strand),
        keepTimer(strand),
        mediaTimer(strand),
        opt(std::move(o)),
        onUnit(std::move(u)),
        onState(std::move(s)),
        logf(std::move(l)) {
    url = parseRtspUrl(opt.url);
    if (url) {
      std::string user = url->user, pass = url->pass;
      // A user in the options replaces the URL's user and password together: URL a:b with opt.user
      // "c" and opt.pass "" gives c with an empty password.
      if (!opt.user.empty()) {
        user = opt.user;
        pass = opt.pass;
      }
      auth.setCredentials(user, pass);
      name = "camera " + url->text();
    } else {
      // The object is still built with a bad URL; begin then fails each attempt as refused.
      name = "camera (bad URL)";
    }
    // Both Udp and Auto start with UDP; only mediaTimer, a 461 answer, a TCP transport answer or a
    // missing port pair turn it off, and begin never turns it back on.
    useUdp = opt.transport != tRtspTransport::Tcp;
  }

  asio::strand<asio::io_context::executor_type> strand;
  tcp::resolver resolver;
  tcp::socket sock;
  udp::socket rtp, rtcp;
  asio::steady_timer retryTimer, respTimer, keepTimer, mediaTimer;
  tRtspPullOptions opt;
  tOnUnit onUnit;
  tOnState onState;
  tLog logf;
  std::optional<tRtspUrl> url;
  std::string name;
  tPullCounters counters;

  bool stopped = false;
  bool started = false;
  uint64_t gen = 0;  // attempt number: handlers of an older attempt do nothing
  tStep step = tStep::Idle;
  tLink link = tLink::Never;
  std::chrono::steady_clock::time_point downSince;
  // Counted by begin while the link is not Up and reported in the "link back" line; reset by
  // linkUp and by the first failure after Up.
  int attemptsInOutage = 0;
  // Only the first failure of an outage is logged; later ones stay silent until the link comes
  // back.
  bool retryShown = false;
  // Seconds before the next begin; doubled by fail up to backoffMaxSec and reset to 1 by the first
  // packet of an attempt.
  int backoff = 1;
  bool useUdp = false;       // this attempt's SETUP asks for UDP
  bool gotMedia = false;     // this attempt has seen a packet
  bool lastWasAuth = false;  // the last request was answered with the current challenge
  // Also set when PLAY is answered, so both udpWaitSec and mediaTimeoutSec count from PLAY when no
  // packet has come yet.
  std::chrono::steady_clock::time_point lastMedia;

  // Never reset, so CSeq values keep rising across attempts on new connections.
  int cseq = 0;
  std::map<int, std::string> pending;  // CSeq -> method
  // The last request made through request(); resent after a 401. Keep-alives go through send() and
  // leave these untouched.
  std::string curMethod, curUri, curExtra;
  tAuthAnswer auth;
  tRtspStreamReader reader;
  std::array<uint8_t, kReadChunk> rbuf{};
  std::array<uint8_t, 2048> ubuf{};
  udp::endpoint ufrom;
  // Serialises writes: only the front string is being written, and it stays in the queue until its
  // write completes because the buffer points into it.
  std::deque<std::string> wq;
  bool getParamOk = false;
  std::string baseUrl, controlUrl, sessionUrl, session;
  int sessionTimeout = 60;
  int rtpChannel = 0;
  uint16_t serverRtpPort = 0;
  std::unique_ptr<media::tRtpDepacketiser> depack;
  std::vector<media::tAccessUnit> units;

  void log(const std::string& s) {
    if (logf) logf(s);
  }
  void state(tPullState s, const std::string& why) {
    if (onState && !stopped) onState(s, why);
  }

  // ------------------------------------------------------------------
  void begin() {
    // Starts a fresh attempt; called at start, by the retry timer and by the UDP-to-TCP switch.
    if (stopped) return;
    // Handlers armed by the previous attempt now fail their gen check on their first line.
    ++gen;
    ++counters.attempts;
    // Counts only attempts made before the first link up or during an outage.
    if (link != tLink::Up) ++attemptsInOutage;
    step = tStep::Idle;
    gotMedia = false;
    lastWasAuth = false;
    pending.clear();
    wq.clear();
    // A new reader drops any half-read bytes left from the previous connection.
    reader = tRtspStreamReader{};
    session.clear();
    state(tPullState::Connecting, {});
    if (!url) {
      // Marked as refused so the first log line gives this reason instead of "no answer"; retries
      // still follow with backoff.
      fail("the URL is not rtsp://host[:port]/path", true);
      return;
    }
    // This timer is armed only here and cancelled only when PLAY is answered, so resolve, connect
    // and all four requests must finish within responseTimeoutSec together (10 s by default).
    armResponse();
    auto self = shared_from_this();
    const uint64_t g = gen;
    resolver.async_resolve(url->host, std::to_string(url->port),
                           [self, g](const error_code& ec, const tcp::resolver::results_type& r) {
                             if (g != self->gen || self->stopped) return;
                             if (ec) return self->fail("cannot resolve the host: " + ec.message());
                             asio::async_connect(self->sock, r, [self, g](const error_code& ec2, const tcp::endpoint&) {
                               if (g != self->gen || self->stopped) return;
                               if (ec2) return self->fail("connect: " + ec2.message());
                               self->readLoop(g);
                               self->request("OPTIONS", self->url->text(), {});
                               // Set after request is queued; both happen in this handler, so no
                               // answer can be handled in between.
                               self->step = tStep::Options;
                             });
                           });
  }

  void armResponse() {
    respTimer.expires_after(std::chrono::seconds(opt.responseTimeoutSec));
    auto self = shared_from_this();
    const uint64_t g = gen;
    respTimer.async_wait([self, g](const error_code& ec) {
      if (ec || g != self->gen || self->stopped) return;
      // Once Playing, silence is watched by mediaTimer instead.
      if (self->step != tStep::Playing)
        self->fail("no answer within " + std::to_string(self->opt.responseTimeoutSec) + " s");
    });
  }

  void request(const std::string& method, const std::string& uri, const std::string& extra) {
    curMethod = method;
    curUri = uri;
    curExtra = extra;
    send(method, uri, extra);
  }

  void send(const std::string& method, const std::string& uri, const std::string& extra) {
    ++cseq;
    // Registered before writing so the answer can be matched by CSeq in response().
    pending[cseq] = method;
    std::string r =
        method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nUser-Agent: " + kUserAgent + "\r\n";
    // Each request gets a fresh Authorization value, so tAuthAnswer's nc advances per request sent
    // with one nonce.
    if (auth.haveChallenge()) r += "Authorization: " + auth.header(method, uri) + "\r\n";
    if (!session.empty()) r += "Session: " + session + "\r\n";
    // Extra lines already end in CRLF; this CRLF ends the head, so with no extra headers the head
    // simply closes with a blank line.
    r += extra + "\r\n";
    write(std::move(r));
  }

  void write(std::string s) {
    wq.push_back(std::move(s));
    // Starts the writer only when the queue was empty; otherwise the running chain reaches this
    // string in turn.
    if (wq.size() == 1) writeNext(gen);
  }

  void writeNext(uint64_t g) {
    if (wq.empty()) return;
    auto self = shared_from_this();
    asio::async_write(sock, asio::buffer(wq.front()), [self, g](const error_code& ec, size_t) {
      // A write finishing after closeAll leaves the queue alone; begin clears it for the next
      // attempt.
      if (g != self->gen) return;
      if (!self->wq.empty()) self->wq.pop_front();
      if (ec) {
        if (!self->stopped) self->fail("send: " + ec.message());
        return;
      }
      self->writeNext(g);
    });
  }

  void readLoop(uint64_t g) {
    auto self = shared_from_this();
    sock.async_read_some(asio::buffer(rbuf), [self, g](const error_code& ec, size_t n) {
      if (g != self->gen || self->stopped) return;
      if (ec)
        return self->fail(ec == asio::error::eof ? "the server closed the connection" : "receive: " + ec.message());
      self->reader.feed(self->rbuf.data(), n);
      for (;;) {
        auto it = self->reader.next();
        if (it.kind == tRtspStreamReader::tKind::None) break;
        if (it.kind == tRtspStreamReader::tKind::Error) return self->fail("bad data from the server: " + it.error);
        if (it.kind == tRtspStreamReader::tKind::Interleaved) {
          // Packets of other channels, such as RTCP, and anything before Playing are dropped.
          if (it.channel == self->rtpChannel && self->step == tStep::Playing) self->rtpPacket(it.data, it.len);
          continue;
        }
        if (it.kind == tRtspStreamReader::tKind::Request) {
          self->answerServer(it.response);
          continue;
        }
        self->response(it.response);
        // response may have failed or restarted the attempt; the check stops handling items of a
        // dead attempt and arming another read.
        if (g != self->gen || self->stopped) return;
      }
      self->readLoop(g);
    });
  }

  // A request from the server: answered "200 OK" for keep-alive probes,
  // "501" for anything else, never acted on.
  void answerServer(const tRtspResponse& r) {
    const bool ok = r.reason.rfind("OPTIONS", 0) == 0 || r.reason.rfind("GET_PARAMETER", 0) == 0;
    std::string a = std::string("RTSP/1.0 ") + (ok ? "200 OK" : "501 Not Implemented") +
                    "\r\nCSeq: " + std::to_string(std::max(r.cseq(), 0)) + "\r\n\r\n";
    // Uses the same write queue, so the answer is never interleaved with a request being written.
    write(std::move(a));
  }

  void response(const tRtspResponse& r) {
    const auto p = pending.find(r.cseq());
    if (p == pending.end()) return;  // not ours, or answered already
    const std::string method = p->second;
    pending.erase(p);
    // While Playing, the only requests in flight are keep-alives, so every answer here is treated
    // as one.
    const bool keepAlive = step == tStep::Playing;
    if (r.status == 401) {
      // All WWW-Authenticate headers are offered; pickChallenge takes the strongest scheme it can
      // answer.
      const auto ch = pickChallenge(r.headers_of("WWW-Authenticate"));
      if (!auth.hasCredentials()) return fail("refused: the camera asks for a user and password (401)", true);
      if (!ch) return fail("refused: no authentication scheme we can answer (401)", true);
      // A second 401 for the same challenge is a wrong password, unless the
      // server says the nonce only went stale.
      if (lastWasAuth && !ch->stale) return fail("refused: wrong user or password (401)", true);
      auth.setChallenge(*ch);
      lastWasAuth = true;
      if (keepAlive) return;  // the next keep-alive carries the answer
      // Resent through send with a new CSeq, so the current request stays recorded and the refused
      // CSeq, already erased, is ignored if answered again.
      send(curMethod, curUri, curExtra);
      return;
    }
    // After a success under a challenge this stays true, so a later 401 without stale ends the
    // attempt as wrong credentials.
    lastWasAuth = auth.haveChallenge();
    if (keepAlive) {
      // 405, 501 and 551 are tolerated; any other answer of 300 or above ends the attempt.
      if (r.status >= 300 && r.status != 405 && r.status != 501 && r.status != 551)
        fail("keep-alive refused: " + std::to_string(r.status) + " " + r.reason);
      return;
    }
    // An answer to a request that is no longer the current one is ignored.
    if (method != curMethod) return;
    // 461 means the transport is unsupported; in Auto mode SETUP is retried over TCP on the same
    // connection.
    if (r.status == 461 && method == "SETUP" && useUdp && opt.transport == tRtspTransport::Auto) {
      useUdp = false;
      return setup();
    }
    if (r.status < 200 || r.status >= 300) {
      // A 4xx refusal of OPTIONS other than 404 moves on to DESCRIBE (405 continues); 404 and any
      // 5xx end the attempt.
      if (method == "OPTIONS" && r.status != 404 && r.status < 500) return describe();  // some cameras refuse it
      // Only 403 is logged in the refused wording.
      return fail(method + " refused: " + std::to_string(r.status) + " " + r.reason, r.status == 403);
    }
    if (method == "OPTIONS") {
      const std::string pub(r.header("Public"));
      // A plain substring search of the Public list.
      getParamOk = pub.find("GET_PARAMETER") != std::string::npos;
      return describe();
    }
    if (method == "DESCRIBE") {
      // The SDP's control URLs are resolved against Content-Base, else Content-Location, else the
      // request URL.
      baseUrl = std::string(r.header("Content-Base"));
      if (baseUrl.empty()) baseUrl = std::string(r.header("Content-Location"));
      if (baseUrl.empty()) baseUrl = url->text();
      std::string why;
      const auto sdp = parseSdp(r.body, baseUrl, &why);
      if (!sdp) return fail("DESCRIBE: " + why, true);
      controlUrl = sdp->control;
      sessionUrl = sdp->session;
      depack = std::make_unique<media::tRtpDepacketiser>(sdp->codec, opt.maxUnitBytes);
      depack->setLog([this](const std::string& s) { log(name + ": " + s); });
      // Parameter sets carried in the SDP's fmtp are given to the depacketiser before any packet
      // arrives.
      for (const auto& ps : media::spropParamSets(sdp->fmtp)) depack->addParamSet(ps.data(), ps.size());
      return setup();
    }
    if (method == "SETUP") {
      const auto s = parseSession(r.header("Session"));
      if (!s) return fail("SETUP: no Session in the answer", true);
      session = s->id;
      sessionTimeout = s->timeout;
      const auto t = parseTransport(r.header("Transport"));
      if (useUdp) {
        if (t.tcp) {
          // The server answered interleaved although UDP was asked, so media is read from the
          // control connection instead.
          useUdp = false;
        } else {
          serverRtpPort = uint16_t(t.serverRtp);
        }
      }
      // The channel comes from the answer; tTransportReply defaults it to 0 when the server names
      // none.
      if (!useUdp) rtpChannel = t.interleavedRtp;
      step = tStep::Play;
      // PLAY goes to the session URL and asks for the stream from its start.
      request("PLAY", sessionUrl, "Range: npt=0.000-\r\n");
      return;
    }
    if (method == "PLAY") {
      step = tStep::Playing;
      // From here silence is judged by mediaTimer, and keep-alives refresh the session.
      respTimer.cancel();
      lastMedia = std::chrono::steady_clock::now();
      armKeepAlive();
      armMedia();
      if (useUdp) udpLoop(gen);
      return;
    }
  }

  void describe() {
    step = tStep::Describe;
    request("DESCRIBE", url->text(), "Accept: application/sdp\r\n");
  }

  void setup() {
    step = tStep::Setup;
    std::string t;
    if (useUdp) {
      // In Auto mode a missing port pair falls back to TCP without a log line; in Udp mode it ends
      // the attempt as refused.
      if (!openUdp()) {
        if (opt.transport == tRtspTransport::Auto) {
          useUdp = false;
        } else {
          return fail("no local UDP port pair for RTP", true);
        }
      }
    }
    if (useUdp)
      t = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp.local_endpoint().port()) + "-" +
          std::to_string(rtcp.local_endpoint().port()) + "\r\n";
    else
      t = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    request("SETUP", controlUrl, t);
  }

  // An even port for RTP and the next one for RTCP, on the address the
  // control connection uses.
  bool openUdp() {
    // Any pair from an earlier attempt is closed first, so each SETUP advertises freshly bound
    // ports.
    closeUdp();
    error_code ec;
    const auto local = sock.local_endpoint(ec).address();
    if (ec) return false;
    // Up to 20 tries when another process takes the port wanted next.
    for (int tries = 0; tries < 20; ++tries) {
      udp::socket a(strand), b(strand);
      a.open(local.is_v6() ? udp::v6() : udp::v4(), ec);
      if (ec) return false;
      // Port 0 lets the system choose, then parity is fixed: 50001 is odd, so RTP rebinds to 50002
      // and RTCP takes 50003; 50000 would pair with 50001.
      a.bind(udp::endpoint(local, 0), ec);
      // A continue leaves both sockets of this try to close in their destructors.
      if (ec) continue;
      uint16_t port = a.local_endpoint().port();
      if (port % 2 != 0) {
        a.close();
        a.open(local.is_v6() ? udp::v6() : udp::v4(), ec);
        a.bind(udp::endpoint(local, uint16_t(port + 1)), ec);
        if (ec) continue;
        port = uint16_t(port + 1);
      }
      b.open(local.is_v6() ? udp::v6() : udp::v4(), ec);
      b.bind(udp::endpoint(local, uint16_t(port + 1)), ec);
      if (ec) continue;
      // Asks for a 4 MiB receive buffer for bursts of large frames; a refusal is ignored.
      asio::socket_base::receive_buffer_size big(4 << 20);
      a.set_option(big, ec);
      rtp = std::move(a);
      rtcp = std::move(b);
      return true;
    }
    return false;
  }

  void closeUdp() {
    error_code ec;
    rtp.close(ec);
    rtcp.close(ec);
  }

  void udpLoop(uint64_t g) {
    auto self = shared_from_this();
    // One receive is in flight at a time; any receive error ends the loop without failing the
    // attempt, leaving silence to mediaTimer.
    rtp.async_receive_from(asio::buffer(ubuf), ufrom, [self, g](const error_code& ec, size_t n) {
      if (g != self->gen || self->stopped || ec) return;
      error_code e2;
      // Only the address is compared, not the port, against the control connection's peer.
      const auto peer = self->sock.remote_endpoint(e2).address();
      // Only the camera's packets count; anything else on the port is dropped.
      if (!e2 && self->ufrom.address() == peer) self->rtpPacket(self->ubuf.data(), n);
      self->udpLoop(g);
    });
  }

  void rtpPacket(const uint8_t* p, size_t n) {
    if (!depack) return;
    lastMedia = std::chrono::steady_clock::now();
    // The first packet of an attempt marks the link up and resets the backoff.
    if (!gotMedia) {
      gotMedia = true;
      backoff = 1;
      linkUp();
      state(tPullState::Playing, {});
    }
    units.clear();
    depack->push(p, n, units);
    const auto& c = depack->counters();
    // The pull's damage counters mirror those of the current depacketiser, which each DESCRIBE
    // creates anew.
    counters.gaps = c.gaps;
    counters.damaged = c.damaged;
    counters.oversize = c.oversize;
    for (auto& u : units) {
      tPulledUnit pu;
      pu.codec = u.codec;
      pu.key = u.key;
      pu.rtpTime = u.rtpTime;
      // The wall time at hand-over, not a time derived from the RTP clock.
      pu.wall = std::chrono::system_clock::now();
      pu.data = std::move(u.data);
      ++counters.units;
      counters.bytes += pu.data.size();
      if (onUnit && !stopped) onUnit(std::move(pu));
    }
  }

  void armKeepAlive() {
    // Half the session timeout, at least 1 s: a 60 s timeout gives a keep-alive every 30 s, a 1 s
    // timeout one every second.
    const int every = std::max(1, sessionTimeout / 2);
    keepTimer.expires_after(std::chrono::seconds(every));
    auto self = shared_from_this();
    const uint64_t g = gen;
    keepTimer.async_wait([self, g](const error_code& ec) {
      if (ec || g != self->gen || self->stopped) return;
      // Sent through send, so the current request stays PLAY and the answer lands in the
      // keep-alive branch of response().
      self->send(self->getParamOk ? "GET_PARAMETER" : "OPTIONS", self->sessionUrl, {});
      self->armKeepAlive();
    });
  }

  void armMedia() {
    // Checks once a second, so both timeouts trigger up to a second late.
    mediaTimer.expires_after(std::chrono::seconds(1));
    auto self = shared_from_this();
    const uint64_t g = gen;
    mediaTimer.async_wait([self, g](const error_code& ec) {
      if (ec || g != self->gen || self->stopped) return;
      const auto quiet = std::chrono::steady_clock::now() - self->lastMedia;
      // With no packet since PLAY after udpWaitSec (4 s by default), Auto mode restarts the whole
      // attempt over TCP at once, without backoff or a failure log line.
      if (!self->gotMedia && self->useUdp && self->opt.transport == tRtspTransport::Auto &&
          quiet >= std::chrono::seconds(self->opt.udpWaitSec)) {
        self->log(self->name + ": no RTP over UDP within " + std::to_string(self->opt.udpWaitSec) + " s, trying TCP");
        self->useUdp = false;
        self->teardown();
        self->closeAll();
        self->begin();
        return;
      }
      // Also covers a stream that stops after playing; with no packet at all, UDP in Udp mode ends
      // here.
      if (quiet >= std::chrono::seconds(self->opt.mediaTimeoutSec))
        return self->fail("no media for " + std::to_string(self->opt.mediaTimeoutSec) + " s");
      self->armMedia();
    });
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

  void teardown() {
    // Only while a session exists on an open socket; begin and closeAll clear session.
    if (session.empty() || !sock.is_open()) return;
    // Best effort, synchronous and short: the socket is closed right after.
    std::string r = "TEARDOWN " + sessionUrl + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) +
                    "\r\nUser-Agent: " + kUserAgent + "\r\n";
    if (auth.haveChallenge()) r += "Authorization: " + auth.header("TEARDOWN", sessionUrl) + "\r\n";
    r += "Session: " + session + "\r\n\r\n";
    error_code ec;
    // Non-blocking, so the write never waits; whatever cannot go out at once is abandoned with the
    // error ignored.
    sock.non_blocking(true, ec);
    asio::write(sock, asio::buffer(r), ec);
  }

  void closeAll() {
    // begin also clears wq and the reader, so nothing queued here survives into the next attempt.
    ++gen;  // handlers in flight see another attempt
    error_code ec;
    resolver.cancel();
    sock.close(ec);
    closeUdp();
    respTimer.cancel();
    keepTimer.cancel();
    mediaTimer.cancel();
    retryTimer.cancel();
    step = tStep::Idle;
    // Cleared so no later request carries the old Session header.
    session.clear();
  }

  // The attempt failed: log in the outage style, tell the owner, retry later.
  void fail(const std::string& why, bool refused = false) {
    if (stopped) return;
    closeAll();
    const auto now = std::chrono::steady_clock::now();
    // Outage logging: losing an Up link logs "link lost"; a first failure before any link logs the
    // reason or "no answer"; otherwise one "link down for N s" line per outage, then silence.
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
    // With backoffMaxSec 30 the waits run 1, 2, 4, 8, 16, 30, 30 s, since 32 is capped to 30.
    const int wait = backoff;
    backoff = std::min(backoff * 2, std::max(1, opt.backoffMaxSec));
    retryTimer.expires_after(std::chrono::seconds(wait));
    auto self = shared_from_this();
    // Taken after closeAll's increment, so the retry belongs to the current gen and is cancelled
    // by the next closeAll or by stop.
    const uint64_t g = gen;
    retryTimer.async_wait([self, g](const error_code& ec) {
      if (ec || g != self->gen || self->stopped) return;
      self->begin();
    });
  }
};

std::shared_ptr<tRtspPull> tRtspPull::create(asio::io_context& io, tRtspPullOptions opt, tOnUnit onUnit,
                                             tOnState onState, tLog log) {
  // The impl is built first and wrapped; tRtspPull keeps it through a shared_ptr that handlers
  // also hold.
  auto impl = std::make_unique<tImpl>(io, std::move(opt), std::move(onUnit), std::move(onState), std::move(log));
  return std::shared_ptr<tRtspPull>(new tRtspPull(std::move(impl)));
}

tRtspPull::tRtspPull(std::unique_ptr<tImpl> impl) : fimpl(std::move(impl)) {}

tRtspPull::~tRtspPull() {
  // stop only posts work; the posted lambda keeps the impl alive, so TEARDOWN and closing happen
  // after this object is gone.
  stop();
}

void tRtspPull::start() {
  // The copy keeps the impl alive until the posted work runs; posting lets any thread call start,
  // and a second start or one after stop does nothing.
  auto impl = fimpl;
  asio::post(impl->strand, [impl] {
    if (impl->started || impl->stopped) return;
    impl->started = true;
    impl->begin();
  });
}

void tRtspPull::stop() {
  auto impl = fimpl;
  asio::post(impl->strand, [impl] {
    if (impl->stopped) return;
    impl->stopped = true;
    // TEARDOWN only while Playing; earlier steps just close the sockets.
    if (impl->step == tImpl::tStep::Playing) impl->teardown();
    impl->closeAll();
    // Dropping the callbacks releases what they capture; state() and rtpPacket also check stopped
    // before calling them.
    impl->onUnit = nullptr;
    impl->onState = nullptr;
  });
}

const std::string& tRtspPull::name() const {
  return fimpl->name;
}

// The counters live in the impl and are updated on the strand while pulling.
const tPullCounters& tRtspPull::counters() const {
  return fimpl->counters;
}

}  // namespace dozivo::sources
