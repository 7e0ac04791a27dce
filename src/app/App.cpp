// Life cycle of the application object. The services of this build and
// their order are in addServices(); a module that lands adds its entry there.
#include "app/App.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <utility>

#include "app/AppRecords.h"
#include "app/LoadConfig.h"
#include "client/NetServer.h"
#include "console/ConsoleModel.h"
#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/Gbk.h"
#include "core/LogRecord.h"
#include "core/MessageLoop.h"
#include "core/UserMan.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/LogRecords.h"
#include "core/wire/NvsRecords.h"
#include "core/wire/TvWallRecords.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
#include "devices/NatNvsNode.h"
#include "devices/PoolLink.h"
#include "linkage/LinkageDevices.h"
#include "linkage/ListenServer.h"
#include "medialib/VDTSEnpackM.h"
#include "net/IOCPSvr.h"
#include "net/IOClientMem.h"
#include "rtsp/RtspTcpAttachment.h"
#include "sip/SipCascade.h"
#include "sip/SipRequests.h"
#include "sip/SipRow.h"
#include "sip/SipSession.h"
#include "sip/SipStore.h"
#include "sip/catalog/CatalogLookup.h"
#include "sip/catalog/CatalogXml.h"
#include "tvwall/TvWallService.h"
#include "tvwall/WallLinkage.h"
#include "tvwall/WallPush.h"
#include "tvwall/WallStore.h"
#include "web/WebServer.h"

namespace {
// The TS packer: the run directory's VDDecode/, else the copy installed
// beside the programs (../lib/dozivo/VDDecode/).
std::string packerPath(const std::string& rundir) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return dozivo::media::tVDTSEnpackM::FindLibrary(rundir, ec ? std::string() : exe.parent_path().string());
}

// The announced steps of the shut-down, in their order. Step 0 (flags
// cleared, shutdown event signalled) is not announced.
enum tStopStep {
  kStopSignal = 0,
  kStopSystem = 1,      // worker thread, status sampler
  kStopUpstream = 2,    // client service and its listeners
  kStopLinkage = 3,     // linkage server
  kStopDownstream = 4,  // device manager, connection pool, completion workers
  kStopWeb = 5,         // web page server
  kStopRelease = 6,     // everything is freed
};
// Every NVS session of the tree: the top-level ones and those below
// cascaded servers (a child list is bounded, and so is the depth here).
void forEachNvs(const std::vector<std::shared_ptr<tNatNvsNodebase>>& nodes,
                const std::function<void(const tNatNvs&)>& fn, int depth = 0) {
  if (depth > 16) return;
  for (const auto& n : nodes) {
    if (n->fnodetype == ndNatNvs)
      fn(static_cast<const tNatNvs&>(*n));
    else if (n->fnodetype == ndNatNvsnode)
      forEachNvs(*static_cast<const tNatNvsNode&>(*n).children(), fn, depth + 1);
  }
}
std::vector<std::string> stopStepTexts() {
  return {"",
          "正在退出系统服务，请等待....",
          "正在退出向上网络服务，请等待....",
          "正在退出系统联动服务，请等待....",
          "正在退出向下网络服务，请等待....",
          "正在退出WEB服务，请等待....",
          "正在释放资源，请等待...."};
}
}  // namespace

tApp::tApp() : fservices(stopStepTexts(), [this](const std::string& line, bool show) { AddLogText(line, show); }) {}

tApp::~tApp() {
  Destroy();
}

bool tApp::Create(const std::string& rundir, tConfig cfg, tMessageLoop* loop, tConsoleModel* console) {
  frundir = rundir;
  if (!frundir.empty() && frundir.back() != '/') frundir += '/';
  factive = false;
  setConfig(std::move(cfg));
  fMainform = loop;
  fConsole = console;
  fLogRecord = std::make_unique<tLogRecord>();
  fLogRecord->Create(frundir, "DozivoLog.txt", uint64_t(config().app.LogMaxMB) << 20);
  if (config().app.LogToStderr) fLogRecord->setEcho(stderr);
  gAppBase = this;
  addServices();
  return true;
}

// The services of this build, in start order. Each names the shut-down steps
// it takes part in; within a step, actions run by rank. The database and the
// log recorder are closed last by Destroy itself (always, even after a
// failed step).
void tApp::addServices() {
  fservices.add({"user manager",
                 tStage::Start,
                 [this] { fuser = std::make_unique<tuser>(*fDb, utf8ToGbk(config().app.DefaultPassword)); },
                 {{kStopRelease, 5, [this] { fuser.reset(); }}}});
  // The console comes up with the users, before anything downstream: a
  // fresh install without a node (no second stage) must reach it.
  fservices.add({"web console",
                 tStage::Start,
                 [this] { startWebConsole(); },
                 {{kStopWeb, 1,
                   [this] {
                     AddLogText("gWebServer.Free");
                     if (fuser) fuser->unsubscribeRights(std::exchange(fwebRightsSub, -1));
                     if (fWeb) fWeb->stop();
                   }},
                  {kStopRelease, 4, [this] { fWeb.reset(); }}}});
  fservices.add({"connection pool",
                 tStage::Start,
                 [this] { fIOClientMem->Start(); },
                 {{kStopDownstream, 2,
                   [this] {
                     if (fIOClientMem) fIOClientMem->Stop();
                   }},
                  {kStopRelease, 2, [this] {
                     AddLogText("gIOClientMem.Free");
                     fIOClientMem.reset();
                   }}}});
  fservices.add({"completion workers",
                 tStage::Start,
                 [this] {
                   fIOCPworker->start();
                   AddLogText("completion workers: " + std::to_string(fIOCPworker->threadCount()));
                 },
                 {{kStopDownstream, 3, [this] {
                     if (fIOCPworker) fIOCPworker->stop();
                   }}}});
  fservices.add({"SIP platforms", tStage::Start, [this] { initSipUp(); }, {}});
  fservices.add({"devices",
                 tStage::Start,
                 [this] { initDev(); },
                 {{kStopDownstream, 1,
                   [this] {
                     // Events still queued for the console are handled now; no
                     // handler runs after this, so the device tree may go.
                     if (fMainform) fMainform->stop();
                     if (fDeviceMan) fDeviceMan->stop();
                   }},
                  {kStopRelease, 1, [this] {
                     AddLogText("gNatNvsMem.Free");
                     fDeviceMan.reset();
                   }}}});
  fservices.add({"TV wall",
                 tStage::Start,
                 [this] {
                   if (fTvWall) fTvWall->start();
                 },
                 {{kStopUpstream, 2,
                   [this] {
                     if (fTvWall) fTvWall->stop();
                     fTvPush.reset();
                   }},
                  // Released once the completion workers are stopped: until
                  // then a lower server's description may still be handed
                  // to it (a stopped wall drops it).
                  {kStopRelease, 0, [this] { fTvWall.reset(); }}}});
  fservices.add({"client service",
                 tStage::Start,
                 [this] { createNetServer(); },
                 {{kStopUpstream, 1,
                   [this] {
                     if (fuser) fuser->unsubscribeRights(std::exchange(fnetRightsSub, -1));
                     if (fNetServer) fNetServer->stop();
                   }},
                  {kStopRelease, 3, [this] {
                     AddLogText("gNetServer.Free");
                     fIOCPSvrTCP = nullptr;
                     fNetServer.reset();
                   }}}});
  fservices.add({"worker thread", tStage::Start, [this] { startWorkerThread(); }, {{kStopSystem, 1, [this] {
                                                                                      if (fhWorkerThread.joinable())
                                                                                        fhWorkerThread.join();
                                                                                    }}}});

  fservices.add({"catalog", tStage::Second, [this] { initCatalog(); }, {}});
  // Destroyed first in the downstream step: its clients hold no device
  // objects yet, but their media sessions will.
  fservices.add({"SIP cascade", tStage::Second, [this] { Sipclientstart(); }, {{kStopDownstream, 0, [this] {
                                                                                  // A preset query waiting on a receive
                                                                                  // thread ends first.
                                                                                  if (fSipRequests)
                                                                                    fSipRequests->stop();
                                                                                  if (fSip) fSip->Destroy();
                                                                                  if (fSipMedia) fSipMedia->stop();
                                                                                }}}});
  fservices.add({"SIP-id assignments",
                 tStage::Second,
                 [this] {
                   fDeviceMan->loadsipId();
                   AddLogText("VD-ID to SIP-ID assignments loaded: " + std::to_string(fDeviceMan->sipMapCount()));
                 },
                 {}});
  fservices.add({"client listener", tStage::Second, [this] { startNat(); }, {}});
  fservices.add({"RTSP over TCP", tStage::Second, [this] { startRtspTcp(); }, {}});
  fservices.add({"web page", tStage::Second, [this] { startWebPage(); }, {}});
  fservices.add({"TV wall decoders",
                 tStage::Second,
                 [this] {
                   if (fTvWall) fTvWall->startDecoders();
                 },
                 {}});
  fservices.add({"devices loaded", tStage::Second, [this] { fDeviceMan->floadover = true; }, {}});
  // The linkage server stops before the TV wall it drives (step 2, rank 0)
  // and is freed in its own step, before the device manager.
  fservices.add({"linkage server",
                 tStage::Second,
                 [this] { startLinkage(); },
                 {{kStopUpstream, 0,
                   [this] {
                     if (auto l = fLinkageLive.load()) l->stop();
                   }},
                  {kStopLinkage, 1, [this] {
                     AddLogText("gListenServer.Free");
                     fLinkageLive.store(nullptr);
                     fWallLink.reset();
                   }}}});
}

