#include "sources/CamSourcesModule.h"

#include <openssl/rand.h>

#include <chrono>

#include "core/AppBase.h"
#include "core/ClientDb.h"
#include "core/Metric.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "devices/DeviceMan.h"
#include "devices/NodeAdmin.h"
#include "net/IOCPSvr.h"
#include "sources/CamProbe.h"
#include "sources/CamSourceStore.h"

namespace dozivo {

using sources::tCamNode;
using sources::tCamSourceRow;
using sources::tCamSourceStore;

namespace {
constexpr size_t kPtzQueueMax = 64;  // commands waiting for the ONVIF devices
constexpr int kTestTimeoutMs = 8000;

std::optional<tGUID> newGuid() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  tGUID g;
  wireDecode(b, sizeof b, g);
  return g;
}

std::optional<tGUID> guidOfText(const std::string& text) {
  if (text.size() != 32) return std::nullopt;
  for (const char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  tGUID g;
  selfStringToGUID(text, g);
  return g;
}

ports::tCamSourceEntry entryOf(const tCamSourceRow& r) {
  ports::tCamSourceEntry e;
  e.guid = selfGUIDToString(r.guid);
  e.name = r.name;
  e.url = r.url;
  e.subUrl = r.subUrl;
  e.user = r.user;
  e.hasPassword = !r.pass.empty();
  e.transport = sources::transportText(r.transport);
  e.always = r.always;
  e.onvif = r.onvif;
  e.state = "idle";
  return e;
}

// The entry's fields into a row (the GUID and password stay as they are).
std::string applyEntry(const ports::tCamSourceEntry& e, tCamSourceRow& r) {
  const auto t = sources::transportOf(e.transport.empty() ? "tcp" : e.transport);
  if (!t) return "传输方式应为 tcp、udp 或 auto。";
  r.name = e.name;
  r.url = e.url;
  r.subUrl = e.subUrl;
  r.user = e.user;
  r.transport = *t;
  r.always = e.always;
  r.onvif = e.onvif;
  return sources::camRowProblem(r);
}
}  // namespace

tCamSourcesModule::tCamSourcesModule() = default;

tCamSourcesModule::~tCamSourcesModule() {
  stopAll();
  {
    std::lock_guard g(fptzMu);
    fptzStop = true;
  }
  fptzCv.notify_all();
  if (fptzThread.joinable()) fptzThread.join();
}

void tCamSourcesModule::registerIn(tModuleContext& r) {
  fprocess = &r.process;
  fports = &r.ports;
  fcfg = r.process.config().get<tCamSourcesConfig>();
  r.ports.offer<ports::tCamSourcesPort>(this);
  r.services.add({"camera sources",
                  tStage::Start,
                  [this] {
                    fptzThread = std::thread([this] { ptzLoop(); });
                    loadAll();
                  },
                  {{kStopDownstream, 0, [this] { stopAll(); }}, {kStopRelease, 0, [this] {
                                                                   {
                                                                     std::lock_guard g(fptzMu);
                                                                     fptzStop = true;
                                                                   }
                                                                   fptzCv.notify_all();
                                                                   if (fptzThread.joinable()) fptzThread.join();
                                                                   std::lock_guard g(fmu);
                                                                   fnodes.clear();
                                                                 }}}});
  r.everySecond.push_back([this] {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& n : nodes()) n->tick(now);
  });
  r.metrics.push_back([this] {
    tMetric units{"dozivo_camera_units_total", "Access units pulled from a standard camera", "counter", {}};
    tMetric bytes{"dozivo_camera_bytes_total", "Bytes of access units pulled from a standard camera", "counter", {}};
    tMetric attempts{
        "dozivo_camera_connect_attempts_total", "RTSP sessions begun with a standard camera", "counter", {}};
    tMetric state{"dozivo_camera_state", "A standard camera's pull: 1 in the labelled state", "gauge", {}};
    for (const auto& n : nodes()) {
      const std::string id = selfGUIDToString(n->deviceGuid());
      const std::string l = metricLabels({{"camera", id}});
      units.samples.emplace_back(l, double(n->units()));
      bytes.samples.emplace_back(l, double(n->bytes()));
      attempts.samples.emplace_back(l, double(n->attempts()));
      state.samples.emplace_back(metricLabels({{"camera", id}, {"state", n->stateText()}}), 1.0);
    }
    return std::vector<tMetric>{units, bytes, attempts, state};
  });
}

