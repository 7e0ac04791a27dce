#include "gb28181/GbModule.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>
#include <future>
#include <set>

#include "core/AppBase.h"
#include "core/ClientDb.h"
#include "core/Gbk.h"
#include "core/LogText.h"
#include "core/Metric.h"
#include "core/TextCase.h"
#include "core/VDHelpers.h"
#include "core/wire/NvsRecords.h"
#include "devices/DeviceMan.h"
#include "devices/LiveAttach.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
#include "gb28181/GbShare.h"
#include "ports/SharedCatalogPort.h"

namespace dozivo {

using namespace gb;

namespace {

std::string nowText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// A group id for the n-th region under our device id: the first ten digits
// (centre and industry) of it, type 216 (virtual organisation), a serial.
std::string groupId(const std::string& deviceId, size_t n) {
  std::string serial = std::to_string(n);
  if (serial.size() < 7) serial.insert(0, 7 - serial.size(), '0');
  return deviceId.substr(0, 10) + "216" + serial.substr(serial.size() - 7);
}

}  // namespace

tGbModule::tGbModule() = default;
tGbModule::~tGbModule() {
  unwatchDevices();
  if (fworker) fworker->stop();
  {
    std::lock_guard g(fgate->mu);
    fgate->stack = nullptr;
  }
  if (fstack) fstack->stop();
  if (fmedia) fmedia->stop();
}

void tGbModule::registerIn(tModuleContext& r) {
  fprocess = &r.process;
  fports = &r.ports;
  r.ports.offer<ports::tGbStatusPort>(this);
  r.ports.offer<ports::tGbAdminPort>(this);
  r.metrics.push_back([this] {
    tMetric m{"dozivo_gb_platform_registered",
              "1 while a GB/T 28181 platform holds this server's registration, by GbPlatform row",
              "gauge",
              {}};
    for (const auto& st : gbStatus())
      m.samples.emplace_back(metricLabels({{"row", std::to_string(st.index)}, {"platform", st.platformId}}),
                             st.registered ? 1.0 : 0.0);
    return std::vector<tMetric>{std::move(m)};
  });
  r.services.add({"GB platforms", tStage::Second, [this] { startPlatforms(); }, {{kStopUpstream, 9, [this] {
                                                                                    stopPlatforms();
                                                                                  }}}});
}

std::vector<ports::tGbPlatformStatus> tGbModule::gbStatus() const {
  std::lock_guard g(fstatusMu);
  std::vector<ports::tGbPlatformStatus> out;
  out.reserve(fstatus.size());
  for (const auto& [k, v] : fstatus) out.push_back(v);
  return out;
}

void tGbModule::stateOf(const tGbClientStatus& s, bool warn) {
  {
    std::lock_guard g(fstatusMu);
    auto& st = fstatus[s.index];
    st.index = s.index;
    st.name = s.name;
    st.platformId = s.platformId;
    st.address = s.address;
    st.registered = s.registered;
    st.expires = s.expires;
    st.state = s.state;
    st.keepaliveMisses = s.keepaliveMisses;
    st.lastKeepalive = s.lastKeepalive;
  }
  // A platform that lost our registration hears nothing more of its sessions.
  if (!s.registered) endSessionsOf(s.index, "the registration with the platform was lost");
  const std::string line = "GB platform " + std::to_string(s.index) + " \"" + s.name + "\": " + s.state;
  if (warn)
    logWarn(line, true);
  else
    AddLogText(line, true);
}

void tGbModule::keptAlive(const tGbClientStatus& s) {
  std::lock_guard g(fstatusMu);
  if (auto it = fstatus.find(s.index); it != fstatus.end()) {
    it->second.keepaliveMisses = s.keepaliveMisses;
    it->second.lastKeepalive = s.lastKeepalive;
  }
}

// Second stage: the enabled rows of GbPlatform, each with its client.
void tGbModule::startPlatforms() {
  tProcess& p = *fprocess;
  std::lock_guard admin(fadminMu);
  fstarted = true;
  std::vector<tGbPlatform> rows;
  dbTry("GB platforms: read GbPlatform", [&] { rows = tGbStore(p.db().conn()).platforms(); });
  std::vector<tGbPlatform> usable;
  for (const auto& r : rows) {
    if (!r.enabled) continue;
    if (const std::string why = gbPlatformProblem(r); !why.empty()) {
      logWarn("GB platform " + std::to_string(r.index) + " \"" + r.name + "\" left out: " + why, true);
      continue;
    }
    usable.push_back(r);
  }
  if (usable.empty()) {
    AddLogText("GB platforms: none configured");
    return;
  }
  std::string why;
  if (!ensureStack(why)) return;
  AddLogText("GB platforms: " + std::to_string(usable.size()) + " platform(s)", true);
  const std::string localIp = p.localAddress();
  fstack->post([this, usable, localIp] {
    for (const auto& r : usable) startClient(r, localIp);
  });
}

bool tGbModule::ensureStack(std::string& why) {
  if (fstack) return true;
  tProcess& p = *fprocess;
  const tGbConfig& cfg = p.config().get<tGbConfig>();
  fstack = std::make_unique<tGbStack>(
      [this](uint64_t id, const tGbPeer& from, const tGbMessage& m) { onRequest(id, from, m); },
      [](const std::string& line) { logWarn(line); });
  fstack->onDialogEnd([this](uint64_t id, const std::string& reason) { endSession(id, reason, false); });
  fmedia = std::make_unique<tGbMediaHub>();
  tGbStack::tOptions o;
  o.bindIp = cfg.GbSipBindAddress;
  o.port = uint16_t(cfg.GbSipPort);
  if (!fstack->start(o, why)) {
    logError("GB platforms: SIP port not opened: " + why, true);
    fstack.reset();
    fmedia.reset();
    return false;
  }
  {
    std::lock_guard g(fgate->mu);
    fgate->stack = fstack.get();
  }
  fptzControl = std::make_unique<tPtzControl>(p.devices(), std::chrono::seconds(3));
  AddLogText("GB platforms: SIP on " + cfg.GbSipBindAddress + ":" + std::to_string(fstack->port()), true);
  flocalIp = p.localAddress();
  // Device events (alarms, channel states) and the shared catalog's changes
  // are watched from the moment the stack runs, whichever platform came first.
  watchDevices();
  fstack->post([this] { watchCatalog(); });
  return true;
}

// Shut-down: every registered platform hears an unREGISTER (each waits two
// seconds at most), then the stack ends.
void tGbModule::stopPlatforms() {
  std::lock_guard admin(fadminMu);
  fended = true;
  if (!fstack) return;
  unwatchDevices();
  if (fworker) fworker->stop();
  auto left = std::make_shared<size_t>(0);
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  fstack->post([this, left, done] {
    // Every session ends first, with its BYE.
    std::vector<uint64_t> ids;
    for (const auto& [id, ss] : fsessions) ids.push_back(id);
    for (const uint64_t id : ids) endSession(id, "the server stops", true);
    *left = fclients.size();
    if (*left == 0) {
      done->set_value();
      return;
    }
    for (auto& c : fclients)
      c->stop([left, done] {
        if (--*left == 0) done->set_value();
      });
  });
  fut.wait_for(std::chrono::seconds(5));
  {
    std::lock_guard g(fgate->mu);
    fgate->stack = nullptr;
  }
  fstack->stop();
  fcheckTimer.reset();
  fsubs.reset();
  fsessions.clear();
  if (fmedia) fmedia->stop();
  fclients.clear();
  fleaving.clear();
  fstack.reset();
  fmedia.reset();
  fptzControl.reset();
}

void tGbModule::onRequest(uint64_t id, const tGbPeer& from, const tGbMessage& m) {
  // Only our platforms may ask: same address and the platform's id in From.
  std::shared_ptr<tGbClient> client;
  for (auto& c : fclients)
    if (c->row().ip == from.ip && c->row().platformId == m.fromUser) client = c;
  const bool isInvite = m.method == "INVITE";
  if (!client) {
    if (isInvite)
      fstack->refuseInviteStateless(id, 403, "Forbidden");
    else
      fstack->respond(id, 403, "Forbidden");
    if (++fstrangers == 1 || fstrangers % 100 == 0)
      logWarn("GB platforms: " + std::to_string(fstrangers) +
              " request(s) from no platform of ours refused, the last " + m.method + " from " + from.text() +
              " (From " + logEscape(m.fromUser, 40) + ")");
    return;
  }
  const tGbPlatform& row = client->row();
  if (isInvite) return invite(id, from, m, *client);
  if (m.method == "BYE") {
    const auto it = fsessions.find(m.dialog);
    if (!m.dialog || it == fsessions.end() || it->second.platform != row.index) {
      fstack->respond(id, 481, "Call/Transaction Does Not Exist");
      AddLogText("GB platform " + std::to_string(row.index) + ": BYE for no session of ours (Call-ID " +
                 logEscape(m.callId, 64) + ")");
      return;
    }
    fstack->respond(id, 200, "OK");
    fstack->endDialog(m.dialog);
    endSession(m.dialog, "BYE from the platform", false);
    return;
  }
  if (m.method == "OPTIONS") {
    fstack->respond(id, 200, "OK");
    return;
  }
  if (m.method == "SUBSCRIBE") {
    subscribe(id, client, m);
    return;
  }
  if (m.method == "INFO") {
    playControl(id, row, m);
    return;
  }
  if (m.method != "MESSAGE") {
    fstack->respond(id, 501, "Not Implemented");
    AddLogText("GB platform " + std::to_string(row.index) + ": " + m.method + " refused (not offered)");
    return;
  }
  std::string why;
  const auto q = parseGbBody(m.body, why);
  if (!q) {
    fstack->respond(id, 400, "Bad Request");
    logWarn("GB platform " + std::to_string(row.index) + ": MESSAGE refused: " + why);
    return;
  }
  const tHandler* h = handlerOf(q->root, q->cmdType);
  if (!h) {
    fstack->respond(id, 488, "Not Acceptable Here");
    AddLogText("GB platform " + std::to_string(row.index) + ": " + logEscape(q->root, 16) + " " +
               logEscape(q->cmdType, 32) + " refused (not answered)");
    return;
  }
  fstack->respond(id, 200, "OK");
  if (h->run) (this->*(h->run))(*client, *q);
}

const tGbModule::tHandler* tGbModule::handlerOf(std::string_view root, std::string_view cmdType) {
  static const tHandler kHandlers[] = {
      {"Query", "Catalog", &tGbModule::answerCatalog},
      {"Query", "DeviceInfo", &tGbModule::answerDevice},
      {"Query", "DeviceStatus", &tGbModule::answerDevice},
      {"Query", "RecordInfo", &tGbModule::answerRecordInfo},
      {"Query", "PresetQuery", &tGbModule::answerPresets},
      {"Query", "ConfigDownload", &tGbModule::answerConfig},
      {"Control", "DeviceControl", &tGbModule::control},
      {"Notify", "Keepalive", nullptr},  // a platform's own keep-alive
      {"Response", "Alarm", nullptr},    // the platform took a Notify/Alarm
  };
  for (const tHandler& h : kHandlers)
    if (h.root == root && h.cmdType == cmdType) return &h;
  return nullptr;
}

void tGbModule::answerCatalog(tGbClient& c, const tGbRequest& q) {
  const tGbPlatform& row = c.row();
  const auto items = catalogItems(row);
  const auto pages = gbCatalogPages(q.sn, row.deviceId, items, row.charset);
  for (size_t i = 0; i < pages.size(); ++i)
    c.sendMessage(pages[i], "Catalog page " + std::to_string(i + 1) + "/" + std::to_string(pages.size()));
  AddLogText("GB platform " + std::to_string(row.index) + ": Catalog SN " + logEscape(q.sn, 16) + " answered, " +
             std::to_string(items.size()) + " items in " + std::to_string(pages.size()) + " message(s)");
}

void tGbModule::answerDevice(tGbClient& c, const tGbRequest& q) {
  const tGbPlatform& row = c.row();
  tDeviceMan& devices = fprocess->devices();
  const bool self = q.deviceId == row.deviceId;
  std::string vdid;
  if (!self) vdid = devices.getVdIDBySipId(q.deviceId);
  if (!vdid.empty() && !sharesChannel(row, vdid)) vdid.clear();  // not shared with this platform
  if (!self && vdid.empty()) {
    c.sendMessage(gbResult(q.cmdType, q.sn, q.deviceId, false, "unknown device", row.charset), q.cmdType + " answer");
    AddLogText("GB platform " + std::to_string(row.index) + ": " + q.cmdType + " for unknown device " +
               logEscape(q.deviceId, 24));
    return;
  }
  if (q.cmdType == "DeviceInfo") {
    tGbDeviceFacts f;
    f.deviceId = q.deviceId;
    f.firmware = DOZIVO_GB_VERSION;
    if (self) {
      f.name = gbkToUtf8(fieldText(fprocess->self().fname));
      if (f.name.empty()) f.name = "Dozivo";
      const auto items = catalogItems(row);
      f.channels = size_t(std::count_if(items.begin(), items.end(), [](const auto& i) { return !i.region; }));
    } else {
      f.model = "channel";
      f.name = vdid;
      f.channels = 1;
    }
    c.sendMessage(gbDeviceInfo(q.sn, f, row.charset), "DeviceInfo answer");
  } else {
    bool online = true;
    if (!self) {
      tGUID g{};
      selfStringToGUID(std::string_view(vdid).substr(0, std::min<size_t>(vdid.size(), cnGuidTextLen)), g);
      const auto ch = devices.getNvsNodePortByID(
          g, selfstrtoint(std::string_view(vdid).substr(std::min<size_t>(vdid.size(), cnGuidTextLen))));
      online = ch != nullptr;
    }
    c.sendMessage(gbDeviceStatus(q.sn, q.deviceId, online, nowText(), row.charset), "DeviceStatus answer");
  }
  AddLogText("GB platform " + std::to_string(row.index) + ": " + logEscape(q.cmdType, 32) + " SN " +
             logEscape(q.sn, 16) + " for " + logEscape(q.deviceId, 24) + " answered");
}

// The shared catalog ("all"): the regions of the catalog the cascades
// share, as virtual organisations, and every camera with a 20-digit SIP id
// once, under its region.
std::vector<tGbCatalogItem> tGbModule::catalogItems(const tGbPlatform& row) {
  std::vector<tGbCatalogItem> items;
  const auto* port = fports->find<ports::tSharedCatalogPort>();
  if (!port) return items;
  tDeviceMan& devices = fprocess->devices();
  std::set<std::string> seen;
  const auto down = nodesDown();
  size_t groups = 0;
  const std::string civil = row.deviceId.substr(0, 6);
  std::function<void(const ports::tSharedRegion&, const std::string&, int)> walk =
      [&](const ports::tSharedRegion& region, const std::string& parent, int depth) {
        std::string here = parent;
        if (depth > 0) {
          tGbCatalogItem g;
          g.deviceId = groupId(row.deviceId, ++groups);
          g.name = region.name;
          g.parentId = parent;
          g.civilCode = civil;
          g.region = true;
          here = g.deviceId;
          items.push_back(std::move(g));
        }
        for (const auto& cam : region.cameras) {
          const auto sip = devices.sipIdOf(cam.vdid);
          if (!sip || !isGbId(sip->sipId) || !seen.insert(sip->sipId).second) continue;
          tGbCatalogItem it;
          it.deviceId = sip->sipId;
          it.name = cam.name;
          it.online = cam.online && !behind(cam.vdid, down);
          it.parentId = here;
          it.civilCode = civil;
          items.push_back(std::move(it));
        }
        for (const auto& s : region.regions) walk(s, here, depth + 1);
      };
  for (const auto& root : sharedWith(row)) walk(root, row.deviceId, 0);
  return items;
}

void tGbModule::control(tGbClient& c, const tGbRequest& q) {
  const tGbPlatform& row = c.row();
  const std::string prefix =
      "GB platform " + std::to_string(row.index) + ": DeviceControl for " + logEscape(q.deviceId, 24);
  if (!q.teleBoot.empty()) {
    c.sendMessage(gbResult("DeviceControl", q.sn, q.deviceId, false, "TeleBoot refused", row.charset),
                  "DeviceControl answer");
    logWarn(prefix + ": TeleBoot refused (a platform does not restart this server)", true);
    return;
  }
  if (!q.alarmCmd.empty() || !q.guardCmd.empty() || !q.recordCmd.empty()) {
    controlAlarmGuardRecord(c, q);
    return;
  }
  if (q.ptzCmd.empty()) {
    c.sendMessage(gbResult("DeviceControl", q.sn, q.deviceId, false, "command not supported", row.charset),
                  "DeviceControl answer");
    AddLogText(prefix + ": no command this server carries out (only PTZCmd)");
    return;
  }
  std::string why;
  const auto cmd = parseGbPtzCmd(q.ptzCmd, why);
  std::string vdid = fprocess->devices().getVdIDBySipId(q.deviceId);
  if (!vdid.empty() && !sharesChannel(row, vdid)) vdid.clear();  // not shared with this platform
  if (!cmd || vdid.empty()) {
    logWarn(prefix + ": PTZCmd refused: " + (cmd ? std::string("unknown camera") : why));
    return;
  }
  const auto ours = fptz[vdid].apply(*cmd);
  size_t sent = 0;
  for (const auto& o : ours)
    if (fptzControl && fptzControl->send(vdid, o.type, o.sub, o.data) == tPtzSent::Sent) ++sent;
  AddLogText(prefix + ": PTZCmd " + gbPtzCmdText(*cmd) + " -> " + std::to_string(sent) + " of " +
             std::to_string(ours.size()) + " PTZ command(s) sent to " + vdid);
}

// ----- what a platform is shared ----------------------------------------------

std::vector<ports::tSharedRegion> tGbModule::sharedWith(const tGbPlatform& row) const {
  const auto* port = fports->find<ports::tSharedCatalogPort>();
  if (!port) return {};
  std::string why;
  const auto share = parseGbShare(row.share, why);
  if (!share) return {};  // rows are checked before they run: nothing rather than everything
  return gbSharedPart(port->sharedCatalog(), *share);
}

bool tGbModule::sharesChannel(const tGbPlatform& row, const std::string& vdid) const {
  std::string why;
  const auto share = parseGbShare(row.share, why);
  if (!share) return false;
  if (share->channels.count(vdid)) return true;
  if (!share->all && share->cells.empty()) return false;
  // "all" is the shared catalog, as the catalog answers and INVITEs see it.
  const auto* port = fports->find<ports::tSharedCatalogPort>();
  return port && gbShares(port->sharedCatalog(), *share, vdid);
}

// ----- the console's changes (tGbAdminPort, worker thread) ---------------------

namespace {

ports::tGbPlatformEntry entryOf(const tGbPlatform& r) {
  ports::tGbPlatformEntry e;
  e.index = r.index;
  e.name = r.name;
  e.platformId = r.platformId;
  e.domain = r.domain;
  e.ip = r.ip;
  e.port = r.port;
  e.transport = std::string(gbTransportName(r.transport));
  e.deviceId = r.deviceId;
  e.hasPassword = !r.pass.empty();
  e.expires = r.expires;
  e.keepalive = r.keepalive;
  e.missCount = r.missCount;
  e.charset = std::string(gbCharsetName(r.charset));
  e.share = r.share;
  e.enabled = r.enabled;
  return e;
}

// The entry as a row; "" or what is wrong with the typed words (the rest
// is gbPlatformProblem's).
std::string rowOf(const ports::tGbPlatformEntry& e, tGbPlatform& r) {
  r.index = e.index;
  r.name = e.name;
  r.platformId = e.platformId;
  r.domain = e.domain;
  r.ip = e.ip;
  if (e.port == 0 || e.port > 65535) return "the port must be 1-65535";
  r.port = uint16_t(e.port);
  const auto t = gbTransportOf(e.transport);
  if (!t) return "the transport is UDP or TCP";
  r.transport = *t;
  r.deviceId = e.deviceId;
  r.expires = e.expires;
  r.keepalive = e.keepalive;
  r.missCount = e.missCount;
  const auto cs = gbCharsetOf(e.charset);
  if (!cs) return "the character set is GB2312 or UTF-8";
  r.charset = *cs;
  std::string why;
  const auto share = parseGbShare(e.share, why);
  if (!share) return why;
  r.share = gbShareText(*share);
  r.enabled = e.enabled;
  return {};
}

std::string rowName(const tGbPlatform& r) {
  return "GB platform " + std::to_string(r.index) + " \"" + logEscape(r.name, 100) + "\"";
}

}  // namespace

std::optional<std::vector<ports::tGbPlatformEntry>> tGbModule::gbPlatforms() {
  std::vector<tGbPlatform> rows;
  if (!dbTry("GB platforms: read GbPlatform", [&] { rows = tGbStore(fprocess->db().conn()).platforms(); }))
    return std::nullopt;
  std::vector<ports::tGbPlatformEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(entryOf(r));
  return out;
}

// Checks (unless told not to), stores (added: a new row) and applies a row,
// under fadminMu.
ports::tGbOutcome tGbModule::storeRow(tGbPlatform row, bool added, bool check) {
  if (std::string why = gbPlatformProblem(row); !why.empty() && check) return {false, why};
  int32_t twin = 0;  // another row for the same platform: its requests would find only one
  bool stored = false;
  const bool ok = dbTry("GB platforms: store GbPlatform", [&] {
    tGbStore store(fprocess->db().conn());
    for (const auto& r : store.platforms())
      if (r.index != row.index && r.platformId == row.platformId && r.ip == row.ip && r.port == row.port) {
        twin = r.index;
        return;
      }
    if (added) {
      store.add(row);
      stored = true;
    } else {
      stored = store.update(row);
    }
  });
  if (!ok) return {false, "读取或写入数据库失败。"};
  if (twin)
    return {false, "row " + std::to_string(twin) + " already points at this platform (" + row.platformId + " at " +
                       row.ip + ":" + std::to_string(row.port) + ")"};
  if (!stored) return {false, "没有这个国标平台。", 0, true};
  AddLogText(rowName(row) + (added ? " added" : " changed") + (row.enabled ? "" : " (disabled)"), true);
  const std::string note = applyRow(row.index, row);
  ports::tGbOutcome o{true, {}, row.index};
  if (!note.empty())
    o.text = "已保存，但未能启动：" + note;
  else if (!row.enabled)
    o.text = added ? "国标平台已添加（停用）。" : "国标平台已保存并已停用。";
  else
    o.text = added ? "国标平台已添加，正在注册。" : "国标平台已保存，正在重新注册。";
  return o;
}

ports::tGbOutcome tGbModule::addGbPlatform(const ports::tGbPlatformEntry& e, const std::string& pass) {
  tGbPlatform row;
  if (std::string why = rowOf(e, row); !why.empty()) return {false, why};
  row.index = 0;
  row.pass = pass;
  std::lock_guard admin(fadminMu);
  return storeRow(std::move(row), true, true);
}

ports::tGbOutcome tGbModule::editGbPlatform(const ports::tGbPlatformEntry& e, const std::string& pass) {
  tGbPlatform row;
  if (std::string why = rowOf(e, row); !why.empty()) return {false, why};
  std::lock_guard admin(fadminMu);
  std::vector<tGbPlatform> rows;
  if (!dbTry("GB platforms: read GbPlatform", [&] { rows = tGbStore(fprocess->db().conn()).platforms(); }))
    return {false, "读取数据库失败。"};
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const tGbPlatform& r) { return r.index == e.index; });
  if (it == rows.end()) return {false, "没有这个国标平台。", 0, true};
  row.pass = pass.empty() ? it->pass : pass;
  return storeRow(std::move(row), false, true);
}

