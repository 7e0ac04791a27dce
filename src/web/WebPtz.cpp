/*
 * Handles the console's PTZ calls: moves (a diagonal is sent as two commands), preset go-to and
 * set, and a preset list fetched on the web worker. Each route refuses when the build has no PTZ
 * provider, parses the form, charges the session's rate budget, logs, then sends through env.ptz
 * and turns the outcome into a JSON answer. Per-session state lives in the host's session data
 * under two keys: the budget buckets, and the moves started but not yet stopped. ptzLiveEnded
 * stops those moves for a channel when its live view ends. A process-wide counter allows at most
 * two preset lists at a time.
 */
#include "web/WebPtz.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>

#include "core/AppBase.h"
#include "core/CommandTable.h"
#include "core/LogText.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "web/WebServer.h"

namespace dozivo::web {

namespace http = boost::beast::http;

namespace {

// Sub-codes of the moves, as the device takes them from a viewing client
// (the same ones a SIP platform's PTZ words become).
constexpr uint8_t kUp = 2, kLeft = 4, kRight = 6, kDown = 8, kFocusNear = 9, kFocusFar = 10, kZoomOut = 11,
                  kZoomIn = 12, kIrisOpen = 13, kIrisClose = 14;

struct tMoveName {
  std::string_view name;
  uint8_t first, second;  // second 0: a single command
};
// Each diagonal is its two straight moves; ptzMoveSteps turns an entry into one or two steps.
constexpr tMoveName kMoves[] = {
    {"up", kUp, 0},
    {"down", kDown, 0},
    {"left", kLeft, 0},
    {"right", kRight, 0},
    {"upleft", kUp, kLeft},
    {"upright", kUp, kRight},
    {"downleft", kDown, kLeft},
    {"downright", kDown, kRight},
    {"zoomin", kZoomIn, 0},
    {"zoomout", kZoomOut, 0},
    {"focusnear", kFocusNear, 0},
    {"focusfar", kFocusFar, 0},
    {"irisopen", kIrisOpen, 0},
    {"irisclose", kIrisClose, 0},
};

constexpr int kMaxSpeed = 10;
const char* const kBudgetKey = "ptz.budget";
const char* const kRunningKey = "ptz.running";
// Cap on remembered running moves per session.
constexpr size_t kMaxRunning = 32;

// The moves a session runs now, by "<vdid> <move>".
using tRunning = std::map<std::string, tPtzMoveForm>;

// Creates the session's running map on first use. Returns null when the session has no data or the
// slot holds another type.
tRunning* runningOf(tWebHost& host, const std::string& sessionId) {
  auto* data = host.sessionData(sessionId);
  if (!data) return nullptr;
  auto& slot = (*data)[kRunningKey];
  if (!slot.has_value()) slot = std::make_shared<tRunning>();
  auto* r = std::any_cast<std::shared_ptr<tRunning>>(&slot);
  return r ? r->get() : nullptr;
}

void noteMove(tWebHost& host, const tWebCall& call, const tPtzMoveForm& f) {
  tRunning* running = runningOf(host, call.sessionId);
  if (!running) return;
  const std::string key = f.vdid + " " + f.move;
  // A stop forgets the move. A repeated start only overwrites the stored form, so the count does
  // not grow.
  if (!f.start) {
    running->erase(key);
    return;
  }
  // At the cap, a new key evicts the smallest key in map order (by vdid, then move name), not the
  // oldest one.
  if (running->size() >= kMaxRunning && !running->contains(key)) running->erase(running->begin());
  (*running)[key] = f;
}
// Preset lists waiting for or running on the worker (each may wait the
// whole time-out there).
std::atomic<int> gpresetWaits{0};
constexpr int kMaxPresetWaits = 2;

std::string get(const std::map<std::string, std::string>& form, const char* key) {
  const auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

// A decimal number in [lo, hi], nothing else.
std::optional<int> number(const std::string& t, int lo, int hi) {
  // At most three digits and nothing but digits, so signs and blanks are refused and stoi cannot
  // overflow. For example, "010" is 10 and "1000" is refused.
  if (t.empty() || t.size() > 3 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int v = std::stoi(t);
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

std::string checkVdid(const std::map<std::string, std::string>& form, std::string& out) {
  out = get(form, "vdid");
  tGUID g{};
  int32_t ch = 0;
  // The VDID must be 38 characters and parse. Lower-case letters are then upper-cased, so the same
  // camera gives the same "<vdid> <move>" key whatever case the page sent.
  if (out.size() != 38 || !parseVDID(out, g, ch)) return "请先选择一个正在播放的摄像机。";
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return {};
}

std::string errorJson(std::string_view text) {
  return "{\"error\":\"ptz\",\"text\":" + jsonString(text) + "}";
}

void answer(tWebCall& c, http::status st, std::string json) {
  c.respond(makeResponse(st, c.req.version(), std::move(json), "application/json"));
}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The session's budget; true when this command is within it.
bool withinBudget(tWebHost& host, const tWebCall& call, bool stop) {
  auto* data = host.sessionData(call.sessionId);
  if (!data) return true;  // no session data: the router refused it already
  auto& slot = (*data)[kBudgetKey];
  // The first command of a session creates its budget with tPtzBudget's default buckets.
  if (!slot.has_value()) slot = std::make_shared<tPtzBudget>();
  auto* budget = std::any_cast<std::shared_ptr<tPtzBudget>>(&slot);
  if (!budget || !*budget) return true;
  // Stops and other commands draw from separate buckets, so running out of move tokens does not
  // refuse a stop. Presets and preset lists charge the moves bucket.
  return (stop ? (*budget)->stops : (*budget)->moves).take(nowMs());
}

std::string who(const tWebCall& call) {
  return "\"" + logName(call.user) + "\" from " + call.peer;
}

std::string channel(const tWebEnv& env, const std::string& vdid) {
  return env.channelName ? env.channelName(vdid) : vdid;
}

// A sent command's outcome as the page gets it.
void answerSent(tWebCall& call, tPtzSent sent) {
  switch (sent) {
    case tPtzSent::Sent:
      return answer(call, http::status::ok, "{\"ok\":true}");
    case tPtzSent::NoCamera:
      return answer(call, http::status::not_found, errorJson("没有找到该摄像机。"));
    case tPtzSent::Offline:
      return answer(call, http::status::service_unavailable, errorJson("摄像机所在的设备不在线。"));
  }
}

void moveRoute(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!env.ptz) return answer(call, http::status::not_found, errorJson("此版本不提供云台控制。"));
  tPtzMoveForm f;
  const std::string err = parsePtzMove(parseForm(call.req.body()), f);
  if (!err.empty()) return answer(call, http::status::bad_request, errorJson(err));
  if (!withinBudget(host, call, !f.start))
    return answer(call, http::status::too_many_requests, errorJson("云台命令过于频繁，请稍后再试。"));
  const std::string line = "console: PTZ " + f.move + (f.start ? "" : " stop") + " of " + channel(env, f.vdid) +
                           " (speed " + std::to_string(f.speed) + ") by " + who(call);
  // Starts are logged at info level, stops at debug level.
  if (f.start)
    logInfo(line);
  else
    logDebug(line);
  // Both halves of a diagonal go down; the first outcome that is not a
  // success is the answer.
  noteMove(host, call, f);
  tPtzSent sent = tPtzSent::Sent;
  for (const tPtzStep& s : f.steps) {
    const tPtzSent one = env.ptz->send(f.vdid, f.start ? DVM_Ptz : DVM_PtzStop, s.sub, f.speed);
    // Every step is still sent, but only the first outcome other than Sent is kept: Sent then
    // Offline answers Offline.
    if (sent == tPtzSent::Sent) sent = one;
  }
  answerSent(call, sent);
}

void presetRoute(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!env.ptz) return answer(call, http::status::not_found, errorJson("此版本不提供云台控制。"));
  tPtzPresetForm f;
  const std::string err = parsePtzPreset(parseForm(call.req.body()), f);
  if (!err.empty()) return answer(call, http::status::bad_request, errorJson(err));
  if (!withinBudget(host, call, false))
    return answer(call, http::status::too_many_requests, errorJson("云台命令过于频繁，请稍后再试。"));
  logInfo("console: PTZ " + std::string(f.sub == kPtzPresetSet ? "preset set " : "preset go to ") +
              std::to_string(f.index) + " of " + channel(env, f.vdid) + " by " + who(call),
          f.sub == kPtzPresetSet);
  // For presets, the preset index travels in the argument a move uses for its speed.
  answerSent(call, env.ptz->send(f.vdid, DVM_Ptz, f.sub, f.index));
}

void presetListRoute(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  if (!env.ptz) return answer(call, http::status::not_found, errorJson("此版本不提供云台控制。"));
  std::string vdid;
  const std::string err = checkVdid(parseForm(call.req.body()), vdid);
  if (!err.empty()) return answer(call, http::status::bad_request, errorJson(err));
  if (!withinBudget(host, call, false))
    return answer(call, http::status::too_many_requests, errorJson("云台命令过于频繁，请稍后再试。"));
  // fetch_add returns the previous count. With the limit of 2, a third concurrent call sees 2,
  // undoes its own increment and gets 503.
  if (gpresetWaits.fetch_add(1) >= kMaxPresetWaits) {
    gpresetWaits.fetch_sub(1);
    return answer(call, http::status::service_unavailable, errorJson("预置位查询过多，请稍后再试。"));
  }
  auto respond = call.respond;
  const unsigned v = call.req.version();
  // The wait for the device's answer is the worker's, never the io thread's.
  const bool queued = host.worker([ptz = env.ptz, vdid, respond, v]() -> std::function<void()> {
    const tPtzPresetReply r = ptz->presets(vdid);
    // The slot is released as soon as the device answers, before the body is built.
    gpresetWaits.fetch_sub(1);
    std::string body;
    if (!r.error.empty()) {
      body = errorJson(r.error);
    } else {
      body = "{\"presets\":[";
      for (size_t i = 0; i < r.presets.size(); ++i)
        body += std::string(i ? "," : "") + "{\"index\":" + std::to_string(r.presets[i].index) +
                ",\"name\":" + jsonString(r.presets[i].name) + "}";
      body += "]}";
    }
    // A device error becomes 409 with its text; otherwise the answer is the list as
    // [{index,name}].
    const http::status st = r.error.empty() ? http::status::ok : http::status::conflict;
    return [respond, v, st, body = std::move(body)]() mutable {
      respond(makeResponse(st, v, std::move(body), "application/json"));
    };
  });
  // Not queued means the job never runs, so its slot is given back here.
  if (!queued) {
    gpresetWaits.fetch_sub(1);
    answer(call, http::status::service_unavailable, errorJson("服务器忙，请稍后再试。"));
  }
}

// The PTZ right as the command table names it for DVM_Ptz.
constexpr tWebRoute kRoutes[] = {
    {http::verb::post, "/api/ptz", true, true, kBlkCam, kCamPtz, &moveRoute},
    {http::verb::post, "/api/ptz/preset", true, true, kBlkCam, kCamPtz, &presetRoute},
    {http::verb::post, "/api/ptz/presets", true, true, kBlkCam, kCamPtz, &presetListRoute},
};

}  // namespace

// Sends a stop for every step of each remembered move on this channel and forgets it; moves on
// other channels stay. Does nothing when the session has no data or there is no PTZ provider.
void ptzLiveEnded(tWebHost& host, const std::string& sessionId, const std::string& vdid) {
  const tWebEnv& env = host.webEnv();
  tRunning* running = runningOf(host, sessionId);
  if (!running || !env.ptz) return;
  for (auto it = running->begin(); it != running->end();) {
    if (it->second.vdid != vdid) {
      ++it;
      continue;
    }
    logInfo("console: PTZ " + it->second.move + " of " + channel(env, vdid) +
            " stopped: the live view it was started from ended");
    for (const tPtzStep& s : it->second.steps) env.ptz->send(vdid, DVM_PtzStop, s.sub, it->second.speed);
    // erase returns the next entry, which keeps the loop valid while it removes.
    it = running->erase(it);
  }
}

// An unknown move name gives an empty list, which parsePtzMove reports as a bad move.
std::vector<tPtzStep> ptzMoveSteps(std::string_view move) {
  for (const tMoveName& m : kMoves)
    if (m.name == move) {
      std::vector<tPtzStep> out{{m.first}};
      if (m.second) out.push_back({m.second});
      return out;
    }
  return {};
}

std::string parsePtzMove(const std::map<std::string, std::string>& form, tPtzMoveForm& out) {
  // out is reset first, so fields left over from an earlier parse never survive.
  out = {};
  if (std::string e = checkVdid(form, out.vdid); !e.empty()) return e;
  out.move = get(form, "move");
  out.steps = ptzMoveSteps(out.move);
  if (out.steps.empty()) return "云台动作不对。";
  const std::string action = get(form, "action");
  if (action != "start" && action != "stop") return "云台动作不对。";
  out.start = action == "start";
  const std::string speed = get(form, "speed");
  // Speed is optional: when it is absent, tPtzMoveForm's default is kept.
  if (!speed.empty()) {
    const auto s = number(speed, 1, kMaxSpeed);
    if (!s) return "云台速度应为1到10。";
    out.speed = uint8_t(*s);
  }
  return {};
}

std::string parsePtzPreset(const std::map<std::string, std::string>& form, tPtzPresetForm& out) {
  out = {};
  if (std::string e = checkVdid(form, out.vdid); !e.empty()) return e;
  const std::string op = get(form, "op");
  if (op == "goto")
    out.sub = kPtzPresetGoto;
  else if (op == "set")
    out.sub = kPtzPresetSet;
  else
    return "预置位操作不对。";
  // The index is required, because an empty field fails number().
  const auto index = number(get(form, "index"), 1, 255);
  if (!index) return "预置位号应为1到255。";
  out.index = uint8_t(*index);
  return {};
}

// Token bucket. fat < 0 marks a bucket never used, which starts its clock at now with the tokens
// it already holds. Elapsed time adds frate tokens per second, capped at fburst: with frate 5, 400
// ms later adds 2 tokens. Each accepted command costs one token.
bool tPtzBucket::take(int64_t nowMs) {
  if (fat < 0) fat = nowMs;
  if (nowMs > fat) ftokens = std::min(fburst, ftokens + double(nowMs - fat) * frate / 1000.0);
  // A clock reading earlier than fat adds nothing and never moves fat back.
  fat = std::max(fat, nowMs);
  if (ftokens < 1) return false;
  ftokens -= 1;
  return true;
}

std::span<const tWebRoute> ptzRoutes() {
  return kRoutes;
}

}  // namespace dozivo::web
