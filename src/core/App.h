// The application object: owns every long-lived service of the process.
// Declared here so that every module can reach gApp; its life cycle
// (init/start/second stage/Destroy) is defined by the composition root in
// src/app, the only code that knows every module.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "core/AppBase.h"
#include "core/VDDefs.h"

class tClientDb;
class tuser;
class tDeviceMan;
class TIOClientMem;
class tIOCPworker;
class tNetServer;
class tListenServer;
class TWebServer;
class tVDTSEnpackM;
class tTVSences;
class tSystemStatus;
class tIOCPSvr;
class tIOCPSvrTCP;
class tConsoleModel;
struct tRDWinStatus;
struct tNetServerHooks;

// The application worker's beat: one tick per second of the shutdown
// event's wait; fires on the 21st tick, then on every 20th.
struct tKeepAliveBeat {
  int counter = 0;
  bool tick() {
    bool fire = counter == 20;
    if (fire) counter = 0;
    ++counter;
    return fire;
  }
};

class tApp : public tAppBase {
 public:
  tApp();
  ~tApp() override;

  tNvsInfo fNvsInfo{};          // this server's own description; fguid is the local GUID
  tclientinfo fclientinfo{};    // the settings row (SysTb)
  tMessageLoop* fStateform = nullptr;
  std::unique_ptr<tSystemStatus> fSystemStatus;
  const tRDWinStatus* fRDWinStatus = nullptr;
  std::thread fhWorkerThread;
  tIOCPSvr* fIOCPSvr = nullptr;        // owned by the client service
  tIOCPSvrTCP* fIOCPSvrTCP = nullptr;  // owned by the client service
  std::unique_ptr<tIOCPworker> fIOCPworker;
  std::unique_ptr<tDeviceMan> fDeviceMan;
  std::unique_ptr<tClientDb> fDb;
  std::unique_ptr<TIOClientMem> fIOClientMem;
  std::unique_ptr<tNetServer> fNetServer;
  std::unique_ptr<tListenServer> fListenServer;  // absent when ListenPort is 0
  std::unique_ptr<TWebServer> fWebServer;
  std::unique_ptr<tVDTSEnpackM> fVDEncode;
  tTVSences* fTVSences = nullptr;  // created and owned by the device manager
  std::unique_ptr<tuser> fuser;
  tConsoleModel* fConsole = nullptr;  // operator console model (message-loop thread), owned by main
  int32_t flocalport = 20000;
  int32_t fNoSipIDCount = 0;
  int32_t frtsptcpPort = 8554;

  std::map<tGUID, tNvsInfo> fNatNvsInfoMap;
  std::map<tGUID, std::vector<tNatDevInfo>> fNatDevInfomap;
  std::map<tGUID, std::vector<tRDNatDevPort>> fNatDevPortmap;
  std::vector<tSipInfo> SipServerLs;
  int32_t SipServerCount = 0;

  std::vector<tNatLogin> fdevRows;  // VDDev rows in table order
  // Second start-up stage: runs once on the message loop, after the waiting
  // period or as soon as every downstream tree is loaded.
  void runSecondStage(const char* why);
  std::atomic<bool> fsecondStageDone{false};

  // Called every 20 s by the application worker thread (first after 21 s).
  std::function<void()> fonSipKeepAlive;

  const tGUID& getLocalGuid() const { return fNvsInfo.fguid; }
  tNvsInfo& getNvsInfo() { return fNvsInfo; }

  // Life cycle (src/app).
  bool Create(const std::string& rundir, const tIniConfig& cfg);
  bool init();
  bool start();
  bool initSipUp();
  bool initDev();
  void initNvs();
  bool startNat();
  void createNetServer();
  void wireNetServerHooks(tNetServerHooks& h);
  void waitfromtimeout();
  void startRtspTcp();
  void addDeviceRow(const tNatLogin& row);
  void addsyslog(const tGUID& node, uint8_t devkind, int port, int code, uint8_t logkind);
  void Destroy();

 private:
  void workerLoop();
  void armSecondStage();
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

extern tApp* gApp;
