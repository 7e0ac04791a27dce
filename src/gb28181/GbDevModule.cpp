#include "gb28181/GbDevModule.h"

#include <ctime>
#include <future>

#include "core/AppBase.h"
#include "core/ClientDb.h"
#include "core/LogText.h"
#include "core/Metric.h"
#include "core/VDHelpers.h"
#include "devices/DeviceMan.h"
#include "devices/NodeAdmin.h"
#include "net/IOCPSvr.h"
#include "ports/ProcessPort.h"
#include "ports/SipIdPort.h"

namespace dozivo {

using namespace gb;

namespace {

constexpr size_t kWorkQueue = 8192;

bool allDigits(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string timeText(int64_t unix) {
  if (unix <= 0) return {};
  const std::time_t t = unix;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The catalog items that make the tree: video channels and groups.
std::vector<tGbChannelRow> treeRowsOf(const std::vector<tGbDeviceItem>& items) {
  std::vector<tGbChannelRow> out;
  for (const auto& i : items) {
    const tGbItemKind k = gbItemKind(i);
    if (k == tGbItemKind::Other) continue;
    tGbChannelRow r;
    r.itemId = i.deviceId;
    r.name = i.name;
    r.parentId = i.parentId;
    r.group = k == tGbItemKind::Group;
    r.online = i.online;
    r.ptz = i.ptzType == 1 || i.ptzType == 2 || i.ptzType == 4;
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.itemId < b.itemId; });
  return out;
}

// The same channels and groups in the same places (states aside).
bool sameShape(std::vector<tGbChannelRow> a, std::vector<tGbChannelRow> b) {
  for (auto* v : {&a, &b})
    for (auto& r : *v) r.online = true;
  return a == b;
}

}  // namespace

tGbDevModule::tGbDevModule() = default;

tGbDevModule::~tGbDevModule() {
  stop();
  {
    std::lock_guard g(fnodesMu);
    fnodes.clear();
  }
  // The registrar's timer belongs to the stack's io_context: it goes first.
  fregistrar.reset();
  fstack.reset();
}

void tGbDevModule::registerIn(tModuleContext& r) {
  fprocess = &r.process;
  fports = &r.ports;
  fcfg = r.process.config().get<tGbDevConfig>();
  r.ports.offer<ports::tGbDevicesPort>(this);
  r.services.add({"GB devices",
                  tStage::Start,
                  [this] { start(); },
                  {{kStopDownstream, 0, [this] { stop(); }}, {kStopRelease, 0, [this] {
                                                                std::lock_guard g(fnodesMu);
                                                                fnodes.clear();
                                                              }}}});
  r.metrics.push_back([this] {
    const auto c = fregistrar ? fregistrar->counts() : tGbDevRegistrar::tCounts{};
    tMetric m{"dozivo_gb_devices", "GB/T 28181 devices that register with this server, by state", "gauge", {}};
    m.samples.emplace_back(metricLabels({{"state", "registered"}}), double(c.registered));
    m.samples.emplace_back(metricLabels({{"state", "online"}}), double(c.online));
    m.samples.emplace_back(metricLabels({{"state", "pending"}}), double(c.pending));
    return std::vector<tMetric>{std::move(m)};
  });
}

void tGbDevModule::log(const std::string& line, bool warn) const {
  if (warn)
    logWarn(line, true);
  else
    AddLogText(line, true);
}

gb::tGbDevEnv tGbDevModule::nodeEnv() {
  tGbDevEnv e;
  e.io = &fprocess->worker().context();
  e.linger = std::chrono::seconds(fcfg.GbDeviceLingerSeconds);
  e.log = [this](const std::string& l) { log(l, false); };
  e.makePull = fmakePull;
  tGbDevRegistrar* reg = fregistrar.get();
  e.peerOf = [reg](const std::string& id) -> std::optional<tGbPeer> {
    if (!reg) return std::nullopt;
    const auto l = reg->live();
    const auto it = l.find(id);
    return it == l.end() ? std::nullopt : it->second.peer;
  };
  e.searchRecords = [this](const std::string& dev, const std::string& ch, double begin, double end,
                           const std::function<void(std::vector<tOwnRecording>)>& done) {
    onStack([this, dev, ch, begin, end, done](tGbDevRegistrar& r) {
      r.searchRecords(dev, ch, gbTimeText(begin), gbTimeText(end),
                      [this, ch, done](const std::vector<tGbDeviceRecord>& found, const std::string& why) {
                        if (!why.empty()) log("GB devices: recording search of " + ch + ": " + why, true);
                        std::vector<tOwnRecording> out;
                        out.reserve(found.size());
                        for (const auto& x : found)
                          out.push_back({gbTimeValue(x.startTime).value_or(0), gbTimeValue(x.endTime).value_or(0),
                                         x.name.empty() ? x.filePath : x.name, x.fileSize});
                        done(std::move(out));
                      });
    });
  };
  e.makePlayback = [this](const tGbLiveTarget& t, uint64_t begin, uint64_t end, bool download, tUnitPull::tOnUnit u,
                          tUnitPull::tOnState st) -> std::shared_ptr<tGbPull> {
    if (!fstack || !frecvPorts) return nullptr;
    tGbPullOptions o = pullOptions(t);
    o.kind = download ? tGbSdpKind::Download : tGbSdpKind::Playback;
    o.start = begin;
    o.end = end;
    return tGbPull::create(fprocess->worker().context(), o, std::move(u), std::move(st),
                           [this](const std::string& l) { log(l, false); });
  };
  e.ptz = [this](const std::string& dev, const std::string& ch, const std::string& cmd) {
    onStack([dev, ch, cmd](tGbDevRegistrar& r) { r.sendPtz(dev, ch, cmd); });
  };
  return e;
}

gb::tGbPullOptions tGbDevModule::pullOptions(const tGbLiveTarget& t) const {
  tGbPullOptions o;
  o.stack = fstack.get();
  o.serverId = fcfg.GbServerId;
  o.serverDomain = fcfg.GbServerDomain;
  o.sipIp = flocalIp;
  o.deviceId = t.deviceId;
  o.device = t.peer;
  o.channelId = t.channelId;
  o.mediaIp = flocalIp;
  o.transport = t.transport;
  o.ports = frecvPorts;
  o.kind = tGbSdpKind::Play;
  return o;
}

void tGbDevModule::work(std::function<void()> job) {
  std::lock_guard g(fgateMu);
  if (!fgateOpen || !fworker) return;
  if (!fworker->submit(std::move(job))) logWarn("GB devices: the tree worker's queue is full; a change is dropped");
}

void tGbDevModule::onStack(std::function<void(tGbDevRegistrar&)> job) {
  std::lock_guard g(fgateMu);
  if (!fgateOpen || !fstack) return;
  fstack->post([this, job = std::move(job)] {
    if (fregistrar) job(*fregistrar);
  });
}

void tGbDevModule::settle() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  {
    std::lock_guard g(fgateMu);
    if (!fgateOpen || !fworker || !fworker->submit([done] { done->set_value(); })) return;
  }
  f.wait_for(std::chrono::seconds(10));
}

bool tGbDevModule::serving() const {
  if (!fstarted) return false;
  auto* host = fports ? fports->find<tNodeAdminHost>() : nullptr;
  return !host || host->serving();
}

void tGbDevModule::start() {
  if (fcfg.GbServerPort == 0) {
    AddLogText("GB devices: off (GbServerPort 0)", true);
    return;
  }
  if (!allDigits(fcfg.GbServerId, 20) || !allDigits(fcfg.GbServerDomain, 10)) {
    logError("GB devices: off: GbServerId must be 20 digits and GbServerDomain 10", true);
    return;
  }
  if (fcfg.GbRecvPortBase + fcfg.GbRecvPorts > 65536) {
    logError("GB devices: off: GbRecvPortBase + GbRecvPorts exceeds 65535", true);
    return;
  }
  std::vector<tGbDevRow> rows;
  if (!dbTry("GB devices: read GbDevice", [&] { rows = tGbDevStore(fprocess->db().conn()).devices(); })) return;
  if (fcfg.GbDevicePassword.empty())
    logWarn("GB devices: GbDevicePassword is empty; devices without a password of their own are refused", true);

  tGbDevRegistrar::tSettings s;
  s.serverId = fcfg.GbServerId;
  s.domain = fcfg.GbServerDomain;
  s.domainPass = fcfg.GbDevicePassword;
  s.autoAccept = fcfg.GbDeviceAutoAccept;
  s.keepaliveSeconds = fcfg.GbDeviceKeepaliveSeconds;
  s.keepaliveMisses = fcfg.GbDeviceKeepaliveMisses;
  s.maxExpires = fcfg.GbDeviceRegisterMaxExpires;
  s.localIp = fprocess->localAddress();
  flocalIp = s.localIp;
  tGbDevRegistrar::tHooks h;
  h.store = [this](const tGbDevRow& r) { work([this, r] { storeFromDevice(r); }); };
  h.state = [this](const std::string& id, bool on) { work([this, id, on] { applyState(id, on); }); };
  h.catalog = [this](const std::string& id, std::vector<tGbDeviceItem> items) {
    work([this, id, items = std::move(items)] { applyCatalog(id, items); });
  };
  h.log = [this](const std::string& l, bool warn) { log(l, warn); };
  h.other = froute;

  fworker = std::make_unique<tGbWorker>(kWorkQueue);
  fstack = std::make_unique<tGbStack>(
      [this](uint64_t id, const tGbPeer& from, const tGbMessage& m) { fregistrar->onRequest(id, from, m); },
      [](const std::string& line) { logWarn("GB devices: " + line); });
  fregistrar = std::make_unique<tGbDevRegistrar>(*fstack, s, h);
  if (!fmakePull) {
    frecvPorts = std::make_shared<tGbPortPool>(uint16_t(fcfg.GbRecvPortBase), uint16_t(fcfg.GbRecvPorts));
    fmakePull = [this](const tGbLiveTarget& t, tUnitPull::tOnUnit u, tUnitPull::tOnState st) {
      return std::shared_ptr<tUnitPull>(tGbPull::create(fprocess->worker().context(), pullOptions(t), std::move(u),
                                                        std::move(st),
                                                        [this](const std::string& l) { log(l, false); }));
    };
  }
  // The rows are there before the first request can arrive (the stack's
  // thread does not run yet).
  fregistrar->start(rows);
  tGbStack::tOptions o;
  o.bindIp = fcfg.GbServerBindAddress;
  o.port = uint16_t(fcfg.GbServerPort);
  o.tcpListen = true;
  std::string why;
  if (!fstack->start(o, why)) {
    logError("GB devices: SIP port " + std::to_string(fcfg.GbServerPort) + " not opened: " + why, true);
    fregistrar.reset();
    fstack.reset();
    fworker.reset();
    return;
  }
  {
    std::lock_guard g(fgateMu);
    fgateOpen = true;
  }
  size_t accepted = 0;
  for (const auto& r : rows)
    if (r.status == tGbDevStatus::Accepted) {
      ++accepted;
      work([this, r] { addNode(r); });
    }
  fstarted = true;
  AddLogText("GB devices: SIP on " + fcfg.GbServerBindAddress + ":" + std::to_string(fstack->port()) +
                 " (UDP and TCP) as " + fcfg.GbServerId + " in " + fcfg.GbServerDomain + "; " +
                 std::to_string(rows.size()) + " device(s) known, " + std::to_string(accepted) + " in the tree",
             true);
}

void tGbDevModule::stop() {
  {
    std::lock_guard g(fgateMu);
    if (!fgateOpen) return;
    fgateOpen = false;
  }
  for (const auto& n : nodes()) n->stopPulls();
  if (fstack) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    fstack->post([this, p] {
      fregistrar->stop();
      p->set_value();
    });
    f.wait_for(std::chrono::seconds(5));
    fstack->stop();
  }
  if (fworker) fworker->stop();
  // The registrar and the stack stay (stopped) until the module goes: the
  // metrics and the console may still read the registrar's copy.
}

