#include "web/WebSettings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/AppBase.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "net/FrameCutter.h"
#include "web/WebPageCalls.h"
#include "web/WebServer.h"

namespace dozivo::web {

namespace http = boost::beast::http;

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal number in [lo, hi], nothing else.
std::optional<uint32_t> number(std::string_view text, uint32_t lo, uint32_t hi, size_t maxDigits = 5) {
  text = trimmed(text);
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// Valid UTF-8 without control characters, that GBK can hold, within
// maxGbk bytes once converted.
bool gbkFieldOk(std::string_view s, size_t maxGbk) {
  if (s.size() > 4 * maxGbk) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  const std::string gbk = utf8ToGbk(s);
  return gbk.size() <= maxGbk && gbkToUtf8(gbk) == s;
}

void answerText(tWebCall& c, http::status st, std::string_view text) {
  answerJson(c, st, withText("{}", text));
}

constexpr std::string_view kBusy = "服务器忙，请稍后再试。";
constexpr std::string_view kDbRead = "读取数据库失败。";
constexpr std::string_view kNeedTest = "请先获取服务器参数,检测设置正确才添加。";

// Runs job on the worker and answers with what it returns; busy when the
// worker's queue is full.
void onWorker(tWebHost& host, tWebCall& call, tWorkerJob job) {
  if (!answerOnWorker(host, call, std::move(job))) answerText(call, http::status::service_unavailable, kBusy);
}

// A text from the network or a user, fit for one log line or a stored
// name: control characters become '?'.
std::string printable(std::string_view s) {
  std::string out(s.substr(0, 200));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Login tests waiting for or running on the worker: each may take the whole
// time-out, and the worker also checks passwords, so only a few at a time.
std::atomic<int> gprobes{0};
constexpr int kMaxProbes = 2;

bool validGuidText(std::string_view g) {
  if (g.size() != 32) return false;
  for (char c : g)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// --- system page ---------------------------------------------------------

std::string sipIdJson(const tWebEnv& env) {
  const char* have = env.sipIds ? "true" : "false";
  return std::string("{\"update\":") + have + ",\"check\":" + have + "}";
}

void getSystem(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!env.nodes) return answerText(call, http::status::service_unavailable, kBusy);
  std::string sip = sipIdJson(env);
  std::string notice = jsonString(env.rtspNotice);
  onWorker(host, call, [nodes = env.nodes, sip, notice] {
    auto sys = nodes->getSystem();
    if (!sys) return std::pair{http::status::internal_server_error, withText("{}", kDbRead)};
    return std::pair{http::status::ok,
                     "{\"system\":" + systemJson(*sys) + ",\"sipid\":" + sip + ",\"rtspNotice\":" + notice + "}"};
  });
}

void setSystem(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  tWebSystem sys;
  const std::string err = parseSystemForm(parseForm(call.req.body()), sys);
  if (!err.empty()) return answerText(call, http::status::bad_request, err);
  if (!env.nodes) return answerText(call, http::status::service_unavailable, kBusy);
  const std::string who = printable(call.user) + " from " + call.peer;
  onWorker(host, call, [nodes = env.nodes, sys, who] {
    const tWebReply r = nodes->setSystem(sys);
    AddLogText("console: " + who + (r.ok ? " stored" : " could not store") + " the system settings", true,
               r.ok ? tLogLevel::Info : tLogLevel::Error);
    if (!r.ok) return std::pair{http::status::conflict, withText("{}", r.text)};
    return std::pair{http::status::ok, withText("{\"system\":" + systemJson(sys) + "}", r.text)};
  });
  host.settingsSaved();
}

void sipIds(tWebHost& host, tWebCall& call, bool check) {
  const tWebEnv& env = host.webEnv();
  if (!env.sipIds) return answerText(call, http::status::not_implemented, "此版本不提供该功能。");
  const std::string who = printable(call.user) + " from " + call.peer;
  onWorker(host, call, [ids = env.sipIds, check, who] {
    logInfo("console: " + std::string(check ? "检查SIPID" : "更新SIPID") + " by " + who, true);
    if (!check) {
      if (!ids->update()) return std::pair{http::status::conflict, withText("{}", "更新失败。")};
      return std::pair{http::status::ok, withText("{}", "更新完成")};
    }
    const auto n = ids->check();
    if (!n) return std::pair{http::status::conflict, withText("{}", "检查失败。")};
    return std::pair{
        http::status::ok,
        withText("{}", "检查完成，请到表中CHECKVDIDTOSIPID中查看--查找不到SIPID设备数：" + std::to_string(*n))};
  });
}

// --- node page -------------------------------------------------------------

// A successful login test, kept with the session: the node added next must
// be the one tested (same address, user and password), and takes its
// identity from the test, never from the page.
struct tNodeTested {
  tWebNode node;  // name, type and guid from the peer's answer
  std::string pass;
};
constexpr const char* kTestedKey = "node.tested";

// The node form's address, port, user and password (name and type are
// the login test's).
std::string parseNodeAddress(const std::map<std::string, std::string>& form, tWebNode& node, std::string& pass) {
  auto f = form;
  f["name"] = "";
  f["type"] = "0";
  return parseNodeForm(f, node, pass);
}

std::pair<http::status, std::string> nodeList(ports::tNodeAdminPort& nodes, http::status st, std::string_view text) {
  auto list = nodes.listNodes();
  if (!list) return {http::status::internal_server_error, withText("{}", kDbRead)};
  return {st, text.empty() ? nodesJson(*list) : withText(nodesJson(*list), text)};
}

void listNodes(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!env.nodes) return answerText(call, http::status::service_unavailable, kBusy);
  onWorker(host, call, [nodes = env.nodes] { return nodeList(*nodes, http::status::ok, {}); });
}

void testNode(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  tWebNode node;
  std::string pass;
  const auto form = parseForm(call.req.body());
  std::string err = parseNodeAddress(form, node, pass);
  tGUID guid{};
  const std::string g = formValue(form, "guid");
  if (err.empty() && !g.empty() && !validGuidText(g)) err = "节点标识不正确。";
  if (!err.empty()) return answerText(call, http::status::bad_request, err);
  if (!g.empty()) selfStringToGUID(g, guid);
  if (gprobes.fetch_add(1) >= kMaxProbes) {
    gprobes.fetch_sub(1);
    return answerText(call, http::status::service_unavailable, kBusy);
  }
  // A new test replaces the last one, whatever its outcome.
  if (auto* data = host.sessionData(call.sessionId)) data->erase(kTestedKey);
  auto respond = call.respond;
  const unsigned v = call.req.version();
  const std::string who = printable(call.user) + " from " + call.peer, sid = call.sessionId;
  const auto timeout = env.probeTimeout;
  tWebHost* h = &host;
  const bool queued = h->worker([=]() -> std::function<void()> {
    const tNodeProbe p = probeNode(node.ip, uint16_t(node.port), utf8ToGbk(node.user), utf8ToGbk(pass), guid, timeout);
    gprobes.fetch_sub(1);
    const std::string addr = node.ip + ":" + std::to_string(node.port);
    logInfo("console: login test of " + addr + " by " + who + ": " +
                (p.result == tNodeProbe::Accepted  ? "accepted"
                 : p.result == tNodeProbe::Refused ? "refused"
                                                   : "no answer (" + p.detail + ")"),
            true);
    return [=]() {
      if (p.result != tNodeProbe::Accepted) {
        const bool refused = p.result == tNodeProbe::Refused;
        respond(makeResponse(refused ? http::status::conflict : http::status::bad_gateway, v,
                             withText("{}", refused ? "获取失败.请检查用户名及密码." : "连接服务器失败。"),
                             "application/json"));
        return;
      }
      tNodeTested t{node, pass};
      t.node.type = p.info.fnodetype == ndNatNvs ? 0 : 1;
      t.node.name = printable(gbkToUtf8(fieldText(p.info.fname)));
      t.node.guid = selfGUIDToString(p.info.fguid);
      if (auto* data = h->sessionData(sid)) (*data)[kTestedKey] = t;
      respond(makeResponse(http::status::ok, v,
                           withText("{\"name\":" + jsonString(t.node.name) + ",\"type\":" +
                                        std::to_string(t.node.type) + ",\"guid\":" + jsonString(t.node.guid) + "}",
                                    "获取服务器参数成功."),
                           "application/json"));
    };
  });
  if (!queued) {
    gprobes.fetch_sub(1);
    answerText(call, http::status::service_unavailable, kBusy);
  }
}

void addNode(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  tWebNode node;
  std::string pass;
  const std::string err = parseNodeAddress(parseForm(call.req.body()), node, pass);
  if (!err.empty()) return answerText(call, http::status::bad_request, err);
  auto* data = host.sessionData(call.sessionId);
  const tNodeTested* t = nullptr;
  if (data)
    if (auto it = data->find(kTestedKey); it != data->end()) t = std::any_cast<tNodeTested>(&it->second);
  if (!t || t->node.ip != node.ip || t->node.port != node.port || t->node.user != node.user || t->pass != pass ||
      t->node.guid.empty())
    return answerText(call, http::status::conflict, kNeedTest);
  if (!env.nodes) return answerText(call, http::status::service_unavailable, kBusy);
  node = t->node;
  if (node.name.empty()) node.name = node.ip;
  // One test, one node.
  data->erase(kTestedKey);
  const std::string who = printable(call.user) + " from " + call.peer;
  onWorker(host, call, [nodes = env.nodes, node, pass, who] {
    const tWebReply r = nodes->addNode(node, pass);
    AddLogText("console: " + who + (r.ok ? " added" : " could not add") + " node " + node.name + " " + node.ip + ":" +
                   std::to_string(node.port),
               true, r.ok ? tLogLevel::Info : tLogLevel::Error);
    if (!r.ok) return std::pair{http::status::conflict, withText("{}", r.text)};
    return nodeList(*nodes, http::status::ok, r.text);
  });
}

// A node added in one call (the API): the server runs the login test with
// the given address, user and password, and adds the node with the GUID,
// name and kind the peer reported, as the node page's test then add does.
void addTestedNodeImpl(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  tWebNode node;
  std::string pass;
  const std::string err = parseNodeAddress(parseForm(call.req.body()), node, pass);
  if (!err.empty()) return answerText(call, http::status::bad_request, err);
  if (!env.nodes) return answerText(call, http::status::service_unavailable, kBusy);
  if (gprobes.fetch_add(1) >= kMaxProbes) {
    gprobes.fetch_sub(1);
    return answerText(call, http::status::service_unavailable, kBusy);
  }
  const std::string who = printable(call.user) + " from " + call.peer;
  const auto timeout = env.probeTimeout;
  auto respond = call.respond;
  const unsigned v = call.req.version();
  const bool queued = host.worker([nodes = env.nodes, node, pass, who, timeout, respond, v]() -> std::function<void()> {
    const tNodeProbe p =
        probeNode(node.ip, uint16_t(node.port), utf8ToGbk(node.user), utf8ToGbk(pass), tGUID{}, timeout);
    gprobes.fetch_sub(1);
    const std::string addr = node.ip + ":" + std::to_string(node.port);
    logInfo("console: login test of " + addr + " by " + who + ": " +
                (p.result == tNodeProbe::Accepted  ? "accepted"
                 : p.result == tNodeProbe::Refused ? "refused"
                                                   : "no answer (" + p.detail + ")"),
            true);
    std::pair<http::status, std::string> out;
    if (p.result != tNodeProbe::Accepted) {
      const bool refused = p.result == tNodeProbe::Refused;
      out = {refused ? http::status::conflict : http::status::bad_gateway,
             withText("{}", refused ? "获取失败.请检查用户名及密码." : "连接服务器失败。")};
    } else {
      tWebNode n = node;
      n.type = p.info.fnodetype == ndNatNvs ? 0 : 1;
      n.name = printable(gbkToUtf8(fieldText(p.info.fname)));
      n.guid = selfGUIDToString(p.info.fguid);
      if (n.name.empty()) n.name = n.ip;
      const tWebReply r = nodes->addNode(n, pass);
      AddLogText("console: " + who + (r.ok ? " added" : " could not add") + " node " + n.name + " " + addr, true,
                 r.ok ? tLogLevel::Info : tLogLevel::Error);
      out =
          r.ok ? nodeList(*nodes, http::status::ok, r.text) : std::pair{http::status::conflict, withText("{}", r.text)};
      if (r.ok && out.first == http::status::ok)
        out.second.insert(out.second.size() - 1, ",\"guid\":" + jsonString(n.guid) + ",\"name\":" + jsonString(n.name));
    }
    return [respond, v, out = std::move(out)]() mutable {
      respond(makeResponse(out.first, v, std::move(out.second), "application/json"));
    };
  });
  if (!queued) {
    gprobes.fetch_sub(1);
    answerText(call, http::status::service_unavailable, kBusy);
  }
}

// apply / delete / cleartree: a node chosen by its GUID.
enum class tNodeOp { Apply, Delete, ClearTree };
void nodeOp(tWebHost& host, tWebCall& call, tNodeOp op) {
  const tWebEnv& env = host.webEnv();
  const auto form = parseForm(call.req.body());
  const std::string guid = formValue(form, "guid");
  if (!validGuidText(guid)) return answerText(call, http::status::bad_request, "请先选择节点。");
  tWebNode node;
  std::string pass;
  if (op == tNodeOp::Apply) {
    const std::string err = parseNodeAddress(form, node, pass);
    if (!err.empty()) return answerText(call, http::status::bad_request, err);
    node.guid = guid;
  }
  if (!env.nodes) return answerText(call, http::status::service_unavailable, kBusy);
  static constexpr const char* kWhat[] = {"applied", "deleted", "cleared the stored tree of"};
  const std::string who = printable(call.user) + " from " + call.peer;
  onWorker(host, call, [nodes = env.nodes, op, node, pass, guid, who] {
    const tWebReply r = op == tNodeOp::Apply    ? nodes->editNode(node, pass)
                        : op == tNodeOp::Delete ? nodes->deleteNode(guid)
                                                : nodes->clearNodeTree(guid);
    AddLogText("console: " + who + (r.ok ? " " : " could not have ") + kWhat[int(op)] + " node " + guid, true,
               r.ok ? tLogLevel::Info : tLogLevel::Error);
    if (!r.ok) return std::pair{http::status::conflict, withText("{}", r.text)};
    return nodeList(*nodes, http::status::ok, r.text);
  });
}

void startServices(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!env.process || !env.process->startServices())
    return answerText(call, http::status::conflict, "服务已启动，或尚无可用的节点。");
  logInfo("console: services started by " + printable(call.user) + " from " + call.peer, true);
  answerText(call, http::status::ok, "正在启动服务。");
}

// --- decoder page ------------------------------------------------------------

void listDecoders(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!env.nodes) return answerText(call, http::status::service_unavailable, kBusy);
  onWorker(host, call, [nodes = env.nodes] {
    auto l = nodes->listDecoders();
    if (!l) return std::pair{http::status::internal_server_error, withText("{}", kDbRead)};
    return std::pair{http::status::ok, decodersJson(*l)};
  });
}

