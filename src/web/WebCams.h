// The console's "摄像机源" page: the standard cameras (RTSP / ONVIF) that
// feed the device tree — listed, added, changed, deleted, tested — and the
// ONVIF search with the stream addresses of a device found. The routes reach
// the camera source module through tWebEnv::cams (null: the page says the
// module is absent). Passwords only go in: no answer carries one.
//
// Threads: the routes run on the web io thread and hand every port call to
// the web worker (a test or an ONVIF exchange takes seconds).
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "ports/CamSourcesPort.h"
#include "web/WebRouter.h"

namespace dozivo::web {

inline constexpr size_t kCamNameMax = 50;  // GBK bytes, as a node's name
inline constexpr size_t kCamUrlMax = 1024, kCamUserMax = 64, kCamPassMax = 64;

// The add / edit / test form (name, url, suburl, user, pass, transport,
// always, onvif; guid for edit) into e and pass. needName: add and edit (a
// test needs only the address). "" when valid, else the page's message.
std::string parseCamForm(const std::map<std::string, std::string>& form, bool needName, ports::tCamSourceEntry& e,
                         std::string& pass);

// {cams:[{guid,name,url,subUrl,user,hasPassword,transport,always,onvif,state}]}
std::string camsJson(const std::vector<ports::tCamSourceEntry>& cams);
// {devices:[{address,name,hardware,location,from}]}
std::string onvifFoundJson(const std::vector<ports::tOnvifFound>& found);

// The page's routes: each needs the basic-settings right (block 0, right 0),
// as the node page does.
std::span<const tWebRoute> camRoutes();

}  // namespace dozivo::web
