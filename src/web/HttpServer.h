// One HTTP/1.1 listener with WebSocket upgrade on Boost.Beast, for the
// console and the viewing page.
//
// A WebSocket has a latest-state-only send slot (tWsConn::sendLatest).
//
// Threads: everything runs on the io_context the owner passes in, which the
// owner runs on ONE thread; handlers are called there and may answer later
// (tRespond may be called from any thread: it posts back). Bounded: a cap on
// connections in total and per address, header and body limits, a read
// time-out for each request and an idle time-out between requests. A crowd
// of idle connections cannot keep others out: the last places are kept for
// addresses that hold few, and when the listener is full a connection that
// has waited long for a complete request is closed to make room.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace dozivo::web {

using tRequest = boost::beast::http::request<boost::beast::http::string_body>;
using tResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct tHttpLimits {
  size_t maxConnections = 64;
  size_t maxPerAddress = 16;
  // The last places of maxConnections are kept for addresses holding none;
  // half of them also for addresses holding fewer than newcomerHolds (a
  // browser opening the page needs a few).
  size_t reservedForNew = 8;
  size_t newcomerHolds = 4;
  // Waiting this long for a (next) request makes a connection the first to
  // go when a new one finds the listener full.
  std::chrono::milliseconds shedAfter{3000};
  uint32_t maxHeader = 8 * 1024;
  uint64_t maxBody = 16 * 1024;
  uint64_t maxUploadBody = 0;            // the most tHttpHandlers::bodyLimit may allow
  std::chrono::seconds readTimeout{10};  // one request, from its first byte
  std::chrono::seconds idleTimeout{30};  // keep-alive between requests
  size_t maxWsMessage = 4 * 1024;        // what a page may send over the socket
};

struct tPeer {
  std::string address;
  uint16_t port = 0;
};

// The server side of one WebSocket, as the handler sees it (io thread only).
class tWsConn {
 public:
  virtual ~tWsConn() = default;
  // Sends msg after what is being written; a message queued and not yet
  // started is replaced, so a slow page gets the latest state, never a
  // growing queue.
  virtual void sendLatest(std::shared_ptr<const std::string> msg) = 0;
  virtual void close() = 0;
};

using tRespond = std::function<void(tResponse)>;

// A WebSocket whose handler runs the socket itself (binary media): it gets
// the stream with the upgrade request still to be accepted, and the
// connection's place under the caps, held until it drops `place`.
using tTakeUpgrade = std::function<void(boost::beast::tcp_stream&& stream, tRequest req, std::shared_ptr<void> place)>;

struct tHttpHandlers {
  // Every plain request. Must call respond exactly once (now or later).
  std::function<void(tRequest& req, const tPeer& peer, tRespond respond)> onRequest;
  // A WebSocket upgrade: a non-empty tag accepts it (handed back to onWsOpen
  // and onWsClose); nullopt refuses with 403. Absent: upgrades refused.
  std::function<std::optional<std::string>(const tRequest& req, const tPeer& peer)> onUpgrade;
  std::function<void(const std::shared_ptr<tWsConn>& ws, const std::string& tag)> onWsOpen;
  std::function<void(tWsConn* ws)> onWsClose;
  // Asked first for every upgrade: a taker runs the socket itself; null
  // leaves the upgrade to onUpgrade. Absent: onUpgrade only.
  std::function<tTakeUpgrade(const tRequest& req, const tPeer& peer)> onTakeUpgrade;
  // Called once the header has been read: a body limit above maxBody for
  // this request (0: maxBody). Absent: maxBody for every request.
  std::function<uint64_t(const tRequest& head)> bodyLimit;
};

class tHttpServer : public std::enable_shared_from_this<tHttpServer> {
 public:
  tHttpServer(boost::asio::io_context& io, tHttpLimits limits, tHttpHandlers handlers);
  ~tHttpServer();

  // Opens the listener; false with the reason in *error. Any thread, before
  // the io thread runs or on it.
  bool listen(const boost::asio::ip::tcp::endpoint& ep, std::string* error);
  uint16_t port() const { return fport; }
  // io thread: closes the listener and every connection.
  void stop();

  // io thread: bookkeeping of the connection caps.
  bool admit(const std::string& address);
  void release(const std::string& address);
  // io thread: a connection waits for a request from now on (shed: closes
  // it and gives its place back); waitEnd when the request is complete or
  // the connection gone. Returns the id for waitEnd.
  uint64_t waitStart(const std::string& address, std::function<void()> shed);
  void waitEnd(uint64_t id);
  const tHttpLimits& limits() const { return flimits; }
  const tHttpHandlers& handlers() const { return fhandlers; }
  bool stopped() const { return fstopped; }
  size_t connections() const { return fcount; }

  // Refused connections (cap reached), for the log and the metrics.
  uint64_t refused() const { return frefused; }
  // Idle connections closed to make room.
  uint64_t shed() const { return fshed; }

 private:
  void accept();
  bool shedOne();

  struct tWaiting {
    std::string address;
    std::chrono::steady_clock::time_point since;
    std::function<void()> shed;
  };

  boost::asio::io_context& fio;
  boost::asio::ip::tcp::acceptor facceptor;
  boost::asio::steady_timer fbackoff;  // after an accept error (EMFILE...)
  tHttpLimits flimits;
  tHttpHandlers fhandlers;
  uint16_t fport = 0;
  bool fstopped = false;
  size_t fcount = 0;
  uint64_t frefused = 0, fshed = 0;
  std::map<std::string, size_t> fperAddress;
  std::map<uint64_t, tWaiting> fwaiting;  // by id, in start order
  uint64_t fnextWait = 1;
};

// A plain response with the security headers every answer carries.
tResponse makeResponse(boost::beast::http::status st, unsigned version, std::string body,
                       std::string_view contentType = "text/plain; charset=utf-8");

}  // namespace dozivo::web
