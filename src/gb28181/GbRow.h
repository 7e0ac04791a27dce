// The superior platforms of the national-standard cascade (table
// GbPlatform), kept apart from the older dialect's RIZurUp: a row, the
// checks of a row typed by hand (dozivo-addsip --gb uses them), and the
// store over the one database connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DbConn.h"
#include "gb28181/GbManscdp.h"

namespace dozivo::gb {

enum class tGbTransport : uint8_t { Udp, Tcp };
std::string_view gbTransportName(tGbTransport t);
std::optional<tGbTransport> gbTransportOf(std::string_view name);

struct tGbPlatform {
  int32_t index = 0;       // row id
  std::string name;        // UTF-8, for the log and the console
  std::string platformId;  // the platform's SIP id (20 digits)
  std::string domain;      // its SIP domain (realm), usually the id's first 10 digits
  std::string ip;          // IPv4
  uint16_t port = 5060;
  tGbTransport transport = tGbTransport::Udp;
  std::string deviceId;  // our id towards this platform (20 digits)
  // Clear, or "{" + 32 hex digits + "}" for an HA1 of deviceId:domain:password.
  // Never logged or shown.
  std::string pass;
  uint32_t expires = 3600;  // seconds asked for in REGISTER
  uint32_t keepalive = 60;  // seconds between Keepalive messages
  uint32_t missCount = 3;   // unanswered keep-alives before registering anew
  tGbCharset charset = tGbCharset::Gb2312;
  std::string share = "all";  // which catalog is shared (GbShare.h)
  bool enabled = true;
  bool operator==(const tGbPlatform&) const = default;
};

// "" when the row may be stored, else the operator-facing reason.
std::string gbPlatformProblem(const tGbPlatform& p);

class tGbStore {
 public:
  // Creates the table when the database has none yet.
  explicit tGbStore(tDbConn& db);
  std::vector<tGbPlatform> platforms();
  // Inserts the row; its index receives the new key.
  void add(tGbPlatform& p);
  // Every field of row p.index; false when there is no such row.
  bool update(const tGbPlatform& p);
  bool remove(int32_t index);

 private:
  tDbConn& fdb;
};

}  // namespace dozivo::gb
