// The system settings pages' actions through the console listener: the
// server's checks of every form (bad input refused, nothing stored), the
// basic-settings right, and the node add that takes its identity from the
// login test ("获取参数") against a small fake server, never from the page.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

#include "FakePorts.h"
#include "WebTestClient.h"
#include "console/ConsoleModel.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "web/WebServer.h"

using namespace dozivo::web;
using namespace webtest;

namespace {

// A downstream server that answers one login test: the description when
// user and password match, else the error reply (255 with 46).
struct FakeNvs {
  asio::io_context io;
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread th;
  std::string user, pass;
  tGUID guid;
  std::vector<uint8_t> lastPayload;

  FakeNvs(std::string u, std::string p) : user(std::move(u)), pass(std::move(p)) {
    selfStringToGUID("0123456789ABCDEF0123456789ABCDEF", guid);
  }
  uint16_t port() const { return acc.local_endpoint().port(); }
  static std::vector<uint8_t> frame(const std::vector<uint8_t>& p) {
    std::vector<uint8_t> f;
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) f.push_back(uint8_t(v >> (8 * i)));
    };
    u32(0xFFFFFFFF), u32(uint32_t(p.size())), u32(0xFBFBFBFB);
    f.insert(f.end(), p.begin(), p.end());
    u32(0xFDFDFDFD), u32(~uint32_t(p.size())), u32(0xFCFCFCFC);
    return f;
  }
  // Answers `count` connections, one test each.
  void serve(int count) {
    th = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        tcp::socket s(io);
        acc.accept(s);
        std::vector<uint8_t> in(12 + 108 + 12);
        asio::read(s, asio::buffer(in));
        lastPayload.assign(in.begin() + 12, in.begin() + 120);
        tRemoteCtrl cmd{};
        wireDecode(lastPayload.data(), lastPayload.size(), cmd);
        const bool ok = fieldText(reinterpret_cast<const char*>(&lastPayload[68]), 20) == user &&
                        fieldText(reinterpret_cast<const char*>(&lastPayload[88]), 20) == pass;
        std::vector<uint8_t> out(tRemoteCtrl::kSize);
        if (!ok) {
          cmd.fdata = cmd.ftype;
          cmd.ftype = 255;
        }
        wireEncode(cmd, out.data());
        if (ok) {
          tNvsInfo info{};
          info.fguid = guid;
          info.fnodetype = 7;
          setFieldText(info.fname, utf8ToGbk("南区"));
          out.resize(out.size() + tNvsInfo::kSize);
          wireEncode(info, out.data() + tRemoteCtrl::kSize);
        }
        // Something else first: the answer is found among other frames.
        std::vector<uint8_t> other(tRemoteCtrl::kSize);
        tRemoteCtrl noise{};
        noise.ftype = 83;
        wireEncode(noise, other.data());
        asio::write(s, asio::buffer(frame(other)));
        asio::write(s, asio::buffer(frame(out)));
      }
    });
  }
  ~FakeNvs() {
    if (th.joinable()) th.join();
  }
};

struct SettingsFixture : ::testing::Test {
  tConsoleModel console;
  std::unique_ptr<tWebServer> web;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<std::string> stored;  // every hook that would have written, with its input
  std::atomic<int> servicesStarts{0};
  FakeLogin logins;
  FakeNodes nodes;
  FakeProcess process;

  void record(std::string s) {
    std::lock_guard lk(mu);
    stored.push_back(std::move(s));
  }
  std::vector<std::string> storedNow() {
    std::lock_guard lk(mu);
    return stored;
  }

