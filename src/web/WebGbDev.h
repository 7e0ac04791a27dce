// The console's "国标设备" page: the national-standard devices (GB/T 28181
// cameras and recorders) that register with this server — listed with
// their state and channels, a registering device accepted into the tree or
// refused, added before it registers, its name, password and media
// transport changed, its catalog asked again, deleted. The routes reach the
// device module through tWebEnv::gbDevices (null: the page says the module
// is absent). Passwords only go in: no answer carries one.
//
// Threads: the routes run on the web io thread and hand every port call to
// the web worker.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "ports/GbDevicesPort.h"
#include "web/WebRouter.h"

namespace dozivo::web {

inline constexpr size_t kGbDevNameMax = 100, kGbDevPassMax = 64;

// The add / edit form (id, name, pass, clearpass, transport) into e and
// pass. "" when valid, else the page's message.
std::string parseGbDevForm(const std::map<std::string, std::string>& form, ports::tGbDeviceEntry& e, std::string& pass,
                           bool& clearPass);

// A device id of the forms: 20 decimal digits.
bool isGbDeviceId(std::string_view id);

// {devices:[{deviceId,name,status,hasPassword,mediaTransport,online,
// address,manufacturer,model,firmware,lastRegister,lastKeepalive,guid,
// channels:[{channelId,name,parentId,vdid,online,ptz}]}]}
std::string gbDevicesJson(const std::vector<ports::tGbDeviceEntry>& rows);
std::string gbDeviceJson(const ports::tGbDeviceEntry& row);

// The page's routes: each needs the basic-settings right (block 0, right 0),
// as the node page does.
std::span<const tWebRoute> gbDevRoutes();

}  // namespace dozivo::web
