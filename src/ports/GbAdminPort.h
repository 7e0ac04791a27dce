// The console's and the API's hold on the national-standard platforms
// (table GbPlatform): the rows listed, added, changed, enabled and deleted,
// each change applied to the running cascade at once (the old client says
// unREGISTER, the new one registers). Offered by the GB module.
//
// Texts are UTF-8. A password never leaves through this port: entries say
// only whether one is stored.
//
// Threads: every call runs on the console's worker thread (database calls;
// a change waits up to a few seconds for the old client's unREGISTER),
// never on an io thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dozivo::ports {

// One GbPlatform row as the console sees and enters it.
struct tGbPlatformEntry {
  int32_t index = 0;  // row id (0 for a new row)
  std::string name;
  std::string platformId;  // the platform's SIP id (20 digits)
  std::string domain;      // its SIP domain (realm)
  std::string ip;
  uint32_t port = 5060;
  std::string transport = "UDP";  // "UDP" or "TCP"
  std::string deviceId;           // our id towards the platform (20 digits)
  bool hasPassword = false;       // listed only
  uint32_t expires = 3600, keepalive = 60, missCount = 3;
  std::string charset = "GB2312";  // "GB2312" or "UTF-8"
  std::string share = "all";       // what is shared (gb28181/GbShare.h)
  bool enabled = true;
};

// Outcome of a change: done or not, and the operator-facing text.
struct tGbOutcome {
  bool ok = false;
  std::string text;
  int32_t index = 0;      // add: the new row's id
  bool notFound = false;  // there is no row with that id
};

class tGbAdminPort {
 public:
  virtual ~tGbAdminPort() = default;
  // nullopt when the database cannot be read.
  virtual std::optional<std::vector<tGbPlatformEntry>> gbPlatforms() = 0;
  // Stores a new row (e.index ignored); an enabled one registers at once.
  virtual tGbOutcome addGbPlatform(const tGbPlatformEntry& e, const std::string& pass) = 0;
  // Row e.index with new fields; pass empty keeps the stored password. The
  // platform's client starts over with them (or stops when disabled).
  virtual tGbOutcome editGbPlatform(const tGbPlatformEntry& e, const std::string& pass) = 0;
  // Only the row's enabled flag.
  virtual tGbOutcome enableGbPlatform(int32_t index, bool enabled) = 0;
  // The row goes; its client unREGISTERs first.
  virtual tGbOutcome deleteGbPlatform(int32_t index) = 0;
};

}  // namespace dozivo::ports
