// The national-standard devices that register with this server, as a
// module: the registrar on a SIP stack of its own (GbServerPort, UDP and
// TCP), one node of the device tree per accepted device (tGbDevNode), the
// rows (GbDevice, GbDeviceChannel) and the console's port
// (ports::tGbDevicesPort). Beside the cascade towards superior platforms,
// sharing none of its state.
//
// A device's catalog is kept as it last came; a catalog whose channels
// differ (ids, names, parents) replaces the device's node, so its tree is
// published anew (its viewers start again); one that changes only the
// channels' ON/OFF reports the states. The channels' SIP ids are their own
// 20-digit ids (tDeviceMan::setOwnSipIds).
//
// Threads: the registrar lives on the stack's thread; the rows' writes,
// the nodes' making and ending and the state reports run one after the
// other on the module's tree worker, in the order the registrar and the
// console asked for them. The console's calls (worker thread of the
// console) read and write the rows and post to the stack and the tree
// worker, never waiting for the network. Shut-down: pulls, the stack and
// the worker stop before the device manager (step 4), the nodes are
// released with the device tree (step 6).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gb28181/GbDevConfig.h"
#include "gb28181/GbDevNode.h"
#include "gb28181/GbDevRegistrar.h"
#include "gb28181/GbPull.h"
#include "gb28181/GbStack.h"
#include "gb28181/GbWorker.h"
#include "ports/GbDevicesPort.h"
#include "ports/Module.h"

namespace dozivo {

class tGbDevModule final : public tModule, public ports::tGbDevicesPort {
 public:
  static tConfigBlockKind configBlock() { return ::configBlock<tGbDevConfig>(); }

  tGbDevModule();
  ~tGbDevModule() override;

  void registerIn(tModuleContext& r) override;

  // Before the start: how the channels' pulls are made (empty: tGbPull
  // INVITEs the device through this module's stack, receiving on a port of
  // GbRecvPortBase / GbRecvPorts), and who answers the requests that are
  // no registrar's (empty: BYE 481, others 501; the pulls' dialogs are the
  // stack's own).
  void setPullMaker(gb::tMakeGbPull make) { fmakePull = std::move(make); }
  void setRequestRoute(std::function<void(uint64_t, const gb::tGbPeer&, const gb::tGbMessage&)> route) {
    froute = std::move(route);
  }
  // The stack the devices talk to (the pulls' INVITEs go through it); null
  // while the device role is off.
  gb::tGbStack* stack() const { return fstack.get(); }

  // --- ports::tGbDevicesPort ---
  std::optional<std::vector<ports::tGbDeviceEntry>> gbDevices() override;
  ports::tGbDeviceOutcome addGbDevice(const ports::tGbDeviceEntry& e, const std::string& pass) override;
  ports::tGbDeviceOutcome editGbDevice(const ports::tGbDeviceEntry& e, const std::string& pass,
                                       bool clearPass) override;
  ports::tGbDeviceOutcome acceptGbDevice(const std::string& deviceId) override;
  ports::tGbDeviceOutcome refuseGbDevice(const std::string& deviceId) override;
  ports::tGbDeviceOutcome deleteGbDevice(const std::string& deviceId) override;
  ports::tGbDeviceOutcome refreshGbDevice(const std::string& deviceId) override;

  // The nodes of the accepted devices (tests, status).
  std::vector<std::shared_ptr<gb::tGbDevNode>> nodes() const;
  // The "GB devices" service; stop ends pulls, stack and worker.
  void start();
  void stop();
  // Waits until the tree worker did what was asked before (tests).
  void settle();

 private:
  gb::tGbDevEnv nodeEnv();
  // The options of a pull of target t (live: kind Play).
  gb::tGbPullOptions pullOptions(const gb::tGbLiveTarget& t) const;
  // Tree worker.
  void storeFromDevice(const gb::tGbDevRow& r);
  void applyState(const std::string& deviceId, bool online);
  void applyCatalog(const std::string& deviceId, const std::vector<gb::tGbDeviceItem>& items);
  void addNode(const gb::tGbDevRow& row);
  void retireNode(const std::string& deviceId);
  void reloadSipIds();
  // Any thread: work for the tree worker, for the stack's thread.
  void work(std::function<void()> job);
  void onStack(std::function<void(gb::tGbDevRegistrar&)> job);
  bool serving() const;
  void log(const std::string& line, bool warn) const;

  tProcess* fprocess = nullptr;
  tPortDirectory* fports = nullptr;
  tGbDevConfig fcfg;
  gb::tMakeGbPull fmakePull;
  std::function<void(uint64_t, const gb::tGbPeer&, const gb::tGbMessage&)> froute;
  std::atomic<bool> fstarted{false};

  std::shared_ptr<gb::tGbPortPool> frecvPorts;  // the receive ports of the pulls
  std::string flocalIp;
  std::unique_ptr<gb::tGbStack> fstack;
  std::unique_ptr<gb::tGbDevRegistrar> fregistrar;
  std::unique_ptr<gb::tGbWorker> fworker;
  std::mutex fgateMu;  // guards posting to the stack and the worker against their end
  bool fgateOpen = false;

  mutable std::mutex fnodesMu;
  std::map<std::string, std::shared_ptr<gb::tGbDevNode>> fnodes;  // by device id
  std::map<std::string, bool> fonline;                            // tree worker only
};

}  // namespace dozivo
