/*
 * Serves HTTP/1.1 and WebSocket connections on one io_context, under caps on the number of
 * connections. tHttpServer accepts each socket and admits it against the total and per-address
 * caps. Each admitted socket gets a tAdmission, whose destruction gives the place back. A
 * tHttpSession reads one request at a time and registers itself as waiting with the server, so
 * that admit can shed the longest-waiting idle connection when the listener is full. The request
 * then goes to onRequest, or is upgraded to a tWsSession or to a handler that takes the stream
 * itself.
 */
#include "web/HttpServer.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <utility>

namespace dozivo::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// prepare_payload sets Content-Length from the moved-in body, so every response built here is
// framed even on a kept-alive connection.
tResponse makeResponse(http::status st, unsigned version, std::string body, std::string_view contentType) {
  tResponse res{st, version};
  res.set(http::field::server, "dozivo");
  res.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

namespace {

// Releases the connection's place under the caps when the session goes
// (or earlier, when the connection is shed).
struct tAdmission {
  // Shared ownership keeps the server alive as long as any session still holds a place.
  std::shared_ptr<tHttpServer> server;
  std::string address;
  // Set by the first release, so the destructor that runs after a shed does not give the same
  // place back twice.
  bool released = false;
  tAdmission(std::shared_ptr<tHttpServer> s, std::string a) : server(std::move(s)), address(std::move(a)) {}
  ~tAdmission() { releaseNow(); }
  void releaseNow() {
    if (server && !released) server->release(address);
    released = true;
  }
  // Not copyable: one admission stands for one place, released once.
  tAdmission(const tAdmission&) = delete;
  tAdmission& operator=(const tAdmission&) = delete;
};

// Single-slot writer: fpending holds at most one queued message and fcurrent the one being
// written, so a slow reader never builds up a backlog.
class tWsSession : public tWsConn, public std::enable_shared_from_this<tWsSession> {
 public:
  tWsSession(beast::tcp_stream&& stream, std::unique_ptr<tAdmission> adm, std::string tag)
      : fws(std::move(stream)), fadm(std::move(adm)), ftag(std::move(tag)) {}

  void run(const tRequest& req) {
    fws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    fws.read_message_max(fadm->server->limits().maxWsMessage);
    fws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "dozivo"); }));
    // On a handshake error the session is dropped without calling onWsOpen or onWsClose.
    fws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->fopen = true;
      if (const auto& f = self->fadm->server->handlers().onWsOpen) f(self, self->ftag);
      self->read();
      self->write();
    });
  }

  // Replaces any message that has not started yet; write() sends it at once only when nothing is
  // in flight, otherwise the completion of the current write picks it up.
  void sendLatest(std::shared_ptr<const std::string> msg) override {
    fpending = std::move(msg);
    write();
  }

  // Idempotent. Before the handshake completes it only marks the session closing, so no write ever
  // starts.
  void close() override {
    if (fclosing) return;
    fclosing = true;
    fpending.reset();
    if (!fopen) return;
    fws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
  }

 private:
  // Page messages are not used yet: read to see pings and the close.
  void read() {
    // Received frames are thrown away; the loop ends only on an error, the peer's close included,
    // which reports the session gone.
    fws.async_read(fbuf, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->fbuf.clear();
      if (ec) return self->gone();
      self->read();
    });
  }
  void write() {
    // Together these guards keep at most one async_write in flight, as a Beast websocket stream
    // requires.
    if (!fopen || fwriting || !fpending || fclosing) return;
    fwriting = true;
    fcurrent = std::move(fpending);
    fws.text(true);
    // The shared_ptr in fcurrent keeps the buffer alive until the write completes, even if
    // sendLatest replaces fpending meanwhile.
    fws.async_write(asio::buffer(*fcurrent), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->fwriting = false;
      self->fcurrent.reset();
      if (ec) return self->gone();
      self->write();
    });
  }
  void gone() {
    // Both the read and the write loop can fail; the flag makes onWsClose fire only once.
    if (fgone) return;
    fgone = true;
    fpending.reset();
    if (const auto& f = fadm->server->handlers().onWsClose) f(this);
  }

  websocket::stream<beast::tcp_stream> fws;
  std::unique_ptr<tAdmission> fadm;
  std::string ftag;
  beast::flat_buffer fbuf;
  std::shared_ptr<const std::string> fpending, fcurrent;
  bool fopen = false, fwriting = false, fclosing = false, fgone = false;
};

