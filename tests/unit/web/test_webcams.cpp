// The "摄像机源" page's routes through the console listener, against a fake
// camera source port: the basic-settings right on every route, the forms
// checked before the port is called, passwords going in and never out, the
// ONVIF search and fetch, the API's face, and a build without the module.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "FakePorts.h"
#include "WebTestClient.h"
#include "console/ConsoleModel.h"
#include "web/WebServer.h"

using namespace dozivo::web;
using namespace webtest;

namespace {

namespace ports = dozivo::ports;

const char* const kGuid = "0123456789ABCDEF0123456789ABCDEF";
const char* const kPass = "Pa55-w0rd!";

// The camera source port made of recordings: each call appends one line.
struct FakeCams final : ports::tCamSourcesPort {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<ports::tCamSourceEntry> rows;
  std::function<ports::tCamOutcome(const ports::tCamSourceEntry&, const std::string&)> onTest;

  void note(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
  static std::string line(const ports::tCamSourceEntry& e, const std::string& pass) {
    return e.guid + "|" + e.name + "|" + e.url + "|" + e.subUrl + "|" + e.user + "|" + pass + "|" + e.transport + "|" +
           (e.always ? "always" : "watched") + "|" + e.onvif;
  }
  std::optional<std::vector<ports::tCamSourceEntry>> listCams() override {
    std::lock_guard lk(mu);
    return rows;
  }
  ports::tCamOutcome addCam(const ports::tCamSourceEntry& e, const std::string& pass) override {
    note("add " + line(e, pass));
    ports::tCamSourceEntry r = e;
    r.guid = kGuid;
    r.hasPassword = !pass.empty();
    r.state = "idle";
    std::lock_guard lk(mu);
    rows.push_back(r);
    return {true, "摄像机已添加。", kGuid};
  }
  ports::tCamOutcome editCam(const ports::tCamSourceEntry& e, const std::string& pass, bool clear) override {
    note("edit " + line(e, pass) + (clear ? " clear" : ""));
    return {true, "已修改。", ""};
  }
  ports::tCamOutcome deleteCam(const std::string& guid) override {
    note("delete " + guid);
    std::lock_guard lk(mu);
    rows.clear();
    return {true, "已删除。", ""};
  }
  ports::tCamOutcome testCam(const ports::tCamSourceEntry& e, const std::string& pass) override {
    note("test " + line(e, pass));
    return onTest ? onTest(e, pass) : ports::tCamOutcome{true, "H.264 1920×1080", ""};
  }
  std::vector<ports::tOnvifFound> searchOnvif(const std::string& iface, int waitMs, std::string& error) override {
    note("search " + iface + " " + std::to_string(waitMs));
    error.clear();
    return {{"http://10.0.0.7/onvif/device_service", "Gate <Cam>", "sim", "yard", "10.0.0.7"}};
  }
  ports::tOnvifUris onvifStreams(const std::string& a, const std::string& u, const std::string& p) override {
    note("onvif " + a + " " + u + " " + p);
    if (p != kPass) return {false, "ONVIF: GetServices refused: ter:NotAuthorized (" + p + ")", "", "", false};
    return {true, "main profile_1, PTZ", "rtsp://10.0.0.7/main", "rtsp://10.0.0.7/sub", true};
  }
};

struct CamsFixture : ::testing::Test {
  tConsoleModel console;
  std::unique_ptr<tWebServer> web;
  uint16_t port = 0;
  FakeLogin logins;
  FakeCams cams;

