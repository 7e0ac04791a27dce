// Life cycle of the application object: the first start-up stage, the
// worker thread, and the orderly shut-down. Services whose modules are not
// part of this build are simply absent (their members stay empty).
#include "core/App.h"

#include <cstring>
#include <exception>

#include "app/Placeholders.h"
#include "client/NetServer.h"
#include <boost/asio/post.hpp>

#include "console/ConsoleModel.h"
#include "core/ClientDb.h"
#include "core/Gbk.h"
#include "devices/DeviceMan.h"
#include "medialib/VDTSEnpackM.h"
#include "devices/PoolLink.h"
#include "core/LogRecord.h"
#include "core/UserMan.h"
#include "net/IOCPSvr.h"
#include "net/IOClientMem.h"
#include "core/MessageLoop.h"
#include "core/VDHelpers.h"
#include "rtsp/RtspTcpAttachment.h"

tApp* gApp = nullptr;

tApp::tApp() = default;

tApp::~tApp() {
  Destroy();
  if (gApp == this) gApp = nullptr;
}

bool tApp::Create(const std::string& rundir, const tIniConfig& cfg) {
  frundir = rundir;
  if (!frundir.empty() && frundir.back() != '/') frundir += '/';
  factive = false;
  fInitMediaOver = false;
  applyIni(cfg);
  fLogRecord = std::make_unique<tLogRecord>();
  fLogRecord->Create(frundir, "DozivoLog.txt");
  flocalport = 20000;
  frtsptcpPort = fRtspTcpPort;
  gAppBase = this;
  gApp = this;
  return true;
}

namespace {
// What the device layer reaches of this process.
tDevEnv makeDevEnv(tApp& app) {
  tDevEnv e;
  e.db = app.fDb.get();
  e.self = &app.fNvsInfo;
  e.hascell = app.fhascell;
  e.rundir = app.frundir;
  e.nvsInfoMap = &app.fNatNvsInfoMap;
  e.devInfoMap = &app.fNatDevInfomap;
  e.devPortMap = &app.fNatDevPortmap;
  TIOClientMem* pool = app.fIOClientMem.get();
  e.makeLink = [pool](tNatNvsNodebase& n) -> std::unique_ptr<tNodeLink> {
    if (!pool) return nullptr;
    return std::make_unique<tPoolLink>(*pool, n);
  };
  e.post = [&app](uint32_t code, int64_t w, std::any payload) {
    return app.fMainform && app.fMainform->post(code, w, std::move(payload));
  };
  e.notify = [&app](std::string text) {
    tConsoleModel* c = app.fConsole;
    if (!(app.fMainform && c && app.fMainform->postTask([c, t = text]() mutable { c->notify(std::move(t)); })))
      app.AddLogText(text, true);
  };
  e.sendTo = sendToConn;
  e.broadcast = [&app](const uint8_t* data, size_t n) {
    if (app.fNetServer) app.fNetServer->MuilSendData(data, n);
  };
  e.now = [] { return nowDateTime(); };
  e.relayTtlMs = app.fRelayTimeout * 1000;
  e.ptzRelayTtlMs = app.fPtzRelayTimeout * 1000;
  e.sipCount = [&app] { return app.SipServerCount; };
  e.mayReadSecrets = [&app](tConnRef c) { return app.fNetServer && app.fNetServer->mayReadSecrets(tIOHandle{c}); };
  // Live video: video connections from the pool; thread-mode sends run as
  // tasks on the worker pool.
  e.pool = pool;
  e.muiThreadSend = app.fMuiThreadSend == 1;
  tIOCPworker* worker = app.fIOCPworker.get();
  if (worker)
    e.runTask = [worker](std::function<void()> t) { boost::asio::post(worker->context(), std::move(t)); };
  return e;
}
}  // namespace