  void SetUp() override {
    tWebEnv env;
    env.config.ConsolePort = freePort();
    env.console = &console;
    env.login = &logins;
    env.nodes = &nodes;
    env.process = &process;
    logins.fn = [](const std::string& n, const std::string& p) -> std::optional<tWebUser> {
      if (n == "888888" && p == "pw") return tWebUser{n, std::string(256, '1')};
      if (n == "limited" && p == "pw") return tWebUser{n, "0" + std::string(255, '1')};
      return std::nullopt;
    };
    nodes.onGetSystem = [] { return tWebSystem{}; };
    nodes.onSetSystem = [this](const tWebSystem& s) {
      record("system " + s.name + " " + std::to_string(s.webPort));
      return tWebReply{true, "设置已保存，下次启动时生效。"};
    };
    nodes.onList = [] { return std::vector<tWebNode>{}; };
    nodes.onAdd = [this](const tWebNode& n, const std::string& pass) {
      record("add " + n.name + " " + n.ip + ":" + std::to_string(n.port) + " " + n.guid + " " + std::to_string(n.type) +
             " " + pass);
      return tWebReply{true, "节点已添加。"};
    };
    nodes.onEdit = [this](const tWebNode& n, const std::string&) {
      record("edit " + n.guid);
      return tWebReply{true, ""};
    };
    nodes.onDelete = [this](const std::string& g) {
      record("delete " + g);
      return tWebReply{true, ""};
    };
    nodes.onClearTree = [this](const std::string& g) {
      record("clear " + g);
      return tWebReply{true, ""};
    };
    nodes.onListDecoders = [] { return std::vector<tWebDecoder>{}; };
    nodes.onAddDecoders = [this](const std::vector<tWebDecoder>& d, const std::string&) {
      std::string s = "decoders";
      for (const auto& x : d) s += " " + x.ip + "/" + x.name + "/" + std::to_string(x.type);
      record(s);
      return tWebReply{true, ""};
    };
    process.onStartServices = [this] {
      ++servicesStarts;
      return true;
    };
    env.probeTimeout = std::chrono::milliseconds(3000);
    env.rtspNotice = "RTSP \"open\"";
    web = std::make_unique<tWebServer>(std::move(env));
    ASSERT_TRUE(web->startConsole());
    port = web->consolePort();
  }
  void TearDown() override { web->stop(); }

  // A logged-in session's headers for a change.
  std::vector<std::pair<std::string, std::string>> session(const std::string& user = "888888") {
    auto r = request(port, http::verb::post, "/api/login", kForm, "user=" + user + "&pass=pw");
    EXPECT_EQ(r.status, 200u);
    auto h = kForm;
    h.push_back({"Cookie", cookieOf(r)});
    h.push_back({"X-CSRF-Token", field(r.body, "csrf")});
    return h;
  }
};

}  // namespace

