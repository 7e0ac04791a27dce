// The API for scripts under /api/v1: the document and the route table agree
// both ways; bodies are JSON objects; a token stands for its user with the
// rights that user holds at each call, needs no CSRF token, is refused on
// the console's own routes, stops when revoked, and counts in the login
// back-off; a session still needs its CSRF token for a change.
#include <gtest/gtest.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <map>
#include <mutex>
#include <set>

#include "FakePorts.h"
#include "WebTestClient.h"
#include "console/ConsoleModel.h"
#include "core/ClientDb.h"
#include "ports/RecordSearchPort.h"
#include "ports/SipConsolePort.h"
#include "ports/WallPort.h"
#include "support/Process.h"
#include "web/ApiTokens.h"
#include "web/WebApi.h"
#include "web/WebJson.h"
#include "web/WebServer.h"

using namespace dozivo::web;
using namespace webtest;

namespace {

constexpr const char* kGuid = "0123456789ABCDEF0123456789ABCDEF";

// "/api/v1/nodes/{guid}" or "/api/v1/gb-platforms/{id}" as a request path.
std::string samplePath(const std::string& doc) {
  std::string p = doc;
  const size_t b = p.find('{');
  if (b != std::string::npos) {
    const size_t e = p.find('}', b);
    const std::string name = p.substr(b, e - b + 1);
    p = p.substr(0, b) +
        (name == "{id}"         ? "7"
         : name == "{deviceId}" ? "34020000001320000001"
                                : kGuid) +
        p.substr(e + 1);
  }
  return p;
}

http::verb verbOf(const std::string& m) {
  if (m == "get") return http::verb::get;
  if (m == "post") return http::verb::post;
  if (m == "put") return http::verb::put;
  if (m == "delete") return http::verb::delete_;
  return http::verb::unknown;
}

}  // namespace

// The document parses, has the OpenAPI top level, and each of its
// operations answers; every $ref names a schema it has.
TEST(WebApiDocument, IsAnOpenApiDocument) {
  auto doc = parseJson(openApiDocument());
  ASSERT_TRUE(doc) << "docs/api/openapi.json is not JSON";
  ASSERT_EQ(doc->kind, tJson::Object);
  const tJson* v = doc->member("openapi");
  ASSERT_TRUE(v && v->kind == tJson::String);
  EXPECT_TRUE(v->text.starts_with("3.")) << v->text;
  const tJson* info = doc->member("info");
  ASSERT_TRUE(info && info->member("title") && info->member("version"));
  const tJson* paths = doc->member("paths");
  ASSERT_TRUE(paths && paths->kind == tJson::Object && !paths->members.empty());
  const tJson* schemas = doc->member("components") ? doc->member("components")->member("schemas") : nullptr;
  ASSERT_TRUE(schemas);
  const std::set<std::string> methods = {"get", "put", "post", "delete", "patch", "head", "options"};
  std::vector<std::string> refs;
  auto walk = [&](auto&& self, const tJson& j) -> void {
    if (const tJson* r = j.member("$ref"); r && r->kind == tJson::String) refs.push_back(r->text);
    for (const auto& [k, m] : j.members) self(self, m);
    for (const auto& m : j.items) self(self, m);
  };
  walk(walk, *doc);
  for (const auto& [path, item] : paths->members) {
    EXPECT_TRUE(path.starts_with("/api/v1/")) << path;
    for (const auto& [m, op] : item.members) {
      if (m == "parameters") continue;
      EXPECT_TRUE(methods.count(m)) << path << " " << m;
      const tJson* resp = op.member("responses");
      EXPECT_TRUE(resp && !resp->members.empty()) << path << " " << m << " has no responses";
      // Every operation with a body answers a refusal in the API's form.
      if (op.member("requestBody")) {
        EXPECT_TRUE(resp && resp->member("400")) << path << " " << m;
      }
    }
  }
  for (const auto& r : refs) {
    ASSERT_TRUE(r.starts_with("#/components/schemas/")) << r;
    EXPECT_TRUE(schemas->member(r.substr(21))) << r << " names no schema";
  }
}