std::vector<std::shared_ptr<tGbDevNode>> tGbDevModule::nodes() const {
  std::lock_guard g(fnodesMu);
  std::vector<std::shared_ptr<tGbDevNode>> out;
  for (const auto& [k, n] : fnodes) out.push_back(n);
  return out;
}

// ---------------------------------------------------------------------------
// Tree worker

void tGbDevModule::storeFromDevice(const tGbDevRow& r) {
  // Only what the device says of itself: the operator's fields (name,
  // password, status, transport) may have changed since the registrar
  // copied the row.
  dbTry("GB devices: store GbDevice", [&] {
    tGbDevStore store(fprocess->db().conn());
    auto row = store.device(r.deviceId);
    if (!row) {
      store.put(r);
      return;
    }
    row->address = r.address;
    row->manufacturer = r.manufacturer;
    row->model = r.model;
    row->firmware = r.firmware;
    if (row->name.empty()) row->name = r.name;
    store.put(*row);
  });
}

void tGbDevModule::applyState(const std::string& deviceId, bool online) {
  fonline[deviceId] = online;
  std::shared_ptr<tGbDevNode> n;
  {
    std::lock_guard g(fnodesMu);
    if (auto it = fnodes.find(deviceId); it != fnodes.end()) n = it->second;
  }
  if (n) n->setOnline(online);
}

