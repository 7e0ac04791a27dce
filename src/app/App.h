// The application object: the composition root. It owns every long-lived
// service of the process, knows every module, and is known by none of them
// (modules reach the process through the hooks and blocks it hands them).
// Its life cycle is one ordered list of services (ServiceList.h): the first
// start-up stage (init, start), the second stage on the message loop, and
// the shut-down in the specified order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ServiceList.h"
#include "core/AppBase.h"
#include "core/DbRows.h"
#include "core/wire/NvsRecords.h"
#include "devices/VdNode.h"
#include "sip/catalog/CatalogTree.h"

class tTvWallService;
class tWallPush;
class tWallLinkage;
namespace linkage {
class tListenServer;
}

class tClientDb;
class tuser;
class tDeviceMan;
class TIOClientMem;
class tIOCPworker;
class tNetServer;
class tIOCPSvrTCP;
class tConsoleModel;
namespace dozivo::sip {
class tSipCascade;
class tSipRequests;
class tSipMedia;
}  // namespace dozivo::sip
namespace dozivo::web {
class tWebServer;
struct tMetric;
struct tWebEnv;
struct tWallEnv;
}  // namespace dozivo::web
struct tNetServerHooks;

// The application worker's beat: one tick per second of the shutdown
// event's wait; fires on the (period + 1)th tick, then on every period-th.
struct tKeepAliveBeat {
  int period = 20;  // SipKeepAliveSeconds
  int counter = 0;
  bool tick() {
    bool fire = counter == period;
    if (fire) counter = 0;
    ++counter;
    return fire;
  }
};

class tApp : public tAppBase {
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

  // The life-cycle plan (names in order), for the log and tests.
  const tServiceList& services() const { return fservices; }

 private:
  void addServices();
  tDevEnv devEnv();
  bool initSipUp();
  bool initDev();
  void addDeviceRow(const tNatLogin& row);
  void createNetServer();
  void createTvWall();
  void wallWebEnv(dozivo::web::tWallEnv& w);
  void wireNetServerHooks(tNetServerHooks& h);
  void startWorkerThread();
  void workerLoop();
  void armSecondStage();
  // Second start-up stage: runs once on the message loop, after the waiting
  // period or as soon as every downstream tree is loaded.
  void runSecondStage(const char* why);
  void initCatalog();
  void Sipclientstart();
  bool startNat();
  void startRtspTcp();
  void startWebConsole();
  // The system settings pages' hooks (AppSettings.cpp).
  void wireSettingsPages(dozivo::web::tWebEnv& env);
  bool retireNode(const tGUID& rowGuid);
  void startWebPage();
  // Second stage: the linkage control server (ListenPort not 0).
  void startLinkage();
  // io thread of the web module: the counters that exist today.
  std::vector<dozivo::web::tMetric> metrics() const;

  tConsoleModel* fConsole = nullptr;  // operator console model (message-loop thread), owned by main
  tServiceList fservices;

  tNvsInfo fNvsInfo{};              // this server's own description; fguid is the local GUID
  tclientinfo fclientinfo{};        // the settings row (SysTb)
  std::vector<tNatLogin> fdevRows;  // VDDev rows in table order
  std::map<tGUID, tNvsInfo> fNatNvsInfoMap;
  std::map<tGUID, std::vector<tNatDevInfo>> fNatDevInfomap;
  std::map<tGUID, std::vector<tRDNatDevPort>> fNatDevPortmap;
  std::vector<tSipInfo> SipServerLs;

  // Services. The device layer keeps plain pointers to the database, the
  // pool, the worker pool and the three maps above (tDevEnv): they are safe
  // because the device manager is created after them and destroyed before
  // them (Destroy releases it first), and the maps are not changed after
  // initDev.
  std::unique_ptr<tClientDb> fDb;
  std::unique_ptr<tIOCPworker> fIOCPworker;
  std::unique_ptr<TIOClientMem> fIOClientMem;
  std::unique_ptr<tDeviceMan> fDeviceMan;
  std::unique_ptr<tTvWallService> fTvWall;  // with the first decoder row; stopped before the device manager
  std::unique_ptr<tWallPush> fTvPush;       // its pushed outputs (pool connections of kind 18)
  // The linkage server and its way to the TV wall. It stops before the TV
  // wall goes (its commands call the wall). The device layer's state hook
  // and the console read it from other threads through fLinkageLive (set
  // once it listens, cleared at its release step; a reader's copy keeps a
  // stopped server alive until it is done).
  std::unique_ptr<tWallLinkage> fWallLink;
  std::atomic<std::shared_ptr<linkage::tListenServer>> fLinkageLive;
  std::unique_ptr<tuser> fuser;
  // The client service's and the web server's subscriptions to rights
  // changes (-1: none); ended before the service stops.
  int32_t fnetRightsSub = -1, fwebRightsSub = -1;
  std::unique_ptr<tNetServer> fNetServer;
  std::unique_ptr<dozivo::web::tWebServer> fWeb;  // console and viewing page
  // The platforms' requests: created with fSip and declared before it, so
  // it outlives the clients that call it; the device layer's answers reach
  // it through tDevEnv.
  std::unique_ptr<dozivo::sip::tSipRequests> fSipRequests;
  // The platforms' media sessions (INVITE): created with fSip, stopped
  // right after it (its clients release their sessions first).
  std::unique_ptr<dozivo::sip::tSipMedia> fSipMedia;
  // The SIP cascade: created by init() (the worker beats it from the start),
  // its clients by the second stage, destroyed before the device manager.
  std::unique_ptr<dozivo::sip::tSipCascade> fSip;
  // The catalog published to the platforms: loaded by the second stage,
  // read by the catalog push and the platforms' queries (any thread).
  catalog::tCatalogStore fCatalog;
  // Any thread: the catalog documents of a push from the published snapshot,
  // with the nodes' catalogs as they are now.
  std::vector<std::string> catalogPushDocuments();
  std::string fstartTime;              // for the console's status bar
  tIOCPSvrTCP* fIOCPSvrTCP = nullptr;  // owned by the client service
  std::thread fhWorkerThread;

  std::atomic<bool> fsecondStageDone{false};
  // The waiting panel's state (dozivo::web::tStageState), read by the web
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
