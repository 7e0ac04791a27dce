#include "web/WebCams.h"

#include <arpa/inet.h>

#include <atomic>
#include <boost/beast/http.hpp>
#include <charconv>
#include <functional>

#include "core/AppBase.h"
#include "core/Gbk.h"
#include "web/WebPageCalls.h"
#include "web/WebServer.h"
#include "web/WebText.h"

namespace dozivo::web {

namespace http = boost::beast::http;

namespace {

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

bool hasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// rtsp://host[:port][/path]: no blanks, no control characters, a host, and
// no credentials (they go in the user and password fields).
std::string urlProblem(const std::string& url, const char* what) {
  constexpr std::string_view kScheme = "rtsp://";
  if (url.size() > kCamUrlMax || hasControl(url) || url.find(' ') != std::string::npos ||
      url.size() <= kScheme.size() || url.compare(0, kScheme.size(), kScheme) != 0)
    return std::string(what) + "应为 rtsp://主机[:端口]/路径。";
  const size_t end = url.find_first_of("/?#", kScheme.size());
  const std::string_view authority =
      std::string_view(url).substr(kScheme.size(), end == std::string::npos ? std::string::npos : end - kScheme.size());
  if (authority.find('@') != std::string_view::npos)
    return std::string(what) + "中不要写用户名和密码，请填在用户名、密码栏。";
  if (authority.empty() || authority.front() == ':') return std::string(what) + "应为 rtsp://主机[:端口]/路径。";
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos && authority.front() != '[') {
    const std::string_view port = authority.substr(colon + 1);
    uint32_t p = 0;
    const auto [e, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || e != port.data() + port.size() || p == 0 || p > 65535)
      return std::string(what) + "的端口不正确。";
  }
  return {};
}

bool validGuid(std::string_view g) {
  return g.size() == 32 && g.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// A text the port gave back, with the password taken out should it be there.
std::string scrubbed(std::string text, const std::string& pass) {
  if (pass.size() < 2) return text;
  for (size_t at = 0; (at = text.find(pass, at)) != std::string::npos;) text.replace(at, pass.size(), "******");
  return text;
}

void refuse(tWebCall& c, http::status st, std::string_view text) {
  answerJson(c, st, withText("{\"error\":\"cams\"}", text));
}

constexpr std::string_view kBusy = "服务器忙，请稍后再试。";
constexpr std::string_view kDbRead = "读取数据库失败。";
constexpr std::string_view kAbsent = "摄像机源模块不在此版本中。";

// False (answered) when this build has no camera source module.
bool present(const tWebEnv& env, tWebCall& call) {
  if (env.cams) return true;
  answerJson(call, http::status::not_found, withText("{\"error\":\"cams\",\"absent\":true}", kAbsent));
  return false;
}

using tJob = tWorkerJob;

// Runs job on the worker and answers what it returns; busy when the
// worker's queue is full.
void onWorker(tWebHost& host, tWebCall& call, tJob job, const std::function<void()>& notQueued = {},
              bool slow = false) {
  if (answerOnWorker(host, call, std::move(job), slow)) return;
  if (notQueued) notQueued();
  refuse(call, http::status::service_unavailable, kBusy);
}

// Tests, searches and ONVIF fetches each wait seconds on the network: they
// run on the slow worker, and only a few wait or run at a time.
std::atomic<int> gslow{0};
constexpr int kMaxSlow = 2;

// onWorker for a slow call; false (answered busy) when too many run.
void onWorkerSlow(tWebHost& host, tWebCall& call, tJob job) {
  if (gslow.fetch_add(1) >= kMaxSlow) {
    gslow.fetch_sub(1);
    return refuse(call, http::status::service_unavailable, kBusy);
  }
  onWorker(
      host, call,
      [job = std::move(job)] {
        auto a = job();
        gslow.fetch_sub(1);
        return a;
      },
      [] { gslow.fetch_sub(1); }, true);
}

std::pair<http::status, std::string> listOf(ports::tCamSourcesPort& cams, http::status st, std::string_view text,
                                            const std::string& guid = {}) {
  const auto list = cams.listCams();
  if (!list) return {http::status::internal_server_error, withText("{}", kDbRead)};
  std::string j = camsJson(*list);
  if (!guid.empty()) j.insert(j.size() - 1, ",\"guid\":" + jsonString(guid));
  return {st, text.empty() ? j : withText(std::move(j), text)};
}

// --- handlers --------------------------------------------------------------

void list(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  onWorker(host, call, [cams = env.cams] { return listOf(*cams, http::status::ok, {}); });
}

enum class tChange { Add, Edit, Delete };

void change(tWebHost& host, tWebCall& call, tChange what) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  const auto form = parseForm(call.req.body());
  ports::tCamSourceEntry e;
  std::string pass;
  if (what == tChange::Delete) {
    e.guid = formValue(form, "guid");
    if (!validGuid(e.guid)) return refuse(call, http::status::bad_request, "请先选择摄像机。");
  } else {
    if (const std::string err = parseCamForm(form, true, e, pass); !err.empty())
      return refuse(call, http::status::bad_request, err);
    if (what == tChange::Edit && !validGuid(e.guid)) return refuse(call, http::status::bad_request, "请先选择摄像机。");
    if (what == tChange::Add) e.guid.clear();
  }
  const bool clearPass = what == tChange::Edit && formCheckbox(form, "clearpass");
  const std::string who = callerName(call);
  onWorker(host, call, [cams = env.cams, what, e, pass, clearPass, who] {
    const ports::tCamOutcome r = what == tChange::Add    ? cams->addCam(e, pass)
                                 : what == tChange::Edit ? cams->editCam(e, pass, clearPass)
                                                         : cams->deleteCam(e.guid);
    static constexpr const char* kDone[] = {" added", " changed", " deleted"};
    static constexpr const char* kNot[] = {" could not add", " could not change", " could not delete"};
    const auto i = static_cast<size_t>(what);
    const std::string guid = what == tChange::Add ? r.guid : e.guid;
    AddLogText(
        "console: " + who + (r.ok ? kDone[i] : kNot[i]) + " camera source " +
            (what == tChange::Delete ? guid
                                     : logName(e.name) + " " + logName(e.url) + (guid.empty() ? "" : " " + guid)),
        true, r.ok ? tLogLevel::Info : tLogLevel::Error);
    const std::string text = scrubbed(r.text, pass);
    if (!r.ok) return std::pair{http::status::conflict, withText("{\"error\":\"cams\"}", text)};
    return listOf(*cams, http::status::ok, text, what == tChange::Add ? r.guid : std::string());
  });
}

void test(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  const auto form = parseForm(call.req.body());
  ports::tCamSourceEntry e;
  std::string pass;
  if (const std::string err = parseCamForm(form, false, e, pass); !err.empty())
    return refuse(call, http::status::bad_request, err);
  if (!e.guid.empty() && !validGuid(e.guid)) return refuse(call, http::status::bad_request, "请先选择摄像机。");
  const std::string who = callerName(call);
  onWorkerSlow(host, call, [cams = env.cams, e, pass, who] {
    const ports::tCamOutcome r = cams->testCam(e, pass);
    const std::string text = scrubbed(r.text, pass);
    logInfo("console: camera test of " + logName(e.url) + " by " + who + ": " + logName(text), true);
    return std::pair{r.ok ? http::status::ok : http::status::bad_gateway,
                     "{\"ok\":" + std::string(r.ok ? "true" : "false") + ",\"text\":" + jsonString(text) + "}"};
  });
}

void search(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  const auto form = parseForm(call.req.body());
  const std::string iface = trimmed(formValue(form, "iface"));
  if (!iface.empty() && !validIpv4(iface)) return refuse(call, http::status::bad_request, "网卡地址不正确。");
  int waitMs = 3000;
  if (const std::string w = trimmed(formValue(form, "wait")); !w.empty()) {
    const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), waitMs);
    if (ec != std::errc() || end != w.data() + w.size() || waitMs < 100 || waitMs > 10000)
      return refuse(call, http::status::bad_request, "等待时间应为100到10000毫秒。");
  }
  const std::string who = callerName(call);
  onWorkerSlow(host, call, [cams = env.cams, iface, waitMs, who] {
    std::string error;
    const auto found = cams->searchOnvif(iface, waitMs, error);
    logInfo("console: ONVIF search by " + who + ": " + std::to_string(found.size()) + " device(s)" +
                (error.empty() ? "" : " (" + logName(error) + ")"),
            true);
    if (found.empty() && !error.empty())
      return std::pair{http::status::bad_gateway, withText("{\"error\":\"cams\",\"devices\":[]}", error)};
    return std::pair{http::status::ok,
                     withText(onvifFoundJson(found), "找到 " + std::to_string(found.size()) + " 台设备。")};
  });
}

