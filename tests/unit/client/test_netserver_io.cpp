// The client service on loopback sockets with hooks of the test's own: where
// password checks run, what waits behind a login, the back-off, what a
// connection without a login may send, the command table's refusals and map
// transfers to slow readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "ClientLib.h"
#include "client/NetServer.h"
#include "core/AppBase.h"
#include "core/LogRecord.h"
#include "core/wire/Command.h"
#include "support/Process.h"

using namespace dzclient;
using dztest::waitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
constexpr int kTo = 5000;

tRightsText rightsWith(std::initializer_list<std::pair<int, int>> granted) {
  tRightsText r;
  r.fill('0');
  for (auto [b, x] : granted) r[size_t(b * 20 + x)] = '1';
  return r;
}

struct Svc {
  tIOCPworker w{1};
  std::unique_ptr<tNetServer> s;
  std::mutex mu;
  std::condition_variable cv;
  bool gateOpen = true;
  int checks = 0;
  std::vector<uint8_t> handled;  // command types that reached the device manager
  tRightsText right = rightsWith({{1, 10}, {1, 11}});

  explicit Svc(tNetServerConfig cfg = {}) {
    cfg.port = 0;
    tNetServerHooks h;
    h.checkLogin = [this](std::string_view user, std::string_view pass) -> std::optional<tLoginCheck> {
      std::unique_lock lk(mu);
      ++checks;
      cv.wait(lk, [this] { return gateOpen; });
      if (user != "op" || pass != "pw") return std::nullopt;
      return tLoginCheck{0, right};
    };
    h.dealcallcmddata = [this](const tRemoteCtrl& cmd, const uint8_t*, int32_t, int32_t, tIOHandle conn) {
      {
        std::lock_guard g(mu);
        handled.push_back(cmd.ftype);
      }
      tRemoteCtrl r = cmd;
      r.fdata = 142;  // an answer, not an error reply
      const auto b = wireBytes(r);
      if (auto io = conn.lock()) io->postsend(b.data(), b.size(), 255);
    };
    w.start();
    s = std::make_unique<tNetServer>(w, std::move(cfg), std::move(h));
    EXPECT_TRUE(s->start());
    s->factive = true;
  }
  ~Svc() {
    open();
    s.reset();
    w.stop();
  }
  void close() {
    std::lock_guard g(mu);
    gateOpen = false;
  }
  void open() {
    {
      std::lock_guard g(mu);
      gateOpen = true;
    }
    cv.notify_all();
  }
  int checkCount() {
    std::lock_guard g(mu);
    return checks;
  }
  bool connect(Conn& c, const std::string& from = "") {
    std::string err;
    return c.connect("127.0.0.1", s->boundPort(), kTo, err, from);
  }
};

std::vector<uint8_t> loginBody(const std::string& user, const std::string& pass) {
  tLoginComu lc{};
  std::memcpy(lc.suser, user.data(), std::min(user.size(), sizeof lc.suser));
  std::memcpy(lc.spass, pass.data(), std::min(pass.size(), sizeof lc.spass));
  std::vector<uint8_t> b(tLoginComu::kSize);
  wireEncode(lc, b.data());
  return b;
}

bool sendLogin(Conn& c, const tRemoteCtrl& l, const std::string& user, const std::string& pass) {
  const auto b = loginBody(user, pass);
  return c.send(l, b.data(), b.size());
}

// The answer to cmd: its own record back (from the hook), an
// error reply (ftype 255) or nothing.
enum class Ans { Served, Refused, None };
Ans answerTo(Conn& c, const tRemoteCtrl& cmd, int to = kTo) {
  auto m = c.waitFor([&](const tRemoteCtrl& r) { return r.fcmdid == cmd.fcmdid; }, to);
  tRemoteCtrl r;
  if (!m || !m->record(r)) return Ans::None;
  return r.ftype == DVM_ErrorReply ? Ans::Refused : Ans::Served;
}
}  // namespace

