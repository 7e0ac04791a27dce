// The console and viewing listeners on loopback, driven by a plain HTTP and
// WebSocket client: logins, cookies, cross-site refusals, live pushes,
// limits, /metrics and the viewing page.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "FakePorts.h"
#include "WebTestClient.h"
#include "console/ConsoleModel.h"
#include "web/HttpServer.h"
#include "web/WebServer.h"

using namespace dozivo::web;
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using namespace webtest;

namespace {

struct WebFixture : ::testing::Test {
  tConsoleModel console;
  std::unique_ptr<tWebServer> web;
  uint16_t port = 0;
  std::atomic<tStageState> stage{tStageState::Waiting};
  std::atomic<int> stageRuns{0};
  // Password checks as the server made them: the user names in order; while
  // holdWrong is set a wrong password's check waits (a slow hash).
  std::mutex checkMu;
  std::condition_variable checkCv;
  std::vector<std::string> checked;
  bool holdWrong = false;
  FakeLogin logins;
  FakeProcess process;

  void hold(bool on) {
    {
      std::lock_guard g(checkMu);
      holdWrong = on;
    }
    checkCv.notify_all();
  }
  std::vector<std::string> checkedNow() {
    std::lock_guard g(checkMu);
    return checked;
  }

  void SetUp() override {
    tWebEnv env;
    env.config.ConsolePort = freePort();
    env.console = &console;
    env.startTime = "2026-01-02 03:04:05";
    logins.fn = [this](const std::string& n, const std::string& p) -> std::optional<tWebUser> {
      {
        std::unique_lock lk(checkMu);
        checked.push_back(n);
        if (p != "pw") checkCv.wait(lk, [&] { return !holdWrong; });
      }
      if (n == "888888" && p == "pw") return tWebUser{n, std::string(256, '1')};
      if (n == "limited" && p == "pw") return tWebUser{n, std::string(256, '0')};
      return std::nullopt;
    };
    env.login = &logins;
    process.onStage = [this] { return stage.load(); };
    process.onRunStage = [this] {
      if (stage != tStageState::Waiting) return false;
      ++stageRuns;
      return true;
    };
    process.onMetrics = [] { return std::vector<tMetric>{{"dozivo_test_gauge", "A test gauge.", "gauge", {{"", 7}}}}; };
    env.process = &process;
    web = std::make_unique<tWebServer>(std::move(env));
    ASSERT_TRUE(web->startConsole());
    port = web->consolePort();
  }
  void TearDown() override {
    hold(false);
    web->stop();
  }

