#include "web/WebServer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "console/ConsoleModel.h"
#include "core/AppBase.h"
#include "net/LoginGate.h"
#include "web/HttpServer.h"
#include "web/WebAssets.h"
#include "web/WebHls.h"

namespace dozivo::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using tClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kCookie = "dozivo_session";
constexpr size_t kMaxSessions = 256;
constexpr size_t kMaxSessionsPerUser = 16;  // one user's logins never push out other operators
constexpr auto kSamplePeriod = std::chrono::seconds(2);
constexpr auto kPushDelay = std::chrono::milliseconds(150);  // coalesces bursts of changes
constexpr int kMaxDbQueued = 16;
// Password checks: one thread (they are slow on purpose), a queue bounded in
// total and per address (loginKey), so a few guessing addresses cannot fill
// it; addresses with nothing on record go first.
constexpr size_t kLoginThreads = 1;
constexpr size_t kMaxLoginsQueued = 256;
constexpr size_t kLoginsPerAddress = 2;
constexpr size_t kMaxControlFile = 64u << 20;

// 128 random bits as hex; empty when the generator fails.
std::string randomId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

// A name from the network, fit for one log line.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 64)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

std::string readSmallFile(const std::string& path, size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string s(cap, '\0');
  in.read(s.data(), std::streamsize(cap));
  s.resize(size_t(in.gcount()));
  return s;
}

std::string_view sv(boost::beast::string_view s) {
  return {s.data(), s.size()};
}
std::string header(const tRequest& req, http::field f) {
  return std::string(sv(req[f]).substr(0, 512));
}
std::string header(const tRequest& req, std::string_view f) {
  return std::string(sv(req[boost::beast::string_view(f.data(), f.size())]).substr(0, 512));
}

// The rights a console action needs; checked on the server for every
// request. Actions of later pages (settings, users, maps, exit) add rows.
struct tAction {
  http::verb method;
  std::string_view path;
  bool login;      // needs a console session
  bool change;     // changes state: same origin + CSRF token
  int block = -1;  // right needed (block, right); -1: none beyond login
  int right = -1;
};
constexpr tAction kActions[] = {
    {http::verb::get, "/api/me", true, false},
    {http::verb::post, "/api/login", false, true},
    {http::verb::post, "/api/logout", true, true},
    // The settings pages' actions are their own table (settingsRoutes).
    // Exit: confirmed by a second login in the request, whose group must
    // hold the exit right (block 0, right 1); checked in exitCommand.
    {http::verb::post, "/api/exit", true, true},
    // The waiting panel's "取消": ends the waiting period now; the
    // basic-settings right, as starting services is a settings matter.
    {http::verb::post, "/api/stage", true, true, 0, 0},
    // Users and groups: reading needs a login; saving groups the group right
    // (block 5, right 0), saving users the user right (block 5, right 1).
    {http::verb::get, "/api/users", true, false},
    {http::verb::post, "/api/groups", true, true, 5, 0},
    {http::verb::post, "/api/users", true, true, 5, 1},
    // Catalog cells: a settings matter (block 0, right 0); a channel's name
    // is a camera change (block 1, right 0).
    {http::verb::get, "/api/cells", true, false},
    {http::verb::post, "/api/cells", true, true, 0, 0},
    {http::verb::post, "/api/channel", true, true, 1, 0},
    // Maps: viewing needs a login; every change the map-edit right (block 3,
    // right 0).
    {http::verb::get, "/api/maps", true, false},
    {http::verb::get, "/api/maps/open", true, false},
    {http::verb::get, "/api/maps/bg", true, false},
    {http::verb::post, "/api/maps", true, true, 3, 0},
    {http::verb::post, "/api/maps/bg", true, true, 3, 0},
    {http::verb::post, "/api/maps/save", true, true, 3, 0},
    // "Sip级联" tab: the basic-settings right, as the node page.
    {http::verb::get, "/api/sip", true, false, 0, 0},
    {http::verb::post, "/api/sip", true, true, 0, 0},
    {http::verb::post, "/api/sip/delete", true, true, 0, 0},
    {http::verb::post, "/api/sip/echo", true, true, 0, 0},
    // "推目录": the catalog push and its progress, the same right.
    {http::verb::get, "/api/sip/push", true, false, 0, 0},
    {http::verb::post, "/api/sip/push", true, true, 0, 0},
    // "推送报警": a platform's test alarm, the same right.
    {http::verb::post, "/api/sip/alarm", true, true, 0, 0},
    // The running media sessions, the same right.
    {http::verb::get, "/api/sip/media", true, false, 0, 0},
    // "联动" tab: the linkage server's state, read-only.
    {http::verb::get, "/api/linkage", true, false},
};
constexpr auto kExitDelay = std::chrono::milliseconds(200);  // lets the answer leave first

}  // namespace

struct tWebServer::tImpl : tWebHost {
  explicit tImpl(tWebEnv e) : env(std::move(e)), sampleTimer(io), pushTimer(io), exitTimer(io), adminPages(env.admin) {}

  struct tSession {
    tWebUser user;
    std::string csrf;
    tClock::time_point lastSeen;
    std::map<std::string, std::any> data;  // what pages keep with the session
  };
  struct tSocket {
    std::weak_ptr<tWsConn> ws;
    std::string session;
  };

  tWebEnv env;
  bool loopbackOnly = false;  // console bound to loopback: Host must name it
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  asio::thread_pool dbPool{1};  // the worker: database calls
  std::atomic<int> dbQueued{0};
  tLoginPool loginGate{kLoginThreads, kMaxLoginsQueued, kLoginsPerAddress};  // password checks
  asio::steady_timer sampleTimer, pushTimer, exitTimer;
  bool exiting = false;
  bool pushArmed = false;
  std::atomic<bool> wakePosted{false};
  std::shared_ptr<tHttpServer> console, view;
  tWebAdmin adminPages;            // worker thread only
  std::unique_ptr<tWebLive> live;  // browsers' live sockets (console only)
  std::unique_ptr<tWebHls> hls;    // HLS of the same streams

