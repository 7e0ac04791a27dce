// The national-standard devices that register with this server (table
// GbDevice) and the last catalog each gave (GbDeviceChannel), so the tree
// of a device stands across restarts while the device is off-line.
// Parameterised SQL only; texts UTF-8.
//
// Threads: any thread; every call holds the connection's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DbConn.h"
#include "core/VDHelpers.h"
#include "gb28181/GbSdp.h"

namespace dozivo::gb {

enum class tGbDevStatus : uint8_t { Pending, Accepted, Refused };
std::string_view gbDevStatusName(tGbDevStatus s);
std::optional<tGbDevStatus> gbDevStatusOf(std::string_view name);

// How a device's media reach us: RTP over UDP, over TCP it opens to us
// ("tcp-passive": we listen), or over TCP we open to it ("tcp-active").
// How a device's RTP reaches us: the pull's transports (GbSdp.h), stored by name.
using tGbDevTransport = tGbPullTransport;
std::string_view gbDevTransportName(tGbDevTransport t);
std::optional<tGbDevTransport> gbDevTransportOf(std::string_view name);

struct tGbDevRow {
  std::string deviceId;  // 20 digits, the key
  std::string name;      // the operator's, else the device's own
  tGbDevStatus status = tGbDevStatus::Pending;
  // The device's own password: clear, or "{" + 32 hex + "}" for an HA1 of
  // deviceId:domain:password, as the platform rows keep theirs; empty: the
  // domain's. Never logged, never shown.
  std::string pass;
  tGbDevTransport transport = tGbDevTransport::Udp;
  tGUID guid{};          // our device GUID, random at accept, then fixed
  bool hasGuid = false;  // guid was given
  std::string manufacturer, model, firmware;
  std::string address;  // where its last REGISTER came from, ip:port[/TCP]
  bool operator==(const tGbDevRow&) const = default;
};

// One item of a device's last catalog: a video channel or a group above some.
struct tGbChannelRow {
  std::string itemId;  // its own 20-digit id (a group may carry a civil code)
  std::string name;
  std::string parentId;
  bool group = false;
  bool online = true;
  bool ptz = false;
  bool operator==(const tGbChannelRow&) const = default;
};

// A random GUID for a device accepted now; false when no randomness was
// to be had.
bool gbNewGuid(tGUID& g);

// "" when the row may be stored, else the operator-facing reason.
std::string gbDevRowProblem(const tGbDevRow& r);

class tGbDevStore {
 public:
  // Creates the tables when the database has none yet.
  explicit tGbDevStore(tDbConn& db);
  std::vector<tGbDevRow> devices();
  std::optional<tGbDevRow> device(std::string_view deviceId);
  // Inserts the row or replaces the one with its id.
  void put(const tGbDevRow& r);
  // The row and its catalog; false when there was none.
  bool remove(std::string_view deviceId);
  std::vector<tGbChannelRow> channels(std::string_view deviceId);
  // The device's catalog replaced whole, in one transaction.
  void setChannels(std::string_view deviceId, const std::vector<tGbChannelRow>& rows);

 private:
  tDbConn& fdb;
};

}  // namespace dozivo::gb