  // A gauge or counter of /metrics (-1: not there).
  double metric(const std::string& name) {
    const std::string body = request(port, http::verb::get, "/metrics").body;
    const size_t p = body.find("\n" + name + " ");
    return p == std::string::npos ? -1 : std::stod(body.substr(p + name.size() + 2));
  }
  // Waits (bounded) until the login queue holds n checks.
  void waitQueued(double n) {
    for (int i = 0; i < 300 && metric("dozivo_console_logins_waiting") != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void waitChecks(size_t n) {
    for (int i = 0; i < 300 && checkedNow().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::string login(const std::string& user = "888888") {
    auto r = request(port, http::verb::post, "/api/login", kForm, "user=" + user + "&pass=pw");
    EXPECT_EQ(r.status, 200u);
    return cookieOf(r);
  }
};

}  // namespace

TEST_F(WebFixture, LoginSetsAStrictHttpOnlyCookieAndSendsNoSecret) {
  auto r = request(port, http::verb::post, "/api/login", kForm, "user=888888&pass=pw");
  ASSERT_EQ(r.status, 200u);
  const std::string setCookie(r.res[http::field::set_cookie]);
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookieOf(r).size(), std::string("dozivo_session=").size() + 32);
  EXPECT_EQ(r.body.find("pw"), std::string::npos);
  const std::string csrf = field(r.body, "csrf");
  EXPECT_EQ(csrf.size(), 32u);

  auto me = request(port, http::verb::get, "/api/me", {{"Cookie", cookieOf(r)}});
  EXPECT_EQ(me.status, 200u);
  EXPECT_EQ(field(me.body, "user"), "888888");
  EXPECT_EQ(request(port, http::verb::get, "/api/me").status, 401u);
  EXPECT_EQ(request(port, http::verb::get, "/api/me", {{"Cookie", "dozivo_session=0123"}}).status, 401u);

  // Logout is a change: refused without the token, done with it.
  EXPECT_EQ(request(port, http::verb::post, "/api/logout", {{"X-Dozivo", "1"}, {"Cookie", cookieOf(r)}}).status, 403u);
  EXPECT_EQ(request(port, http::verb::post, "/api/logout",
                    {{"X-Dozivo", "1"}, {"Cookie", cookieOf(r)}, {"X-CSRF-Token", csrf}})
                .status,
            200u);
  EXPECT_EQ(request(port, http::verb::get, "/api/me", {{"Cookie", cookieOf(r)}}).status, 401u);
}

TEST_F(WebFixture, CrossSiteAndFormPostsAreRefused) {
  struct {
    std::vector<std::pair<std::string, std::string>> hdrs;
    unsigned status;
  } cases[] = {
      {{{"Content-Type", "application/x-www-form-urlencoded"}}, 403},  // no custom header: a plain form
      {{{"X-Dozivo", "1"}, {"Origin", "http://evil.example"}}, 403},
      {{{"X-Dozivo", "1"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"X-Dozivo", "1"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
  };
  for (auto& c : cases)
    EXPECT_EQ(request(port, http::verb::post, "/api/login", c.hdrs, "user=888888&pass=pw").status, c.status);
}

TEST_F(WebFixture, WrongPasswordsAreThrottledPerAddress) {
  for (int i = 0; i < tLoginThrottle::kFree; ++i) {
    auto r = request(port, http::verb::post, "/api/login", kForm, "user=888888&pass=wrong");
    EXPECT_EQ(r.status, 401u);
    EXPECT_NE(r.body.find("验证失败，检查用户名称及密码。"), std::string::npos);
  }
  auto r = request(port, http::verb::post, "/api/login", kForm, "user=888888&pass=pw");
  EXPECT_EQ(r.status, 429u);  // even the right password waits
  EXPECT_FALSE(std::string(r.res[http::field::retry_after]).empty());
}

// Guessing from many addresses at once cannot keep an operator out: each
// address has a small share of the check queue; an address that logged in
// lately is checked first, one with nothing on record before addresses that
// have failed.
TEST_F(WebFixture, LoginFloodFromManyAddressesLeavesOperatorsServed) {
  const std::string guess = "user=guess&pass=wrong";
  const std::string known = "127.0.0.2", fresh = "127.0.0.3";
  EXPECT_EQ(request(port, http::verb::post, "/api/login", kForm, "user=888888&pass=pw", known).status, 200u);
  // Half the guessers have a failure on record.
  std::vector<std::string> flood;
  for (int i = 0; i < 8; ++i) flood.push_back("127.0.0." + std::to_string(10 + i));
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(request(port, http::verb::post, "/api/login", kForm, guess, flood[i]).status, 401u);
  const size_t before = checkedNow().size();
  hold(true);
  std::vector<Sent> sent;
  sent.push_back(send(flood[0], port, http::verb::post, "/api/login", kForm, guess));
  waitChecks(before + 1);  // being checked; the others wait behind it
  for (int round = 0; round < 4; ++round)
    for (const auto& a : flood)
      if (round != 0 || a != flood[0]) sent.push_back(send(a, port, http::verb::post, "/api/login", kForm, guess));
  waitQueued(double(flood.size() * 2 - 1));
  Sent op = send(known, port, http::verb::post, "/api/login", kForm, "user=888888&pass=pw");
  Sent newcomer = send(fresh, port, http::verb::post, "/api/login", kForm, "user=limited&pass=pw");
  waitQueued(double(flood.size() * 2 + 1));
  hold(false);
  EXPECT_EQ(answer(op).status, 200u);
  EXPECT_EQ(answer(newcomer).status, 200u);
  std::map<unsigned, int> floodReplies;
  for (auto& x : sent) ++floodReplies[answer(x).status];
  EXPECT_EQ(floodReplies[401], int(flood.size() * 2));  // each address's share was checked
  EXPECT_EQ(floodReplies[429], int(flood.size() * 2));  // the rest refused at once
  // After the check under way: the known address, the first tries of the
  // new guessers and the newcomer in turn, then the guessers' second tries.
  const auto all = checkedNow();
  ASSERT_EQ(all.size(), before + flood.size() * 2 + 2);
  const std::vector<std::string> order(all.begin() + long(before), all.end());
  const std::vector<std::string> head = {"guess", "888888", "guess", "guess", "guess", "guess", "limited"};
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + long(head.size())), head);
}

// A burst of simultaneous guesses from one new address gets no more checks
// than the free attempts: an attempt counts when it is queued.
TEST_F(WebFixture, SimultaneousGuessesCountWhenQueued) {
  const std::string from = "127.0.0.30";
  hold(true);
  std::vector<Sent> burst;
  for (size_t i = 0; i + 1 < tHttpLimits{}.maxPerAddress; ++i)
    burst.push_back(send(from, port, http::verb::post, "/api/login", kForm, "user=burst&pass=wrong"));
  waitChecks(1);
  hold(false);
  std::map<unsigned, int> replies;
  for (auto& x : burst) ++replies[answer(x).status];
  burst.clear();
  EXPECT_EQ(replies[503], 0);
  EXPECT_LE(replies[401], tLoginThrottle::kFree);
  // Sequential tries after the burst: the free attempts left, then 429.
  for (int i = 0; i < 6; ++i) request(port, http::verb::post, "/api/login", kForm, "user=burst&pass=wrong", from);
  const auto order = checkedNow();
  EXPECT_EQ(std::count(order.begin(), order.end(), "burst"), tLoginThrottle::kFree);
}

// Idle connections from a few addresses fill every place they may take; a
// new address is still served (the places kept for addresses holding none).
TEST_F(WebFixture, IdleCrowdLeavesPlacesForNewAddresses) {
  const tHttpLimits lim;
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int a = 0; a < 4; ++a)
    for (size_t i = 0; i < lim.maxPerAddress; ++i) {
      auto s = std::make_unique<tcp::socket>(io);
      s->open(tcp::v4());
      s->bind(tcp::endpoint(asio::ip::make_address("127.0.0." + std::to_string(40 + a)), 0));
      s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      idle.push_back(std::move(s));
    }
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    try {
      answered += request(port, http::verb::get, "/api/me", {}, "", "127.0.0.50").status == 401;
    } catch (const std::exception&) {
    }
  }
  EXPECT_EQ(answered, 20);
}

// One user logging in over and over ends only its own oldest sessions: other
// operators stay logged in.
TEST_F(WebFixture, SessionsAreCappedPerUser) {
  const std::string op = login("888888");
  std::vector<std::string> mine;
  for (int i = 0; i < 260; ++i) mine.push_back(login("limited"));
  auto me = [&](const std::string& cookie) {
    return request(port, http::verb::get, "/api/me", {{"Cookie", cookie}}).status;
  };
  EXPECT_EQ(me(op), 200u);
  EXPECT_EQ(me(mine.front()), 401u);
  EXPECT_EQ(me(mine[mine.size() - 16]), 200u);
  EXPECT_EQ(me(mine[mine.size() - 17]), 401u);
  EXPECT_EQ(me(mine.back()), 200u);
  EXPECT_EQ(metric("dozivo_console_sessions"), 17);
}

TEST_F(WebFixture, OversizedOrMalformedRequestsGetAnErrorReply) {
  EXPECT_EQ(request(port, http::verb::get, "/", {{"X-Big", std::string(9000, 'a')}}).status, 413u);
  EXPECT_EQ(request(port, http::verb::post, "/api/login", kForm, std::string(20000, 'a')).status, 413u);
  EXPECT_EQ(request(port, http::verb::get, "/nothing-here").status, 404u);
  // Garbage instead of HTTP: one reply, and the server still answers.
  {
    asio::io_context io;
    beast::tcp_stream s(io);
    s.expires_after(std::chrono::seconds(10));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(std::string("\x16\x03\x01 not http\r\n\r\n")));
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    EXPECT_EQ(res.result_int(), 400u);
  }
  EXPECT_EQ(request(port, http::verb::get, "/").status, 200u);
}

// A console on loopback answers only requests that name loopback: a site
// that rebinds its own name to 127.0.0.1 gets nothing.
TEST_F(WebFixture, LoopbackConsoleRefusesOtherHostNames) {
  EXPECT_EQ(request(port, http::verb::get, "/", {{"Host", "evil.example:" + std::to_string(port)}}).status, 421u);
  EXPECT_EQ(
      request(port, http::verb::post, "/api/login",
              {{"X-Dozivo", "1"}, {"Host", "evil.example"}, {"Origin", "http://evil.example"}}, "user=888888&pass=pw")
          .status,
      421u);
  EXPECT_EQ(request(port, http::verb::get, "/", {{"Host", "localhost:" + std::to_string(port)}}).status, 200u);
}

TEST_F(WebFixture, PagesAndMetrics) {
  auto page = request(port, http::verb::get, "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("中心服务器"), std::string::npos);
  EXPECT_FALSE(std::string(page.res["Content-Security-Policy"]).empty());
  EXPECT_EQ(request(port, http::verb::get, "/app.js").status, 200u);
  auto m = request(port, http::verb::get, "/metrics");  // loopback: no login
  EXPECT_EQ(m.status, 200u);
  EXPECT_NE(m.body.find("# TYPE dozivo_test_gauge gauge\ndozivo_test_gauge 7\n"), std::string::npos);
  EXPECT_NE(m.body.find("dozivo_host_memory_percent"), std::string::npos);
}

// The page's socket: refused without a session or from another site; with
// one it gets the whole state at once and each change without asking.
TEST_F(WebFixture, SocketPushesTheConsoleState) {
  auto open = [&](const std::string& cookie, const std::string& origin,
                  beast::websocket::stream<beast::tcp_stream>& ws) {
    ws.next_layer().expires_after(std::chrono::seconds(10));
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
      if (!cookie.empty()) req.set(http::field::cookie, cookie);
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    beast::error_code ec;
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    return !ec;
  };
  const std::string cookie = login();
  {
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    EXPECT_FALSE(open("", "", ws));
  }
  {
    asio::io_context io;
    beast::websocket::stream<beast::tcp_stream> ws(io);
    EXPECT_FALSE(open(cookie, "http://evil.example", ws));
  }
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  ASSERT_TRUE(open(cookie, "http://127.0.0.1:" + std::to_string(port), ws));
  auto next = [&] {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  };
  std::string first = next();
  EXPECT_NE(first.find("\"title\":\"中心服务器\""), std::string::npos);
  EXPECT_NE(first.find("\"start\":\"2026-01-02 03:04:05\""), std::string::npos);
  EXPECT_NE(first.find("\"sip\":{\"absent\":true}"), std::string::npos);
  EXPECT_NE(first.find("\"stage\":\"waiting\""), std::string::npos);
  stage = tStageState::Done;
  console.appendLogLine("hello from the log");
  std::string m;
  for (int i = 0; i < 5 && m.find("hello from the log") == std::string::npos; ++i) m = next();
  EXPECT_NE(m.find("hello from the log"), std::string::npos);
  EXPECT_NE(m.find("\"stage\":\"done\""), std::string::npos);
}

// The waiting panel's "取消": a change like the others (session, token, the
// basic-settings right), and only while the stage waits.
TEST_F(WebFixture, CancellingTheWaitNeedsSessionTokenAndRight) {
  auto loginCsrf = [&](const std::string& user) {
    auto r = request(port, http::verb::post, "/api/login", kForm, "user=" + user + "&pass=pw");
    return std::make_pair(cookieOf(r), field(r.body, "csrf"));
  };
  const auto [full, fullCsrf] = loginCsrf("888888");
  const auto [limited, limitedCsrf] = loginCsrf("limited");
  struct {
    std::vector<std::pair<std::string, std::string>> hdrs;
    unsigned status;
  } refused[] = {
      {{{"X-Dozivo", "1"}}, 401},                                                      // no session
      {{{"X-Dozivo", "1"}, {"Cookie", full}}, 403},                                    // no token
      {{{"X-Dozivo", "1"}, {"Cookie", full}, {"X-CSRF-Token", limitedCsrf}}, 403},     // another's token
      {{{"X-Dozivo", "1"}, {"Cookie", limited}, {"X-CSRF-Token", limitedCsrf}}, 403},  // no right
      {{{"Cookie", full}, {"X-CSRF-Token", fullCsrf}}, 403},                           // a plain form
  };
  for (auto& c : refused) EXPECT_EQ(request(port, http::verb::post, "/api/stage", c.hdrs).status, c.status);
  EXPECT_EQ(stageRuns, 0);
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"X-Dozivo", "1"}, {"Cookie", full}, {"X-CSRF-Token", fullCsrf}};
  EXPECT_EQ(request(port, http::verb::post, "/api/stage", ok).status, 200u);
  EXPECT_EQ(stageRuns, 1);
  stage = tStageState::Done;
  EXPECT_EQ(request(port, http::verb::post, "/api/stage", ok).status, 409u);
  EXPECT_EQ(stageRuns, 1);
}