void addDecoders(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  std::vector<tWebDecoder> decs;
  std::string pass;
  const std::string err = parseDecoderForm(parseForm(call.req.body()), decs, pass);
  if (!err.empty()) return answerText(call, http::status::bad_request, err);
  if (!env.nodes) return answerText(call, http::status::service_unavailable, kBusy);
  const std::string who = printable(call.user) + " from " + call.peer;
  onWorker(host, call, [nodes = env.nodes, decs, pass, who] {
    const tWebReply r = nodes->addDecoders(decs, pass);
    AddLogText("console: " + who + (r.ok ? " added " : " could not add ") + std::to_string(decs.size()) +
                   " decoder(s) from " + decs.front().ip,
               true, r.ok ? tLogLevel::Info : tLogLevel::Error);
    if (!r.ok) return std::pair{http::status::conflict, withText("{}", r.text)};
    auto l = nodes->listDecoders();
    if (!l) return std::pair{http::status::internal_server_error, withText("{}", kDbRead)};
    return std::pair{http::status::ok, withText(decodersJson(*l), r.text)};
  });
}

// Every settings action needs the basic-settings right (block 0, right 0),
// as the system settings dialog does.
const tWebRoute kRoutes[] = {
    {http::verb::get, "/api/settings/system", true, false, 0, 0, getSystem},
    {http::verb::post, "/api/settings/system", true, true, 0, 0, setSystem},
    {http::verb::post, "/api/settings/sipid/update", true, true, 0, 0,
     [](tWebHost& h, tWebCall& c) { sipIds(h, c, false); }},
    {http::verb::post, "/api/settings/sipid/check", true, true, 0, 0,
     [](tWebHost& h, tWebCall& c) { sipIds(h, c, true); }},
    {http::verb::get, "/api/nodes", true, false, 0, 0, listNodes},
    {http::verb::post, "/api/nodes", true, true, 0, 0, addNode},
    {http::verb::post, "/api/nodes/test", true, true, 0, 0, testNode},
    {http::verb::post, "/api/nodes/apply", true, true, 0, 0,
     [](tWebHost& h, tWebCall& c) { nodeOp(h, c, tNodeOp::Apply); }},
    {http::verb::post, "/api/nodes/delete", true, true, 0, 0,
     [](tWebHost& h, tWebCall& c) { nodeOp(h, c, tNodeOp::Delete); }},
    {http::verb::post, "/api/nodes/cleartree", true, true, 0, 0,
     [](tWebHost& h, tWebCall& c) { nodeOp(h, c, tNodeOp::ClearTree); }},
    {http::verb::post, "/api/services/start", true, true, 0, 0, startServices},
    {http::verb::get, "/api/decoders", true, false, 0, 0, listDecoders},
    {http::verb::post, "/api/decoders", true, true, 0, 0, addDecoders},
};

