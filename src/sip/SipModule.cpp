#include "sip/SipModule.h"

#include <ctime>

#include "console/ConsoleModel.h"
#include "core/AppBase.h"
#include "core/ClientDb.h"
#include "core/Gbk.h"
#include "core/MessageLoop.h"
#include "core/VDHelpers.h"
#include "devices/DeviceMan.h"
#include "devices/PlatCell.h"
#include "sip/SipCascade.h"
#include "sip/SipConfig.h"
#include "sip/SipConsole.h"
#include "sip/SipRequests.h"
#include "sip/SipSession.h"
#include "sip/SipStore.h"
#include "sip/catalog/CatalogXml.h"

namespace dozivo {

tSipModule::tSipModule() = default;
tSipModule::~tSipModule() = default;

void tSipModule::registerIn(tModuleContext& r) {
  fprocess = &r.process;
  fports = &r.ports;
  r.ports.offer<ports::tPlatforms>(this);
  fbeat.period = r.process.config().get<tSipConfig>().SipKeepAliveSeconds;
  r.everySecond.push_back([this] {
    if (fbeat.tick() && fcascade) fcascade->SipAlive();
  });
  // The objects exist from init on (the worker beats the cascade from the start).
  r.services.add({"SIP objects", tStage::Init, [this] { createObjects(); }, {}});
  r.services.add({"SIP platforms",
                  tStage::Start,
                  [this] {
                    frows = tSipStore(fprocess->db().conn()).GetSipServer();
                    fcount = int(frows.size());
                    if (fmedia) fmedia->setPlatforms(fcount);
                    // The platforms' requester tags and camera alarms, before the device layer runs.
                    if (fcascade && frequests)
                      fdevices = sip::linkDevices(fprocess->devices(), *fcascade, *frequests, fcount.load());
                  },
                  {}});
  r.services.add({"catalog", tStage::Second, [this] { loadCatalog(); }, {}});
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
  fconsole =
      std::make_unique<sip::tSipConsole>(sip::tSipConsoleParts{&p.db(), fcascade.get(), frequests.get(), fmedia.get(),
                                                               &fcatalog, &p.devices(), cfg.Clientsipid},
                                         fecho);
  fports->offer<ports::tSipConsolePort>(fconsole.get());
  fsipIds = std::make_unique<catalog::tSipIdTable>(&p.db(), &p.devices());
  fports->offer<ports::tSipIdPort>(fsipIds.get());
}

// Second stage: the catalog tree; without cells the server reports the
// catalog mode as in use.
void tSipModule::loadCatalog() {
  tProcess& p = *fprocess;
  tDeviceMan& devices = p.devices();
  devices.initcell();
  auto root = devices.PlatCellRoot();
  auto cell = root ? root->getcell() : nullptr;
  if (!cell || cell->fSubCells.empty()) p.setCatalogMode(1);
  // The catalog for the platforms: the local cells and the nodes' catalogs.
  catalog::tCellPtr local;
  bool truncated = false;
  dbTry("catalog: load the local cells", [&] { local = catalog::loadFromDb(p.db(), &truncated); });
  if (truncated) logWarn("catalog: the local cells exceed the depth or size limit; the rest is left out", true);
  fcatalog.publish(catalog::buildSnapshot(local, devices, p.self().fhascell));
  logInfo("data over", true);
}

// Second stage: one client per RIZurUp row, in table order; each starts
// registering at once.
void tSipModule::startClients() {
  if (!fcascade) return;
  if (fprocess->config().get<tSipConfig>().Clientsipid.empty() && !frows.empty())
    logWarn("SIP cascade: Clientsipid is empty; platforms will not know this server", true);
  std::vector<sip::tSipPlatform> rows;
  for (const tSipInfo& r : frows) {
    sip::tSipPlatform p;
    p.index = r.index;
    p.name = gbkToUtf8(fieldText(r.Name, sizeof r.Name));
    p.ip = fieldText(r.sip, sizeof r.sip);
    p.port = r.port <= 65535 ? uint16_t(r.port) : 0;
    p.localport = r.localport <= 65535 ? uint16_t(r.localport) : 0;
    p.sipId = fieldText(r.sSipId, sizeof r.sSipId);
    p.user = fieldText(r.suser, sizeof r.suser);
    p.pass = fieldText(r.spass, sizeof r.spass);
    rows.push_back(std::move(p));
  }
  fcascade->Sipclientstart(rows);
  logInfo("SIP cascade: " + std::to_string(fcascade->count()) + " platform clients started");
}

}  // namespace dozivo
