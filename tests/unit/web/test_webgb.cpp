// The "国标级联" tab's routes through the console listener, against a fake GB
// module: the basic-settings right on every route, the forms checked before
// the port is called, passwords going in and never out, each row with its
// running state, the API's face with row ids in the path, and a build
// without the module.
#include <gtest/gtest.h>

#include <mutex>

#include "FakePorts.h"
#include "WebTestClient.h"
#include "console/ConsoleModel.h"
#include "web/WebServer.h"

using namespace dozivo::web;
using namespace webtest;

namespace {

namespace ports = dozivo::ports;

const char* const kPass = "Gb-pa55!word";

// The GB module as the tab sees it: rows in memory, each call one line.
struct FakeGb final : ports::tGbAdminPort, ports::tGbStatusPort {
  mutable std::mutex mu;
  std::vector<std::string> calls;
  std::vector<ports::tGbPlatformEntry> rows;
  std::vector<ports::tGbPlatformStatus> states;
  int32_t next = 1;

  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
  static std::string line(const ports::tGbPlatformEntry& e, const std::string& pass) {
    return std::to_string(e.index) + "|" + e.name + "|" + e.platformId + "|" + e.domain + "|" + e.ip + ":" +
           std::to_string(e.port) + "/" + e.transport + "|" + e.deviceId + "|" + pass + "|" +
           std::to_string(e.expires) + "," + std::to_string(e.keepalive) + "," + std::to_string(e.missCount) + "|" +
           e.charset + "|" + e.share + "|" + (e.enabled ? "on" : "off");
  }
  std::optional<std::vector<ports::tGbPlatformEntry>> gbPlatforms() override {
    std::lock_guard lk(mu);
    return rows;
  }
  std::vector<ports::tGbPlatformStatus> gbStatus() const override {
    std::lock_guard lk(mu);
    return states;
  }
  ports::tGbOutcome addGbPlatform(const ports::tGbPlatformEntry& e, const std::string& pass) override {
    std::lock_guard lk(mu);
    calls.push_back("add " + line(e, pass));
    if (e.share == "cells:x") return {false, "a cell of the share is not a cell id (0-2147483647)"};
    auto r = e;
    r.index = next++;
    r.hasPassword = !pass.empty();
    rows.push_back(r);
    return {true, "国标平台已添加，正在注册。", r.index};
  }
  ports::tGbOutcome editGbPlatform(const ports::tGbPlatformEntry& e, const std::string& pass) override {
    std::lock_guard lk(mu);
    calls.push_back("edit " + line(e, pass));
    for (auto& r : rows)
      if (r.index == e.index) {
        const bool had = r.hasPassword;
        r = e;
        r.hasPassword = had || !pass.empty();
        return {true, "国标平台已保存，正在重新注册。", e.index};
      }
    return {false, "没有这个国标平台。", 0, true};
  }
  ports::tGbOutcome enableGbPlatform(int32_t index, bool on) override {
    std::lock_guard lk(mu);
    calls.push_back("enable " + std::to_string(index) + (on ? " on" : " off"));
    for (auto& r : rows)
      if (r.index == index) r.enabled = on;
    return {true, "", index};
  }
  ports::tGbOutcome deleteGbPlatform(int32_t index) override {
    std::lock_guard lk(mu);
    calls.push_back("delete " + std::to_string(index));
    const auto n = std::erase_if(rows, [&](const auto& r) { return r.index == index; });
    if (!n) return {false, "没有这个国标平台。", 0, true};
    return {true, "国标平台已删除。", index};
  }
};

struct GbFixture : ::testing::Test {
  tConsoleModel console;
  std::unique_ptr<tWebServer> web;
  uint16_t port = 0;
  FakeLogin logins;
  FakeGb gb;

