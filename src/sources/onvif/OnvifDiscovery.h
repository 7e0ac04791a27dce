// WS-Discovery of ONVIF video transmitters: one Probe (type
// dn:NetworkVideoTransmitter) to the multicast group 239.255.255.250:3702 from
// a chosen interface address, or to one unicast address, then the
// ProbeMatches that arrive within the wait, deduplicated by endpoint.
//
// tOnvifDiscovery::run blocks the calling thread for the wait (use a worker);
// it owns its socket for that call only. parseProbeMatches is pure. Every
// datagram, match, address list and text is bounded (the limits below), so a
// hostile answer costs at most those.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dozivo::sources {

inline constexpr size_t kOnvifMaxDatagram = 16 * 1024;  // longer datagrams are dropped
inline constexpr size_t kOnvifMaxDevices = 256;
inline constexpr size_t kOnvifMaxMatches = 16;  // per datagram
inline constexpr size_t kOnvifMaxAddrs = 8;     // XAddrs per device
inline constexpr size_t kOnvifMaxScopes = 32;
inline constexpr size_t kOnvifMaxText = 512;  // longer XAddrs, scopes, endpoints are dropped

struct tOnvifDevice {
  std::string endpoint;             // endpoint reference address, e.g. "urn:uuid:…"
  std::vector<std::string> xaddrs;  // device service addresses (http only)
  std::vector<std::string> scopes;
  std::string name;      // from the scope onvif://www.onvif.org/name/…, percent-decoded
  std::string hardware;  // from …/hardware/…
  std::string from;      // sender "IP:PORT"
  std::string location;  // from …/location/…, percent-decoded
};

struct tOnvifProbeOptions {
  std::string iface;  // IPv4 address of the interface to send the multicast from ("" = the system's choice)
  std::string to;     // "IP:PORT": send the probe there instead of the multicast group
  std::chrono::milliseconds wait{3000};
};

// The Probe datagram for that message id ("urn:uuid:…").
std::string probeMessage(std::string_view messageId);

// Adds the matches of one datagram answering messageId to out (merging an
// endpoint already there); false when the datagram is no ProbeMatches for it.
bool parseProbeMatches(std::string_view datagram, std::string_view messageId, const std::string& from,
                       std::vector<tOnvifDevice>& out);

class tOnvifDiscovery {
 public:
  explicit tOnvifDiscovery(tOnvifProbeOptions opt) : fopt(std::move(opt)) {}
  // Probes and collects; error is "" or why nothing could be sent.
  std::vector<tOnvifDevice> run(std::string& error) const;

 private:
  tOnvifProbeOptions fopt;
};

}  // namespace dozivo::sources
