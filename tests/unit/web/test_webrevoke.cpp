// A browser's live sockets and HLS producers end with the console session
// that opened them or with its live right: logout, expiry, eviction, the
// user's deletion, the right leaving its group; its replay sockets with the
// playback right. A fake channel keeps the
// viewers the web server attaches and notes when each lets go; the test
// holds real WebSockets on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "FakePorts.h"
#include "WebTestClient.h"
#include "console/ConsoleModel.h"
#include "core/VDHelpers.h"
#include "web/WebServer.h"

using namespace dozivo::web;
using namespace webtest;
using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;

namespace {

const std::string kVdid = "4E56530000004000800000000000D001000000";
constexpr size_t kLive = 1 * 20 + 10;

// The channel side: every viewer attached, and whether it let go.
struct FakeChannel {
  std::mutex mu;
  struct tAttached {
    std::shared_ptr<tLiveViewerConn> viewer;
    std::shared_ptr<std::atomic<bool>> released;
  };
  std::vector<tAttached> attached;

  tAttachLive attach() {
    return [this](const std::string&, uint8_t, std::shared_ptr<tLiveViewerConn> v) {
      auto flag = std::make_shared<std::atomic<bool>>(false);
      v->hook(nullptr, [flag] { *flag = true; });
      std::lock_guard g(mu);
      attached.push_back({std::move(v), flag});
      return true;
    };
  }
  size_t count() {
    std::lock_guard g(mu);
    return attached.size();
  }
  std::shared_ptr<std::atomic<bool>> released(size_t i) {
    std::lock_guard g(mu);
    return attached.at(i).released;
  }
};

struct Session {
  std::string cookie, csrf;
};

// The device layer's side of recordings: a search finds two files; each
// replay started notes when its requester lets go.
struct FakeRecords final : dozivo::ports::tRecordSearchPort {
  tRecordReply search(const tRecordQuery&) override {
    tRecordReply r;
    for (int i = 0; i < 2; ++i) {
      tRecordFile f;
      f.index = size_t(i);
      f.record.fVDFileFlag.fbegintime = encodeDateTime(2026, 12, 13, 10, i, 0);
      f.record.fVDFileFlag.fendtime = encodeDateTime(2026, 12, 13, 10, i + 1, 0);
      r.files.push_back(f);
    }
    return r;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<std::atomic<bool>>> replays;  // released?
  tStartReplay starter() {
    return [this](const tVDPlayFileinfo&, tReplayRequester up) {
      auto flag = std::make_shared<std::atomic<bool>>(false);
      up.conn->hook(nullptr, [flag] { *flag = true; });
      std::lock_guard g(mu);
      replays.push_back(flag);
      return true;
    };
  }
  size_t count() {
    std::lock_guard g(mu);
    return replays.size();
  }
};

// A live socket of a session: open once the handshake is answered.
struct LiveSocket {
  boost::asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  bool open(uint16_t port, const Session& s, const std::string& target = "/live/" + kVdid) {
    ws.next_layer().expires_after(10s);
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(http::field::cookie, s.cookie);
      req.set(http::field::origin, "http://127.0.0.1:" + std::to_string(port));
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    return !ec;
  }
  // Milliseconds until the server closes the socket (the fake sends no
  // frames, so any read ending is the close); -1 when it stays open.
  long long closesWithin(std::chrono::milliseconds limit) {
    const auto t0 = std::chrono::steady_clock::now();
    beast::flat_buffer b;
    bool ended = false;
    ws.async_read(b, [&](beast::error_code, size_t) { ended = true; });
    io.restart();
    io.run_for(limit);
    if (!ended) {
      // Still open: the read is abandoned (the socket is not used again).
      beast::get_lowest_layer(ws).cancel();
      io.restart();
      io.run();
      return -1;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  }
};

struct Revoke : ::testing::Test {
  tConsoleModel console;
  FakeChannel channel;
  FakeRecords records;
  std::mutex mu;
  std::map<std::string, std::string> rights;  // what the user manager holds now
  FakeLogin logins;
  FakeRights rightsNow;
  std::unique_ptr<tWebServer> web;
  uint16_t port = 0;

