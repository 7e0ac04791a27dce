/*
 * Keeps services sorted by their planned rank as they are added and starts one stage at a time. On
 * stop it builds a plan of every stop action sorted by step, then rank, and announces each step's
 * text once before that step's actions run.
 */
#include "core/ServiceList.h"

#include <algorithm>
#include <exception>

tServiceList::tServiceList(std::vector<std::string> stepTexts, tLog log)
    : fsteps(std::move(stepTexts)), flog(std::move(log)) {}

void tServiceList::plan(std::vector<std::string> names) {
  fplan = std::move(names);
}

size_t tServiceList::rankOf(const std::string& name) const {
  const auto it = std::find(fplan.begin(), fplan.end(), name);
  // Unplanned names all get rank fplan.size(), after every planned name.
  return it == fplan.end() ? fplan.size() : size_t(it - fplan.begin());
}

void tServiceList::add(tService s) {
  const size_t rank = rankOf(s.name);
  // Inserting before the first larger rank keeps equal ranks in adding order; with plan {A,B},
  // adding B, X, A gives A, B, X. plan() must come first: the list is never re-sorted.
  const auto at =
      std::find_if(fservices.begin(), fservices.end(), [&](const tService& x) { return rankOf(x.name) > rank; });
  fservices.insert(at, std::move(s));
}

void tServiceList::start(tStage stage) {
  for (const tService& s : fservices) {
    if (s.stage != stage || !s.start) continue;
    flog("start: " + s.name, false);
    s.start();
  }
}

std::vector<tServiceList::tPlanned> tServiceList::stopPlan() const {
  std::vector<tPlanned> plan;
  for (const tService& s : fservices)
    for (const tStopAction& a : s.stops) plan.push_back({&s, &a});
  // stable_sort keeps list order among actions with the same step and rank.
  std::stable_sort(plan.begin(), plan.end(), [](const tPlanned& x, const tPlanned& y) {
    return x.act->step != y.act->step ? x.act->step < y.act->step : x.act->rank < y.act->rank;
  });
  return plan;
}

void tServiceList::stop() {
  if (fstopped) return;
  // Set before any action runs, so a second call, even from inside an action, returns at once.
  fstopped = true;
  int announced = -1;
  for (const tPlanned& p : stopPlan()) {
    const int step = p.act->step;
    if (step != announced) {
      announced = step;
      if (step >= 0 && size_t(step) < fsteps.size() && !fsteps[size_t(step)].empty()) flog(fsteps[size_t(step)], true);
    }
    flog("stop: " + p.svc->name, false);
    try {
      p.act->run();
    } catch (const std::exception& e) {
      flog("shut-down of " + p.svc->name + " failed: " + e.what(), true);
    } catch (...) {
      flog("shut-down of " + p.svc->name + " failed", true);
    }
  }
}

std::vector<std::string> tServiceList::startOrder(tStage stage) const {
  std::vector<std::string> out;
  for (const tService& s : fservices)
    if (s.stage == stage && s.start) out.push_back(s.name);
  return out;
}

std::vector<std::string> tServiceList::stopOrder() const {
  std::vector<std::string> out;
  for (const tPlanned& p : stopPlan())
    out.push_back(std::to_string(p.act->step) + "." + std::to_string(p.act->rank) + " " + p.svc->name);
  return out;
}
