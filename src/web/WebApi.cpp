/*
 * Turns the console's own page routes into a versioned /api/v1 interface. Each kApi row either
 * fronts a console route or names a handler of its own. At request time, face finds the row again,
 * turns the JSON body into the console's url-encoded form, appends the path parameter, and
 * rewrites the target and method. It then calls the console handler, wrapped by apiRespond so that
 * refusals come back in the API's error form. buildRoutes turns the table into web routes once,
 * taking each fronted route's change flag and rights, and adds the session-only token page.
 * Handlers that touch the database or the SIP table do that work on host.worker and answer 503
 * when the worker will not take the job.
 */
#include "web/WebApi.h"

#include <boost/beast/http.hpp>
#include <charconv>

#include "console/ConsoleModel.h"
#include "core/AppBase.h"
#include "web/ApiTokens.h"
#include "web/WebJson.h"
#include "web/WebLog.h"
#include "web/WebServer.h"

namespace dozivo::web {

namespace http = boost::beast::http;

namespace {

// Cap on the "lines" query of logTail: a request for 900 lines gets the last 500.
constexpr size_t kMaxLogTail = 500;
// One budget shared by the SIP-id pages read and by every channel row written, children included;
// when it runs out, the reply carries "truncated".
constexpr size_t kMaxApiChannels = 20000;

// Every answer built here is JSON and marked no-store, so tokens, logs and channel lists are not
// cached.
void answer(tWebCall& c, http::status st, std::string body) {
  auto res = makeResponse(st, c.req.version(), std::move(body), "application/json");
  res.set(http::field::cache_control, "no-store");
  c.respond(std::move(res));
}
void refuse(tWebCall& c, http::status st, std::string_view code, std::string_view text) {
  answer(c, st, apiErrorJson(code, text));
}

// A console route by method and path (the rows the API fronts).
const tWebRoute* consoleRoute(http::verb m, std::string_view path) {
  // Linear scan over every console route list; prefix routes are skipped, so only an exact method
  // and path match, and the first match wins.
  for (auto page : {settingsRoutes(), adminRoutes(), sipRoutes(), linkageRoutes(), recordRoutes(), wallRoutes(),
                    logRoutes(), camRoutes(), gbRoutes(), gbDevRoutes()})
    for (const tWebRoute& r : page)
      if (!r.prefix && r.method == m && r.path == path) return &r;
  return nullptr;
}

// The console's answers pass through; a refusal takes the API's form.
tRespond apiRespond(tRespond respond) {
  // Answers below 400 pass through untouched; a refusal gets its body rewritten by apiErrorOf, and
  // prepare_payload recomputes Content-Length for the new body.
  return [respond = std::move(respond)](tResponse res) {
    if (res.result_int() >= 400) {
      res.body() = apiErrorOf(res.result_int(), res.body());
      res.set(http::field::content_type, "application/json");
      res.prepare_payload();
    }
    respond(std::move(res));
  };
}

// One row of the API and what it fronts: a console route (the same
// handler and right) or a handler of its own.
struct tApiRow {
  http::verb method;
  std::string_view path;  // a prefix row ends in '/': its last part fills `param`
  http::verb consoleMethod;
  std::string_view console;  // "" when `own` answers
  tWebHandler own = nullptr;
  // login is kept by buildRoutes for every row; change, block and right count only for rows with
  // their own handler, because a fronted row takes them from its console route.
  bool login = true, change = false;
  int block = -1, right = -1;  // rows of their own only; a face takes its console row's
  const char* param = nullptr;
  bool (*names)(std::string_view path) = nullptr;  // a prefix row's check of the path; null: a GUID
};

// "/api/v1/nodes/<GUID>": 32 hex digits.
bool guidPath(std::string_view path) {
  // Checks only the last path segment; the prefix itself is matched elsewhere.
  const std::string_view g = path.substr(path.rfind('/') + 1);
  return g.size() == 32 && g.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// "/api/v1/gb-platforms/<id>": a row id, 1-9 decimal digits.
bool gbPlatformPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/v1/gb-platforms/";
  if (!path.starts_with(kPrefix)) return false;
  const std::string_view n = path.substr(kPrefix.size());
  // The first digit must not be '0', which rules out "0" and leading zeros; the nine-digit limit
  // keeps the value within 999999999, below the int32 maximum.
  return !n.empty() && n.size() <= 9 && n.front() != '0' && n.find_first_not_of("0123456789") == std::string_view::npos;
}

// "/api/v1/gb-devices/<id>" followed by `action` ("" or "/accept", ...):
// a device id is 20 decimal digits.
bool gbDeviceIdPath(std::string_view path, std::string_view action) {
  constexpr std::string_view kPrefix = "/api/v1/gb-devices/";
  if (!path.starts_with(kPrefix) || !path.ends_with(action)) return false;
  // Both ends were checked first, so for "/api/v1/gb-devices/<20 digits>/accept" the length is 46
  // - 19 - 7 = 20. Text too short to hold a real id yields a piece whose size is not 20 and is
  // refused.
  const std::string_view n = path.substr(kPrefix.size(), path.size() - kPrefix.size() - action.size());
  return n.size() == 20 && n.find_first_not_of("0123456789") == std::string_view::npos;
}
// A row's names check is a plain function pointer that takes only the path, so each action needs a
// wrapper of its own.
bool gbDevicePath(std::string_view path) {
  return gbDeviceIdPath(path, "");
}
bool gbDeviceAcceptPath(std::string_view path) {
  return gbDeviceIdPath(path, "/accept");
}
bool gbDeviceRefusePath(std::string_view path) {
  return gbDeviceIdPath(path, "/refuse");
}
bool gbDeviceRefreshPath(std::string_view path) {
  return gbDeviceIdPath(path, "/refresh");
}

// --- rows of their own ---------------------------------------------------

void openApi(tWebHost&, tWebCall& call) {
  // Its row sets login to false, so the document is served without a session.
  answer(call, http::status::ok, std::string(openApiDocument()));
}

// Any image value other than 2, 0 or 4 gives "", and channelsJson then leaves out the "state"
// member.
std::string channelState(int image) {
  if (image == 2) return "online";
  if (image == 0 || image == 4) return "offline";
  return "";
}

// Recurses into children with the same `left`, so the budget counts rows at every depth. With left
// at 1 and a row that has children, that row is written and its "children" comes out as [].
std::string channelsJson(const std::vector<tConsoleRow>& rows, const std::map<std::string, std::string>& sipIds,
                         const std::string& host, int rtspPort, bool hls, size_t& left) {
  std::string out = "[";
  bool first = true;
  for (const auto& r : rows) {
    if (left == 0) break;
    --left;
    if (!first) out += ',';
    first = false;
    out += "{\"name\":" + jsonString(r.text);
    const std::string st = channelState(r.image);
    if (!st.empty()) out += ",\"state\":\"" + st + "\"";
    // Only rows with a vdid carry vdid, sipId, recording and urls; rows without one get just name,
    // state and children.
    if (!r.vdid.empty()) {
      out += ",\"vdid\":" + jsonString(r.vdid);
      if (auto it = sipIds.find(r.vdid); it != sipIds.end() && !it->second.empty())
        out += ",\"sipId\":" + jsonString(it->second);
      // The recording text is the row's first column, or "" when the row has no columns.
      out += ",\"recording\":" + jsonString(r.cols.empty() ? "" : r.cols[0]);
      out += ",\"urls\":{";
      std::string sep;
      // The rtsp URL needs both a positive port and a Host that passed validHost. The websocket
      // path is always given, and hls only when the host has an HLS module.
      if (rtspPort > 0 && !host.empty()) {
        out += "\"rtsp\":" + jsonString("rtsp://" + host + ":" + std::to_string(rtspPort) + "/" + r.vdid);
        sep = ",";
      }
      if (hls) {
        out += sep + "\"hls\":" + jsonString("/hls/" + r.vdid + "/index.m3u8");
        sep = ",";
      }
      out += sep + "\"websocket\":" + jsonString("/live/" + r.vdid);
      out += "}";
    }
    if (!r.children.empty()) out += ",\"children\":" + channelsJson(r.children, sipIds, host, rtspPort, hls, left);
    out += "}";
  }
  return out + "]";
}

void channels(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!env.console) return refuse(call, http::status::service_unavailable, "busy", "服务器忙，请稍后再试。");
  // The Host header is cut to 300 bytes before hostAddress; if the result fails validHost it is
  // cleared, so the rtsp URLs are dropped.
  std::string h(hostAddress(
      std::string_view(call.req[http::field::host].data(), call.req[http::field::host].size()).substr(0, 300)));
  if (!validHost(h)) h.clear();
  // The reply function, version, host and hls flag are copied by value into the worker job instead
  // of being read from `call`.
  auto respond = call.respond;
  const unsigned v = call.req.version();
  const bool hls = host.hls() != nullptr;
  // The first lambda runs on the worker and builds the body; the function it returns sends it.
  const bool queued = host.worker([&env, respond, v, h, hls]() -> std::function<void()> {
    // SIP ids come from the catalog's table: read on the worker, page by page.
    std::map<std::string, std::string> ids;
    if (env.sipIds)
      for (size_t at = 0; at < kMaxApiChannels;) {
        auto page = env.sipIds->page(at, 1000);
        if (!page || page->rows.empty()) break;
        for (auto& r : page->rows) ids[r.vdid] = r.sipId;
        at += page->rows.size();
        if (at >= page->total) break;
      }
    size_t left = kMaxApiChannels;
    std::string body = "{\"channels\":" + channelsJson(env.console->camTree(), ids, h, env.rtspLivePort, hls, left) +
                       (left == 0 ? ",\"truncated\":true" : "") + "}";
    return [respond, v, body = std::move(body)]() mutable {
      auto res = makeResponse(http::status::ok, v, std::move(body), "application/json");
      res.set(http::field::cache_control, "no-store");
      respond(std::move(res));
    };
  });
  if (!queued) refuse(call, http::status::service_unavailable, "busy", "服务器忙，请稍后再试。");
}

// The console's platform list with each platform's registration state
// (its last status line) and the media sessions platforms hold now.
void sipPlatforms(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  // Fronts the console's GET /api/sip list. Without the SIP module or that route, the answer is
  // 404.
  const tWebRoute* list = consoleRoute(http::verb::get, "/api/sip");
  if (!env.sip || !list) return refuse(call, http::status::not_found, "sip", "SIP 级联模块不在此版本中。");
  std::string extra = ",\"states\":[";
  if (env.console) {
    bool first = true;
    for (const auto& s : env.console->sipStates()) {
      if (!first) extra += ',';
      first = false;
      extra += "{\"index\":" + std::to_string(s.index) + ",\"registered\":" + (s.registered ? "true" : "false") +
               ",\"status\":" + jsonString(s.text) + "}";
    }
  }
  extra += "]";
  const std::string media = sipMediaJson(env.sip->mediaSessions());  // {"sessions":[...]}
  // Drops the outer braces of the media object and splices in its members: {"sessions":[...]}
  // becomes ,"sessions":[...].
  extra += "," + media.substr(1, media.size() - 2);
  // Target and path are rewritten so the console handler sees its own request.
  call.req.target("/api/sip");
  call.path = "/api/sip";
  // Runs before apiRespond's wrapper. A 200 answer whose body ends in '}' gets the states and
  // sessions inserted before that brace; anything else passes on unchanged.
  call.respond = [respond = apiRespond(std::move(call.respond)), extra](tResponse res) {
    if (res.result_int() == 200 && res.body().size() > 1 && res.body().back() == '}') {
      res.body().insert(res.body().size() - 1, extra);
      res.prepare_payload();
    }
    respond(std::move(res));
  };
  list->handle(host, call);
}

void logTail(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!env.console) return refuse(call, http::status::service_unavailable, "busy", "服务器忙，请稍后再试。");
  // The raw target still holds the query string, which is where "lines" is read from.
  const std::string_view t(call.req.target().data(), call.req.target().size());
  size_t lines = 100;
  if (const auto q = t.find('?'); q != std::string_view::npos) {
    auto form = parseForm(t.substr(q + 1));
    if (auto it = form.find("lines"); it != form.end()) {
      size_t n = 0;
      const auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
      // Rejects non-numbers, trailing characters and zero. A leading '-' fails parsing as an
      // unsigned number, so "-5" is refused too.
      if (ec != std::errc() || end != it->second.data() + it->second.size() || n == 0)
        return refuse(call, http::status::bad_request, "lines", "lines 应为正整数。");
      lines = std::min(n, kMaxLogTail);
    }
  }
  const auto box = env.console->logBox();
  const size_t from = box.size() > lines ? box.size() - lines : 0;
  std::string body = "{\"lines\":[";
  for (size_t i = from; i < box.size(); ++i) {
    if (i > from) body += ',';
    body += "{\"level\":\"" + std::string(logLevelName(box[i].level)) + "\",\"text\":" + jsonString(box[i].text) + "}";
  }
  answer(call, http::status::ok, body + "]}");
}

