// The console's one-off checks of a standard camera: pulling its stream for
// a moment, the ONVIF search of the local segment, and the stream addresses
// of one ONVIF device. The camera source module calls these from its port
// (ports/CamSourcesPort.h).
//
// Threads: each call blocks the calling thread for at most about its time-out
// (the console's worker, never an io thread) and owns whatever it opens for
// that call only. Texts are for the operator; no password ever appears in one.
#pragma once

#include <string>
#include <vector>

#include "ports/CamSourcesPort.h"

namespace dozivo::sources {

// Pulls the stream for a moment: DESCRIBE .. PLAY and the first access unit
// (a key frame when one comes within the time-out), then TEARDOWN. ok with
// "H.264 1920×1080" (the size from the SPS when it can be read, else the
// codec only), or the failure as an operator reads it ("401: wrong user or
// password?", "no answer from host:port", "connection refused (host:port)",
// "no video in 5 s", ...). transport: 0 tcp, 1 udp, 2 auto. user/pass, when
// set, take the place of the URL's.
ports::tCamOutcome testCamera(const std::string& url, const std::string& user, const std::string& pass, int transport,
                              int timeoutMs);

// WS-Discovery probe from each IPv4 interface of the host that can send
// multicast (iface "" = all of them, else only that interface address),
// all at once; the answers merged by device address, waiting about waitMs.
// error: "" or why no probe could be sent at all.
std::vector<ports::tOnvifFound> searchOnvif(const std::string& iface, int waitMs, std::string& error);

// The same probe sent to one unicast "IP:PORT" instead of the multicast
// group (from the interface iface, "" = the system's choice).
std::vector<ports::tOnvifFound> searchOnvifAt(const std::string& iface, const std::string& to, int waitMs,
                                              std::string& error);

// tOnvifClient::streams of the device at address (its device service
// address, http://...): the main and sub stream URIs with any credentials
// taken out, and whether the device offers PTZ; text says what was found or
// what failed.
ports::tOnvifUris onvifStreams(const std::string& address, const std::string& user, const std::string& pass);

// The URL without "user[:pass]@" (a URL that has none is returned as it is).
std::string withoutCredentials(const std::string& url);

}  // namespace dozivo::sources