void onvif(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  const auto form = parseForm(call.req.body());
  const std::string address = trimmed(formValue(form, "address")), user = trimmed(formValue(form, "user"));
  const std::string pass = formValue(form, "pass");
  if (address.size() > kCamUrlMax || hasControl(address) || address.rfind("http://", 0) != 0 || address.size() <= 7)
    return refuse(call, http::status::bad_request, "ONVIF 设备地址应为 http://…");
  if (user.size() > kCamUserMax || hasControl(user)) return refuse(call, http::status::bad_request, "用户名过长。");
  if (pass.size() > kCamPassMax) return refuse(call, http::status::bad_request, "密码过长。");
  const std::string who = callerName(call);
  onWorkerSlow(host, call, [cams = env.cams, address, user, pass, who] {
    const ports::tOnvifUris u = cams->onvifStreams(address, user, pass);
    const std::string text = scrubbed(u.text, pass);
    logInfo("console: ONVIF stream addresses of " + logName(address) + " by " + who + ": " + logName(text), true);
    if (!u.ok) return std::pair{http::status::bad_gateway, withText("{\"error\":\"cams\"}", text)};
    return std::pair{http::status::ok,
                     withText("{\"url\":" + jsonString(scrubbed(u.url, pass)) +
                                  ",\"subUrl\":" + jsonString(scrubbed(u.subUrl, pass)) +
                                  ",\"ptz\":" + (u.ptz ? "true" : "false") + ",\"onvif\":" + jsonString(address) + "}",
                              text)};
  });
}

