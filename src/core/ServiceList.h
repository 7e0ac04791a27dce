// Start-up and shut-down of the process as one ordered list of services.
//
// A service is a name, the start-up stage it starts in with its start, and
// the shut-down steps it takes part in, each with a rank inside its step.
// Starting runs a stage's services in list order; shut-down announces each
// step that has work, then runs that step's actions by rank.
//
// The order of record is the plan: the composition root names every
// service of the process in start order once (plan()), and each module adds
// the bodies of its own services where it registers; they take their planned
// place whatever the order of adding. Both orders are logged by name.
#pragma once

#include <functional>
#include <string>
#include <vector>

enum class tStage {
  Init,    // first stage, before the services start (objects that others need)
  Start,   // first stage: services start, devices are added
  Second,  // second stage: listeners open once the downstream trees are in
};

// The announced steps of the shut-down, in the order they run. Step 0
// (flags cleared, shutdown event signalled) is the application object's own
// and not announced.
enum tStopStep : int {
  kStopSystem = 1,      // worker thread, status sampler
  kStopUpstream = 2,    // client service and its listeners
  kStopLinkage = 3,     // linkage server
  kStopDownstream = 4,  // device manager, connection pool, completion workers
  kStopWeb = 5,         // web page server
  kStopRelease = 6,     // everything is freed
};

// What the console shows before each step (index: the step).
inline std::vector<std::string> stopStepTexts() {
  return {"",
          "正在退出系统服务，请等待....",
          "正在退出向上网络服务，请等待....",
          "正在退出系统联动服务，请等待....",
          "正在退出向下网络服务，请等待....",
          "正在退出WEB服务，请等待....",
          "正在释放资源，请等待...."};
}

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

  // The names of the process's services in start order. A service added
  // under a planned name takes that place; one not planned goes after them
  // in the order added.
  void plan(std::vector<std::string> names);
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
  size_t rankOf(const std::string& name) const;

  std::vector<std::string> fplan;
  std::vector<tService> fservices;  // in plan order
  bool fstopped = false;
};
