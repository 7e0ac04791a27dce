// Readiness and stop notices to a service manager (systemd's notify
// protocol): one datagram to the unix socket named by $NOTIFY_SOCKET.
// Without that variable nothing is sent; a failed send is not an error for
// the server (the manager then times the start out and says so).
#pragma once

#include <string>
#include <string_view>

// Sends state (e.g. "READY=1") when $NOTIFY_SOCKET is set; true when sent.
bool notifyServiceManager(std::string_view state);

// "RELOADING=1" with the monotonic time the manager wants with it: the
// restart in place, after which READY=1 comes from the new image.
std::string monotonicReloading();
