#include "web/WebServer.h"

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
#include "core/Metric.h"
#include "core/UserMan.h"
#include "net/LoginGate.h"
#include "web/ApiTokens.h"
#include "web/HttpServer.h"
#include "web/WebApi.h"
#include "web/WebAssets.h"
#include "web/WebHls.h"
#include "web/WebLog.h"
#include "web/WebText.h"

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

constexpr auto kExitDelay = std::chrono::milliseconds(200);  // lets the answer leave first

}  // namespace

struct tWebServer::tImpl : tWebHost {
  explicit tImpl(tWebEnv e)
      : env(std::move(e)),
        router(routePages(bool(env.attachLive))),
        sampleTimer(io),
        pushTimer(io),
        exitTimer(io),
        admin(env.admin),
        tokens(env.admin.db ? &env.admin.db->conn() : nullptr) {}

  struct tSession : tWebSession {
    tClock::time_point lastSeen;
    std::map<std::string, std::any> data;  // what pages keep with the session
  };
  struct tSocket {
    std::weak_ptr<tWsConn> ws;
    std::string session;
  };

  tWebEnv env;
  const tWebRouter router;    // the console's routes
  bool loopbackOnly = false;  // console bound to loopback: Host must name it
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  asio::thread_pool dbPool{1};    // the worker: database calls
  asio::thread_pool slowPool{2};  // jobs that wait on the network (slowWorker)
  std::atomic<int> dbQueued{0};
  tLoginPool loginGate{kLoginThreads, kMaxLoginsQueued, kLoginsPerAddress};  // password checks
  asio::steady_timer sampleTimer, pushTimer, exitTimer;
  bool exiting = false;
  bool pushArmed = false;
  std::atomic<bool> wakePosted{false};
  std::shared_ptr<tHttpServer> console, view;
  tWebAdmin admin;                        // worker thread only
  tApiTokens tokens;                      // API tokens (ApiTokens.h)
  bool tokensFlushQueued = false;         // io thread
  std::unique_ptr<tWebLive> live;         // browsers' live sockets (console only)
  std::unique_ptr<tWebLive> replays;      // browsers' replay sockets (console only)
  std::unique_ptr<tWebHls> hlsProducers;  // HLS of the same streams

  // io thread only.
  std::map<std::string, tSession> sessions;
  std::map<tWsConn*, tSocket> sockets;
  tLoginThrottle throttle;
  tStatusRates rates;
  tClock::time_point lastSample{};
  uint64_t samples = 0;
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
  bool slowWorker(std::function<std::function<void()>()> job) override {
    asio::post(slowPool, [this, job = std::move(job)] {
      std::function<void()> done = job();
      if (done) asio::post(io, std::move(done));
    });
    return true;
  }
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
  tWebSession* findSession(const tRequest& req, std::string* id) override {
    *id = cookieValue(header(req, http::field::cookie), kCookie);
    return findSession(req);
  }
  bool renewRights(tWebSession& s, const std::string& id) override {
    if (!env.rights) return true;
    auto now = env.rights->rightsNow(s.user.name);
    if (!now) {
      dropSession(id);
      return false;
    }
    s.user.rights = std::move(*now);
    return true;
  }
  tWebAdmin& adminPages() override { return admin; }
  tApiTokens* apiTokens() override { return &tokens; }

  // An API token: counted like a console login of its address (a bad one
  // fails it); its user's rights are read now, so a right withdrawn or a
  // user deleted stops the token at once.
  tBearer bearer(std::string_view token, const std::string& peer) override {
    const std::string key = loginKey(peer);
    const auto now = tClock::now();
    tBearer b;
    if (const auto wait = throttle.wait(key, now); wait > tClock::duration::zero()) {
      b.result = tBearer::Throttled;
      b.wait = wait;
      return b;
    }
    auto user = tokens.check(token);
    std::optional<std::string> rights;
    if (user) rights = env.rights ? env.rights->rightsNow(*user) : std::optional<std::string>(std::string(256, '0'));
    if (!user || !rights) {
      throttle.attempt(key, now);
      throttle.failed(key, now);
      // One line per refusal is bounded by the back-off; never the token.
      logWarn("console: API token refused from " + peer + (user ? " (its user is gone)" : ""));
      return b;
    }
    b.result = tBearer::Ok;
    b.user = {*user, std::move(*rights)};
    if (!tokensFlushQueued && tokens.dirty())
      tokensFlushQueued = worker([this]() -> std::function<void()> {
        tokens.flushUsed();
        return [this] { tokensFlushQueued = false; };
      });
    return b;
  }