  void start(bool withGb) {
    tWebEnv env;
    env.config.ConsolePort = freePort();
    env.console = &console;
    env.login = &logins;
    if (withGb) {
      env.gb = &gb;
      env.gbStatus = &gb;
    }
    logins.fn = [](const std::string& n, const std::string& p) -> std::optional<tWebUser> {
      if (n == "888888" && p == "pw") return tWebUser{n, std::string(256, '1')};
      if (n == "limited" && p == "pw") return tWebUser{n, "0" + std::string(255, '1')};
      return std::nullopt;
    };
    web = std::make_unique<tWebServer>(std::move(env));
    ASSERT_TRUE(web->startConsole());
    port = web->consolePort();
  }
  void SetUp() override { start(true); }
  void TearDown() override { web->stop(); }

  std::vector<std::pair<std::string, std::string>> session(const std::string& user = "888888") {
    auto r = request(port, http::verb::post, "/api/login", kForm, "user=" + user + "&pass=pw");
    EXPECT_EQ(r.status, 200u);
    auto h = kForm;
    h.push_back({"Cookie", cookieOf(r)});
    h.push_back({"X-CSRF-Token", field(r.body, "csrf")});
    return h;
  }
  Reply post(const std::vector<std::pair<std::string, std::string>>& h, const std::string& path,
             const std::string& body) {
    return request(port, http::verb::post, path, h, body);
  }
};

const std::string kAdd = std::string(
                             "name=省平台&platformid=34020000002000000001&domain=&ip=192.0.2.10&port=5061&transport="
                             "tcp&deviceid=34020000001180000001&pass=") +
                         kPass + "&expires=&keepalive=30&misscount=5&charset=utf-8&share=&enabled=1";

}  // namespace

// The SIP tab's right (block 0, right 0) guards every route; nothing
// reaches the port without it.
TEST_F(GbFixture, EveryRouteNeedsTheBasicSettingsRight) {
  const auto h = session("limited");
  EXPECT_EQ(request(port, http::verb::get, "/api/gb", h).status, 403u);
  EXPECT_EQ(request(port, http::verb::get, "/api/gb/status", h).status, 403u);
  for (const char* p : {"/api/gb", "/api/gb/update", "/api/gb/enable", "/api/gb/delete"})
    EXPECT_EQ(post(h, p, kAdd + "&id=1").status, 403u) << p;
  EXPECT_EQ(request(port, http::verb::get, "/api/gb").status, 401u);
  auto noCsrf = session();
  noCsrf.pop_back();
  EXPECT_EQ(post(noCsrf, "/api/gb", kAdd).status, 403u);
  EXPECT_TRUE(gb.seen().empty());
}