// What the device layer reaches of this process.
tDevEnv tApp::devEnv() {
  tDevEnv e;
  e.db = fDb.get();
  e.self = &fNvsInfo;
  e.config = config().devices;
  e.rundir = frundir;
  e.nvsInfoMap = &fNatNvsInfoMap;
  e.devInfoMap = &fNatDevInfomap;
  e.devPortMap = &fNatDevPortmap;
  TIOClientMem* pool = fIOClientMem.get();
  e.makeLink = [pool](tNatNvsNodebase& n) -> std::unique_ptr<tNodeLink> {
    return std::make_unique<tPoolLink>(*pool, n);
  };
  tMessageLoop* loop = fMainform;
  e.post = [loop](uint32_t code, int64_t w, std::any payload) {
    if (!loop) return false;
    // Device and channel states merge per node while they wait: only the
    // newest one matters, and a flapping device cannot fill the queue.
    if (code == WM_UpdateDevState)
      if (auto* n = std::any_cast<std::shared_ptr<tVdNodebase>>(&payload))
        return loop->postState(code, reinterpret_cast<uintptr_t>(n->get()), w, std::move(payload));
    return loop->post(code, w, std::move(payload));
  };
  e.notify = [this, loop](std::string text) {
    tConsoleModel* c = fConsole;
    if (!(loop && c && loop->postTask([c, t = text]() mutable { c->notify(std::move(t)); }))) AddLogText(text, true);
  };
  e.sendTo = sendToConn;
  // The client service is created after the device manager: looked up at
  // call time (it exists from start() until the release step).
  e.broadcast = [this](const uint8_t* data, size_t n) {
    if (fNetServer) fNetServer->MuilSendData(data, n);
  };
  e.mayReadSecrets = [this](tConnRef c) { return fNetServer && fNetServer->mayReadSecrets(tIOHandle{c}); };
  e.now = [] { return nowDateTime(); };
  e.sipCount = [this] { return static_cast<int>(SipServerLs.size()); };
  // Device answers and camera alarms for the SIP platforms (the cascade
  // and its request handling exist from init() to the destructor).
  e.sipDevInfo = [this](int i, const tRemoteCtrl& cmd, const uint8_t* data, size_t n) {
    if (auto c = fSip ? fSip->client(i) : nullptr) fSipRequests->PutUpDeviceInfo(*c, cmd, data, n);
  };
  e.sipPresets = [this](int i, int32_t count, const uint8_t* presets, size_t n) {
    if (auto c = fSip ? fSip->client(i) : nullptr) fSipRequests->PutPresets(*c, count, presets, n);
  };
  e.sipFiles = [this](int i, const tRemoteCtrl& cmd, const std::string& vdid, tReplayFileSetPtr set) {
    if (auto c = fSip ? fSip->client(i) : nullptr) fSipRequests->PutCmdFiles(*c, cmd.fcmdid, vdid, *set);
  };
  e.camAlarm = [this](uint8_t code, const tGUID& dev, int32_t port) {
    if (!fSip) return;
    for (const auto& c : fSip->clients()) fSipRequests->PutUpAlarm(*c, code, dev, port);
  };
  e.linkageState = [this](const tGUID& dev, int32_t port, int state) {
    if (auto l = fLinkageLive.load()) l->rebackTVstateinfo(state, linkage::sipIdOfChannel(*fDeviceMan, dev, port));
  };
  e.tvwall = [this](const tRemoteCtrl& cmd, const uint8_t* payload, size_t len, tConnRef conn) {
    if (fTvWall) fTvWall->command(cmd, payload, len, conn);
  };
  // A lower server's wall: its outputs join this server's (the TV wall runs
  // whenever a lower server is configured).
  e.cascadeWall = [this](const tGUID& server, const tRemoteCtrl& head, const std::vector<uint8_t>& wall,
                         const std::vector<std::vector<uint8_t>>& outputs) {
    if (fTvWall) fTvWall->cascadeWall(server, head, wall, outputs);
  };
  // Live video: video connections from the pool; thread-mode sends run as
  // tasks on the worker pool.
  e.pool = pool;
  tIOCPworker* worker = fIOCPworker.get();
  e.runTask = [worker](std::function<void()> t) { boost::asio::post(worker->context(), std::move(t)); };
  return e;
}

