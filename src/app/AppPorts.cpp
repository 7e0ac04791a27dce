// What the application offers its modules: the process as they see it
// (tProcess), the process's part of the console (tProcessPort: exit, the
// second stage, the counters) and what the node edits need of the running
// server (tNodeAdminHost).
#include <signal.h>
#include <unistd.h>

#include "app/App.h"
#include "console/ConsoleModel.h"
#include "core/ClientDb.h"
#include "core/Config.h"
#include "core/DbConn.h"
#include "core/Ini.h"
#include "core/MessageLoop.h"
#include "devices/DeviceMan.h"
#include "devices/DeviceMetrics.h"

// The process as the modules see it.
class tApp::tProcessView final : public dozivo::tProcess {
 public:
  explicit tProcessView(tApp& app) : a(app) {}
  const tConfig& config() const override { return a.config(); }
  const std::string& rundir() const override { return a.frundir; }
  const std::string& localAddress() const override { return a.fdefhost(); }
  const tclientinfo& settingsRow() const override { return a.fclientinfo; }
  const tNvsInfo& self() const override { return a.fNvsInfo; }
  tMessageLoop* loop() const override { return a.fMainform; }
  tConsoleModel* console() const override { return a.fConsole; }
  tClientDb& db() override { return *a.fDb; }
  tIOCPworker& worker() override { return *a.fIOCPworker; }
  TIOClientMem& pool() override { return *a.fIOClientMem; }
  tDeviceMan& devices() override { return *a.fDeviceMan; }
  tuser* users() override { return a.fuser.get(); }
  void notify(std::string text) override {
    tMessageLoop* loop = a.fMainform;
    tConsoleModel* c = a.fConsole;
    if (!(loop && c && loop->postTask([c, t = text]() mutable { c->notify(std::move(t)); })))
      a.AddLogText(text, true, tLogLevel::Warn);
  }
  void setCatalogMode(uint8_t mode) override { a.fNvsInfo.fhascell = mode; }

 private:
  tApp& a;
};

std::unique_ptr<dozivo::tProcess> tApp::makeProcessView() {
  return std::make_unique<tProcessView>(*this);
}

// /metrics: the device layer's counters, then each module's (the SIP
// cascade, the listeners, the live start times).
std::vector<tMetric> tApp::metrics() const {
  std::vector<tMetric> m = nodeMetrics(fDeviceMan.get());
  for (auto& x : liveMetrics(fDeviceMan.get())) m.push_back(std::move(x));
  for (const auto& source : fmetricSources)
    for (auto& x : source()) m.push_back(std::move(x));
  return m;
}

// The console's exit command takes the path of SIGTERM: main's signal wait
// records the exit and destroys the application object.
void tApp::exit() {
  ::kill(::getpid(), SIGTERM);
}

// Restart: the path of exit, then main starts the program again in this
// process (Restart.h). The flag is read by main once the signal wait ends.
void tApp::restart() {
  frestart = true;
  ::kill(::getpid(), SIGTERM);
}

// What the next start would read, against what this one read: the
// settings row (database) and Dozivo.ini (the file, read anew).
std::vector<std::string> tApp::pendingRestart() {
  std::vector<std::string> out;
  // Before the settings row is read, nothing is known to run yet.
  if (!fsettingsRead.load(std::memory_order_acquire)) return out;
  if (fDb) {
    tclientinfo saved;
    bool found = false;
    if (dbTry("console: read the settings row", [&] { found = fDb->sys().getsystem(saved); }) && found)
      out = systemChanges(systemEntryOf(fclientinfo), systemEntryOf(saved));
  }
  if (!fconfigFile.empty()) {
    tIniFile ini;
    ini.load(fconfigFile);
    try {
      const auto& schema = configSchema();
      for (auto& k : changedKeys(printConfig(config(), schema), printConfig(readConfig(ini, schema), schema)))
        out.push_back("Dozivo.ini " + k);
    } catch (const tIniError& e) {
      out.push_back(std::string("Dozivo.ini: ") + e.what());
    }
  }
  return out;
}

void tApp::keepForRestart(std::string blob) {
  std::lock_guard lk(fhandoverMu);
  fnextHandover = std::move(blob);
}

std::string tApp::takeHandover() {
  std::lock_guard lk(fhandoverMu);
  return std::exchange(fhandover, {});
}

dozivo::ports::tStageState tApp::stage() const {
  return dozivo::ports::tStageState(fstageState.load());
}

// The waiting panel's "取消": the same path as the waiting period's end.
bool tApp::runStage() {
  if (fstageState.load() != int(dozivo::ports::tStageState::Waiting) || !fMainform) return false;
  return fMainform->postTask([this] { runSecondStage("waiting cancelled on the console"); });
}

// Nothing changes while the server starts or stops (factive clear): the
// pool may be stopping.
bool tApp::serving() const {
  return factive;
}

bool tApp::waitsForNode() const {
  return fstageState.load() == int(dozivo::ports::tStageState::NoNode);
}

// A node taken out of the device manager leaves the console's trees.
void tApp::nodeRetired(std::shared_ptr<tNatNvsNodebase> node) {
  if (fConsole && fMainform) fMainform->postTask([this, node] { fConsole->removeNode(node); });
}

// Start services: the second stage of a server that came up without a
// node, once the device manager has one; posted like the waiting panel's
// "取消".
bool tApp::startServices() {
  if (!factive || fstageState.load() != int(dozivo::ports::tStageState::NoNode) || !fDeviceMan ||
      fDeviceMan->getcount() == 0 || !fMainform)
    return false;
  return fMainform->postTask([this] { runSecondStage("services started on the console"); });
}

bool tApp::nodeJoined() {
  if (!factive || fstageState.load() != int(dozivo::ports::tStageState::NoNode) || !fDeviceMan ||
      fDeviceMan->getcount() == 0 || !fMainform)
    return false;
  return fMainform->postTask([this] { runSecondStage("a node joined the tree"); });
}
