// Life cycle of the application object. The order of record of the
// services is kServicePlan; the modules of this build are made in the
// constructor and register in addServices().
#include "app/App.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "app/LoadConfig.h"
#include "console/ConsoleModel.h"
#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/Gbk.h"
#include "core/LogRecord.h"
#include "core/LogText.h"
#include "core/MessageLoop.h"
#include "core/UserMan.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/LogRecords.h"
#include "core/wire/NvsRecords.h"
#include "core/wire/TvWallRecords.h"
#include "devices/DeviceConfig.h"
#include "devices/DeviceMan.h"
#include "devices/LiveAttach.h"
#include "devices/PoolLink.h"
#include "net/IOClientMem.h"

tApp::tApp()
    : fservices(stopStepTexts(),
                [this](const std::string& line, bool show) {
                  AddLogText(line, show, line.starts_with("shut-down of ") ? tLogLevel::Error : tLogLevel::Info);
                }),
      fprocess(makeProcessView()),
      fclient(std::make_unique<dozivo::tClientModule>()),
      frtsp(std::make_unique<dozivo::tRtspModule>()),
      ftvwall(std::make_unique<dozivo::tTvWallModule>()),
      fsip(std::make_unique<dozivo::tSipModule>()),
      fgb(std::make_unique<dozivo::tGbModule>()),
      flinkage(std::make_unique<dozivo::tLinkageModule>()),
      fcams(std::make_unique<dozivo::tCamSourcesModule>()),
      fgbdev(std::make_unique<dozivo::tGbDevModule>()),
      fweb(std::make_unique<dozivo::tWebModule>()) {}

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
  const tAppConfig& a = config().app;
  const std::optional<tLogLevel> level = parseLogLevel(a.LogLevel);
  fLogRecord->setLevel(level.value_or(tLogLevel::Info));
  fLogRecord->Create(frundir, "DozivoLog.txt", uint64_t(a.LogMaxMB) << 20, a.LogKeep);
  if (a.LogToStderr) fLogRecord->setEcho(stderr);
  gAppBase = this;
  if (!level)
    logWarn("LogLevel \"" + logEscape(a.LogLevel, 32) + "\" is not error, warn, info or debug; info is used", true);
  addServices();
  return true;
}

tConfigSchema configSchema() {
  using namespace dozivo;
  return {configBlock<tDeviceConfig>(),     tClientModule::configBlock(),     tRtspModule::configBlock(),
          tSipModule::configBlock(),        tGbModule::configBlock(),         tTvWallModule::configBlock(),
          tLinkageModule::configBlock(),    tCamSourcesModule::configBlock(), tGbDevModule::configBlock(),
          dozivo::tWebModule::configBlock()};
}

// The order of record of the process's services: the start order of each
// stage. The shut-down order is each service's steps and ranks.
const std::vector<std::string> kServicePlan = {
    // init(): objects that others need.
    "TS packer", "TV wall commands", "SIP objects", "linkage searches",
    // first stage
    "user manager", "web console", "connection pool", "completion workers", "SIP platforms", "devices",
    "camera sources", "GB devices", "TV wall", "client service", "worker thread",
    // second stage
    "catalog", "SIP cascade", "GB platforms", "SIP-id assignments", "client listener", "RTSP over TCP", "web page",
    "TV wall decoders", "devices loaded", "linkage server"};

// The modules of this build register their services, ports and row kinds;
// the application's own services follow. The database and the log recorder
// are closed last by Destroy itself (always, even after a failed step).
void tApp::addServices() {
  fservices.plan(kServicePlan);
  fports.offer<dozivo::ports::tProcessPort>(this);
  fports.offer<tNodeAdminHost>(this);
  dozivo::tModuleContext reg{*fprocess, fservices, fports, frowHandlers, feverySecond, fmetricSources};
  for (dozivo::tModule* m :
       std::initializer_list<dozivo::tModule*>{fclient.get(), frtsp.get(), ftvwall.get(), fsip.get(), fgb.get(),
                                               flinkage.get(), fcams.get(), fgbdev.get(), fweb.get()})
    m->registerIn(reg);

  fservices.add({"user manager",
                 tStage::Start,
                 [this] { fuser = std::make_unique<tuser>(*fDb, utf8ToGbk(config().app.DefaultPassword)); },
                 {{kStopRelease, 5, [this] { fuser.reset(); }}}});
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
  fservices.add({"worker thread", tStage::Start, [this] { startWorkerThread(); }, {{kStopSystem, 1, [this] {
                                                                                      if (fhWorkerThread.joinable())
                                                                                        fhWorkerThread.join();
                                                                                    }}}});
  fservices.add({"SIP-id assignments",
                 tStage::Second,
                 [this] {
                   fDeviceMan->loadsipId();
                   AddLogText("VD-ID to SIP-ID assignments loaded: " + std::to_string(fDeviceMan->sipMapCount()));
                 },
                 {}});
  fservices.add({"devices loaded", tStage::Second, [this] { fDeviceMan->floadover = true; }, {}});
}

