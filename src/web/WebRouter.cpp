#include "web/WebRouter.h"

#include <boost/beast/http.hpp>
#include <stdexcept>

#include "core/AppBase.h"
#include "core/LogText.h"
#include "core/UserMan.h"
#include "web/WebText.h"

namespace dozivo::web {

namespace http = boost::beast::http;

namespace {

std::string header(const tRequest& req, std::string_view f) {
  const auto v = req[boost::beast::string_view(f.data(), f.size())];
  return std::string(std::string_view(v.data(), v.size()).substr(0, 512));
}

}  // namespace

bool hasRight(const tWebUser& u, int block, int right) {
  if (block < 0) return true;
  const size_t p = size_t(block) * 20 + size_t(right);
  return p < u.rights.size() && u.rights[p] == '1';
}

tWebRouter::tWebRouter(std::span<const std::span<const tWebRoute>> pages) {
  for (const auto page : pages)
    for (const tWebRoute& r : page) {
      for (const tWebRoute& had : frows)
        if (had.method == r.method && had.path == r.path)
          throw std::logic_error("web route given twice: " + std::string(http::to_string(r.method)) + " " +
                                 std::string(r.path));
      frows.push_back(r);
    }
}

const tWebRoute* tWebRouter::find(http::verb method, std::string_view path) const {
  for (const tWebRoute& r : frows)
    if (!r.prefix && r.method == method && r.path == path) return &r;
  for (const tWebRoute& r : frows)
    if (r.prefix && r.method == method && path.starts_with(r.path) && r.prefix(path)) return &r;
  return nullptr;
}

void tWebRouter::dispatch(tWebHost& host, tRequest& req, std::string path, const tPeer& peer, tRespond respond) const {
  const unsigned v = req.version();
  const tWebRoute* r = find(req.method(), path);
  if (!r) return respond(makeResponse(http::status::not_found, v, "not found\n"));
  const auto json = [&](http::status st, std::string body) {
    respond(makeResponse(st, v, std::move(body), "application/json"));
  };
  const auto noLogin = [&] {
    if (r->plain) return respond(makeResponse(http::status::unauthorized, v, "login needed\n"));
    json(http::status::unauthorized, "{\"error\":\"login\"}");
  };
  std::string id;
  tWebSession* sess = host.findSession(req, &id);
  if (r->login && !sess) return noLogin();
  if (r->change) {
    // Cross-site requests never change anything: same origin, and a header
    // a form cannot send (the CSRF token once logged in).
    if (!sameOrigin(header(req, "Origin"), header(req, "Sec-Fetch-Site"), header(req, "Host")) ||
        header(req, "X-Dozivo") != "1")
      return json(http::status::forbidden, "{\"error\":\"origin\"}");
    if (sess && r->login && header(req, "X-CSRF-Token") != sess->csrf)
      return json(http::status::forbidden, "{\"error\":\"csrf\"}");
  }
  // A saved change of rights reaches sessions already open.
  if (sess && !host.renewRights(*sess, id)) return noLogin();
  if (sess && !hasRight(sess->user, r->block, r->right)) {
    logWarn("console: " + std::string(http::to_string(req.method())) + " " + logEscape(path, 96) +
            " refused for user \"" + logName(sess->user.name) + "\" from " + peer.address + ": no right " +
            rightLogName(r->block, r->right));
    if (r->plain) return respond(makeResponse(http::status::forbidden, v, "no right\n"));
    return json(http::status::forbidden, noRightJson(r->block, r->right));
  }
  tWebCall call{req,          std::move(path), sess ? sess->user.name : std::string(),
                peer.address, std::move(id),   std::move(respond)};
  r->handle(host, call);
}

}  // namespace dozivo::web