bool tApp::init() {
  fDb = std::make_unique<tClientDb>(frundir + tClientDb::kFileName, utf8ToGbk(fdefhost));
  // System log records go to the database on the log writer's thread.
  tClientDb* db = fDb.get();
  fLogRecord->setDbSink([db](const std::vector<tVDDevRecord>& recs) { db->insertSystemLogs(recs); });
  // The worker pool exists before the outgoing pool that runs on it; its
  // threads start with the services in start().
  fIOCPworker = std::make_unique<tIOCPworker>(f_nThreads);
  fIOClientMem = std::make_unique<TIOClientMem>(*fIOCPworker);
  fIOClientMem->setConnectRetryMs(fConnectRetrySeconds * 1000);
  fDeviceMan = std::make_unique<tDeviceMan>(makeDevEnv(*this));
  if (fpushstream == 1) {
    // TS push needs the packer from <run directory>/VDDecode/: say at start
    // whether it is there, not at the first decoder output.
    const std::string lib = dozivo::media::tVDTSEnpackM::LibraryPath(frundir);
    dozivo::media::tVDTSEnpackM probe(lib);
    AddLogText(probe.available() ? "TS packer loaded: " + lib : "TS packer unavailable: " + probe.loadError(), true);
  }
  if (fConsole && fMainform)
    fConsole->attachDevices(*fMainform, *fDeviceMan, [this] { runSecondStage("every tree loaded"); });
  return true;
}

bool tApp::start() {
  fuser = std::make_unique<tuser>(*fDb, utf8ToGbk(fDefaultPassword));
  fIOClientMem->Start();
  fIOCPworker->start();
  AddLogText("completion workers: " + std::to_string(fIOCPworker->threadCount()));
  initSipUp();
  initDev();
  createNetServer();
  factive = true;
  fhWorkerThread = std::thread([this] { workerLoop(); });
  armSecondStage();
  return true;
}

// The waiting period of the second stage: at most fWaitSeconds, ended early
// by the load check (runSecondStage runs once, whoever comes first).
void tApp::armSecondStage() {
  const char* pending = nullptr;
  {
    std::lock_guard lk(fwaitMu);
    fstartDone = true;
    pending = fstagePending;
  }
  if (!fDeviceMan || fDeviceMan->getcount() == 0) {
    AddLogText("no downstream node configured: second start-up stage not run");
    return;
  }
  if (pending && fMainform) fMainform->postTask([this, pending] { runSecondStage(pending); });
  fwaitThread = std::thread([this] {
    std::unique_lock lk(fwaitMu);
    if (fwaitCv.wait_for(lk, std::chrono::seconds(fWaitSeconds), [this] { return fwaitStop; })) return;
    lk.unlock();
    if (fMainform) fMainform->postTask([this] { runSecondStage("waiting period over"); });
  });
}

void tApp::runSecondStage(const char* why) {
  {
    std::lock_guard lk(fwaitMu);
    if (!fstartDone) {
      if (!fstagePending) fstagePending = why;
      return;
    }
  }
  if (fsecondStageDone.exchange(true)) return;
  AddLogText(std::string("second start-up stage: ") + why);
  waitfromtimeout();
}

bool tApp::initSipUp() {
  SipServerLs = fDb->GetSipServer();
  SipServerCount = static_cast<int32_t>(SipServerLs.size());
  return true;
}

bool tApp::initDev() {
  fDb->GetTVWallOutputLinkdev();  // read as the start-up does; its rows are not kept
  tLoadedConfig cfg = LoadConfig(*fDb);
  fdevRows = std::move(cfg.devs);
  if (cfg.hasclientinfo) fclientinfo = cfg.fclientinfo;
  fNatNvsInfoMap = std::move(cfg.fNatNvsInfoMap);
  fNatDevInfomap = std::move(cfg.fNatDevInfomap);
  fNatDevPortmap = std::move(cfg.fNatDevPortmap);
  initNvs();

  fNvsInfo = tNvsInfo{};
  fNvsInfo.fguid = fclientinfo.fguid;
  fNvsInfo.falarmrecord = static_cast<uint16_t>(fdevRows.size() & 0xFFFF);
  fNvsInfo.fnodetype = 8;  // ndNatNvsnode
  fNvsInfo.fwebenable = static_cast<uint8_t>(fclientinfo.fRealNum & 0xFF);
  fNvsInfo.fwebport = fclientinfo.fPlayNum;
  fNvsInfo.fServerport = fclientinfo.fserverport;
  fNvsInfo.frtspenable = fclientinfo.frtspenable;
  fNvsInfo.frtspport = fclientinfo.frtspport;
  fNvsInfo.fhascell = fhascell;
  setFieldText(fNvsInfo.fname, sizeof fNvsInfo.fname, fclientinfo.fcapdir);
  if (!fdevRows.empty()) fNvsInfo.fhasNatDecode = 1;

  AddLogText("configuration loaded: " + std::to_string(fdevRows.size()) + " device rows, " +
                 std::to_string(SipServerLs.size()) + " SIP platforms, " + std::to_string(fNatNvsInfoMap.size()) +
                 " stored NVS trees, server \"" + gbkToUtf8(fieldText(fNvsInfo.fname, sizeof fNvsInfo.fname)) +
                 "\" " + selfGUIDToString(fNvsInfo.fguid),
             true);

  for (const tNatLogin& row : fdevRows) addDeviceRow(row);
  return !fdevRows.empty();
}