  // io thread only.
  std::map<std::string, tSession> sessions;
  std::map<tWsConn*, tSocket> sockets;
  tLoginThrottle throttle;
  tStatusRates rates;
  tClock::time_point lastSample{};
  uint64_t sentVersion = UINT64_MAX;
  uint64_t loginsOk = 0, loginsFailed = 0, loginsBusy = 0;

  mutable std::mutex statusMu;
  tRDWinStatus status;

  // Viewing page: fixed once started.
  uint32_t clientPort = 0;
  std::shared_ptr<const std::string> controlFile;  // null: not there
  std::string lastPage;                            // io thread

  void startThread() {
    if (thread.joinable()) return;
    work.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }

  // ----- what the settings pages reach (tWebHost) ------------------------
  const tWebEnv& webEnv() const override { return env; }
  bool worker(std::function<std::function<void()>()> job) override {
    if (dbQueued.fetch_add(1) >= kMaxDbQueued) {
      dbQueued.fetch_sub(1);
      return false;
    }
    asio::post(dbPool, [this, job = std::move(job)] {
      std::function<void()> done = job();
      dbQueued.fetch_sub(1);
      if (done) asio::post(io, std::move(done));
    });
    return true;
  }
  std::map<std::string, std::any>* sessionData(const std::string& id) override {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : &it->second.data;
  }

  // ----- console ---------------------------------------------------------
  tSession* findSession(const tRequest& req) {
    const std::string id = cookieValue(header(req, http::field::cookie), kCookie);
    if (id.empty()) return nullptr;
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    const auto now = tClock::now();
    if (now - it->second.lastSeen > env.sessionIdle) {
      dropSession(id);
      return nullptr;
    }
    it->second.lastSeen = now;
    return &it->second;
  }

  // The one way a session ends (logout, expiry, eviction, its user gone):
  // its page sockets close and its live views end with it.
  void dropSession(const std::string& key) {
    const std::string id = key;  // key may be the table's own, erased below
    auto it = sessions.find(id);
    const std::string who = it == sessions.end() ? std::string() : printable(it->second.user.name);
    sessions.erase(id);
    for (auto& [p, s] : sockets)
      if (s.session == id)
        if (auto ws = s.ws.lock()) ws->close();
    endViews(id, who, "its session ended");
  }

  // Live sockets and the session's share of HLS producers end now.
  void endViews(const std::string& id, const std::string& who, std::string_view why) {
    const size_t views = live ? live->endOwner(id) : 0;
    const size_t streams = hls ? hls->endOwner(id) : 0;
    if (views || streams)
      AddLogText("console: " + who + ": " + std::to_string(views) + " live views and " + std::to_string(streams) +
                     " HLS streams ended: " + std::string(why),
                 true);
  }

  // io thread: after a save in the user manager.
  void recheckSessions() {
    if (!env.rightsNow) return;
    std::vector<std::string> gone;
    for (auto& [id, s] : sessions) {
      auto now = env.rightsNow(s.user.name);
      if (!now) {
        gone.push_back(id);
        continue;
      }
      s.user.rights = std::move(*now);
      if (!hasRight(s.user, 1, 10)) endViews(id, printable(s.user.name), "the live right was withdrawn");
    }
    for (const auto& id : gone) {
      AddLogText(
          "console: the session of " + printable(sessions[id].user.name) + " ended: the user or its group is gone",
          true);
      dropSession(id);
    }
  }

  // io thread: sessions nobody used for sessionIdle end now, not at their
  // next request, so what they opened does not outlive them. A session
  // whose page is open (its console socket) is in use, even when the
  // operator only watches live video: it stays seen.
  void expireSessions() {
    const auto now = tClock::now();
    for (const auto& [p, sock] : sockets) {
      auto it = sessions.find(sock.session);
      if (it != sessions.end() && !sock.ws.expired()) it->second.lastSeen = now;
    }
    std::vector<std::string> idle;
    for (const auto& [id, s] : sessions)
      if (now - s.lastSeen > env.sessionIdle) idle.push_back(id);
    for (const auto& id : idle) dropSession(id);
  }

  static bool hasRight(const tWebUser& u, int block, int right) {
    if (block < 0) return true;
    const size_t p = size_t(block) * 20 + size_t(right);
    return p < u.rights.size() && u.rights[p] == '1';
  }

  bool hostAllowed(const tRequest& req) const { return !loopbackOnly || loopbackHost(header(req, http::field::host)); }