  tWebHls* hls() override { return hlsProducers.get(); }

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
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): key may be the table's own, erased below
    const std::string id = key;
    auto it = sessions.find(id);
    const std::string who = it == sessions.end() ? std::string() : logName(it->second.user.name);
    sessions.erase(id);
    for (auto& [p, s] : sockets)
      if (s.session == id)
        if (auto ws = s.ws.lock()) ws->close();
    endViews(id, who, "its session ended");
  }

  // Live sockets and the session's share of HLS producers end now.
  // Replays too unless only the live right went (they need the playback right).
  void endViews(const std::string& id, const std::string& who, std::string_view why, bool withReplays = true) {
    const size_t views = (live ? live->endOwner(id) : 0) + (replays && withReplays ? replays->endOwner(id) : 0);
    const size_t streams = hlsProducers ? hlsProducers->endOwner(id) : 0;
    if (views || streams)
      logInfo("console: " + who + ": " + std::to_string(views) + " live views and " + std::to_string(streams) +
                  " HLS streams ended: " + std::string(why),
              true);
  }

  // io thread: after a save in the user manager.
  void recheckSessions() {
    if (!env.rights) return;
    std::vector<std::string> gone;
    for (auto& [id, s] : sessions) {
      auto now = env.rights->rightsNow(s.user.name);
      if (!now) {
        gone.push_back(id);
        continue;
      }
      s.user.rights = std::move(*now);
      if (!hasRight(s.user, 1, 10)) endViews(id, logName(s.user.name), "the live right was withdrawn", false);
      if (replays && !hasRight(s.user, 1, 11))
        if (const size_t n = replays->endOwner(id))
          logInfo("console: " + logName(s.user.name) + ": " + std::to_string(n) +
                      " replays ended: the playback right was withdrawn",
                  true);
    }
    for (const auto& id : gone) {
      logInfo("console: the session of " + logName(sessions[id].user.name) + " ended: the user or its group is gone",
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

  bool hostAllowed(const tRequest& req) const { return !loopbackOnly || loopbackHost(header(req, http::field::host)); }

  void onRequest(tRequest& req, const tPeer& peer, tRespond respond) {
    const unsigned v = req.version();
    if (!hostAllowed(req)) return respond(makeResponse(http::status::misdirected_request, v, "unknown host\n"));
    std::string target(sv(req.target()).substr(0, 1024));
    target = target.substr(0, target.find('?'));
    // The page's files and /metrics come before the routes.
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
    router.dispatch(*this, req, std::move(target), peer, std::move(respond));
  }

  // ----- the session's routes: who is logged in, login, logout, exit and
  // the waiting panel's "取消" --------------------------------------------
  static std::span<const tWebRoute> sessionRoutes() {
    static constexpr auto get = http::verb::get, post = http::verb::post;
    static const tWebRoute routes[] = {
        {get, "/api/me", true, false, -1, -1, [](tWebHost& h, tWebCall& c) { static_cast<tImpl&>(h).me(c); }},
        {post, "/api/login", false, true, -1, -1, [](tWebHost& h, tWebCall& c) { static_cast<tImpl&>(h).login(c); }},
        {post, "/api/logout", true, true, -1, -1, [](tWebHost& h, tWebCall& c) { static_cast<tImpl&>(h).logout(c); }},
        // Exit: confirmed by a second login in the request, whose group must
        // hold the exit right (block 0, right 1); checked in exitCommand.
        {post, "/api/exit", true, true, -1, -1,
         [](tWebHost& h, tWebCall& c) { static_cast<tImpl&>(h).exitCommand(c); }},
        // Restart: the restart right (block 0, right 2); the page confirms.
        {post, "/api/restart", true, true, 0, 2,
         [](tWebHost& h, tWebCall& c) { static_cast<tImpl&>(h).restartCommand(c); }},
        // Ends the waiting period now; the basic-settings right, as starting
        // services is a settings matter.
        {post, "/api/stage", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { static_cast<tImpl&>(h).stageNow(c); }},
    };
    return routes;
  }

  void me(tWebCall& call) {
    call.respond(
        makeResponse(http::status::ok, call.req.version(), meJson(sessions.at(call.sessionId)), "application/json"));
  }

  void logout(tWebCall& call) {
    logInfo("console: logout " + call.user + " from " + call.peer, true);
    dropSession(call.sessionId);
    auto res = makeResponse(http::status::ok, call.req.version(), "{}", "application/json");
    res.set(http::field::set_cookie, std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    call.respond(std::move(res));
  }

  void stageNow(tWebCall& call) {
    const unsigned v = call.req.version();
    if (!env.process || !env.process->runStage())
      return call.respond(makeResponse(http::status::conflict, v,
                                       "{\"error\":\"stage\",\"text\":" + jsonString("第二阶段不在等待中。") + "}",
                                       "application/json"));
    logInfo("console: waiting cancelled by " + logName(call.user) + " from " + call.peer, true);
    call.respond(makeResponse(http::status::ok, v, "{}", "application/json"));
  }

  std::string meJson(const tSession& s) const {
    return "{\"user\":" + jsonString(s.user.name) + ",\"csrf\":" + jsonString(s.csrf) +
           ",\"rights\":" + jsonString(s.user.rights) + ",\"blocks\":" + rightsTreeJson() + "}";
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
          const auto t0 = std::chrono::steady_clock::now();
          std::optional<tWebUser> u = env.login->login(name, pass);
          loginCheckHistogram(tLoginPort::Console).observe(std::chrono::steady_clock::now() - t0);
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

  void login(tWebCall& call) {
    const unsigned v = call.req.version();
    const tPeer peer{call.peer};
    auto form = parseForm(call.req.body());
    std::string name = form["user"].substr(0, 64), pass = form["pass"].substr(0, 64);
    checkPassword(peer, name, std::move(pass), v, std::move(call.respond),
                  [this, name, peer, v](std::optional<tWebUser> u, const tRespond& r) {
                    loggedIn(std::move(u), name, peer, v, r);
                  });
  }

  void loggedIn(std::optional<tWebUser> u, const std::string& name, const tPeer& peer, unsigned v,
                const tRespond& respond) {
    if (!u) {
      logWarn("console: failed login for \"" + logName(name) + "\" from " + peer.address, true);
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
      logWarn("console: " + logName(u->name) + " has " + std::to_string(kMaxSessionsPerUser) +
              " sessions; the oldest ended");
    }
    // Idle sessions are gone already (expireSessions); the sessions of
    // other users are never pushed out.
    if (sessions.size() >= kMaxSessions) {
      logWarn("console: login of " + logName(u->name) + " from " + peer.address +
                  " refused: " + std::to_string(kMaxSessions) + " sessions open",
              true);
      return respond(makeResponse(http::status::service_unavailable, v,
                                  "{\"error\":\"sessions\",\"text\":" + jsonString("会话过多，请稍后再试。") + "}",
                                  "application/json"));
    }
    const std::string id = randomHex(16), csrf = randomHex(16);
    if (id.empty() || csrf.empty())
      return respond(
          makeResponse(http::status::internal_server_error, v, "{\"error\":\"random\"}", "application/json"));
    ++loginsOk;
    logInfo("console: login " + logName(u->name) + " from " + peer.address, true);
    auto& s = sessions[id];
    s.user = std::move(*u);
    s.csrf = csrf;
    s.lastSeen = tClock::now();
    auto res = makeResponse(http::status::ok, v, meJson(s), "application/json");
    res.set(http::field::set_cookie, std::string(kCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
    respond(std::move(res));
  }

  // The exit command: the user and password in the body are checked like a
  // login (same throttle, on the worker thread); a good one with the exit
  // right starts the shut-down shortly after the answer.
  void exitCommand(tWebCall& call) {
    const unsigned v = call.req.version();
    const tPeer peer{call.peer};
    auto form = parseForm(call.req.body());
    std::string name = form["user"].substr(0, 64), pass = form["pass"].substr(0, 64);
    if (!env.process)
      return call.respond(
          makeResponse(http::status::service_unavailable, v, "{\"error\":\"busy\"}", "application/json"));
    logInfo("console: btExitClick by " + logName(call.user) + " from " + peer.address, true);
    checkPassword(
        peer, name, std::move(pass), v, std::move(call.respond),
        [this, name, peer, v](std::optional<tWebUser> u, const tRespond& r) {
          if (!u) {
            logWarn("console: exit refused, failed login for \"" + logName(name) + "\" from " + peer.address, true);
            return r(loginFailed(v));
          }
          if (!hasRight(*u, 0, 1))
            return r(makeResponse(http::status::forbidden, v, noRightJson(0, 1), "application/json"));
          logInfo("console: exit confirmed by " + logName(u->name) + " from " + peer.address, true);
          r(makeResponse(http::status::ok, v, "{\"text\":" + jsonString("服务器正在退出。") + "}", "application/json"));
          if (exiting) return;
          exiting = true;
          exitTimer.expires_after(kExitDelay);
          exitTimer.async_wait([this](boost::system::error_code ec) {
            if (!ec) env.process->exit();
          });
        });
  }

  // "重启服务": the orderly stop, then the program again in this process.
  // The sessions cross the restart (handOver), so the pages reconnect by
  // themselves and show the new start time.
  void restartCommand(tWebCall& call) {
    const unsigned v = call.req.version();
    if (!env.process)
      return call.respond(
          makeResponse(http::status::service_unavailable, v, "{\"error\":\"busy\"}", "application/json"));
    if (exiting)
      return call.respond(makeResponse(http::status::conflict, v,
                                       "{\"error\":\"busy\",\"text\":" + jsonString("服务器正在退出或重启。") + "}",
                                       "application/json"));
    AddLogText("console: restart by " + logName(call.user) + " from " + call.peer, true);
    call.respond(
        makeResponse(http::status::ok, v, "{\"text\":" + jsonString("服务器正在重启。") + "}", "application/json"));
    exiting = true;
    exitTimer.expires_after(kExitDelay);
    exitTimer.async_wait([this](boost::system::error_code ec) {
      if (!ec) env.process->restart();
    });
  }

  // Before the io thread runs: the sessions of the image before a restart,
  // with the rights their users hold now (a user gone meanwhile: none).
  void takeSessions(const std::string& text) {
    size_t kept = 0;
    for (auto& h : parseHandOver(text)) {
      if (sessions.size() >= kMaxSessions) break;
      std::optional<std::string> rights;
      if (env.rights) rights = env.rights->rightsNow(h.user);
      if (!rights) continue;
      auto& s = sessions[h.id];
      s.user = {h.user, std::move(*rights)};
      s.csrf = h.csrf;
      s.lastSeen = tClock::now();
      ++kept;
    }
    if (kept) AddLogText("console: " + std::to_string(kept) + " sessions kept across the restart");
  }

  // ----- "等待重启": what is saved for the next start -------------------
  // Worked out on the worker (database, Dozivo.ini); shown from the io thread.
  std::vector<std::string> pending;
  bool pendingQueued = false;
  void settingsSaved() override {
    if (!env.process || pendingQueued) return;
    pendingQueued = worker([this]() -> std::function<void()> {
      auto now = env.process->pendingRestart();
      return [this, now = std::move(now)]() mutable {
        pendingQueued = false;
        if (now == pending) return;
        if (!now.empty()) AddLogText("console: saved for the next start: " + std::to_string(now.size()) + " changes");
        pending = std::move(now);
        armPush();
      };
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
    if (env.process) m = env.process->metrics();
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
    m.push_back(loginCheckMetric());
    if (console)
      for (auto& x : listenerMetrics({{"console", double(console->connections()), double(console->refused())}}))
        m.push_back(std::move(x));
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

  // /live/<VDID>: a logged-in page of this console with the live right
  // (block 1, right 10); anything else is left to onUpgrade (which refuses
  // it: 403).
  tTakeUpgrade liveTaker(const tRequest& req, const tPeer& peer) {
    auto target = parseLiveTarget(sv(req.target()).substr(0, 128));
    if (!target || !live || !hostAllowed(req)) return nullptr;
    if (!sameOrigin(header(req, http::field::origin), header(req, "Sec-Fetch-Site"), header(req, http::field::host)))
      return nullptr;
    std::string id;
    tWebSession* sess = findSession(req, &id);
    if (!sess || !renewRights(*sess, id)) return nullptr;
    if (!hasRight(sess->user, 1, 10)) {
      logWarn("console: live view " + target->vdid + " refused for user \"" + logName(sess->user.name) + "\" from " +
              peer.address + ": no right " + rightLogName(1, 10));
      return nullptr;
    }
    if (env.channelName) target->logName = env.channelName(target->vdid);
    return live->taker(*target, logName(sess->user.name) + " from " + peer.address, id);
  }

  // /replay/<set>.<index>: a logged-in page of this console with the
  // playback right (block 1, right 11), naming a file its own session found.
  tTakeUpgrade replayTaker(const tRequest& req, const tPeer& peer) {
    auto target = parseReplayTarget(sv(req.target()).substr(0, 128));
    if (!target || !replays || !hostAllowed(req)) return nullptr;
    if (!sameOrigin(header(req, http::field::origin), header(req, "Sec-Fetch-Site"), header(req, http::field::host)))
      return nullptr;
    std::string id;
    tWebSession* sess = findSession(req, &id);
    if (!sess || !renewRights(*sess, id)) return nullptr;
    const std::string who = logName(sess->user.name) + " from " + peer.address;
    if (!hasRight(sess->user, 1, 11)) {
      logWarn("console: replay refused for user \"" + logName(sess->user.name) + "\" from " + peer.address +
              ": no right " + rightLogName(1, 11));
      return nullptr;
    }
    const tVDPlayFileinfo* file = nullptr;
    std::string vdid;
    if (auto* data = sessionData(id))
      if (auto it = data->find(kReplaySetsKey); it != data->end())
        if (const auto* sets = std::any_cast<std::shared_ptr<tReplaySets>>(&it->second))
          file = (*sets)->find(target->set, target->index, &vdid);
    if (!file) {
      logWarn("console: replay refused for " + who + ": no such recording of the session's searches");
      return nullptr;
    }
    const std::string name = (env.channelName ? env.channelName(vdid) : vdid) + " file " +
                             std::to_string(target->index + 1) + " (" + replayTimeText(file->fVDFileFlag.fbegintime) +
                             ")";
    return replays->feedTaker(replayFeed(*file, target->at, who, name, env.startReplay), who, id);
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
    j += ",\"stage\":\"" + std::string(kStage[int(env.process ? env.process->stage() : tStageState::Done)]) + "\"";
    j += ",\"pending\":[";
    for (size_t i = 0; i < pending.size(); ++i) j += (i ? "," : "") + jsonString(pending[i]);
    j += "]";
    j += ",\"sip\":" + sipStateJson(env.sip != nullptr, env.sip && env.sip->echo(), env.console);
    if (env.wall) j += ",\"wall\":" + wallJson(env.wall->view());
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
        j += "{\"level\":\"" + std::string(logLevelName(l.level)) + "\",\"text\":" + jsonString(l.text) + "}";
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
    // Dozivo.ini may be edited by hand: looked at again every 10 s.
    if (++samples % 5 == 1) settingsSaved();
    expireSessions();
    if (hlsProducers) hlsProducers->sweep();
    sampleTimer.expires_after(kSamplePeriod);
    sampleTimer.async_wait([this](boost::system::error_code ec) {
      if (!ec) sample();
    });
  }

  // ----- viewing page ------------------------------------------------------
  void onViewRequest(tRequest& req, const tPeer&, const tRespond& respond) {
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
    logInfo("console: ConsolePort = 0, no console");
    return true;
  }
  boost::system::error_code ec;
  auto addr = c.ConsoleBind.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                    : asio::ip::make_address(c.ConsoleBind, ec);
  if (ec) {
    logError("console: ConsoleBind \"" + c.ConsoleBind + "\" is not an address; no console", true);
    return false;
  }
  tHttpHandlers h;
  tImpl* p = f.get();
  h.onRequest = [p](tRequest& req, const tPeer& peer, tRespond r) { p->onRequest(req, peer, std::move(r)); };
  h.onUpgrade = [p](const tRequest& req, const tPeer& peer) { return p->onUpgrade(req, peer); };
  h.onWsOpen = [p](const std::shared_ptr<tWsConn>& ws, const std::string& tag) { p->onWsOpen(ws, tag); };
  h.onWsClose = [p](tWsConn* ws) { p->sockets.erase(ws); };
  if (f->env.startReplay) f->replays = std::make_unique<tWebLive>(f->io, nullptr, f->env.liveQueueBytes);
  if (f->env.attachLive || f->replays)
    h.onTakeUpgrade = [p](const tRequest& req, const tPeer& peer) {
      return sv(req.target()).starts_with("/replay/") ? p->replayTaker(req, peer) : p->liveTaker(req, peer);
    };
  if (f->env.attachLive) {
    f->live = std::make_unique<tWebLive>(f->io, f->env.attachLive, f->env.liveQueueBytes);
    // A page that is gone without a word (crash, lost network) leaves no camera moving.
    f->live->onSocketEnded([p](const std::string& owner, const std::string& vdid) { ptzLiveEnded(*p, owner, vdid); });
    f->hlsProducers = std::make_unique<tWebHls>(f->io, f->env.attachLive);
    f->hlsProducers->setChannelName(f->env.channelName);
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
    logError("console: cannot listen on " + c.ConsoleBind + ":" + std::to_string(c.ConsolePort) + ": " + err, true);
    f->console.reset();
    return false;
  }
  fconsolePort = f->console->port();
  const std::string url = "http://" + (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" +
                          std::to_string(fconsolePort.load()) + "/";
  logInfo("console: " + url, true);
  if (!addr.is_loopback())
    logWarn("console: warning: served off loopback without TLS (" + addr.to_string() +
                "); passwords cross the network in clear text; prefer an SSH tunnel",
            true);
  if (f->env.console) f->env.console->setOnChange([p] { p->wake(); });
  if (f->env.admin.db) f->tokens.load();
  if (f->env.process) f->takeSessions(f->env.process->takeHandover());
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
    logWarn("web page: control file " + controlFile + " not there; the page is served without it");
  tHttpHandlers h;
  tImpl* p = f.get();
  h.onRequest = [p](tRequest& req, const tPeer& peer, const tRespond& r) { p->onViewRequest(req, peer, r); };
  tHttpLimits lim;
  lim.maxBody = 0;
  f->view = std::make_shared<tHttpServer>(f->io, lim, std::move(h));
  std::string err;
  if (!f->view->listen(tcp::endpoint(asio::ip::address_v4::any(), webPort), &err)) {
    logError("端口：" + std::to_string(webPort) + "被占用。", true);
    f->view.reset();
    return false;
  }
  fviewPort = f->view->port();
  logInfo("web page: port " + std::to_string(fviewPort.load()));
  f->startThread();
  return true;
}

void tWebServer::stop() {
  if (!f) return;
  if (f->env.console) f->env.console->setOnChange({});
  f->loginGate.stop();
  f->slowPool.join();
  f->dbPool.join();
  if (f->thread.joinable()) {
    asio::post(f->io, [p = f.get()] {
      if (p->console) p->console->stop();
      if (p->view) p->view->stop();
      p->sampleTimer.cancel();
      p->pushTimer.cancel();
      p->exitTimer.cancel();
      if (p->live) p->live->stop();
      if (p->replays) p->replays->stop();
      if (p->hlsProducers) p->hlsProducers->stop();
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

std::string tWebServer::handOverSessions() const {
  std::vector<tHandedSession> out;
  for (const auto& [id, s] : f->sessions) out.push_back({id, s.csrf, s.user.name});
  return handOverText(out);
}

std::vector<std::span<const tWebRoute>> tWebServer::routePages(bool withHls) {
  std::vector<std::span<const tWebRoute>> pages = {
      tImpl::sessionRoutes(), settingsRoutes(), adminRoutes(), sipRoutes(), linkageRoutes(), recordRoutes(),
      wallRoutes(),           logRoutes(),      camRoutes(),   gbRoutes(),  gbDevRoutes(),   apiRoutes()};
  if (withHls) pages.push_back(hlsRoutes());
  pages.push_back(ptzRoutes());
  return pages;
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