// --- login test ----------------------------------------------------------------

struct tProbeSink : tFrameSink {
  std::optional<std::vector<uint8_t>> reply;
  bool onFrame(const uint8_t* data, uint32_t offset, uint32_t len) override {
    tRemoteCtrl c{};
    if (!wireDecode(data + offset, len, c)) return true;
    // Anything but the answer to the test (or its refusal) is passed over.
    if (c.ftype == DVM_loginTest || (c.ftype == DVM_ErrorReply && c.fdata == DVM_loginTest)) {
      reply.emplace(data + offset, data + offset + len);
      return false;
    }
    return true;
  }
  void onCutEvent(tCutEvent, uint64_t) override {}
};

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

std::span<const tWebRoute> settingsRoutes() {
  return kRoutes;
}

void addTestedNode(tWebHost& host, tWebCall& call) {
  addTestedNodeImpl(host, call);
}

tNodeProbe probeNode(const std::string& ip, uint16_t port, const std::string& userGbk, const std::string& passGbk,
                     const tGUID& guid, std::chrono::milliseconds timeout) {
  using tClock = std::chrono::steady_clock;
  const auto end = tClock::now() + timeout;
  tNodeProbe r;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    r.detail = "bad address";
    return r;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.detail = std::strerror(errno);
    return r;
  }
  struct tCloser {
    int fd;
    ~tCloser() { ::close(fd); }
  } closer{fd};
  // Waits for ev until the deadline; false on time-out or error.
  auto wait = [&](short ev) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - tClock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, ev, 0};
      const int n = ::poll(&p, 1, int(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS || !wait(POLLOUT)) {
      r.detail = errno == EINPROGRESS ? "connect timed out" : std::strerror(errno);
      return r;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      r.detail = std::strerror(err ? err : errno);
      return r;
    }
  }
  // The 108-byte test: the command record, then user and password.
  uint8_t payload[tRemoteCtrl::kSize + 40] = {};
  tRemoteCtrl cmd{};
  cmd.ftype = DVM_loginTest;
  cmd.fguid = guid;
  wireEncode(cmd, payload);
  std::memcpy(payload + tRemoteCtrl::kSize, userGbk.data(), std::min<size_t>(20, userGbk.size()));
  std::memcpy(payload + tRemoteCtrl::kSize + 20, passGbk.data(), std::min<size_t>(20, passGbk.size()));
  std::vector<uint8_t> out;
  putU32(out, cnNatHeadB);
  putU32(out, uint32_t(sizeof payload));
  putU32(out, cnNatHeadE);
  out.insert(out.end(), payload, payload + sizeof payload);
  putU32(out, cnNatTailB);
  putU32(out, ~uint32_t(sizeof payload));
  putU32(out, cnNatTailE);
  for (size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait(POLLOUT)) {
        r.detail = "send timed out";
        return r;
      }
    } else {
      r.detail = std::strerror(errno);
      return r;
    }
  }
  // One reply; a peer that talks much without answering is cut off by the
  // cutter's capacity and the deadline.
  tFrameCutter cutter(64 * 1024, 1024);
  tProbeSink sink;
  size_t total = 0;
  while (!sink.reply) {
    if (!wait(POLLIN)) {
      r.detail = "no reply in time";
      return r;
    }
    auto buf = cutter.prepare();
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      r.detail = n == 0 ? "closed by the peer" : std::strerror(errno);
      return r;
    }
    if (n < 0) continue;
    total += size_t(n);
    if (total > 1024 * 1024) {
      r.detail = "no answer in the first MiB";
      return r;
    }
    cutter.commit(size_t(n), sink);
  }
  tRemoteCtrl back{};
  wireDecode(sink.reply->data(), sink.reply->size(), back);
  if (back.ftype == DVM_ErrorReply) {
    r.result = tNodeProbe::Refused;
    return r;
  }
  if (!wireDecode(sink.reply->data() + tRemoteCtrl::kSize, sink.reply->size() - tRemoteCtrl::kSize, r.info) ||
      r.info.fguid.isNull()) {
    r.detail = "reply of " + std::to_string(sink.reply->size()) + " bytes without a description";
    return r;
  }
  r.result = tNodeProbe::Accepted;
  return r;
}