  void onRequest(tRequest& req, const tPeer& peer, tRespond respond) {
    const unsigned v = req.version();
    if (!hostAllowed(req)) return respond(makeResponse(http::status::misdirected_request, v, "unknown host\n"));
    std::string target(sv(req.target()).substr(0, 1024));
    target = target.substr(0, target.find('?'));
    auto reply = [&](http::status st, std::string body, std::string_view type = "text/plain; charset=utf-8") {
      respond(makeResponse(st, v, std::move(body), type));
    };
    if (req.method() == http::verb::get || req.method() == http::verb::head) {
      if (target == "/metrics") return metrics(req, peer, respond);
      const tWebAsset* a = findAsset(target == "/" ? "/index.html" : target);
      if (a) {
        auto res = makeResponse(http::status::ok, v, std::string(a->body), a->type);
        res.set("Content-Security-Policy",
                "default-src 'self'; connect-src 'self'; img-src 'self' data:; media-src 'self' blob:; "
                "frame-ancestors 'none'");
        res.set("X-Frame-Options", "DENY");
        res.set("Referrer-Policy", "no-referrer");
        return respond(std::move(res));
      }
    }
    if (req.method() == http::verb::get && hls && target.rfind("/hls/", 0) == 0)
      return hlsRequest(req, target, std::move(respond));
    const tAction* act = nullptr;
    for (const auto& a : kActions)
      if (a.method == req.method() && a.path == target) act = &a;
    // The settings pages: their own rows, the same checks.
    const tWebRoute* route = nullptr;
    tAction routeAction{};
    if (!act)
      for (const auto& r : settingsRoutes())
        if (r.method == req.method() && r.path == target) {
          route = &r;
          routeAction = {r.method, r.path, true, r.change, r.block, r.right};
          act = &routeAction;
        }
    // The recording search and the TV-wall view: routes of their own, the same checks.
    if (!act)
      for (const auto routes : {recordRoutes(), wallRoutes()})
        for (const auto& r : routes)
          if (r.method == req.method() && r.path == target) {
            route = &r;
            routeAction = {r.method, r.path, true, r.change, r.block, r.right};
            act = &routeAction;
          }
    if (!act) return reply(http::status::not_found, "not found\n");
    tSession* sess = findSession(req);
    if (act->login && !sess) return reply(http::status::unauthorized, "{\"error\":\"login\"}", "application/json");
    if (act->change) {
      // Cross-site requests never change anything: same origin, and a header
      // a form cannot send (the CSRF token once logged in).
      if (!sameOrigin(header(req, http::field::origin), header(req, "Sec-Fetch-Site"),
                      header(req, http::field::host)) ||
          header(req, "X-Dozivo") != "1")
        return reply(http::status::forbidden, "{\"error\":\"origin\"}", "application/json");
      if (sess && act->login && header(req, "X-CSRF-Token") != sess->csrf)
        return reply(http::status::forbidden, "{\"error\":\"csrf\"}", "application/json");
    }
    if (sess && env.rightsNow) {
      auto now = env.rightsNow(sess->user.name);
      if (!now) {
        dropSession(cookieValue(header(req, http::field::cookie), kCookie));
        return reply(http::status::unauthorized, "{\"error\":\"login\"}", "application/json");
      }
      sess->user.rights = std::move(*now);
    }
    if (sess && !hasRight(sess->user, act->block, act->right))
      return reply(http::status::forbidden,
                   "{\"error\":\"right\",\"text\":" + jsonString("你没有该操作权限，请退出程序换身份重新登录。") + "}",
                   "application/json");
    if (target == "/api/me") return reply(http::status::ok, meJson(*sess), "application/json");
    if (target == "/api/logout") {
      const std::string id = cookieValue(header(req, http::field::cookie), kCookie);
      AddLogText("console: logout " + sess->user.name + " from " + peer.address, true);
      dropSession(id);
      auto res = makeResponse(http::status::ok, v, "{}", "application/json");
      res.set(http::field::set_cookie, std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
      return respond(std::move(res));
    }
    if (target == "/api/login") return login(req, peer, std::move(respond));
    if (route) {
      tWebCall call{req, sess->user.name, peer.address, cookieValue(header(req, http::field::cookie), kCookie),
                    std::move(respond)};
      return route->handle(*this, call);
    }
    if (target == "/api/exit") return exitCommand(req, *sess, peer, std::move(respond));
    if (isAdminPath(target)) return admin(req, *sess, peer, std::move(respond));
    if (target.rfind("/api/sip", 0) == 0) return sipRequest(req, target, *sess, peer, std::move(respond));
    if (target == "/api/linkage") {
      auto st = env.linkageState ? env.linkageState() : std::nullopt;
      return st ? reply(http::status::ok, linkageJson(*st), "application/json")
                : reply(http::status::not_found,
                        "{\"error\":\"linkage\",\"text\":" + jsonString("联动服务未运行。") + "}", "application/json");
    }
    if (target == "/api/stage") {
      if (!env.runStage || !env.runStage())
        return reply(http::status::conflict,
                     "{\"error\":\"stage\",\"text\":" + jsonString("第二阶段不在等待中。") + "}", "application/json");
      AddLogText("console: waiting cancelled by " + printable(sess->user.name) + " from " + peer.address, true);
      return reply(http::status::ok, "{}", "application/json");
    }
    reply(http::status::not_found, "not found\n");
  }

  std::string meJson(const tSession& s) const {
    return "{\"user\":" + jsonString(s.user.name) + ",\"csrf\":" + jsonString(s.csrf) +
           ",\"rights\":" + jsonString(s.user.rights) + "}";
  }

  static tResponse throttled(unsigned v, tClock::duration wait) {
    auto res = makeResponse(http::status::too_many_requests, v,
                            "{\"error\":\"throttled\",\"text\":" + jsonString("登录尝试过多，请稍后再试。") + "}",
                            "application/json");
    res.set(http::field::retry_after,
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count() + 1));
    return res;
  }