// --- the console's token page ------------------------------------------------

std::string tokenJson(const tApiToken& t) {
  // Only the token's prefix goes into the JSON, never the full token text.
  return "{\"id\":" + std::to_string(t.id) + ",\"name\":" + jsonString(t.name) + ",\"prefix\":" + jsonString(t.prefix) +
         ",\"created\":" + jsonString(t.created) + ",\"lastUsed\":" + jsonString(t.lastUsed) + "}";
}

void tokensList(tWebHost& host, tWebCall& call) {
  tApiTokens* tokens = host.apiTokens();
  if (!tokens) return refuse(call, http::status::service_unavailable, "tokens", "令牌不可用。");
  std::string body = "{\"tokens\":[";
  bool first = true;
  // Lists only the tokens held by the session user.
  for (const auto& t : tokens->list(call.user)) {
    if (!first) body += ',';
    first = false;
    body += tokenJson(t);
  }
  answer(call, http::status::ok, body + "]}");
}

// Length is counted in bytes. Bytes below 0x20 and 0x7f are refused, while bytes from 0x80 up
// pass, so UTF-8 names are allowed.
bool tokenNameOk(std::string_view s) {
  if (s.empty() || s.size() > kApiTokenNameMax) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

void tokenCreate(tWebHost& host, tWebCall& call) {
  tApiTokens* tokens = host.apiTokens();
  if (!tokens) return refuse(call, http::status::service_unavailable, "tokens", "令牌不可用。");
  auto form = parseForm(call.req.body());
  // A missing "name" reads as empty and is refused by tokenNameOk.
  const std::string name = form["name"];
  if (!tokenNameOk(name))
    return refuse(call, http::status::bad_request, "name", "令牌名称不能为空，最多50字节，不能含有控制字符。");
  auto respond = call.respond;
  const unsigned v = call.req.version();
  const std::string user = call.user, who = logName(call.user) + " from " + call.peer;
  const bool queued = host.worker([tokens, respond, v, user, name, who]() -> std::function<void()> {
    std::string token;
    tApiToken made;
    // On success, create fills `token` with the token text and `made` with its listed fields; a
    // non-empty error becomes a 409.
    const std::string err = tokens->create(user, name, &token, &made);
    if (err.empty())
      logInfo("console: API token \"" + logName(name) + "\" (" + made.prefix + "...) made by " + who, true);
    return [respond, v, err, token = std::move(token), made]() mutable {
      if (!err.empty())
        return respond(makeResponse(http::status::conflict, v, apiErrorJson("tokens", err), "application/json"));
      auto res =
          makeResponse(http::status::ok, v, "{\"token\":" + jsonString(token) + ",\"info\":" + tokenJson(made) + "}",
                       "application/json");
      res.set(http::field::cache_control, "no-store");
      // The closure's own copy of the token text is overwritten once the response body holds it.
      std::fill(token.begin(), token.end(), '\0');
      respond(std::move(res));
    };
  });
  if (!queued) refuse(call, http::status::service_unavailable, "busy", "服务器忙，请稍后再试。");
}

void tokenRevoke(tWebHost& host, tWebCall& call) {
  tApiTokens* tokens = host.apiTokens();
  if (!tokens) return refuse(call, http::status::service_unavailable, "tokens", "令牌不可用。");
  auto form = parseForm(call.req.body());
  int64_t id = 0;
  const std::string& s = form["id"];
  // An empty or non-numeric id, or one with trailing characters, is refused before any worker job
  // is queued.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return refuse(call, http::status::bad_request, "id", "请选择一个令牌。");
  auto respond = call.respond;
  const unsigned v = call.req.version();
  const std::string user = call.user, who = logName(call.user) + " from " + call.peer;
  const bool queued = host.worker([tokens, respond, v, user, id, who]() -> std::function<void()> {
    tApiToken gone;
    // A false result, whatever its cause, is answered as 404 "not_found".
    const bool ok = tokens->revoke(user, id, false, &gone);
    if (ok)
      logInfo("console: API token \"" + logName(gone.name) + "\" (" + gone.prefix + "...) revoked by " + who, true);
    return [respond, v, ok] {
      respond(makeResponse(ok ? http::status::ok : http::status::not_found, v,
                           ok ? std::string("{}") : apiErrorJson("not_found", "没有这个令牌。"), "application/json"));
    };
  });
  if (!queued) refuse(call, http::status::service_unavailable, "busy", "服务器忙，请稍后再试。");
}

// --- the table ------------------------------------------------------------------

constexpr auto kGet = http::verb::get, kPost = http::verb::post, kPut = http::verb::put, kDel = http::verb::delete_;

// Fields by position: method, path, console method, console path, own handler, login, change,
// block, right, param, names. apiRow takes the first match, so the POST gb-devices rows that share
// a prefix are told apart only by their names check; ".../<id>/refuse" fails the accept check and
// matches the refuse row.
const tApiRow kApi[] = {
    {kGet, "/api/v1/openapi.json", kGet, "", openApi, false},
    // Nodes: the basic-settings right, as on the node page.
    {kGet, "/api/v1/nodes", kGet, "/api/nodes"},
    {kPost, "/api/v1/nodes", kPost, "", addTestedNode, true, true, 0, 0},
    {kPut, "/api/v1/nodes/", kPost, "/api/nodes/apply", nullptr, true, true, -1, -1, "guid"},
    {kDel, "/api/v1/nodes/", kPost, "/api/nodes/delete", nullptr, true, true, -1, -1, "guid"},
    {kGet, "/api/v1/channels", kGet, "", channels},
    // Standard cameras: the basic-settings right, as on the "摄像机源" page.
    {kGet, "/api/v1/cameras", kGet, "/api/cams"},
    {kPost, "/api/v1/cameras", kPost, "/api/cams"},
    {kPost, "/api/v1/cameras/test", kPost, "/api/cams/test"},
    {kPut, "/api/v1/cameras/", kPost, "/api/cams/update", nullptr, true, true, -1, -1, "guid"},
    {kDel, "/api/v1/cameras/", kPost, "/api/cams/delete", nullptr, true, true, -1, -1, "guid"},
    // National-standard platforms: the basic-settings right, as on the "国标级联" tab.
    {kGet, "/api/v1/gb-platforms", kGet, "/api/gb"},
    {kGet, "/api/v1/gb-platforms/status", kGet, "/api/gb/status"},
    {kGet, "/api/v1/gb-platforms/", kGet, "/api/gb", nullptr, true, false, -1, -1, "id", gbPlatformPath},
    {kPost, "/api/v1/gb-platforms", kPost, "/api/gb"},
    {kPut, "/api/v1/gb-platforms/", kPost, "/api/gb/update", nullptr, true, true, -1, -1, "id", gbPlatformPath},
    {kDel, "/api/v1/gb-platforms/", kPost, "/api/gb/delete", nullptr, true, true, -1, -1, "id", gbPlatformPath},
    // National-standard devices: the basic-settings right, as on the "国标设备" page.
    {kGet, "/api/v1/gb-devices", kGet, "/api/gbdev"},
    {kGet, "/api/v1/gb-devices/", kGet, "/api/gbdev", nullptr, true, false, -1, -1, "id", gbDevicePath},
    {kPost, "/api/v1/gb-devices", kPost, "/api/gbdev"},
    {kPut, "/api/v1/gb-devices/", kPost, "/api/gbdev/update", nullptr, true, true, -1, -1, "id", gbDevicePath},
    {kDel, "/api/v1/gb-devices/", kPost, "/api/gbdev/delete", nullptr, true, true, -1, -1, "id", gbDevicePath},
    {kPost, "/api/v1/gb-devices/", kPost, "/api/gbdev/accept", nullptr, true, true, -1, -1, "id", gbDeviceAcceptPath},
    {kPost, "/api/v1/gb-devices/", kPost, "/api/gbdev/refuse", nullptr, true, true, -1, -1, "id", gbDeviceRefusePath},
    {kPost, "/api/v1/gb-devices/", kPost, "/api/gbdev/refresh", nullptr, true, true, -1, -1, "id", gbDeviceRefreshPath},
    {kGet, "/api/v1/users", kGet, "/api/users"},
    {kPost, "/api/v1/users", kPost, "/api/users"},
    {kPost, "/api/v1/groups", kPost, "/api/groups"},
    {kGet, "/api/v1/sip/platforms", kGet, "", sipPlatforms, true, false, 0, 0},
    {kPost, "/api/v1/recordings/search", kPost, "/api/records/search"},
    {kGet, "/api/v1/tvwall", kGet, "/api/tvwall"},
    {kPost, "/api/v1/tvwall/show", kPost, "/api/tvwall/show"},
    {kPost, "/api/v1/tvwall/clear", kPost, "/api/tvwall/clear"},
    {kPost, "/api/v1/tvwall/scenes/do", kPost, "/api/tvwall/scene-do"},
    {kPost, "/api/v1/tvwall/scenes/save", kPost, "/api/tvwall/scene-save"},
    {kPost, "/api/v1/tvwall/scenes/delete", kPost, "/api/tvwall/scene-del"},
    {kGet, "/api/v1/linkage", kGet, "/api/linkage"},
    {kGet, "/api/v1/log", kGet, "", logTail, true, false, 0, 3},
};

// A prefix row matches on starts_with plus its names check. Rows with no names check accept any
// suffix here; buildRoutes gives those routes guidPath as their prefix check.
const tApiRow* apiRow(http::verb m, std::string_view path) {
  for (const auto& r : kApi)
    if (r.method == m && (r.param ? path.starts_with(r.path) && (!r.names || r.names(path)) : path == r.path))
      return &r;
  return nullptr;
}

// Every /api/v1 row: the JSON body becomes the console's form, then the
// console's handler (or the row's own) answers.
void face(tWebHost& host, tWebCall& call) {
  const tApiRow* row = apiRow(call.req.method(), call.path);
  if (!row) return refuse(call, http::status::not_found, "not_found", "没有这个接口。");
  std::string form;
  const std::string& body = call.req.body();
  // A body of only whitespace counts as empty, so the console handler gets an empty form.
  if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
    // The body must be one JSON object with string, number or boolean values; anything else is
    // answered with 400 "json".
    auto f = jsonObjectToForm(body);
    if (!f)
      return refuse(call, http::status::bad_request, "json", "请求体应为一个JSON对象，值为字符串、数字或布尔值。");
    form = std::move(*f);
  }
  if (row->param) {
    // The part after the prefix up to an action ("<id>/accept" gives "<id>").
    std::string_view last = std::string_view(call.path).substr(row->path.size());
    last = last.substr(0, last.find('/'));
    form += std::string(form.empty() ? "" : "&") + row->param + "=" + std::string(last);
  }
  // prepare_payload sets Content-Length for the replaced body before any handler reads it.
  call.req.body() = std::move(form);
  call.req.prepare_payload();
  // The wrapper is installed before both branches, so rows with their own handler also pass their
  // answers through apiRespond.
  call.respond = apiRespond(std::move(call.respond));
  if (row->own) return row->own(host, call);
  const tWebRoute* target = consoleRoute(row->consoleMethod, row->console);
  if (!target) return refuse(call, http::status::not_found, "not_found", "此版本不提供该功能。");
  // The console handler sees its own request.
  const std::string_view t(call.req.target().data(), call.req.target().size());
  const auto q = t.find('?');
  // The query is kept while path and method become the console's own; PUT
  // /api/v1/cameras/<guid>?x=1 becomes POST /api/cams/update?x=1.
  call.req.target(std::string(row->console) + (q == std::string_view::npos ? "" : std::string(t.substr(q))));
  call.req.method(row->consoleMethod);
  call.path = std::string(row->console);
  target->handle(host, call);
}