// First stage, part one: the objects that services need from each other.
// Nothing runs yet; the worker pool's threads start with the services.
bool tApp::init() {
  fDb = std::make_unique<tClientDb>(frundir + tClientDb::kFileName, utf8ToGbk(fdefhost()));
  // System log records go to the database on the log writer's thread.
  tClientDb* db = fDb.get();
  fLogRecord->setDbSink([db](const std::vector<tVDDevRecord>& recs) { db->sys().insertSystemLogs(recs); });
  fIOCPworker = std::make_unique<tIOCPworker>(f_nThreads);
  fIOClientMem = std::make_unique<TIOClientMem>(*fIOCPworker);
  fIOClientMem->setConnectRetryMs(config().devices.ConnectRetrySeconds * 1000);
  fDeviceMan = std::make_unique<tDeviceMan>(devEnv());
  if (config().tvwall.pushstream == 1) {
    // TS push needs the packer (run directory or installed copy): say at start
    // whether it is there, not at the first decoder output.
    const std::string lib = packerPath(frundir);
    dozivo::media::tVDTSEnpackM probe(lib);
    AddLogText(probe.available() ? "TS packer loaded: " + lib : "TS packer unavailable: " + probe.loadError(), true);
  }
  if (fConsole && fMainform)
    fConsole->attachDevices(*fMainform, *fDeviceMan, [this] { runSecondStage("every tree loaded"); });
  {
    dozivo::sip::tSipEnv se;
    se.localIp = fdefhost();
    se.clientSipId = config().sip.Clientsipid;
    se.liveTimeoutSec = config().sip.SipLiveTimeout;
    se.echo = [this] { return fshowiodata.load() == 1; };
    tMessageLoop* loop = fMainform;
    tConsoleModel* c = fConsole;
    se.onState = [loop, c](const dozivo::sip::tSipPlatformState& s) {
      if (!loop || !c) return;
      loop->postTask(
          [c, st = tConsoleSipState{s.index, s.registered, s.text}]() mutable { c->setSipState(std::move(st)); });
    };
    dozivo::sip::tSipRequestEnv re;
    re.devices = fDeviceMan.get();
    re.catalog = &fCatalog;
    re.clientSipId = config().sip.Clientsipid;
    re.localIp = fdefhost();
    re.rtspPort = [this] { return fclientinfo.frtspport; };
    re.invite = [this](dozivo::sip::tRIZurClient& client, const dozivo::sip::tSipMessage& m) {
      if (fSipMedia) fSipMedia->Invite(client, m);
    };
    fSipRequests = std::make_unique<dozivo::sip::tSipRequests>(std::move(re));
    dozivo::sip::tSipRequests* requests = fSipRequests.get();
    {
      dozivo::sip::tSipMediaEnv me;
      me.devices = fDeviceMan.get();
      me.pool = fIOClientMem.get();
      me.cfg.portBase = config().sip.SipMediaPortBase;
      me.cfg.rtcpSilenceSec = config().sip.SipRtcpSilenceSeconds;
      // The key once let an INVITE name another address for RTCP; every
      // address is accepted now and nothing is sent to it: say so to whoever set it.
      if (config().sip.SipMediaAnyAddress)
        AddLogText(
            "SipMediaAnyAddress = 1 has no effect: every INVITE's media address is accepted, and RTP and "
            "RTCP go to the platform's signalling address");
      me.cfg.maxSessions = config().sip.SipMaxSessions;
      me.cfg.platforms = int(SipServerLs.size());
      // A session exists only for a platform of RIZurUp, so its frames are
      // always counted (SipserverIP is not needed for that).
      me.cfg.sipConfigured = true;
      // In-session PTZ goes to the device like PTZ outside a session.
      me.ptz = [requests](dozivo::sip::tRIZurClient& client, std::string_view command, std::string_view sipId) {
        return requests->ptz(client, command, sipId);
      };
      fSipMedia = std::make_unique<dozivo::sip::tSipMedia>(std::move(me));
    }
    se.recvRequest = [requests](dozivo::sip::tRIZurClient& client, const dozivo::sip::tSipMessage& m) {
      requests->RecvRequest(client, m);
    };
    fSip = std::make_unique<dozivo::sip::tSipCascade>(std::move(se));
  }
  return true;
}

bool tApp::start() {
  fservices.start(tStage::Start);
  factive = true;
  armSecondStage();
  return true;
}

// The waiting period of the second stage: at most WaitSeconds, ended early
// by the load check (runSecondStage runs once, whoever comes first).
void tApp::armSecondStage() {
  const char* pending = nullptr;
  {
    std::lock_guard lk(fwaitMu);
    fstartDone = true;
    pending = fstagePending;
  }
  if (fDeviceMan->getcount() == 0) {
    fstageState = int(dozivo::web::tStageState::NoNode);
    AddLogText("no downstream node configured: second start-up stage not run");
    return;
  }
  // Waiting only if the stage has not run meanwhile (an early trigger on the
  // loop may already have run it once fstartDone was set).
  int starting = int(dozivo::web::tStageState::Starting);
  fstageState.compare_exchange_strong(starting, int(dozivo::web::tStageState::Waiting));
  if (pending && fMainform) fMainform->postTask([this, pending] { runSecondStage(pending); });
  fwaitThread = std::thread([this] {
    std::unique_lock lk(fwaitMu);
    if (fwaitCv.wait_for(lk, std::chrono::seconds(config().app.WaitSeconds), [this] { return fwaitStop; })) return;
    lk.unlock();
    if (fMainform) fMainform->postTask([this] { runSecondStage("waiting period over"); });
  });
}

// Message loop.
void tApp::runSecondStage(const char* why) {
  if (fMainform) fMainform->assertOnLoop();
  {
    std::lock_guard lk(fwaitMu);
    if (!fstartDone) {
      if (!fstagePending) fstagePending = why;
      return;
    }
  }
  if (fsecondStageDone.exchange(true)) return;
  fstageState = int(dozivo::web::tStageState::Done);
  AddLogText(std::string("second start-up stage: ") + why);
  fservices.start(tStage::Second);
}

bool tApp::initSipUp() {
  SipServerLs = tSipStore(fDb->conn()).GetSipServer();
  return true;
}

