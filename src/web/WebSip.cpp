#include "web/WebSip.h"

#include <boost/beast/http.hpp>
#include <charconv>

#include "console/ConsoleModel.h"
#include "core/AppBase.h"
#include "web/WebPageCalls.h"
#include "web/WebServer.h"
#include "web/WebText.h"

namespace dozivo::web {

namespace {
constexpr size_t kFieldCap = 256;  // longer than any field may be; the checks say which

std::string field(const std::map<std::string, std::string>& form, const char* k) {
  auto it = form.find(k);
  if (it == form.end()) return {};
  std::string v = it->second.substr(0, kFieldCap);
  const size_t a = v.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  const size_t b = v.find_last_not_of(" \t");
  return v.substr(a, b - a + 1);
}

// "" gives 0 (empty field); other text that is not a port gives 65536+.
uint32_t portOf(const std::string& s) {
  if (s.empty()) return 0;
  uint32_t p = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  if (ec != std::errc() || end != s.data() + s.size() || s.size() > 5) return 70000;
  return p == 0 ? 70000 : p;
}
}  // namespace

std::string parseSipForm(const std::map<std::string, std::string>& form, const ports::tSipConsolePort& sip,
                         ports::tSipPlatformEntry& e) {
  e = {};
  e.name = field(form, "name");
  e.ip = field(form, "ip");
  e.sipId = field(form, "sipid");
  e.user = field(form, "user");
  // The password as typed (blanks included), bounded like the others.
  auto it = form.find("pass");
  e.pass = it == form.end() ? std::string() : it->second.substr(0, kFieldCap);
  e.port = portOf(field(form, "port"));
  e.localport = portOf(field(form, "localport"));
  return sip.entryProblem(e);
}

bool parseSipIds(const std::map<std::string, std::string>& form, std::vector<int32_t>& ids) {
  ids.clear();
  auto it = form.find("ids");
  if (it == form.end() || it->second.empty()) return false;
  const std::string& s = it->second;
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    int32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data() + at, s.data() + comma, v);
    if (ec != std::errc() || end != s.data() + comma || v <= 0 || ids.size() >= kMaxSipDelete) return false;
    ids.push_back(v);
    at = comma + 1;
  }
  return !ids.empty();
}

std::string sipRowsJson(const std::vector<tWebSipRow>& rows, bool echo, const std::string& extra) {
  std::string j = "{\"rows\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (i) j += ',';
    j += "{\"index\":" + std::to_string(r.index) + ",\"name\":" + jsonString(r.name) + ",\"ip\":" + jsonString(r.ip) +
         ",\"port\":" + std::to_string(r.port) + ",\"sipId\":" + jsonString(r.sipId) +
         ",\"user\":" + jsonString(r.user) + ",\"localport\":" + std::to_string(r.localport) + "}";
  }
  j += "],\"echo\":" + std::string(echo ? "true" : "false");
  return j + extra + "}";
}

std::string sipStateJson(bool present, bool echo, const tConsoleModel* console) {
  if (!present) return "{\"absent\":true}";
  std::string j = "{\"absent\":false,\"echo\":" + std::string(echo ? "true" : "false") + ",\"states\":[";
  if (console) {
    bool first = true;
    for (const auto& s : console->sipStates()) {
      if (!first) j += ',';
      first = false;
      j += "{\"index\":" + std::to_string(s.index) + ",\"on\":" + (s.registered ? "true" : "false") +
           ",\"text\":" + jsonString(s.text) + "}";
    }
  }
  return j + "]}";
}

std::string sipMediaJson(const std::vector<tWebSipMedia>& sessions) {
  std::string j = "{\"sessions\":[";
  for (size_t i = 0; i < sessions.size() && i < kMaxSipMediaRows; ++i) {
    const auto& m = sessions[i];
    if (i) j += ',';
    j += "{\"index\":" + std::to_string(m.index) + ",\"camera\":" + jsonString(m.camera) +
         ",\"dest\":" + jsonString(m.dest) + ",\"callId\":" + jsonString(m.callId) +
         ",\"packets\":" + std::to_string(m.packets) + ",\"bytes\":" + std::to_string(m.bytes) +
         ",\"rtcpAge\":" + std::to_string(m.rtcpAgeMs < 0 ? 0 : m.rtcpAgeMs / 1000) + "}";
  }
  return j + "]}";
}

std::string sipPushJson(const tWebSipPush& p, const std::string& extra) {
  return "{\"running\":" + std::string(p.running ? "true" : "false") + ",\"index\":" + std::to_string(p.index) +
         ",\"sent\":" + std::to_string(p.sent) + ",\"total\":" + std::to_string(p.total) +
         ",\"text\":" + jsonString(p.text) + extra + "}";
}

