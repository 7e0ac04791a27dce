// The linkage control server as a module of the process: opened in the
// second start-up stage on ListenPort (0: not at all), driving the TV wall
// through its wall control and the device layer directly.
#pragma once

#include <atomic>
#include <memory>

#include "ports/Module.h"

namespace linkage {
class tListenServer;
}

namespace dozivo {

class tLinkageModule final : public tModule {
 public:
  tLinkageModule();
  ~tLinkageModule() override;

  void registerIn(tRegistration& r) override;

  // The running server (null: not listening, or stopped). Read from any
  // thread; a reader's copy keeps a stopped server alive until it is done.
  std::shared_ptr<linkage::tListenServer> server() const { return flive.load(); }

 private:
  void start();

  tProcess* fprocess = nullptr;
  tPortDirectory* fports = nullptr;
  // Set once it listens, cleared at its release step.
  std::atomic<std::shared_ptr<linkage::tListenServer>> flive;
};

}  // namespace dozivo