  void start(bool withCams) {
    tWebEnv env;
    env.config.ConsolePort = freePort();
    env.console = &console;
    env.login = &logins;
    if (withCams) env.cams = &cams;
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

const std::string kAdd = std::string("name=Gate&url=rtsp://10.0.0.7:554/main&suburl=&user=admin&pass=") + kPass +
                         "&transport=udp&always=1&onvif=";

}  // namespace

// The node page's right (block 0, right 0) guards every route, whatever the
// page shows; nothing reaches the port.
TEST_F(CamsFixture, EveryRouteNeedsTheBasicSettingsRight) {
  const auto h = session("limited");
  EXPECT_EQ(request(port, http::verb::get, "/api/cams", h).status, 403u);
  for (const char* p :
       {"/api/cams", "/api/cams/update", "/api/cams/delete", "/api/cams/test", "/api/cams/search", "/api/cams/onvif"})
    EXPECT_EQ(post(h, p, kAdd + "&guid=" + kGuid).status, 403u) << p;
  // Without a session, or without the CSRF token: refused as well.
  EXPECT_EQ(request(port, http::verb::get, "/api/cams").status, 401u);
  auto noCsrf = session();
  noCsrf.pop_back();
  EXPECT_EQ(post(noCsrf, "/api/cams", kAdd).status, 403u);
  EXPECT_TRUE(cams.seen().empty());
}

// Each form is checked on the server before the port sees it.
TEST_F(CamsFixture, BadInputIsRefusedBeforeThePort) {
  const auto h = session();
  const std::string rest = "&user=u&pass=p&transport=tcp";
  struct {
    const char* path;
    std::string body;
    const char* text;
  } cases[] = {
      {"/api/cams", "name=&url=rtsp://10.0.0.1/x" + rest, "名称不能为空"},
      {"/api/cams", "name=a%01b&url=rtsp://10.0.0.1/x" + rest, "名称过长"},
      {"/api/cams", "name=" + std::string(51, 'n') + "&url=rtsp://10.0.0.1/x" + rest, "名称过长"},
      {"/api/cams", "name=a&url=" + rest, "请填写摄像机地址"},
      {"/api/cams", "name=a&url=http://10.0.0.1/x" + rest, "主码流地址应为"},
      {"/api/cams", "name=a&url=rtsp://a:b@10.0.0.1/x" + rest, "不要写用户名和密码"},
      {"/api/cams", "name=a&url=rtsp://10.0.0.1:99999/x" + rest, "端口不正确"},
      {"/api/cams", "name=a&url=rtsp://10.0.0.1/x y" + rest, "主码流地址应为"},
      {"/api/cams", "name=a&url=rtsp://10.0.0.1/x&suburl=rtsp://" + rest, "子码流地址应为"},
      {"/api/cams", "name=a&url=rtsp://10.0.0.1/x&transport=tls", "传输方式"},
      {"/api/cams", "name=a&url=rtsp://10.0.0.1/x&pass=" + std::string(65, 'p'), "密码过长"},
      {"/api/cams", "name=a&url=rtsp://10.0.0.1/x&onvif=ftp://x" + rest, "ONVIF"},
      {"/api/cams/update", "guid=xyz&name=a&url=rtsp://10.0.0.1/x" + rest, "请先选择摄像机"},
      {"/api/cams/delete", "guid=../etc", "请先选择摄像机"},
      {"/api/cams/test", "url=rtsp://10.0.0.1/x&guid=12", "请先选择摄像机"},
      {"/api/cams/search", "iface=eth0", "网卡地址不正确"},
      {"/api/cams/search", "wait=1e9", "等待时间"},
      {"/api/cams/onvif", "address=rtsp://10.0.0.7/&user=a&pass=b", "ONVIF 设备地址"},
  };
  for (const auto& c : cases) {
    const auto r = post(h, c.path, c.body);
    EXPECT_EQ(r.status, 400u) << c.path << " " << c.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.path << " " << c.body << " -> " << r.body;
  }
  EXPECT_TRUE(cams.seen().empty()) << cams.seen().front();
}

// Add, list, edit, test, delete: the fields reach the port as typed, the
// password goes in and no answer carries it.
TEST_F(CamsFixture, PasswordsGoInAndNeverComeOut) {
  const auto h = session();
  auto r = post(h, "/api/cams", kAdd);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(field(r.body, "guid"), kGuid);
  EXPECT_NE(r.body.find("\"hasPassword\":true"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"name\":\"Gate\""), std::string::npos) << r.body;
  std::vector<std::string> bodies{r.body};

  r = request(port, http::verb::get, "/api/cams", h);
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("\"state\":\"idle\""), std::string::npos) << r.body;
  bodies.push_back(r.body);

  r = post(
      h, "/api/cams/update",
      std::string("guid=") + kGuid + "&name=Gate 2&url=rtsp://10.0.0.8/m&user=admin&pass=&transport=auto&clearpass=1");
  EXPECT_EQ(r.status, 200u) << r.body;
  bodies.push_back(r.body);

  // A test whose answer happens to hold the password: it is taken out.
  cams.onTest = [](const ports::tCamSourceEntry&, const std::string& pass) {
    return ports::tCamOutcome{false, "401 for " + pass, ""};
  };
  r = post(h, "/api/cams/test", std::string("url=rtsp://10.0.0.7/main&user=admin&transport=tcp&pass=") + kPass);
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(field(r.body, "text"), "401 for ******");
  bodies.push_back(r.body);
  cams.onTest = nullptr;
  r = post(h, "/api/cams/test", std::string("guid=") + kGuid + "&url=rtsp://10.0.0.7/main&transport=tcp");
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(field(r.body, "text"), "H.264 1920×1080");