std::string sipIdPageJson(const ports::tSipIdPage& p) {
  std::string j = "{\"total\":" + std::to_string(p.total) + ",\"offset\":" + std::to_string(p.offset) +
                  ",\"withSipId\":" + std::to_string(p.withSipId) + ",\"rows\":[";
  for (size_t i = 0; i < p.rows.size(); ++i) {
    const auto& r = p.rows[i];
    if (i) j += ',';
    j += "{\"vdid\":" + jsonString(r.vdid) + ",\"name\":" + jsonString(r.name) + ",\"sipId\":" + jsonString(r.sipId) +
         ",\"source\":" + jsonString(r.source) + "}";
  }
  j += "],\"checkTotal\":" + std::to_string(p.checkTotal) + ",\"checkMissing\":" + std::to_string(p.checkMissing) +
       ",\"check\":[";
  for (size_t i = 0; i < p.check.size(); ++i) {
    const auto& r = p.check[i];
    if (i) j += ',';
    j += "{\"name\":" + jsonString(r.name) + ",\"vdid\":" + jsonString(r.vdid) + ",\"sipId\":" + jsonString(r.sipId) +
         "}";
  }
  return j + "]}";
}

std::string catalogModeJson(const ports::tCatalogMode& m, const std::string& text) {
  return "{\"configured\":" + std::to_string(m.configured) + ",\"inUse\":" + std::to_string(m.inUse) +
         ",\"cameras\":" + std::to_string(m.cameras) + ",\"withSipId\":" + std::to_string(m.withSipId) +
         (text.empty() ? std::string() : ",\"text\":" + jsonString(text)) + "}";
}

// ----- routes ------------------------------------------------------------------
// "Sip级联" tab: list, add, delete on the worker (database), the rest here.
// Every action needs the basic-settings right, as the node page.

