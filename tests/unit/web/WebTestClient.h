// A plain HTTP client for the web module's tests: one request per
// connection on loopback, and the bits of the answers the tests read.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace webtest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

struct Reply {
  unsigned status = 0;
  std::string body;
  http::response<http::string_body> res;
};

// A request written on a fresh connection from a loopback address of the
// test's choice (127.0.0.2, 127.0.0.3, ... play other hosts); its answer is
// read later with answer().
struct Sent {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::unique_ptr<beast::tcp_stream> s = std::make_unique<beast::tcp_stream>(*io);
};

inline Sent send(const std::string& from, uint16_t port, http::verb m, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& hdrs = {}, const std::string& body = "") {
  Sent x;
  auto& sock = x.s->socket();
  sock.open(tcp::v4());
  sock.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  x.s->expires_after(std::chrono::seconds(10));
  x.s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{m, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : hdrs) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(*x.s, req);
  return x;
}

inline Reply answer(Sent& x) {
  beast::flat_buffer b;
  Reply r;
  x.s->expires_after(std::chrono::seconds(10));
  http::read(*x.s, b, r.res);
  r.status = r.res.result_int();
  r.body = r.res.body();
  return r;
}

// One request on a fresh connection.
inline Reply request(uint16_t port, http::verb m, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> hdrs = {}, const std::string& body = "",
                     const std::string& from = "127.0.0.1") {
  Sent x = send(from, port, m, target, hdrs, body);
  return answer(x);
}

inline const std::vector<std::pair<std::string, std::string>> kForm = {
    {"X-Dozivo", "1"}, {"Content-Type", "application/x-www-form-urlencoded"}};

inline std::string cookieOf(const Reply& r) {
  std::string c(r.res[http::field::set_cookie]);
  return c.substr(0, c.find(';'));
}

inline std::string field(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":\"";
  size_t p = json.find(k);
  if (p == std::string::npos) return {};
  p += k.size();
  return json.substr(p, json.find('"', p) - p);
}

}  // namespace webtest