// "重启服务": the session, its token and the restart right (block 0,
// right 2), refused with the right's name; one restart however often it is
// asked. The sessions cross it: a server given the handed-over text knows
// the cookie (with the rights its user holds now), a forged line is not taken.
TEST_F(WebFixture, RestartNeedsItsRightAndTheSessionsCrossIt) {
  std::atomic<int> restarts{0};
  process.onRestart = [&] { ++restarts; };
  auto loginCsrf = [&](const std::string& user) {
    auto r = request(port, http::verb::post, "/api/login", kForm, "user=" + user + "&pass=pw");
    return std::make_pair(cookieOf(r), field(r.body, "csrf"));
  };
  const auto [full, fullCsrf] = loginCsrf("888888");
  const auto [limited, limitedCsrf] = loginCsrf("limited");
  EXPECT_EQ(request(port, http::verb::post, "/api/restart", {{"X-Dozivo", "1"}}).status, 401u);
  EXPECT_EQ(request(port, http::verb::post, "/api/restart", {{"X-Dozivo", "1"}, {"Cookie", full}}).status, 403u);
  const auto no = request(port, http::verb::post, "/api/restart",
                          {{"X-Dozivo", "1"}, {"Cookie", limited}, {"X-CSRF-Token", limitedCsrf}});
  EXPECT_EQ(no.status, 403u);
  EXPECT_NE(no.body.find("当前用户没有“系统 - 重启程序”权限"), std::string::npos) << no.body;
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"X-Dozivo", "1"}, {"Cookie", full}, {"X-CSRF-Token", fullCsrf}};
  EXPECT_EQ(request(port, http::verb::post, "/api/restart", ok).status, 200u);
  EXPECT_EQ(request(port, http::verb::post, "/api/restart", ok).status, 409u);
  for (int i = 0; i < 100 && restarts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(restarts, 1);

  web->stop();
  const std::string handed = web->handOverSessions();
  FakeProcess next;
  next.handover = handed + std::string(32, 'f') + " " + std::string(32, 'f') + " 3838383838\n";
  FakeRights rights;
  rights.fn = [](const std::string& n) -> std::optional<std::string> {
    if (n == "888888") return std::string(256, '1');
    return std::nullopt;  // "limited" was deleted meanwhile; the forged one is nobody
  };
  tWebEnv env;
  env.config.ConsolePort = freePort();
  env.process = &next;
  env.rights = &rights;
  tWebServer again(std::move(env));
  ASSERT_TRUE(again.startConsole());
  const uint16_t p2 = again.consolePort();
  EXPECT_EQ(request(p2, http::verb::get, "/api/me", {{"Cookie", full}}).status, 200u);
  EXPECT_EQ(request(p2, http::verb::get, "/api/me", {{"Cookie", limited}}).status, 401u);
  EXPECT_EQ(request(p2, http::verb::get, "/api/me", {{"Cookie", "dozivo_session=" + std::string(32, 'f')}}).status,
            401u);
  EXPECT_TRUE(next.handover.empty());  // taken once
  again.stop();
}

