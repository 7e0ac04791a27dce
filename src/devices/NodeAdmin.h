// The operator's edits of what the server is configured with: the
// downstream nodes and the decoder rows (VDDev) and the settings row
// (SysTb). A node added, changed or deleted joins or leaves the running
// device manager at once; decoders and the settings row are read at the
// next start.
//
// Threads: every call runs on the console's worker thread (database calls
// may take a while); the device manager and the database are thread-safe.
// Ownership: the app owns this; the database, the device manager and the
// host outlive it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DbRows.h"
#include "core/VDDefs.h"
#include "core/wire/NvsRecords.h"

class tClientDb;
class tDeviceMan;
class tNatNvsNodebase;

// One downstream node as the node page shows it (UTF-8, never its password).
struct tNodeEntry {
  std::string name, ip, user;
  uint32_t port = 0;
  int type = 0;      // 0: NVS ("VDNvs"), 1: cascaded server ("VDNvsNode")
  std::string guid;  // compact GUID text; the identity the login test reported
  // Listed: "up" (command link logged in), "down", or "" (not running).
  std::string state;
};

// One decoder row (devtype = 100 + type).
struct tDecoderEntry {
  std::string name, ip, user;
  uint32_t port = 16688;
  int type = 0;  // 0 JT, 1 OMATE, 2 hik, 3 zw
  int32_t wall = 1, wnd = 1, subwnd = 0;
};

// The fields of the system page (settings row SysTb). Texts are UTF-8.
struct tSystemEntry {
  uint32_t natBuf = 0;      // network play buffer, MB -> fNatBufSize
  uint32_t serverPort = 0;  // -> fserverport
  bool webEnable = false;   // -> fRealNum
  uint32_t webPort = 0;     // -> fPlayNum
  bool rtspEnable = false;  // -> frtspenable
  uint32_t rtspPort = 0;    // -> frtspport
  std::string name;         // -> fcapdir
};

// Stored or not, and the operator-facing text.
struct tAdminOutcome {
  bool ok = false;
  std::string text;
};

// --- pure pieces -------------------------------------------------------------

// A node row (NVS or cascaded server), not a decoder.
bool isNodeRow(const tNatLogin& r);
// Another node row with this address and port, or with this GUID: a new
// node that clashes is not stored.
bool nodeClashes(const std::vector<tNatLogin>& rows, std::string_view ip, uint32_t port, const tGUID& guid);
// A node row other than the one with GUID `self` that has this address and
// port: the change of `self` to it is refused.
bool addressTaken(const std::vector<tNatLogin>& rows, std::string_view ip, uint32_t port, const tGUID& self);
// The address of a new decoder that a stored decoder row already has (the
// last one found), "" when none.
std::string decoderClash(const std::vector<tNatLogin>& rows, const std::vector<tDecoderEntry>& decs);

tNodeEntry nodeEntryOf(const tNatLogin& r);
tDecoderEntry decoderEntryOf(const tNatLogin& r);
// The settings row's page fields, and those fields written into a row
// (the other fields of c are kept; ports and sizes are 16-bit there).
tSystemEntry systemEntryOf(const tclientinfo& c);
void applySystemEntry(const tSystemEntry& s, tclientinfo& c);
// The system page's fields that differ between what runs and what is
// saved, as the page names them ("服务器端口: 16687 → 16700").
std::vector<std::string> systemChanges(const tSystemEntry& running, const tSystemEntry& saved);

// --- the edits ------------------------------------------------------------------

// What the edits need of the running process.
class tNodeAdminHost {
 public:
  virtual ~tNodeAdminHost() = default;
  // The server runs (not starting, not stopping): nodes may join or leave
  // the device manager now.
  virtual bool serving() const = 0;
  // The server came up without a node; its services wait for "启动服务".
  virtual bool waitsForNode() const = 0;
  // A node left the device manager: its rows leave the console's trees
  // (posted to the message loop, never run here).
  virtual void nodeRetired(std::shared_ptr<tNatNvsNodebase> node) = 0;
};

class tNodeAdmin {
 public:
  // db or man may be null (the pages say the database is not open). self is
  // this server's own description, filled at start (its GUID).
  tNodeAdmin(tClientDb* db, tDeviceMan* man, const tNvsInfo& self, tNodeAdminHost& host);

  // The node rows, never their passwords; nullopt when unreadable.
  std::optional<std::vector<tNodeEntry>> listNodes();
  // A new row with the identity its login test reported; an NVS starts at
  // once (its tree and states reach the console as at start), a cascaded
  // server waits for the next start.
  tAdminOutcome addNode(const tNodeEntry& n, const std::string& pass);
  // "应用": address, user and password of the row with that GUID (an empty
  // password keeps the stored one). A running NVS is replaced by one with
  // the new login, which connects and logs in at once.
  tAdminOutcome editNode(const tNodeEntry& n, const std::string& pass);
  // The row, the running node and its rows in the console's trees.
  tAdminOutcome deleteNode(const std::string& guid);
  // "清除数据库目录": the stored copy of that node's device tree; the next
  // start fetches it from the node again.
  tAdminOutcome clearNodeTree(const std::string& guid);

  // Decoder rows, stored only (their outputs read them at start).
  std::optional<std::vector<tDecoderEntry>> listDecoders();
  tAdminOutcome addDecoders(const std::vector<tDecoderEntry>& decs, const std::string& pass);

  // The settings row, read at the next start.
  std::optional<tSystemEntry> getSystem();
  tAdminOutcome setSystem(const tSystemEntry& s);

 private:
  // A deleted or changed node leaves the device manager at once: its link
  // stops for good and its rows leave the console's trees. True when a
  // running node was taken out. Nothing changes while the server starts or
  // stops: the pool may be stopping.
  bool retireNode(const tGUID& rowGuid);

  tClientDb* fdb;
  tDeviceMan* fman;
  const tNvsInfo& fself;
  tNodeAdminHost& fhost;
};
