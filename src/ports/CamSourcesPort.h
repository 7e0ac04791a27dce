// The console's and the API's view of the standard cameras (RTSP / ONVIF)
// that feed the device tree beside the NVS nodes. Offered by the camera
// source module (sources/CamSourcesModule.h), which owns the rows (table
// VDCamSource) and the running pulls.
//
// Texts are UTF-8. A password never leaves through this port: entries say
// only whether one is stored.
//
// Threads: every call runs on the console's worker thread (database calls,
// an RTSP test or an ONVIF exchange take up to a few seconds), never on an
// io thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dozivo::ports {

struct tCamSourceEntry {
  // The device's GUID as 32 hex digits ("" for a new row); the main stream
  // is channel 0 of that device (VDID = guid + "000000").
  std::string guid;
  std::string name;
  std::string url;     // rtsp://host[:port]/path, without credentials
  std::string subUrl;  // "" = no sub-stream
  std::string user;
  bool hasPassword = false;       // listed only
  std::string transport = "tcp";  // "tcp", "udp" or "auto"
  bool always = false;            // pulled while the server runs, not only while watched
  std::string onvif;              // the ONVIF device address (http://…), "" when added by URL
  // Listed only: "playing", "connecting", "lost" or "idle" (nobody watches).
  std::string state;
};

// Outcome of a change or a test: done or not, and the operator-facing text.
struct tCamOutcome {
  bool ok = false;
  std::string text;
  std::string guid;  // add: the new device's GUID
};

// A device that answered the ONVIF search.
struct tOnvifFound {
  std::string address;  // the device service address (first http XAddr)
  std::string name, hardware, location;
  std::string from;  // the answering host
};

// The main and sub stream addresses an ONVIF device gives.
struct tOnvifUris {
  bool ok = false;
  std::string text;  // the error, or a short description of the profiles
  std::string url, subUrl;
  bool ptz = false;
};

class tCamSourcesPort {
 public:
  virtual ~tCamSourcesPort() = default;
  // nullopt when the database cannot be read.
  virtual std::optional<std::vector<tCamSourceEntry>> listCams() = 0;
  // Stores a row and puts the camera into the tree at once.
  virtual tCamOutcome addCam(const tCamSourceEntry& e, const std::string& pass) = 0;
  // By e.guid: new fields; pass empty keeps the stored password unless
  // clearPass. Viewers of the camera reconnect to the new address.
  virtual tCamOutcome editCam(const tCamSourceEntry& e, const std::string& pass, bool clearPass) = 0;
  virtual tCamOutcome deleteCam(const std::string& guid) = 0;
  // Pulls the stream for a moment (DESCRIBE … first access unit): ok with
  // "H.264 1920×1080" or the failure as the operator should read it. guid
  // set and pass empty: the stored password of that row.
  virtual tCamOutcome testCam(const tCamSourceEntry& e, const std::string& pass) = 0;
  // WS-Discovery on the host's IPv4 interfaces (iface "" = all of them, or
  // one interface address); waits about waitMs for answers.
  virtual std::vector<tOnvifFound> searchOnvif(const std::string& iface, int waitMs, std::string& error) = 0;
  // The stream addresses of an ONVIF device (GetServices/GetCapabilities,
  // GetProfiles, GetStreamUri).
  virtual tOnvifUris onvifStreams(const std::string& address, const std::string& user, const std::string& pass) = 0;
};

}  // namespace dozivo::ports
