// What a module under test is registered with: a real database, worker,
// connection pool and device manager (dt::Harness) behind a process of the
// test's own, a node host that serves at once, and the registration lists a
// module fills. Fixtures derive from it next to ::testing::Test and keep the
// module itself as their own member, so it goes before all of this.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ClientDb.h"
#include "core/Config.h"
#include "core/ServiceList.h"
#include "devices/NodeAdmin.h"
#include "net/IOCPSvr.h"
#include "net/IOClientMem.h"
#include "ports/Module.h"
#include "support/DevHarness.h"
#include "support/RawDb.h"

namespace dztest {

// The process a module sees; its operator notes are kept.
struct FakeProcess final : dozivo::tProcess {
  tConfig cfg;
  std::string dir = "/tmp/", addr = "127.0.0.1";
  tclientinfo row{};
  tNvsInfo me{};
  tClientDb& fdb;
  tIOCPworker& fworker;
  TIOClientMem& fpool;
  tDeviceMan& fman;
  std::vector<std::string> notes;
  FakeProcess(tClientDb& db, tIOCPworker& w, TIOClientMem& p, tDeviceMan& m) : fdb(db), fworker(w), fpool(p), fman(m) {}
  const tConfig& config() const override { return cfg; }
  const std::string& rundir() const override { return dir; }
  const std::string& localAddress() const override { return addr; }
  const tclientinfo& settingsRow() const override { return row; }
  const tNvsInfo& self() const override { return me; }
  tMessageLoop* loop() const override { return nullptr; }
  tConsoleModel* console() const override { return nullptr; }
  tClientDb& db() override { return fdb; }
  tIOCPworker& worker() override { return fworker; }
  TIOClientMem& pool() override { return fpool; }
  tDeviceMan& devices() override { return fman; }
  tuser* users() override { return nullptr; }
  void notify(std::string text) override { notes.push_back(std::move(text)); }
  void setCatalogMode(uint8_t) override {}
};

// A node host that serves at once and counts the nodes it retired.
struct FakeNodeHost final : tNodeAdminHost {
  std::atomic<int> retired{0};
  bool serving() const override { return true; }
  bool waitsForNode() const override { return false; }
  void nodeRetired(std::shared_ptr<tNatNvsNodebase>) override { ++retired; }
};

struct ModuleRig {
  DbDir dir;
  tClientDb db{dir.file(), "127.0.0.1"};
  tIOCPworker worker{1};
  TIOClientMem pool{worker};
  dt::Harness h;
  FakeProcess proc{db, worker, pool, *h.man};
  FakeNodeHost host;
  tServiceList services{stopStepTexts(), [](const std::string&, bool) {}};
  dozivo::tPortDirectory ports;
  std::vector<dozivo::tRowHandler> rows;
  std::vector<std::function<void()>> everySecond;
  std::vector<std::function<std::vector<tMetric>()>> metrics;

  // The module registers with the node host offered; the services start.
  void registerAndStart(dozivo::tModule& m) {
    ports.offer<tNodeAdminHost>(&host);
    dozivo::tModuleContext ctx{proc, services, ports, rows, everySecond, metrics};
    m.registerIn(ctx);
    services.start(tStage::Start);
  }
};

}  // namespace dztest
