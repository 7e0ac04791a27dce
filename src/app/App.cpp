// Life cycle of the application object: the first start-up stage, the
// worker thread, and the orderly shut-down. Services whose modules are not
// part of this build are simply absent (their members stay empty).
#include "core/App.h"

#include <exception>

#include "app/Placeholders.h"
#include "console/ConsoleModel.h"
#include "core/LogRecord.h"
#include "core/MessageLoop.h"
#include "core/VDHelpers.h"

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
  frtsptcpPort = 8554;
  gAppBase = this;
  gApp = this;
  return true;
}

bool tApp::init() {
  // Database, device manager, connection pool and status sampler are created
  // here once their modules are part of the build.
  return true;
}

bool tApp::start() {
  initSipUp();
  initDev();
  factive = true;
  fhWorkerThread = std::thread([this] { workerLoop(); });
  return true;
}

bool tApp::initSipUp() {
  SipServerCount = static_cast<int32_t>(SipServerLs.size());
  return true;
}

bool tApp::initDev() {
  initNvs();
  fNvsInfo.fnodetype = 8;  // ndNatNvsnode
  fNvsInfo.fhascell = fhascell;
  return false;
}

void tApp::initNvs() {}

bool tApp::startNat() { return true; }

void tApp::waitfromtimeout() {}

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
  int counter = 0;
  while (!fhShutdownEvent.waitFor(1000)) {
    if (counter == 20) {
      counter = 0;
      if (fonSipKeepAlive) {
        try {
          fonSipKeepAlive();
        } catch (const std::exception& e) {
          AddLogText(std::string("keep-alive failed: ") + e.what());
        }
      }
    }
    ++counter;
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
  fhShutdownEvent.set();

  step(*this, "正在退出系统服务，请等待....", [&] {
    if (fhWorkerThread.joinable()) fhWorkerThread.join();
    fSystemStatus.reset();
    fRDWinStatus = nullptr;
  });
  step(*this, "正在退出向上网络服务，请等待....", [&] {});
  step(*this, "正在退出系统联动服务，请等待....", [&] {});
  step(*this, "正在退出向下网络服务，请等待....", [&] {});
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