// --- forms -----------------------------------------------------------------------

std::string parseSystemForm(const std::map<std::string, std::string>& form, tWebSystem& sys) {
  sys = {};
  const auto buf = number(formValue(form, "natBuf"), 0, 65535);
  if (!buf) return "网络播放缓冲不正确(0-65535)。";
  sys.natBuf = *buf;
  const auto sp = number(formValue(form, "serverPort"), 0, 65535);
  if (!sp) return "服务器端口不正确(0-65535)。";
  sys.serverPort = *sp;
  sys.webEnable = formCheckbox(form, "webEnable");
  const auto wp = number(formValue(form, "webPort"), 0, 65535);
  if (!wp) return "WEB服务端口不正确(0-65535)。";
  sys.webPort = *wp;
  sys.rtspEnable = formCheckbox(form, "rtspEnable");
  const auto rp = number(formValue(form, "rtspPort"), 0, 65535);
  if (!rp) return "RTSP服务端口不正确(0-65535)。";
  sys.rtspPort = *rp;
  sys.name = std::string(trimmed(formValue(form, "name")));
  if (!gbkFieldOk(sys.name, kServerNameMax)) return "服务器名称过长(最多32个字节,汉字占2个)或含有非法字符。";
  return {};
}

std::string systemJson(const tWebSystem& s) {
  return "{\"natBuf\":" + std::to_string(s.natBuf) + ",\"serverPort\":" + std::to_string(s.serverPort) +
         ",\"webEnable\":" + (s.webEnable ? "true" : "false") + ",\"webPort\":" + std::to_string(s.webPort) +
         ",\"rtspEnable\":" + (s.rtspEnable ? "true" : "false") + ",\"rtspPort\":" + std::to_string(s.rtspPort) +
         ",\"name\":" + jsonString(s.name) + "}";
}