// One VDDev row: a decoder (devtype >= 100) or a downstream node.
void tApp::addDeviceRow(const tNatLogin& row) {
  const std::string name = gbkToUtf8(fieldText(row.DevName, sizeof row.DevName));
  if (row.devtype >= 100) {
    AddLogText("decoder \"" + name + "\" (type " + std::to_string(row.devtype - 100) +
               "): decoder outputs are not part of this build");
    return;
  }
  AddLogText("downstream node \"" + name + "\" " + fieldText(row.sip, sizeof row.sip) + ":" +
             std::to_string(row.port));
  if (fDeviceMan) fDeviceMan->addNvsNode(row);
}

// The three maps are filled by the loader above (descriptions by NVS GUID,
// devices by NVS GUID, channels by device GUID, in table order).
void tApp::initNvs() {}

// The client service: created with the services, listening only from the
// second start-up stage on.
void tApp::createNetServer() {
  tNetServerConfig c;
  c.port = fclientinfo.fserverport;
  c.rtspPort = fclientinfo.frtspport;
  c.rtspEnable = fclientinfo.frtspenable;
  c.rtspTcpPort = uint32_t(frtsptcpPort);
  c.requireLogin = fRequireLogin;
  c.phoneLogin = fPhoneLogin;
  c.mapDir = frundir + "DozivoToPu";
  tNetServerHooks h;
  h.RemoteLogin = [this](std::string_view u, std::string_view p) { return fuser ? fuser->RemoteLogin(u, p) : -1; };
  h.getright = [this](int32_t g, tRightsText& out) {
    char buf[cnRightsLen];
    if (!fuser || !fuser->getright(buf, g)) return false;
    std::memcpy(out.data(), buf, out.size());
    return true;
  };
  h.nvsInfo = [this] { return fNvsInfo; };
  h.getmaps = [this] {
    std::vector<std::string> names;
    fDb->getmaps(names);
    return names;
  };
  wireNetServerHooks(h);
  fNetServer = std::make_unique<tNetServer>(*fIOCPworker, std::move(c), std::move(h));
  fIOCPSvr = fNetServer->IOCPSvr();
  fIOCPSvrTCP = fNetServer->IOCPSvrTCP();
  // Every RTSP-over-TCP connection gets its handler: live channels by VDID
  // or SIP id, interleaved or over UDP from the pool.
  if (fIOCPSvrTCP) {
    fIOCPSvrTCP->setPortSlotCount(size_t(fRtspTcpSlots));
    // Players are told the same time-out the idle check applies.
    fIOCPSvrTCP->setIdleSeconds(uint32_t(fRtspIdleSeconds));
    tRtspLiveEnv env;
    env.listener = fIOCPSvrTCP;
    env.pool = fIOClientMem.get();
    env.devices = fDeviceMan.get();
    env.hostAddress = [this] { return fdefhost; };
    env.params.flocalportBase = fRtspUdpPortBase;
    env.params.fcheckChannels = true;
    env.params.fsessionTimeout = uint32_t(fRtspIdleSeconds);
    fIOCPSvrTCP->setRtspFactory(tRtspTcpAttachment::factory(std::move(env)));
  }
}

// The RTSP-over-TCP listener opens with the decoder outputs; with
// RtspTcpAlways (the default) it opens in any case, since players expect it.
void tApp::startRtspTcp() {
  if (!fNetServer || !fIOCPSvrTCP) return;
  if (!fRtspTcpAlways) {
    AddLogText("RTSP over TCP opens with the decoder outputs (RtspTcpAlways = 0): not opened");
    return;
  }
  fIOCPSvrTCP->frtspenable = 1;
  fNetServer->rtspstart();
}

