// The application object: the composition root. It owns every long-lived
// service of the process and the modules of this build, and is known by
// none of them: a module registers its services, ports and row kinds
// (ports/Module.h) and reaches the process through tProcess. Its life cycle
// is one ordered list of services (core/ServiceList.h): the first start-up
// stage (init, start), the second stage on the message loop, and the
// shut-down in the specified order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/ClientModule.h"
#include "core/AppBase.h"
#include "core/DbRows.h"
#include "core/ServiceList.h"
#include "core/wire/NvsRecords.h"
#include "devices/NodeAdmin.h"
#include "devices/VdNode.h"
#include "gb28181/GbDevModule.h"
#include "gb28181/GbModule.h"
#include "linkage/LinkageModule.h"
#include "ports/ConsoleWake.h"
#include "ports/Module.h"
#include "ports/ProcessPort.h"
#include "rtsp/RtspModule.h"
#include "sip/SipModule.h"
#include "sources/CamSourcesModule.h"
#include "tvwall/TvWallModule.h"
#include "web/WebModule.h"

class tClientDb;
class tuser;
class tDeviceMan;
class TIOClientMem;
class tIOCPworker;
class tConsoleModel;
// The Dozivo.ini blocks of this build, in printing order: the device
// layer's, then each module's.
tConfigSchema configSchema();

// The app itself offers the console the process's part (exit, the second
// stage, the counters) and the node edits what they need of the running
// server.
class tApp : public tAppBase, private dozivo::ports::tProcessPort, private tNodeAdminHost {
 public:
  tApp();
  ~tApp() override;
  tApp(const tApp&) = delete;
  tApp& operator=(const tApp&) = delete;

  // The message loop and the console model belong to main and outlive the
  // application object, so the shut-down's lines still reach the console.
  bool Create(const std::string& rundir, tConfig cfg, tMessageLoop* loop, tConsoleModel* console);
  // First stage: the objects services need, then the services start.
  bool init();
  bool start();
  void Destroy();

  void addsyslog(const tGUID& node, uint8_t devkind, int port, int code, uint8_t logkind);
  const tGUID& getLocalGuid() const { return fNvsInfo.fguid; }

  // The Dozivo.ini this process was started with: read again to tell what
  // waits for a restart.
  void setConfigFile(std::string path) { fconfigFile = std::move(path); }
  // What the console hands over across a restart (from the image before
  // this one, at start; for the next one, after Destroy).
  void setHandover(std::string blob) {
    std::lock_guard lk(fhandoverMu);
    fhandover = std::move(blob);
  }
  std::string nextHandover() {
    std::lock_guard lk(fhandoverMu);
    return std::exchange(fnextHandover, {});
  }
  // The stop under way was asked for as a restart.
  bool restartRequested() const { return frestart.load(); }

  // The life-cycle plan (names in order), for the log and tests.
  const tServiceList& services() const { return fservices; }

 private:
  class tProcessView;
  std::unique_ptr<dozivo::tProcess> makeProcessView();

  void addServices();
  tDevEnv devEnv();
  bool initDev();
  void addDeviceRow(const tNatLogin& row);
  void startWorkerThread();
  void workerLoop();
  void armSecondStage();
  // Second start-up stage: runs once on the message loop, after the waiting
  // period or as soon as every downstream tree is loaded.
  void runSecondStage(const char* why);

  // tProcessPort (the web module's io thread, stage() any thread).
  void exit() override;
  void restart() override;
  bool restarting() const override { return frestart.load(); }
  std::vector<std::string> pendingRestart() override;
  void keepForRestart(std::string blob) override;
  std::string takeHandover() override;
  dozivo::ports::tStageState stage() const override;
  bool runStage() override;
  bool startServices() override;
  bool nodeJoined() override;
  std::vector<tMetric> metrics() const override;
  // tNodeAdminHost (the web module's worker thread).
  bool serving() const override;
  bool waitsForNode() const override;
  void nodeRetired(std::shared_ptr<tNatNvsNodebase> node) override;

  tConsoleModel* fConsole = nullptr;  // operator console model (message-loop thread), owned by main
  tServiceList fservices;

  tNvsInfo fNvsInfo{};              // this server's own description; fguid is the local GUID
  tclientinfo fclientinfo{};        // the settings row (SysTb)
  std::vector<tNatLogin> fdevRows;  // VDDev rows in table order
  std::map<tGUID, tNvsInfo> fNatNvsInfoMap;
  std::map<tGUID, std::vector<tNatDevInfo>> fNatDevInfomap;
  std::map<tGUID, std::vector<tRDNatDevPort>> fNatDevPortmap;

  // Services. The device layer keeps plain pointers to the database, the
  // pool, the worker pool and the three maps above (tDevEnv): they are safe
  // because the device manager is created after them and destroyed before
  // them (Destroy releases it first), and the maps are not changed after
  // initDev.
  std::unique_ptr<tClientDb> fDb;
  std::unique_ptr<tIOCPworker> fIOCPworker;
  std::unique_ptr<TIOClientMem> fIOClientMem;
  std::unique_ptr<tDeviceMan> fDeviceMan;
  std::unique_ptr<tuser> fuser;

  // The modules of this build, in registration order; the process as they
  // see it, and what they offer each other.
  std::unique_ptr<dozivo::tProcess> fprocess;
  dozivo::tPortDirectory fports;
  std::vector<dozivo::tRowHandler> frowHandlers;
  std::vector<std::function<void()>> feverySecond;
  std::vector<std::function<std::vector<tMetric>()>> fmetricSources;
  std::unique_ptr<dozivo::tClientModule> fclient;
  std::unique_ptr<dozivo::tRtspModule> frtsp;
  std::unique_ptr<dozivo::tTvWallModule> ftvwall;
  std::unique_ptr<dozivo::tSipModule> fsip;
  std::unique_ptr<dozivo::tGbModule> fgb;
  std::unique_ptr<dozivo::tLinkageModule> flinkage;
  std::unique_ptr<dozivo::tCamSourcesModule> fcams;
  std::unique_ptr<dozivo::tGbDevModule> fgbdev;
  std::unique_ptr<dozivo::tWebModule> fweb;
  std::thread fhWorkerThread;

  std::string fconfigFile;
  std::atomic<bool> frestart{false};
  // Set once initDev has read the settings row (fclientinfo is not written
  // afterwards): what waits for a restart is known from then on.
  std::atomic<bool> fsettingsRead{false};
  std::mutex fhandoverMu;
  std::string fhandover, fnextHandover;  // guarded by fhandoverMu

  std::atomic<bool> fsecondStageDone{false};
  // The waiting panel's state (dozivo::ports::tStageState), read by the web
  // module's io thread.
  std::atomic<int> fstageState{0};
  bool fdestroyed = false;
  std::mutex fwaitMu;
  std::condition_variable fwaitCv;
  bool fwaitStop = false;
  // The second stage never runs before start() has finished: an early
  // trigger (every tree restored at once) is kept and posted by start().
  bool fstartDone = false;              // guarded by fwaitMu
  const char* fstagePending = nullptr;  // guarded by fwaitMu
  std::thread fwaitThread;
};
