// The SIP cascade: one tRIZurClient per configured superior platform, in
// configuration order (the position is the client index). Owned by the
// application object; created and started by the second start-up stage,
// beaten by the application worker, destroyed at shut-down.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "sip/RIZurClient.h"

namespace dozivo::sip {

class tSipCascade {
 public:
  explicit tSipCascade(tSipEnv env) : fenv(std::move(env)) {}
  ~tSipCascade() { Destroy(); }
  tSipCascade(const tSipCascade&) = delete;
  tSipCascade& operator=(const tSipCascade&) = delete;

  // Owner (message loop): one client per usable row, started at once. A row
  // without a usable address or ports is logged and skipped.
  void Sipclientstart(const std::vector<tSipPlatform>& rows);
  // Application worker: every client's keep-alive step.
  void SipAlive();
  // Owner: every client stopped (receive threads joined).
  void Destroy();
  // Any thread.
  std::vector<tSipPlatformState> states() const;
  size_t count() const;

 private:
  tSipEnv fenv;
  mutable std::mutex fmu;  // guards the list; clients are never removed before Destroy
  std::vector<std::shared_ptr<tRIZurClient>> fclients;
};

}  // namespace dozivo::sip