// The device manager's side of the client service.
void tApp::wireNetServerHooks(tNetServerHooks& h) {
  h.dealcallcmddata = [this](const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len,
                             tIOHandle conn) {
    if (fDeviceMan) fDeviceMan->dealcallcmddata(cmd, data, offset, len, conn.value);
  };
  h.getnatinfoWEB = [this](const tRemoteCtrl& cmd) {
    return fDeviceMan ? fDeviceMan->getnatinfoWEB(cmd) : std::vector<uint8_t>{};
  };
}

bool tApp::startNat() {
  if (fNetServer) {
    fNetServer->start();
    fNetServer->factive = true;
  }
  return true;
}

// Second start-up stage (message loop). Steps whose services are not part
// of this build are skipped with a log line.
void tApp::waitfromtimeout() {
  if (!fDeviceMan) return;
  fDeviceMan->initcell();
  auto root = fDeviceMan->PlatCellRoot();
  auto cell = root ? root->getcell() : nullptr;
  if (!cell || cell->fSubCells.empty()) fNvsInfo.fhascell = 1;
  AddLogText("data over", true);
  AddLogText("SIP cascade is not part of this build: no cascade client started");
  fDeviceMan->loadsipId();
  AddLogText("VD-ID to SIP-ID assignments loaded: " + std::to_string(fDeviceMan->sipMapCount()));
  startNat();
  AddLogText("decoders are not part of this build: decoder start skipped");
  startRtspTcp();
  fDeviceMan->floadover = true;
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

// Keep-alive beat: the first after 21 s, then every 20 s.
void tApp::workerLoop() {
  tKeepAliveBeat beat;
  while (!fhShutdownEvent.waitFor(1000)) {
    if (beat.tick() && fonSipKeepAlive) {
      try {
        fonSipKeepAlive();
      } catch (const std::exception& e) {
        AddLogText(std::string("keep-alive failed: ") + e.what());
      }
    }
  }
}

namespace {
// One shut-down step: announced, run, and a failure logged without ending
// the sequence (the log flush and the database close always run).
template <class F>
void step(tApp& app, const char* text, F&& f) {
  app.AddLogText(text, true);
  try {
    f();
  } catch (const std::exception& e) {
    app.AddLogText(std::string("shut-down step failed: ") + e.what());
  } catch (...) {
    app.AddLogText("shut-down step failed");
  }
}
}  // namespace

void tApp::Destroy() {
  if (fdestroyed) return;
  fdestroyed = true;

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

  step(*this, "正在退出系统服务，请等待....", [&] {
    if (fhWorkerThread.joinable()) fhWorkerThread.join();
    fSystemStatus.reset();
    fRDWinStatus = nullptr;
  });
  step(*this, "正在退出向上网络服务，请等待....", [&] {
    if (fNetServer) fNetServer->stop();
  });
  step(*this, "正在退出系统联动服务，请等待....", [&] {});
  step(*this, "正在退出向下网络服务，请等待....", [&] {
    // Events still queued for the console are handled now; no handler runs
    // after this, so the device tree may go.
    if (fMainform) fMainform->stop();
    if (fDeviceMan) fDeviceMan->stop();
    if (fIOClientMem) fIOClientMem->Stop();
    if (fIOCPworker) fIOCPworker->stop();
  });
  step(*this, "正在退出WEB服务，请等待....", [&] {
    AddLogText("gWebServer.Free");
    fWebServer.reset();
  });
  step(*this, "正在释放资源，请等待....", [&] {
    fTVSences = nullptr;
    AddLogText("gIOClientMem.Free");
    AddLogText("gNatNvsMem.Free");
    fDeviceMan.reset();
    fIOClientMem.reset();
    AddLogText("gNetServer.Free");
    fNetServer.reset();
    fIOCPSvr = nullptr;
    fIOCPSvrTCP = nullptr;
    AddLogText("gListenServer.Free");
    fListenServer.reset();
    AddLogText("gDecodeMem.Free");
    AddLogText("gLogRecord.Free");
    fuser.reset();
    AddLogText("gClientDb.Free");
  });
  // Always: flush and close the log, then the database.
  if (fLogRecord) fLogRecord->Destroy();
  try {
    fDb.reset();
  } catch (...) {
  }
  fIOCPworker.reset();
  fVDEncode.reset();
  factive = false;
}
