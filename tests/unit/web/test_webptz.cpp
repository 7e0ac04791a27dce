// The console's PTZ forms (moves, presets), the sub-codes a move becomes,
// a session's command budget, and the PTZ right on every PTZ row.
#include <gtest/gtest.h>

#include "core/CommandTable.h"
#include "web/WebPtz.h"
#include "web/WebServer.h"

using namespace dozivo::web;

namespace {
const std::string kCam = "4E56530000004000800000000000D001000001";

// Reduces the steps a move produces to their sub-codes, so cases compare plain byte lists.
std::vector<uint8_t> subs(const std::vector<tPtzStep>& steps) {
  std::vector<uint8_t> out;
  for (const auto& s : steps) out.push_back(s.sub);
  return out;
}
}  // namespace

// A diagonal becomes two steps, vertical first: downleft gives 8 then 4. Only exact lower-case
// names map; upper case, trailing spaces, "stop" and "preset" give no steps.
TEST(WebPtz, MovesBecomeTheClientsSubCodes) {
  const struct {
    const char* move;
    std::vector<uint8_t> subs;
  } cases[] = {
      {"up", {2}},         {"down", {8}},        {"left", {4}},         {"right", {6}},      {"upleft", {2, 4}},
      {"upright", {2, 6}}, {"downleft", {8, 4}}, {"downright", {8, 6}}, {"zoomin", {12}},    {"zoomout", {11}},
      {"focusnear", {9}},  {"focusfar", {10}},   {"irisopen", {13}},    {"irisclose", {14}}, {"", {}},
      {"UP", {}},          {"up ", {}},          {"stop", {}},          {"preset", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(subs(ptzMoveSteps(c.move)), c.subs) << c.move;
}

// Each case is a form, whether it is accepted, and the expected start flag and speed. The start
// and speed values only matter for accepted cases.
TEST(WebPtz, MoveFormIsCheckedBeforeAnythingIsSent) {
  using F = std::map<std::string, std::string>;
  const struct {
    F form;
    bool ok;
    bool start;
    int speed;
  } cases[] = {
      {{{"vdid", kCam}, {"move", "up"}, {"action", "start"}, {"speed", "7"}}, true, true, 7},
      {{{"vdid", kCam}, {"move", "zoomin"}, {"action", "stop"}}, true, false, 5},  // speed defaults
      {{{"vdid", "4e56530000004000800000000000d001000001"}, {"move", "left"}, {"action", "start"}}, true, true, 5},
      {{{"vdid", kCam}, {"move", "up"}, {"action", "start"}, {"speed", "1"}}, true, true, 1},
      {{{"vdid", kCam}, {"move", "up"}, {"action", "start"}, {"speed", "10"}}, true, true, 10},
      {{{"vdid", kCam}, {"move", "up"}, {"action", "start"}, {"speed", "0"}}, false, true, 0},
      {{{"vdid", kCam}, {"move", "up"}, {"action", "start"}, {"speed", "11"}}, false, true, 0},
      {{{"vdid", kCam}, {"move", "up"}, {"action", "start"}, {"speed", "-3"}}, false, true, 0},
      {{{"vdid", kCam}, {"move", "up"}, {"action", "start"}, {"speed", "99999999999"}}, false, true, 0},
      {{{"vdid", kCam}, {"move", "up"}, {"action", "go"}}, false, true, 0},
      {{{"vdid", kCam}, {"move", "around"}, {"action", "start"}}, false, true, 0},
      {{{"move", "up"}, {"action", "start"}}, false, true, 0},
      {{{"vdid", kCam.substr(1)}, {"move", "up"}, {"action", "start"}}, false, true, 0},
      {{{"vdid", kCam.substr(0, 32) + "00000x"}, {"move", "up"}, {"action", "start"}}, false, true, 0},
      {{{"vdid", "../../etc/passwd"}, {"move", "up"}, {"action", "start"}}, false, true, 0},
  };
  for (const auto& c : cases) {
    tPtzMoveForm f;
    // An empty string means the form is accepted, and only then are f's fields checked. Otherwise
    // the string is the error text.
    const std::string err = parsePtzMove(c.form, f);
    // Labels a failure with the move name and the error, or an empty name when the form has no
    // move.
    const std::string what = (c.form.count("move") ? c.form.at("move") : "") + " " + err;
    ASSERT_EQ(err.empty(), c.ok) << what;
    if (!c.ok) continue;
    // Lower-case input is stored upper-cased.
    EXPECT_EQ(f.vdid, kCam) << what;  // upper case
    EXPECT_EQ(f.start, c.start) << what;
    EXPECT_EQ(f.speed, c.speed) << what;
    // An accepted form always carries at least one step.
    EXPECT_FALSE(f.steps.empty());
  }
}

// The preset number must be 1 to 255 written in plain digits, so "1e2" is refused. The op must be
// goto or set, which choose the sub-code.
TEST(WebPtz, PresetFormTakesGotoOrSetAndAPresetNumber) {
  using F = std::map<std::string, std::string>;
  const struct {
    F form;
    bool ok;
    uint8_t sub;
    int index;
  } cases[] = {
      {{{"vdid", kCam}, {"op", "goto"}, {"index", "3"}}, true, kPtzPresetGoto, 3},
      {{{"vdid", kCam}, {"op", "set"}, {"index", "255"}}, true, kPtzPresetSet, 255},
      {{{"vdid", kCam}, {"op", "goto"}, {"index", "0"}}, false, 0, 0},
      {{{"vdid", kCam}, {"op", "goto"}, {"index", "256"}}, false, 0, 0},
      {{{"vdid", kCam}, {"op", "goto"}, {"index", ""}}, false, 0, 0},
      {{{"vdid", kCam}, {"op", "goto"}, {"index", "1e2"}}, false, 0, 0},
      {{{"vdid", kCam}, {"op", "delete"}, {"index", "1"}}, false, 0, 0},
      {{{"op", "goto"}, {"index", "1"}}, false, 0, 0},
  };
  for (const auto& c : cases) {
    tPtzPresetForm f;
    const std::string err = parsePtzPreset(c.form, f);
    ASSERT_EQ(err.empty(), c.ok) << err;
    if (!c.ok) continue;
    EXPECT_EQ(f.sub, c.sub);
    EXPECT_EQ(f.index, c.index);
  }
  // Go to and set are distinct commands, and neither is the preset list.
  EXPECT_NE(kPtzPresetGoto, kPtzPresetSet);
  EXPECT_NE(kPtzPresetGoto, DVM_PtzPresetList);
  EXPECT_NE(kPtzPresetSet, DVM_PtzPresetList);
}

TEST(WebPtz, BudgetAllowsABurstThenItsRate) {
  // Burst 20, refill 10 per second, clock in milliseconds. Fifty takes at 1000 yield 20. At 1050
  // only half a token has returned, so the take fails; at 1100 there is one, and the next take
  // fails again.
  tPtzBucket b(20, 10);
  int taken = 0;
  for (int i = 0; i < 50; ++i) taken += b.take(1000);
  EXPECT_EQ(taken, 20);
  EXPECT_FALSE(b.take(1050));  // half a token back
  EXPECT_TRUE(b.take(1100));   // one back after 100 ms
  EXPECT_FALSE(b.take(1100));
  // A long pause fills it to the burst, never beyond.
  taken = 0;
  // Some 99 seconds later the refill would be far above 20, but the bucket is capped at 20.
  for (int i = 0; i < 50; ++i) taken += b.take(100000);
  EXPECT_EQ(taken, 20);
  // A clock that steps back gives nothing back.
  EXPECT_FALSE(b.take(50000));
  // Stops have a budget of their own: moves used up, a release still goes.
  tPtzBudget budget;
  // Drains the move bucket completely at time 5. The stop bucket is separate and still grants a
  // take.
  while (budget.moves.take(5)) {
  }
  EXPECT_TRUE(budget.stops.take(5));
}

TEST(WebPtz, EveryPtzRowNeedsThePtzRightAndTheCsrfToken) {
  // The right DVM_Ptz commands need, as a block and right pair. Every PTZ route must require
  // login, count as a change and name that same pair.
  const auto right = requiredRight(tRemoteCtrl{DVM_Ptz});
  ASSERT_TRUE(right);
  for (const auto& r : ptzRoutes()) {
    EXPECT_TRUE(r.login) << r.path;
    EXPECT_TRUE(r.change) << r.path;
    EXPECT_EQ(r.block, right->first) << r.path;
    EXPECT_EQ(r.right, right->second) << r.path;
  }
  // They are part of the console's one router.
  const tWebRouter router(tWebServer::routePages(false));
  // The three PTZ POST paths are found in the router built from the console's route pages.
  for (const char* p : {"/api/ptz", "/api/ptz/preset", "/api/ptz/presets"})
    EXPECT_TRUE(router.find(boost::beast::http::verb::post, p)) << p;
}