// One keep-alive connection: each request runs read, onRead, then send, and send loops back to
// read(false) while the request asked for keep-alive.
class tHttpSession : public std::enable_shared_from_this<tHttpSession> {
 public:
  tHttpSession(tcp::socket&& s, std::unique_ptr<tAdmission> adm, tPeer peer)
      : fstream(std::move(s)), fadm(std::move(adm)), fpeer(std::move(peer)) {}

  // first selects readTimeout for the connection's first request and idleTimeout for later ones;
  // the same timer also covers the body.
  void read(bool first) {
    const auto& lim = fadm->server->limits();
    if (fadm->server->stopped() || fadm->released) return;
    // Until the request is complete this connection may be shed for room.
    fwait = fadm->server->waitStart(fpeer.address, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->shed();
    });
    // A fresh parser for each request, since a Beast parser takes one message only.
    fparser.emplace();
    fparser->header_limit(lim.maxHeader);
    fparser->body_limit(lim.maxBody);
    fstream.expires_after(first ? lim.readTimeout : lim.idleTimeout);
    if (!fadm->server->handlers().bodyLimit) {
      http::async_read(fstream, fbuf, *fparser,
                       [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
      return;
    }
    // The header first: the handler may allow this request a larger body.
    // The parser compares a Content-Length with its limit while reading the
    // header, so it gets the largest one and the request's own is checked here.
    fparser->body_limit(std::max(lim.maxBody, lim.maxUploadBody));
    http::async_read_header(fstream, fbuf, *fparser, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->onRead(ec);
      const auto& l = self->fadm->server->limits();
      tRequest head;
      head.method(self->fparser->get().method());
      head.target(self->fparser->get().target());
      for (const auto& f : self->fparser->get()) head.set(f.name_string(), f.value());
      const uint64_t asked = self->fadm->server->handlers().bodyLimit(head);
      // The handler's answer is clamped to maxUploadBody and never goes below maxBody. With
      // maxBody 16 KiB and maxUploadBody 0, every request gets 16 KiB; with maxUploadBody 4 MiB
      // and 1 MiB asked, it gets 1 MiB.
      const uint64_t allowed = std::max(l.maxBody, std::min(asked, l.maxUploadBody));
      const auto length = self->fparser->content_length();
      // A declared length above this request's own allowance fails before any body byte is read.
      if (length && *length > allowed) return self->onRead(http::error::body_limit);
      self->fparser->body_limit(allowed);  // chunked bodies: the budget left
      http::async_read(self->fstream, self->fbuf, *self->fparser,
                       [self](beast::error_code ec2, size_t) { self->onRead(ec2); });
    });
  }

 private:
  // The server needs the place: the connection goes without a word.
  void shed() {
    // Zeroing fwait first keeps onRead from ending a wait that the server has already removed.
    fwait = 0;
    // The place goes back before the socket closes, so the admit that caused the shed can count it
    // free at once.
    fadm->releaseNow();
    shutdown();
  }

