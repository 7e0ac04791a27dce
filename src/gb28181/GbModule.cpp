#include "gb28181/GbModule.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <future>
#include <set>

#include "core/AppBase.h"
#include "core/ClientDb.h"
#include "core/Gbk.h"
#include "core/LogText.h"
#include "core/Metric.h"
#include "core/VDHelpers.h"
#include "core/wire/NvsRecords.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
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
  if (fstack) fstack->stop();
}

void tGbModule::registerIn(tModuleContext& r) {
  fprocess = &r.process;
  fports = &r.ports;
  r.ports.offer<ports::tGbStatusPort>(this);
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
  }
  const std::string line = "GB platform " + std::to_string(s.index) + " \"" + s.name + "\": " + s.state;
  if (warn)
    logWarn(line, true);
  else
    AddLogText(line, true);
}

// Second stage: the enabled rows of GbPlatform, each with its client.
void tGbModule::startPlatforms() {
  tProcess& p = *fprocess;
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
  const tGbConfig& cfg = p.config().get<tGbConfig>();
  fstack = std::make_unique<tGbStack>(
      [this](uint64_t id, const tGbPeer& from, const tGbMessage& m) { onRequest(id, from, m); },
      [](const std::string& line) { logWarn(line); });
  tGbStack::tOptions o;
  o.bindIp = cfg.GbSipBindAddress;
  o.port = uint16_t(cfg.GbSipPort);
  std::string why;
  if (!fstack->start(o, why)) {
    logError("GB platforms: SIP port not opened: " + why, true);
    fstack.reset();
    return;
  }
  fptzControl = std::make_unique<tPtzControl>(p.devices(), std::chrono::seconds(3));
  AddLogText("GB platforms: SIP on " + cfg.GbSipBindAddress + ":" + std::to_string(fstack->port()) + ", " +
                 std::to_string(usable.size()) + " platform(s)",
             true);
  const std::string localIp = p.localAddress();
  watchDevices();
  fstack->post([this, usable, localIp] {
    watchCatalog();
    for (const auto& r : usable) {
      auto c = std::make_shared<tGbClient>(*fstack, r, localIp,
                                           [this](const tGbClientStatus& s, bool warn) { stateOf(s, warn); });
      fclients.push_back(c);
      c->start();
    }
  });
}

// Shut-down: every registered platform hears an unREGISTER (each waits two
// seconds at most), then the stack ends.
void tGbModule::stopPlatforms() {
  if (!fstack) return;
  unwatchDevices();
  if (fworker) fworker->stop();
  auto left = std::make_shared<size_t>(0);
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  fstack->post([this, left, done] {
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
  fstack->stop();
  fcheckTimer.reset();
  fsubs.reset();
  fclients.clear();
  fstack.reset();
  fptzControl.reset();
}

void tGbModule::onRequest(uint64_t id, const tGbPeer& from, const tGbMessage& m) {
  // Only our platforms may ask: same address and the platform's id in From.
  std::shared_ptr<tGbClient> client;
  for (auto& c : fclients)
    if (c->row().ip == from.ip && c->row().platformId == m.fromUser) client = c;
  if (!client) {
    fstack->respond(id, 403, "Forbidden");
    if (++fstrangers == 1 || fstrangers % 100 == 0)
      logWarn("GB platforms: " + std::to_string(fstrangers) +
              " request(s) from no platform of ours refused, the last " + m.method + " from " + from.text() +
              " (From " + logEscape(m.fromUser, 40) + ")");
    return;
  }
  const tGbPlatform& row = client->row();
  if (m.method == "OPTIONS") {
    fstack->respond(id, 200, "OK");
    return;
  }
  if (m.method == "SUBSCRIBE") {
    subscribe(id, client, m);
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
  for (const auto& root : port->sharedCatalog()) walk(root, row.deviceId, 0);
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
  const std::string vdid = fprocess->devices().getVdIDBySipId(q.deviceId);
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

}  // namespace dozivo
