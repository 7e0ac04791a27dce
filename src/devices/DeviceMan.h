// The device manager: root of the in-memory device tree, the lookups by
// GUID, VDID and SIP id, the SIP-id maps, the answers the server gives
// itself, and the start-up completion check.
//
// Threads: the list of top-level nodes is a copy-on-write snapshot (nodes
// are added at start-up and by the operator, read from every thread
// without waiting). The SIP-id maps are filled once on the message loop
// (loadsipId, again when the console changes them) and guarded by a lock
// for the readers. None of the lookups
// blocks on anything but those short locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/DbRows.h"
#include "core/wire/Command.h"
#include "devices/DeviceEvents.h"
#include "devices/NatNvs.h"
#include "devices/PlatCell.h"
#include "devices/Replay.h"
#include "devices/Requesters.h"
#include "devices/VdNode.h"

// Zeroes the device passwords of a device-tree reply (record + tree).
void scrubDevTreePasswords(std::vector<uint8_t>& reply);
// A state report (record, device description in the current layout or the
// old one, channels) as the stations get it: a copy with the device's
// password blanked, as in the tree replies of stations that may not read it.
std::vector<uint8_t> stateReportForStations(const uint8_t* msg, size_t n, bool currentLayout);

// Where a channel's SIP id comes from.
// Device: the channel's own id, given by its node (a national-standard
// device's channel), over the database's and the file's.
enum class tSipIdSource : uint8_t { Database, File, FileOverDatabase, Device };
struct tSipIdOf {
  std::string sipId;
  tSipIdSource source = tSipIdSource::Database;
};
// What one load of the SIP-id assignments found.
struct tSipIdLoad {
  size_t database = 0;  // rows of VDIDTOSIPID
  size_t file = 0;      // usable lines of VDIDTOSIPID.txt
  size_t both = 0;      // channels in both (the file's SIP id is used)
  size_t total = 0;     // assignments in force
};

struct tVDIDtoSipID {
  char fsipID[20] = {};
  std::weak_ptr<tNatDevPort> fdevport;
};

class tDeviceMan : public tVdNodebase {
 public:
  using tNodeList = std::vector<std::shared_ptr<tNatNvsNodebase>>;

  explicit tDeviceMan(tDevEnv env);
  ~tDeviceMan() override;

  const tDevEnv& env() const { return fenv; }
  tDevEnv& envMutable() { return fenv; }
  const tGUID& localGuid() const;

  std::atomic<bool> floadover{false};

  // --- nodes ---
  // Creates the session of a configuration row (an NVS session, or a
  // cascaded server for devtype 1), restores an NVS session's tree from the
  // database and starts its connection.
  std::shared_ptr<tNatNvsNodebase> addNvsNode(const tNatLogin& row);
  // Adds a node without starting anything (tests, restored sessions).
  void appendNode(std::shared_ptr<tNatNvsNodebase> n);
  // Takes the node of a configuration row (by the row's GUID) out of the
  // list and stops its command connection for good; its channels stop
  // their streams when the last reference goes. Null when there is none.
  std::shared_ptr<tNatNvsNodebase> removeNode(const tGUID& rowGuid);
  std::shared_ptr<const tNodeList> nodes() const;
  size_t getcount() const { return nodes()->size(); }
  std::shared_ptr<tNatNvsNodebase> getNatNvsbyId(size_t i) const;
  // True when some configured node other than `except` has this GUID
  // (configured row GUID or current GUID).
  bool isOtherNodeGuid(const tGUID& g, const tNatNvsNodebase* except) const;
  // One GUID once: the top-level node other than `except` that holds GUID
  // g already, as its configured or reported GUID or anywhere in its tree
  // (devices, alarm hosts, a cascaded server's children); null when none.
  std::shared_ptr<tNatNvsNodebase> holderOf(const tGUID& g, const tNatNvsNodebase* except) const;
  // Taken while a node checks an identity (a login reply's GUID, a tree's
  // device GUIDs) and adopts it, so two nodes that report the same GUID at
  // the same time cannot both pass.
  std::unique_lock<std::mutex> identityLock() const { return std::unique_lock(fidentityLock); }

  // --- lookups ---
  std::shared_ptr<tNatNvsNodebase> findchild(const tGUID& g) const;
  std::shared_ptr<tVdNodebase> getNvsNodeByID(const tGUID& g) const;
  std::shared_ptr<tVdNodebase> getNvsNode(const tRemoteCtrl& cmd) const;
  std::shared_ptr<tNatDevPort> getNvsNodePortByID(const tGUID& g, int32_t channel) const;
  std::shared_ptr<tNatDevPort> getDevportBYSipID(std::string_view vdid) const;
  std::shared_ptr<tNatDevPort> getnatportbystring(std::string_view vdid) const;
  // A channel as log lines name it: "东门 (<VDID>)" when the tree knows
  // the VDID, else the VDID alone (escaped); the same by SIP id (a SIP id
  // that has no mapping is tried as a VDID).
  std::string channelLogName(std::string_view vdid) const;
  std::string channelLogNameBySipId(std::string_view sipId) const;
  tPlatCell* GetPlatCellById(int32_t id) const;