  void onRead(beast::error_code ec) {
    // The wait ends as soon as a request or an error arrives, so a connection being served is
    // never a candidate for shedding.
    if (fwait) fadm->server->waitEnd(std::exchange(fwait, 0));
    // A shed connection's read later completes with an error; the connection is closed without a
    // reply.
    if (fadm->released) return shutdown();
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted)
      return shutdown();
    const auto& lim = fadm->server->limits();
    if (ec) {
      // Too large or malformed: one reply, then the connection goes.
      const bool big =
          ec == http::error::header_limit || ec == http::error::body_limit || ec == http::error::buffer_overflow;
      // A script's API call gets its refusal as JSON, like every other.
      const bool api =
          fparser->is_header_done() &&
          std::string_view(fparser->get().target().data(), fparser->get().target().size()).starts_with("/api/v1/");
      if (api)
        send(makeResponse(big ? http::status::payload_too_large : http::status::bad_request, 11,
                          big ? R"({"error":"too_large","text":"request too large"})"
                              : R"({"error":"bad_request","text":"bad request"})",
                          "application/json"),
             false);
      else
        send(makeResponse(big ? http::status::payload_too_large : http::status::bad_request, 11,
                          big ? "request too large\n" : "bad request\n"),
             false);
      return;
    }
    tRequest req = fparser->release();
    const auto& h = fadm->server->handlers();
    if (websocket::is_upgrade(req)) {
      if (h.onTakeUpgrade)
        if (auto take = h.onTakeUpgrade(req, fpeer)) {
          fstream.expires_never();
          // A shared_ptr built from the unique_ptr destroys the tAdmission when the taker drops
          // its last copy, and the place goes back then.
          take(std::move(fstream), std::move(req), std::shared_ptr<void>(std::move(fadm)));
          return;
        }
      std::optional<std::string> tag;
      if (h.onUpgrade) tag = h.onUpgrade(req, fpeer);
      if (!tag) return send(makeResponse(http::status::forbidden, req.version(), "forbidden\n"), false);
      fstream.expires_never();
      // run sets the websocket's own time-outs, so the HTTP timer is switched off first.
      std::make_shared<tWsSession>(std::move(fstream), std::move(fadm), std::move(*tag))->run(req);
      return;
    }
    // The request has been read: the answer may take its time (a login),
    // bounded by the read time-out again for the write.
    fstream.expires_never();
    const bool keep = req.keep_alive();
    const unsigned version = req.version();
    // The callback posts back to the connection's executor, so onRequest may call it from any
    // thread. The version and keep-alive are taken from the request, whatever the handler set.
    auto respond = [self = shared_from_this(), keep, version](tResponse res) {
      asio::post(self->fstream.get_executor(), [self, keep, version, res = std::move(res)]() mutable {
        res.version(version);
        res.keep_alive(keep);
        self->send(std::move(res), keep);
      });
    };
    (void)lim;
    h.onRequest(req, fpeer, std::move(respond));
  }

  void send(tResponse res, bool keep) {
    // Held in a member so the response outlives the asynchronous write.
    fres = std::make_unique<tResponse>(std::move(res));
    fstream.expires_after(fadm->server->limits().readTimeout);
    http::async_write(fstream, *fres, [self = shared_from_this(), keep](beast::error_code ec, size_t) {
      self->fres.reset();
      // A write error, or a request without keep-alive, ends the connection after the reply.
      if (ec || !keep) return self->shutdown();
      self->read(false);
    });
  }

  void shutdown() {
    beast::error_code ec;
    fstream.socket().shutdown(tcp::socket::shutdown_send, ec);
    fstream.close();
  }

  beast::tcp_stream fstream;
  std::unique_ptr<tAdmission> fadm;
  tPeer fpeer;
  beast::flat_buffer fbuf;
  std::optional<http::request_parser<http::string_body>> fparser;
  std::unique_ptr<tResponse> fres;
  uint64_t fwait = 0;  // the wait registered with the server, 0: none
};

}  // namespace

tHttpServer::tHttpServer(asio::io_context& io, tHttpLimits limits, tHttpHandlers handlers)
    : fio(io), facceptor(io), fbackoff(io), flimits(limits), fhandlers(std::move(handlers)) {}

tHttpServer::~tHttpServer() = default;

// Each step runs only if the one before it succeeded; on failure the acceptor is closed again.
bool tHttpServer::listen(const tcp::endpoint& ep, std::string* error) {
  beast::error_code ec;
  facceptor.open(ep.protocol(), ec);
  if (!ec) facceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) facceptor.bind(ep, ec);
  if (!ec) facceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = ec.message();
    beast::error_code ignored;
    facceptor.close(ignored);
    return false;
  }
  // The port is read back from the socket, so listening on port 0 reports the port the system
  // chose.
  fport = facceptor.local_endpoint().port();
  // accept always starts on the io thread, whichever thread called listen.
  asio::dispatch(fio, [self = shared_from_this()] { self->accept(); });
  return true;
}

void tHttpServer::stop() {
  fstopped = true;
  beast::error_code ec;
  facceptor.close(ec);
  // Cancelling the timer runs its wait handler early; accept then returns at once because fstopped
  // is set.
  fbackoff.cancel();
}