// Every /api/v1 row of the router is documented, and every documented path
// and method is a row of the router.
TEST(WebApiDocument, MatchesTheRouterBothWays) {
  const tWebRouter router(tWebServer::routePages(true));
  auto doc = parseJson(openApiDocument());
  ASSERT_TRUE(doc);
  const tJson& paths = *doc->member("paths");
  size_t rows = 0;
  for (const tWebRoute& r : router.rows()) {
    if (!r.path.starts_with(kApiPrefix)) continue;
    ++rows;
    const std::string method = boost::algorithm::to_lower_copy(std::string(http::to_string(r.method)));
    bool found = false;
    for (const auto& [p, item] : paths.members) {
      const bool same = r.prefix ? p.starts_with(std::string(r.path) + "{") : p == r.path;
      if (same && item.member(method)) found = true;
    }
    EXPECT_TRUE(found) << method << " " << r.path << " is not in docs/api/openapi.json";
  }
  EXPECT_GT(rows, 10u);
  for (const auto& [p, item] : paths.members)
    for (const auto& [m, op] : item.members) {
      if (m == "parameters") continue;
      const tWebRoute* r = router.find(verbOf(m), samplePath(p));
      EXPECT_TRUE(r && r->path.starts_with(kApiPrefix)) << m << " " << p << " is documented but not routed";
    }
}

// A row that fronts a console route asks for the same right and the same
// checks of a change.
TEST(WebApiRoutes, FacesTakeTheirConsoleRowsRights) {
  const tWebRouter router(tWebServer::routePages(true));
  struct {
    http::verb m;
    const char* api;
    http::verb cm;
    const char* console;
  } pairs[] = {
      {http::verb::get, "/api/v1/nodes", http::verb::get, "/api/nodes"},
      {http::verb::put, "/api/v1/nodes/0123456789ABCDEF0123456789ABCDEF", http::verb::post, "/api/nodes/apply"},
      {http::verb::delete_, "/api/v1/nodes/0123456789ABCDEF0123456789ABCDEF", http::verb::post, "/api/nodes/delete"},
      {http::verb::post, "/api/v1/users", http::verb::post, "/api/users"},
      {http::verb::post, "/api/v1/groups", http::verb::post, "/api/groups"},
      {http::verb::post, "/api/v1/recordings/search", http::verb::post, "/api/records/search"},
      {http::verb::post, "/api/v1/tvwall/show", http::verb::post, "/api/tvwall/show"},
      {http::verb::post, "/api/v1/tvwall/scenes/save", http::verb::post, "/api/tvwall/scene-save"},
      {http::verb::get, "/api/v1/cameras", http::verb::get, "/api/cams"},
      {http::verb::post, "/api/v1/cameras/test", http::verb::post, "/api/cams/test"},
      {http::verb::delete_, "/api/v1/cameras/0123456789ABCDEF0123456789ABCDEF", http::verb::post, "/api/cams/delete"},
      {http::verb::get, "/api/v1/gb-platforms/12", http::verb::get, "/api/gb"},
      {http::verb::get, "/api/v1/gb-platforms/status", http::verb::get, "/api/gb/status"},
      {http::verb::put, "/api/v1/gb-platforms/12", http::verb::post, "/api/gb/update"},
      {http::verb::delete_, "/api/v1/gb-platforms/12", http::verb::post, "/api/gb/delete"},
  };
  for (const auto& p : pairs) {
    const tWebRoute* a = router.find(p.m, p.api);
    const tWebRoute* c = router.find(p.cm, p.console);
    ASSERT_TRUE(a && c) << p.api;
    EXPECT_EQ(a->block, c->block) << p.api;
    EXPECT_EQ(a->right, c->right) << p.api;
    EXPECT_EQ(a->change, c->change) << p.api;
    EXPECT_TRUE(a->login) << p.api;
  }
  // A node's path names a GUID; anything else is not found.
  EXPECT_FALSE(router.find(http::verb::put, "/api/v1/nodes/xyz"));
  EXPECT_FALSE(router.find(http::verb::delete_, "/api/v1/nodes/"));
  // A platform's path names a row id.
  for (const char* bad : {"/api/v1/gb-platforms/x", "/api/v1/gb-platforms/0", "/api/v1/gb-platforms/-1",
                          "/api/v1/gb-platforms/1234567890", "/api/v1/gb-platforms/1/2"})
    EXPECT_FALSE(router.find(http::verb::delete_, bad)) << bad;
}

