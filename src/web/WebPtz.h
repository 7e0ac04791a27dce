// PTZ of a live cell's camera from the console: moves (eight directions,
// zoom, focus, iris) that start on press and stop on release, and presets
// (list, go to, set). Each is the command a viewing client sends for the
// channel (DVM_Ptz, DVM_PtzStop with the move's sub-code), relayed to its
// device through tWebEnv::ptz (devices/PtzControl.h).
//
// Routes (ptzRoutes()), all with the PTZ right (block 1, right 8) and CSRF:
//   POST /api/ptz          vdid, move, action=start|stop, speed 1..10
//   POST /api/ptz/preset   vdid, op=goto|set, index 1..255
//   POST /api/ptz/presets  vdid -> {presets:[{index,name}]} (waits on the worker)
// Plain HTTP rows rather than messages on the live socket: the router's
// checks (session, origin, CSRF, the right now, 403 logged) apply to every
// command as to any other change, and a preset list is a request with an answer.
//
// The moves a session started and has not stopped are kept with the session
// (at most 32): when one of its live sockets of that camera ends (a page
// that crashed or lost its network sends no stop) the server stops them.
//
// Each session has its own budget of commands (tPtzBudget): starts and
// presets 20 at once, 10 a second; stops apart with a larger one, so a
// release is never refused for the moves before it. Over it: 429.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "web/WebRouter.h"

namespace dozivo::web {

// One command of a move (a diagonal is two of them: the device's vertical
// and horizontal moves at once).
struct tPtzStep {
  uint8_t sub = 0;
  friend bool operator==(const tPtzStep&, const tPtzStep&) = default;
};

// The sub-codes of a move's name ("up", "downleft", "zoomin", ...); empty
// for a name that is not a move.
std::vector<tPtzStep> ptzMoveSteps(std::string_view move);

// A checked move request.
struct tPtzMoveForm {
  std::string vdid;
  std::string move;  // the name, for the log
  std::vector<tPtzStep> steps;
  bool start = true;
  uint8_t speed = 5;
};
// "" when valid, else the page's message.
std::string parsePtzMove(const std::map<std::string, std::string>& form, tPtzMoveForm& out);

// DVM_Ptz sub-codes of the preset actions.
inline constexpr uint8_t kPtzPresetGoto = 15;
inline constexpr uint8_t kPtzPresetSet = 17;
struct tPtzPresetForm {
  std::string vdid;
  uint8_t sub = kPtzPresetGoto;
  uint8_t index = 1;
};
std::string parsePtzPreset(const std::map<std::string, std::string>& form, tPtzPresetForm& out);

// A token bucket: `burst` at once, refilled at `perSecond`.
class tPtzBucket {
 public:
  tPtzBucket(double burst, double perSecond) : fburst(burst), frate(perSecond), ftokens(burst) {}
  bool take(int64_t nowMs);

 private:
  double fburst, frate, ftokens;
  int64_t fat = -1;
};

// A session's budget of PTZ commands.
struct tPtzBudget {
  tPtzBucket moves{20, 10};
  tPtzBucket stops{50, 50};
};

std::span<const tWebRoute> ptzRoutes();

// io thread: a live socket of the browser session `sessionId` for vdid has
// ended; the moves that session started on that camera and has not stopped
// are stopped now.
void ptzLiveEnded(tWebHost& host, const std::string& sessionId, const std::string& vdid);

}  // namespace dozivo::web
