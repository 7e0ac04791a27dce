// The console's router: the joined route table, and the checks every request
// passes before a handler runs (session, origin, CSRF token, rights now,
// the row's right, prefix rows), with stub handlers.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <fstream>
#include <set>
#include <tuple>

#include "core/AppBase.h"
#include "core/LogRecord.h"
#include "support/Process.h"
#include "web/WebAdmin.h"
#include "web/WebRouter.h"
#include "web/WebServer.h"
#include "web/WebText.h"

using namespace dozivo::web;
namespace http = boost::beast::http;

namespace {

// The server's side as the router sees it: sessions by cookie "s", rights
// as the user manager would give them now.
struct StubHost : tWebHost {
  // What webEnv hands the router; left default-constructed.
  tWebEnv env;
  tWebAdmin admin{tAdminEnv{}};
  // Sessions keyed by the value of cookie "s".
  std::map<std::string, tWebSession> sessions;
  std::map<std::string, std::string> rightsNow;  // by user; absent: the user is gone

  const tWebEnv& webEnv() const override { return env; }
  // Declines every job it is offered.
  bool worker(std::function<std::function<void()>()>) override { return false; }
  std::map<std::string, std::any>* sessionData(const std::string&) override { return nullptr; }
  // Writes the cookie value to *id even when no session matches, so the caller always has the key
  // it looked up.
  tWebSession* findSession(const tRequest& req, std::string* id) override {
    const auto c = req[http::field::cookie];
    *id = cookieValue(std::string_view(c.data(), c.size()), "s");
    auto it = sessions.find(*id);
    return it == sessions.end() ? nullptr : &it->second;
  }
  // A user missing from rightsNow counts as deleted: the session is erased and false is returned,
  // which the router answers as "login needed"; otherwise the session's rights are replaced by the
  // current ones before any check.
  bool renewRights(tWebSession& s, const std::string& id) override {
    auto it = rightsNow.find(s.user.name);
    if (it == rightsNow.end()) {
      sessions.erase(id);
      return false;
    }
    s.user.rights = it->second;
    return true;
  }
  tWebAdmin& adminPages() override { return admin; }
  tWebHls* hls() override { return nullptr; }
};

// What the last handler saw.
struct Seen {
  std::string path, user, peer, session;
};
// Written only by stub and cleared before each request, so an empty path afterwards means no
// handler ran.
Seen gseen;

void stub(tWebHost&, tWebCall& c) {
  gseen = {c.path, c.user, c.peer, c.sessionId};
  c.respond(makeResponse(http::status::ok, c.req.version(), "ran"));
}

// The rest-of-path check of the "/pre/" row: only names ending in ".ok" match, so "/pre/cam.bad"
// is answered 404 before any session check.
bool okFile(std::string_view p) {
  return p.ends_with(".ok");
}

constexpr auto kGet = http::verb::get, kPost = http::verb::post;
// Rows read as method, path, login needed, changes state, right block, right number (-1 for none),
// handler; "/login" changes state without needing a session.
const tWebRoute kPageA[] = {
    {kGet, "/open", false, false, -1, -1, stub},
    {kGet, "/me", true, false, -1, -1, stub},
    {kPost, "/change", true, true, -1, -1, stub},
    {kPost, "/login", false, true, -1, -1, stub},
};
// "/right" needs right 3 of block 2; "/pre/" is a prefix row that matches through okFile.
const tWebRoute kPageB[] = {
    {kPost, "/right", true, true, 2, 3, stub},
    {kGet, "/pre/", true, false, 1, 10, stub, okFile, true},
};

// A rights text of 256 '0' with a single '1' at block * 20 + right; rightsWith(2, 3) sets index
// 43.
std::string rightsWith(int block, int right) {
  std::string r(256, '0');
  r[size_t(block * 20 + right)] = '1';
  return r;
}

struct Reply {
  unsigned status = 0;
  std::string body, type;
};

}  // namespace