namespace {

namespace http = boost::beast::http;

tResponse json(const tWebCall& call, http::status st, std::string body) {
  return makeResponse(st, call.req.version(), std::move(body), "application/json");
}
void fail(tWebCall& call, http::status st, const std::string& text) {
  call.respond(json(call, st, "{\"error\":\"sip\",\"text\":" + jsonString(text) + "}"));
}
// False (answered) when this build has no SIP cascade.
bool present(const tWebEnv& env, tWebCall& call) {
  if (env.sip) return true;
  fail(call, http::status::not_found, "SIP 级联模块不在此版本中。");
  return false;
}

void echo(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  auto form = parseForm(call.req.body());
  const bool on = form["on"] == "1";
  env.sip->setEcho(on);
  logInfo("console: SIP echo " + std::string(on ? "on" : "off") + " by " + callerName(call), true);
  return call.respond(json(call, http::status::ok, "{\"echo\":" + std::string(on ? "true" : "false") + "}"));
}

void media(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  return call.respond(json(call, http::status::ok, sipMediaJson(env.sip->mediaSessions())));
}

void alarm(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  auto form = parseForm(call.req.body());
  std::vector<int32_t> one;
  if (!parseSipIds({{"ids", form["id"]}}, one) || one.size() != 1)
    return fail(call, http::status::bad_request, "请选择一个上级平台。");
  const std::string err = env.sip->testAlarm(one.front());
  AddLogText("console: test alarm to SIP platform row " + std::to_string(one.front()) +
                 (err.empty() ? " sent by " : " not sent (" + err + ") for ") + callerName(call),
             true, err.empty() ? tLogLevel::Info : tLogLevel::Warn);
  if (!err.empty()) return fail(call, http::status::conflict, err);
  return call.respond(json(call, http::status::ok, "{\"sent\":true,\"text\":" + jsonString("测试报警已推送。") + "}"));
}

// "推目录": GET the progress, POST starts a push.
void push(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  auto form = parseForm(call.req.body());
  std::string err;
  if (call.req.method() == http::verb::post) {
    int32_t index = -1;
    const std::string& id = form["id"];
    if (!id.empty()) {
      std::vector<int32_t> one;
      if (!parseSipIds({{"ids", id}}, one) || one.size() != 1)
        return fail(call, http::status::bad_request, "请选择一个上级平台。");
      index = one.front();
    }
    err = env.sip->pushCatalog(index);
    const std::string to = index < 0 ? std::string("every SIP platform") : "SIP platform row " + std::to_string(index);
    AddLogText("console: catalog push to " + to + (err.empty() ? " started by " : " refused for ") + callerName(call),
               true, err.empty() ? tLogLevel::Info : tLogLevel::Warn);
  }
  const std::string extra = err.empty() ? "" : ",\"error\":\"push\",\"refused\":" + jsonString(err);
  return call.respond(
      json(call, err.empty() ? http::status::ok : http::status::conflict, sipPushJson(env.sip->pushState(), extra)));
}

enum class tRowsOp { List, Add, Update, Delete };

// The platform rows: listed, or changed and listed again, on the worker.
void rows(tWebHost& host, tWebCall& call, tRowsOp what) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  const std::string who = callerName(call);
  auto form = parseForm(call.req.body());
  ports::tSipPlatformEntry entry;
  std::vector<int32_t> ids;
  int32_t index = 0;
  if (what == tRowsOp::Add) {
    if (const std::string err = parseSipForm(form, *env.sip, entry); !err.empty())
      return fail(call, http::status::bad_request, err);
  } else if (what == tRowsOp::Update) {
    std::vector<int32_t> one;
    if (!parseSipIds({{"ids", form["id"]}}, one) || one.size() != 1)
      return fail(call, http::status::bad_request, "请选择一个上级平台。");
    index = one.front();
    // An empty password keeps the stored one: checked with it on the worker.
    const bool keep = form["pass"].empty();
    if (keep) form["pass"] = "-";
    if (const std::string err = parseSipForm(form, *env.sip, entry); !err.empty())
      return fail(call, http::status::bad_request, err);
    if (keep) entry.pass.clear();
  } else if (what == tRowsOp::Delete) {
    if (!parseSipIds(form, ids)) return fail(call, http::status::bad_request, "请选择要删除的上级平台。");
  }
  const auto busy = [&] { call.respond(json(call, http::status::service_unavailable, "{\"error\":\"busy\"}")); };
  const unsigned v = call.req.version();
  const bool queued = host.worker([sip = env.sip, what, index, entry = std::move(entry), ids = std::move(ids), who, v,
                                   respond = call.respond]() mutable -> std::function<void()> {
    std::string err, note;
    if (what == tRowsOp::Add) {
      err = sip->addPlatform(entry);
      AddLogText("console: " + who + (err.empty() ? " added" : " could not add") + " SIP platform " +
                     logName(entry.name) + " " + logName(entry.ip) + ":" + std::to_string(entry.port),
                 true, err.empty() ? tLogLevel::Info : tLogLevel::Error);
      note = "上级平台已添加并已启动。";
    } else if (what == tRowsOp::Update) {
      err = sip->updatePlatform(index, entry);
      AddLogText("console: " + who + (err.empty() ? " changed" : " could not change") + " SIP platform row " +
                     std::to_string(index) + " to " + logName(entry.name) + " " + logName(entry.ip) + ":" +
                     std::to_string(entry.port),
                 true, err.empty() ? tLogLevel::Info : tLogLevel::Error);
      note = "上级平台已修改并已重新启动。";
    } else if (what == tRowsOp::Delete) {
      err = sip->deletePlatforms(ids);
      std::string list;
      for (int32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
      AddLogText("console: " + who + (err.empty() ? " deleted" : " could not delete") + " SIP platform rows " + list,
                 true, err.empty() ? tLogLevel::Info : tLogLevel::Error);
      note = "上级平台已删除并已停止。";
    }
    auto rows = sip->platforms();
    http::status st = http::status::ok;
    std::string body;
    if (!err.empty()) {
      st = http::status::conflict;
      body = "{\"error\":\"db\",\"text\":" + jsonString(err) + "}";
    } else if (!rows) {
      st = http::status::internal_server_error;
      body = "{\"error\":\"db\",\"text\":" + jsonString("读取数据库失败。") + "}";
    } else {
      body = sipRowsJson(*rows, sip->echo(), note.empty() ? "" : ",\"text\":" + jsonString(note));
    }
    return [v, st, body = std::move(body), respond = std::move(respond)]() mutable {
      respond(makeResponse(st, v, std::move(body), "application/json"));
    };
  });
  if (!queued) busy();
}

// ----- the SIP-id page and the catalog mode (tWebEnv::sipIds) -----------------

// Runs fn on the worker and answers its {status, body}.
template <class F>
void onWorkerJson(tWebHost& host, tWebCall& call, F fn) {
  const unsigned v = call.req.version();
  const bool queued = host.worker([fn = std::move(fn), v, respond = call.respond]() mutable -> std::function<void()> {
    auto [status, text] = fn();
    return [v, st = status, body = std::move(text), respond = std::move(respond)]() mutable {
      respond(makeResponse(st, v, std::move(body), "application/json"));
    };
  });
  if (!queued) call.respond(json(call, http::status::service_unavailable, "{\"error\":\"busy\"}"));
}

bool haveSipIds(const tWebEnv& env, tWebCall& call) {
  if (env.sipIds) return true;
  fail(call, http::status::not_found, "SIP 目录不在此版本中。");
  return false;
}

size_t numberOf(const std::string& s, size_t def) {
  size_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : def;
}

void sipIdPage(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!haveSipIds(env, call)) return;
  const std::string_view target(call.req.target().data(), call.req.target().size());
  const size_t q = target.find('?');
  auto form = parseForm(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  const size_t offset = std::min<size_t>(numberOf(form["offset"], 0), 100000000);
  const size_t limit = numberOf(form["limit"], 100);
  onWorkerJson(host, call, [ids = env.sipIds, offset, limit] {
    const auto p = ids->page(offset, limit);
    if (!p) return std::pair{http::status::internal_server_error, std::string("{\"error\":\"db\"}")};
    return std::pair{http::status::ok, sipIdPageJson(*p)};
  });
}

void sipIdAssign(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!haveSipIds(env, call)) return;
  auto form = parseForm(call.req.body());
  const std::string vdid = field(form, "vdid"), sipId = field(form, "sipid");
  const std::string who = callerName(call);
  onWorkerJson(host, call, [ids = env.sipIds, vdid, sipId, who] {
    const std::string err = ids->assign(vdid, sipId);
    AddLogText("console: " + who + (err.empty() ? " assigned" : " could not assign") + " SIP id " +
                   logName(sipId.empty() ? std::string("(none)") : sipId) + " to " + logName(vdid),
               true);
    if (!err.empty())
      return std::pair{http::status::conflict, "{\"error\":\"sipid\",\"text\":" + jsonString(err) + "}"};
    return std::pair{http::status::ok, "{\"text\":" + jsonString("已保存，SIP目录已更新。") + "}"};
  });
}