ports::tGbOutcome tGbModule::enableGbPlatform(int32_t index, bool enabled) {
  std::lock_guard admin(fadminMu);
  std::vector<tGbPlatform> rows;
  if (!dbTry("GB platforms: read GbPlatform", [&] { rows = tGbStore(fprocess->db().conn()).platforms(); }))
    return {false, "读取数据库失败。"};
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const tGbPlatform& r) { return r.index == index; });
  if (it == rows.end()) return {false, "没有这个国标平台。", 0, true};
  tGbPlatform row = *it;
  row.enabled = enabled;
  // A row that cannot run may always be stopped.
  return storeRow(std::move(row), false, enabled);
}

ports::tGbOutcome tGbModule::deleteGbPlatform(int32_t index) {
  std::lock_guard admin(fadminMu);
  bool gone = false;
  if (!dbTry("GB platforms: delete from GbPlatform", [&] { gone = tGbStore(fprocess->db().conn()).remove(index); }))
    return {false, "写入数据库失败。"};
  if (!gone) return {false, "没有这个国标平台。", 0, true};
  AddLogText("GB platform " + std::to_string(index) + " deleted", true);
  applyRow(index, std::nullopt);
  return {true, "国标平台已删除。", index};
}

std::string tGbModule::applyRow(int32_t index, const std::optional<tGbPlatform>& row) {
  // Before the second stage the rows wait for it; after shut-down for the
  // next start.
  if (!fstarted || fended) return {};
  std::optional<tGbPlatform> run;
  if (row && row->enabled && gbPlatformProblem(*row).empty()) run = row;
  if (!fstack) {
    if (!run) return {};
    std::string why;
    if (!ensureStack(why)) return "SIP port not opened: " + why;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  const std::string localIp = fprocess->localAddress();
  fstack->post([this, index, run, localIp, done] {
    dropClient(index, [this, run, localIp, done] {
      if (run) startClient(*run, localIp);
      done->set_value();
    });
  });
  // The old client's unREGISTER takes two seconds at most.
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    logWarn("GB platform " + std::to_string(index) + ": the change is still being applied", true);
  if (!run) {
    std::lock_guard g(fstatusMu);
    fstatus.erase(index);
  }
  return {};
}

void tGbModule::startClient(const tGbPlatform& row, const std::string& localIp) {
  auto c = std::make_shared<tGbClient>(*fstack, row, localIp,
                                       [this](const tGbClientStatus& s, bool warn) { stateOf(s, warn); });
  c->onKeepalive([this](const tGbClientStatus& s) { keptAlive(s); });
  fclients.push_back(c);
  c->start();
}

void tGbModule::dropClient(int32_t index, std::function<void()> next) {
  const auto it =
      std::find_if(fclients.begin(), fclients.end(), [&](const auto& c) { return c->row().index == index; });
  if (it == fclients.end()) return next();
  auto c = *it;
  // Its sessions and subscriptions end first, with their BYEs and last
  // NOTIFYs sent while the dialogs and the client still exist: whatever
  // the unREGISTER meets, nothing of the old row runs on.
  endSessionsOf(index, "the platform's row was changed or removed");
  if (fsubs) fsubs->dropPlatform(index);
  fclients.erase(it);
  // Kept until its unREGISTER is answered (or two seconds passed).
  fleaving.push_back(c);
  c->stop([this, gone = c.get(), next = std::move(next)] {
    std::erase_if(fleaving, [gone](const auto& l) { return l.get() == gone; });
    next();
  });
}

// --- Media sessions -------------------------------------------------------------

// An INVITE of one of our registered platforms for a shared camera's live
// video: the camera's main stream, PS in RTP to where the offer says.
void tGbModule::invite(uint64_t id, const tGbPeer& from, const tGbMessage& m, tGbClient& c) {
  const tGbPlatform& row = c.row();
  const tGbConfig& cfg = fprocess->config().get<tGbConfig>();
  const std::string prefix = "GB platform " + std::to_string(row.index) + ": INVITE";
  const auto refuse = [&](int status, const char* reason, const std::string& why) {
    fstack->answerInvite(id, status, reason);
    logWarn(prefix + " refused with " + std::to_string(status) + ": " + why);
  };
  if (!c.status().registered) return refuse(403, "Forbidden", "we are not registered with the platform");
  const size_t mine = size_t(
      std::count_if(fsessions.begin(), fsessions.end(), [&](const auto& e) { return e.second.platform == row.index; }));
  if (mine >= size_t(cfg.GbMaxSessions))
    return refuse(486, "Busy Here", std::to_string(mine) + " sessions already (GbMaxSessions)");
  if (!equalsNoCase(m.contentType, "application/sdp"))
    return refuse(415, "Unsupported Media Type", "the body is not application/sdp");
  std::string why;
  const auto offer = parseGbSdpOffer(m.body, why);
  if (!offer) return refuse(488, "Not Acceptable Here", "offer not usable: " + why);
  if (offer->kind != tGbSdpKind::Play && offer->kind != tGbSdpKind::Playback)
    return refuse(488, "Not Acceptable Here", std::string("s=") + gbSdpKindText(offer->kind) + " is not offered");
  // The channel: the Request-URI's user, else (a playback) u='s channel,
  // else the To user (a 20-digit id).
  std::string channel = m.requestUser;
  if (!isGbId(channel) && offer->kind == tGbSdpKind::Playback) channel = offer->uri.substr(0, offer->uri.find(':'));
  if (!isGbId(channel)) channel = m.toUser;
  if (!isGbId(channel)) return refuse(404, "Not Found", "no channel id in " + logEscape(m.requestUser, 24));
  bool shared = false;
  for (const auto& it : catalogItems(row))
    if (!it.region && it.deviceId == channel) shared = true;
  const std::string vdid = shared ? fprocess->devices().getVdIDBySipId(channel) : std::string();
  if (vdid.empty()) return refuse(404, "Not Found", "channel " + channel + " is not shared with the platform");
  if (offer->ip != from.ip)
    AddLogText(prefix + " for " + channel + ": media to " + offer->ip + ", not the platform's own address " + from.ip);
  if (offer->kind == tGbSdpKind::Playback) return invitePlayback(id, row, channel, vdid, *offer);

  std::weak_ptr<tGate> gate = fgate;
  auto media =
      std::make_shared<tGbMediaSession>(*fmedia, mediaParamsOf(*offer), [this, gate, id](const std::string& w) {
        if (auto g = gate.lock()) g->post([this, id, w] { endSession(id, w, true); });
      });
  if (!media->open(why)) return refuse(500, "Server Internal Error", "media socket: " + why);
  if (!attachLiveViewer(&fprocess->devices(), vdid, 0, media)) {
    media->end("no such channel");
    return refuse(404, "Not Found", "channel " + channel + " (" + vdid + ") has no live stream");
  }
  media->start();
  sessionAnswered(id, row.index, channel, vdid, *offer, media, nullptr);
}

tGbMediaParams tGbModule::mediaParamsOf(const tGbSdpOffer& offer) const {
  const tGbConfig& cfg = fprocess->config().get<tGbConfig>();
  tGbMediaParams mp;
  mp.transport = offer.transport;
  mp.peerIp = offer.ip;
  mp.peerPort = offer.port;
  mp.ssrc = offer.ssrc;
  mp.payloadType = offer.psPayload;
  mp.idleSeconds = cfg.GbMediaIdleSeconds;
  mp.portBase = cfg.GbMediaPortBase;
  mp.ports = cfg.GbMediaPorts;
  return mp;
}

void tGbModule::sessionAnswered(uint64_t id, int32_t platform, const std::string& channel, const std::string& vdid,
                                const tGbSdpOffer& offer, const std::shared_ptr<tGbMediaSession>& media,
                                std::shared_ptr<tPlayback> play) {
  tGbSdpAnswer a;
  a.deviceId = channel;
  a.ip = media->localIp();
  a.port = media->localPort();
  a.kind = offer.kind;
  a.transport = offer.transport;
  a.psPayload = offer.psPayload;
  a.ssrcText = offer.ssrcText;
  a.videoCodec = 2;
  fstack->answerInvite(id, 200, "OK", "sip:" + channel + "@" + flocalIp + ":" + std::to_string(fstack->port()),
                       gbSdpAnswer(a));
  tSession& rec = fsessions[id];
  rec.media = media;
  rec.platform = platform;
  rec.channel = channel;
  rec.vdid = vdid;
  rec.peer = offer.ip + ":" + std::to_string(offer.port);
  rec.play = std::move(play);
  AddLogText("GB platform " + std::to_string(platform) + ": session " + std::to_string(id) +
                 " started: " + (rec.play ? "playback of " : "channel ") + channel + " (" + vdid + ") to " + rec.peer +
                 " over " + gbMediaTransportText(offer.transport) + ", SSRC " + offer.ssrcText + ", from " +
                 media->localIp() + ":" + std::to_string(media->localPort()),
             true);
}

// Stack thread: the session leaves the table, its media ends, and the
// platform hears a BYE when it did not end the session itself.
void tGbModule::endSession(uint64_t id, const std::string& why, bool sendBye) {
  const auto it = fsessions.find(id);
  if (it == fsessions.end()) return;
  const tSession rec = std::move(it->second);
  fsessions.erase(it);
  rec.media->end(why);
  std::string byeText;
  if (sendBye && fstack) {
    std::string w;
    const int32_t platform = rec.platform;
    const bool sent = fstack->bye(
        id, flocalIp + ":" + std::to_string(fstack->port()),
        [platform, id](int st, const gb::tGbMessage*, const std::string& e) {
          if (st < 200 || st >= 300)
            AddLogText("GB platform " + std::to_string(platform) + ": BYE of session " + std::to_string(id) +
                       " not answered 200 (" + (st ? std::to_string(st) : e) + ")");
        },
        w);
    byeText = sent ? ", BYE sent" : ", no BYE (" + w + ")";
  } else if (fstack) {
    fstack->endDialog(id);
  }
  AddLogText("GB platform " + std::to_string(rec.platform) + ": session " + std::to_string(id) + " ended: channel " +
                 rec.channel + " to " + rec.peer + ": " + why + " (" + std::to_string(rec.media->packets()) +
                 " RTP packets" + byeText + ")",
             true);
}

void tGbModule::endSessionsOf(int32_t platform, const std::string& why) {
  std::vector<uint64_t> ids;
  for (const auto& [id, rec] : fsessions)
    if (rec.platform == platform) ids.push_back(id);
  for (const uint64_t id : ids) endSession(id, why, true);
}

}  // namespace dozivo