std::vector<tWebRoute> buildRoutes() {
  std::vector<tWebRoute> out;
  for (const auto& r : kApi) {
    // Each route keeps the row's method, path and login, and every one is handled by face.
    tWebRoute w{r.method, r.path, r.login, r.change, r.block, r.right, face};
    if (!r.console.empty()) {
      const tWebRoute* c = consoleRoute(r.consoleMethod, r.console);
      if (!c) continue;  // not in this build
      // Copying change, block and right from the console route makes the API demand the same right
      // as the console page.
      w.change = c->change;
      w.block = c->block;
      w.right = c->right;
    }
    // A param row is registered as a prefix route whose path check is its names function, or
    // guidPath when it has none.
    if (r.param) w.prefix = r.names ? r.names : guidPath;
    out.push_back(w);
  }
  // The console's token page: a session only (never a token).
  out.push_back({kGet, "/api/tokens", true, false, -1, -1, tokensList});
  out.push_back({kPost, "/api/tokens", true, true, -1, -1, tokenCreate});
  out.push_back({kPost, "/api/tokens/delete", true, true, -1, -1, tokenRevoke});
  return out;
}

}  // namespace

// A JSON object body gives "error" and "text" when they are strings. Any other body gives its
// first 200 bytes, without trailing CR or LF, as the text. A missing code comes from the status,
// and a missing text repeats the code: 404 "not found\n" gives not_found/"not found", a 500 with
// an empty body gives internal/"internal", and 418 gives "error".
std::string apiErrorOf(unsigned st, std::string_view body) {
  std::string code, text;
  if (auto j = parseJson(body); j && j->kind == tJson::Object) {
    if (const tJson* e = j->member("error"); e && e->kind == tJson::String) code = e->text;
    if (const tJson* t = j->member("text"); t && t->kind == tJson::String) text = t->text;
  } else {
    // A plain refusal ("not found\n"): its words are the message.
    text = std::string(body.substr(0, 200));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  if (code.empty()) switch (st) {
      case 400:
        code = "bad_request";
        break;
      case 401:
        code = "login";
        break;
      case 403:
        code = "forbidden";
        break;
      case 404:
        code = "not_found";
        break;
      case 409:
        code = "conflict";
        break;
      case 413:
        code = "too_large";
        break;
      case 429:
        code = "throttled";
        break;
      case 501:
        code = "not_implemented";
        break;
      case 502:
        code = "bad_gateway";
        break;
      case 503:
        code = "busy";
        break;
      default:
        code = st >= 500 ? "internal" : "error";
    }
  if (text.empty()) text = code;
  return apiErrorJson(code, text);
}

std::span<const tWebRoute> apiRoutes() {
  // Built on the first call and shared afterwards, so the console routes are looked up only once.
  static const std::vector<tWebRoute> routes = buildRoutes();
  return routes;
}

}  // namespace dozivo::web
