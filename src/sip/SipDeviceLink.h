// The SIP cascade's side of the device layer. It claims the platforms'
// requester tags (cnSipHwndBase + client index: the values the platforms'
// queries carry downstream), hands the device's answers to the request
// handling of the client that asked, keeps each platform's recording
// answers per channel for the replay server, and passes camera alarms to
// every client.
//
// Threads: linked once, before the device layer runs; the answers and
// alarms arrive on device threads (see SipRequests.h).
#pragma once

#include <memory>
#include <vector>

#include "devices/DeviceEvents.h"
#include "devices/Requesters.h"
#include "sip/RIZurClient.h"

class tDeviceMan;

namespace dozivo::sip {

class tSipRequests;

// Where the link finds the platform clients (the cascade, any thread).
class tSipClients {
 public:
  virtual ~tSipClients() = default;
  // The client with this index (the requester tag's), or null.
  virtual std::shared_ptr<tRIZurClient> client(int idx) const = 0;
  virtual std::vector<std::shared_ptr<tRIZurClient>> clients() const = 0;
};

// The cascade's registrations with the device layer; dropping them ends the
// link. `clients` and `requests` must outlive every call the device layer
// makes, i.e. the device manager's stop.
struct tSipDeviceLink {
  tRequesterClaim tags;
  tRegistration alarms;
};

// Links `platforms` clients (at most tRequesters::kMaxCount); without
// platforms nothing is claimed, but alarms are still subscribed (there
// are no clients to tell).
tSipDeviceLink linkDevices(tDeviceMan& man, const tSipClients& clients, tSipRequests& requests, int platforms);

}  // namespace dozivo::sip