sources::tCamEnv tCamSourcesModule::camEnv() {
  sources::tCamEnv e;
  e.io = &fprocess->worker().context();
  e.linger = std::chrono::seconds(fcfg.CameraLingerSeconds);
  e.checkEvery = std::chrono::seconds(fcfg.CameraCheckSeconds);
  tDeviceMan* man = &fprocess->devices();
  e.log = [man](const std::string& line) {
    const tDevEnv& de = man->env();
    if (de.logShow)
      de.logShow(line);
    else
      AddLogText(line, true);
  };
  e.ptz = [this](const std::shared_ptr<tCamNode>& node, uint8_t type, uint8_t sub, uint8_t data) {
    std::weak_ptr<tCamNode> w = node;
    bool full = false;
    {
      std::lock_guard g(fptzMu);
      if (fptzStop) return;
      full = fptzQueue.size() >= kPtzQueueMax;
      if (!full)
        fptzQueue.emplace_back([this, w, type, sub, data] {
          if (auto n = w.lock()) runPtz(n, type, sub, data);
        });
    }
    if (full)
      logWarn("camera PTZ: " + std::to_string(kPtzQueueMax) + " commands wait for their devices; command dropped");
    else
      fptzCv.notify_one();
  };
  return e;
}

std::vector<std::shared_ptr<tCamNode>> tCamSourcesModule::nodes() const {
  std::lock_guard g(fmu);
  return fnodes;
}

std::shared_ptr<tCamNode> tCamSourcesModule::nodeOf(const tGUID& device) const {
  std::lock_guard g(fmu);
  for (const auto& n : fnodes)
    if (n->deviceGuid() == device) return n;
  return nullptr;
}

bool tCamSourcesModule::serving() const {
  if (!fstarted) return false;
  auto* host = fports ? fports->find<tNodeAdminHost>() : nullptr;
  return !host || host->serving();
}

void tCamSourcesModule::loadAll() {
  std::vector<tCamSourceRow> rows;
  if (!dbTry("camera sources: read VDCamSource", [&] { rows = tCamSourceStore(fprocess->db().conn()).list(); })) {
    fstarted = true;
    return;
  }
  size_t added = 0;
  for (const auto& r : rows) {
    if (const std::string why = sources::camRowProblem(r); !why.empty()) {
      logWarn("camera source " + selfGUIDToString(r.guid) + " skipped: " + why, true);
      continue;
    }
    added += addNode(r) != nullptr;
  }
  fstarted = true;
  AddLogText("camera sources: " + std::to_string(added) + " of " + std::to_string(rows.size()) + " cameras in the tree",
             true);
}

std::shared_ptr<tCamNode> tCamSourcesModule::addNode(const tCamSourceRow& row) {
  tDeviceMan& man = fprocess->devices();
  auto node = std::make_shared<tCamNode>(man, row, camEnv());
  man.appendNode(node);
  if (!node->load()) {
    // Refused (logged, shown): the console, told of the node, forgets it.
    node->stopPulls();
    if (auto gone = man.removeNode(node->fNatLogin.guid))
      if (auto* host = fports ? fports->find<tNodeAdminHost>() : nullptr) host->nodeRetired(std::move(gone));
    return nullptr;
  }
  {
    std::lock_guard g(fmu);
    fnodes.push_back(node);
  }
  logInfo("camera source \"" + row.name + "\" " + pullOptionsOf(row, 0).url + " in the tree as device " +
          selfGUIDToString(row.guid));
  return node;
}

void tCamSourcesModule::retireNode(const tGUID& device) {
  std::shared_ptr<tCamNode> node;
  {
    std::lock_guard g(fmu);
    for (auto it = fnodes.begin(); it != fnodes.end(); ++it)
      if ((*it)->deviceGuid() == device) {
        node = *it;
        fnodes.erase(it);
        break;
      }
  }
  if (!node) return;
  node->stopPulls();
  auto gone = fprocess->devices().removeNode(node->fNatLogin.guid);
  if (gone)
    if (auto* host = fports ? fports->find<tNodeAdminHost>() : nullptr) host->nodeRetired(std::move(gone));
  logInfo("camera source " + selfGUIDToString(device) + " taken out of the tree", true);
}

void tCamSourcesModule::stopAll() {
  for (const auto& n : nodes()) n->stopPulls();
}

// ---------------------------------------------------------------------------
// The console's port

std::optional<std::vector<ports::tCamSourceEntry>> tCamSourcesModule::listCams() {
  std::vector<tCamSourceRow> rows;
  if (!fprocess || !dbTry("console: list cameras", [&] { rows = tCamSourceStore(fprocess->db().conn()).list(); }))
    return std::nullopt;
  std::vector<ports::tCamSourceEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto e = entryOf(r);
    if (auto n = nodeOf(r.guid)) e.state = n->stateText();
    out.push_back(std::move(e));
  }
  return out;
}

