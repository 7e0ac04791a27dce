// The linkage control server as a module of the process: opened in the
// second start-up stage on ListenPort (0: not at all), driving the TV wall
// through its wall control and the device layer directly.
#pragma once

#include <atomic>
#include <memory>

#include "devices/Requesters.h"
#include "linkage/LinkageConfig.h"
#include "ports/Module.h"

namespace linkage {
class tListenServer;
class tLinkageStatusView;
}  // namespace linkage

namespace dozivo {

class tLinkageModule final : public tModule {
 public:
  // The module's block of Dozivo.ini.
  static tConfigBlockKind configBlock() { return ::configBlock<tLinkageConfig>(); }

  tLinkageModule();
  ~tLinkageModule() override;

  void registerIn(tModuleContext& r) override;

  // The running server (null: not listening, or stopped). Read from any
  // thread; a reader's copy keeps a stopped server alive until it is done.
  std::shared_ptr<linkage::tListenServer> server() const { return flive.load(); }

 private:
  void start();

  tProcess* fprocess = nullptr;
  tPortDirectory* fports = nullptr;
  // The replay results' shared slot, claimed with the device manager
  // whether or not a server runs (the console's searches use it too).
  tRequesterClaim fsearchTag;
  // Camera-state notices to the server while it runs.
  ::tRegistration fstates;
  // The console's view of it.
  std::unique_ptr<linkage::tLinkageStatusView> fstatus;
  // Set once it listens, cleared at its release step.
  std::atomic<std::shared_ptr<linkage::tListenServer>> flive;
};

}  // namespace dozivo
