// The "国标设备" page's routes through the console listener, against a fake
// device module: the basic-settings right on every route, the forms checked
// before the port is called, passwords going in and never out, the accept /
// refuse / catalog actions, the API's face with the device id in the path,
// and a build without the module.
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

// The password the forms send. Tests look for it in reply bodies to show it is never echoed back,
// and in the fake's call log to show it reached the port unchanged.
const char* const kPass = "Dev-pa55!word";
// A device id of 20 digits, the shape the routes accept. The refused cases change its length or
// characters, or add a trailing quote.
const char* const kId = "34020000001320000001";

// The device module as the page sees it: rows in memory, each call one line.
struct FakeGbDev final : ports::tGbDevicesPort {
  // Guards calls and rows. The test body also takes it when it seeds rows directly, so the fake
  // and the test never touch the vectors at the same time.
  std::mutex mu;
  // Holds one line per port call except listing: the verb and id, with fields joined by '|' for
  // add and edit. A test can then compare the whole sequence, including passwords and the clear
  // flag exactly as they arrived.
  std::vector<std::string> calls;
  // The device list the fake serves. Add appends to it, edit and the status actions change a row
  // in place, and delete erases.
  std::vector<ports::tGbDeviceEntry> rows;

  // Copies the log under the lock, so the caller compares a snapshot while the server may still be
  // calling in.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
  // Takes no lock because every caller already holds mu. The pointer is used before any push_back
  // or erase could invalidate it.
  ports::tGbDeviceEntry* find(const std::string& id) {
    for (auto& r : rows)
      if (r.deviceId == id) return &r;
    return nullptr;
  }
  // Always returns a value, never nullopt, so listing never looks like a failed port.
  std::optional<std::vector<ports::tGbDeviceEntry>> gbDevices() override {
    std::lock_guard lk(mu);
    return rows;
  }
  // Logs before the duplicate check, so a refused add still appears in calls; the second test
  // expects "add id|||udp" for its 409. A new row gets status "accepted", and hasPassword is true
  // only when pass is non-empty.
  ports::tGbDeviceOutcome addGbDevice(const ports::tGbDeviceEntry& e, const std::string& pass) override {
    std::lock_guard lk(mu);
    calls.push_back("add " + e.deviceId + "|" + e.name + "|" + pass + "|" + e.mediaTransport);
    if (find(e.deviceId)) return {false, "设备已存在。"};
    auto r = e;
    r.status = "accepted";
    r.hasPassword = !pass.empty();
    rows.push_back(r);
    return {true, "国标设备已添加。"};
  }
  // The clear flag appends "|clear" to the log line.
  ports::tGbDeviceOutcome editGbDevice(const ports::tGbDeviceEntry& e, const std::string& pass,
                                       bool clearPass) override {
    std::lock_guard lk(mu);
    calls.push_back("edit " + e.deviceId + "|" + e.name + "|" + pass + "|" + e.mediaTransport +
                    (clearPass ? "|clear" : ""));
    auto* r = find(e.deviceId);
    // An unknown id returns an outcome whose third field is true. The accept after delete in the
    // second test relies on the not-found outcome and expects 404.
    if (!r) return {false, "没有这个国标设备。", true};
    r->name = e.name;
    r->mediaTransport = e.mediaTransport;
    // Clearing wins over everything else. Otherwise an empty pass keeps the old flag, and a
    // non-empty pass sets it. Example: an edit with kPass makes it true, and a later clearpass=1
    // makes it false.
    r->hasPassword = clearPass ? false : r->hasPassword || !pass.empty();
    return {true, "已保存。"};
  }
  // Shared by accept, refuse, refresh and delete: it logs "what id", then sets the status to `to`
  // when that is non-null. Refresh passes nullptr, so it only logs and checks that the id exists.
  ports::tGbDeviceOutcome status(const char* what, const std::string& id, const char* to) {
    std::lock_guard lk(mu);
    calls.push_back(std::string(what) + " " + id);
    auto* r = find(id);
    if (!r) return {false, "没有这个国标设备。", true};
    if (to) r->status = to;
    return {true, ""};
  }
  ports::tGbDeviceOutcome acceptGbDevice(const std::string& id) override { return status("accept", id, "accepted"); }
  ports::tGbDeviceOutcome refuseGbDevice(const std::string& id) override { return status("refuse", id, "refused"); }
  ports::tGbDeviceOutcome refreshGbDevice(const std::string& id) override { return status("refresh", id, nullptr); }
  // status takes and releases mu before the lock here is taken. Holding both at once would
  // deadlock on the non-recursive mutex. For an unknown id the not-found outcome comes back, and
  // erase_if removes nothing.
  ports::tGbDeviceOutcome deleteGbDevice(const std::string& id) override {
    auto r = status("delete", id, nullptr);
    std::lock_guard lk(mu);
    std::erase_if(rows, [&](const auto& x) { return x.deviceId == id; });
    return r;
  }
};