void tGbDevModule::applyCatalog(const std::string& deviceId, const std::vector<tGbDeviceItem>& items) {
  const auto rows = treeRowsOf(items);
  std::optional<tGbDevRow> row;
  std::vector<tGbChannelRow> before;
  if (!dbTry("GB devices: store GbDeviceChannel", [&] {
        tGbDevStore store(fprocess->db().conn());
        row = store.device(deviceId);
        if (!row) return;
        before = store.channels(deviceId);
        if (before != rows) store.setChannels(deviceId, rows);
      }))
    return;
  if (!row || row->status != tGbDevStatus::Accepted) return;
  const size_t channels = size_t(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return !r.group; }));
  std::shared_ptr<tGbDevNode> n;
  {
    std::lock_guard g(fnodesMu);
    if (auto it = fnodes.find(deviceId); it != fnodes.end()) n = it->second;
  }
  if (n && sameShape(before, rows)) {
    n->setChannelStates(rows);
    return;
  }
  log("GB device " + deviceId + ": " + std::to_string(channels) + " channel(s) in " +
          std::to_string(rows.size() - channels) + " group(s) from its catalog; its tree is made anew",
      false);
  if (!serving()) return;
  retireNode(deviceId);
  addNode(*row);
}

void tGbDevModule::addNode(const tGbDevRow& row) {
  if (!row.hasGuid) {
    logWarn("GB device " + row.deviceId + " has no device GUID; left out of the tree", true);
    return;
  }
  std::vector<tGbChannelRow> items;
  if (!dbTry("GB devices: read GbDeviceChannel",
             [&] { items = tGbDevStore(fprocess->db().conn()).channels(row.deviceId); }))
    return;
  tDeviceMan& man = fprocess->devices();
  auto node = std::make_shared<tGbDevNode>(man, row, items, nodeEnv());
  man.appendNode(node);
  if (!node->load()) {
    node->stopPulls();
    if (auto gone = man.removeNode(node->fNatLogin.guid))
      if (auto* host = fports ? fports->find<tNodeAdminHost>() : nullptr) host->nodeRetired(std::move(gone));
    return;
  }
  if (const auto it = fonline.find(row.deviceId); it != fonline.end()) node->setOnline(it->second);
  {
    std::lock_guard g(fnodesMu);
    fnodes[row.deviceId] = node;
  }
  std::vector<std::pair<std::string, std::string>> ids;
  for (const auto& c : node->channels()) ids.emplace_back(c.vdid, c.channelId);
  man.setOwnSipIds(node->fNatLogin.guid, std::move(ids));
  reloadSipIds();
  log("GB device " + row.deviceId + " in the tree as device " + selfGUIDToString(row.guid) + " with " +
          std::to_string(node->channels().size()) + " channel(s)",
      false);
  // A server that came up with no node at all serves from now on.
  if (auto* process = fports ? fports->find<ports::tProcessPort>() : nullptr) process->nodeJoined();
}