  // Queues the password check of a login or of the exit command on the
  // login gate (in turn by address, a share of kLoginsPerAddress each, in
  // the lanes of loginLane); `checked` gets the outcome back on the io
  // thread. Refusals
  // (throttled, the address's share in use, the queue full) are answered
  // here. The attempt counts for the throttle as soon as it is queued.
  using tChecked = std::function<void(std::optional<tWebUser> u, tRespond respond)>;
  void checkPassword(const tPeer& peer, std::string name, std::string pass, unsigned v, tRespond respond,
                     tChecked checked) {
    const std::string key = loginKey(peer.address);
    const auto now = tClock::now();
    const auto wait = throttle.wait(key, now);
    if (wait > tClock::duration::zero()) return respond(throttled(v, wait));
    if (!env.login)
      return respond(makeResponse(http::status::service_unavailable, v, "{\"error\":\"busy\"}", "application/json"));
    auto r = std::make_shared<tRespond>(std::move(respond));
    // The password check may be slow: on the gate's thread, answer back here.
    const bool queued = loginGate.post(
        key,
        [this, key, name = std::move(name), pass = std::move(pass), r, checked = std::move(checked)]() mutable {
          std::optional<tWebUser> u = env.login(name, pass);
          std::fill(pass.begin(), pass.end(), '\0');
          asio::post(io, [this, key, u = std::move(u), r, checked = std::move(checked)]() mutable {
            if (u)
              throttle.succeeded(key, tClock::now());
            else
              throttle.failed(key, tClock::now());
            checked(std::move(u), std::move(*r));
          });
        },
        loginLane(key, now));
    if (!queued) {
      // Counted, not logged line by line: a flood would fill the log.
      ++loginsBusy;
      if (loginGate.pending(key) >= kLoginsPerAddress) return (*r)(throttled(v, std::chrono::seconds(0)));
      return (*r)(makeResponse(http::status::service_unavailable, v, "{\"error\":\"busy\"}", "application/json"));
    }
    throttle.attempt(key, now);
  }

  // Whose check goes first: an address that logged in lately (unless it
  // is failing now), then one with nothing on record, then the rest.
  int loginLane(const std::string& key, tClock::time_point now) const {
    const int attempts = throttle.attempts(key, now);
    if (attempts < tLoginThrottle::kFree && throttle.trusted(key, now)) return 0;
    return attempts == 0 ? 1 : 2;
  }

  tResponse loginFailed(unsigned v) {
    ++loginsFailed;
    return makeResponse(http::status::unauthorized, v,
                        "{\"error\":\"login\",\"text\":" + jsonString("验证失败，检查用户名称及密码。") + "}",
                        "application/json");
  }

  void login(tRequest& req, const tPeer& peer, tRespond respond) {
    const unsigned v = req.version();
    auto form = parseForm(req.body());
    std::string name = form["user"].substr(0, 64), pass = form["pass"].substr(0, 64);
    checkPassword(peer, name, std::move(pass), v, std::move(respond),
                  [this, name, peer, v](std::optional<tWebUser> u, tRespond r) {
                    loggedIn(std::move(u), name, peer, v, std::move(r));
                  });
  }