// For both settings of hls, every row is unique by method, path and prefix check, has a handler,
// is marked as a change exactly when its method is neither GET nor HEAD, and the router keeps
// every row.
TEST(WebRouter, ConsoleTableHasOneRowPerMethodAndPath) {
  for (bool hls : {false, true}) {
    const auto pages = tWebServer::routePages(hls);
    // Prefix rows of one path are told apart by their check of the rest.
    std::set<std::tuple<http::verb, std::string_view, bool (*)(std::string_view)>> seen;
    size_t rows = 0;
    for (const auto page : pages)
      for (const tWebRoute& r : page) {
        ++rows;
        EXPECT_TRUE(seen.insert({r.method, r.path, r.prefix}).second) << r.path;
        EXPECT_NE(r.handle, nullptr) << r.path;
        // A page of another site may send a GET; it must never change
        // anything, and every POST, PUT and DELETE passes the origin check.
        EXPECT_EQ(r.change, r.method != kGet && r.method != http::verb::head) << r.path;
      }
    const tWebRouter router(pages);
    EXPECT_EQ(router.rows().size(), rows);
  }
}

// The router refuses a duplicate while it is being built, by throwing std::logic_error.
TEST(WebRouter, AMethodAndPathGivenTwiceIsRefused) {
  const tWebRoute again[] = {{kGet, "/me", false, false, -1, -1, stub}};
  const std::span<const tWebRoute> pages[] = {kPageA, kPageB, again};
  EXPECT_THROW(tWebRouter{pages}, std::logic_error);
  // The same path under another method is another row.
  const tWebRoute other[] = {{kPost, "/me", true, true, -1, -1, stub}};
  const std::span<const tWebRoute> fine[] = {kPageA, other};
  EXPECT_NO_THROW(tWebRouter{fine});
}

