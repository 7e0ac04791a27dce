// The console's one route table. Every page file gives its rows (method,
// path, login, state change, right, handler); the server joins them once at
// start. The router checks a request against its row in one place, before
// any handler runs: a session when the row needs one, same origin and the
// CSRF token when it changes state, the session's rights as the user
// manager holds them now, and the row's right.
//
// The rows under /api/v1/ are the API for scripts (WebApi.h). They also take
// "Authorization: Bearer <token>" (ApiTokens.h) in place of a session: the
// token's user with the rights it holds at this call; no origin, X-Dozivo or
// CSRF check, as a cross-site page cannot set that header. A bad token counts
// in the login back-off of its address. Their refusals are JSON
// {"error": code, "text": message}. Other rows never look at the header.
//
// Threads: the web io thread only.
#pragma once

#include <any>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ports/ConsoleUsersPort.h"
#include "web/HttpServer.h"

namespace dozivo::web {

struct tWebEnv;
class tWebAdmin;
class tWebHls;
class tApiTokens;

// A successful console login: the name and the group's rights text, one
// '0'/'1' per right.
using tWebUser = ports::tConsoleUser;
// Whether the rights text grants right `right` of block `block` (20 rights a
// block); block -1 needs nothing.
bool hasRight(const tWebUser& u, int block, int right);

// The paths of the API for scripts.
inline constexpr std::string_view kApiPrefix = "/api/v1/";
// {"error": code, "text": text}, the API's refusal.
std::string apiErrorJson(std::string_view code, std::string_view text);

// What an API token's check found (tWebHost::bearer).
struct tBearer {
  enum tResult { Refused, Ok, Throttled } result = Refused;
  tWebUser user;                               // Ok: the token's user with the rights it holds now
  std::chrono::steady_clock::duration wait{};  // Throttled: before the next try
};

// A console session as the router and the pages see it.
struct tWebSession {
  tWebUser user;
  std::string csrf;
};

// What the web server gives the router and the pages' routes.
class tWebHost {
 public:
  virtual ~tWebHost() = default;
  virtual const tWebEnv& webEnv() const = 0;
  // Runs job on the web worker; the function it returns then runs on the
  // io thread. False (nothing runs) when too many jobs wait.
  virtual bool worker(std::function<std::function<void()>()> job) = 0;
  // The same for jobs that wait seconds on the network (camera tests, ONVIF
  // searches), so they never hold the database calls of other pages up.
  virtual bool slowWorker(std::function<std::function<void()>()> job) { return worker(std::move(job)); }
  // io thread: values a page keeps with a browser session (null when the
  // session has ended meanwhile).
  virtual std::map<std::string, std::any>* sessionData(const std::string& sessionId) = 0;
  // io thread: the session the request's cookie names, null when none (an
  // idle one ends here); a session found counts as used now. *id gets the
  // cookie's session key either way.
  virtual tWebSession* findSession(const tRequest& req, std::string* id) = 0;
  // io thread: s takes its user's rights as the user manager holds them
  // now; false when the user or its group is gone (the session has ended).
  virtual bool renewRights(tWebSession& s, const std::string& id) = 0;
  // The users, cells and maps pages (worker thread only).
  virtual tWebAdmin& adminPages() = 0;
  // io thread: the HLS producers; null without live video.
  virtual tWebHls* hls() = 0;
  // io thread: something saved for the next start may have changed (the
  // "等待重启" badge is worked out again on the worker, after what is
  // queued there now).
  virtual void settingsSaved() {}
  // io thread: the user an API token acts for (peer: the caller's address,
  // for the back-off). Refused without a token store.
  virtual tBearer bearer(std::string_view token, const std::string& peer) {
    (void)token, (void)peer;
    return {};
  }
  // The API tokens (null: none kept).
  virtual tApiTokens* apiTokens() { return nullptr; }
};

// One call of a route, after its row's checks passed.
struct tWebCall {
  tRequest& req;
  std::string path;       // the target without its query
  std::string user;       // console user ("" without a session), for the log
  std::string peer;       // peer address, for the log
  std::string sessionId;  // the cookie's session key, for sessionData(); "" for a token
  tRespond respond;       // exactly once
  bool token = false;     // called with an API token, not a session
};

using tWebHandler = void (*)(tWebHost& host, tWebCall& call);

struct tWebRoute {
  boost::beast::http::verb method;
  std::string_view path;  // the whole path; a prefix row: its beginning
  bool login;             // needs a console session
  bool change;            // changes state: same origin, X-Dozivo and the CSRF token
  int block = -1;         // right needed (block, right); -1: none beyond login
  int right = -1;
  tWebHandler handle = nullptr;
  // Set: a prefix row; whether the whole path names something (a path it
  // refuses is not found, before any other check).
  bool (*prefix)(std::string_view path) = nullptr;
  // Refusals as plain text ("login needed", "no right") for players rather
  // than the pages' JSON.
  bool plain = false;
};

class tWebRouter {
 public:
  // Joins the pages' rows; a method and path given twice is a fault of the
  // build: std::logic_error naming it.
  explicit tWebRouter(std::span<const std::span<const tWebRoute>> pages);

  // The row of a request: the exact path first, then the prefix rows.
  // Null: not found.
  const tWebRoute* find(boost::beast::http::verb method, std::string_view path) const;
  // io thread: checks the request against its row and runs the row's
  // handler, or answers the refusal (404 not found, 401 login, 403 origin,
  // CSRF token or right). path: the target without its query.
  void dispatch(tWebHost& host, tRequest& req, std::string path, const tPeer& peer, tRespond respond) const;

  std::span<const tWebRoute> rows() const { return frows; }

 private:
  std::vector<tWebRoute> frows;
};

}  // namespace dozivo::web