// Each form is checked before the port sees it; hostile fields are refused
// with the page's message.
TEST_F(GbFixture, BadInputIsRefusedBeforeThePort) {
  const auto h = session();
  const std::string ids = "&platformid=34020000002000000001&deviceid=34020000001180000001&ip=192.0.2.10";
  struct {
    const char* path;
    std::string body;
    const char* text;
  } cases[] = {
      {"/api/gb", "name=" + ids, "名称不能为空"},
      {"/api/gb", "name=a%0d%0aVia:%20x" + ids, "控制字符"},
      {"/api/gb", "name=a&deviceid=34020000001180000001&ip=192.0.2.10", "上级平台编码"},
      {"/api/gb", "name=a&platformid=34020000002000000001&ip=192.0.2.10", "本级设备编码"},
      {"/api/gb", "name=a&platformid=34020000002000000001&deviceid=34020000001180000001", "IP地址"},
      {"/api/gb", "name=" + std::string(300, 'n') + ids, "过长"},
      {"/api/gb", "name=a&share=" + std::string(9000, 'c') + ids, "过长"},
      {"/api/gb", "name=a&port=0" + ids, "端口"},
      {"/api/gb", "name=a&port=65536" + ids, "端口"},
      {"/api/gb", "name=a&port=-1" + ids, "端口"},
      {"/api/gb", "name=a&port=5060x" + ids, "端口"},
      {"/api/gb", "name=a&expires=99999999999999" + ids, "注册有效期"},
      {"/api/gb", "name=a&keepalive=1" + ids, "心跳周期"},
      {"/api/gb", "name=a&misscount=0" + ids, "心跳超时次数"},
      {"/api/gb", "name=a&transport=sctp" + ids, "传输协议"},
      {"/api/gb", "name=a&charset=latin1" + ids, "字符集"},
      {"/api/gb", "name=a&pass=" + std::string(65, 'p') + ids, "密码过长"},
      {"/api/gb", "name=a&pass=a%00b" + ids, "控制字符"},
      {"/api/gb/update", "id=abc&name=a" + ids, "请先选择国标平台"},
      {"/api/gb/update", "id=0&name=a" + ids, "请先选择国标平台"},
      {"/api/gb/enable", "id=99999999999&enabled=1", "请先选择国标平台"},
      {"/api/gb/delete", "id=1;drop", "请先选择国标平台"},
      {"/api/gb/delete", "", "请先选择国标平台"},
  };
  for (const auto& c : cases) {
    const auto r = post(h, c.path, c.body);
    EXPECT_EQ(r.status, 400u) << c.path << " " << c.body.substr(0, 80);
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.path << " " << c.body.substr(0, 80) << " -> " << r.body;
  }
  EXPECT_EQ(request(port, http::verb::get, "/api/gb?id=x", h).status, 400u);
  EXPECT_TRUE(gb.seen().empty()) << gb.seen().front();
}

// Add (defaults filled in), list with the running state, edit with and
// without a new password, enable, delete: the fields reach the port as
// typed, the password never comes back.
TEST_F(GbFixture, RowsAndStatesWithoutPasswords) {
  const auto h = session();
  auto r = post(h, "/api/gb", kAdd);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find("\"index\":1,\"text\":"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"hasPassword\":true"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"state\":\"\""), std::string::npos) << r.body;
  std::vector<std::string> bodies{r.body};
  {
    std::lock_guard lk(gb.mu);
    ports::tGbPlatformStatus s;
    s.index = 1;
    s.state = "403 Forbidden from 34020000002000000001: wrong password?; next try in 10 s";
    s.keepaliveMisses = 2;
    s.lastKeepalive = 1700000000;
    gb.states.push_back(s);
  }
  r = request(port, http::verb::get, "/api/gb", h);
  ASSERT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find(R"("registered":false,"state":"403 Forbidden from 34020000002000000001: wrong password?; )"
                        R"(next try in 10 s","keepaliveMisses":2,"lastKeepalive":1700000000})"),
            std::string::npos)
      << r.body;
  bodies.push_back(r.body);
  r = request(port, http::verb::get, "/api/gb/status", h);
  EXPECT_NE(r.body.find("wrong password?"), std::string::npos) << r.body;
  r = request(port, http::verb::get, "/api/gb?id=1", h);
  EXPECT_NE(r.body.find("{\"platform\":{\"index\":1,"), std::string::npos) << r.body;
  EXPECT_EQ(request(port, http::verb::get, "/api/gb?id=7", h).status, 404u);

  r = post(h, "/api/gb/update",
           "id=1&name=改名&platformid=34020000002000000001&domain=3402000000&ip=192.0.2.11&deviceid="
           "34020000001180000001&pass=&share=cells:1;channels:4E565300000040008000000000000000000002&enabled=0");
  EXPECT_EQ(r.status, 200u) << r.body;
  bodies.push_back(r.body);
  r = post(h, "/api/gb/update", "id=1&name=b&platformid=1&deviceid=2&ip=192.0.2.11&pass=new-secret");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body.find("new-secret"), std::string::npos);
  EXPECT_EQ(post(h, "/api/gb/enable", "id=1&enabled=1").status, 200u);
  r = post(h, "/api/gb", "name=x&platformid=1&deviceid=2&ip=192.0.2.11&share=cells:x");
  EXPECT_EQ(r.status, 409u);
  EXPECT_NE(r.body.find("not a cell id"), std::string::npos) << r.body;
  r = post(h, "/api/gb/delete", "id=1");
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("\"platforms\":[]"), std::string::npos) << r.body;
  EXPECT_EQ(post(h, "/api/gb/delete", "id=1").status, 404u);

  for (const auto& b : bodies) EXPECT_EQ(b.find(kPass), std::string::npos) << b;
  EXPECT_EQ(gb.seen(),
            (std::vector<std::string>{
                std::string("add 0|省平台|34020000002000000001|3402000000|192.0.2.10:5061/TCP|34020000001180000001|") +
                    kPass + "|3600,30,5|UTF-8|all|on",
                "edit 1|改名|34020000002000000001|3402000000|192.0.2.11:5060/UDP|34020000001180000001||3600,60,3|"
                "GB2312|cells:1;channels:4E565300000040008000000000000000000002|off",
                "edit 1|b|1|1|192.0.2.11:5060/UDP|2|new-secret|3600,60,3|GB2312|all|on",
                "enable 1 on",
                "add 0|x|1|1|192.0.2.11:5060/UDP|2||3600,60,3|GB2312|cells:x|on",
                "delete 1",
                "delete 1",
            }));
}