TEST(NetServerIo, PasswordChecksNeverHoldTheWorkers) {
  Svc svc;
  svc.close();  // every check hangs until the test opens the gate
  // As many logins as there are completion workers: on the workers they
  // would take all of them.
  std::vector<std::unique_ptr<Conn>> guessers;
  for (size_t i = 0; i < svc.w.threadCount(); ++i) {
    auto c = std::make_unique<Conn>();
    ASSERT_TRUE(svc.connect(*c, "127.0.0." + std::to_string(2 + i)));
    ASSERT_TRUE(sendLogin(*c, makeCmd(DVM_login), "op", "pw"));
    guessers.push_back(std::move(c));
  }
  ASSERT_TRUE(waitUntil([&] { return svc.checkCount() >= 1; }, 5s));
  // Another client gets its answer meanwhile (a refusal: it has no login).
  Conn other;
  ASSERT_TRUE(svc.connect(other));
  const tRemoteCtrl early = makeCmd(DVM_DVLoadNvs);
  ASSERT_TRUE(other.send(early));
  const Ans a = answerTo(other, early, 3000);
  svc.open();
  EXPECT_EQ(a, Ans::Refused) << "a client waited for other clients' password checks";
  for (auto& c : guessers) {
    auto m = c->waitFor([](const tRemoteCtrl& r) { return r.ftype == DVM_login; }, kTo);
    EXPECT_TRUE(m);
  }
}

TEST(NetServerIo, CommandsBehindALoginWaitForItsAnswer) {
  Svc svc;
  Conn c;
  ASSERT_TRUE(svc.connect(c));
  svc.close();
  const tRemoteCtrl l = makeCmd(DVM_login);
  ASSERT_TRUE(sendLogin(c, l, "op", "pw"));
  const tRemoteCtrl v = makeCmd(DVM_VedioOut);
  const tRemoteCtrl t = makeCmd(DVM_DVLoadNvs);
  ASSERT_TRUE(c.send(v));
  ASSERT_TRUE(c.send(t));
  ASSERT_TRUE(waitUntil([&] { return svc.checkCount() == 1; }, 5s));
  svc.open();
  // In order, each as the login allows.
  auto m = c.recv(kTo);
  tRemoteCtrl r;
  ASSERT_TRUE(m && m->record(r));
  EXPECT_EQ(r.ftype, DVM_login);
  EXPECT_EQ(answerTo(c, v), Ans::Served);
  EXPECT_EQ(answerTo(c, t), Ans::Served);
}

TEST(NetServerIo, ARefusalDropsQueuedGuessesAndTheAddressIsThenRefused) {
  tNetServerConfig cfg;
  cfg.backoff.peerDelayAfter = 100;  // no waiting in this test
  cfg.backoff.userDelayAfter = 100;
  cfg.backoff.peerRefuseAfter = 3;
  Svc svc(cfg);
  Conn c;
  ASSERT_TRUE(svc.connect(c, "127.0.0.7"));
  svc.close();
  std::vector<tRemoteCtrl> pipelined;
  for (int i = 0; i < 5; ++i) {
    pipelined.push_back(makeCmd(DVM_login));
    ASSERT_TRUE(sendLogin(c, pipelined.back(), "op", "guess" + std::to_string(i)));
  }
  ASSERT_TRUE(waitUntil([&] { return svc.checkCount() == 1; }, 5s));
  std::this_thread::sleep_for(200ms);  // let the rest arrive behind it
  svc.open();
  EXPECT_EQ(answerTo(c, pipelined[0]), Ans::Refused);
  for (size_t i = 1; i < pipelined.size(); ++i) EXPECT_EQ(answerTo(c, pipelined[i], 300), Ans::None) << i;
  EXPECT_EQ(svc.checkCount(), 1);
  // One at a time: checked until the third failure, then refused unchecked,
  // the right password included.
  for (int i = 0; i < 2; ++i) {
    const tRemoteCtrl l = makeCmd(DVM_login);
    ASSERT_TRUE(sendLogin(c, l, "op", "again"));
    EXPECT_EQ(answerTo(c, l), Ans::Refused);
  }
  EXPECT_EQ(svc.checkCount(), 3);
  const tRemoteCtrl right = makeCmd(DVM_login);
  ASSERT_TRUE(sendLogin(c, right, "op", "pw"));
  EXPECT_EQ(answerTo(c, right), Ans::Refused);
  EXPECT_EQ(svc.checkCount(), 3);
  // Another address is not concerned, nor is the user name locked.
  Conn d;
  ASSERT_TRUE(svc.connect(d, "127.0.0.8"));
  const tRemoteCtrl l = makeCmd(DVM_login);
  ASSERT_TRUE(sendLogin(d, l, "op", "pw"));
  EXPECT_EQ(answerTo(d, l), Ans::Served);
}

