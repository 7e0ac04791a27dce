// The client service as a module of the process: the framed stations'
// listener (created with the services, listening from the second stage on),
// its logins against the user manager and its commands to the device layer.
#pragma once

#include <memory>
#include <mutex>

#include "client/ClientConfig.h"
#include "net/NetBase.h"
#include "ports/LoginBackoffPort.h"
#include "ports/Module.h"
#include "ports/RtspListeners.h"
#include "ports/Stations.h"

class tNetServer;

namespace dozivo {

class tClientModule final : public tModule,
                            public ports::tStations,
                            public ports::tRtspListenerControl,
                            public ports::tLoginBackoffPort {
 public:
  // The module's block of Dozivo.ini.
  static tConfigBlockKind configBlock() { return ::configBlock<tClientConfig>(); }

  tClientModule();
  ~tClientModule() override;

  void registerIn(tModuleContext& r) override;

  // Step 0 of the shut-down: no new work is taken.
  void quiesce();
  // True when the requesting connection may read device passwords.
  bool mayReadSecrets(tIOHandle conn);

  void broadcast(const uint8_t* data, size_t n) override;
  bool openRtspTcp() override;
  tVerdict admitLogin(const std::string& peer, const std::string& user) override;
  void loginResult(const std::string& peer, const std::string& user, bool ok) override;

 private:
  void create();

  tProcess* fprocess = nullptr;
  tPortDirectory* fports = nullptr;
  std::unique_ptr<tNetServer> fserver;
  std::mutex fserverMu;  // its release against /metrics
  // Its subscription to rights changes (-1: none); ended before it stops.
  int32_t frightsSub = -1;
};

}  // namespace dozivo
