// How a module plugs into the process.
//
// A module is one object made by the composition root and listed once. At
// registration it contributes, in one place of its own: the bodies of its
// services (their order of record is the root's plan), the ports it offers
// other modules, the VDDev row kinds it takes and its subscriptions. It
// reaches the shared services and the process's facts through tProcess and
// other modules only through ports, never by name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/Config.h"
#include "core/Metric.h"
#include "core/ServiceList.h"

class tClientDb;
class tConsoleModel;
class tDeviceMan;
class tIOCPworker;
class TIOClientMem;
class tMessageLoop;
class tuser;
struct tNatLogin;
struct tNvsInfo;
struct tclientinfo;

namespace dozivo {

// Ports by interface type: a provider offers one object per interface and
// keeps it alive as long as the process; a consumer looks it up (null: no
// module of this build offers it). Offers happen on the main thread while
// modules register or in their init-stage services, before the first stage
// starts; lookups come from any thread afterwards.
class tPortDirectory {
 public:
  template <class P>
  void offer(P* port) {
    fports[std::type_index(typeid(P))] = port;
  }
  template <class P>
  P* find() const {
    const auto it = fports.find(std::type_index(typeid(P)));
    return it == fports.end() ? nullptr : static_cast<P*>(it->second);
  }

 private:
  std::unordered_map<std::type_index, void*> fports;
};

// What the process gives its modules. The objects exist from the process's
// init() on (db, workers, pool, devices) and run once their own service has
// started; the facts read from the settings row are there once the
// "devices" service has run.
class tProcess {
 public:
  virtual ~tProcess() = default;
  virtual const tConfig& config() const = 0;
  virtual const std::string& rundir() const = 0;  // with trailing '/'
  // The address this server announces (Localip).
  virtual const std::string& localAddress() const = 0;
  // The settings row (SysTb) and this server's own description.
  virtual const tclientinfo& settingsRow() const = 0;
  virtual const tNvsInfo& self() const = 0;
  // The message loop and the console model (null in tests without them).
  virtual tMessageLoop* loop() const = 0;
  virtual tConsoleModel* console() const = 0;
  virtual tClientDb& db() = 0;
  virtual tIOCPworker& worker() = 0;
  virtual TIOClientMem& pool() = 0;
  virtual tDeviceMan& devices() = 0;
  virtual tuser* users() = 0;  // null before the "user manager" service
  // An operator-facing problem: console notification plus log line.
  virtual void notify(std::string text) = 0;
  // The catalog mode this server reports (hascell); set by the catalog's
  // load when no local cell exists.
  virtual void setCatalogMode(uint8_t mode) = 0;
};

// A VDDev row kind a module takes (decoders, for instance). take() is called
// for every row while the "devices" service adds them, in table order;
// returning true keeps the row from the device manager.
struct tRowHandler {
  std::function<bool(const tNatLogin& row)> take;
};

struct tModuleContext {
  tProcess& process;
  tServiceList& services;
  tPortDirectory& ports;
  std::vector<tRowHandler>& rows;
  // Run once a second on the application's worker thread, from the
  // "worker thread" service's start until its stop.
  std::vector<std::function<void()>>& everySecond;
  // What the module counts, for /metrics; asked on the console's io thread
  // (must not wait on the database or the network).
  std::vector<std::function<std::vector<tMetric>()>>& metrics;
};

class tModule {
 public:
  virtual ~tModule() = default;
  virtual void registerIn(tModuleContext& r) = 0;
};

}  // namespace dozivo