ports::tCamOutcome tCamSourcesModule::addCam(const ports::tCamSourceEntry& e, const std::string& pass) {
  if (!fprocess) return {false, "数据库未打开。", {}};
  tCamSourceRow r;
  if (std::string why = applyEntry(e, r); !why.empty()) return {false, why, {}};
  r.pass = pass;
  if (std::string why = sources::camRowProblem(r); !why.empty()) return {false, why, {}};
  const auto g = newGuid();
  if (!g) return {false, "无法生成设备标识。", {}};
  r.guid = *g;
  if (!dbTry("console: add camera", [&] { tCamSourceStore(fprocess->db().conn()).add(r); }))
    return {false, "写入数据库失败。", {}};
  const std::string guid = selfGUIDToString(r.guid);
  logInfo("console: camera source \"" + r.name + "\" " + r.url + " added as device " + guid, true);
  if (!serving()) return {true, "摄像机已添加，重启服务后生效。", guid};
  if (!addNode(r)) return {true, "摄像机已添加，但其设备标识已在设备树中，未接入。", guid};
  if (auto* host = fports ? fports->find<tNodeAdminHost>() : nullptr; host && host->waitsForNode())
    return {true, "摄像机已添加。点击“启动服务”启动服务。", guid};
  return {true, "摄像机已添加。", guid};
}

ports::tCamOutcome tCamSourcesModule::editCam(const ports::tCamSourceEntry& e, const std::string& pass,
                                              bool clearPass) {
  if (!fprocess) return {false, "数据库未打开。", {}};
  const auto g = guidOfText(e.guid);
  if (!g) return {false, "设备标识不正确。", {}};
  std::optional<tCamSourceRow> old;
  if (!dbTry("console: read camera", [&] { old = tCamSourceStore(fprocess->db().conn()).get(*g); }))
    return {false, "读取数据库失败。", {}};
  if (!old) return {false, "摄像机不存在。", e.guid};
  tCamSourceRow r = *old;
  if (std::string why = applyEntry(e, r); !why.empty()) return {false, why, e.guid};
  if (clearPass)
    r.pass.clear();
  else if (!pass.empty())
    r.pass = pass;
  if (std::string why = sources::camRowProblem(r); !why.empty()) return {false, why, e.guid};
  bool found = false;
  if (!dbTry("console: change camera", [&] { found = tCamSourceStore(fprocess->db().conn()).update(r); }))
    return {false, "写入数据库失败。", e.guid};
  if (!found) return {false, "摄像机不存在。", e.guid};
  logInfo("console: camera source " + e.guid + " changed", true);
  if (!serving()) return {true, "摄像机已修改，重启服务后生效。", e.guid};
  auto node = nodeOf(*g);
  if (node && node->row().name == r.name) {
    node->applyRow(r);  // viewers stay; the pulls reconnect to the new address
    return {true, "摄像机已修改。", e.guid};
  }
  // A new name is a new description of the node: it joins the tree anew.
  retireNode(*g);
  if (!addNode(r)) return {true, "摄像机已修改，但未能接入设备树。", e.guid};
  return {true, "摄像机已修改。", e.guid};
}

ports::tCamOutcome tCamSourcesModule::deleteCam(const std::string& guid) {
  if (!fprocess) return {false, "数据库未打开。", {}};
  const auto g = guidOfText(guid);
  if (!g) return {false, "设备标识不正确。", {}};
  bool found = false;
  if (!dbTry("console: delete camera", [&] { found = tCamSourceStore(fprocess->db().conn()).remove(*g); }))
    return {false, "写入数据库失败。", guid};
  if (!found) return {false, "摄像机不存在。", guid};
  if (!serving()) return {true, "摄像机已删除，重启服务后生效。", guid};
  retireNode(*g);
  return {true, "摄像机已删除。", guid};
}

ports::tCamOutcome tCamSourcesModule::testCam(const ports::tCamSourceEntry& e, const std::string& pass) {
  std::string p = pass;
  // The stored password goes only to the row's own addresses: a test of
  // another address never carries it (Basic would hand it over in clear).
  if (p.empty() && !e.guid.empty() && fprocess) {
    if (const auto g = guidOfText(e.guid)) {
      std::optional<tCamSourceRow> row;
      dbTry("console: read camera", [&] { row = tCamSourceStore(fprocess->db().conn()).get(*g); });
      if (row && (e.url == row->url || (!row->subUrl.empty() && e.url == row->subUrl))) p = row->pass;
    }
  }
  const auto t = sources::transportOf(e.transport.empty() ? "tcp" : e.transport);
  if (!t) return {false, "传输方式应为 tcp、udp 或 auto。", e.guid};
  auto out = sources::testCamera(e.url, e.user, p, *t, kTestTimeoutMs);
  // The camera's own words come back in the text: never with the password.
  if (!p.empty())
    for (size_t at; (at = out.text.find(p)) != std::string::npos;) out.text.replace(at, p.size(), "******");
  out.guid = e.guid;
  return out;
}

