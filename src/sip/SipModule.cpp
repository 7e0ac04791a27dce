#include "sip/SipModule.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <set>

#include "console/ConsoleModel.h"
#include "core/AppBase.h"
#include "core/ClientDb.h"
#include "core/Gbk.h"
#include "core/IniWrite.h"
#include "core/MessageLoop.h"
#include "core/VDHelpers.h"
#include "devices/DeviceConfig.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
#include "devices/PlatCell.h"
#include "sip/SipCascade.h"
#include "sip/SipConfig.h"
#include "sip/SipConsole.h"
#include "sip/SipRequests.h"
#include "sip/SipSession.h"
#include "sip/SipStore.h"
#include "sip/catalog/CatalogLookup.h"
#include "sip/catalog/CatalogXml.h"

namespace dozivo {

tSipModule::tSipModule() = default;
tSipModule::~tSipModule() = default;

void tSipModule::registerIn(tModuleContext& r) {
  fprocess = &r.process;
  fports = &r.ports;
  r.ports.offer<ports::tPlatforms>(this);
  r.ports.offer<ports::tSharedCatalogPort>(this);
  fbeat.period = r.process.config().get<tSipConfig>().SipKeepAliveSeconds;
  fmode = r.process.config().get<tDeviceConfig>().hascell;
  r.everySecond.push_back([this] {
    if (fbeat.tick() && fcascade) fcascade->SipAlive();
  });
  r.metrics.push_back([this] {
    std::vector<sip::tSipMetricRow> rows;
    {
      std::lock_guard g(fmetricMu);
      rows = fmetricRows;
    }
    return sip::sipMetrics(rows, fcascade.get(), fmedia.get());
  });
  // The objects exist from init on (the worker beats the cascade from the start).
  r.services.add({"SIP objects", tStage::Init, [this] { createObjects(); }, {}});
  r.services.add({"SIP platforms",
                  tStage::Start,
                  [this] {
                    frows = tSipStore(fprocess->db().conn()).GetSipServer();
                    setMetricRows(frows);
                    fcount = int(frows.size());
                    if (fmedia) fmedia->setPlatforms(fcount);
                    // The platforms' requester tags and camera alarms, before the device layer runs:
                    // every client index's tag, so that a platform added later has its own.
                    if (fcascade && frequests)
                      fdevices =
                          sip::linkDevices(fprocess->devices(), *fcascade, *frequests, sip::tSipCascade::kMaxClients);
                  },
                  {}});
  r.services.add({"catalog",
                  tStage::Second,
                  [this] {
                    loadCatalog();
                    fsecond = true;
                  },
                  {}});
  // Destroyed first in the downstream step: its clients hold no device
  // objects yet, but their media sessions will.
  r.services.add({"SIP cascade", tStage::Second, [this] { startClients(); }, {{kStopDownstream, 0, [this] {
                                                                                 // A preset query waiting on a receive
                                                                                 // thread ends first.
                                                                                 if (frequests) frequests->stop();
                                                                                 if (fcascade) fcascade->Destroy();
                                                                                 if (fmedia) fmedia->stop();
                                                                               }}}});
}

void tSipModule::createObjects() {
  tProcess& p = *fprocess;
  const tSipConfig& cfg = p.config().get<tSipConfig>();
  sip::tSipEnv se;
  se.localIp = p.localAddress();
  se.clientSipId = cfg.Clientsipid;
  se.liveTimeoutSec = cfg.SipLiveTimeout;
  se.echo = [this] { return fecho.load() == 1; };
  tMessageLoop* loop = p.loop();
  tConsoleModel* c = p.console();
  se.onState = [loop, c](const sip::tSipPlatformState& s) {
    if (!loop || !c) return;
    loop->postTask(
        [c, st = tConsoleSipState{s.index, s.registered, s.text}]() mutable { c->setSipState(std::move(st)); });
  };
  sip::tSipRequestEnv re;
  re.devices = &p.devices();
  re.catalog = &fcatalog;
  re.clientSipId = cfg.Clientsipid;
  re.localIp = p.localAddress();
  re.rtspPort = [&p] { return p.settingsRow().frtspport; };
  re.invite = [this](sip::tRIZurClient& client, const sip::tSipMessage& m) {
    if (fmedia) fmedia->Invite(client, m);
  };
  frequests = std::make_unique<sip::tSipRequests>(std::move(re));
  sip::tSipRequests* requests = frequests.get();
  sip::tSipMediaEnv me;
  me.devices = &p.devices();
  me.pool = &p.pool();
  me.cfg.portBase = cfg.SipMediaPortBase;
  me.cfg.rtcpSilenceSec = cfg.SipRtcpSilenceSeconds;
  // The key once let an INVITE name another address for RTCP; every
  // address is accepted now and nothing is sent to it: say so to whoever set it.
  if (cfg.SipMediaAnyAddress)
    logWarn(
        "SipMediaAnyAddress = 1 has no effect: every INVITE's media address is accepted, and RTP and "
        "RTCP go to the platform's signalling address");
  me.cfg.maxSessions = cfg.SipMaxSessions;
  // The RIZurUp rows are read by the "SIP platforms" step, after this one,
  // which sets the count (before the cascade takes an INVITE).
  me.cfg.platforms = 0;
  // A session exists only for a platform of RIZurUp, so its frames are
  // always counted (SipserverIP is not needed for that).
  me.cfg.sipConfigured = true;
  // In-session PTZ goes to the device like PTZ outside a session.
  me.ptz = [requests](sip::tRIZurClient& client, std::string_view command, std::string_view sipId) {
    return requests->ptz(client, command, sipId);
  };
  fmedia = std::make_unique<sip::tSipMedia>(std::move(me));
  se.recvRequest = [requests](sip::tRIZurClient& client, const sip::tSipMessage& m) {
    requests->RecvRequest(client, m);
  };
  fcascade = std::make_unique<sip::tSipCascade>(std::move(se));
  fconsole = std::make_unique<sip::tSipConsole>(
      sip::tSipConsoleParts{&p.db(), fcascade.get(), frequests.get(), fmedia.get(), &fcatalog, &p.devices(),
                            cfg.Clientsipid, [this] { applyRows(); }},
      fecho);
  fports->offer<ports::tSipConsolePort>(fconsole.get());
  catalog::tSipIdHooks hooks;
  hooks.changed = [this] { rebuildCatalog(); };
  hooks.mode = [this] {
    std::lock_guard g(fcatalogMu);
    return countCatalog();
  };
  hooks.setMode = [this](uint8_t m) { return setCatalogMode(m); };
  fsipIds = std::make_unique<catalog::tSipIdTable>(&p.db(), &p.devices(), std::move(hooks));
  fports->offer<ports::tSipIdPort>(fsipIds.get());
}

// Second stage: the catalog tree; without cells the server reports the
// catalog mode as in use.
void tSipModule::loadCatalog() {
  std::lock_guard g(fcatalogMu);
  publishCatalog();
  AddLogText("data over", true);
}

// fcatalogMu held: the local cells (the device layer's and the platforms'
// copy) read again and the catalog published in the configured mode; 1
// when no local cell exists.
void tSipModule::publishCatalog() {
  tProcess& p = *fprocess;
  tDeviceMan& devices = p.devices();
  devices.initcell();
  auto root = devices.PlatCellRoot();
  auto cell = root ? root->getcell() : nullptr;
  const uint8_t configured = fmode.load();
  p.setCatalogMode(!cell || cell->fSubCells.empty() ? uint8_t(1) : configured);
  // The catalog for the platforms: the local cells and the nodes' catalogs.
  catalog::tCellPtr local;
  bool truncated = false;
  dbTry("catalog: load the local cells", [&] { local = catalog::loadFromDb(p.db(), &truncated); });
  if (truncated) logWarn("catalog: the local cells exceed the depth or size limit; the rest is left out", true);
  fcatalog.publish(catalog::buildSnapshot(local, devices, p.self().fhascell));
}

// Console worker: the cells, a channel's name or the SIP ids changed. The
// assignments and the catalog are rebuilt; the push waits for the operator.
void tSipModule::rebuildCatalog() {
  std::lock_guard g(fcatalogMu);
  if (!fsecond) return;  // the second stage reads everything anyway
  const tSipIdLoad l = fprocess->devices().loadsipId();
  publishCatalog();
  const auto m = countCatalog();
  AddLogText("SIP catalog rebuilt: " + std::to_string(l.total) + " SIP-id assignments (database " +
                 std::to_string(l.database) + ", VDIDTOSIPID.txt " + std::to_string(l.file) + "), " +
                 std::to_string(m.cameras) + " cameras published, " + std::to_string(m.withSipId) + " with a SIP id",
             true);
}

// The cameras the published catalog lists (each once) and those with a
// SIP id.
ports::tCatalogMode tSipModule::countCatalog() const {
  ports::tCatalogMode m;
  m.configured = fmode.load();
  const auto snap = fcatalog.current();
  m.inUse = snap->mode;
  tDeviceMan& devices = fprocess->devices();
  std::set<std::string> seen;
  std::function<void(const catalog::tCell&)> walk = [&](const catalog::tCell& c) {
    // Cameras of a region with sub-regions are not published.
    if (c.fSubCells.empty()) {
      for (const auto& pt : c.fcams) {
        auto ch = devices.getNvsNodePortByID(pt.fguid, pt.fport);
        if (!ch) continue;
        const std::string vdid = makeVDID(ch->device() ? ch->device()->guid() : pt.fguid, ch->getRDNatDevPort().fport);
        if (!seen.insert(vdid).second) continue;
        if (devices.sipIdOf(vdid)) ++m.withSipId;
      }
    }
    for (const auto& s : c.fSubCells) walk(*s);
  };
  if (snap->mode == 8) {
    if (snap->root) walk(*snap->root);
  } else {
    for (const auto& c : snap->nodeCells)
      if (c) walk(*c);
  }
  m.cameras = seen.size();
  return m;
}

// Any thread: the published snapshot converted, each camera resolved to its
// channel (a point whose device or channel is gone is left out).
std::vector<ports::tSharedRegion> tSipModule::sharedCatalog() const {
  const auto snap = fcatalog.current();
  tDeviceMan& devices = fprocess->devices();
  const catalog::tDevManLookup lookup(devices);
  const bool local = snap->mode == 8;
  std::function<ports::tSharedRegion(const catalog::tCell&)> convert = [&](const catalog::tCell& c) {
    ports::tSharedRegion r;
    r.name = gbkToUtf8(c.fname);
    if (local) r.cell = c.fcellid;
    for (const auto& pt : c.fcams) {
      auto ch = devices.getNvsNodePortByID(pt.fguid, pt.fport);
      if (!ch) continue;
      ports::tSharedCamera cam;
      cam.vdid = makeVDID(ch->device() ? ch->device()->guid() : pt.fguid, ch->getRDNatDevPort().fport);
      const auto info = lookup.channel(pt.fguid, pt.fport);
      cam.name = info ? gbkToUtf8(info->name) : cam.vdid;
      cam.online = !info || !info->lost;
      r.cameras.push_back(std::move(cam));
    }
    for (const auto& s : c.fSubCells)
      if (s) r.regions.push_back(convert(*s));
    return r;
  };
  std::vector<ports::tSharedRegion> out;
  if (local) {
    if (snap->root) out.push_back(convert(*snap->root));
  } else {
    for (const auto& c : snap->nodeCells)
      if (c) out.push_back(convert(*c));
  }
  return out;
}

// Console worker: the mode stored in Dozivo.ini (the file rewritten whole,
// every other line kept) and applied to the published catalog at once.
std::string tSipModule::setCatalogMode(uint8_t mode) {
  if (mode != 1 && mode != 8) return "目录模式无效。";
  std::string why;
  if (!writeIniKey(fprocess->rundir() + "Dozivo.ini", "Dozivo", "hascell", std::to_string(mode), &why)) {
    logError("catalog mode: Dozivo.ini not written: " + why, true);
    return "写入Dozivo.ini失败。";
  }
  fmode = mode;
  AddLogText("catalog mode: hascell=" + std::to_string(mode) + " written to Dozivo.ini (" +
                 (mode == 8 ? "the local catalog" : "the devices' catalogs") + ")",
             true);
  std::lock_guard g(fcatalogMu);
  if (fsecond) publishCatalog();
  return {};
}

namespace {
sip::tSipPlatform platformOf(const tSipInfo& r) {
  sip::tSipPlatform p;
  p.index = r.index;
  p.name = gbkToUtf8(fieldText(r.Name, sizeof r.Name));
  p.ip = fieldText(r.sip, sizeof r.sip);
  p.port = r.port <= 65535 ? uint16_t(r.port) : 0;
  p.localport = r.localport <= 65535 ? uint16_t(r.localport) : 0;
  p.sipId = fieldText(r.sSipId, sizeof r.sSipId);
  p.user = fieldText(r.suser, sizeof r.suser);
  p.pass = fieldText(r.spass, sizeof r.spass);
  return p;
}

bool samePlatform(const sip::tSipPlatform& a, const sip::tSipPlatform& b) {
  return a.index == b.index && a.name == b.name && a.ip == b.ip && a.port == b.port && a.localport == b.localport &&
         a.sipId == b.sipId && a.user == b.user && a.pass == b.pass;
}
}  // namespace

void tSipModule::setMetricRows(const std::vector<tSipInfo>& table) {
  std::vector<sip::tSipMetricRow> rows;
  rows.reserve(table.size());
  for (const tSipInfo& r : table) rows.push_back({r.index, gbkToUtf8(fieldText(r.Name))});
  std::lock_guard g(fmetricMu);
  fmetricRows = std::move(rows);
}

// The platform count the other modules see: the client indices in use
// (a replay address names its platform by client index).
void tSipModule::countClients() {
  int top = 0;
  for (const auto& c : fcascade->clients()) top = std::max(top, c->flsidx() + 1);
  fcount = top;
  if (fmedia) fmedia->setPlatforms(int(fcascade->count()));
}

// Second stage: one client per RIZurUp row, in table order; each starts
// registering at once.
void tSipModule::startClients() {
  if (!fcascade) return;
  std::lock_guard g(fapplyMu);
  if (fprocess->config().get<tSipConfig>().Clientsipid.empty() && !frows.empty())
    logWarn("SIP cascade: Clientsipid is empty; platforms will not know this server", true);
  std::vector<sip::tSipPlatform> rows;
  rows.reserve(frows.size());
  for (const tSipInfo& r : frows) rows.push_back(platformOf(r));
  fcascade->Sipclientstart(rows);
  fstarted = true;
  countClients();
  AddLogText("SIP cascade: " + std::to_string(fcascade->count()) + " platform clients started");
}

// Console worker, after RIZurUp changed: a client whose row is gone or
// changed stops as at shut-down (its media sessions with it), a row
// without a client gets one. Before the second stage the start reads the
// table anyway.
void tSipModule::applyRows() {
  if (!fcascade) return;
  std::lock_guard g(fapplyMu);
  std::vector<tSipInfo> table;
  if (!dbTry("SIP cascade: read RIZurUp", [&] { table = tSipStore(fprocess->db().conn()).GetSipServer(); })) return;
  // Before the second stage only /metrics learns of the change (the start
  // reads the table itself).
  setMetricRows(table);
  if (!fstarted) return;
  std::vector<sip::tSipPlatform> want;
  want.reserve(table.size());
  for (const tSipInfo& r : table) want.push_back(platformOf(r));
  for (const auto& c : fcascade->clients()) {
    const auto it = std::find_if(want.begin(), want.end(), [&](const auto& w) { return w.index == c->row().index; });
    if (it != want.end() && samePlatform(*it, c->row())) continue;
    const int idx = c->flsidx();
    fcascade->stopClient(c->row().index);
    if (fmedia) fmedia->dropPlatform(idx);
    AddLogText("SIP cascade: platform row " + std::to_string(c->row().index) + " \"" + c->row().name + "\" stopped (" +
                   (it == want.end() ? "deleted" : "changed") + ")",
               true);
  }
  const auto running = fcascade->clients();
  for (const auto& w : want) {
    if (std::any_of(running.begin(), running.end(), [&](const auto& c) { return c->row().index == w.index; })) continue;
    if (fcascade->startClient(w))
      AddLogText("SIP cascade: platform row " + std::to_string(w.index) + " \"" + w.name + "\" started", true);
  }
  countClients();
}

}  // namespace dozivo