TEST(WebJson, ReadsValuesAndRefusesWhatIsNotJson) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":"x","c":true,"d":null,"e":[1,2,{"f":-0.5e3}]})", true},
      {R"(  {"s":"\u4e2d\ud83d\ude00\n\"\\"}  )", true},
      {"[]", true},
      {"{}", true},
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({"a":01})", false},
      {R"({"a":1} x)", false},
      {R"({"a":"\ud800"})", false},  // half a surrogate pair
      {"{\"a\":\"\x01\"}", false},   // a raw control character
      {R"({'a':1})", false},
      {"tru", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseJson(c.text).has_value(), c.ok) << c.text;
  auto v = parseJson(R"({"s":"\u4e2d\ud83d\ude00"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->member("s")->text, "中😀");
  // Nesting is bounded.
  EXPECT_TRUE(parseJson(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
  EXPECT_FALSE(parseJson(std::string(kMaxJsonDepth + 2, '[') + std::string(kMaxJsonDepth + 2, ']')));
  EXPECT_FALSE(parseJson(std::string(100000, '[')));
}

TEST(WebJson, FlatObjectsBecomeForms) {
  struct {
    const char* json;
    std::optional<std::string> form;
  } cases[] = {
      {R"({"ip":"127.0.0.1","port":16688,"on":true,"off":false,"none":null})",
       "ip=127.0.0.1&none=&off=0&on=1&port=16688"},
      {R"({"name":"a&b=c 东"})", "name=a%26b%3Dc%20%E4%B8%9C"},
      {R"({"a":[1]})", std::nullopt},
      {R"({"a":{"b":1}})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonObjectToForm(c.json), c.form) << c.json;
  // What the console reads back is what was sent.
  auto form = parseForm(*jsonObjectToForm(R"({"name":"a&b=c 东+"})"));
  EXPECT_EQ(form["name"], "a&b=c 东+");
}

TEST(WebApiErrors, ConsoleRefusalsTakeTheApiForm) {
  struct {
    unsigned st;
    const char* body;
    const char* want;
  } cases[] = {
      {409, R"({"text":"请先选择节点。"})", R"({"error":"conflict","text":"请先选择节点。"})"},
      {503, R"({"error":"busy"})", R"({"error":"busy","text":"busy"})"},
      {403, R"({"error":"right","right":"x","text":"无权限"})", R"({"error":"right","text":"无权限"})"},
      {404, "not found\n", R"({"error":"not_found","text":"not found"})"},
      {400, "", R"({"error":"bad_request","text":"bad_request"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(apiErrorOf(c.st, c.body), c.want) << c.body;
}

TEST(ApiTokens, FormAndHash) {
  EXPECT_TRUE(apiTokenForm("dzv_" + std::string(64, 'a')));
  EXPECT_FALSE(apiTokenForm("dzv_" + std::string(63, 'a')));
  EXPECT_FALSE(apiTokenForm("dzv_" + std::string(64, 'A')));
  EXPECT_FALSE(apiTokenForm("xyz_" + std::string(64, 'a')));
  // SHA-256 of "abc".
  EXPECT_EQ(apiTokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

namespace {

// A cascade with two platform rows and one media session.
struct FakeSip final : dozivo::ports::tSipConsolePort {
  std::optional<std::vector<dozivo::ports::tSipPlatformRow>> platforms() override {
    return std::vector<dozivo::ports::tSipPlatformRow>{
        {1, "上级一", "10.0.0.1", "34020000002000000001", "u", 5060, 5061},
        {2, "上级二", "10.0.0.2", "34020000002000000002", "u", 5060, 5062}};
  }
  std::string entryProblem(const dozivo::ports::tSipPlatformEntry&) const override { return {}; }
  std::string addPlatform(const dozivo::ports::tSipPlatformEntry&) override { return {}; }
  std::string updatePlatform(int32_t, const dozivo::ports::tSipPlatformEntry&) override { return {}; }
  std::string deletePlatforms(const std::vector<int32_t>&) override { return {}; }
  bool echo() const override { return false; }
  void setEcho(bool) override {}
  std::string pushCatalog(int32_t) override { return {}; }
  dozivo::ports::tSipPushState pushState() const override { return {}; }
  std::string testAlarm(int32_t) override { return {}; }
  std::vector<dozivo::ports::tSipMediaRow> mediaSessions() const override {
    return {{2, "东门", "10.0.0.2:30000", "call-1", 10, 1000, 500}};
  }
};

// A wall that keeps the commands it was given; a search that finds one file.
struct FakeWall final : dozivo::ports::tWallPort {
  std::mutex mu;
  std::vector<tRemoteCtrl> sent;
  dozivo::ports::tWallView view() const override {
    dozivo::ports::tWallView v;
    v.present = true;
    v.outputs.push_back({3, "", "", -1, "", -1});
    return v;
  }
  std::vector<dozivo::ports::tWallCamera> cameras() const override { return {}; }
  bool command(const tRemoteCtrl& cmd, std::vector<uint8_t>) override {
    std::lock_guard lk(mu);
    sent.push_back(cmd);
    return true;
  }
};
struct FakeRecords final : dozivo::ports::tRecordSearchPort {
  std::string vdid;
  tRecordReply search(const tRecordQuery& q) override {
    vdid = q.vdid;
    tRecordReply r;
    tRecordFile f;
    f.name = "a.mp4";
    f.begin = "2026-01-01 08:00:00";
    f.end = "2026-01-01 09:00:00";
    f.url = "rtsp://127.0.0.1:554/record/x";
    r.files.push_back(f);
    return r;
  }
};

struct ApiFixture : ::testing::Test {
  dztest::TempDir dir{"dzapi"};
  std::unique_ptr<tClientDb> db;
  tConsoleModel console;
  std::unique_ptr<tWebServer> web;
  uint16_t port = 0;
  FakeLogin logins;
  FakeRights rights;
  FakeNodes nodes;
  FakeSip sip;
  FakeWall wall;
  FakeRecords records;
  std::mutex mu;
  std::map<std::string, std::string> rightsOf;  // user -> rights text now (absent: gone)
  std::vector<std::string> stored;

  void SetUp() override {
    db = std::make_unique<tClientDb>(dir.file("DozivoDb.dat"), "127.0.0.1");
    rightsOf = {{"888888", std::string(256, '1')}, {"limited", "0" + std::string(255, '1')}};
    tWebEnv env;
    env.config.ConsolePort = freePort();
    env.console = &console;
    env.login = &logins;
    env.rights = &rights;
    env.nodes = &nodes;
    env.sip = &sip;
    env.wall = &wall;
    env.records = &records;
    env.admin.db = db.get();
    console.setSipState({1, true, "在线"});
    console.setSipState({2, false, "离线 403 Forbidden"});
    logins.fn = [this](const std::string& n, const std::string& p) -> std::optional<tWebUser> {
      std::lock_guard lk(mu);
      if (p == "pw" && rightsOf.count(n)) return tWebUser{n, rightsOf[n]};
      return std::nullopt;
    };
    rights.fn = [this](const std::string& n) -> std::optional<std::string> {
      std::lock_guard lk(mu);
      if (!rightsOf.count(n)) return std::nullopt;
      return rightsOf[n];
    };
    nodes.onList = [] {
      tNodeEntry n;
      n.name = "南区";
      n.ip = "10.0.0.5";
      n.port = 16688;
      n.guid = kGuid;
      n.state = "up";
      return std::vector<tNodeEntry>{n};
    };
    nodes.onEdit = [this](const tNodeEntry& n, const std::string& pass) {
      std::lock_guard lk(mu);
      stored.push_back("edit " + n.guid + " " + n.ip + ":" + std::to_string(n.port) + " " + n.user + " " + pass);
      return tAdminOutcome{true, ""};
    };
    nodes.onDelete = [this](const std::string& g) {
      std::lock_guard lk(mu);
      stored.push_back("delete " + g);
      return tAdminOutcome{true, ""};
    };
    web = std::make_unique<tWebServer>(std::move(env));
    ASSERT_TRUE(web->startConsole());
    port = web->consolePort();
  }
  void TearDown() override { web->stop(); }

  std::vector<std::pair<std::string, std::string>> session(const std::string& user = "888888") {
    auto r = request(port, http::verb::post, "/api/login", kForm, "user=" + user + "&pass=pw");
    EXPECT_EQ(r.status, 200u) << r.body;
    auto h = kForm;
    h.push_back({"Cookie", cookieOf(r)});
    h.push_back({"X-CSRF-Token", field(r.body, "csrf")});
    return h;
  }
  // A token made on the console by user.
  std::string makeToken(const std::string& user, std::string* id = nullptr) {
    auto r = request(port, http::verb::post, "/api/tokens", session(user), "name=script");
    EXPECT_EQ(r.status, 200u) << r.body;
    if (id) {
      auto j = parseJson(r.body);
      *id = j ? j->member("info")->member("id")->text : "";
    }
    return field(r.body, "token");
  }
  static std::vector<std::pair<std::string, std::string>> bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  }
  std::vector<std::string> storedNow() {
    std::lock_guard lk(mu);
    return stored;
  }
};

}  // namespace

// A token acts for its user: reads, and changes without X-Dozivo or a CSRF
// token; the JSON body reaches the console's handler as its form, the path's
// GUID as its field.
TEST_F(ApiFixture, TokenCallsNeedNoCsrf) {
  const std::string token = makeToken("888888");
  ASSERT_TRUE(apiTokenForm(token)) << token;
  auto r = request(port, http::verb::get, "/api/v1/nodes", bearer(token));
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("\"state\":\"up\""), std::string::npos) << r.body;
  r = request(
      port, http::verb::put, std::string("/api/v1/nodes/") + kGuid, bearer(token),
      R"({"ip":"10.0.0.6","port":16689,"user":"admin","pass":"p&w","guid":"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"})");
  EXPECT_EQ(r.status, 200u) << r.body;
  r = request(port, http::verb::delete_, std::string("/api/v1/nodes/") + kGuid, bearer(token));
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(storedNow(), (std::vector<std::string>{std::string("edit ") + kGuid + " 10.0.0.6:16689 admin p&w",
                                                   std::string("delete ") + kGuid}));
  // The node is the one the path names, whatever the body says.
  // Not JSON, or a nested value: 400 in the API's form, nothing stored.
  for (const char* body : {"ip=10.0.0.6", R"({"ip":["10.0.0.6"]})"}) {
    r = request(port, http::verb::put, std::string("/api/v1/nodes/") + kGuid, bearer(token), body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(field(r.body, "error"), "json") << r.body;
  }
  // A console refusal in the API's form.
  r = request(port, http::verb::put, std::string("/api/v1/nodes/") + kGuid, bearer(token), R"({"ip":"x"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(field(r.body, "error"), "bad_request") << r.body;
  EXPECT_FALSE(field(r.body, "text").empty()) << r.body;
  // Above the body bound: 413, still in the API's form.
  r = request(port, http::verb::put, std::string("/api/v1/nodes/") + kGuid, bearer(token),
              R"({"ip":")" + std::string(20000, 'a') + R"("})");
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(field(r.body, "error"), "too_large") << r.body;
  EXPECT_EQ(storedNow().size(), 2u);
}

// The document is there for anyone; everything else needs a token or a
// session, and a token is no session on the console's own routes.
TEST_F(ApiFixture, TokensOnlyOpenTheApi) {
  const std::string token = makeToken("888888");
  auto r = request(port, http::verb::get, "/api/v1/openapi.json");
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(parseJson(r.body));
  r = request(port, http::verb::get, "/api/v1/nodes");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(field(r.body, "error"), "login");
  for (const char* path : {"/api/nodes", "/api/me", "/api/tokens"}) {
    r = request(port, http::verb::get, path, bearer(token));
    EXPECT_EQ(r.status, 401u) << path;
  }
  // A token cannot make tokens.
  r = request(port, http::verb::post, "/api/tokens", bearer(token), "name=x");
  EXPECT_NE(r.status, 200u);
  r = request(port, http::verb::get, "/api/v1/nosuch", bearer(token));
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(field(r.body, "error"), "not_found");
}

// A session on the API still needs the CSRF token (and X-Dozivo) for a change.
TEST_F(ApiFixture, SessionChangesStillNeedCsrf) {
  auto h = session();
  auto noCsrf = h;
  std::erase_if(noCsrf, [](const auto& kv) { return kv.first == "X-CSRF-Token"; });
  auto noMark = h;
  std::erase_if(noMark, [](const auto& kv) { return kv.first == "X-Dozivo"; });
  const std::string path = std::string("/api/v1/nodes/") + kGuid;
  auto r = request(port, http::verb::delete_, path, noCsrf);
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(field(r.body, "error"), "csrf") << r.body;
  r = request(port, http::verb::delete_, path, noMark);
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(field(r.body, "error"), "origin") << r.body;
  EXPECT_TRUE(storedNow().empty());
  r = request(port, http::verb::delete_, path, h);
  EXPECT_EQ(r.status, 200u) << r.body;
  // Reading needs no CSRF token.
  r = request(port, http::verb::get, "/api/v1/nodes", noCsrf);
  EXPECT_EQ(r.status, 200u);
}

// A token holds its user's rights as they are at each call.
TEST_F(ApiFixture, TokenRightsAreReadAtEachCall) {
  const std::string limited = makeToken("limited");
  auto r = request(port, http::verb::get, "/api/v1/nodes", bearer(limited));
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(field(r.body, "error"), "right") << r.body;
  EXPECT_FALSE(field(r.body, "text").empty());
  const std::string admin = makeToken("888888");
  EXPECT_EQ(request(port, http::verb::get, "/api/v1/nodes", bearer(admin)).status, 200u);
  {
    std::lock_guard lk(mu);
    rightsOf["888888"] = "0" + std::string(255, '1');
  }
  EXPECT_EQ(request(port, http::verb::get, "/api/v1/nodes", bearer(admin)).status, 403u);
  {
    std::lock_guard lk(mu);
    rightsOf.erase("888888");
  }
  r = request(port, http::verb::get, "/api/v1/nodes", bearer(admin));
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(field(r.body, "error"), "token");
}

// Revoked: 401 at once. The table keeps the hash and the prefix only.
TEST_F(ApiFixture, RevokedTokensStopAndOnlyHashesAreStored) {
  std::string id;
  const std::string token = makeToken("888888", &id);
  EXPECT_EQ(request(port, http::verb::get, "/api/v1/nodes", bearer(token)).status, 200u);
  {
    auto lk = db->conn().lock();
    tDbStmt st(db->conn(), "select fhash,fprefix,fname,fuser from ApiToken");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.str(0), apiTokenHash(token));
    EXPECT_EQ(st.str(1), token.substr(0, 10));
    for (int c = 0; c < 4; ++c) EXPECT_EQ(std::string(st.str(c)).find(token.substr(4)), std::string::npos);
  }
  auto h = session();
  auto list = request(port, http::verb::get, "/api/tokens", h);
  EXPECT_EQ(list.body.find(token), std::string::npos) << "a token is shown once only";
  EXPECT_NE(list.body.find(token.substr(0, 10)), std::string::npos);
  // Another user cannot revoke it.
  EXPECT_EQ(request(port, http::verb::post, "/api/tokens/delete", session("limited"), "id=" + id).status, 404u);
  EXPECT_EQ(request(port, http::verb::post, "/api/tokens/delete", h, "id=" + id).status, 200u);
  auto r = request(port, http::verb::get, "/api/v1/nodes", bearer(token));
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(field(r.body, "error"), "token");
  auto lk = db->conn().lock();
  tDbStmt st(db->conn(), "select count(*) from ApiToken");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.i64(0), 0);
}

// Tokens made before a restart still work after it (read from the table).
TEST_F(ApiFixture, TokensOutliveARestart) {
  const std::string token = makeToken("888888");
  web->stop();
  tWebEnv env;
  env.config.ConsolePort = freePort();
  env.console = &console;
  env.rights = &rights;
  env.nodes = &nodes;
  env.admin.db = db.get();
  web = std::make_unique<tWebServer>(std::move(env));
  ASSERT_TRUE(web->startConsole());
  EXPECT_EQ(request(web->consolePort(), http::verb::get, "/api/v1/nodes", bearer(token)).status, 200u);
}

// Guessing tokens counts in the same back-off as console logins.
TEST_F(ApiFixture, BadTokensBackOff) {
  const std::string good = makeToken("888888");
  const std::string bad = "dzv_" + std::string(64, '0');
  unsigned last = 0;
  for (int i = 0; i < tLoginThrottle::kFree + 1; ++i)
    last = request(port, http::verb::get, "/api/v1/nodes", bearer(bad), "", "127.0.0.7").status;
  EXPECT_EQ(last, 429u);
  // The address is held back for the good token and a password login too.
  EXPECT_EQ(request(port, http::verb::get, "/api/v1/nodes", bearer(good), "", "127.0.0.7").status, 429u);
  auto r = request(port, http::verb::post, "/api/login", kForm, "user=888888&pass=pw", "127.0.0.7");
  EXPECT_EQ(r.status, 429u);
  // Other addresses are not.
  EXPECT_EQ(request(port, http::verb::get, "/api/v1/nodes", bearer(good), "", "127.0.0.8").status, 200u);
}

// The platforms with their registration state, last status line and the
// media sessions they hold.
TEST_F(ApiFixture, SipPlatformsCarryStateAndSessions) {
  const std::string token = makeToken("888888");
  auto r = request(port, http::verb::get, "/api/v1/sip/platforms", bearer(token));
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = parseJson(r.body);
  ASSERT_TRUE(j) << r.body;
  ASSERT_EQ(j->member("rows")->items.size(), 2u);
  const auto& states = j->member("states")->items;
  ASSERT_EQ(states.size(), 2u) << r.body;
  EXPECT_EQ(states[1].member("index")->text, "2");
  EXPECT_FALSE(states[1].member("registered")->b);
  EXPECT_EQ(states[1].member("status")->text, "离线 403 Forbidden");
  EXPECT_TRUE(states[0].member("registered")->b);
  const auto& sessions = j->member("sessions")->items;
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].member("callId")->text, "call-1");
  // The basic-settings right, as on the "Sip级联" tab.
  EXPECT_EQ(request(port, http::verb::get, "/api/v1/sip/platforms", bearer(makeToken("limited"))).status, 403u);
}

// The last use reaches the table (written on the worker, not at each call).
TEST_F(ApiFixture, LastUseIsStored) {
  const std::string token = makeToken("888888");
  auto lastUsed = [&] {
    auto lk = db->conn().lock();
    tDbStmt st(db->conn(), "select flastused from ApiToken");
    return st.step() ? std::string(st.str(0)) : std::string("none");
  };
  EXPECT_EQ(lastUsed(), "");
  EXPECT_EQ(request(port, http::verb::get, "/api/v1/nodes", bearer(token)).status, 200u);
  EXPECT_TRUE(dztest::waitUntil([&] { return lastUsed().size() == 19; }, std::chrono::seconds(5))) << lastUsed();
  auto list = request(port, http::verb::get, "/api/tokens", session());
  EXPECT_EQ(field(list.body, "lastUsed"), lastUsed());
}

// Faces over the console's TV wall and recording search: the JSON body is
// the console's form, the console's handler acts, a bad value is refused in
// the API's form.
TEST_F(ApiFixture, WallAndRecordingsThroughTheApi) {
  const std::string token = makeToken("888888");
  const std::string vdid = std::string(kGuid) + "000002";
  auto r = request(port, http::verb::get, "/api/v1/tvwall", bearer(token));
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("\"wall\""), std::string::npos) << r.body;
  r = request(port, http::verb::post, "/api/v1/tvwall/show", bearer(token), R"({"out":3,"vdid":")" + vdid + R"("})");
  EXPECT_EQ(r.status, 200u) << r.body;
  r = request(port, http::verb::post, "/api/v1/tvwall/clear", bearer(token), R"({"out":3})");
  EXPECT_EQ(r.status, 200u) << r.body;
  r = request(port, http::verb::post, "/api/v1/tvwall/show", bearer(token), R"({"out":3})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(field(r.body, "error"), "bad_request") << r.body;
  {
    std::lock_guard lk(wall.mu);
    ASSERT_EQ(wall.sent.size(), 2u);
    EXPECT_EQ(wall.sent[0].ftype, DVM_NatCode);
    EXPECT_EQ(wall.sent[0].fsubtype, DVM_NatCodeScreenLinkSur);
    EXPECT_EQ(wall.sent[0].fdevtype, 3);
    EXPECT_EQ(wall.sent[0].fport, 2);
    EXPECT_EQ(wall.sent[1].fsubtype, DVM_NatCodeScreenLinkSurClear);
  }
  r = request(port, http::verb::post, "/api/v1/recordings/search", bearer(token),
              R"({"vdid":")" + vdid + R"(","from":"2026-01-01T00:00","to":"2026-01-01T23:59","type":255})");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(field(r.body, "url"), "rtsp://127.0.0.1:554/record/x") << r.body;
  EXPECT_EQ(records.vdid, vdid);
  // The linkage server is not in this build: 404 in the API's form.
  r = request(port, http::verb::get, "/api/v1/linkage", bearer(token));
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(field(r.body, "error"), "linkage") << r.body;
}