  void loggedIn(std::optional<tWebUser> u, const std::string& name, const tPeer& peer, unsigned v, tRespond respond) {
    if (!u) {
      AddLogText("console: failed login for \"" + printable(name) + "\" from " + peer.address, true);
      return respond(loginFailed(v));
    }
    // A user keeps at most kMaxSessionsPerUser sessions: its own oldest goes.
    // Ended like a logout, so whatever hangs on the session ends too.
    std::vector<std::pair<tClock::time_point, std::string>> own;
    for (const auto& [id, s] : sessions)
      if (s.user.name == u->name) own.emplace_back(s.lastSeen, id);
    if (own.size() >= kMaxSessionsPerUser) {
      std::sort(own.begin(), own.end());
      for (size_t i = 0; i + kMaxSessionsPerUser <= own.size(); ++i) dropSession(own[i].second);
      AddLogText("console: " + printable(u->name) + " has " + std::to_string(kMaxSessionsPerUser) +
                 " sessions; the oldest ended");
    }
    // Idle sessions are gone already (expireSessions); the sessions of
    // other users are never pushed out.
    if (sessions.size() >= kMaxSessions) {
      AddLogText("console: login of " + printable(u->name) + " from " + peer.address +
                     " refused: " + std::to_string(kMaxSessions) + " sessions open",
                 true);
      return respond(makeResponse(http::status::service_unavailable, v,
                                  "{\"error\":\"sessions\",\"text\":" + jsonString("会话过多，请稍后再试。") + "}",
                                  "application/json"));
    }
    const std::string id = randomId(), csrf = randomId();
    if (id.empty() || csrf.empty())
      return respond(
          makeResponse(http::status::internal_server_error, v, "{\"error\":\"random\"}", "application/json"));
    ++loginsOk;
    AddLogText("console: login " + printable(u->name) + " from " + peer.address, true);
    auto& s = sessions[id];
    s.user = std::move(*u);
    s.csrf = csrf;
    s.lastSeen = tClock::now();
    auto res = makeResponse(http::status::ok, v, meJson(s), "application/json");
    res.set(http::field::set_cookie, std::string(kCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
    respond(std::move(res));
  }

  // "Sip级联" tab: list, add, delete on the worker (database), echo here.
  void sipRequest(tRequest& req, std::string_view target, const tSession& sess, const tPeer& peer, tRespond respond) {
    const unsigned v = req.version();
    const auto json = [v](http::status st, std::string body) {
      return makeResponse(st, v, std::move(body), "application/json");
    };
    const auto fail = [&](http::status st, const std::string& text) {
      respond(json(st, "{\"error\":\"sip\",\"text\":" + jsonString(text) + "}"));
    };
    if (!env.hasSip || !env.listSip) return fail(http::status::not_found, "SIP 级联模块不在此版本中。");
    const std::string who = printable(sess.user.name) + " from " + peer.address;
    auto form = parseForm(req.body());
    if (target == "/api/sip/echo") {
      const bool on = form["on"] == "1";
      if (env.setSipEcho) env.setSipEcho(on);
      AddLogText("console: SIP echo " + std::string(on ? "on" : "off") + " by " + who, true);
      return respond(json(http::status::ok, "{\"echo\":" + std::string(on ? "true" : "false") + "}"));
    }
    if (target == "/api/sip/media") {
      if (!env.sipMedia) return fail(http::status::not_found, "媒体会话不可用。");
      return respond(json(http::status::ok, sipMediaJson(env.sipMedia())));
    }
    if (target == "/api/sip/alarm") {
      if (!env.sipAlarm) return fail(http::status::not_found, "推送报警不可用。");
      std::vector<int32_t> one;
      if (!parseSipIds({{"ids", form["id"]}}, one) || one.size() != 1)
        return fail(http::status::bad_request, "请选择一个上级平台。");
      const std::string err = env.sipAlarm(one.front());
      AddLogText("console: test alarm to SIP platform row " + std::to_string(one.front()) +
                     (err.empty() ? " sent by " : " not sent (" + err + ") for ") + who,
                 true);
      if (!err.empty()) return fail(http::status::conflict, err);
      return respond(json(http::status::ok, "{\"sent\":true,\"text\":" + jsonString("测试报警已推送。") + "}"));
    }
    if (target == "/api/sip/push") {
      if (!env.pushCatalog || !env.sipPushState) return fail(http::status::not_found, "目录推送不可用。");
      std::string err;
      if (req.method() == http::verb::post) {
        int32_t index = -1;
        const std::string& id = form["id"];
        if (!id.empty()) {
          std::vector<int32_t> one;
          if (!parseSipIds({{"ids", id}}, one) || one.size() != 1)
            return fail(http::status::bad_request, "请选择一个上级平台。");
          index = one.front();
        }
        err = env.pushCatalog(index);
        const std::string to =
            index < 0 ? std::string("every SIP platform") : "SIP platform row " + std::to_string(index);
        AddLogText("console: catalog push to " + to + (err.empty() ? " started by " : " refused for ") + who, true);
      }
      const std::string extra = err.empty() ? "" : ",\"error\":\"push\",\"refused\":" + jsonString(err);
      return respond(
          json(err.empty() ? http::status::ok : http::status::conflict, sipPushJson(env.sipPushState(), extra)));
    }
    enum { kList, kAdd, kDelete } what = kList;
    dozivo::sip::tSipEntry entry;
    std::vector<int32_t> ids;
    if (req.method() == http::verb::post && target == "/api/sip") {
      what = kAdd;
      if (const std::string err = parseSipForm(form, entry); !err.empty()) return fail(http::status::bad_request, err);
    } else if (target == "/api/sip/delete") {
      what = kDelete;
      if (!parseSipIds(form, ids)) return fail(http::status::bad_request, "请选择要删除的上级平台。");
    }
    if (dbQueued.fetch_add(1) >= kMaxDbQueued || (what == kAdd && !env.addSip) || (what == kDelete && !env.deleteSip)) {
      dbQueued.fetch_sub(1);
      return respond(json(http::status::service_unavailable, "{\"error\":\"busy\"}"));
    }
    asio::post(dbPool, [this, what, entry = std::move(entry), ids = std::move(ids), who, v,
                        respond = std::move(respond)]() mutable {
      std::string err, note;
      if (what == kAdd) {
        err = env.addSip(entry);
        AddLogText("console: " + who + (err.empty() ? " added" : " could not add") + " SIP platform " +
                       printable(entry.name) + " " + printable(entry.ip) + ":" + std::to_string(entry.port),
                   true);
        note = "上级平台已添加，运行中的级联在下次启动时生效。";
      } else if (what == kDelete) {
        err = env.deleteSip(ids);
        std::string list;
        for (int32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
        AddLogText("console: " + who + (err.empty() ? " deleted" : " could not delete") + " SIP platform rows " + list,
                   true);
        note = "上级平台已删除，运行中的级联在下次启动时生效。";
      }
      auto rows = env.listSip();
      dbQueued.fetch_sub(1);
      http::status st = http::status::ok;
      std::string body;
      if (!err.empty()) {
        st = http::status::conflict;
        body = "{\"error\":\"db\",\"text\":" + jsonString(err) + "}";
      } else if (!rows) {
        st = http::status::internal_server_error;
        body = "{\"error\":\"db\",\"text\":" + jsonString("读取数据库失败。") + "}";
      } else {
        body = sipRowsJson(*rows, env.sipEcho && env.sipEcho(), note.empty() ? "" : ",\"text\":" + jsonString(note));
      }
      asio::post(io, [v, st, body = std::move(body), respond = std::move(respond)]() mutable {
        respond(makeResponse(st, v, std::move(body), "application/json"));
      });
    });
  }

  // The exit command: the user and password in the body are checked like a
  // login (same throttle, on the worker thread); a good one with the exit
  // right starts the shut-down shortly after the answer.
  void exitCommand(tRequest& req, const tSession& sess, const tPeer& peer, tRespond respond) {
    const unsigned v = req.version();
    auto form = parseForm(req.body());
    std::string name = form["user"].substr(0, 64), pass = form["pass"].substr(0, 64);
    if (!env.exit)
      return respond(makeResponse(http::status::service_unavailable, v, "{\"error\":\"busy\"}", "application/json"));
    AddLogText("console: btExitClick by " + printable(sess.user.name) + " from " + peer.address, true);
    checkPassword(
        peer, name, std::move(pass), v, std::move(respond),
        [this, name, peer, v](std::optional<tWebUser> u, tRespond r) {
          if (!u) {
            AddLogText("console: exit refused, failed login for \"" + printable(name) + "\" from " + peer.address,
                       true);
            return r(loginFailed(v));
          }
          if (!hasRight(*u, 0, 1))
            return r(makeResponse(
                http::status::forbidden, v,
                "{\"error\":\"right\",\"text\":" + jsonString("你没有该操作权限，请退出程序换身份重新登录。") + "}",
                "application/json"));
          AddLogText("console: exit confirmed by " + printable(u->name) + " from " + peer.address, true);
          r(makeResponse(http::status::ok, v, "{\"text\":" + jsonString("服务器正在退出。") + "}", "application/json"));
          if (exiting) return;
          exiting = true;
          exitTimer.expires_after(kExitDelay);
          exitTimer.async_wait([this](boost::system::error_code ec) {
            if (!ec) env.exit();
          });
        });
  }

  // Users, cells and maps pages: the right was checked above; the work runs
  // on the worker thread, the answer goes back here.
  void admin(tRequest& req, const tSession& sess, const tPeer& peer, tRespond respond) {
    const unsigned v = req.version();
    tAdminRequest a;
    a.post = req.method() == http::verb::post;
    const std::string full(sv(req.target()).substr(0, 1024));
    a.path = full.substr(0, full.find('?'));
    if (full.find('?') != std::string::npos) a.form = parseForm(full.substr(full.find('?') + 1));
    if (a.path == kMapPicturePath && a.post)
      a.body = std::move(req.body());
    else
      for (auto& [k, val] : parseForm(req.body())) a.form[k] = val;
    a.who = printable(sess.user.name) + " from " + peer.address;
    if (dbQueued.fetch_add(1) >= kMaxDbQueued) {
      dbQueued.fetch_sub(1);
      return respond(makeResponse(http::status::service_unavailable, v, "{\"error\":\"busy\"}", "application/json"));
    }
    asio::post(dbPool, [this, a = std::move(a), v, respond = std::move(respond)]() mutable {
      tAdminReply r = adminPages.handle(a);
      dbQueued.fetch_sub(1);
      asio::post(io, [v, r = std::move(r), respond = std::move(respond)]() mutable {
        auto res = makeResponse(http::status(r.status), v, std::move(r.body), r.type);
        res.set(http::field::cache_control, "no-store");
        respond(std::move(res));
      });
    });
  }

  // Bodies above the common limit: only a logged-in page's map picture.
  uint64_t bodyLimit(const tRequest& head) {
    const std::string_view t = sv(head.target());
    if (head.method() == http::verb::post && t.substr(0, t.find('?')) == kMapPicturePath && findSession(head))
      return kMaxMapPicture;
    return 0;
  }

  void metrics(const tRequest& req, const tPeer& peer, const tRespond& respond) {
    if (!isLoopback(peer.address) && !findSession(req))
      return respond(makeResponse(http::status::unauthorized, req.version(), "login needed\n"));
    std::vector<tMetric> m;
    if (env.metrics) m = env.metrics();
    const tRDWinStatus st = status;
    m.push_back({"dozivo_host_cpu_percent", "Processor use of the host, percent.", "gauge", {{"", st.fCpu}}});
    m.push_back({"dozivo_host_memory_percent", "Memory load of the host, percent.", "gauge", {{"", st.fMen}}});
    m.push_back({"dozivo_host_network_kibps",
                 "Network throughput of the first two interfaces, KiB/s.",
                 "gauge",
                 {{"direction=\"in\"", st.fnatint}, {"direction=\"out\"", st.fnatOut}}});
    if (live) {
      const auto& c = live->counters();
      m.push_back(
          {"dozivo_live_web_sockets", "Browsers' live sockets open.", "gauge", {{"", double(c.sockets.load())}}});
      m.push_back({"dozivo_live_web_fragments_total",
                   "fMP4 fragments sent to browsers.",
                   "counter",
                   {{"", double(c.fragments.load())}}});
    }
    m.push_back({"dozivo_console_sessions", "Logged-in console sessions.", "gauge", {{"", double(sessions.size())}}});
    m.push_back({"dozivo_console_logins_waiting",
                 "Console password checks waiting for their turn.",
                 "gauge",
                 {{"", double(loginGate.queued())}}});
    if (console)
      m.push_back({"dozivo_console_connections_shed_total",
                   "Idle console connections closed to make room.",
                   "counter",
                   {{"", double(console->shed())}}});
    m.push_back({"dozivo_console_logins_total",
                 "Console logins.",
                 "counter",
                 {{"result=\"ok\"", double(loginsOk)},
                  {"result=\"failed\"", double(loginsFailed)},
                  {"result=\"busy\"", double(loginsBusy)}}});
    respond(
        makeResponse(http::status::ok, req.version(), prometheusText(m), "text/plain; version=0.0.4; charset=utf-8"));
  }

  std::optional<std::string> onUpgrade(const tRequest& req, const tPeer&) {
    std::string target(sv(req.target()).substr(0, 64));
    if (target != "/ws" || !hostAllowed(req)) return std::nullopt;
    // A page of another site must not read the console through the socket.
    if (!sameOrigin(header(req, http::field::origin), header(req, "Sec-Fetch-Site"), header(req, http::field::host)))
      return std::nullopt;
    if (!findSession(req)) return std::nullopt;
    return cookieValue(header(req, http::field::cookie), kCookie);
  }

  // /hls/<VDID>/...: a logged-in session with the live right, as /live/.
  void hlsRequest(const tRequest& req, const std::string& target, tRespond respond) {
    const unsigned v = req.version();
    auto t = parseHlsTarget(target);
    if (!t) return respond(makeResponse(http::status::not_found, v, "not found\n"));
    tSession* sess = findSession(req);
    if (!sess) return respond(makeResponse(http::status::unauthorized, v, "login needed\n"));
    const std::string id = cookieValue(header(req, http::field::cookie), kCookie);
    if (env.rightsNow) {
      auto now = env.rightsNow(sess->user.name);
      if (!now) {
        dropSession(id);
        return respond(makeResponse(http::status::unauthorized, v, "login needed\n"));
      }
      sess->user.rights = std::move(*now);
    }
    if (!hasRight(sess->user, 1, 10)) return respond(makeResponse(http::status::forbidden, v, "no right\n"));
    hls->handle(*t, v, std::move(respond), id);
  }

  // /live/<VDID>: a logged-in page of this console with the live right
  // (block 1, right 10); anything else is left to onUpgrade (which refuses
  // it: 403).
  tTakeUpgrade liveTaker(const tRequest& req, const tPeer& peer) {
    auto target = parseLiveTarget(sv(req.target()).substr(0, 128));
    if (!target || !live || !hostAllowed(req)) return nullptr;
    if (!sameOrigin(header(req, http::field::origin), header(req, "Sec-Fetch-Site"), header(req, http::field::host)))
      return nullptr;
    tSession* sess = findSession(req);
    if (!sess) return nullptr;
    const std::string id = cookieValue(header(req, http::field::cookie), kCookie);
    if (env.rightsNow) {
      auto now = env.rightsNow(sess->user.name);
      if (!now) {
        dropSession(id);
        return nullptr;
      }
      sess->user.rights = std::move(*now);
    }
    if (!hasRight(sess->user, 1, 10)) {
      AddLogText("console: live view refused to " + printable(sess->user.name) + " (no right)");
      return nullptr;
    }
    return live->taker(std::move(*target), printable(sess->user.name) + " from " + peer.address, id);
  }

  void onWsOpen(const std::shared_ptr<tWsConn>& ws, const std::string& session) {
    if (!sessions.count(session)) return ws->close();
    sockets[ws.get()] = {ws, session};
    ws->sendLatest(stateMessage());
  }

  // ----- pushes ----------------------------------------------------------
  // Loop thread (the console model's subscriber): a wake-up, never a wait.
  void wake() {
    if (wakePosted.exchange(true)) return;
    asio::post(io, [this] {
      wakePosted = false;
      armPush();
    });
  }

  void armPush() {
    if (pushArmed) return;
    pushArmed = true;
    pushTimer.expires_after(kPushDelay);
    pushTimer.async_wait([this](boost::system::error_code ec) {
      pushArmed = false;
      if (!ec) push();
    });
  }

  void push() {
    if (sockets.empty()) return;
    auto msg = stateMessage();
    for (auto it = sockets.begin(); it != sockets.end();) {
      auto ws = it->second.ws.lock();
      if (!ws) {
        it = sockets.erase(it);
        continue;
      }
      ws->sendLatest(msg);
      ++it;
    }
  }

  // The whole state the page shows; one copy is shared by every page.
  std::shared_ptr<const std::string> stateMessage() {
    std::string j = "{\"type\":\"state\",\"title\":" + jsonString("中心服务器");
    j += ",\"start\":" + jsonString(env.startTime);
    const tRDWinStatus st = status;
    j += ",\"status\":{\"cpu\":" + std::to_string(st.fCpu) + ",\"mem\":" + std::to_string(st.fMen) +
         ",\"rx\":" + std::to_string(st.fnatint) + ",\"tx\":" + std::to_string(st.fnatOut) + "}";
    static constexpr const char* kStage[] = {"starting", "waiting", "done", "nonode"};
    j += ",\"stage\":\"" + std::string(kStage[int(env.stage ? env.stage() : tStageState::Done)]) + "\"";
    j += ",\"sip\":" + sipStateJson(env.hasSip, env.sipEcho && env.sipEcho(), env.console);
    if (env.wall.view) j += ",\"wall\":" + wallJson(env.wall.view());
    if (env.console) {
      j += ",\"version\":" + std::to_string(env.console->version());
      j += ",\"cam\":" + treeJson(env.console->camTree());
      j += ",\"in\":" + treeJson(env.console->inTree());
      j += ",\"out\":" + treeJson(env.console->outTree());
      j += ",\"logSerial\":" + std::to_string(env.console->logSerial());
      j += ",\"log\":[";
      bool first = true;
      for (const auto& l : env.console->logBox()) {
        if (!first) j += ',';
        first = false;
        j += jsonString(l);
      }
      j += "],\"notes\":[";
      first = true;
      for (const auto& n : env.console->notifications()) {
        if (!first) j += ',';
        first = false;
        j += jsonString(n);
      }
      j += "]";
    }
    j += "}";
    return std::make_shared<const std::string>(std::move(j));
  }

  // ----- status sampler --------------------------------------------------
  void sample() {
    const auto now = tClock::now();
    const double secs =
        lastSample == tClock::time_point{} ? 0.0 : std::chrono::duration<double>(now - lastSample).count();
    lastSample = now;
    rates.sample(parseProcStat(readSmallFile(env.procDir + "/stat", 64 * 1024)),
                 parseMemLoad(readSmallFile(env.procDir + "/meminfo", 64 * 1024)),
                 parseNetDev(readSmallFile(env.procDir + "/net/dev", 64 * 1024)), secs);
    {
      std::lock_guard lk(statusMu);
      status = rates.getRDWinStatus();
    }
    armPush();
    expireSessions();
    if (hls) hls->sweep();
    sampleTimer.expires_after(kSamplePeriod);
    sampleTimer.async_wait([this](boost::system::error_code ec) {
      if (!ec) sample();
    });
  }

  // ----- viewing page ------------------------------------------------------
  void onViewRequest(tRequest& req, const tPeer&, tRespond respond) {
    const unsigned v = req.version();
    if (req.method() != http::verb::get)
      return respond(makeResponse(http::status::method_not_allowed, v, "method not allowed\n"));
    switch (viewTarget(sv(req.target()))) {
      case tViewTarget::Page: {
        const std::string host(sv(req[http::field::host]).substr(0, 300));
        if (hostAddress(host).empty()) {
          // No address to name: the previous page, as before.
          if (lastPage.empty()) return respond(makeResponse(http::status::bad_request, v, "bad host\n"));
          return respond(makeResponse(http::status::ok, v, lastPage, "text/html"));
        }
        if (!validHost(host)) return respond(makeResponse(http::status::bad_request, v, "bad host\n"));
        lastPage = viewingPage(host, clientPort);
        return respond(makeResponse(http::status::ok, v, lastPage, "text/html"));
      }
      case tViewTarget::Control:
        if (controlFile) return respond(makeResponse(http::status::ok, v, *controlFile, "application/octet-stream"));
        [[fallthrough]];
      case tViewTarget::Other:
        return respond(makeResponse(http::status::not_found, v, "not found\n"));
    }
  }
};

tWebServer::tWebServer(tWebEnv env) : f(std::make_unique<tImpl>(std::move(env))) {}

tWebServer::~tWebServer() {
  stop();
}

bool tWebServer::startConsole() {
  const tWebConfig& c = f->env.config;
  if (c.ConsolePort == 0) {
    AddLogText("console: ConsolePort = 0, no console");
    return true;
  }
  boost::system::error_code ec;
  auto addr = c.ConsoleBind.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                    : asio::ip::make_address(c.ConsoleBind, ec);
  if (ec) {
    AddLogText("console: ConsoleBind \"" + c.ConsoleBind + "\" is not an address; no console", true);
    return false;
  }
  tHttpHandlers h;
  tImpl* p = f.get();
  h.onRequest = [p](tRequest& req, const tPeer& peer, tRespond r) { p->onRequest(req, peer, std::move(r)); };
  h.onUpgrade = [p](const tRequest& req, const tPeer& peer) { return p->onUpgrade(req, peer); };
  h.onWsOpen = [p](const std::shared_ptr<tWsConn>& ws, const std::string& tag) { p->onWsOpen(ws, tag); };
  h.onWsClose = [p](tWsConn* ws) { p->sockets.erase(ws); };
  if (f->env.attachLive) {
    f->live = std::make_unique<tWebLive>(f->io, f->env.attachLive, f->env.liveQueueBytes);
    h.onTakeUpgrade = [p](const tRequest& req, const tPeer& peer) { return p->liveTaker(req, peer); };
    f->hls = std::make_unique<tWebHls>(f->io, f->env.attachLive);
  }
  h.bodyLimit = [p](const tRequest& head) { return p->bodyLimit(head); };
  f->loopbackOnly = addr.is_loopback();
  tHttpLimits lim;
  lim.maxUploadBody = kMaxMapPicture;
  if (f->live) {
    // A page with a 3x3 live panel holds nine live sockets besides its own.
    lim.maxPerAddress = 32;
    lim.maxConnections = 128;
    lim.reservedForNew = 16;
  }
  f->console = std::make_shared<tHttpServer>(f->io, lim, std::move(h));
  std::string err;
  if (!f->console->listen(tcp::endpoint(addr, uint16_t(c.ConsolePort)), &err)) {
    AddLogText("console: cannot listen on " + c.ConsoleBind + ":" + std::to_string(c.ConsolePort) + ": " + err, true);
    f->console.reset();
    return false;
  }
  fconsolePort = f->console->port();
  const std::string url = "http://" + (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" +
                          std::to_string(fconsolePort.load()) + "/";
  AddLogText("console: " + url, true);
  if (!addr.is_loopback())
    AddLogText("console: warning: served off loopback without TLS (" + addr.to_string() +
                   "); passwords cross the network in clear text; prefer an SSH tunnel",
               true);
  if (f->env.console) f->env.console->setOnChange([p] { p->wake(); });
  asio::post(f->io, [p] { p->sample(); });
  f->startThread();
  return true;
}

bool tWebServer::startViewPage(uint16_t webPort, uint32_t clientPort, const std::string& controlFile) {
  f->clientPort = clientPort;
  std::error_code fec;
  const auto size = std::filesystem::file_size(controlFile, fec);
  if (!fec && size <= kMaxControlFile)
    f->controlFile = std::make_shared<const std::string>(readSmallFile(controlFile, size_t(size)));
  else
    AddLogText("web page: control file " + controlFile + " not there; the page is served without it");
  tHttpHandlers h;
  tImpl* p = f.get();
  h.onRequest = [p](tRequest& req, const tPeer& peer, tRespond r) { p->onViewRequest(req, peer, std::move(r)); };
  tHttpLimits lim;
  lim.maxBody = 0;
  f->view = std::make_shared<tHttpServer>(f->io, lim, std::move(h));
  std::string err;
  if (!f->view->listen(tcp::endpoint(asio::ip::address_v4::any(), webPort), &err)) {
    AddLogText("端口：" + std::to_string(webPort) + "被占用。", true);
    f->view.reset();
    return false;
  }
  fviewPort = f->view->port();
  AddLogText("web page: port " + std::to_string(fviewPort.load()));
  f->startThread();
  return true;
}

void tWebServer::stop() {
  if (!f) return;
  if (f->env.console) f->env.console->setOnChange({});
  f->loginGate.stop();
  f->dbPool.join();
  if (f->thread.joinable()) {
    asio::post(f->io, [p = f.get()] {
      if (p->console) p->console->stop();
      if (p->view) p->view->stop();
      p->sampleTimer.cancel();
      p->pushTimer.cancel();
      p->exitTimer.cancel();
      if (p->live) p->live->stop();
      if (p->hls) p->hls->stop();
      for (auto& [ws, s] : p->sockets)
        if (auto c = s.ws.lock()) c->close();
    });
    f->work.reset();
    // Connections still open end with the context.
    asio::post(f->io, [p = f.get()] { p->io.stop(); });
    f->thread.join();
  }
  f->console.reset();
  f->view.reset();
}

void tWebServer::wake() {
  f->wake();
}

void tWebServer::rightsChanged() {
  asio::post(f->io, [p = f.get()] { p->recheckSessions(); });
}

tRDWinStatus tWebServer::status() const {
  std::lock_guard lk(f->statusMu);
  return f->status;
}

}  // namespace dozivo::web