// Only a logged-in map picture upload may carry more than the common body
// limit; the admin actions check their rights before any work (here no
// database is set, so an accepted request answers 503).
TEST_F(WebFixture, PictureUploadsAndAdminRights) {
  auto r = request(port, http::verb::post, "/api/login", kForm, "user=888888&pass=pw");
  const std::string full = cookieOf(r), fullCsrf = field(r.body, "csrf");
  r = request(port, http::verb::post, "/api/login", kForm, "user=limited&pass=pw");
  const std::string limited = cookieOf(r), limitedCsrf = field(r.body, "csrf");
  const std::string big(100 * 1024, 'x');
  auto hdrs = [](const std::string& c, const std::string& t) {
    return std::vector<std::pair<std::string, std::string>>{
        {"X-Dozivo", "1"}, {"Cookie", c}, {"X-CSRF-Token", t}, {"Content-Type", "application/octet-stream"}};
  };
  EXPECT_EQ(request(port, http::verb::post, "/api/maps/bg?name=a", {{"X-Dozivo", "1"}}, big).status, 413u);
  EXPECT_EQ(request(port, http::verb::post, "/api/maps/save?name=a", hdrs(full, fullCsrf), big).status, 413u);
  EXPECT_EQ(request(port, http::verb::post, "/api/maps/bg?name=a", hdrs(full, fullCsrf), big).status, 503u);
  // Above the cap: 413, or the connection closed while the body was still
  // being written.
  unsigned over = 0;
  try {
    over = request(port, http::verb::post, "/api/maps/bg?name=a", hdrs(full, fullCsrf),
                   std::string(kMaxMapPicture + 1, 'x'))
               .status;
  } catch (const boost::system::system_error&) {
    over = 413;
  }
  EXPECT_EQ(over, 413u);
  struct {
    http::verb m;
    const char* path;
    unsigned limitedStatus;
  } actions[] = {
      {http::verb::get, "/api/users", 503},     {http::verb::post, "/api/groups", 403},
      {http::verb::post, "/api/users", 403},    {http::verb::post, "/api/cells", 403},
      {http::verb::post, "/api/channel", 403},  {http::verb::post, "/api/maps", 403},
      {http::verb::post, "/api/maps/bg", 403},  {http::verb::post, "/api/maps/save", 403},
      {http::verb::get, "/api/maps/open", 503},
  };
  for (auto& a : actions) {
    EXPECT_EQ(request(port, a.m, a.path, hdrs(limited, limitedCsrf), "x").status, a.limitedStatus) << a.path;
    EXPECT_EQ(request(port, a.m, a.path, hdrs(full, fullCsrf), "x").status, 503u) << a.path;
    EXPECT_EQ(request(port, a.m, a.path, {{"X-Dozivo", "1"}}, "x").status, 401u) << a.path;
  }
}

