// What the console reaches of the process itself: the exit and restart
// commands, the second start-up stage, what waits for a restart and the
// counters of /metrics. Offered by the app.
#pragma once

#include <string>
#include <vector>

#include "core/Metric.h"

namespace dozivo::ports {

// Where the second start-up stage stands, as the waiting panel shows it.
enum class tStageState { Starting, Waiting, Done, NoNode };

class tProcessPort {
 public:
  virtual ~tProcessPort() = default;
  // io thread: starts the orderly shut-down (the exit command, confirmed
  // with a login); must not wait for it.
  virtual void exit() = 0;
  // io thread: the same orderly stop, then this program started again in
  // this process with the same arguments; must not wait for it.
  virtual void restart() = 0;
  // Any thread: a restart was asked for (the stop under way ends in one).
  virtual bool restarting() const = 0;
  // Web worker: what is saved for the next start and differs from what
  // runs (settings row, Dozivo.ini), one text each; empty: nothing waits.
  virtual std::vector<std::string> pendingRestart() = 0;
  // What the console hands to the next image across a restart (its
  // sessions): kept by the web module's stop, taken once by its start.
  virtual void keepForRestart(std::string blob) = 0;
  virtual std::string takeHandover() = 0;
  // Any thread: the second start-up stage's state.
  virtual tStageState stage() const = 0;
  // io thread: runs the second stage now, as the waiting period's end does
  // (posted to the message loop, never run here); false when not waiting.
  virtual bool runStage() = 0;
  // io thread: runs the second stage of a server that came up without a
  // node once one exists (posted, never run here); false otherwise.
  virtual bool startServices() = 0;
  // Any thread: a node joined the tree by itself (a device that registered,
  // or was accepted): a server that came up without a node runs its second
  // stage now, as "启动服务" would (posted, never run here); false otherwise.
  virtual bool nodeJoined() { return false; }
  // io thread: what exists of the process's counters, for /metrics.
  virtual std::vector<tMetric> metrics() const = 0;
};

}  // namespace dozivo::ports