bool tHttpServer::admit(const std::string& address) {
  auto held = [&] {
    auto it = fperAddress.find(address);
    return it == fperAddress.end() ? size_t(0) : it->second;
  };
  // The last places: all of them for an address holding none, half for
  // one holding a few (a page opening), none for the others.
  const size_t n = held();
  // The reserve stays below maxConnections, so at least one place is open to any address.
  const size_t reserved = std::min(flimits.reservedForNew, flimits.maxConnections - 1);
  // With the defaults (64 connections, 8 reserved, newcomerHolds 4): an address holding none may
  // fill all 64 places, one holding 1 to 3 may go up to 60, and one holding 4 or more up to 56.
  const size_t cap = flimits.maxConnections - (n == 0 ? 0 : n < flimits.newcomerHolds ? reserved / 2 : reserved);
  // Shedding is tried only for an address that could be admitted. Each shedOne frees a place
  // through its callback, so the loop ends when there is room or no candidate is left.
  if (!fstopped && n < flimits.maxPerAddress)
    while (fcount >= cap && shedOne()) {
    }
  if (fstopped || n >= flimits.maxPerAddress || fcount >= cap) {
    ++frefused;
    return false;
  }
  ++fperAddress[address];
  ++fcount;
  return true;
}

uint64_t tHttpServer::waitStart(const std::string& address, std::function<void()> shed) {
  // Ids start at 1 and only grow, so 0 can mean "no wait" and the map stays in start order.
  const uint64_t id = fnextWait++;
  fwaiting.emplace(id, tWaiting{address, std::chrono::steady_clock::now(), std::move(shed)});
  return id;
}

void tHttpServer::waitEnd(uint64_t id) {
  fwaiting.erase(id);
}

// Closes one connection that has waited at least shedAfter for a request:
// of the address holding the most connections, the one waiting longest.
// False when there is none.
bool tHttpServer::shedOne() {
  // Only waits that started at least shedAfter ago qualify; with 3000 ms, a connection idle for 2
  // s is never shed.
  const auto due = std::chrono::steady_clock::now() - flimits.shedAfter;
  auto victim = fwaiting.end();
  size_t victimHeld = 0;
  for (auto it = fwaiting.begin(); it != fwaiting.end(); ++it) {
    if (it->second.since > due) continue;
    auto held = fperAddress.find(it->second.address);
    const size_t n = held == fperAddress.end() ? 0 : held->second;
    // On a tie in the address's count, the earlier start wins.
    if (victim == fwaiting.end() || n > victimHeld || (n == victimHeld && it->second.since < victim->second.since)) {
      victim = it;
      victimHeld = n;
    }
  }
  if (victim == fwaiting.end()) return false;
  // The callback is moved out and its entry erased before it runs, because the callback releases
  // the place and closes the socket.
  auto shed = std::move(victim->second.shed);
  fwaiting.erase(victim);
  ++fshed;
  if (shed) shed();
  return true;
}

void tHttpServer::release(const std::string& address) {
  auto it = fperAddress.find(address);
  if (it != fperAddress.end() && --it->second == 0) fperAddress.erase(it);
  // The guard keeps an unbalanced release from wrapping the unsigned count.
  if (fcount > 0) --fcount;
}

void tHttpServer::accept() {
  if (fstopped) return;
  facceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (self->fstopped || ec == asio::error::operation_aborted) return;
    if (!ec) {
      beast::error_code e2;
      auto ep = s.remote_endpoint(e2);
      tPeer peer;
      if (!e2) {
        peer.address = ep.address().to_string();
        peer.port = ep.port();
      }
      // A peer whose address cannot be read is dropped without being counted. From here the
      // admission owns the place and gives it back when the session ends.
      if (!e2 && self->admit(peer.address)) {
        auto adm = std::make_unique<tAdmission>(self, peer.address);
        std::make_shared<tHttpSession>(std::move(s), std::move(adm), std::move(peer))->read(true);
      }
      // Refused (cap) or peer gone: the socket closes here.
    }
    // After a successful accept the next one starts at once; only errors go through the 100 ms
    // back-off timer.
    if (!ec) return self->accept();
    // Transient accept errors (EMFILE, ECONNABORTED): go on after a pause.
    self->fbackoff.expires_after(std::chrono::milliseconds(100));
    self->fbackoff.async_wait([self](beast::error_code) { self->accept(); });
  });
}

}  // namespace dozivo::web