// A session follows its group's rights as the user manager holds them now:
// a right removed after the login is refused at once, a deleted user's
// session ends.
TEST(WebRights, OpenSessionsFollowSavedRights) {
  tConsoleModel console;
  std::mutex mu;
  std::map<std::string, std::string> rights{{"op", std::string(256, '1')}};
  tWebEnv env;
  env.config.ConsolePort = freePort();
  env.console = &console;
  FakeLogin logins;
  logins.fn = [](const std::string& n, const std::string& p) -> std::optional<tWebUser> {
    if (n == "op" && p == "pw") return tWebUser{n, std::string(256, '1')};
    return std::nullopt;
  };
  env.login = &logins;
  FakeRights rightsNow;
  env.rights = &rightsNow;
  rightsNow.fn = [&](const std::string& n) -> std::optional<std::string> {
    std::lock_guard lk(mu);
    auto it = rights.find(n);
    if (it == rights.end()) return std::nullopt;
    return it->second;
  };
  tWebServer web(std::move(env));
  ASSERT_TRUE(web.startConsole());
  const uint16_t port = web.consolePort();
  auto r = request(port, http::verb::post, "/api/login", kForm, "user=op&pass=pw");
  ASSERT_EQ(r.status, 200u);
  const std::vector<std::pair<std::string, std::string>> h = {
      {"X-Dozivo", "1"}, {"Cookie", cookieOf(r)}, {"X-CSRF-Token", field(r.body, "csrf")}};
  EXPECT_EQ(request(port, http::verb::post, "/api/maps", h, "op=add&name=a").status, 503u);  // allowed, no database
  {
    std::lock_guard lk(mu);
    rights["op"][60] = '0';  // map edit removed
  }
  EXPECT_EQ(request(port, http::verb::post, "/api/maps", h, "op=add&name=a").status, 403u);
  EXPECT_EQ(request(port, http::verb::get, "/api/me", h).body.find(std::string(256, '1')), std::string::npos);
  {
    std::lock_guard lk(mu);
    rights.clear();
  }
  EXPECT_EQ(request(port, http::verb::get, "/api/me", h).status, 401u);
  EXPECT_EQ(request(port, http::verb::get, "/api/me", h).status, 401u);  // the session is gone
  web.stop();
}