struct GbDevFixture : ::testing::Test {
  tConsoleModel console;
  std::unique_ptr<tWebServer> web;
  uint16_t port = 0;
  FakeLogin logins;
  FakeGbDev dev;

  // Builds a fresh server on a free port. Passing false leaves env.gbDevices unset, which is the
  // build without the module. The two users differ only by a '0' in the first position of the
  // rights string, and the first test shows that this costs them every route here.
  void start(bool withModule) {
    tWebEnv env;
    env.config.ConsolePort = freePort();
    env.console = &console;
    env.login = &logins;
    if (withModule) env.gbDevices = &dev;
    logins.fn = [](const std::string& n, const std::string& p) -> std::optional<tWebUser> {
      if (n == "888888" && p == "pw") return tWebUser{n, std::string(256, '1')};
      if (n == "limited" && p == "pw") return tWebUser{n, "0" + std::string(255, '1')};
      return std::nullopt;
    };
    web = std::make_unique<tWebServer>(std::move(env));
    // ASSERT_TRUE inside a void helper returns from start only, not from the calling test.
    ASSERT_TRUE(web->startConsole());
    port = web->consolePort();
  }
  void SetUp() override { start(true); }
  void TearDown() override { web->stop(); }

  // Logs in through the form route and returns the form headers plus the session cookie and the
  // reply's "csrf" field. The CSRF header is pushed last, so a single pop_back removes exactly
  // that header.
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

}  // namespace

// The right and the form checks come before the port: nothing reaches it
// without the basic-settings right, a CSRF token or a sound form.
TEST_F(GbDevFixture, RightsAndFormsAreCheckedBeforeThePort) {
  // The limited user gets 403 on the listing and on every POST route, even with a well-formed id.
  const auto limited = session("limited");
  EXPECT_EQ(request(port, http::verb::get, "/api/gbdev", limited).status, 403u);
  for (const char* p : {"/api/gbdev", "/api/gbdev/update", "/api/gbdev/accept", "/api/gbdev/refuse",
                        "/api/gbdev/delete", "/api/gbdev/refresh"})
    EXPECT_EQ(post(limited, p, std::string("id=") + kId).status, 403u) << p;
  auto noCsrf = session();
  noCsrf.pop_back();
  EXPECT_EQ(post(noCsrf, "/api/gbdev/accept", std::string("id=") + kId).status, 403u);

  const auto h = session();
  const std::string id = std::string("id=") + kId;
  // Each case gives a path, a body and a text fragment that the 400 reply must contain. The cases
  // cover 19 digits, a letter among the digits, no id, an encoded CR LF in the name, a
  // 101-character name, a 65-character password, an unknown transport, non-digits in an update id,
  // a quote after an action's id and an empty body.
  struct {
    const char* path;
    std::string body;
    const char* text;
  } cases[] = {
      {"/api/gbdev", "id=3402000000132000000", "20位数字"},
      {"/api/gbdev", "id=3402000000132000000x", "20位数字"},
      {"/api/gbdev", "name=a", "20位数字"},
      {"/api/gbdev", id + "&name=a%0d%0aVia:%20x", "控制字符"},
      {"/api/gbdev", id + "&name=" + std::string(101, 'n'), "过长"},
      {"/api/gbdev", id + "&pass=" + std::string(65, 'p'), "密码过长"},
      {"/api/gbdev", id + "&transport=sctp", "媒体传输"},
      {"/api/gbdev/update", "id=1;drop&name=a", "20位数字"},
      {"/api/gbdev/accept", "id=34020000001320000001%27", "请先选择国标设备"},
      {"/api/gbdev/delete", "", "请先选择国标设备"},
  };
  for (const auto& c : cases) {
    const auto r = post(h, c.path, c.body);
    EXPECT_EQ(r.status, 400u) << c.path << " " << c.body.substr(0, 60);
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.path << " " << c.body.substr(0, 60) << " -> " << r.body;
  }
  // A query string on the listing is refused as well.
  EXPECT_EQ(request(port, http::verb::get, "/api/gbdev?id=x", h).status, 400u);
  // None of the refused requests reached the port. The streamed front() is evaluated only when the
  // check fails, that is, when the log is non-empty.
  EXPECT_TRUE(dev.seen().empty()) << dev.seen().front();
}

