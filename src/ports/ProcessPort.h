// What the console reaches of the process itself: the exit command, the
// second start-up stage and the counters of /metrics. Offered by the app.
#pragma once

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
  // Any thread: the second start-up stage's state.
  virtual tStageState stage() const = 0;
  // io thread: runs the second stage now, as the waiting period's end does
  // (posted to the message loop, never run here); false when not waiting.
  virtual bool runStage() = 0;
  // io thread: runs the second stage of a server that came up without a
  // node once one exists (posted, never run here); false otherwise.
  virtual bool startServices() = 0;
  // io thread: what exists of the process's counters, for /metrics.
  virtual std::vector<tMetric> metrics() const = 0;
};

}  // namespace dozivo::ports