void catalogMode(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!haveSipIds(env, call)) return;
  int mode = -1;
  if (call.req.method() == http::verb::post) {
    auto form = parseForm(call.req.body());
    mode = form["mode"] == "8" ? 8 : form["mode"] == "1" ? 1 : 0;
    if (mode == 0) return fail(call, http::status::bad_request, "目录模式无效。");
  }
  const std::string who = callerName(call);
  onWorkerJson(host, call, [ids = env.sipIds, mode, who] {
    std::string text;
    if (mode > 0) {
      const std::string err = ids->setCatalogMode(uint8_t(mode));
      AddLogText("console: " + who + (err.empty() ? " set" : " could not set") + " the catalog mode to " +
                     std::to_string(mode),
                 true);
      if (!err.empty())
        return std::pair{http::status::conflict, "{\"error\":\"mode\",\"text\":" + jsonString(err) + "}"};
      text = "目录模式已写入Dozivo.ini并已生效。";
    }
    return std::pair{http::status::ok, catalogModeJson(ids->catalogMode(), text)};
  });
}

constexpr auto kGet = http::verb::get, kPost = http::verb::post;
const tWebRoute kRoutes[] = {
    {kGet, "/api/sip", true, false, 0, 0, [](tWebHost& h, tWebCall& c) { rows(h, c, tRowsOp::List); }},
    {kPost, "/api/sip", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { rows(h, c, tRowsOp::Add); }},
    {kPost, "/api/sip/update", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { rows(h, c, tRowsOp::Update); }},
    {kPost, "/api/sip/delete", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { rows(h, c, tRowsOp::Delete); }},
    {kGet, "/api/sipids", true, false, 0, 0, sipIdPage},
    {kPost, "/api/sipids/assign", true, true, 0, 0, sipIdAssign},
    {kGet, "/api/catalog/mode", true, false, 0, 0, catalogMode},
    {kPost, "/api/catalog/mode", true, true, 0, 0, catalogMode},
    {kPost, "/api/sip/echo", true, true, 0, 0, echo},
    {kGet, "/api/sip/push", true, false, 0, 0, push},
    {kPost, "/api/sip/push", true, true, 0, 0, push},
    {kPost, "/api/sip/alarm", true, true, 0, 0, alarm},
    {kGet, "/api/sip/media", true, false, 0, 0, media},
};

}  // namespace

std::span<const tWebRoute> sipRoutes() {
  return kRoutes;
}

}  // namespace dozivo::web