// The cases show the order of the checks: the path is matched first, so an unknown path gets 404
// even with a session; then origin, where a missing X-Dozivo marker counts as a foreign origin;
// then session; then CSRF token; then the row's right. JSON rows refuse with JSON, prefix rows
// with plain text.
TEST(WebRouter, ChecksBeforeTheHandler) {
  const std::span<const tWebRoute> pages[] = {kPageA, kPageB};
  const tWebRouter router(pages);
  const std::string plain = "text/plain; charset=utf-8", json = "application/json";
  // The refusal names the missing right (block 2, right 3) in browser words.
  const std::string rightText =
      "{\"error\":\"right\",\"right\":\"报警主机 - 报警设置\",\"text\":\"当前用户没有“报警主机 - 报警设置”权限。"
      "请注销后用有此权限的用户登录，或请管理员在“用户设置”中为其用户组授予此权限。\"}";
  struct tCase {
    const char* what;
    http::verb method;
    std::string target;
    std::string session;  // cookie: "op" (all rights), "few" (none), "gone" (user removed), "" none
    std::string origin;   // "" none
    bool marker;          // X-Dozivo: 1
    std::string csrf;
    unsigned status;
    std::string body, type;
  };
  const std::string good = "tok";
  const tCase cases[] = {
      {"open row, no session", kGet, "/open", "", "", false, "", 200, "ran", plain},
      {"unknown path", kGet, "/nothing", "op", "", false, "", 404, "not found\n", plain},
      {"known path, other method", kPost, "/open", "", "", true, "", 404, "not found\n", plain},
      {"login row, no session", kGet, "/me", "", "", false, "", 401, "{\"error\":\"login\"}", json},
      {"login row, session", kGet, "/me?x=1", "op", "", false, "", 200, "ran", plain},
      {"change from another site", kPost, "/change", "op", "http://evil.example", true, good, 403,
       "{\"error\":\"origin\"}", json},
      {"change without the marker header", kPost, "/change", "op", "http://h:1", false, good, 403,
       "{\"error\":\"origin\"}", json},
      {"change without the CSRF token", kPost, "/change", "op", "http://h:1", true, "", 403, "{\"error\":\"csrf\"}",
       json},
      {"change with a wrong CSRF token", kPost, "/change", "op", "http://h:1", true, "bad", 403, "{\"error\":\"csrf\"}",
       json},
      {"change, all in order", kPost, "/change", "op", "http://h:1", true, good, 200, "ran", plain},
      {"no session on a change row: login first", kPost, "/change", "", "http://h:1", true, good, 401,
       "{\"error\":\"login\"}", json},
      {"login needs no token", kPost, "/login", "", "http://h:1", true, "", 200, "ran", plain},
      {"login from another site", kPost, "/login", "", "http://evil.example", true, "", 403, "{\"error\":\"origin\"}",
       json},
      {"missing right", kPost, "/right", "few", "", true, good, 403, rightText, json},
      {"right held", kPost, "/right", "op", "", true, good, 200, "ran", plain},
      {"user gone since login", kGet, "/me", "gone", "", false, "", 401, "{\"error\":\"login\"}", json},
      {"prefix row", kGet, "/pre/cam.ok", "op", "", false, "", 200, "ran", plain},
      {"prefix row, a path it refuses (before login)", kGet, "/pre/cam.bad", "", "", false, "", 404, "not found\n",
       plain},
      {"prefix row, no session", kGet, "/pre/cam.ok", "", "", false, "", 401, "login needed\n", plain},
      {"prefix row, missing right", kGet, "/pre/cam.ok", "few", "", false, "", 403, "no right\n", plain},
      {"prefix row, user gone", kGet, "/pre/cam.ok", "gone", "", false, "", 401, "login needed\n", plain},
  };
  for (const tCase& c : cases) {
    StubHost host;
    // The second field of each session is its CSRF token; "gone" has a session but no entry in
    // rightsNow, as a user deleted after logging in.
    host.sessions["op"] = {{"op", std::string(256, '1')}, good};
    host.sessions["few"] = {{"few", std::string(256, '0')}, good};
    host.sessions["gone"] = {{"gone", std::string(256, '1')}, good};
    host.rightsNow = {{"op", std::string(256, '1')}, {"few", std::string(256, '0')}};
    // HTTP/1.1, in Beast's numbering of versions.
    tRequest req{c.method, c.target, 11};
    req.set(http::field::host, "h:1");
    if (!c.session.empty()) req.set(http::field::cookie, "s=" + c.session);
    if (!c.origin.empty()) req.set(http::field::origin, c.origin);
    if (c.marker) req.set("X-Dozivo", "1");
    if (!c.csrf.empty()) req.set("X-CSRF-Token", c.csrf);
    Reply got;
    int answers = 0;
    gseen = {};
    // The router is handed the path without its query, so "/me?x=1" matches "/me".
    std::string path = c.target.substr(0, c.target.find('?'));
    // The peer address given here must reach the handler as c.peer.
    router.dispatch(host, req, path, tPeer{"10.0.0.7", 5000}, [&](tResponse res) {
      ++answers;
      got = {res.result_int(), res.body(), std::string(res[http::field::content_type])};
    });
    // Every request is answered exactly once, whatever the outcome.
    EXPECT_EQ(answers, 1) << c.what;
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.body, c.body) << c.what;
    EXPECT_EQ(got.type, c.type) << c.what;
    // Each stub session's user is named like its cookie key, so both user and session id equal
    // c.session.
    if (c.status == 200) {
      EXPECT_EQ(gseen.path, path) << c.what;
      EXPECT_EQ(gseen.user, c.session) << c.what;
      EXPECT_EQ(gseen.session, c.session) << c.what;
      EXPECT_EQ(gseen.peer, "10.0.0.7") << c.what;
    } else {
      EXPECT_EQ(gseen.path, "") << c.what << ": the handler ran";
    }
    // renewRights erased the session, so its cookie cannot be used again.
    if (c.session == "gone") {
      EXPECT_EQ(host.sessions.count("gone"), 0u) << c.what << ": the session stays";
    }
  }
}