// A registering device shows as pending with its channels; accept, refuse,
// catalog, edit (password in, never out) and delete reach the port as typed.
TEST_F(GbDevFixture, PendingDeviceAcceptedEditedAndDeleted) {
  {
    // The row is seeded under the fake's lock without going through addGbDevice, so nothing is
    // logged and status stays unset. The listing below reports such a row as "pending".
    std::lock_guard lk(dev.mu);
    ports::tGbDeviceEntry e;
    e.deviceId = kId;
    e.name = "门口NVR";
    e.address = "192.0.2.7:5060";
    e.manufacturer = "Acme";
    ports::tGbDeviceChannel c;
    c.channelId = "34020000001310000001";
    c.name = "大门";
    c.vdid = "0123456789ABCDEF0123456789ABCDEF000000";
    c.online = true;
    e.channels.push_back(c);
    dev.rows.push_back(e);
  }
  const auto h = session();
  auto r = request(port, http::verb::get, "/api/gbdev", h);
  ASSERT_EQ(r.status, 200u);
  // Pins the JSON key order and the channel defaults the seed never set: an empty parentId and ptz
  // false.
  EXPECT_NE(r.body.find(R"("deviceId":"34020000001320000001","name":"门口NVR","status":"pending")"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("channels":[{"channelId":"34020000001310000001","name":"大门","parentId":"",)"
                        R"("vdid":"0123456789ABCDEF0123456789ABCDEF000000","online":true,"ptz":false}])"),
            std::string::npos)
      << r.body;
  const std::string id = std::string("id=") + kId;
  std::vector<std::string> bodies;
  // The loop leaves r holding refuse's reply, which carries the updated list, so the next check
  // sees the row's new status.
  for (const char* p : {"/api/gbdev/accept", "/api/gbdev/refresh", "/api/gbdev/refuse"}) {
    r = post(h, p, id);
    EXPECT_EQ(r.status, 200u) << p << r.body;
  }
  EXPECT_NE(r.body.find("\"status\":\"refused\""), std::string::npos) << r.body;
  r = post(h, "/api/gbdev/update", id + "&name=改名&transport=tcp-active&pass=" + kPass);
  EXPECT_EQ(r.status, 200u) << r.body;
  // Only the reply that carried the password is kept, to check at the end that kPass is not in it.
  bodies.push_back(r.body);
  // No transport is sent here, yet the log shows "udp", so the route fills that default before
  // calling the port.
  r = post(h, "/api/gbdev/update", id + "&name=x&clearpass=1");
  EXPECT_EQ(r.status, 200u) << r.body;
  // Adding an existing id reaches the port, which refuses it; the route answers 409. Its log line
  // has an empty name and password and the udp default.
  r = post(h, "/api/gbdev", id);
  EXPECT_EQ(r.status, 409u) << r.body;
  r = post(h, "/api/gbdev/delete", id);
  EXPECT_EQ(r.status, 200u);
  // The delete reply carries the emptied list.
  EXPECT_NE(r.body.find("\"devices\":[]"), std::string::npos) << r.body;
  // An action on a deleted id still reaches the port, which is why the log ends with a second
  // accept, and it maps to 404.
  EXPECT_EQ(post(h, "/api/gbdev/accept", id).status, 404u);
  for (const auto& b : bodies) EXPECT_EQ(b.find(kPass), std::string::npos) << b;
  const std::string k = kId;
  EXPECT_EQ(dev.seen(), (std::vector<std::string>{
                            "accept " + k,
                            "refresh " + k,
                            "refuse " + k,
                            "edit " + k + "|改名|" + kPass + "|tcp-active",
                            "edit " + k + "|x||udp|clear",
                            "add " + k + "|||udp",
                            "delete " + k,
                            "accept " + k,
                        }));
}

// The API's face: JSON in, the device id (and the action) from the path.
TEST_F(GbDevFixture, ApiRowsTakeTheDeviceIdFromThePath) {
  auto h = session();
  // Keeps the cookie and CSRF header and only switches the body type to JSON.
  for (auto& [k, v] : h)
    if (k == "Content-Type") v = "application/json";
  auto r =
      request(port, http::verb::post, "/api/v1/gb-devices", h,
              std::string(R"({"id":")") + kId + R"(","name":"N","transport":"tcp-passive","pass":")" + kPass + "\"}");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body.find(kPass), std::string::npos);
  const std::string base = std::string("/api/v1/gb-devices/") + kId;
  r = request(port, http::verb::get, base, h);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find("{\"device\":{\"deviceId\":\"34020000001320000001\""), std::string::npos) << r.body;
  // An unknown id and a malformed one both give 404 on this face, where the form routes give 400
  // for a malformed id.
  EXPECT_EQ(request(port, http::verb::get, "/api/v1/gb-devices/34020000001320000009", h).status, 404u);
  EXPECT_EQ(request(port, http::verb::get, "/api/v1/gb-devices/1234", h).status, 404u);
  for (const char* a : {"/refuse", "/accept", "/refresh"})
    EXPECT_EQ(request(port, http::verb::post, base + a, h).status, 200u) << a;
  // An unknown action is 404 and never reaches the port; the expected log has no line for it.
  EXPECT_EQ(request(port, http::verb::post, base + "/reboot", h).status, 404u);
  // The body's id differs from the path's, and the log below shows the path's id. The omitted
  // transport again arrives as udp.
  r = request(port, http::verb::put, base, h, R"({"id":"34020000001320000009","name":"M"})");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(request(port, http::verb::delete_, base, h).status, 200u);
  const std::string k = kId;
  // The path's id wins over one in the body.
  EXPECT_EQ(dev.seen(),
            (std::vector<std::string>{"add " + k + "|N|" + kPass + "|tcp-passive", "refuse " + k, "accept " + k,
                                      "refresh " + k, "edit " + k + "|M||udp", "delete " + k}));
}

// A build without the device module: the page is told so.
TEST_F(GbDevFixture, WithoutTheModuleThePageSaysItIsAbsent) {
  // Replaces the fixture's server with one built without the module. TearDown then stops this
  // second server.
  web->stop();
  start(false);
  const auto h = session();
  auto r = request(port, http::verb::get, "/api/gbdev", h);
  EXPECT_EQ(r.status, 404u);
  // The 404 carries "absent":true, so the page can tell a missing module apart from a missing
  // device.
  EXPECT_NE(r.body.find("\"absent\":true"), std::string::npos) << r.body;
  EXPECT_EQ(post(h, "/api/gbdev/accept", std::string("id=") + kId).status, 404u);
}