// Every form is checked on the server: a bad value gets the page's message
// and no hook that writes is called.
TEST_F(SettingsFixture, BadFormsAreRefusedAndNothingIsStored) {
  const auto h = session();
  const std::string sys = "natBuf=8&serverPort=16688&webEnable=1&webPort=8080&rtspPort=554&name=";
  const std::string dec = "name=d&type=0&ip=10.0.0.10&port=16688&user=u&pass=p&wall=1&wnd=1&subwnd=0&last=";
  struct {
    const char* path;
    std::string body;
    unsigned status;
    const char* text;
  } cases[] = {
      {"/api/settings/system", "natBuf=8&serverPort=16688&webPort=65536&rtspPort=554&name=a", 400, "WEB服务端口不正确"},
      {"/api/settings/system", "natBuf=8&serverPort=-1&webPort=80&rtspPort=554&name=a", 400, "服务器端口不正确"},
      {"/api/settings/system", "natBuf=8&serverPort=1x&webPort=80&rtspPort=554&name=a", 400, "服务器端口不正确"},
      {"/api/settings/system", "natBuf=8&serverPort=1&webPort=80&rtspPort=99999&name=a", 400, "RTSP服务端口不正确"},
      {"/api/settings/system", "natBuf=70000&serverPort=1&webPort=80&rtspPort=1&name=a", 400, "网络播放缓冲不正确"},
      {"/api/settings/system", "serverPort=1&webPort=80&rtspPort=1&name=a", 400, "网络播放缓冲不正确"},
      {"/api/settings/system", sys + std::string(33, 'n'), 400, "服务器名称过长"},
      // 17 characters of two GBK bytes each: 34 bytes.
      {"/api/settings/system",
       sys + "%E4%B8%80%E4%B8%80%E4%B8%80%E4%B8%80%E4%B8%80%E4%B8%80%E4%B8%80%E4%B8%80%E4%B8%80"
             "%E4%B8%80%E4%B8%80%E4%B8%80%E4%B8%80%E4%B8%80%E4%B8%80%E4%B8%80%E4%B8%80",
       400, "服务器名称过长"},
      {"/api/settings/system", sys + "a%01b", 400, "服务器名称过长"},
      {"/api/settings/system", sys + "%F0%9F%98%80", 400, "服务器名称过长"},  // not in GBK
      {"/api/decoders", "name=d&type=0&ip=&port=16688", 400, "解码服务器IP不能为空."},
      {"/api/decoders", "name=&type=0&ip=10.0.0.1&port=16688", 400, "解码服务器名称不能为空."},
      {"/api/decoders", dec + "10", 400, "设备地址段设置不对。"},
      {"/api/decoders", dec + "9", 400, "设备地址段设置不对。"},
      {"/api/decoders", dec + "256", 400, "设备地址段设置不对。"},
      {"/api/decoders", dec + "1000", 400, "设备地址段设置不对。"},
      {"/api/decoders", "name=d&type=4&ip=10.0.0.1", 400, "解码器类型不正确"},
      {"/api/decoders", "name=d&type=0&ip=10.0.0.1&wall=-1", 400, "电视墙"},
      {"/api/decoders", "name=d&type=0&ip=10.0.0.999", 400, "IP地址不正确"},
      // A node: only after its login test, and only a well-formed one.
      {"/api/nodes", "ip=10.0.0.1&port=16688&user=a&pass=b&type=0&guid=0123456789ABCDEF0123456789ABCDEF", 409,
       "请先获取服务器参数,检测设置正确才添加。"},
      {"/api/nodes/test", "ip=10.0.0.1&port=0&user=a&pass=b", 400, "端口不正确"},
      {"/api/nodes/test", "ip=localhost&port=1&user=a&pass=b", 400, "IP地址不正确"},
      {"/api/nodes/test", "ip=127.0.0.1&port=1&user=a&pass=b&guid=../etc", 400, "节点标识不正确"},
      {"/api/nodes/apply", "ip=10.0.0.1&port=1&user=a&pass=b&guid=XYZ", 400, "请先选择节点"},
      {"/api/nodes/apply", "ip=10.0.0.1&port=1&user=" + std::string(21, 'u') + "&guid=0123456789ABCDEF0123456789ABCDEF",
       400, "用户名过长"},
      {"/api/nodes/delete", "guid=", 400, "请先选择节点"},
      {"/api/nodes/cleartree", "guid=0123456789ABCDEF0123456789ABCDEG", 400, "请先选择节点"},
  };
  for (const auto& c : cases) {
    const auto r = request(port, http::verb::post, c.path, h, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.path << " " << c.body << " -> " << r.body;
  }
  EXPECT_TRUE(storedNow().empty()) << storedNow().front();

  // The bounds themselves pass: 16 two-byte characters (32 bytes), port
  // 65535, an address range .10-.12 as three decoders named by address.
  std::string name16;
  for (int i = 0; i < 16; ++i) name16 += "%E4%B8%80";
  EXPECT_EQ(request(port, http::verb::post, "/api/settings/system", h,
                    "natBuf=8&serverPort=65535&webEnable=1&webPort=0&rtspPort=554&name=" + name16)
                .status,
            200u);
  EXPECT_EQ(request(port, http::verb::post, "/api/decoders", h, dec + "12").status, 200u);
  const auto s = storedNow();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], "system 一一一一一一一一一一一一一一一一 0");
  EXPECT_EQ(s[1], "decoders 10.0.0.10/10.0.0.10/0 10.0.0.11/10.0.0.11/0 10.0.0.12/10.0.0.12/0");
}