bool tApp::initDev() {
  tLoadedConfig cfg = LoadConfig(*fDb);
  fdevRows = std::move(cfg.devs);
  if (cfg.hasclientinfo) fclientinfo = cfg.fclientinfo;
  // The stored downstream trees: descriptions by NVS GUID, devices by NVS
  // GUID, channels by device GUID, in table order.
  fNatNvsInfoMap = std::move(cfg.fNatNvsInfoMap);
  fNatDevInfomap = std::move(cfg.fNatDevInfomap);
  fNatDevPortmap = std::move(cfg.fNatDevPortmap);

  fNvsInfo = tNvsInfo{};
  fNvsInfo.fguid = fclientinfo.fguid;
  fNvsInfo.falarmrecord = static_cast<uint16_t>(fdevRows.size() & 0xFFFF);
  fNvsInfo.fnodetype = 8;  // ndNatNvsnode
  fNvsInfo.fwebenable = static_cast<uint8_t>(fclientinfo.fRealNum & 0xFF);
  fNvsInfo.fwebport = fclientinfo.fPlayNum;
  fNvsInfo.fServerport = fclientinfo.fserverport;
  fNvsInfo.frtspenable = fclientinfo.frtspenable;
  fNvsInfo.frtspport = fclientinfo.frtspport;
  fNvsInfo.fhascell = config().devices.hascell;
  setFieldText(fNvsInfo.fname, sizeof fNvsInfo.fname, fclientinfo.fcapdir);
  if (!fdevRows.empty()) fNvsInfo.fhasNatDecode = 1;

  AddLogText("configuration loaded: " + std::to_string(fdevRows.size()) + " device rows, " +
                 std::to_string(SipServerLs.size()) + " SIP platforms, " + std::to_string(fNatNvsInfoMap.size()) +
                 " stored NVS trees, server \"" + gbkToUtf8(fieldText(fNvsInfo.fname, sizeof fNvsInfo.fname)) + "\" " +
                 selfGUIDToString(fNvsInfo.fguid),
             true);

  for (const tNatLogin& row : fdevRows) addDeviceRow(row);
  return !fdevRows.empty();
}

// One VDDev row: a decoder (devtype >= 100) or a downstream node.
void tApp::addDeviceRow(const tNatLogin& row) {
  const std::string name = gbkToUtf8(fieldText(row.DevName, sizeof row.DevName));
  if (row.devtype >= 100) {
    AddLogText("decoder \"" + name + "\" (type " + std::to_string(row.devtype - 100) + ") " +
               fieldText(row.sip, sizeof row.sip) + ":" + std::to_string(row.port));
    if (!fTvWall) createTvWall();
    fTvWall->addRow(row);
    return;
  }
  AddLogText("downstream node \"" + name + "\" " + fieldText(row.sip, sizeof row.sip) + ":" + std::to_string(row.port));
  fDeviceMan->addNvsNode(row);
  if (row.devtype == 1) {
    if (!fTvWall) createTvWall();
    fTvWall->expectCascade();
  }
}

// The TV wall: decoder outputs and the big-screen controller on an executor
// of their own; it reaches the devices, the database and the clients
// through these hooks.
void tApp::createTvWall() {
  tTvWallSetup st;
  st.config = config().tvwall;
  st.rundir = frundir;
  st.localGuid = fclientinfo.fguid;
  tClientDb* db = fDb.get();
  st.getoutlinksur = [db](int32_t out) { return tWallStore(db->conn()).getoutlinksur(out); };
  st.getTVWall = [db](tTVWall& w) { tWallStore(db->conn()).getTVWall(w); };
  st.db = db;
  tWallHost h;
  auto toChannel = [](const std::shared_ptr<tNatDevPort>& p) -> std::optional<tWallChannel> {
    if (!p || !p->device()) return std::nullopt;
    const tGUID dev = p->device()->guid();
    const int32_t port = p->getRDNatDevPort().fport;
    return tWallChannel{dev, port, makeVDID(dev, port)};
  };
  h.channel = [this, toChannel](const tGUID& dev, int32_t port) {
    return toChannel(fDeviceMan ? fDeviceMan->getNvsNodePortByID(dev, port) : nullptr);
  };
  h.channelByVdid = [this, toChannel](std::string_view vdid) {
    return toChannel(fDeviceMan ? fDeviceMan->getnatportbystring(vdid) : nullptr);
  };
  h.setoutlinksur = [db](int32_t out, std::string_view vdid) { tWallStore(db->conn()).setoutlinksur(out, vdid); };
  h.updateTVOut = [db](int32_t screen, int32_t out) { tWallStore(db->conn()).updateTVOut(screen, out); };
  h.updateTVWall = [db](const tTVWall& w) { tWallStore(db->conn()).updateTVWall(w); };
  h.broadcast = [this](const std::vector<uint8_t>& m) {
    if (fNetServer) fNetServer->MuilSendData(m.data(), m.size());
  };
  h.sendTo = [](uint32_t conn, const std::vector<uint8_t>& m) { sendToConn(conn, m.data(), m.size()); };
  const int rtspTcpPort = config().rtsp.RtspTcpPort;
  h.rtspUrl = [this, rtspTcpPort](const tWallChannel& c) {
    return "rtsp://" + fdefhost() + ":" + std::to_string(rtspTcpPort) + "/" + c.vdid;
  };
  h.localGuid = fclientinfo.fguid;
  // A JT decoder's sources: the cameras below the first 64 top-level nodes
  // (published snapshots, safe from the wall's executor), bounded.
  h.sourceChannels = [this, toChannel] {
    constexpr size_t kMaxSources = 4096;
    constexpr int kMaxDepth = 8;
    std::vector<tWallChannel> out;
    std::function<void(const tNatNvsNodebase&, int)> walk = [&](const tNatNvsNodebase& n, int depth) {
      if (const auto* nvs = dynamic_cast<const tNatNvs*>(&n)) {
        for (const auto& d : nvs->tree()->devs)
          for (const auto& p : d ? d->ports() : std::vector<std::shared_ptr<tNatDevPort>>{})
            if (auto c = toChannel(p); c && out.size() < kMaxSources) out.push_back(*c);
      } else if (const auto* node = dynamic_cast<const tNatNvsNode*>(&n); node && depth < kMaxDepth) {
        for (const auto& c : *node->children())
          if (c) walk(*c, depth + 1);
      }
    };
    const auto nodes = fDeviceMan ? fDeviceMan->nodes() : nullptr;
    for (size_t i = 0; nodes && i < nodes->size() && i < 64; ++i)
      if ((*nodes)[i]) walk(*(*nodes)[i], 0);
    return out;
  };
  h.sourceAddress = [this] { return std::pair<std::string, int32_t>{fdefhost(), int32_t(fclientinfo.frtspport)}; };
  // Pushed outputs: TS through the packer with pushstream = 1, else RTP.
  fTvPush = std::make_unique<tWallPush>(*fIOClientMem, *fDeviceMan,
                                        config().tvwall.pushstream == 1 ? packerPath(frundir) : std::string());
  tWallPush* push = fTvPush.get();
  h.putoutstream = [push](int32_t n, const tVDNatDecodeCard& card, const tWallChannel& ch) {
    return push->putoutstream(n, card, ch);
  };
  h.stopputoutstream = [push](int32_t n) { push->Stopputoutstream(n); };
  // Outputs of a lower server: the command goes down that cascaded node's
  // connection, as a station's would (the lower checks the login's rights).
  h.cascadeSend = [this](const tGUID& server, const tRemoteCtrl& cmd) {
    auto n = fDeviceMan ? fDeviceMan->findchild(server) : nullptr;
    if (!n || n->fnodetype != ndNatNvsnode || !n->linkActive()) return false;
    return n->sendcmdX(cmd, nullptr, 0);
  };
  fTvWall = std::make_unique<tTvWallService>(std::move(st), std::move(h));
  // The console's view follows the wall (web exists from the first stage on
  // and is released after the wall stopped).
  fTvWall->setOnChange([this] {
    if (fWeb) fWeb->wake();
  });
}