std::vector<ports::tOnvifFound> tCamSourcesModule::searchOnvif(const std::string& iface, int waitMs,
                                                               std::string& error) {
  return sources::searchOnvif(iface, waitMs, error);
}

ports::tOnvifUris tCamSourcesModule::onvifStreams(const std::string& address, const std::string& user,
                                                  const std::string& pass) {
  return sources::onvifStreams(address, user, pass);
}

// ---------------------------------------------------------------------------
// PTZ over ONVIF (the module's worker thread)

void tCamSourcesModule::ptzLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(fptzMu);
      fptzCv.wait(lk, [this] { return fptzStop || !fptzQueue.empty(); });
      if (fptzStop) return;
      job = std::move(fptzQueue.front());
      fptzQueue.pop_front();
    }
    job();
  }
}

void tCamSourcesModule::runPtz(const std::shared_ptr<tCamNode>& node, uint8_t type, uint8_t sub, uint8_t data) {
  using namespace sources;
  const tCamSourceRow row = node->row();
  auto& st = node->ptzState();
  const std::string who = "camera " + selfGUIDToString(row.guid) + " PTZ";
  const tOnvifPtzCall call = mapPtzCommand(type, sub, data, st.running);
  if (call.kind == tOnvifPtzKind::None) {
    logInfo(who + " " + std::to_string(type) + "/" + std::to_string(sub) + ": not sent (" +
            (call.reason.empty() ? std::string("unknown command") : std::string(call.reason)) + ")");
    return;
  }
  // A changed address or login makes a new client (an operator's fix of the
  // password reaches PTZ at once).
  if (!st.client || st.address != row.onvif || st.user != row.user || st.pass != row.pass) {
    st.client = std::make_unique<tOnvifClient>(row.onvif, row.user, row.pass);
    st.address = row.onvif;
    st.user = row.user;
    st.pass = row.pass;
    st.profile.clear();
  }
  tOnvifClient& c = *st.client;
  std::string err;
  if (st.profile.empty()) {
    c.syncClock();
    err = c.loadServices();
    if (err.empty() && c.ptzXaddr().empty()) err = "the device offers no PTZ service";
    std::vector<tOnvifProfile> profiles;
    if (err.empty()) err = c.getProfiles(profiles);
    if (err.empty()) {
      const std::string wanted = row.profiles.substr(0, row.profiles.find(','));
      for (const auto& p : profiles)
        if (p.token == wanted || (wanted.empty() && p.ptz)) {
          st.profile = p.token;
          break;
        }
      if (st.profile.empty() && !profiles.empty()) st.profile = profiles.front().token;
      if (st.profile.empty()) err = "the device has no media profile";
    }
    if (!err.empty()) {
      st.client.reset();  // asked afresh at the next command
      logWarn(who + ": " + err);
      return;
    }
  }
  const char* what = "";
  switch (call.kind) {
    case tOnvifPtzKind::Move:
      what = "ContinuousMove";
      err = c.continuousMove(st.profile, call.velocity);
      break;
    case tOnvifPtzKind::Stop:
      what = "Stop";
      err = call.velocity.moving() ? c.continuousMove(st.profile, call.velocity) : c.stop(st.profile);
      break;
    case tOnvifPtzKind::GotoPreset:
    case tOnvifPtzKind::SetPreset: {
      std::vector<tOnvifPreset> presets;
      err = c.getPresets(st.profile, presets);
      if (!err.empty()) break;
      std::string token = presetToken(call.preset, presets);
      if (call.kind == tOnvifPtzKind::GotoPreset) {
        what = "GotoPreset";
        err = token.empty() ? "no preset " + std::to_string(call.preset) : c.gotoPreset(st.profile, token);
      } else {
        what = "SetPreset";
        err = c.setPreset(st.profile, std::to_string(call.preset), token);
      }
      break;
    }
    case tOnvifPtzKind::PresetList:
      what = "GetPresets";
      break;  // the list is asked for by the console's preset page, not here
    case tOnvifPtzKind::None:
      break;
  }
  if (err.empty()) {
    st.running = call.velocity;
    logInfo(who + ": " + what + " done");
  } else {
    logWarn(who + ": " + what + " failed: " + err);
  }
}

}  // namespace dozivo