void tGbDevModule::retireNode(const std::string& deviceId) {
  std::shared_ptr<tGbDevNode> node;
  {
    std::lock_guard g(fnodesMu);
    if (auto it = fnodes.find(deviceId); it != fnodes.end()) {
      node = it->second;
      fnodes.erase(it);
    }
  }
  if (!node) return;
  node->stopPulls();
  tDeviceMan& man = fprocess->devices();
  man.setOwnSipIds(node->fNatLogin.guid, {});
  if (auto gone = man.removeNode(node->fNatLogin.guid))
    if (auto* host = fports ? fports->find<tNodeAdminHost>() : nullptr) host->nodeRetired(std::move(gone));
  reloadSipIds();
}

void tGbDevModule::reloadSipIds() {
  if (auto* sip = fports ? fports->find<ports::tSipIdPort>() : nullptr)
    sip->catalogChanged();
  else
    fprocess->devices().loadsipId();
}

// ---------------------------------------------------------------------------
// The console's port

namespace {

ports::tGbDeviceEntry entryOf(const tGbDevRow& r) {
  ports::tGbDeviceEntry e;
  e.deviceId = r.deviceId;
  e.name = r.name;
  e.status = std::string(gbDevStatusName(r.status));
  e.hasPassword = !r.pass.empty();
  e.mediaTransport = std::string(gbDevTransportName(r.transport));
  e.address = r.address;
  e.manufacturer = r.manufacturer;
  e.model = r.model;
  e.firmware = r.firmware;
  if (r.hasGuid && r.status == tGbDevStatus::Accepted) e.guid = selfGUIDToString(r.guid);
  return e;
}

// The entry's operator fields into a row; "" or what is wrong.
std::string applyEntry(const ports::tGbDeviceEntry& e, tGbDevRow& r) {
  const auto t = gbDevTransportOf(e.mediaTransport.empty() ? "udp" : e.mediaTransport);
  if (!t) return "媒体传输方式应为 udp、tcp-passive 或 tcp-active。";
  r.name = e.name;
  r.transport = *t;
  return gbDevRowProblem(r);
}

}  // namespace