// The client service: created with the services, listening only from the
// second start-up stage on.
void tApp::createNetServer() {
  tNetServerConfig c;
  c.port = fclientinfo.fserverport;
  c.rtspPort = fclientinfo.frtspport;
  c.rtspEnable = fclientinfo.frtspenable;
  c.rtspTcpPort = uint32_t(config().rtsp.RtspTcpPort);
  c.ini = config().client;
  {
    const tRtspConfig& r = config().rtsp;
    c.rtspLimits.bindIp = r.RtspTcpBindIP;
    c.rtspLimits.maxPerAddress = uint32_t(r.RtspMaxPerAddress);
    c.rtspLimits.requestTimeoutSec = uint32_t(r.RtspRequestTimeout);
  }
  c.mapDir = frundir + "DozivoToPu";
  tNetServerHooks h;
  h.checkLogin = [this](std::string_view u, std::string_view p) -> std::optional<tLoginCheck> {
    char buf[cnRightsLen];
    tLoginCheck r;
    const int32_t g = fuser ? fuser->RemoteLogin(u, p, buf, &r.user) : -1;
    if (g < 0) return std::nullopt;
    r.group = g;
    std::memcpy(r.right.data(), buf, r.right.size());
    return r;
  };
  h.userRights = [this](int32_t user) -> std::optional<tLoginCheck> {
    char buf[cnRightsLen];
    tLoginCheck r;
    r.group = fuser ? fuser->userRights(user, buf) : -1;
    if (r.group < 0) return std::nullopt;
    r.user = user;
    std::memcpy(r.right.data(), buf, r.right.size());
    return r;
  };
  h.nvsInfo = [this] { return fNvsInfo; };
  h.notify = devEnv().notify;
  h.getmaps = [this] {
    std::vector<std::string> names;
    fDb->maps().getmaps(names);
    return names;
  };
  wireNetServerHooks(h);
  fNetServer = std::make_unique<tNetServer>(*fIOCPworker, std::move(c), std::move(h));
  // A save in the user manager reaches the stations' logins and their views.
  if (fuser)
    fnetRightsSub = fuser->subscribeRights([svc = fNetServer.get()](const tRightsChange& change) {
      std::vector<int32_t> ids;
      for (const auto& u : change.users) ids.push_back(u.id);
      svc->rightsChanged(std::move(ids));
    });
  fIOCPSvrTCP = fNetServer->IOCPSvrTCP();
  // Every RTSP-over-TCP connection gets its handler: live channels by VDID
  // or SIP id, interleaved or over UDP from the pool.
  if (fIOCPSvrTCP) {
    const tRtspConfig& rc = config().rtsp;
    fIOCPSvrTCP->setPortSlotCount(size_t(rc.RtspTcpSlots));
    // Players are told the same time-out the idle check applies.
    fIOCPSvrTCP->setIdleSeconds(uint32_t(rc.RtspIdleSeconds));
    tRtspLiveEnv env;
    env.listener = fIOCPSvrTCP;
    env.pool = fIOClientMem.get();
    env.devices = fDeviceMan.get();
    env.hostAddress = [this] { return fdefhost(); };
    env.params.flocalportBase = rc.RtspUdpPortBase;
    env.params.fcheckChannels = true;
    env.params.fsessionTimeout = uint32_t(rc.RtspIdleSeconds);
    fIOCPSvrTCP->setRtspFactory(tRtspTcpAttachment::factory(std::move(env)));
  }
  // The settings row's RTSP port (frtspport, when frtspenable): the replay
  // server, for recorded replays and live channels.
  if (tIOCPSvr* svr = fNetServer->IOCPSvr()) {
    tRtspLiveEnv env;
    env.listener = svr;
    env.pool = fIOClientMem.get();
    env.devices = fDeviceMan.get();
    env.hostAddress = [this] { return fdefhost(); };
    env.params.flocalportBase = config().rtsp.RtspReplayUdpPortBase;
    env.params.fsessionTimeout = 0;  // no idle check on this port: players need no keep-alive
    env.replayServer = true;
    env.sipCount = [this] { return static_cast<int>(SipServerLs.size()); };
    svr->setRtspFactory(tRtspTcpAttachment::factory(std::move(env)));
  }
}

// The device manager's side of the client service.
void tApp::wireNetServerHooks(tNetServerHooks& h) {
  h.dealcallcmddata = [this](const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len, tIOHandle conn) {
    fDeviceMan->dealcallcmddata(cmd, data, offset, len, conn.value);
  };
  h.getnatinfoWEB = [this](const tRemoteCtrl& cmd) { return fDeviceMan->getnatinfoWEB(cmd); };
}

// Second stage: the catalog tree; without cells the server reports the
// catalog mode as in use.
void tApp::initCatalog() {
  fDeviceMan->initcell();
  auto root = fDeviceMan->PlatCellRoot();
  auto cell = root ? root->getcell() : nullptr;
  if (!cell || cell->fSubCells.empty()) fNvsInfo.fhascell = 1;
  // The catalog for the platforms: the local cells and the nodes' catalogs.
  catalog::tCellPtr local;
  bool truncated = false;
  dbTry("catalog: load the local cells", [&] { local = catalog::loadFromDb(*fDb, &truncated); });
  if (truncated) AddLogText("catalog: the local cells exceed the depth or size limit; the rest is left out", true);
  fCatalog.publish(catalog::buildSnapshot(local, *fDeviceMan, fNvsInfo.fhascell));
  AddLogText("data over", true);
}

std::vector<std::string> tApp::catalogPushDocuments() {
  if (!fDeviceMan) return {};
  const auto cur = fCatalog.current();
  // The nodes may have delivered their catalogs since the start.
  auto snap = catalog::buildSnapshot(cur->root, *fDeviceMan, cur->mode);
  fCatalog.publish(snap);
  const catalog::tDevManLookup lookup(*fDeviceMan);
  return catalog::getputnodecatlog(*snap, config().sip.Clientsipid, lookup, catalog::sipTimeText(std::time(nullptr)));
}

