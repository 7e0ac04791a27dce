// The real dozivo binary: start without configuration, single instance,
// configuration errors, orderly shut-down on signals.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/Net.h"
#include "support/Process.h"
#include "unit/web/WebTestClient.h"

using namespace dztest;
using namespace std::chrono_literals;

namespace {
std::vector<std::string> serverArgs(const TempDir& d) {
  return {binPath("dozivo"), "--dir", d.path().string()};
}

bool logHas(const TempDir& d, const std::string& text) {
  return d.read("DozivoLog.txt").find(text) != std::string::npos;
}
// A service manager's notify socket: a datagram socket at path, each
// notice read with a 30-second bound.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : fsock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fsock < 0 || path.size() >= sizeof(addr.sun_path)) return;
    std::memcpy(addr.sun_path, path.data(), path.size());
    timeval tv{30, 0};
    fbound = ::bind(fsock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
             ::setsockopt(fsock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
  }
  ~NotifySocket() {
    if (fsock >= 0) ::close(fsock);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  bool bound() const { return fbound; }
  // The next notice, "" after 30 s without one.
  std::string next() {
    char buf[256];
    const ssize_t n = ::recv(fsock, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

 private:
  int fsock;
  bool fbound = false;
};
}  // namespace

TEST(ServerLifecycle, StartsWithoutConfigurationAndStopsCleanlyOnSigterm) {
  TempDir d("dzlife");
  Process p;
  ASSERT_TRUE(p.start(serverArgs(d), d.file("out.txt"), d.file("err.txt")));
  ASSERT_TRUE(waitUntil([&] { return logHas(d, "程序启动"); }, 20s)) << d.read("err.txt");
  p.kill(SIGTERM);
  EXPECT_EQ(p.wait(30s), 0) << d.read("err.txt");
  std::string log = d.read("DozivoLog.txt");
  // Every shut-down step of this build is logged, in the specified order,
  // and the last lines made it to the file.
  size_t at = 0;
  for (const char* s :
       {"正在退出系统服务，请等待....", "正在退出向上网络服务，请等待....", "正在退出系统联动服务，请等待....",
        "gListenServer.Free", "正在退出向下网络服务，请等待....", "正在退出WEB服务，请等待....", "gWebServer.Free",
        "正在释放资源，请等待....", "gNetServer.Free", "gClientDb.Free"}) {
    const size_t next = log.find(s, at);
    EXPECT_NE(next, std::string::npos) << s << " (in order)\n" << log;
    if (next != std::string::npos) at = next;
  }
}

TEST(ServerLifecycle, PrintConfigShowsTheEffectiveValuesWithThePasswordMasked) {
  TempDir d("dzcfg");
  d.write("Dozivo.ini", "[Dozivo]\nname=Site C\nRtspTcpPort=9554\nDefaultPassword=topsecret\n");
  Process p;
  ASSERT_TRUE(
      p.start({binPath("dozivo"), "--dir", d.path().string(), "--print-config"}, d.file("out.txt"), d.file("err.txt")));
  EXPECT_EQ(p.wait(10s), 0) << d.read("err.txt");
  const std::string out = d.read("out.txt");
  for (const char* line : {"name=Site C\n", "RtspTcpPort=9554\n", "ListenPort=6000\n", "DefaultPassword=********\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("topsecret"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(d.file("DozivoLog.txt")));  // nothing was started
}

TEST(ServerLifecycle, SecondInstanceOfTheSameNameRefusesAndCreatesNothing) {
  TempDir d("dzsingle");
  Process first;
  ASSERT_TRUE(first.start(serverArgs(d), d.file("out1.txt"), d.file("err1.txt")));
  ASSERT_TRUE(waitUntil([&] { return logHas(d, "程序启动"); }, 20s));
  const std::string logBefore = d.read("DozivoLog.txt");

  Process second;
  ASSERT_TRUE(second.start(serverArgs(d), d.file("out2.txt"), d.file("err2.txt")));
  EXPECT_EQ(second.wait(20s), 1);
  EXPECT_NE(d.read("err2.txt").find("程序已经运行"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(d.file("DozivoLog.txt.1")));  // the running log was not rotated
  EXPECT_TRUE(first.running());

  // Another name in the same directory is another instance.
  TempDir d2("dzsingle2");
  d2.write("Dozivo.ini", "[Dozivo]\nname=Other\n");
  Process third;
  ASSERT_TRUE(third.start(serverArgs(d2), d2.file("out.txt"), d2.file("err.txt")));
  EXPECT_TRUE(waitUntil([&] { return d2.read("DozivoLog.txt").find("程序启动") != std::string::npos; }, 20s));

  first.kill(SIGINT);
  EXPECT_EQ(first.wait(30s), 0);
  third.kill(SIGTERM);
  EXPECT_EQ(third.wait(30s), 0);
}

TEST(ServerLifecycle, NonDecimalPortRefusesToStartNamingTheKey) {
  TempDir d("dzini");
  d.write("Dozivo.ini", "[Dozivo]\nPIX_X=wide\n");
  Process p;
  ASSERT_TRUE(p.start(serverArgs(d), d.file("out.txt"), d.file("err.txt")));
  EXPECT_EQ(p.wait(20s), 2);
  std::string err = d.read("err.txt");
  EXPECT_NE(err.find("PIX_X"), std::string::npos) << err;
  EXPECT_NE(err.find("wide"), std::string::npos) << err;
}

// Port keys out of range and bind addresses that do not parse stop the
// start with status 2 and a message naming the key.
TEST(ServerLifecycle, PortOutOfRangeOrBadBindAddressRefusesToStart) {
  for (const char* bad : {"ListenPort=65536", "RtspTcpPort=70000", "ClientBindIP=localhost"}) {
    TempDir d("dzini");
    d.write("Dozivo.ini", std::string("[Dozivo]\n") + bad + "\n");
    Process p;
    ASSERT_TRUE(p.start(serverArgs(d), d.file("out.txt"), d.file("err.txt")));
    EXPECT_EQ(p.wait(20s), 2) << bad;
    const std::string err = d.read("err.txt");
    EXPECT_NE(err.find(std::string(bad, std::string(bad).find('='))), std::string::npos) << err;
  }
}

TEST(ServerLifecycle, HelpAndVersion) {
  TempDir d("dzhelp");
  Process h;
  ASSERT_TRUE(h.start({binPath("dozivo"), "--help"}, d.file("out.txt"), d.file("err.txt")));
  EXPECT_EQ(h.wait(10s), 0);
  EXPECT_NE(d.read("out.txt").find("--dir"), std::string::npos);
  Process v;
  ASSERT_TRUE(v.start({binPath("dozivo"), "--version"}, d.file("out.txt"), d.file("err.txt")));
  EXPECT_EQ(v.wait(10s), 0);
  EXPECT_EQ(d.read("out.txt").rfind("dozivo ", 0), 0u);
}

TEST(ServerLifecycle, CreatesTheDatabaseAndASecondStartFindsTheSameState) {
  TempDir d("dzdb");
  auto runOnce = [&] {
    std::filesystem::remove(d.file("DozivoLog.txt"));  // wait for this run's lines, not the last run's
    Process p;
    EXPECT_TRUE(p.start(serverArgs(d), d.file("out.txt"), d.file("err.txt")));
    EXPECT_TRUE(waitUntil([&] { return logHas(d, "configuration loaded:"); }, 20s)) << d.read("err.txt");
    p.kill(SIGTERM);
    EXPECT_EQ(p.wait(30s), 0);
    std::string log = d.read("DozivoLog.txt");
    auto at = log.find("configuration loaded:");
    return log.substr(at, log.find('\n', at) - at);
  };
  std::string first = runOnce();
  EXPECT_NE(first.find("0 device rows"), std::string::npos) << first;
  EXPECT_NE(first.find("分中心服务器"), std::string::npos) << first;
  EXPECT_TRUE(std::filesystem::exists(d.file("DozivoDb.dat")));
  EXPECT_EQ((std::filesystem::status(d.file("DozivoDb.dat")).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string second = runOnce();
  EXPECT_EQ(first, second);  // same name, address and server GUID
}

// Under a service manager: settings from a file outside the run directory
// (--config), READY=1 on the notify socket once the first stage is done,
// STOPPING=1 at SIGTERM, and the log lines on stderr for the journal.
TEST(ServerLifecycle, ServiceManagerGetsReadinessStopNoticeAndTheLogOnStderr) {
  TempDir d("dzunit");
  std::filesystem::create_directories(d.path() / "etc");
  d.write("etc/Dozivo.ini", "[Dozivo]\nname=UnitSite\nLogToStderr=1\nConsolePort=" + std::to_string(freePort()) +
                                "\nListenPort=0\nRtspTcpPort=" + std::to_string(freePort()) + "\n");
  const std::string sockPath = d.file("notify.sock");
  NotifySocket notices(sockPath);
  ASSERT_TRUE(notices.bound());
  auto nextNotice = [&] { return notices.next(); };

  ::setenv("NOTIFY_SOCKET", sockPath.c_str(), 1);
  Process p;
  const bool started =
      p.start({binPath("dozivo"), "--dir", (d.path() / "run").string(), "--config", d.file("etc/Dozivo.ini")},
              d.file("out.txt"), d.file("err.txt"));
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(started);
  const std::string ready = nextNotice();
  EXPECT_EQ(ready.rfind("READY=1", 0), 0u) << ready << d.read("err.txt");
  // The named file was read (the log writer flushes every half second).
  EXPECT_TRUE(waitUntil([&] { return d.read("run/DozivoLog.txt").find("[UnitSite]") != std::string::npos; }));
  EXPECT_FALSE(std::filesystem::exists(d.path() / "run" / "Dozivo.ini"));
  p.kill(SIGTERM);
  EXPECT_EQ(nextNotice(), "STOPPING=1");
  EXPECT_EQ(p.wait(30s), 0) << d.read("err.txt");
  const std::string err = d.read("err.txt");
  for (const char* line : {"程序启动 dozivo", "gClientDb.Free"}) EXPECT_NE(err.find(line), std::string::npos) << line;
  EXPECT_EQ(err.find('\r'), std::string::npos);  // journal lines end in LF only

  // A --config that names no file stops the start (no silent defaults).
  Process q;
  ASSERT_TRUE(q.start({binPath("dozivo"), "--dir", d.dir(), "--config", d.file("missing.ini")}, d.file("out.txt"),
                      d.file("err.txt")));
  EXPECT_EQ(q.wait(10s), 2);
  EXPECT_NE(d.read("err.txt").find("missing.ini"), std::string::npos);
}

// "重启服务" from the console: the same process (its id kept) stops in order
// and starts again; the service manager hears RELOADING=1 and then READY=1
// (never STOPPING=1), and the console session still holds.
TEST(ServerLifecycle, RestartFromTheConsoleKeepsTheProcessAndTellsTheServiceManager) {
  TempDir d("dzrestart");
  const int console = freePort();
  d.write("Dozivo.ini", "[Dozivo]\nname=RestartSite\nDefaultPassword=pw\nConsolePort=" + std::to_string(console) +
                            "\nListenPort=0\nRtspTcpPort=" + std::to_string(freePort()) + "\n");
  const std::string sockPath = d.file("notify.sock");
  NotifySocket notices(sockPath);
  ASSERT_TRUE(notices.bound());
  auto nextNotice = [&] { return notices.next(); };

  ::setenv("NOTIFY_SOCKET", sockPath.c_str(), 1);
  Process p;
  const bool started = p.start({binPath("dozivo"), "--dir", d.dir()}, d.file("out.txt"), d.file("err.txt"));
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(started);
  ASSERT_EQ(nextNotice().rfind("READY=1", 0), 0u) << d.read("err.txt");
  const auto port = uint16_t(console);
  const auto http = boost::beast::http::verb::post;
  auto login = webtest::request(port, http, "/api/login", webtest::kForm, "user=888888&pass=pw");
  ASSERT_EQ(login.status, 200u) << login.body;
  auto h = webtest::kForm;
  h.push_back({"Cookie", webtest::cookieOf(login)});
  h.push_back({"X-CSRF-Token", webtest::field(login.body, "csrf")});
  const auto r = webtest::request(port, http, "/api/restart", h);
  ASSERT_EQ(r.status, 200u) << r.body;

  const std::string reloading = nextNotice();
  EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloading;
  const std::string ready = nextNotice();
  EXPECT_EQ(ready.rfind("READY=1", 0), 0u) << ready << d.read("err.txt");
  EXPECT_TRUE(p.running());
  // The session crossed the restart.
  ASSERT_TRUE(waitUntil([&] {
    return webtest::request(port, boost::beast::http::verb::get, "/api/me", {{"Cookie", webtest::cookieOf(login)}})
               .status == 200;
  }));
  EXPECT_TRUE(waitUntil([&] { return d.read("DozivoLog.txt.1").find("restart command (") != std::string::npos; }));
  EXPECT_NE(d.read("DozivoLog.txt.1").find("console: restart by 888888 from 127.0.0.1"), std::string::npos);

  p.kill(SIGTERM);
  EXPECT_EQ(nextNotice(), "STOPPING=1");
  EXPECT_EQ(p.wait(30s), 0) << d.read("err.txt");
}
