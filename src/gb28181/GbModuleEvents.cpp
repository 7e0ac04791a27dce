// The cascade module's answers beyond the catalog and device queries:
// recordings (RecordInfo, searched on our own worker), alarms told as
// Notify/Alarm, catalog subscriptions, presets, configuration, and the
// alarm, guard and record controls.
#include <algorithm>
#include <ctime>

#include "core/AppBase.h"
#include "core/Gbk.h"
#include "core/LogText.h"
#include "core/TextCase.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "devices/DeviceEvents.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
#include "devices/VdNode.h"
#include "gb28181/GbModule.h"

namespace dozivo {

using namespace gb;

namespace {

// Searches one platform may have waiting or under way, and in all.
constexpr size_t kSearchesPerPlatform = 2;
constexpr size_t kSearchesQueued = 8;
// Files listed in one RecordInfo answer (ten messages of 20).
constexpr size_t kMaxRecordItems = 200;
// Notify/Alarm messages one platform is sent in a second; more are counted.
constexpr uint32_t kAlarmsPerSecond = 10;

std::string platformText(const tGbPlatform& row) {
  return "GB platform " + std::to_string(row.index);
}

}  // namespace

// Device events arrive on the device layer's threads; they go to the
// stack's thread while the module watches, and nowhere after.
struct tGbModule::tEventSink final : tCameraAlarmObserver, tChannelStateObserver {
  std::mutex mu;
  tGbModule* module = nullptr;
  void cameraAlarm(uint8_t subtype, const tGUID& dev, int32_t port) override {
    std::lock_guard g(mu);
    if (module && module->fstack)
      module->fstack->post([m = module, subtype, dev, port] { m->cameraAlarm(subtype, dev, port); });
  }
  void channelState(const tGUID&, int32_t, int) override {
    std::lock_guard g(mu);
    if (module && module->fstack)
      module->fstack->post([m = module] { m->checkCatalog(std::chrono::milliseconds(300)); });
  }
};

void tGbModule::watchCatalog() {
  fsubs = std::make_unique<tGbCatalogSubs>(*fstack);
  fcheckTimer = std::make_unique<boost::asio::steady_timer>(fstack->io());
}

void tGbModule::watchDevices() {
  tProcess& p = *fprocess;
  frecords = std::make_unique<tRecordSearch>(p.devices(), p.localAddress(), p.self(), std::chrono::seconds(5),
                                             kMaxRecordItems);
  fworker = std::make_unique<tGbWorker>(kSearchesQueued);
  fsink = std::make_shared<tEventSink>();
  fsink->module = this;
  falarms = p.devices().events().subscribeCameraAlarms(fsink);
  fstates = p.devices().events().subscribeChannelStates(fsink);
}

void tGbModule::unwatchDevices() {
  falarms.reset();
  fstates.reset();
  if (fsink) {
    std::lock_guard g(fsink->mu);
    fsink->module = nullptr;
  }
}

std::shared_ptr<tGbClient> tGbModule::clientOf(int32_t index) const {
  for (const auto& c : fclients)
    if (c->row().index == index) return c;
  return nullptr;
}

std::set<const tVdNodebase*> tGbModule::nodesDown() const {
  std::set<const tVdNodebase*> down;
  if (const auto nodes = fprocess->devices().nodes())
    for (const auto& n : *nodes)
      // Logged in stays set through an outage: up needs the link too.
      if (n && !n->opensOwnLive() && !(n->flogined && n->linkActive())) down.insert(n.get());
  return down;
}

bool tGbModule::behind(const std::string& vdid, const std::set<const tVdNodebase*>& down) const {
  if (down.empty() || vdid.size() <= size_t(cnGuidTextLen)) return false;
  const auto port = fprocess->devices().getDevportBYSipID(vdid);
  const tVdNodebase* n = port ? port->device() : nullptr;
  for (int depth = 0; n && depth < 16; ++depth, n = n->fowner)
    if (down.count(n)) return true;
  return false;
}

bool tGbModule::shares(const tGbPlatform& row, const std::string& sipId) {
  const auto now = std::chrono::steady_clock::now();
  auto& s = fshared[row.index];
  if (s.ids.empty() || now - s.at > std::chrono::seconds(2)) {
    s.ids.clear();
    for (const auto& it : catalogItems(row))
      if (!it.region) s.ids.insert(it.deviceId);
    s.at = now;
  }
  return s.ids.count(sipId) > 0;
}

std::string tGbModule::nameOf(const tGbPlatform& row, const std::string& sipId) {
  for (const auto& it : catalogItems(row))
    if (it.deviceId == sipId) return it.name;
  return sipId;
}

// --- Recordings ---------------------------------------------------------------

void tGbModule::answerRecordInfo(tGbClient& c, const tGbRequest& q) {
  const tGbPlatform& row = c.row();
  const std::string prefix =
      platformText(row) + ": RecordInfo SN " + logEscape(q.sn, 16) + " for " + logEscape(q.deviceId, 24);
  const auto nothing = [&](const std::string& why) {
    for (const auto& page : gbRecordInfoPages(q.sn, q.deviceId, q.deviceId, {}, row.charset))
      c.sendMessage(page, "RecordInfo answer");
    AddLogText(prefix + " answered with no recordings: " + why);
  };
  std::string vdid = fprocess->devices().getVdIDBySipId(q.deviceId);
  if (!vdid.empty() && !sharesChannel(row, vdid)) vdid.clear();  // not this platform's to see
  if (vdid.empty() || !isGbId(q.deviceId)) return nothing("no such channel here");
  const auto begin = gbTimeValue(q.startTime), end = gbTimeValue(q.endTime);
  if (!begin || !end || *end <= *begin)
    return nothing("StartTime \"" + logEscape(q.startTime, 24) + "\" to EndTime \"" + logEscape(q.endTime, 24) +
                   "\" is not a time span");
  const auto type = gbRecordTypeCode(q.type);
  if (!type) return nothing("Type \"" + logEscape(q.type, 16) + "\" unknown");
  size_t& inFlight = fsearches[row.index];
  if (inFlight >= kSearchesPerPlatform)
    return nothing(std::to_string(inFlight) + " searches of this platform under way already");
  tRecordQuery query;
  query.vdid = vdid;
  query.begin = *begin;
  query.end = *end;
  query.type = *type;
  const std::string name = nameOf(row, q.deviceId);
  const int32_t index = row.index;
  tRecordSearch* records = frecords.get();
  tGbStack* stack = fstack.get();
  const bool queued = fworker && fworker->submit([this, records, stack, query, index, q, name] {
    // Our worker: the device's answer or its time-out, then back to the stack.
    auto r = std::make_shared<tRecordReply>(records->search(query));
    stack->post([this, r, index, q, name, type = query.type] { recordsFound(index, q, name, type, *r); });
  });
  if (!queued) return nothing("the search queue is full");
  ++inFlight;
  AddLogText(prefix + ": searching " + vdid + " from " + gbTimeText(*begin) + " to " + gbTimeText(*end) + " (type " +
             std::string(gbRecordTypeName(*type)) + ")");
}

void tGbModule::recordsFound(int32_t index, const tGbRequest& q, const std::string& name, uint8_t type,
                             const tRecordReply& r) {
  if (auto it = fsearches.find(index); it != fsearches.end() && it->second > 0) --it->second;
  const auto c = clientOf(index);
  if (!c) return;
  const tGbPlatform& row = c->row();
  std::vector<tGbRecordItem> items;
  for (const auto& f : r.files) {
    if (items.size() >= kMaxRecordItems) break;
    tGbRecordItem it;
    it.deviceId = q.deviceId;
    it.name = name;
    it.filePath = f.name;
    it.address = f.url;
    it.startTime = gbTimeText(f.record.fVDFileFlag.fbegintime);
    it.endTime = gbTimeText(f.record.fVDFileFlag.fendtime);
    it.type = std::string(gbRecordTypeName(type));
    items.push_back(std::move(it));
  }
  const auto pages = gbRecordInfoPages(q.sn, q.deviceId, name, items, row.charset);
  for (size_t i = 0; i < pages.size(); ++i)
    c->sendMessage(pages[i], "RecordInfo page " + std::to_string(i + 1) + "/" + std::to_string(pages.size()));
  const std::string prefix =
      platformText(row) + ": RecordInfo SN " + logEscape(q.sn, 16) + " for " + logEscape(q.deviceId, 24);
  if (!r.error.empty())
    AddLogText(prefix + " answered with no recordings: the search failed (" + r.error + ")");
  else
    AddLogText(prefix + " answered, " + std::to_string(items.size()) + " recording(s) in " +
               std::to_string(pages.size()) + " message(s)");
}

// --- Alarms -------------------------------------------------------------------

void tGbModule::cameraAlarm(uint8_t subtype, const tGUID& dev, int32_t port) {
  // The standard's alarm methods: 2 device alarm (type 1 video loss), 5
  // video alarm (type 2 motion detection, 11 video anomaly). Its Notify/Alarm
  // has no end of an alarm, so the ends are not told.
  struct tKind {
    uint8_t code;
    int priority, method, type;
    const char* text;
  };
  static const tKind kKinds[] = {
      {DVM_RemoteMotionAlarm, 3, 5, 2, "移动侦测报警"},
      {DVM_RemoteBlindAlarm, 2, 5, 11, "视频遮挡报警"},
      {DVM_RemoteLostAlarm, 2, 2, 1, "视频丢失报警"},
  };
  const tKind* kind = nullptr;
  for (const auto& k : kKinds)
    if (k.code == subtype) kind = &k;
  if (!kind) return;
  tDeviceMan& devices = fprocess->devices();
  const std::string vdid = makeVDID(dev, port);
  const auto sip = devices.sipIdOf(vdid);
  if (!sip || !isGbId(sip->sipId)) return;  // a channel no platform knows
  tGbAlarm a;
  a.deviceId = sip->sipId;
  a.priority = kind->priority;
  a.method = kind->method;
  a.alarmType = kind->type;
  a.description = kind->text;
  a.time = gbTimeText(nowDateTime());
  const int64_t second = int64_t(std::time(nullptr));
  size_t told = 0;
  for (const auto& c : fclients) {
    if (!c->status().registered) continue;
    const tGbPlatform& row = c->row();
    if (!shares(row, a.deviceId)) continue;
    auto& b = falarmBudget[row.index];
    if (b.second != second) {
      if (b.dropped > 0)
        logWarn(platformText(row) + ": " + std::to_string(b.dropped) + " alarm(s) not sent (more than " +
                std::to_string(kAlarmsPerSecond) + " a second)");
      b = {second, 0, 0};
    }
    if (b.sent >= kAlarmsPerSecond) {
      ++b.dropped;
      continue;
    }
    ++b.sent;
    c->sendMessage(gbAlarmNotify(c->nextSn(), a, row.charset), "Alarm notification");
    ++told;
  }
  if (told > 0)
    AddLogText("GB platforms: " + std::string(kind->text) + " of " + a.deviceId + " (" + vdid + ") told to " +
               std::to_string(told) + " platform(s)");
}

// --- Catalog subscriptions ----------------------------------------------------

void tGbModule::subscribe(uint64_t id, const std::shared_ptr<tGbClient>& c, const tGbMessage& m) {
  const tGbPlatform& row = c->row();
  const std::string prefix = platformText(row) + ": SUBSCRIBE";
  const auto ev = parseGbEvent(m.event);
  if (!ev) {
    fstack->respond(id, 489, "Bad Event");
    AddLogText(prefix + " refused (489): Event \"" + logEscape(m.event, 48) + "\" unreadable");
    return;
  }
  std::string why;
  const auto q = m.body.empty() ? std::nullopt : parseGbBody(m.body, why);
  if (equalsNoCase(ev->package, "Catalog")) {
    if (!m.body.empty() && (!q || q->cmdType != "Catalog")) {
      fstack->respond(id, 400, "Bad Request");
      AddLogText(prefix + " for the catalog refused (400): the body is no Catalog query" +
                 (q ? std::string() : ": " + why));
      return;
    }
    fsubs->subscribe(id, c, m, *ev, catalogItems(row), std::chrono::steady_clock::now());
    checkCatalog(std::chrono::seconds(5));
    return;
  }
  if (q && q->cmdType == "Alarm") {
    fstack->respond(id, 488, "Not Acceptable Here");
    AddLogText(prefix +
               " for alarms refused (488): alarms go to every registered platform as Notify/Alarm without one");
    return;
  }
  fstack->respond(id, 489, "Bad Event");
  AddLogText(prefix + " refused (489): event package \"" + logEscape(ev->package, 32) + "\" not offered");
}

// The subscriptions' check: at `after` at the latest, and every five
// seconds while any is held.
void tGbModule::checkCatalog(std::chrono::milliseconds after) {
  if (!fstack || !fsubs || !fcheckTimer || fsubs->count() == 0) return;
  const auto due = std::chrono::steady_clock::now() + after;
  if (fcheckSoon && fcheckTimer->expiry() <= due) return;
  fcheckSoon = true;
  fcheckTimer->expires_at(due);
  fcheckTimer->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // moved earlier, or the stack ends
    fcheckSoon = false;
    fsubs->check([this](const tGbPlatform& r) { return catalogItems(r); }, std::chrono::steady_clock::now());
    checkCatalog(std::chrono::seconds(5));
  });
}