  void start(std::chrono::milliseconds idle = std::chrono::hours(1)) {
    for (const char* u : {"op", "other", "h1", "h2"}) rights[u] = std::string(256, '1');
    tWebEnv env;
    env.config.ConsolePort = freePort();
    env.console = &console;
    env.sessionIdle = idle;
    logins.fn = [this](const std::string& n, const std::string& p) -> std::optional<tWebUser> {
      std::lock_guard g(mu);
      if (p != "pw") return std::nullopt;
      if (n.rfind("user", 0) == 0) rights[n] = std::string(256, '1');  // as many users as a test needs
      if (!rights.count(n)) return std::nullopt;
      return tWebUser{n, rights[n]};
    };
    env.login = &logins;
    env.rights = &rightsNow;
    rightsNow.fn = [this](const std::string& n) -> std::optional<std::string> {
      std::lock_guard g(mu);
      if (!rights.count(n)) return std::nullopt;
      return rights[n];
    };
    env.attachLive = channel.attach();
    env.records = &records;
    env.startReplay = records.starter();
    web = std::make_unique<tWebServer>(std::move(env));
    ASSERT_TRUE(web->startConsole());
    port = web->consolePort();
  }
  void TearDown() override {
    if (web) web->stop();
  }
  Session login(const std::string& user) {
    auto r = request(port, http::verb::post, "/api/login", kForm, "user=" + user + "&pass=pw");
    EXPECT_EQ(r.status, 200u) << user;
    return {cookieOf(r), field(r.body, "csrf")};
  }
  // A live socket as user, attached to the fake channel (its index there).
  size_t watch(LiveSocket& s, const Session& who) {
    const size_t before = channel.count();
    EXPECT_TRUE(s.open(port, who));
    EXPECT_TRUE(eventually([&] { return channel.count() > before; }));
    return before;
  }
  static bool eventually(const std::function<bool()>& fn, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (fn()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return fn();
  }
};

}  // namespace

// Each way a session ends or loses the live right ends its live socket
// within a second (the viewer leaves the channel); a bystander's socket
// stays through all of them.
TEST_F(Revoke, LiveSocketsEndWithTheirSessionOrRight) {
  start();
  const Session bystander = login("other");
  LiveSocket bySocket;
  const size_t byIndex = watch(bySocket, bystander);

  struct Case {
    const char* what;
    std::function<void(const Session&)> change;
    bool sessionEnds;
  };
  const std::vector<Case> cases = {
      {"logout",
       [&](const Session& s) {
         EXPECT_EQ(request(port, http::verb::post, "/api/logout",
                           {{"X-Dozivo", "1"}, {"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}})
                       .status,
                   200u);
       },
       true},
      {"live right removed from the user's group",
       [&](const Session&) {
         {
           std::lock_guard g(mu);
           rights["op"][kLive] = '0';
         }
         web->rightsChanged();
       },
       false},
      {"user deleted",
       [&](const Session&) {
         {
           std::lock_guard g(mu);
           rights.erase("op");
         }
         web->rightsChanged();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard g(mu);
      rights["op"] = std::string(256, '1');
    }
    const Session s = login("op");
    LiveSocket a, b;  // two cells of the page
    const size_t ia = watch(a, s), ib = watch(b, s);
    c.change(s);
    const long long ms = a.closesWithin(3s);
    EXPECT_GE(ms, 0) << "the socket stayed open";
    EXPECT_LE(ms, 1000);
    EXPECT_GE(b.closesWithin(1s), 0);
    EXPECT_TRUE(eventually([&] { return channel.released(ia)->load() && channel.released(ib)->load(); }, 1s))
        << "the viewers did not leave the channel";
    EXPECT_EQ(request(port, http::verb::get, "/api/me", {{"Cookie", s.cookie}}).status, c.sessionEnds ? 401u : 200u);
    // It cannot open another one.
    LiveSocket again;
    EXPECT_FALSE(again.open(port, s));
  }
  EXPECT_EQ(bySocket.closesWithin(200ms), -1);
  EXPECT_FALSE(channel.released(byIndex)->load());
}

// A replay socket names a file its session's search found; it ends with the
// playback right (not with the live right), and its replay lets go.
TEST_F(Revoke, ReplaySocketsEndWithThePlaybackRight) {
  start();
  const Session s = login("op");
  const auto found = request(port, http::verb::post, "/api/records/search",
                             {{"X-Dozivo", "1"},
                              {"Content-Type", "application/x-www-form-urlencoded"},
                              {"Cookie", s.cookie},
                              {"X-CSRF-Token", s.csrf}},
                             "vdid=" + kVdid + "&from=2026-12-13T10:00&to=2026-12-13T10:02");
  ASSERT_EQ(found.status, 200u) << found.body;
  const std::string name = field(found.body, "play");
  ASSERT_FALSE(name.empty()) << found.body;
  LiveSocket r;
  ASSERT_TRUE(r.open(port, s, "/replay/" + name + "?at=20261213T100030"));
  ASSERT_TRUE(eventually([&] { return records.count() == 1; }));
  // Another session of the same user cannot name it.
  const Session other = login("op");
  LiveSocket theirs;
  EXPECT_FALSE(theirs.open(port, other, "/replay/" + name));

  {
    std::lock_guard g(mu);
    rights["op"][kLive] = '0';
  }
  web->rightsChanged();
  EXPECT_EQ(r.closesWithin(300ms), -1) << "the live right does not govern replays";
  {
    std::lock_guard g(mu);
    rights["op"][kLive + 1] = '0';
  }
  web->rightsChanged();
  const long long ms = r.closesWithin(3s);
  EXPECT_GE(ms, 0) << "the replay socket stayed open";
  EXPECT_LE(ms, 1000);
  EXPECT_TRUE(eventually([&] { return records.replays.at(0)->load(); }, 1s)) << "the replay did not let go";
  LiveSocket again;
  EXPECT_FALSE(again.open(port, s, "/replay/" + name));
}

// A session unused past the idle limit ends by itself (not only at its next
// request), and its live socket with it.
TEST_F(Revoke, AnIdleSessionEndsWithItsLiveSocket) {
  start(1s);
  const Session s = login("op");
  LiveSocket a;
  const size_t i = watch(a, s);
  // The idle limit plus one sampling period (2 s) at most.
  const long long ms = a.closesWithin(5s);
  EXPECT_GE(ms, 0) << "the socket outlived its session";
  // (The socket closes just before the viewer lets go, on the server's thread.)
  EXPECT_TRUE(eventually([&] { return channel.released(i)->load(); }, 1s));
}

// A page that stays open only to watch live video keeps its session: the
// open console socket counts as use, so the live socket outlives the idle
// limit; once the page is closed, the idle limit ends both.
TEST_F(Revoke, AnOpenPageKeepsItsSessionPastTheIdleLimit) {
  start(1s);
  const Session s = login("op");
  boost::asio::io_context io;
  websocket::stream<beast::tcp_stream> page{io};
  page.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  page.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(http::field::cookie, s.cookie);
    req.set(http::field::origin, "http://127.0.0.1:" + std::to_string(port));
  }));
  page.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  LiveSocket a;
  const size_t i = watch(a, s);
  std::this_thread::sleep_for(4s);  // the idle limit and a sampling period, twice over
  EXPECT_FALSE(channel.released(i)->load()) << "the session of an open page expired";
  beast::error_code ec;
  page.next_layer().socket().close(ec);
  EXPECT_GE(a.closesWithin(6s), 0) << "the session outlived its closed page";
  EXPECT_TRUE(eventually([&] { return channel.released(i)->load(); }, 1s));
}

// A user's oldest session, ended to make room for that user's newer logins
// (a user keeps at most 16), ends its socket; another user's socket stays.
TEST_F(Revoke, AnEvictedSessionEndsItsLiveSocket) {
  start();
  const Session first = login("op");
  LiveSocket a;
  const size_t i = watch(a, first);
  const Session bystander = login("other");
  LiveSocket b;
  const size_t j = watch(b, bystander);
  std::this_thread::sleep_for(5ms);  // strictly the oldest
  for (int n = 0; n < 16; ++n) login("op");
  EXPECT_EQ(request(port, http::verb::get, "/api/me", {{"Cookie", first.cookie}}).status, 401u) << "never evicted";
  EXPECT_GE(a.closesWithin(1s), 0);
  EXPECT_TRUE(eventually([&] { return channel.released(i)->load(); }, 1s));
  EXPECT_EQ(request(port, http::verb::get, "/api/me", {{"Cookie", bystander.cookie}}).status, 200u);
  EXPECT_FALSE(channel.released(j)->load());
}

// An HLS producer lives while a session that asked for it may watch: the
// first of two sessions logging out keeps it, the second releases it (and a
// playlist request still waiting for segments is answered at once).
TEST_F(Revoke, AnHlsProducerGoesWithTheLastSessionThatWatchedIt) {
  start();
  const Session h1 = login("h1"), h2 = login("h2");
  const std::string url = "/hls/" + kVdid + "/index.m3u8";
  // The fake channel sends nothing: each playlist request waits for segments.
  std::atomic<unsigned> st1{0}, st2{0};
  std::thread p1([&] { st1 = request(port, http::verb::get, url, {{"Cookie", h1.cookie}}).status; });
  ASSERT_TRUE(eventually([&] { return channel.count() == 1; }));
  std::thread p2([&] { st2 = request(port, http::verb::get, url, {{"Cookie", h2.cookie}}).status; });
  std::this_thread::sleep_for(300ms);  // h2's request reached the producer
  const auto released = channel.released(0);
  auto logout = [&](const Session& s) {
    EXPECT_EQ(request(port, http::verb::post, "/api/logout",
                      {{"X-Dozivo", "1"}, {"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}})
                  .status,
              200u);
  };
  logout(h1);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(released->load()) << "released while another session watches";
  const auto t0 = std::chrono::steady_clock::now();
  logout(h2);
  EXPECT_TRUE(eventually([&] { return released->load(); }, 1s));
  p1.join();
  p2.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // the waiting requests were answered at once
  EXPECT_EQ(st1.load(), 503u);
  EXPECT_EQ(st2.load(), 503u);
  EXPECT_EQ(channel.count(), 1u);
}

// The live right taken from the only session watching an HLS stream
// releases the producer; a session without the right cannot start one.
TEST_F(Revoke, AnHlsProducerGoesWithTheLiveRightOfItsSession) {
  start();
  const Session h = login("h1");
  const std::string url = "/hls/" + kVdid + "/index.m3u8";
  std::thread p([&] { request(port, http::verb::get, url, {{"Cookie", h.cookie}}); });
  ASSERT_TRUE(eventually([&] { return channel.count() == 1; }));
  {
    std::lock_guard g(mu);
    rights["h1"][kLive] = '0';
  }
  web->rightsChanged();
  EXPECT_TRUE(eventually([&] { return channel.released(0)->load(); }, 1s));
  p.join();
  EXPECT_EQ(request(port, http::verb::get, url, {{"Cookie", h.cookie}}).status, 403u);
  EXPECT_EQ(channel.count(), 1u);
}
