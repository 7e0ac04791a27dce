#include "web/WebModule.h"

#include <utility>

#include "core/AppBase.h"
#include "core/UserMan.h"
#include "core/VDHelpers.h"
#include "core/wire/NvsRecords.h"
#include "devices/DeviceMan.h"
#include "devices/LiveAttach.h"
#include "ports/RtspConfig.h"
#include "web/ConsolePorts.h"
#include "web/WebServer.h"

namespace dozivo {

tWebModule::tWebModule() = default;
tWebModule::~tWebModule() = default;

void tWebModule::registerIn(tModuleContext& r) {
  fprocess = &r.process;
  fports = &r.ports;
  r.ports.offer<ports::tConsoleWake>(this);
  // The console comes up with the users, before anything downstream: a
  // fresh install without a node (no second stage) must reach it.
  r.services.add({"web console",
                  tStage::Start,
                  [this] { startConsole(); },
                  {{kStopWeb, 1, [this] { stopConsole(); }}, {kStopRelease, 4, [this] { fweb.reset(); }}}});
  r.services.add({"web page", tStage::Second, [this] { startViewPage(); }, {}});
}

void tWebModule::wake() {
  if (fweb) fweb->wake();
}

void tWebModule::startConsole() {
  tProcess& p = *fprocess;
  fusers = std::make_unique<tConsoleUsers>(p.users());
  if (auto* host = fports->find<tNodeAdminHost>())
    fnodes = std::make_unique<tNodeAdminPortOf>(tNodeAdmin(&p.db(), &p.devices(), p.self(), *host));
  frecords = std::make_unique<tRecordSearchPortOf>(
      tRecordSearch(p.devices(), p.localAddress(), p.self(), std::chrono::seconds(5), web::kMaxWebRecords));
  fptz = std::make_unique<tPtzPortOf>(p.devices(), std::chrono::seconds(3));

  web::tWebEnv env;
  env.config = p.config().get<tWebConfig>();
  if (p.config().get<tRtspConfig>().openWithoutAuth())
    env.rtspNotice =
        "RTSP未启用认证（Dozivo.ini RtspAuth=0），且监听地址不限于本机：能连到RTSP端口的任何人都可观看实时视频和录像。"
        "请设置RtspAuth=1（本机及RtspAuthExempt所列地址免认证）。";
  env.console = p.console();
  env.startTime = nowStamp();
  env.login = fusers.get();
  env.rights = fusers.get();
  env.process = fports->find<ports::tProcessPort>();
  env.nodes = fnodes.get();
  env.records = frecords.get();
  env.ptz = fptz.get();
  // The modules' pages (null: not in this build).
  env.sipIds = fports->find<ports::tSipIdPort>();
  env.sip = fports->find<ports::tSipConsolePort>();
  env.cams = fports->find<ports::tCamSourcesPort>();
  env.gb = fports->find<ports::tGbAdminPort>();
  env.gbStatus = fports->find<ports::tGbStatusPort>();
  env.gbDevices = fports->find<ports::tGbDevicesPort>();
  env.linkage = fports->find<ports::tLinkageStatusPort>();
  env.wall = fports->find<ports::tWallPort>();
  // Users, catalog cells and maps pages.
  env.admin.db = &p.db();
  env.admin.users = p.users();
  env.admin.console = p.console();
  env.admin.mapDir = p.rundir() + "DozivoToPu";
  env.admin.loop = p.loop();
  env.admin.sipIds = env.sipIds;
  // Browsers' live sockets: a viewer of the channel's stream like any other.
  tDeviceMan* man = &p.devices();
  env.attachLive = [man](const std::string& vdid, uint8_t stream, std::shared_ptr<tLiveViewerConn> viewer) {
    return attachLiveViewer(man, vdid, stream, std::move(viewer));
  };
  // Browsers' replays: a file found by the console's search, played like
  // the replay server's "/record/" addresses (DVM_Playpoint, its own replay
  // connection).
  env.startReplay = [man](const tVDPlayFileinfo& file, tReplayRequester up) {
    return man->replay().playFile(file, 0xFFFF, std::move(up));
  };
  env.logFile = p.rundir() + "DozivoLog.txt";
  env.rtspLivePort = p.config().get<tRtspConfig>().RtspTcpPort;
  env.channelName = [man](const std::string& vdid) { return man->channelLogName(vdid); };
  fweb = std::make_unique<web::tWebServer>(std::move(env));
  // ... and the console's sessions with their live views.
  if (tuser* users = p.users())
    frightsSub = users->subscribeRights([web = fweb.get()](const tRightsChange&) { web->rightsChanged(); });
  fweb->startConsole();
}

void tWebModule::stopConsole() {
  logInfo("gWebServer.Free");
  if (tuser* users = fprocess->users()) users->unsubscribeRights(std::exchange(frightsSub, -1));
  if (fweb) fweb->stop();
  // A restart hands the sessions to the next image: the pages reconnect.
  if (auto* proc = fports->find<ports::tProcessPort>(); proc && fweb && proc->restarting())
    proc->keepForRestart(fweb->handOverSessions());
}

// The viewing page on the settings row's web port, when enabled there.
void tWebModule::startViewPage() {
  const tNvsInfo& self = fprocess->self();
  if (!fweb || self.fwebenable == 0) return;
  fweb->startViewPage(static_cast<uint16_t>(self.fwebport & 0xFFFF), self.fServerport,
                      fprocess->rundir() + std::string(web::kViewControlFile));
}

}  // namespace dozivo