// Every settings action needs the basic-settings right (block 0, right 0):
// the server refuses a group without it, whatever the page shows.
TEST_F(SettingsFixture, EveryActionNeedsTheBasicSettingsRight) {
  const auto h = session("limited");
  const char* gets[] = {"/api/settings/system", "/api/nodes", "/api/decoders"};
  for (const char* p : gets) EXPECT_EQ(request(port, http::verb::get, p, h).status, 403u) << p;
  const char* posts[] = {"/api/settings/system",      "/api/settings/sipid/update",
                         "/api/settings/sipid/check", "/api/nodes",
                         "/api/nodes/test",           "/api/nodes/apply",
                         "/api/nodes/delete",         "/api/nodes/cleartree",
                         "/api/services/start",       "/api/decoders"};
  for (const char* p : posts) {
    const auto r = request(port, http::verb::post, p, h,
                           "guid=0123456789ABCDEF0123456789ABCDEF&ip=127.0.0.1&port=1&user=a&pass=b&name=x&type=0&"
                           "natBuf=1&serverPort=1&webPort=1&rtspPort=1");
    EXPECT_EQ(r.status, 403u) << p;
    // The refusal names the right the group lacks.
    EXPECT_NE(r.body.find("当前用户没有“系统 - 基本设置”权限"), std::string::npos) << p << r.body;
  }
  EXPECT_TRUE(storedNow().empty());
  EXPECT_EQ(servicesStarts, 0);
  // Without a session nothing is reached at all; SIP-id buttons of a build
  // without the catalog functions say so.
  EXPECT_EQ(request(port, http::verb::post, "/api/nodes/delete", kForm, "guid=0123456789ABCDEF0123456789ABCDEF").status,
            401u);
  const auto full = session();
  const auto r = request(port, http::verb::post, "/api/settings/sipid/update", full);
  EXPECT_EQ(r.status, 501u);
  EXPECT_NE(request(port, http::verb::get, "/api/settings/system", full).body.find("\"update\":false"),
            std::string::npos);
}

// The system page carries the warning about RTSP reachable without credentials.
TEST_F(SettingsFixture, SystemPageCarriesTheRtspNotice) {
  const auto r = request(port, http::verb::get, "/api/settings/system", session());
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find(R"("rtspNotice":"RTSP \"open\"")"), std::string::npos) << r.body;
}

// "获取参数": the 108-byte test reaches the server; a wrong password is
// refused and leaves the add refused; a good test lets the same address and
// credentials be added with the server's own name, kind and GUID.
TEST_F(SettingsFixture, AddTakesTheIdentityFromTheLoginTestNotFromThePage) {
  FakeNvs nvs("admin", "secret");
  nvs.serve(2);
  const auto h = session();
  const std::string addr = "ip=127.0.0.1&port=" + std::to_string(nvs.port()) + "&user=admin";

  auto r = request(port, http::verb::post, "/api/nodes/test", h, addr + "&pass=wrong");
  EXPECT_EQ(r.status, 409u);
  EXPECT_NE(r.body.find("获取失败.请检查用户名及密码."), std::string::npos) << r.body;
  EXPECT_EQ(request(port, http::verb::post, "/api/nodes", h, addr + "&pass=wrong").status, 409u);

  r = request(port, http::verb::post, "/api/nodes/test", h, addr + "&pass=secret");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find("获取服务器参数成功."), std::string::npos);
  EXPECT_EQ(field(r.body, "name"), "南区");
  ASSERT_EQ(nvs.lastPayload.size(), 108u);
  EXPECT_EQ(nvs.lastPayload[0], 46);

  // Another password than the tested one is not the tested node; the
  // page's own GUID, name and kind are not taken.
  EXPECT_EQ(request(port, http::verb::post, "/api/nodes", h, addr + "&pass=other").status, 409u);
  EXPECT_TRUE(storedNow().empty());
  r = request(port, http::verb::post, "/api/nodes", h,
              addr + "&pass=secret&name=forged&type=1&guid=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  EXPECT_EQ(r.status, 200u) << r.body;
  ASSERT_EQ(storedNow().size(), 1u);
  EXPECT_EQ(storedNow()[0],
            "add 南区 127.0.0.1:" + std::to_string(nvs.port()) + " 0123456789ABCDEF0123456789ABCDEF 0 secret");
  // One test, one node.
  EXPECT_EQ(request(port, http::verb::post, "/api/nodes", h, addr + "&pass=secret").status, 409u);
  EXPECT_EQ(storedNow().size(), 1u);

  // Nobody listening: no answer, said so.
  const uint16_t closed = freePort();
  r = request(port, http::verb::post, "/api/nodes/test", h,
              "ip=127.0.0.1&port=" + std::to_string(closed) + "&user=a&pass=b");
  EXPECT_EQ(r.status, 502u);
}
