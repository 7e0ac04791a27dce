// The console's and the API's hold on the national-standard devices that
// register with this server (table GbDevice): the devices listed with their
// state, a new device accepted (it joins the device tree) or refused, a
// device's name, password and media transport changed, a device deleted
// (it leaves the tree), and its catalog asked again. Offered by the
// national-standard device module.
//
// Texts are UTF-8. A password never leaves through this port: entries say
// only whether one is stored.
//
// Threads: every call runs on the console's worker thread (database calls),
// never on an io thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dozivo::ports {

// One channel of a device as its catalog gave it.
struct tGbDeviceChannel {
  std::string channelId;  // its own 20-digit id (also its SIP id upward)
  std::string name;
  std::string parentId;  // the group or device it sits under ("" = the device)
  std::string vdid;      // our channel id (device GUID + 6 digits)
  bool online = false;   // from the catalog, keep-alives and DeviceStatus
  bool ptz = false;      // the catalog says it turns (PTZType 1..3)
};

// One GbDevice row.
struct tGbDeviceEntry {
  std::string deviceId;  // the device's 20-digit SIP id (the row's key)
  std::string name;      // the operator's name; the device's own until set
  // "pending": registered, waiting for an operator; "accepted": in the
  // tree; "refused": its REGISTERs are answered 403.
  std::string status = "pending";
  bool hasPassword = false;            // its own password; else the domain's
  std::string mediaTransport = "udp";  // "udp", "tcp-passive" (it connects to us) or "tcp-active" (we connect)
  // Listed only.
  bool online = false;
  std::string address;  // where its REGISTER came from, ip:port[/TCP]
  std::string manufacturer, model, firmware;
  std::string lastRegister, lastKeepalive;  // "YYYY-MM-DD hh:mm:ss" local, "" never
  std::string guid;                         // our device GUID (32 hex) once accepted
  std::vector<tGbDeviceChannel> channels;
};

// Outcome of a change: done or not, and the operator-facing text.
struct tGbDeviceOutcome {
  bool ok = false;
  std::string text;
  bool notFound = false;  // there is no row with that id
};

class tGbDevicesPort {
 public:
  virtual ~tGbDevicesPort() = default;
  // nullopt when the database cannot be read.
  virtual std::optional<std::vector<tGbDeviceEntry>> gbDevices() = 0;
  // Adds a device before it registers (accepted at once); pass "" = the domain's.
  virtual tGbDeviceOutcome addGbDevice(const tGbDeviceEntry& e, const std::string& pass) = 0;
  // Name, password (empty keeps it unless clearPass), media transport.
  virtual tGbDeviceOutcome editGbDevice(const tGbDeviceEntry& e, const std::string& pass, bool clearPass) = 0;
  // A pending (or refused) device accepted: into the tree, its catalog asked.
  virtual tGbDeviceOutcome acceptGbDevice(const std::string& deviceId) = 0;
  // Refused: out of the tree, its REGISTERs answered 403 from now on.
  virtual tGbDeviceOutcome refuseGbDevice(const std::string& deviceId) = 0;
  // The row goes, and the device leaves the tree (a new REGISTER makes it pending again).
  virtual tGbDeviceOutcome deleteGbDevice(const std::string& deviceId) = 0;
  // Asks the device's Catalog again now.
  virtual tGbDeviceOutcome refreshGbDevice(const std::string& deviceId) = 0;
};

}  // namespace dozivo::ports