// The API's face: JSON in, the row id from the path, the console's
// handlers behind.
TEST_F(GbFixture, ApiRowsFrontTheConsoleRoutes) {
  auto h = session();
  for (auto& [k, v] : h)
    if (k == "Content-Type") v = "application/json";
  auto r = request(port, http::verb::post, "/api/v1/gb-platforms", h,
                   std::string(R"({"name":"P","platformid":"34020000002000000001","ip":"192.0.2.10",)") +
                       R"("deviceid":"34020000001180000001","port":5062,"enabled":false,"pass":")" + kPass + "\"}");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body.find(kPass), std::string::npos);
  r = request(port, http::verb::get, "/api/v1/gb-platforms/1", h);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find("\"port\":5062"), std::string::npos) << r.body;
  EXPECT_EQ(request(port, http::verb::get, "/api/v1/gb-platforms/9", h).status, 404u);
  r = request(port, http::verb::get, "/api/v1/gb-platforms/status", h);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find("\"states\":[]"), std::string::npos) << r.body;
  r = request(port, http::verb::put, "/api/v1/gb-platforms/1", h,
              R"({"id":"5","name":"Q","platformid":"34020000002000000001","ip":"192.0.2.10",)"
              R"("deviceid":"34020000001180000001"})");
  EXPECT_EQ(r.status, 200u) << r.body;
  r = request(port, http::verb::delete_, "/api/v1/gb-platforms/1", h);
  EXPECT_EQ(r.status, 200u) << r.body;
  r = request(port, http::verb::post, "/api/v1/gb-platforms", h, R"({"name":""})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(field(r.body, "error"), "gb") << r.body;
  const auto s = gb.seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], std::string("add 0|P|34020000002000000001|3402000000|192.0.2.10:5062/UDP|34020000001180000001|") +
                      kPass + "|3600,60,3|GB2312|all|off");
  // The path's id wins over one in the body.
  EXPECT_EQ(s[1],
            "edit 1|Q|34020000002000000001|3402000000|192.0.2.10:5060/UDP|34020000001180000001||3600,60,3|"
            "GB2312|all|on");
  EXPECT_EQ(s[2], "delete 1");
}

// A build without the national-standard cascade: the tab is told so.
TEST_F(GbFixture, WithoutTheModuleTheTabSaysItIsAbsent) {
  web->stop();
  start(false);
  const auto h = session();
  auto r = request(port, http::verb::get, "/api/gb", h);
  EXPECT_EQ(r.status, 404u);
  EXPECT_NE(r.body.find("\"absent\":true"), std::string::npos) << r.body;
  EXPECT_EQ(post(h, "/api/gb", kAdd).status, 404u);
}