std::optional<std::vector<ports::tGbDeviceEntry>> tGbDevModule::gbDevices() {
  if (!fprocess) return std::nullopt;
  std::vector<tGbDevRow> rows;
  std::map<std::string, std::vector<tGbChannelRow>> chans;
  if (!dbTry("console: list GB devices", [&] {
        tGbDevStore store(fprocess->db().conn());
        rows = store.devices();
        for (const auto& r : rows)
          if (r.status == tGbDevStatus::Accepted) chans[r.deviceId] = store.channels(r.deviceId);
      }))
    return std::nullopt;
  const auto live = fregistrar ? fregistrar->live() : std::map<std::string, tGbDevRegistrar::tLive>{};
  std::vector<ports::tGbDeviceEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto e = entryOf(r);
    bool on = false;
    if (const auto it = live.find(r.deviceId); it != live.end()) {
      on = it->second.online;
      e.online = on;
      if (!it->second.address.empty()) e.address = it->second.address;
      e.lastRegister = timeText(it->second.lastRegister);
      e.lastKeepalive = timeText(it->second.lastKeepalive);
    }
    if (r.status == tGbDevStatus::Accepted && r.hasGuid) {
      const auto& items = chans[r.deviceId];
      for (const auto& c : tGbDevNode::layoutOf(r, items).channels) {
        ports::tGbDeviceChannel ch;
        ch.channelId = c.channelId;
        ch.vdid = c.vdid;
        ch.online = on && c.online;
        ch.ptz = c.ptz;
        for (const auto& i : items)
          if (i.itemId == c.channelId) {
            ch.name = i.name;
            ch.parentId = i.parentId;
          }
        e.channels.push_back(std::move(ch));
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

ports::tGbDeviceOutcome tGbDevModule::addGbDevice(const ports::tGbDeviceEntry& e, const std::string& pass) {
  if (!fprocess) return {false, "数据库未打开。"};
  tGbDevRow r;
  r.deviceId = e.deviceId;
  r.status = tGbDevStatus::Accepted;
  r.pass = pass;
  if (std::string why = applyEntry(e, r); !why.empty()) return {false, why};
  if (!gbNewGuid(r.guid)) return {false, "无法生成设备标识。"};
  r.hasGuid = true;
  bool exists = false;
  if (!dbTry("console: add GB device", [&] {
        tGbDevStore store(fprocess->db().conn());
        exists = store.device(r.deviceId).has_value();
        if (!exists) store.put(r);
      }))
    return {false, "写入数据库失败。"};
  if (exists) return {false, "该国标设备已存在。"};
  log("console: GB device " + r.deviceId + " added (accepted)", false);
  onStack([r](tGbDevRegistrar& g) { g.setRow(r); });
  if (serving()) work([this, r] { addNode(r); });
  return {true, "国标设备已添加，等待设备注册。"};
}

ports::tGbDeviceOutcome tGbDevModule::editGbDevice(const ports::tGbDeviceEntry& e, const std::string& pass,
                                                   bool clearPass) {
  if (!fprocess) return {false, "数据库未打开。"};
  std::optional<tGbDevRow> old;
  if (!dbTry("console: read GB device", [&] { old = tGbDevStore(fprocess->db().conn()).device(e.deviceId); }))
    return {false, "读取数据库失败。"};
  if (!old) return {false, "没有这个国标设备。", true};
  tGbDevRow r = *old;
  if (clearPass)
    r.pass.clear();
  else if (!pass.empty())
    r.pass = pass;
  if (std::string why = applyEntry(e, r); !why.empty()) return {false, why};
  if (!dbTry("console: change GB device", [&] { tGbDevStore(fprocess->db().conn()).put(r); }))
    return {false, "写入数据库失败。"};
  log("console: GB device " + r.deviceId + " changed", false);
  onStack([r](tGbDevRegistrar& g) { g.setRow(r); });
  // A new name or transport: the node is made anew with them.
  if (r.status == tGbDevStatus::Accepted && serving() && (r.name != old->name || r.transport != old->transport))
    work([this, r] {
      retireNode(r.deviceId);
      addNode(r);
    });
  return {true, "国标设备已修改。"};
}

ports::tGbDeviceOutcome tGbDevModule::acceptGbDevice(const std::string& deviceId) {
  if (!fprocess) return {false, "数据库未打开。"};
  std::optional<tGbDevRow> row;
  bool stored = false;
  if (!dbTry("console: accept GB device", [&] {
        tGbDevStore store(fprocess->db().conn());
        row = store.device(deviceId);
        if (!row || row->status == tGbDevStatus::Accepted) return;
        row->status = tGbDevStatus::Accepted;
        if (!row->hasGuid) row->hasGuid = gbNewGuid(row->guid);
        if (!row->hasGuid) return;
        store.put(*row);
        stored = true;
      }))
    return {false, "写入数据库失败。"};
  if (!row) return {false, "没有这个国标设备。", true};
  if (row->status == tGbDevStatus::Accepted && !stored) {
    if (!row->hasGuid) return {false, "无法生成设备标识。"};
    return {true, "国标设备已接入。"};
  }
  log("console: GB device " + deviceId + " accepted", false);
  const tGbDevRow r = *row;
  onStack([r](tGbDevRegistrar& g) { g.setRow(r); });
  if (serving()) work([this, r] { addNode(r); });
  return {true, "国标设备已接入，正在查询目录。"};
}

ports::tGbDeviceOutcome tGbDevModule::refuseGbDevice(const std::string& deviceId) {
  if (!fprocess) return {false, "数据库未打开。"};
  std::optional<tGbDevRow> row;
  if (!dbTry("console: refuse GB device", [&] {
        tGbDevStore store(fprocess->db().conn());
        row = store.device(deviceId);
        if (!row) return;
        row->status = tGbDevStatus::Refused;
        store.put(*row);
      }))
    return {false, "写入数据库失败。"};
  if (!row) return {false, "没有这个国标设备。", true};
  log("console: GB device " + deviceId + " refused", true);
  const tGbDevRow r = *row;
  onStack([r](tGbDevRegistrar& g) { g.setRow(r); });
  work([this, deviceId] { retireNode(deviceId); });
  return {true, "国标设备已拒绝。"};
}

ports::tGbDeviceOutcome tGbDevModule::deleteGbDevice(const std::string& deviceId) {
  if (!fprocess) return {false, "数据库未打开。"};
  bool gone = false;
  if (!dbTry("console: delete GB device", [&] { gone = tGbDevStore(fprocess->db().conn()).remove(deviceId); }))
    return {false, "写入数据库失败。"};
  if (!gone) return {false, "没有这个国标设备。", true};
  log("console: GB device " + deviceId + " deleted", true);
  onStack([deviceId](tGbDevRegistrar& g) { g.forget(deviceId); });
  work([this, deviceId] {
    retireNode(deviceId);
    fonline.erase(deviceId);
  });
  return {true, "国标设备已删除。"};
}

ports::tGbDeviceOutcome tGbDevModule::refreshGbDevice(const std::string& deviceId) {
  auto p = std::make_shared<std::promise<std::string>>();
  auto f = p->get_future();
  {
    std::lock_guard g(fgateMu);
    if (!fgateOpen || !fstack) return {false, "国标设备服务未运行。"};
    fstack->post([this, deviceId, p] {
      std::string why;
      if (!fregistrar->ask(deviceId, why)) {
        p->set_value(why.empty() ? "not asked" : why);
        return;
      }
      p->set_value({});
    });
  }
  if (f.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return {false, "国标设备服务未响应。"};
  const std::string why = f.get();
  if (why == "no such device") return {false, "没有这个国标设备。", true};
  if (!why.empty()) return {false, "未能查询目录：" + why};
  return {true, "已向设备查询目录。"};
}

}  // namespace dozivo
