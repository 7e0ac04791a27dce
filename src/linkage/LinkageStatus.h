// The console's view of the linkage control server ("联动" tab): its state
// and settings while it runs.
//
// Threads: any. The server is read through the app's atomic pointer: a
// reader's copy keeps a stopped server alive until it is done.
// Ownership: the app owns this and the pointer it reads.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "linkage/ListenServer.h"
#include "ports/LinkageStatusPort.h"

namespace linkage {

// The server's status and the idle time-out it was set up with, as the tab
// shows them.
dozivo::ports::tLinkageState linkageStateOf(const tLinkageStatus& st, int idleSeconds);

class tLinkageStatusView final : public dozivo::ports::tLinkageStatusPort {
 public:
  // live: set once the server listens, cleared when it is released.
  tLinkageStatusView(const std::atomic<std::shared_ptr<tListenServer>>& live, int idleSeconds)
      : flive(live), fidleSeconds(idleSeconds) {}
  std::optional<dozivo::ports::tLinkageState> state() const override;

 private:
  const std::atomic<std::shared_ptr<tListenServer>>& flive;
  int fidleSeconds;
};

}  // namespace linkage