constexpr auto kGet = http::verb::get, kPost = http::verb::post;
const tWebRoute kRoutes[] = {
    {kGet, "/api/cams", true, false, 0, 0, list},
    {kPost, "/api/cams", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { change(h, c, tChange::Add); }},
    {kPost, "/api/cams/update", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { change(h, c, tChange::Edit); }},
    {kPost, "/api/cams/delete", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { change(h, c, tChange::Delete); }},
    {kPost, "/api/cams/test", true, true, 0, 0, test},
    {kPost, "/api/cams/search", true, true, 0, 0, search},
    {kPost, "/api/cams/onvif", true, true, 0, 0, onvif},
};

}  // namespace

std::string parseCamForm(const std::map<std::string, std::string>& form, bool needName, ports::tCamSourceEntry& e,
                         std::string& pass) {
  e = {};
  pass = formValue(form, "pass");
  e.guid = trimmed(formValue(form, "guid"));
  e.name = trimmed(formValue(form, "name"));
  e.url = trimmed(formValue(form, "url"));
  e.subUrl = trimmed(formValue(form, "suburl"));
  e.user = trimmed(formValue(form, "user"));
  e.onvif = trimmed(formValue(form, "onvif"));
  e.always = formCheckbox(form, "always");
  const std::string transport = trimmed(formValue(form, "transport"));
  e.transport = transport.empty() ? "tcp" : transport;
  if (needName) {
    if (e.name.empty()) return "名称不能为空。";
    // Stored and shown in the tree as a node's name is: GBK, bounded.
    const std::string gbk = e.name.size() > 4 * kCamNameMax ? std::string() : utf8ToGbk(e.name);
    if (hasControl(e.name) || gbk.empty() || gbk.size() > kCamNameMax || gbkToUtf8(gbk) != e.name)
      return "名称过长或含有不能保存的字符（至多" + std::to_string(kCamNameMax) + "字节）。";
  }
  if (e.url.empty()) return "请填写摄像机地址 (rtsp://…)。";
  if (std::string err = urlProblem(e.url, "主码流地址"); !err.empty()) return err;
  if (!e.subUrl.empty())
    if (std::string err = urlProblem(e.subUrl, "子码流地址"); !err.empty()) return err;
  if (e.user.size() > kCamUserMax || hasControl(e.user)) return "用户名过长或含有控制字符。";
  if (pass.size() > kCamPassMax || hasControl(pass)) return "密码过长或含有控制字符。";
  if (e.transport != "tcp" && e.transport != "udp" && e.transport != "auto") return "传输方式应为 tcp、udp 或 auto。";
  if (!e.onvif.empty() &&
      (e.onvif.size() > kCamUrlMax || hasControl(e.onvif) || e.onvif.rfind("http://", 0) != 0 || e.onvif.size() <= 7))
    return "ONVIF 设备地址应为 http://…";
  return {};
}

std::string camsJson(const std::vector<ports::tCamSourceEntry>& cams) {
  std::string j = "{\"cams\":[";
  for (size_t i = 0; i < cams.size(); ++i) {
    const auto& c = cams[i];
    if (i) j += ',';
    j += "{\"guid\":" + jsonString(c.guid) + ",\"name\":" + jsonString(c.name) + ",\"url\":" + jsonString(c.url) +
         ",\"subUrl\":" + jsonString(c.subUrl) + ",\"user\":" + jsonString(c.user) +
         ",\"hasPassword\":" + (c.hasPassword ? "true" : "false") + ",\"transport\":" + jsonString(c.transport) +
         ",\"always\":" + (c.always ? "true" : "false") + ",\"onvif\":" + jsonString(c.onvif) +
         ",\"state\":" + jsonString(c.state) + "}";
  }
  return j + "]}";
}

std::string onvifFoundJson(const std::vector<ports::tOnvifFound>& found) {
  std::string j = "{\"devices\":[";
  for (size_t i = 0; i < found.size(); ++i) {
    const auto& f = found[i];
    if (i) j += ',';
    j += "{\"address\":" + jsonString(f.address) + ",\"name\":" + jsonString(f.name) +
         ",\"hardware\":" + jsonString(f.hardware) + ",\"location\":" + jsonString(f.location) +
         ",\"from\":" + jsonString(f.from) + "}";
  }
  return j + "]}";
}

std::span<const tWebRoute> camRoutes() {
  return kRoutes;
}

}  // namespace dozivo::web
