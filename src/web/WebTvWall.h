// The console's TV-wall view: the decoder outputs (this server's and those of
// lower servers), what each shows, the screens, and the scenes; and the
// actions a station has on them. Each action becomes the client command a
// station would send (DVM_NatCode / DVM_TVSences), needs the right that
// command needs in the client service's table, and is queued to the TV
// wall's executor; the page sees the outcome in the pushed state.
//
// Threads: routes run on the web io thread; the hooks they call only copy a
// snapshot or queue a task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/wire/Command.h"
#include "web/WebSettings.h"

namespace dozivo::web {

// One output as the view shows it (texts UTF-8).
struct tWebWallOut {
  int32_t number = 0;  // the output's number on this server
  std::string vdid;    // the camera shown, "" none
  std::string camera;  // its name ("" unknown here)
  int online = -1;     // its state: 1 on-line, 0 off-line, -1 unknown
  std::string server;  // a lower server's output: that server's name (or GUID text)
  int32_t lowerIndex = -1;
};
struct tWebWallScene {
  int32_t id = 0;
  std::string name;
  int32_t windows = 0;
};
struct tWebWall {
  bool present = false;  // false: no TV wall on this server
  int32_t rows = 0, cols = 0;
  std::vector<tWebWallOut> outputs;
  std::vector<int32_t> screens;  // output per screen, -1 none
  std::vector<tWebWallScene> scenes, wallScenes;
};
// A camera the page offers to show.
struct tWebCamera {
  std::string vdid, name;
  bool online = false;
};

// What the view reaches of the process; set by the application object.
struct tWallEnv {
  // Any thread: a copy of the wall as it is now.
  std::function<tWebWall()> view;
  // io thread: the cameras of the device tree (at most kMaxWallCameras).
  std::function<std::vector<tWebCamera>()> cameras;
  // io thread: queues a station's command to the TV wall (payload after the
  // record); false when there is no TV wall or its queue is full.
  std::function<bool(const tRemoteCtrl& cmd, std::vector<uint8_t> payload)> command;
};
inline constexpr size_t kMaxWallCameras = 10000;

// The pushed state's part: {present, rows, cols, outputs:[{n,vdid,cam,on,server,idx}], screens, scenes, wallScenes}.
std::string wallJson(const tWebWall& w);
std::string camerasJson(const std::vector<tWebCamera>& cams);

// A console form turned into the command a station sends. "" when valid,
// else the page's message. Forms:
//  show   {out, vdid}        -> 44/5      clear {out} (-1: all) -> 44/6, 44/9
//  screen {screen, out} (out -1: none) -> 44/7, 44/8
//  scene-do / scene-del {id} -> 176/180, 176/181
//  scene-save {name, entries: "screen=VDID,..."} -> 176/178 with the scene record
std::string wallCommandOf(std::string_view action, const std::map<std::string, std::string>& form, tRemoteCtrl& cmd,
                          std::vector<uint8_t>& payload);

// The view's routes (GET /api/tvwall, POST /api/tvwall/<action>); each
// action's right is the one its client command needs.
std::span<const tWebRoute> wallRoutes();

}  // namespace dozivo::web
