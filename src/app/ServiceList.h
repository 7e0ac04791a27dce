// Start-up and shut-down of the process as one ordered list of services.
//
// A service is a name, the start-up stage it starts in with its start, and
// the shut-down steps it takes part in, each with a rank inside its step.
// Starting runs a stage's services in list order; shut-down announces each
// step that has work, then runs that step's actions by rank. A new module
// adds one entry; the order of both is visible in one place (App.cpp) and
// logged by name.
#pragma once

#include <functional>
#include <string>
#include <vector>

enum class tStage {
  Init,    // first stage, before the services start (objects that others need)
  Start,   // first stage: services start, devices are added
  Second,  // second stage: listeners open once the downstream trees are in
};

// One action of the shut-down: in announced step `step`, ordered by `rank`.
struct tStopAction {
  int step = 0;
  int rank = 0;
  std::function<void()> run;
};

struct tService {
  std::string name;
  tStage stage = tStage::Start;
  std::function<void()> start;     // may be empty (nothing to start)
  std::vector<tStopAction> stops;  // may be empty (nothing to stop)
};

class tServiceList {
 public:
  using tLog = std::function<void(const std::string& line, bool show)>;

  // stepTexts[i] is announced before step i's actions (empty: not announced).
  tServiceList(std::vector<std::string> stepTexts, tLog log);

  void add(tService s);

  // Starts every service of the stage in list order. A start that throws
  // ends start-up (the exception reaches the caller).
  void start(tStage stage);

  // Runs every step in order. A failing action is logged and the shut-down
  // goes on with the next one. Runs once.
  void stop();

  // The plan, for the log, the documentation and tests.
  std::vector<std::string> startOrder(tStage stage) const;
  // "step.rank name" per stop action, in the order stop() runs them.
  std::vector<std::string> stopOrder() const;

 private:
  struct tPlanned {
    const tService* svc;
    const tStopAction* act;
  };
  std::vector<tPlanned> stopPlan() const;

  std::vector<std::string> fsteps;
  tLog flog;
  std::vector<tService> fservices;
  bool fstopped = false;
};