TEST(WebViewPage, ServesThePageTheControlAndNothingElse) {
  const auto dir = std::filesystem::temp_directory_path() / ("dozivo-view-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string control = (dir / "VDWebOCX.ocx").string();
  { std::ofstream(control, std::ios::binary) << std::string("MZ\0\x01control", 11); }
  for (bool present : {true, false}) {
    if (!present) std::filesystem::remove(control);
    tWebEnv env;
    env.config.ConsolePort = 0;
    tWebServer web(std::move(env));
    ASSERT_TRUE(web.startViewPage(freePort(), 16687, control));
    const uint16_t p = web.viewPort();
    auto page = request(p, http::verb::get, "/nvs", {{"Host", "viewer.example:81"}});
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.body, viewingPage("viewer.example:81", 16687));
    EXPECT_EQ(page.res[http::field::content_length], std::to_string(page.body.size()));
    EXPECT_EQ(request(p, http::verb::get, "/", {{"Host", "evil\"><script>"}}).status, 400u);
    EXPECT_EQ(request(p, http::verb::get, "/other").status, 404u);
    auto ocx = request(p, http::verb::get, "/VDWebOCX.ocx");
    if (present) {
      EXPECT_EQ(ocx.status, 200u);
      EXPECT_EQ(ocx.body, std::string("MZ\0\x01control", 11));
    } else {
      EXPECT_EQ(ocx.status, 404u);
    }
    web.stop();
  }
  // The port taken: not served, and said so.
  asio::io_context io;
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::address_v4::any(), 0));
  tWebEnv env;
  tWebServer web(std::move(env));
  EXPECT_FALSE(web.startViewPage(busy.local_endpoint().port(), 16687, control));
  std::filesystem::remove_all(dir);
}