// --- Presets, configuration, alarm, guard and record controls -----------------

void tGbModule::answerPresets(tGbClient& c, const tGbRequest& q) {
  const tGbPlatform& row = c.row();
  // The device's preset list is not read through this cascade: the answer
  // is the standard's empty list.
  c.sendMessage(gbPresetList(q.sn, q.deviceId, {}, row.charset), "PresetQuery answer");
  AddLogText(platformText(row) + ": PresetQuery SN " + logEscape(q.sn, 16) + " for " + logEscape(q.deviceId, 24) +
             " answered with no presets");
}

void tGbModule::answerConfig(tGbClient& c, const tGbRequest& q) {
  const tGbPlatform& row = c.row();
  const std::string prefix = platformText(row) + ": ConfigDownload SN " + logEscape(q.sn, 16) + " for " +
                             logEscape(q.deviceId, 24) + " (" + logEscape(q.configType, 48) + ")";
  if (q.deviceId != row.deviceId || q.configType.find("BasicParam") == std::string::npos) {
    c.sendMessage(gbResult("ConfigDownload", q.sn, q.deviceId, false, "only BasicParam of this server", row.charset),
                  "ConfigDownload answer");
    AddLogText(prefix + " refused: only this server's BasicParam is given");
    return;
  }
  tGbBasicParam b;
  b.name = gbkToUtf8(fieldText(fprocess->self().fname));
  if (b.name.empty()) b.name = "Dozivo";
  b.deviceId = row.deviceId;
  b.serverId = row.platformId;
  b.serverIp = row.ip;
  b.serverPort = row.port;
  b.domain = row.domain;
  b.expiration = row.expires;
  b.heartBeatInterval = row.keepalive;
  b.heartBeatCount = row.missCount;
  c.sendMessage(gbConfigBasic(q.sn, b, row.charset), "ConfigDownload answer");
  AddLogText(prefix + " answered with BasicParam");
}