// What the device layer reaches of this process.
tDevEnv tApp::devEnv() {
  tDevEnv e;
  e.db = fDb.get();
  e.self = &fNvsInfo;
  e.config = config().get<tDeviceConfig>();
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
  e.notify = [p = fprocess.get()](std::string text) { p->notify(std::move(text)); };
  e.sendTo = sendToConn;
  // The client service is created after the device manager: it sends
  // nothing before it exists or after its release step.
  e.broadcast = [c = fclient.get()](const uint8_t* data, size_t n) { c->broadcast(data, n); };
  e.mayReadSecrets = [c = fclient.get()](tConnRef conn) { return c->mayReadSecrets(tIOHandle{conn}); };
  e.now = [] { return nowDateTime(); };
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
  fIOClientMem->setConnectRetryMs(config().get<tDeviceConfig>().ConnectRetrySeconds * 1000);
  fDeviceMan = std::make_unique<tDeviceMan>(devEnv());
  if (fConsole && fMainform)
    fConsole->attachDevices(*fMainform, *fDeviceMan, [this] { runSecondStage("every tree loaded"); });
  // The modules' objects that others need (SIP requests and cascade, ...).
  fservices.start(tStage::Init);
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
    fstageState = int(dozivo::ports::tStageState::NoNode);
    logWarn("no downstream node configured: second start-up stage not run");
    return;
  }
  // Waiting only if the stage has not run meanwhile (an early trigger on the
  // loop may already have run it once fstartDone was set).
  int starting = int(dozivo::ports::tStageState::Starting);
  fstageState.compare_exchange_strong(starting, int(dozivo::ports::tStageState::Waiting));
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
  fstageState = int(dozivo::ports::tStageState::Done);
  AddLogText(std::string("second start-up stage: ") + why);
  fservices.start(tStage::Second);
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
  fNvsInfo.fhascell = config().get<tDeviceConfig>().hascell;
  setFieldText(fNvsInfo.fname, sizeof fNvsInfo.fname, fclientinfo.fcapdir);
  if (!fdevRows.empty()) fNvsInfo.fhasNatDecode = 1;
  fsettingsRead.store(true, std::memory_order_release);

  AddLogText("configuration loaded: " + std::to_string(fdevRows.size()) + " device rows, " +
                 std::to_string(fsip->platformCount()) + " SIP platforms, " + std::to_string(fNatNvsInfoMap.size()) +
                 " stored NVS trees, server \"" + gbkToUtf8(fieldText(fNvsInfo.fname, sizeof fNvsInfo.fname)) + "\" " +
                 selfGUIDToString(fNvsInfo.fguid),
             true);

  for (const tNatLogin& row : fdevRows) addDeviceRow(row);
  return !fdevRows.empty();
}

// One VDDev row: a module's row kind (a decoder, for instance), else a
// downstream node.
void tApp::addDeviceRow(const tNatLogin& row) {
  bool taken = false;
  for (const auto& h : frowHandlers) taken = h.take(row) || taken;
  if (taken) return;
  const std::string name = gbkToUtf8(fieldText(row.DevName, sizeof row.DevName));
  AddLogText("downstream node \"" + name + "\" " + fieldText(row.sip, sizeof row.sip) + ":" + std::to_string(row.port));
  fDeviceMan->addNvsNode(row);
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
  while (!fhShutdownEvent.waitFor(1000)) {
    if (fDeviceMan) fDeviceMan->checkLinks();
    for (const auto& f : feverySecond) f();
  }
}

void tApp::Destroy() {
  if (fdestroyed) return;
  fdestroyed = true;

  // Step 0: flags cleared, shutdown signalled, the waiting period ended.
  factive = false;
  fclient->quiesce();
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