  r = post(h, "/api/cams/delete", std::string("guid=") + kGuid);
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("\"cams\":[]"), std::string::npos) << r.body;

  for (const auto& b : bodies) EXPECT_EQ(b.find(kPass), std::string::npos) << b;
  const std::string g(kGuid);
  EXPECT_EQ(cams.seen(), (std::vector<std::string>{
                             std::string("add |Gate|rtsp://10.0.0.7:554/main||admin|") + kPass + "|udp|always|",
                             "edit " + g + "|Gate 2|rtsp://10.0.0.8/m||admin||auto|watched| clear",
                             std::string("test ||rtsp://10.0.0.7/main||admin|") + kPass + "|tcp|watched|",
                             "test " + g + "||rtsp://10.0.0.7/main||||tcp|watched|",
                             "delete " + g,
                         }));
}

// The ONVIF search lists what answered; choosing a device gives its stream
// addresses, the password going in only.
TEST_F(CamsFixture, OnvifSearchAndStreamAddresses) {
  const auto h = session();
  auto r = post(h, "/api/cams/search", "iface=127.0.0.1&wait=500");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find(R"("address":"http://10.0.0.7/onvif/device_service","name":"Gate \u003cCam>")"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("location":"yard","from":"10.0.0.7")"), std::string::npos) << r.body;

  r = post(h, "/api/cams/onvif", std::string("address=http://10.0.0.7/onvif/device_service&user=admin&pass=") + kPass);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(field(r.body, "url"), "rtsp://10.0.0.7/main");
  EXPECT_EQ(field(r.body, "subUrl"), "rtsp://10.0.0.7/sub");
  EXPECT_NE(r.body.find("\"ptz\":true"), std::string::npos);
  EXPECT_EQ(field(r.body, "onvif"), "http://10.0.0.7/onvif/device_service");
  EXPECT_EQ(r.body.find(kPass), std::string::npos);

  r = post(h, "/api/cams/onvif", "address=http://10.0.0.7/onvif/device_service&user=admin&pass=guess-7");
  EXPECT_EQ(r.status, 502u);
  EXPECT_NE(r.body.find("NotAuthorized"), std::string::npos);
  EXPECT_EQ(r.body.find("guess-7"), std::string::npos) << r.body;
  EXPECT_EQ(cams.seen().front(), "search 127.0.0.1 500");
}

// The API's face: JSON in, the console's handler behind, the GUID from the path.
TEST_F(CamsFixture, ApiRowsFrontTheConsoleRoutes) {
  auto h = session();
  for (auto& [k, v] : h)
    if (k == "Content-Type") v = "application/json";
  auto r = request(port, http::verb::post, "/api/v1/cameras", h,
                   std::string(R"({"name":"Yard","url":"rtsp://10.0.0.9/s","pass":")") + kPass + R"(","always":true})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body.find(kPass), std::string::npos);
  r = request(port, http::verb::get, "/api/v1/cameras", h);
  EXPECT_NE(r.body.find("\"name\":\"Yard\""), std::string::npos) << r.body;
  r = request(port, http::verb::put, std::string("/api/v1/cameras/") + kGuid, h,
              R"({"name":"Yard","url":"rtsp://10.0.0.9/t","guid":"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"})");
  EXPECT_EQ(r.status, 200u) << r.body;
  r = request(port, http::verb::delete_, std::string("/api/v1/cameras/") + kGuid, h);
  EXPECT_EQ(r.status, 200u) << r.body;
  r = request(port, http::verb::post, "/api/v1/cameras", h, R"({"name":"","url":"rtsp://10.0.0.9/s"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(field(r.body, "error"), "cams") << r.body;
  const auto s = cams.seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], std::string("add |Yard|rtsp://10.0.0.9/s|||") + kPass + "|tcp|always|");
  EXPECT_EQ(s[1], std::string("edit ") + kGuid + "|Yard|rtsp://10.0.0.9/t||||tcp|watched|");
  EXPECT_EQ(s[2], std::string("delete ") + kGuid);
}

// A build without the camera source module: the page is told so.
TEST_F(CamsFixture, WithoutTheModuleThePageSaysItIsAbsent) {
  web->stop();
  start(false);
  const auto h = session();
  auto r = request(port, http::verb::get, "/api/cams", h);
  EXPECT_EQ(r.status, 404u);
  EXPECT_NE(r.body.find("\"absent\":true"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("摄像机源模块不在此版本中"), std::string::npos) << r.body;
  EXPECT_EQ(post(h, "/api/cams", kAdd).status, 404u);
}
