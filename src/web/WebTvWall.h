// The console's TV-wall view: the decoder outputs (this server's and those of
// lower servers), what each shows, the screens, and the scenes; and the
// actions a station has on them. Each action becomes the client command a
// station would send (DVM_NatCode / DVM_TVSences), needs the right that
// command needs in the client service's table, and is queued to the TV
// wall's executor; the page sees the outcome in the pushed state.
//
// Its routes are a table of their own (wallRoutes(); page tvwall.js) whose rights come from the client service's
// command table. Actions reach the wall's executor through the wall port (tWebEnv::wall); the wall is part of the
// pushed state (tWebServer::wake on change).
//
// Threads: routes run on the web io thread; the port they call only copies a
// snapshot or queues a task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/VDDefs.h"
#include "ports/WallPort.h"
#include "web/WebSettings.h"

namespace dozivo::web {

// The wall as the view shows it (texts UTF-8): outputs, screens, scenes;
// and a camera the page offers to show.
using tWebWallOut = ports::tWallOutput;
using tWebWallScene = ports::tWallScene;
using tWebWall = ports::tWallView;
using tWebCamera = ports::tWallCamera;
using ports::kMaxWallCameras;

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