// Second stage: one client per RIZurUp row, in table order; each starts
// registering at once.
void tApp::Sipclientstart() {
  if (!fSip) return;
  if (config().sip.Clientsipid.empty() && !SipServerLs.empty())
    AddLogText("SIP cascade: Clientsipid is empty; platforms will not know this server", true);
  std::vector<dozivo::sip::tSipPlatform> rows;
  for (const tSipInfo& r : SipServerLs) {
    dozivo::sip::tSipPlatform p;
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
  fSip->Sipclientstart(rows);
  AddLogText("SIP cascade: " + std::to_string(fSip->count()) + " platform clients started");
}

bool tApp::startNat() {
  fNetServer->start();
  fNetServer->factive = true;
  return true;
}

// The RTSP-over-TCP listener opens with the decoder outputs; with
// RtspTcpAlways (the default) it opens in any case, since players expect it.
void tApp::startRtspTcp() {
  if (!fIOCPSvrTCP) return;
  if (!config().rtsp.RtspTcpAlways) {
    AddLogText("RTSP over TCP opens with the decoder outputs (RtspTcpAlways = 0): not opened");
    return;
  }
  fIOCPSvrTCP->frtspenable = 1;
  fNetServer->rtspstart();
}

void tApp::startWebConsole() {
  fstartTime = nowStamp();
  dozivo::web::tWebEnv env;
  env.config = config().web;
  env.console = fConsole;
  env.startTime = fstartTime;
  // Per-session logins: the remote form (index of the user's group), which
  // leaves the window-thread "current user" of the desktop console alone.
  env.login = [this](const std::string& name, const std::string& pass) -> std::optional<dozivo::web::tWebUser> {
    if (!fuser) return std::nullopt;
    const int32_t g = fuser->RemoteLogin(utf8ToGbk(name), utf8ToGbk(pass));
    char rights[cnRightsLen];
    if (g < 0 || !fuser->getright(rights, g)) return std::nullopt;
    return dozivo::web::tWebUser{name, std::string(rights, sizeof rights)};
  };
  // The system settings pages (AppSettings.cpp).
  wireSettingsPages(env);
  // "Sip级联" tab: RIZurUp rows (never their passwords); added and deleted
  // rows reach the running cascade at the next start.
  env.hasSip = true;
  env.listSip = [this]() -> std::optional<std::vector<dozivo::web::tWebSipRow>> {
    std::vector<tSipInfo> rows;
    if (!fDb || !dbTry("web: list SIP platforms", [&] { rows = tSipStore(fDb->conn()).GetSipServer(); }))
      return std::nullopt;
    std::vector<dozivo::web::tWebSipRow> out;
    for (const auto& r : rows)
      out.push_back({r.index, gbkToUtf8(fieldText(r.Name)), fieldText(r.sip), gbkToUtf8(fieldText(r.sSipId)),
                     gbkToUtf8(fieldText(r.suser)), r.port, r.localport});
    return out;
  };
  env.addSip = [this](const dozivo::sip::tSipEntry& e) -> std::string {
    if (!fDb) return "数据库未打开。";
    if (std::string why = dozivo::sip::sipEntryProblem(e); !why.empty()) return why;
    tSipInfo r = dozivo::sip::sipRowOf(e);
    bool exists = false;
    const bool ok = dbTry("web: add SIP platform", [&] {
      for (const auto& d : tSipStore(fDb->conn()).GetSipServer())
        if (fieldText(d.sip) == e.ip && d.port == e.port && fieldText(d.sSipId) == e.sipId) exists = true;
      if (!exists) tSipStore(fDb->conn()).addUpSip(r);
    });
    if (!ok) return "写入数据库失败。";
    if (exists) return "该上级平台已存在(IP地址、端口及SIPID相同)。";
    return {};
  };
  // Several rows: from the last to the first.
  env.deleteSip = [this](const std::vector<int32_t>& ids) -> std::string {
    if (!fDb) return "数据库未打开。";
    const bool ok = dbTry("web: delete SIP platforms", [&] {
      for (auto it = ids.rbegin(); it != ids.rend(); ++it) tSipStore(fDb->conn()).DeleteUpSip(*it);
    });
    return ok ? std::string() : "写入数据库失败。";
  };
  env.sipEcho = [this] { return fshowiodata.load() == 1; };
  env.setSipEcho = [this](bool on) { fshowiodata = on ? 1 : 0; };
  // "推目录": the push runs on the cascade's thread; the documents are built there.
  env.pushCatalog = [this](int32_t index) -> std::string {
    if (!fSip) return "SIP 级联未启动。";
    return fSip->pushCatalog(index, [this] { return catalogPushDocuments(); });
  };
  // "推送报警": the test alarm in the platform's own subscription.
  env.sipAlarm = [this](int32_t index) -> std::string {
    if (!fSip || !fSipRequests) return "SIP 级联未启动。";
    for (const auto& c : fSip->clients())
      if (c->row().index == index) return fSipRequests->PutAlarm(*c) ? std::string() : "该上级平台未订阅报警。";
    return "该上级平台未启动。";
  };
  env.sipMedia = [this] {
    std::vector<dozivo::web::tWebSipMedia> out;
    if (!fSipMedia) return out;
    for (const auto& i : fSipMedia->sessions()) {
      const auto c = fSip ? fSip->client(i.clientIdx) : nullptr;
      out.push_back({c ? c->row().index : -1, i.camera, i.dest, i.callId, i.packets, i.bytes, i.rtcpAgeMs});
    }
    return out;
  };
  env.sipPushState = [this] {
    dozivo::web::tWebSipPush p;
    if (!fSip) return p;
    const auto st = fSip->pushState();
    p.running = st.running;
    p.index = st.index;
    p.sent = st.sent;
    p.total = st.total;
    p.text = st.text;
    return p;
  };
  // "录像查询": the camera's recordings, each with its "/record/" address.
  env.searchRecords = [this](const dozivo::web::tWebRecordQuery& q) {
    return searchConsoleRecords(*fDeviceMan, q, fdefhost(), fclientinfo.frtspport, std::chrono::seconds(5));
  };
  // The console's exit command takes the path of SIGTERM: main's signal
  // wait records the exit and destroys the application object.
  env.exit = [] { ::kill(::getpid(), SIGTERM); };
  env.metrics = [this] { return metrics(); };
  env.linkageState = [this]() -> std::optional<dozivo::web::tWebLinkage> {
    auto l = fLinkageLive.load();
    if (!l) return std::nullopt;
    const linkage::tLinkageStatus st = l->status();
    const tLinkageConfig& lc = config().linkage;
    dozivo::web::tWebLinkage w;
    w.listening = st.listening;
    w.port = st.port;
    w.bind = st.bind;
    w.allow = st.allow;
    w.idleSeconds = lc.LinkageIdleSeconds;
    w.noticeTarget = st.noticeTarget;
    w.answered = st.answered;
    w.refused = st.refused;
    w.oversize = st.oversize;
    w.idle = st.idle;
    w.busy = st.busy;
    w.noticesWaiting = st.noticesWaiting;
    w.noticesSent = st.noticesSent;
    w.noticesDropped = st.noticesDropped;
    w.pendingStops = st.pendingStops;
    for (const auto& n : st.last) w.last.push_back({n.peer, n.variable, n.result});
    return w;
  };
  env.stage = [this] { return dozivo::web::tStageState(fstageState.load()); };
  // The waiting panel's "取消": the same path as the waiting period's end.
  env.runStage = [this] {
    if (fstageState.load() != int(dozivo::web::tStageState::Waiting) || !fMainform) return false;
    return fMainform->postTask([this] { runSecondStage("waiting cancelled on the console"); });
  };
  // Open sessions follow saved group rights; a deleted user's session ends.
  env.rightsNow = [this](const std::string& name) -> std::optional<std::string> {
    if (!fuser) return std::nullopt;
    const auto snap = fuser->snapshot();
    const std::string gbk = utf8ToGbk(name);
    for (const auto& u : snap->users)
      if (fieldText(u.rec.fname) == gbk) {
        for (const auto& g : snap->groups)
          if (g.fid == u.rec.fGroupID) return std::string(g.fright, sizeof g.fright);
        return std::nullopt;
      }
    return std::nullopt;
  };
  // Users, catalog cells and maps pages.
  env.admin.db = fDb.get();
  env.admin.users = fuser.get();
  env.admin.console = fConsole;
  env.admin.mapDir = frundir + "DozivoToPu";
  env.admin.postLoop = [this](std::function<void()> fn) { return fMainform && fMainform->postTask(std::move(fn)); };
  // Browsers' live sockets: a viewer of the channel's stream like any other.
  env.attachLive = [this](const std::string& vdid, uint8_t stream, std::shared_ptr<tLiveViewerConn> viewer) {
    auto port = fDeviceMan ? fDeviceMan->getnatportbystring(vdid) : nullptr;
    if (!port) return false;
    tGUID guid{};
    int32_t channel = 0;
    if (!parseVDID(vdid, guid, channel)) return false;
    tRemoteCtrl cmd{};
    cmd.ftype = DVM_VedioOut;
    cmd.fguid = guid;
    cmd.fport = channel;
    cmd.fdata = stream;
    return port->NatDeviceAddClientres(cmd, std::move(viewer));
  };
  wallWebEnv(env.wall);
  fWeb = std::make_unique<dozivo::web::tWebServer>(std::move(env));
  // ... and the console's sessions with their live views.
  if (fuser) fwebRightsSub = fuser->subscribeRights([web = fWeb.get()](const tRightsChange&) { web->rightsChanged(); });
  fWeb->startConsole();
}

// The console's TV-wall view: the wall's snapshot with camera names and
// states from the device tree, and a station's commands queued to the wall
// (the TV wall is created in the first stage, before the console serves).
void tApp::wallWebEnv(dozivo::web::tWallEnv& w) {
  w.view = [this] {
    dozivo::web::tWebWall v;
    if (!fTvWall) return v;
    const tWallSnapshot s = fTvWall->snapshot();
    v.present = true;
    v.rows = s.rows;
    v.cols = s.cols;
    v.screens.assign(s.screens.begin(), s.screens.end());
    for (const auto& o : s.outputs) {
      dozivo::web::tWebWallOut out{o.number, o.vdid, {}, -1, o.server, o.lowerIndex};
      if (!o.server.empty() && fDeviceMan) {
        // A lower server by the name it reported.
        tGUID g;
        selfStringToGUID(o.server, g);
        if (auto n = fDeviceMan->findchild(g)) {
          const tNvsInfo info = n->NvsInfo();
          const std::string name = gbkToUtf8(fieldText(info.fname, sizeof info.fname));
          if (!name.empty()) out.server = name;
        }
      }
      if (auto p = o.vdid.empty() || !fDeviceMan ? nullptr : fDeviceMan->getnatportbystring(o.vdid)) {
        const tRDNatDevPort d = p->getRDNatDevPort();
        out.camera = gbkToUtf8(fieldText(d.fDevName, sizeof d.fDevName));
        out.online = d.flost == 0 ? 1 : 0;
      }
      v.outputs.push_back(std::move(out));
    }
    for (const auto& c : s.scenes) v.scenes.push_back({c.id, c.name, c.windows});
    for (const auto& c : s.wallScenes) v.wallScenes.push_back({c.id, c.name, c.windows});
    return v;
  };
  w.cameras = [this] {
    std::vector<dozivo::web::tWebCamera> cams;
    if (!fDeviceMan) return cams;
    forEachNvs(*fDeviceMan->nodes(), [&](const tNatNvs& nvs) {
      for (const auto& dev : nvs.tree()->devs)
        for (size_t i = 0; i < dev->getportcount() && cams.size() < dozivo::web::kMaxWallCameras; ++i)
          if (auto p = dev->readportbyidx(i)) {
            const tRDNatDevPort d = p->getRDNatDevPort();
            cams.push_back(
                {makeVDID(dev->guid(), d.fport), gbkToUtf8(fieldText(d.fDevName, sizeof d.fDevName)), d.flost == 0});
          }
    });
    return cams;
  };
  // As a station's command; replies (none for these) would go nowhere.
  w.command = [this](const tRemoteCtrl& cmd, std::vector<uint8_t> payload) {
    return fTvWall && fTvWall->command(cmd, payload.data(), payload.size(), 0);
  };
}

// The viewing page on the settings row's web port, when enabled there.
void tApp::startWebPage() {
  if (!fWeb || fNvsInfo.fwebenable == 0) return;
  fWeb->startViewPage(static_cast<uint16_t>(fNvsInfo.fwebport & 0xFFFF), fNvsInfo.fServerport,
                      frundir + std::string(dozivo::web::kViewControlFile));
}

// Second stage: the linkage control server on ListenPort, driving decoder 0
// of the TV wall and the device layer.
void tApp::startLinkage() {
  const tLinkageConfig& lc = config().linkage;
  if (lc.ListenPort == 0) {
    AddLogText("linkage server: ListenPort = 0, not started");
    return;
  }
  linkage::tListenSetup s;
  s.port = uint16_t(lc.ListenPort);
  s.bind = lc.LinkageBind;
  s.allow = lc.LinkageAllow;
  s.idleSeconds = lc.LinkageIdleSeconds;
  s.messageSeconds = lc.LinkageMessageSeconds;
  s.msIp = lc.MSIP;
  s.msPort = lc.MSPort.empty() ? 0 : uint16_t(std::atoi(lc.MSPort.c_str()));
  linkage::tLinkageHost& h = s.host;
  linkage::bindDevices(h, *fDeviceMan);
  h.rtspHost = fdefhost();
  h.rtspPort = fclientinfo.frtspport;
  h.amsIpMap = lc.AMSIPMap;
  h.amsPortMap = lc.AMSPortMap;
  h.pixX = config().tvwall.PIX_X;
  h.pixY = config().tvwall.PIX_Y;
  h.now = [] { return nowDateTime(); };
  h.hasWall = [] { return false; };
  if (fTvWall) {
    fWallLink = std::make_unique<tWallLinkage>(*fTvWall, h.pixX, h.pixY);
    tWallLinkage* w = fWallLink.get();
    h.hasWall = [w] { return w->hasDecoder(); };
    h.wallInput = [w](int win, int input) { return w->setInput(win, input); };
    h.wallShow = [w](int win, const std::string& vdid) {
      tWallChannel ch;
      if (!parseVDID(vdid, ch.dev, ch.port)) return false;
      ch.vdid = vdid;
      return w->show(win, ch);
    };
    h.monitorList = [w] { return w->monitorList(); };
    h.wallSize = [w](int win, int cols, int rows) { return w->setSize(win, cols, rows); };
    h.wallWindows = [w] {
      std::vector<linkage::tWallWindow> out;
      for (const auto& x : w->windows()) out.push_back({x.source, x.spanX, x.spanY, x.vdid});
      return out;
    };
    h.dlpMode = [w](int region, int mode) { return w->dlpMode(region, mode); };
  }
  auto server = std::make_shared<linkage::tListenServer>(fIOCPworker->context(), std::move(s));
  if (!server->start()) return;
  server->factive = true;
  fLinkageLive.store(std::move(server));
}

std::vector<dozivo::web::tMetric> tApp::metrics() const {
  using dozivo::web::tMetric;
  double up = 0, down = 0, streams = 0, framesIn = 0, framesDropped = 0;
  std::array<double, tLiveViewerConn::kKinds> byKind{};
  if (fDeviceMan) {
    for (const auto& n : *fDeviceMan->nodes()) (n->flogined ? up : down) += 1;
    // Streams of every NVS, also those reached through cascaded servers.
    forEachNvs(*fDeviceMan->nodes(), [&](const tNatNvs& nvs) {
      for (const auto& dev : nvs.tree()->devs)
        for (size_t i = 0; i < dev->getportcount(); ++i) {
          auto port = dev->readportbyidx(i);
          for (uint8_t kind : {uint8_t(0), uint8_t(1)}) {
            auto ls = port ? port->liveStream(kind) : nullptr;
            if (!ls) continue;
            const auto k = ls->viewersByKind();
            size_t v = 0;
            for (size_t j = 0; j < k.size(); ++j) {
              byKind[j] += double(k[j]);
              v += k[j];
            }
            if (v) streams += 1;
            framesIn += double(ls->fframesIn.load());
            framesDropped += double(ls->fframesDropped.load());
          }
        }
    });
  }
  // fSip is made in init, before the console starts, and kept to the end.
  double sipUp = 0, sipDown = 0;
  if (fSip)
    for (const auto& st : fSip->states()) (st.registered ? sipUp : sipDown) += 1;
  return {
      {"dozivo_downstream_nodes",
       "Configured downstream nodes by link state.",
       "gauge",
       {{"state=\"up\"", up}, {"state=\"down\"", down}}},
      {"dozivo_sip_platforms",
       "Superior SIP platforms by registration state.",
       "gauge",
       {{"state=\"registered\"", sipUp}, {"state=\"unregistered\"", sipDown}}},
      {"dozivo_sip_media_sessions",
       "SIP media sessions streaming to superior platforms.",
       "gauge",
       {{"", fSipMedia ? double(fSipMedia->activeCount()) : 0.0}}},
      {"dozivo_live_streams_running", "Live streams with at least one viewer.", "gauge", {{"", streams}}},
      {"dozivo_live_viewers",
       "Viewers of live streams by kind.",
       "gauge",
       {{"kind=\"framed\"", byKind[0]},
        {"kind=\"rtsp\"", byKind[1]},
        {"kind=\"sip\"", byKind[2]},
        {"kind=\"decoder\"", byKind[3]},
        {"kind=\"web\"", byKind[4]}}},
      {"dozivo_live_frames_sent_total",
       "Frames sent to live viewers.",
       "counter",
       {{"", double(liveSendCounters().framesSent.load(std::memory_order_relaxed))}}},
      {"dozivo_live_bytes_sent_total",
       "Bytes of the frames sent to live viewers.",
       "counter",
       {{"", double(liveSendCounters().bytesSent.load(std::memory_order_relaxed))}}},
      {"dozivo_live_sends_refused_total",
       "Sends to live viewers their connection refused (queue full or gone).",
       "counter",
       {{"", double(liveSendCounters().refused.load(std::memory_order_relaxed))}}},
      {"dozivo_live_frames_received_total",
       "Frames received from downstream for live streams.",
       "counter",
       {{"", framesIn}}},
      {"dozivo_live_frames_dropped_total",
       "Frames dropped as too short to carry media.",
       "counter",
       {{"", framesDropped}}},
  };
}

void tApp::addsyslog(const tGUID& node, uint8_t devkind, int /*port: not stored*/, int code, uint8_t logkind) {
  auto rec = std::make_unique<tVDDevRecord>();
  rec->fguid = node;
  rec->ftime = nowDateTime();
  rec->fdevtype = devkind;
  rec->fctrltype = static_cast<int16_t>(code);
  rec->flogtype = logkind;
  AddDbLog(std::move(rec));
}

// The application worker: a one-second beat on the shutdown event. It
// supervises the downstream command links; the SIP cascade's keep-alive
// joins the beat (first after 21 s, then every 20 s) when that module is
// part of the build.
void tApp::startWorkerThread() {
  fhWorkerThread = std::thread([this] { workerLoop(); });
}

void tApp::workerLoop() {
  tKeepAliveBeat beat;
  beat.period = config().sip.SipKeepAliveSeconds;
  while (!fhShutdownEvent.waitFor(1000)) {
    if (fDeviceMan) fDeviceMan->checkLinks();
    if (beat.tick() && fSip) fSip->SipAlive();
  }
}

void tApp::Destroy() {
  if (fdestroyed) return;
  fdestroyed = true;

  // Step 0: flags cleared, shutdown signalled, the waiting period ended.
  factive = false;
  if (fNetServer) fNetServer->factive = false;
  fhShutdownEvent.set();
  fsecondStageDone = true;  // a stage still queued on the loop does nothing now
  {
    std::lock_guard lk(fwaitMu);
    fwaitStop = true;
  }
  fwaitCv.notify_all();
  if (fwaitThread.joinable()) fwaitThread.join();

  fservices.stop();

  // Always: flush and close the log, then the database.
  AddLogText("gLogRecord.Free");
  AddLogText("gClientDb.Free");
  if (fLogRecord) fLogRecord->Destroy();
  try {
    fDb.reset();
  } catch (...) {
  }
  fIOCPworker.reset();
  factive = false;
  if (gAppBase == this) gAppBase = nullptr;
}
