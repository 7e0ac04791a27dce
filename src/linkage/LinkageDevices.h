// The device part of the linkage commands' host, over the device manager:
// camera addressing by SIP id, the recording search with its ticket, and
// the recording start/stop commands.
//
// The search asks for full records; its ticket goes down in fiobase, so tReplayResults drops late answers to earlier
// searches. The host's wall part is tWallLinkage (tvwall/WallLinkage.h).
#pragma once

#include "core/VDDefs.h"
#include "linkage/LinkageCommands.h"

class tDeviceMan;

namespace linkage {

// Fills host.camera, sipIdOf, search and record; `man` must outlive host.
void bindDevices(tLinkageHost& host, tDeviceMan& man);

// The SIP id of a device's channel ("" when it has none).
std::string sipIdOfChannel(tDeviceMan& man, const tGUID& dev, int32_t port);

}  // namespace linkage