// A client that keeps sending logins the server refuses before any check
// (its address has enough checks under way; the check queue is full) costs
// a line when it starts and a summary, not a line per frame.
TEST(NetServerIo, LoginsRefusedBeforeTheirCheckAreCountedPerAddress) {
  struct Case {
    const char* event;
    size_t maxQueued;
    std::vector<std::string> holders;  // their logins hang in the check or wait for it
    std::string flooder;
  } cases[] = {
      {"login refused: too many logins of this address being checked",
       256,
       {"127.0.0.9", "127.0.0.9", "127.0.0.9", "127.0.0.9"},
       "127.0.0.9"},
      {"login refused: too many logins waiting for their check", 1, {"127.0.0.11", "127.0.0.12"}, "127.0.0.13"},
  };
  constexpr int kFlood = 1000;
  for (const Case& c : cases) {
    const fs::path dir = fs::temp_directory_path() / ("dzloginflood-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    int refused = 0;
    {
      tAppBase app;
      app.fLogRecord = std::make_unique<tLogRecord>();
      app.fLogRecord->Create(dir.string() + "/");
      gAppBase = &app;
      {
        tNetServerConfig cfg;
        cfg.maxQueuedLogins = c.maxQueued;
        Svc svc(cfg);
        svc.close();
        std::vector<std::unique_ptr<Conn>> holders;
        for (const std::string& from : c.holders) {
          holders.push_back(std::make_unique<Conn>());
          ASSERT_TRUE(svc.connect(*holders.back(), from));
          ASSERT_TRUE(sendLogin(*holders.back(), makeCmd(DVM_login), "op", "pw"));
          // The first is in the check before the others queue behind it.
          if (holders.size() == 1) {
            ASSERT_TRUE(waitUntil([&] { return svc.checkCount() == 1; }, 5s));
          }
        }
        std::this_thread::sleep_for(200ms);  // the other holders' logins are in
        Conn f;
        ASSERT_TRUE(svc.connect(f, c.flooder));
        for (int i = 0; i < kFlood; ++i) {
          const tRemoteCtrl l = makeCmd(DVM_login);
          ASSERT_TRUE(sendLogin(f, l, "op", "pw"));
          if (answerTo(f, l) != Ans::Refused) break;
          ++refused;
        }
        EXPECT_EQ(svc.checkCount(), 1) << c.event;
      }
      app.fLogRecord->Destroy();
      gAppBase = nullptr;
    }
    std::ifstream in(dir / "DozivoLog.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string log = ss.str();
    fs::remove_all(dir);
    EXPECT_EQ(refused, kFlood) << c.event;
    size_t lines = 0;
    for (size_t p = log.find(c.event); p != std::string::npos; p = log.find(c.event, p + 1)) ++lines;
    // The first refusal at once, the rest in one summary when the service stops.
    EXPECT_EQ(lines, 2u) << c.event << "\n" << log.substr(0, 3000);
    EXPECT_NE(log.find(std::string(c.event) + " from client " + c.flooder + ": login 49"), std::string::npos) << log;
    EXPECT_NE(log.find(std::to_string(kFlood - 1) + " more before close (" + std::to_string(kFlood) + " in all"),
              std::string::npos)
        << log.substr(0, 3000);
  }
}

TEST(NetServerIo, AConnectionWithoutALoginMayOnlyWatchForAStationAtItsAddress) {
  struct Case {
    bool videoNeedsLogin;
    const char* from;  // address of the extra connection
    uint8_t type;
    Ans want;
  };
  const Case cases[] = {
      {false, "127.0.0.1", DVM_VedioOut, Ans::Served},   {false, "127.0.0.1", DVM_PlayHis, Ans::Refused},
      {false, "127.0.0.1", DVM_DVLoadNvs, Ans::Refused}, {false, "127.0.0.1", DVM_Ptz, Ans::Refused},
      {false, "127.0.0.9", DVM_VedioOut, Ans::Refused},  {true, "127.0.0.1", DVM_VedioOut, Ans::Refused},
  };
  for (const Case& k : cases) {
    tNetServerConfig cfg;
    cfg.ini.VideoNeedsLogin = k.videoNeedsLogin;
    Svc svc(cfg);
    svc.right = rightsWith({{1, 10}});  // live video only
    Conn station;
    ASSERT_TRUE(svc.connect(station, "127.0.0.1"));
    LoginResult lr;
    std::string err;
    ASSERT_TRUE(login(station, DVM_login, "op", "pw", lr, kTo, err)) << err;
    Conn extra;
    ASSERT_TRUE(svc.connect(extra, k.from));
    const tRemoteCtrl cmd = makeCmd(k.type);
    ASSERT_TRUE(extra.send(cmd));
    EXPECT_EQ(answerTo(extra, cmd), k.want) << int(k.type) << " from " << k.from << " " << k.videoNeedsLogin;
    // Once the station leaves, the view it allowed at its address ends.
    if (k.want == Ans::Served) {
      station.close();
      EXPECT_TRUE(waitUntil(
          [&] {
            extra.recv(100);
            return extra.closed();
          },
          5s));
    }
  }
}

// A command the login's rights do not allow is refused with one log line
// that names the address, the user and the missing right (never the
// password).
TEST(NetServerIo, ARightsRefusalIsLoggedWithUserAddressAndRight) {
  dztest::TempDir t;
  {
    tAppBase app;
    app.fLogRecord = std::make_unique<tLogRecord>();
    app.fLogRecord->Create(t.dir());
    gAppBase = &app;
    {
      Svc svc;
      svc.right = rightsWith({{1, 10}});  // live video, no PTZ
      Conn c;
      ASSERT_TRUE(svc.connect(c, "127.0.0.1"));
      LoginResult lr;
      std::string err;
      ASSERT_TRUE(login(c, DVM_login, "op", "pw", lr, kTo, err)) << err;
      const tRemoteCtrl cmd = makeCmd(DVM_Ptz);
      ASSERT_TRUE(c.send(cmd));
      EXPECT_EQ(answerTo(c, cmd), Ans::Refused);
    }
    gAppBase = nullptr;
    app.fLogRecord->Destroy();
  }
  std::ifstream f(t.dir() + "DozivoLog.txt", std::ios::binary);
  std::vector<std::string> refusals;
  for (std::string l; std::getline(f, l);)
    if (l.find("refused for") != std::string::npos) refusals.push_back(l);
  ASSERT_EQ(refusals.size(), 1u);
  const std::string& l = refusals[0];
  for (const char* want : {" WARN  ", "client 127.0.0.1", "user \"op\"", "摄像机/云台控制 (right 1.8)"})
    EXPECT_NE(l.find(want), std::string::npos) << want << " in " << l;
  EXPECT_EQ(l.find("pw"), std::string::npos) << l;
}

TEST(NetServerIo, CommandsWithoutAnEntryAreRefused) {
  Svc svc;
  svc.right.fill('1');
  Conn c;
  ASSERT_TRUE(svc.connect(c));
  LoginResult lr;
  std::string err;
  ASSERT_TRUE(login(c, DVM_login, "op", "pw", lr, kTo, err)) << err;
  struct Case {
    uint8_t type, sub;
    Ans want;
  };
  for (const Case& k : {Case{DVM_RemoteCtrl, 1, Ans::Served}, Case{DVM_RemoteCtrl, 40, Ans::Refused},
                        Case{DVM_RemoteInfo, 0, Ans::Refused}, Case{DVM_RemoteStateChanged, 0, Ans::Refused},
                        Case{200, 0, Ans::Refused}, Case{DVM_loginout, 0, Ans::None}}) {
    const tRemoteCtrl cmd = makeCmd(k.type, k.sub);
    ASSERT_TRUE(c.send(cmd));
    EXPECT_EQ(answerTo(c, cmd, k.want == Ans::None ? 300 : kTo), k.want) << int(k.type) << "/" << int(k.sub);
  }
}

TEST(NetServerIo, MapTransfersWaitForASlowReaderOrReportNoSuccess) {
  const fs::path dir = fs::temp_directory_path() / ("dz-slowmap-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Larger than the send bound and what the kernel buffers on loopback.
  std::string big(24u << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char(i / 4096);
  std::ofstream(dir / "big.jpg", std::ios::binary) << big;
  struct Case {
    int waitMs;     // how long a piece may wait for room
    bool complete;  // the reader comes back in time
  };
  for (const Case& k : {Case{20000, true}, Case{300, false}}) {
    tNetServerConfig cfg;
    cfg.mapDir = dir;
    cfg.filePauseMs = 0;
    cfg.fileSendWaitMs = k.waitMs;
    Svc svc(cfg);
    Conn c;
    ASSERT_TRUE(svc.connect(c));
    LoginResult lr;
    std::string err;
    ASSERT_TRUE(login(c, DVM_login, "op", "pw", lr, kTo, err)) << err;
    tRemoteCtrl req = makeCmd(DVM_Getfile, 0);
    uint8_t name[50] = {'b', 'i', 'g'};
    ASSERT_TRUE(c.send(req, name, sizeof name));
    std::this_thread::sleep_for(2s);  // the reader sleeps
    size_t bytes = 0;
    bool end = false;
    while (auto m = c.waitFor([&](const tRemoteCtrl& r) { return r.fcmdid == req.fcmdid; }, 2000)) {
      tRemoteCtrl r;
      ASSERT_TRUE(m->record(r));
      if (r.fdata == 1) {
        end = true;
        break;
      }
      bytes += m->dataLen();
    }
    if (k.complete) {
      EXPECT_TRUE(end);
      EXPECT_EQ(bytes, big.size());
    } else {
      EXPECT_FALSE(end) << "an incomplete transfer was marked complete";
      EXPECT_LT(bytes, big.size());
    }
  }
  fs::remove_all(dir);
}

TEST(NetServer, EmptyPasswordsComeFromLoopbackOnly) {
  struct Case {
    const char* ip;
    bool loopback;
  };
  for (const Case& k : {Case{"127.0.0.1", true}, Case{"127.0.0.2", true}, Case{"127.255.0.9", true}, Case{"::1", true},
                        Case{"::ffff:127.0.0.1", true}, Case{"192.0.2.7", false}, Case{"10.0.0.1", false},
                        Case{"::ffff:192.0.2.7", false}, Case{"", false}, Case{"not an address", false}})
    EXPECT_EQ(isLoopbackAddress(k.ip), k.loopback) << k.ip;
}

// A save in the user manager names the users whose rights changed: their
// logins take the rights they hold now, every view (live or replay, on a
// login's own connection or an extra one of its address) that its
// connection's rights no longer allow is closed, and a login whose user is
// gone loses its connection. Views the new rights still allow stay.
TEST(NetServerIo, ARightsRefreshClosesTheViewsItNoLongerAllows) {
  std::mutex mu;
  std::map<std::string, int32_t> keys{{"u1", 1}, {"u2", 2}, {"u3", 3}, {"u4", 4}};
  std::map<int32_t, tRightsText> now;
  for (auto& [name, key] : keys) now[key] = rightsWith({{1, 10}, {1, 11}});
  now[9] = rightsWith({{1, 11}});
  tIOCPworker w{1};
  w.start();
  tNetServerConfig cfg;
  cfg.port = 0;
  tNetServerHooks h;
  h.checkLogin = [&](std::string_view user, std::string_view pass) -> std::optional<tLoginCheck> {
    std::lock_guard g(mu);
    if (user == "late" && pass == "pw")  // checked just before a save took its live right
      return tLoginCheck{0, rightsWith({{1, 10}, {1, 11}}), 9};
    auto it = keys.find(std::string(user));
    if (it == keys.end() || pass != "pw" || !now.count(it->second)) return std::nullopt;
    return tLoginCheck{0, now[it->second], it->second};
  };
  h.userRights = [&](int32_t key) -> std::optional<tLoginCheck> {
    std::lock_guard g(mu);
    if (!now.count(key)) return std::nullopt;
    return tLoginCheck{0, now[key], key};
  };
  auto svc = std::make_unique<tNetServer>(w, cfg, h);
  ASSERT_TRUE(svc->start());
  svc->factive = true;
  auto connect = [&](Conn& c, const std::string& from) {
    std::string err;
    return c.connect("127.0.0.1", svc->boundPort(), kTo, err, from);
  };

  struct Case {
    const char* what;
    std::string user, from;
    uint8_t view;                  // the view's command
    std::function<void()> change;  // to the user manager's answer
    bool viewEnds, stationEnds;
  };
  const std::vector<Case> cases = {
      {"live right removed", "u1", "127.0.0.2", DVM_VedioOut,
       [&] {
         now[1] = rightsWith({{1, 11}});
       },
       true, false},
      {"playback right removed", "u2", "127.0.0.3", DVM_PlayHis,
       [&] {
         now[2] = rightsWith({{1, 10}});
       },
       true, false},
      {"user deleted", "u3", "127.0.0.4", DVM_VedioOut, [&] { now.erase(3); }, true, true},
      {"another right removed", "u4", "127.0.0.5", DVM_VedioOut,
       [&] {
         now[4] = rightsWith({{1, 10}});
       },
       false, false},
  };
  struct Open {
    Conn station, extra, own;
  };
  std::vector<std::unique_ptr<Open>> open;
  for (const auto& k : cases) {
    auto o = std::make_unique<Open>();
    LoginResult lr;
    std::string err;
    ASSERT_TRUE(connect(o->station, k.from));
    ASSERT_TRUE(login(o->station, DVM_login, k.user, "pw", lr, kTo, err)) << err;
    ASSERT_TRUE(connect(o->own, k.from));
    ASSERT_TRUE(login(o->own, DVM_login, k.user, "pw", lr, kTo, err)) << err;
    ASSERT_TRUE(connect(o->extra, k.from));
    for (Conn* c : {&o->own, &o->extra}) {
      const tRemoteCtrl cmd = makeCmd(k.view);
      ASSERT_TRUE(c->send(cmd));
      EXPECT_EQ(answerTo(*c, cmd, 200), Ans::None) << k.what;  // handed on, not refused
    }
    open.push_back(std::move(o));
  }
  ASSERT_TRUE(waitUntil([&] { return svc->viewCount() == 2 * cases.size(); }, 5s)) << svc->viewCount();
  std::vector<int32_t> told;
  {
    std::lock_guard g(mu);
    for (const auto& k : cases) {
      k.change();
      told.push_back(keys[k.user]);
    }
  }
  svc->rightsChanged(told);
  auto closedSoon = [](Conn& c) {
    return waitUntil(
        [&] {
          c.recv(50);
          return c.closed();
        },
        1s);
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    EXPECT_EQ(closedSoon(open[i]->extra), k.viewEnds) << k.what << ": the extra connection's view";
    EXPECT_EQ(closedSoon(open[i]->own), k.viewEnds) << k.what << ": the view on a login's own connection";
    EXPECT_EQ(closedSoon(open[i]->station), k.stationEnds) << k.what << ": the station";
  }
  // A live view opened with the right the refresh took is refused now.
  Conn extraLater;
  ASSERT_TRUE(connect(extraLater, "127.0.0.2"));
  const tRemoteCtrl cmd = makeCmd(DVM_VedioOut);
  ASSERT_TRUE(extraLater.send(cmd));
  EXPECT_EQ(answerTo(extraLater, cmd), Ans::Refused);
  // A login whose password was checked before a save holds what the save
  // left, not what the check saw.
  Conn late;
  LoginResult lr;
  std::string err;
  ASSERT_TRUE(connect(late, "127.0.0.7"));
  ASSERT_TRUE(login(late, DVM_login, "late", "pw", lr, kTo, err)) << err;
  const tRemoteCtrl live = makeCmd(DVM_VedioOut);
  ASSERT_TRUE(late.send(live));
  EXPECT_EQ(answerTo(late, live), Ans::Refused);
  svc.reset();
  w.stop();
}