// Idle connections from one address cannot take the listener: past the cap
// a connection is closed at once; a place freed is usable again.
TEST_F(WebFixture, ConnectionsPerAddressAreCapped) {
  asio::io_context io;
  const tHttpLimits lim;
  auto connect = [&] {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  };
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (size_t i = 0; i < lim.maxPerAddress; ++i) held.push_back(connect());
  // The server admits in accept order: a request on the last held one is
  // answered, so every earlier one has been counted.
  {
    std::string req = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(*held.back(), asio::buffer(req));
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(*held.back(), b, res);
    EXPECT_EQ(res.result_int(), 401u);
  }
  auto extra = connect();
  char c;
  boost::system::error_code ec;
  extra->read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();  // closed without a word

  held.front()->close();
  held.erase(held.begin());
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    try {
      answered = request(port, http::verb::get, "/api/me").status == 401;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(answered);
}

// When the listener is full, a connection that has waited long for a
// request makes room for a new one: of the address holding the most, the
// one waiting longest. A connection whose answer is being prepared, and one
// that waited only a moment, are never closed for room.
TEST(HttpServerLimits, FullListenerShedsLongIdleConnections) {
  asio::io_context io;
  tHttpLimits lim;
  lim.maxConnections = 6;
  lim.maxPerAddress = 6;
  lim.reservedForNew = 2;
  lim.shedAfter = std::chrono::milliseconds(1500);
  std::vector<tRespond> held;  // io thread
  tHttpHandlers h;
  h.onRequest = [&](tRequest& req, const tPeer&, tRespond r) {
    if (req.target() == "/hold")
      held.push_back(std::move(r));
    else
      r(makeResponse(http::status::ok, req.version(), "ok\n"));
  };
  auto srv = std::make_shared<tHttpServer>(io, lim, std::move(h));
  ASSERT_TRUE(srv->listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), nullptr));
  auto work = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  const uint16_t port = srv->port();

  asio::io_context cio;
  auto connect = [&](const std::string& from) {
    auto s = std::make_unique<tcp::socket>(cio);
    s->open(tcp::v4());
    s->bind(tcp::endpoint(asio::ip::make_address(from), 0));
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  };
  // Closed by the server (EOF or reset) rather than open and silent.
  auto closed = [](tcp::socket& s) {
    s.non_blocking(true);
    char c;
    boost::system::error_code ec;
    for (int i = 0; i < 50; ++i) {
      s.read_some(asio::buffer(&c, 1), ec);
      if (ec != asio::error::would_block) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  };
  // 60: idle connections up to the places kept for new addresses; 61: a
  // request being answered; 62: answered and idle since.
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connect("127.0.0.60"));
  auto refusedForThem = connect("127.0.0.60");
  Sent busy = send("127.0.0.61", port, http::verb::get, "/hold");
  Sent answered = send("127.0.0.62", port, http::verb::get, "/");
  EXPECT_EQ(answer(answered).status, 200u);
  EXPECT_TRUE(closed(*refusedForThem));
  // Full, and nobody has waited long yet: a newcomer is refused.
  auto early = connect("127.0.0.63");
  EXPECT_TRUE(closed(*early));

  std::this_thread::sleep_for(lim.shedAfter + std::chrono::milliseconds(200));
  Sent late = send("127.0.0.63", port, http::verb::get, "/");
  EXPECT_EQ(answer(late).status, 200u);
  EXPECT_TRUE(closed(*idle[0]));  // the oldest of the address holding most
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(closed(*idle[i])) << i;
  // The others are still served.
  {
    http::request<http::string_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(*answered.s, req);
    EXPECT_EQ(answer(answered).status, 200u);
  }
  asio::post(io, [&] {
    for (auto& r : held) r(makeResponse(http::status::ok, 11, "late\n"));
  });
  EXPECT_EQ(answer(busy).body, "late\n");

  asio::post(io, [&] { srv->stop(); });
  work.reset();
  asio::post(io, [&] { io.stop(); });
  t.join();
  EXPECT_EQ(srv->shed(), 1u);
}