std::string parseDecoderForm(const std::map<std::string, std::string>& form, std::vector<tWebDecoder>& out,
                             std::string& pass) {
  out.clear();
  tWebDecoder d;
  d.ip = std::string(trimmed(formValue(form, "ip")));
  if (d.ip.empty()) return "解码服务器IP不能为空.";
  d.name = std::string(trimmed(formValue(form, "name")));
  if (d.name.empty()) return "解码服务器名称不能为空.";
  if (!gbkFieldOk(d.name, 50)) return "名称过长或含有非法字符。";
  if (!validIpv4(d.ip)) return "IP地址不正确(只支持IPv4)。";
  const auto type = number(formValue(form, "type"), 0, 3, 1);
  if (!type) return "解码器类型不正确。";
  d.type = int(*type);
  const std::string port = formValue(form, "port");
  const auto p = port.empty() ? std::optional<uint32_t>(16688) : number(port, 1, 65535);
  if (!p) return "端口不正确(1-65535)。";
  d.port = *p;
  d.user = formValue(form, "user");
  if (!gbkFieldOk(d.user, 20)) return "用户名过长或含有非法字符。";
  pass = formValue(form, "pass");
  if (!gbkFieldOk(pass, 20)) return "密码过长或含有非法字符。";
  struct {
    const char* key;
    int32_t* field;
    int32_t def;
  } nums[] = {{"wall", &d.wall, 1}, {"wnd", &d.wnd, 1}, {"subwnd", &d.subwnd, 0}};
  for (auto& n : nums) {
    const std::string v = formValue(form, n.key);
    const auto x = v.empty() ? std::optional<uint32_t>(uint32_t(n.def)) : number(v, 0, 9999, 4);
    if (!x) return "电视墙、窗口或子窗口编号不正确(0-9999)。";
    *n.field = int32_t(*x);
  }
  const std::string last(trimmed(formValue(form, "last")));
  if (last.empty()) {
    out.push_back(d);
    return {};
  }
  // An address range: prefix + first .. last, each named by its address.
  const auto to = number(last, 0, 999, 3);
  if (!to) return "设备地址段设置不对。";
  const size_t dot = d.ip.rfind('.');
  const std::string prefix = d.ip.substr(0, dot + 1);
  const uint32_t from = *number(d.ip.substr(dot + 1), 0, 255, 3);
  if (from >= *to || *to > 255) return "设备地址段设置不对。";
  for (uint32_t i = from; i <= *to; ++i) {
    tWebDecoder x = d;
    x.ip = prefix + std::to_string(i);
    x.name = x.ip;
    out.push_back(x);
  }
  return {};
}

std::string decodersJson(const std::vector<tWebDecoder>& decs) {
  std::string j = "{\"decoders\":[";
  for (size_t i = 0; i < decs.size(); ++i) {
    const auto& d = decs[i];
    if (i) j += ',';
    j += "{\"name\":" + jsonString(d.name) + ",\"ip\":" + jsonString(d.ip) + ",\"port\":" + std::to_string(d.port) +
         ",\"user\":" + jsonString(d.user) + ",\"type\":" + std::to_string(d.type) +
         ",\"wall\":" + std::to_string(d.wall) + ",\"wnd\":" + std::to_string(d.wnd) +
         ",\"subwnd\":" + std::to_string(d.subwnd) + "}";
  }
  return j + "]}";
}

}  // namespace dozivo::web
