// The linkage server's side of the device layer: the requester tag of its
// recording searches, and the camera-state notices.
#pragma once

#include <cstdint>
#include <memory>

#include "devices/Registration.h"
#include "devices/Requesters.h"

class tDeviceMan;

namespace linkage {

class tListenServer;

// The tag the linkage searches carry downstream (the console's recording
// search shares it and its slot).
inline constexpr int32_t kSearchTag = 0xFFFF;

// Claims kSearchTag for the replay results' shared slot (tickets honoured,
// late answers dropped). Claimed with the device manager, whether or not a
// linkage server runs: the console's searches use the slot too.
tRequesterClaim claimSearches(tDeviceMan& man);

// Every channel whose on-line state changed becomes a camera-state notice
// of `server` (a channel without a SIP id is not told). Subscribed once the
// server listens; dropping the handle ends it (a notice under way keeps
// the server alive until it is handed over).
tRegistration subscribeChannelStates(tDeviceMan& man, std::shared_ptr<tListenServer> server);

}  // namespace linkage