  // --- start-up ---
  // Names the channels of every device of the session from the database.
  void initport(tNatNvs& nvs);
  // Creates the local catalog root and loads it from the database.
  void initcell();
  std::shared_ptr<tNatNvsDevCell> PlatCellRoot() const;
  // True once every top-level node has its tree (see the header comment
  // of the implementation); sends the decoder-information request then.
  bool checkloadAll();
  // Link supervision of every top-level node (about once a second).
  void checkLinks();

  // --- SIP-id maps ---
  // The assignments of the database (VDIDTOSIPID) and of VDIDTOSIPID.txt in
  // the run directory, when there is one: a channel in both takes the
  // file's SIP id (one log line counts them). Replaces the maps whole; may
  // run again while the server runs.
  tSipIdLoad loadsipId();
  // The SIP ids a node gives its own channels (VDID, SIP id): they take
  // precedence over the database's and the file's at every load, and no
  // other channel keeps the same id. Replaces that node's set (empty:
  // removes it); applied by the next loadsipId().
  void setOwnSipIds(const tGUID& owner, std::vector<std::pair<std::string, std::string>> vdidToSipId);
  // The SIP id in force for a VDID and where it came from; nothing when the
  // channel has none.
  std::optional<tSipIdOf> sipIdOf(std::string_view vdid) const;
  std::string getSipIDByDevPort(const tNatDevPort* port) const;
  std::string getVdIDBySipId(std::string_view sipId) const;
  std::string getSipIDByVdId(std::string_view vdid) const;
  bool getSipIDByVdIdx(std::string_view vdid, std::string& sipId, std::string& stake, std::string& x,
                       std::string& y) const;
  std::string getSipIDByVdIdtxt(std::string_view vdid) const;
  size_t sipMapCount() const;

  // --- answers the server gives itself (reply payloads) ---
  std::vector<uint8_t> getNatinfo(const tRemoteCtrl& cmd) const;
  // Empty when there is no catalog root (nothing is sent then).
  std::vector<uint8_t> getNatCell(const tRemoteCtrl& cmd) const;
  std::vector<uint8_t> DVMRemoteLog(const tRemoteCtrl& cmd, const uint8_t* data, size_t n) const;
  std::vector<uint8_t> DealNatVDIDTOSIPID(const tRemoteCtrl& cmd) const;
  std::vector<uint8_t> getnatinfoWEB(const tRemoteCtrl& cmd) const;

  // A client's command addressed to this server or a node below it (the
  // parts that exist in this build: tree, cells, log, SIP-id table, state
  // requests). Relaying other commands down lands with the command relay.
  void dealcallcmddata(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len,
                       tConnRef conn) override;

  void stop();

  // Playback: searches, their results and replay starts (devices/Replay.h).
  tReplayMan& replay() { return *freplay; }

  // --- what the modules above register (claims and subscriptions at start) ---
  // Requester tags and the sinks of their answers (devices/Requesters.h).
  tRequesters& requesters() { return frequesters; }
  const tRequesters& requesters() const { return frequesters; }
  // Device events (camera alarms, channel states, lower servers' walls).
  tDeviceEvents& events() { return fevents; }
  const tDeviceEvents& events() const { return fevents; }
  // Client commands that a module above executes.
  tCommandHandlers& commands() { return fcommands; }

  // --- command relay ---
  // The top-level node that carries commands for this node (the node
  // itself when it is one).
  tNatNvsNodebase* carrierOf(tVdNodebase& node) const;
  // Relays a client's command down to the carrier of node, with fiobase =
  // the requesting connection; a command that wants a reply waits in the
  // carrier's pending-request list. A carrier whose connection is down is
  // reconnected in place. False when it could not be sent.
  bool trancmdDown(tVdNodebase& node, const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len,
                   tConnRef conn);

 private:
  bool reply(tConnRef conn, const std::vector<uint8_t>& bytes) const;

  tDevEnv fenv;
  tRequesters frequesters;
  tDeviceEvents fevents;
  tCommandHandlers fcommands;
  std::unique_ptr<tReplayMan> freplay;
  mutable std::mutex fnodesLock;     // writers only; readers take the snapshot
  mutable std::mutex fidentityLock;  // see identityLock()
  std::shared_ptr<const tNodeList> fNatNvsLs;

  mutable std::mutex fcellLock;
  std::shared_ptr<tNatNvsDevCell> fPlatCell;  // local catalog root (holder)

  mutable std::mutex fsipLock;
  std::vector<tVDIDtoSipID> fVDIDtoSipIDs;
  std::vector<tVDIDtoSipID1> fVDIDtoSipIDs1;
  std::vector<tVDIDtoSipID1> fVDIDtoSipIDstxt;
  std::vector<uint8_t> fsipSource;  // tSipIdSource of each row of fVDIDtoSipIDs1
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> fownSipIds;  // by owner GUID text
};
