/*
 * Matches console requests against the route rows of all pages and runs the shared checks before a
 * row's handler. An API call with a Bearer token goes down its own path: the token is checked
 * (with throttling), then the row's right. All other calls use the browser session. For rows that
 * change something this adds a same-origin check, a custom header and the CSRF token, then
 * refreshes the session's rights and checks the row's right. Refusals come back as JSON on /api
 * paths and on non-plain rows, and as short text on plain rows.
 */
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

// Header values are cut to 512 characters; a missing header yields "".
std::string header(const tRequest& req, std::string_view f) {
  const auto v = req[boost::beast::string_view(f.data(), f.size())];
  return std::string(std::string_view(v.data(), v.size()).substr(0, 512));
}

}  // namespace

// Rights are one '1' or '0' character each, 20 per block. Block 1, right 11 is character 31. A
// rights string shorter than that denies the right, and a negative block means the row needs no
// right.
bool hasRight(const tWebUser& u, int block, int right) {
  if (block < 0) return true;
  const size_t p = size_t(block) * 20 + size_t(right);
  return p < u.rights.size() && u.rights[p] == '1';
}

tWebRouter::tWebRouter(std::span<const std::span<const tWebRoute>> pages) {
  // Duplicates are found while the table is built, so a clash stops construction with a
  // logic_error instead of shadowing a row.
  for (const auto page : pages)
    for (const tWebRoute& r : page) {
      for (const tWebRoute& had : frows)
        // Prefix rows of one path differ by their checks of the rest
        // ("<id>/accept", "<id>/refuse").
        if (had.method == r.method && had.path == r.path && had.prefix == r.prefix)
          throw std::logic_error("web route given twice: " + std::string(http::to_string(r.method)) + " " +
                                 std::string(r.path));
      frows.push_back(r);
    }
}

// Exact rows win over prefix rows. Among prefix rows, the first in table order whose path starts
// the request and whose own check accepts the rest is used.
const tWebRoute* tWebRouter::find(http::verb method, std::string_view path) const {
  for (const tWebRoute& r : frows)
    if (!r.prefix && r.method == method && r.path == path) return &r;
  for (const tWebRoute& r : frows)
    if (r.prefix && r.method == method && path.starts_with(r.path) && r.prefix(path)) return &r;
  return nullptr;
}

std::string apiErrorJson(std::string_view code, std::string_view text) {
  return "{\"error\":" + jsonString(code) + ",\"text\":" + jsonString(text) + "}";
}

void tWebRouter::dispatch(tWebHost& host, tRequest& req, std::string path, const tPeer& peer, tRespond respond) const {
  const unsigned v = req.version();
  const bool api = path.starts_with(kApiPrefix);
  const tWebRoute* r = find(req.method(), path);
  const auto json = [&](http::status st, std::string body) {
    respond(makeResponse(st, v, std::move(body), "application/json"));
  };
  if (!r) {
    if (api) return json(http::status::not_found, apiErrorJson("not_found", "没有这个接口。"));
    return respond(makeResponse(http::status::not_found, v, "not found\n"));
  }
  // Plain rows get a text 401. API paths get the coded JSON; other rows get a bare
  // {"error":"login"}.
  const auto noLogin = [&] {
    if (r->plain) return respond(makeResponse(http::status::unauthorized, v, "login needed\n"));
    if (api) return json(http::status::unauthorized, apiErrorJson("login", "需要登录或令牌。"));
    json(http::status::unauthorized, "{\"error\":\"login\"}");
  };
  const auto noRight = [&](const tWebUser& u, std::string_view how) {
    logWarn("console: " + std::string(http::to_string(req.method())) + " " + logEscape(path, 96) + " refused for " +
            std::string(how) + "user \"" + logName(u.name) + "\" from " + peer.address + ": no right " +
            rightLogName(r->block, r->right));
    if (r->plain) return respond(makeResponse(http::status::forbidden, v, "no right\n"));
    json(http::status::forbidden, noRightJson(r->block, r->right));
  };
  // An API call with a token: the token stands for the session and its
  // checks. The token itself never reaches a log line.
  const std::string auth = header(req, "Authorization");
  // The Bearer path needs "Bearer " plus at least one more character. A row that needs no login is
  // handled at once, with no user and without checking the token.
  if (api && auth.size() > 7 && auth.compare(0, 7, "Bearer ") == 0) {
    if (!r->login) {
      tWebCall call{req, std::move(path), std::string(), peer.address, std::string(), std::move(respond), true};
      return r->handle(host, call);
    }
    tBearer b = host.bearer(std::string_view(auth).substr(7), peer.address);
    if (b.result == tBearer::Throttled) {
      auto res = makeResponse(http::status::too_many_requests, v,
                              apiErrorJson("throttled", "登录尝试过多，请稍后再试。"), "application/json");
      // Retry-After is the wait in whole seconds, rounded down, plus one. For example, a 2.5 s
      // wait gives 3.
      res.set(http::field::retry_after,
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(b.wait).count() + 1));
      return respond(std::move(res));
    }
    if (b.result != tBearer::Ok) return json(http::status::unauthorized, apiErrorJson("token", "令牌无效或已撤销。"));
    if (!hasRight(b.user, r->block, r->right)) return noRight(b.user, "the token of ");
    tWebCall call{req, std::move(path), b.user.name, peer.address, std::string(), std::move(respond), true};
    return r->handle(host, call);
  }
  std::string id;
  tWebSession* sess = host.findSession(req, &id);
  if (r->login && !sess) return noLogin();
  // The origin and CSRF checks apply only on the session path; token calls have already returned
  // above.
  if (r->change) {
    // Cross-site requests never change anything: same origin, and a header
    // a form cannot send (the CSRF token once logged in).
    if (!sameOrigin(header(req, "Origin"), header(req, "Sec-Fetch-Site"), header(req, "Host")) ||
        header(req, "X-Dozivo") != "1")
      return json(http::status::forbidden,
                  api ? apiErrorJson("origin", "跨站请求被拒绝。") : std::string("{\"error\":\"origin\"}"));
    // CSRF is compared only when a session exists and the row needs login, so rows open to
    // everyone still pass with the origin and header checks alone.
    if (sess && r->login && header(req, "X-CSRF-Token") != sess->csrf)
      return json(http::status::forbidden,
                  api ? apiErrorJson("csrf", "页面已过期，请重新载入。") : std::string("{\"error\":\"csrf\"}"));
  }
  // A saved change of rights reaches sessions already open.
  if (sess && !host.renewRights(*sess, id)) return noLogin();
  if (sess && !hasRight(sess->user, r->block, r->right)) return noRight(sess->user, "");
  // Calls without a session reach the handler with an empty user name and session id.
  tWebCall call{req,          std::move(path), sess ? sess->user.name : std::string(),
                peer.address, std::move(id),   std::move(respond)};
  r->handle(host, call);
}

}  // namespace dozivo::web