// Rights are read anew through renewRights on each request, not kept from login.
TEST(WebRouter, RightsAreTakenAsTheyAreNow) {
  const std::span<const tWebRoute> pages[] = {kPageB};
  const tWebRouter router(pages);
  StubHost host;
  // Logged in without the right; granted since: the request passes, and
  // the session keeps the new rights.
  host.sessions["k"] = {{"op", std::string(256, '0')}, "t"};
  host.rightsNow["op"] = rightsWith(2, 3);
  tRequest req{kPost, "/right", 11};
  req.set(http::field::host, "h:1");
  req.set(http::field::cookie, "s=k");
  req.set("X-Dozivo", "1");
  req.set("X-CSRF-Token", "t");
  unsigned status = 0;
  router.dispatch(host, req, "/right", tPeer{"10.0.0.7", 5000}, [&](tResponse res) { status = res.result_int(); });
  EXPECT_EQ(status, 200u);
  // The renewed rights stay stored in the session.
  EXPECT_EQ(host.sessions["k"].user.rights, rightsWith(2, 3));
  // Withdrawn again: refused.
  host.rightsNow["op"] = std::string(256, '0');
  router.dispatch(host, req, "/right", tPeer{"10.0.0.7", 5000}, [&](tResponse res) { status = res.result_int(); });
  EXPECT_EQ(status, 403u);
}

// A rights refusal is logged once, naming the user, the address and the
// right; the password or session key never appears. A request that passes,
// or is refused for another reason, adds no refusal line.
TEST(WebRouter, ARightsRefusalIsLoggedWithUserAddressAndRight) {
  // The log is created in a temporary directory; gAppBase points at it only while the requests
  // run, and is cleared before the log is destroyed.
  dztest::TempDir t;
  const std::span<const tWebRoute> pages[] = {kPageA, kPageB};
  const tWebRouter router(pages);
  StubHost host;
  host.sessions["k-secret"] = {{"op", std::string(256, '0')}, "t"};
  host.sessions["k-full"] = {{"boss", std::string(256, '1')}, "t"};
  host.rightsNow = {{"op", std::string(256, '0')}, {"boss", std::string(256, '1')}};
  {
    tAppBase app;
    app.fLogRecord = std::make_unique<tLogRecord>();
    app.fLogRecord->Create(t.dir());
    gAppBase = &app;
    const auto send = [&](std::string_view path, const std::string& cookie, const std::string& token) {
      tRequest req{kPost, std::string(path), 11};
      req.set(http::field::host, "h:1");
      req.set(http::field::cookie, "s=" + cookie);
      req.set("X-Dozivo", "1");
      req.set("X-CSRF-Token", token);
      unsigned status = 0;
      router.dispatch(host, req, std::string(path), tPeer{"10.0.0.7", 5000},
                      [&](tResponse res) { status = res.result_int(); });
      return status;
    };
    EXPECT_EQ(send("/right", "k-secret", "t"), 403u);  // no right: logged
    EXPECT_EQ(send("/right", "k-full", "t"), 200u);    // passes
    // The token check comes before the rights check, so this refusal adds no rights line.
    EXPECT_EQ(send("/right", "k-secret", "x"), 403u);  // bad CSRF token: no rights line
    gAppBase = nullptr;
    app.fLogRecord->Destroy();
  }
  std::ifstream f(t.dir() + "DozivoLog.txt", std::ios::binary);
  std::vector<std::string> refusals;
  // Only lines containing "refused" are counted as refusals.
  for (std::string l; std::getline(f, l);)
    if (l.find("refused") != std::string::npos) refusals.push_back(l);
  ASSERT_EQ(refusals.size(), 1u);
  const std::string& l = refusals[0];
  EXPECT_NE(l.find(" WARN  "), std::string::npos) << l;
  for (const char* want : {"POST /right", "\"op\"", "from 10.0.0.7", "报警主机/报警设置", "right 2.3"})
    EXPECT_NE(l.find(want), std::string::npos) << want << " in " << l;
  // The cookie value, which is the session key, must not be written to the log.
  EXPECT_EQ(l.find("k-secret"), std::string::npos) << l;
}

TEST(WebRouter, RightsText) {
  const tWebUser u{"op", rightsWith(5, 1)};
  // -1, -1 is a row needing no right, which any user passes.
  EXPECT_TRUE(hasRight(u, -1, -1));
  EXPECT_TRUE(hasRight(u, 5, 1));
  EXPECT_FALSE(hasRight(u, 5, 0));
  EXPECT_FALSE(hasRight(u, 1, 1));
  // A rights text too short to reach index 5 * 20 + 1 grants nothing rather than reading past its
  // end.
  EXPECT_FALSE(hasRight({"short", "1"}, 5, 1));  // a rights text too short grants nothing
}
