#include "web/WebGb.h"

#include <boost/beast/http.hpp>
#include <charconv>

#include "core/AppBase.h"
#include "web/WebPageCalls.h"
#include "web/WebServer.h"
#include "web/WebText.h"

namespace dozivo::web {

namespace http = boost::beast::http;

namespace {

// A number of the form: empty keeps def; nullopt when not 0 … 4294967295.
std::optional<uint32_t> numberOf(const std::string& s, uint32_t def) {
  if (s.empty()) return def;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

std::optional<int32_t> gbRowId(const std::string& text) {
  int32_t v = 0;
  if (text.empty() || text.size() > 10) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

std::string parseGbForm(const std::map<std::string, std::string>& form, ports::tGbPlatformEntry& e, std::string& pass) {
  e = {};
  pass.clear();
  for (const auto& [k, v] : form)
    if (v.size() > (k == "share" ? kGbShareMax : kGbFieldMax)) return "“" + logName(k) + "”过长。";
  pass = formValue(form, "pass");
  if (pass.size() > kGbPassMax || hasControlChar(pass)) return "密码过长（至多64字节）或含有控制字符。";
  const auto text = [&](const char* k) { return trimmedField(formValue(form, k)); };
  e.name = text("name");
  e.platformId = text("platformid");
  e.domain = text("domain");
  e.ip = text("ip");
  e.deviceId = text("deviceid");
  e.share = text("share");
  if (e.name.empty()) return "名称不能为空。";
  for (const std::string* s : {&e.name, &e.platformId, &e.domain, &e.ip, &e.deviceId, &e.share})
    if (hasControlChar(*s)) return "字段中不能有控制字符。";
  if (e.platformId.empty()) return "请填写上级平台编码（20位数字）。";
  if (e.deviceId.empty()) return "请填写本级设备编码（20位数字）。";
  if (e.ip.empty()) return "请填写上级平台IP地址。";
  // The usual realm: the platform id's centre code.
  if (e.domain.empty()) e.domain = e.platformId.substr(0, 10);
  if (e.share.empty()) e.share = "all";
  struct tNumber {
    const char* key;
    uint32_t* to;
    uint32_t def, lo, hi;
    const char* text;
  };
  const tNumber numbers[] = {
      {"port", &e.port, 5060, 1, 65535, "端口应为1到65535。"},
      {"expires", &e.expires, 3600, 60, 86400, "注册有效期应为60到86400秒。"},
      {"keepalive", &e.keepalive, 60, 5, 3600, "心跳周期应为5到3600秒。"},
      {"misscount", &e.missCount, 3, 1, 100, "心跳超时次数应为1到100。"},
  };
  for (const tNumber& n : numbers) {
    const auto v = numberOf(text(n.key), n.def);
    if (!v || *v < n.lo || *v > n.hi) return n.text;
    *n.to = *v;
  }
  e.transport = upper(text("transport"));
  if (e.transport.empty()) e.transport = "UDP";
  if (e.transport != "UDP" && e.transport != "TCP") return "传输协议应为UDP或TCP。";
  e.charset = upper(text("charset"));
  if (e.charset.empty()) e.charset = "GB2312";
  if (e.charset == "UTF8") e.charset = "UTF-8";
  if (e.charset != "GB2312" && e.charset != "UTF-8") return "字符集应为GB2312或UTF-8。";
  e.enabled = form.count("enabled") == 0 || formCheckbox(form, "enabled");
  return {};
}

std::string gbPlatformJson(const ports::tGbPlatformEntry& r, const ports::tGbPlatformStatus* st) {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  return "{\"index\":" + std::to_string(r.index) + ",\"name\":" + jsonString(r.name) +
         ",\"platformId\":" + jsonString(r.platformId) + ",\"domain\":" + jsonString(r.domain) +
         ",\"ip\":" + jsonString(r.ip) + ",\"port\":" + std::to_string(r.port) +
         ",\"transport\":" + jsonString(r.transport) + ",\"deviceId\":" + jsonString(r.deviceId) +
         ",\"hasPassword\":" + b(r.hasPassword) + ",\"expires\":" + std::to_string(r.expires) +
         ",\"keepalive\":" + std::to_string(r.keepalive) + ",\"missCount\":" + std::to_string(r.missCount) +
         ",\"charset\":" + jsonString(r.charset) + ",\"share\":" + jsonString(r.share) +
         ",\"enabled\":" + b(r.enabled) + ",\"registered\":" + b(st && st->registered) +
         ",\"state\":" + jsonString(st ? st->state : std::string()) +
         ",\"keepaliveMisses\":" + std::to_string(st ? st->keepaliveMisses : 0) +
         ",\"lastKeepalive\":" + std::to_string(st ? st->lastKeepalive : 0) + "}";
}

std::string gbPlatformsJson(const std::vector<ports::tGbPlatformEntry>& rows,
                            const std::vector<ports::tGbPlatformStatus>& states) {
  std::map<int32_t, const ports::tGbPlatformStatus*> byRow;
  for (const auto& s : states) byRow[s.index] = &s;
  std::string j = "{\"platforms\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) j += ',';
    const auto it = byRow.find(rows[i].index);
    j += gbPlatformJson(rows[i], it == byRow.end() ? nullptr : it->second);
  }
  return j + "]}";
}

std::string gbStatesJson(const std::vector<ports::tGbPlatformStatus>& states) {
  std::string j = "{\"states\":[";
  for (size_t i = 0; i < states.size(); ++i) {
    const auto& s = states[i];
    if (i) j += ',';
    j += "{\"index\":" + std::to_string(s.index) + ",\"name\":" + jsonString(s.name) +
         ",\"platformId\":" + jsonString(s.platformId) + ",\"address\":" + jsonString(s.address) +
         ",\"registered\":" + (s.registered ? "true" : "false") + ",\"expires\":" + std::to_string(s.expires) +
         ",\"state\":" + jsonString(s.state) + ",\"keepaliveMisses\":" + std::to_string(s.keepaliveMisses) +
         ",\"lastKeepalive\":" + std::to_string(s.lastKeepalive) + "}";
  }
  return j + "]}";
}

// ----- routes -------------------------------------------------------------------

namespace {

constexpr std::string_view kBusy = "服务器忙，请稍后再试。";
constexpr std::string_view kDbRead = "读取数据库失败。";
constexpr std::string_view kPick = "请先选择国标平台。";

void refuse(tWebCall& c, http::status st, std::string_view text) {
  answerJson(c, st, withText("{\"error\":\"gb\"}", text));
}

// False (answered) when this build has no national-standard cascade.
bool present(const tWebEnv& env, tWebCall& call) {
  if (env.gb) return true;
  answerJson(call, http::status::not_found,
             withText("{\"error\":\"gb\",\"absent\":true}", "国标级联模块不在此版本中。"));
  return false;
}

std::vector<ports::tGbPlatformStatus> statesOf(const ports::tGbStatusPort* status) {
  return status ? status->gbStatus() : std::vector<ports::tGbPlatformStatus>{};
}

void onWorker(tWebHost& host, tWebCall& call, tWorkerJob job) {
  if (!answerOnWorker(host, call, std::move(job))) refuse(call, http::status::service_unavailable, kBusy);
}

// The rows (or row `one` alone) with their states, on the worker.
std::pair<http::status, std::string> listed(ports::tGbAdminPort& gb, const ports::tGbStatusPort* status,
                                            http::status st, std::string_view text, int32_t one = 0,
                                            int32_t added = 0) {
  const auto rows = gb.gbPlatforms();
  if (!rows) return {http::status::internal_server_error, withText("{\"error\":\"db\"}", kDbRead)};
  const auto states = statesOf(status);
  if (one > 0) {
    for (const auto& r : *rows)
      if (r.index == one) {
        const ports::tGbPlatformStatus* s = nullptr;
        for (const auto& x : states)
          if (x.index == one) s = &x;
        return {st, "{\"platform\":" + gbPlatformJson(r, s) + "}"};
      }
    return {http::status::not_found, withText("{\"error\":\"not_found\"}", "没有这个国标平台。")};
  }
  std::string j = gbPlatformsJson(*rows, states);
  if (added > 0) j.insert(j.size() - 1, ",\"index\":" + std::to_string(added));
  return {st, text.empty() ? j : withText(std::move(j), text)};
}

void list(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  const auto form = callForm(call);
  int32_t one = 0;
  if (form.count("id")) {
    const auto id = gbRowId(formValue(form, "id"));
    if (!id) return refuse(call, http::status::bad_request, kPick);
    one = *id;
  }
  onWorker(host, call,
           [gb = env.gb, status = env.gbStatus, one] { return listed(*gb, status, http::status::ok, {}, one); });
}

void states(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  answerJson(call, http::status::ok, gbStatesJson(statesOf(env.gbStatus)));
}

enum class tChange { Add, Edit, Enable, Delete };

void change(tWebHost& host, tWebCall& call, tChange what) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  const auto form = parseForm(call.req.body());
  ports::tGbPlatformEntry e;
  std::string pass;
  if (what != tChange::Add) {
    const auto id = gbRowId(formValue(form, "id"));
    if (!id) return refuse(call, http::status::bad_request, kPick);
    e.index = *id;
  }
  if (what == tChange::Add || what == tChange::Edit) {
    const int32_t index = e.index;
    if (const std::string err = parseGbForm(form, e, pass); !err.empty())
      return refuse(call, http::status::bad_request, err);
    e.index = index;
  }
  const bool on = formCheckbox(form, "enabled");
  const std::string who = callerName(call);
  onWorker(host, call, [gb = env.gb, status = env.gbStatus, what, e, pass, on, who] {
    ports::tGbOutcome r;
    std::string did;
    switch (what) {
      case tChange::Add:
        r = gb->addGbPlatform(e, pass);
        did = "add GB platform " + logName(e.name) + " " + logName(e.platformId) + " at " + logName(e.ip);
        break;
      case tChange::Edit:
        r = gb->editGbPlatform(e, pass);
        did = "change GB platform row " + std::to_string(e.index) + " to " + logName(e.name) + " " +
              logName(e.platformId) + " at " + logName(e.ip) + (pass.empty() ? "" : ", new password");
        break;
      case tChange::Enable:
        r = gb->enableGbPlatform(e.index, on);
        did = std::string(on ? "enable" : "disable") + " GB platform row " + std::to_string(e.index);
        break;
      case tChange::Delete:
        r = gb->deleteGbPlatform(e.index);
        did = "delete GB platform row " + std::to_string(e.index);
        break;
    }
    AddLogText("console: " + who + (r.ok ? " did " : " could not ") + did + (r.ok ? "" : ": " + logName(r.text)), true,
               r.ok ? tLogLevel::Info : tLogLevel::Error);
    if (!r.ok) {
      return std::pair{r.notFound ? http::status::not_found : http::status::conflict,
                       withText("{\"error\":\"gb\"}", r.text)};
    }
    return listed(*gb, status, http::status::ok, r.text, 0, what == tChange::Add ? r.index : 0);
  });
}

constexpr auto kGet = http::verb::get, kPost = http::verb::post;
const tWebRoute kRoutes[] = {
    {kGet, "/api/gb", true, false, 0, 0, list},
    {kGet, "/api/gb/status", true, false, 0, 0, states},
    {kPost, "/api/gb", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { change(h, c, tChange::Add); }},
    {kPost, "/api/gb/update", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { change(h, c, tChange::Edit); }},
    {kPost, "/api/gb/enable", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { change(h, c, tChange::Enable); }},
    {kPost, "/api/gb/delete", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { change(h, c, tChange::Delete); }},
};

}  // namespace

std::span<const tWebRoute> gbRoutes() {
  return kRoutes;
}

}  // namespace dozivo::web