void tGbModule::controlAlarmGuardRecord(tGbClient& c, const tGbRequest& q) {
  const tGbPlatform& row = c.row();
  const std::string prefix = platformText(row) + ": DeviceControl for " + logEscape(q.deviceId, 24);
  const auto answer = [&](bool ok, const std::string& reason) {
    c.sendMessage(gbResult("DeviceControl", q.sn, q.deviceId, ok, reason, row.charset), "DeviceControl answer");
  };
  if (!q.alarmCmd.empty()) {
    if (q.alarmCmd != "ResetAlarm") {
      answer(false, "AlarmCmd not supported");
      AddLogText(prefix + ": AlarmCmd " + logEscape(q.alarmCmd, 24) + " refused (only ResetAlarm)");
      return;
    }
    // Our alarms are events with no held state: a reset is taken as read.
    answer(true, {});
    AddLogText(prefix + ": ResetAlarm acknowledged");
    return;
  }
  if (!q.recordCmd.empty()) {
    answer(false, "recording is not controlled from here");
    AddLogText(prefix + ": RecordCmd " + logEscape(q.recordCmd, 24) + " refused (the devices record on their own)");
    return;
  }
  // GuardCmd: a camera's motion detection armed or disarmed on its device.
  const bool set = q.guardCmd == "SetGuard";
  if (!set && q.guardCmd != "ResetGuard") {
    answer(false, "GuardCmd unknown");
    AddLogText(prefix + ": GuardCmd " + logEscape(q.guardCmd, 24) + " refused (unknown)");
    return;
  }
  tDeviceMan& devices = fprocess->devices();
  std::string vdid = devices.getVdIDBySipId(q.deviceId);
  if (!vdid.empty() && !sharesChannel(c.row(), vdid)) vdid.clear();  // not this platform's to arm
  std::shared_ptr<tVdNodebase> node;
  tRemoteCtrl cmd{};
  if (vdid.size() == size_t(cnGuidTextLen) + 6) {
    selfStringToGUID(std::string_view(vdid).substr(0, cnGuidTextLen), cmd.fguid);
    cmd.fport = selfstrtoint(std::string_view(vdid).substr(cnGuidTextLen));
    node = devices.getNvsNodeByID(cmd.fguid);
  }
  if (!node) {
    answer(false, "not a camera of this server");
    AddLogText(prefix + ": " + q.guardCmd + " refused (no camera with this id)");
    return;
  }
  cmd.ftype = DVM_RemoteCtrl;
  cmd.fsubtype = set ? DVM_RemoteMotion : DVM_RemoteMotionstop;
  const bool sent = node->sendcmdX(cmd, nullptr, 0);
  answer(sent, sent ? std::string() : "the camera's device is not reachable");
  AddLogText(prefix + ": " + q.guardCmd + (sent ? " sent to " : " not sent (device not reachable) to ") + vdid +
             " as motion detection " + (set ? "on" : "off"));
}

}  // namespace dozivo
