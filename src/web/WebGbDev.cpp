#include "web/WebGbDev.h"

#include <boost/beast/http.hpp>

#include "core/AppBase.h"
#include "web/WebPageCalls.h"
#include "web/WebServer.h"
#include "web/WebText.h"

namespace dozivo::web {

namespace http = boost::beast::http;

namespace {}  // namespace

bool isGbDeviceId(std::string_view id) {
  return id.size() == 20 && id.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string parseGbDevForm(const std::map<std::string, std::string>& form, ports::tGbDeviceEntry& e, std::string& pass,
                           bool& clearPass) {
  e = {};
  pass = formValue(form, "pass");
  clearPass = formCheckbox(form, "clearpass");
  if (pass.size() > kGbDevPassMax || hasControlChar(pass)) return "密码过长（至多64字节）或含有控制字符。";
  e.deviceId = trimmedField(formValue(form, "id"));
  if (!isGbDeviceId(e.deviceId)) return "设备编码应为20位数字。";
  e.name = trimmedField(formValue(form, "name"));
  if (e.name.size() > kGbDevNameMax || hasControlChar(e.name)) return "名称过长或含有控制字符。";
  e.mediaTransport = trimmedField(formValue(form, "transport"));
  if (e.mediaTransport.empty()) e.mediaTransport = "udp";
  if (e.mediaTransport != "udp" && e.mediaTransport != "tcp-passive" && e.mediaTransport != "tcp-active")
    return "媒体传输应为udp、tcp-passive或tcp-active。";
  return {};
}

std::string gbDeviceJson(const ports::tGbDeviceEntry& r) {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  std::string j = "{\"deviceId\":" + jsonString(r.deviceId) + ",\"name\":" + jsonString(r.name) +
                  ",\"status\":" + jsonString(r.status) + ",\"hasPassword\":" + b(r.hasPassword) +
                  ",\"mediaTransport\":" + jsonString(r.mediaTransport) + ",\"online\":" + b(r.online) +
                  ",\"address\":" + jsonString(r.address) + ",\"manufacturer\":" + jsonString(r.manufacturer) +
                  ",\"model\":" + jsonString(r.model) + ",\"firmware\":" + jsonString(r.firmware) +
                  ",\"lastRegister\":" + jsonString(r.lastRegister) +
                  ",\"lastKeepalive\":" + jsonString(r.lastKeepalive) + ",\"guid\":" + jsonString(r.guid) +
                  ",\"channels\":[";
  for (size_t i = 0; i < r.channels.size(); ++i) {
    const auto& c = r.channels[i];
    if (i) j += ',';
    j += "{\"channelId\":" + jsonString(c.channelId) + ",\"name\":" + jsonString(c.name) +
         ",\"parentId\":" + jsonString(c.parentId) + ",\"vdid\":" + jsonString(c.vdid) + ",\"online\":" + b(c.online) +
         ",\"ptz\":" + b(c.ptz) + "}";
  }
  return j + "]}";
}

std::string gbDevicesJson(const std::vector<ports::tGbDeviceEntry>& rows) {
  std::string j = "{\"devices\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) j += ',';
    j += gbDeviceJson(rows[i]);
  }
  return j + "]}";
}

// ----- routes -------------------------------------------------------------------

namespace {

constexpr std::string_view kBusy = "服务器忙，请稍后再试。";
constexpr std::string_view kPick = "请先选择国标设备（20位设备编码）。";

void refuse(tWebCall& c, http::status st, std::string_view text) {
  answerJson(c, st, withText("{\"error\":\"gbdev\"}", text));
}

// False (answered) when this build has no national-standard device module.
bool present(const tWebEnv& env, tWebCall& call) {
  if (env.gbDevices) return true;
  answerJson(call, http::status::not_found,
             withText("{\"error\":\"gbdev\",\"absent\":true}", "国标设备模块不在此版本中。"));
  return false;
}

// The devices (or device `one` alone), on the worker.
std::pair<http::status, std::string> listed(ports::tGbDevicesPort& port, http::status st, std::string_view text,
                                            const std::string& one = {}) {
  const auto rows = port.gbDevices();
  if (!rows) return {http::status::internal_server_error, withText("{\"error\":\"db\"}", "读取数据库失败。")};
  if (!one.empty()) {
    for (const auto& r : *rows)
      if (r.deviceId == one) return {st, "{\"device\":" + gbDeviceJson(r) + "}"};
    return {http::status::not_found, withText("{\"error\":\"not_found\"}", "没有这个国标设备。")};
  }
  std::string j = gbDevicesJson(*rows);
  return {st, text.empty() ? j : withText(std::move(j), text)};
}

void list(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  const auto form = callForm(call);
  std::string one;
  if (form.count("id")) {
    one = formValue(form, "id");
    if (!isGbDeviceId(one)) return refuse(call, http::status::bad_request, kPick);
  }
  if (!answerOnWorker(host, call, [port = env.gbDevices, one] { return listed(*port, http::status::ok, {}, one); }))
    refuse(call, http::status::service_unavailable, kBusy);
}

enum class tChange { Add, Edit, Accept, Refuse, Delete, Refresh };

void change(tWebHost& host, tWebCall& call, tChange what) {
  const tWebEnv& env = host.webEnv();
  if (!present(env, call)) return;
  const auto form = parseForm(call.req.body());
  ports::tGbDeviceEntry e;
  std::string pass;
  bool clearPass = false;
  if (what == tChange::Add || what == tChange::Edit) {
    if (const std::string err = parseGbDevForm(form, e, pass, clearPass); !err.empty())
      return refuse(call, http::status::bad_request, err);
  } else {
    e.deviceId = formValue(form, "id");
    if (!isGbDeviceId(e.deviceId)) return refuse(call, http::status::bad_request, kPick);
  }
  const std::string who = callerName(call);
  const bool queued = answerOnWorker(host, call, [port = env.gbDevices, what, e, pass, clearPass, who] {
    ports::tGbDeviceOutcome r;
    std::string did;
    const std::string id = logName(e.deviceId);
    switch (what) {
      case tChange::Add:
        r = port->addGbDevice(e, pass);
        did = "add GB device " + id + " " + logName(e.name);
        break;
      case tChange::Edit:
        r = port->editGbDevice(e, pass, clearPass);
        did = "change GB device " + id + " to " + logName(e.name) + ", media " + logName(e.mediaTransport) +
              (pass.empty() ? (clearPass ? ", password cleared" : "") : ", new password");
        break;
      case tChange::Accept:
        r = port->acceptGbDevice(e.deviceId);
        did = "accept GB device " + id;
        break;
      case tChange::Refuse:
        r = port->refuseGbDevice(e.deviceId);
        did = "refuse GB device " + id;
        break;
      case tChange::Delete:
        r = port->deleteGbDevice(e.deviceId);
        did = "delete GB device " + id;
        break;
      case tChange::Refresh:
        r = port->refreshGbDevice(e.deviceId);
        did = "ask the catalog of GB device " + id;
        break;
    }
    AddLogText("console: " + who + (r.ok ? " did " : " could not ") + did + (r.ok ? "" : ": " + logName(r.text)), true,
               r.ok ? tLogLevel::Info : tLogLevel::Error);
    if (!r.ok) {
      return std::pair{r.notFound ? http::status::not_found : http::status::conflict,
                       withText("{\"error\":\"gbdev\"}", r.text)};
    }
    return listed(*port, http::status::ok, r.text);
  });
  if (!queued) refuse(call, http::status::service_unavailable, kBusy);
}

constexpr auto kGet = http::verb::get, kPost = http::verb::post;
const tWebRoute kRoutes[] = {
    {kGet, "/api/gbdev", true, false, 0, 0, list},
    {kPost, "/api/gbdev", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { change(h, c, tChange::Add); }},
    {kPost, "/api/gbdev/update", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { change(h, c, tChange::Edit); }},
    {kPost, "/api/gbdev/accept", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { change(h, c, tChange::Accept); }},
    {kPost, "/api/gbdev/refuse", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { change(h, c, tChange::Refuse); }},
    {kPost, "/api/gbdev/delete", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { change(h, c, tChange::Delete); }},
    {kPost, "/api/gbdev/refresh", true, true, 0, 0, [](tWebHost& h, tWebCall& c) { change(h, c, tChange::Refresh); }},
};

}  // namespace

std::span<const tWebRoute> gbDevRoutes() {
  return kRoutes;
}

}  // namespace dozivo::web
