// Device-tree nodes: the common base of every node, the base of the
// top-level sessions (NVS sessions and cascaded servers), and the holder of
// a catalog cell.
//
// Ownership: a node owns its children through shared_ptr (nodes are
// referenced across threads: channels by viewers and SIP-id maps, nodes by
// message-loop events). fowner is a plain back-reference: an owner always
// outlives its children, and nodes are never removed while the program runs.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/DbRows.h"
#include "core/LogLevel.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "devices/DeviceConfig.h"

class tClientDb;
class tDeviceMan;
class tLiveUpstream;
class tNatDevPort;
class tNatNvsNodebase;
class tPlatCell;
class tReplayViewer;
class TIOClientMem;

// A reference to a requesting connection as it travels in fiobase (the
// 32-bit value of a connection handle); 0 = none.
using tConnRef = uint32_t;

// The command connection of a top-level node. The production form wraps a
// connection of the outgoing pool, which reconnects it on its own and calls
// onConnected on every establishment and onMessage for every frame.
class tNodeLink {
 public:
  virtual ~tNodeLink() = default;
  // Starts the connect without waiting for it (the pool retries a failed
  // connect later on its own); false when it cannot be started at all.
  virtual bool start() = 0;
  // Generic send: frames the payload (command record + data).
  virtual bool send(const uint8_t* data, size_t n) = 0;
  virtual bool active() const = 0;
  // Stops the connection (keeping it) and starts connecting it anew,
  // without waiting (callers may be completion workers).
  virtual void restart() = 0;
  // When the latest connect attempt began (any monotonic unit; 0 = none).
  // It changes with every attempt, also those the pool makes on its own.
  virtual int64_t lastConnectAttempt() const { return 0; }
  // Stops for good (its node was deleted by the operator): the connection
  // goes back to its owner and nothing starts it again.
  virtual void stop() {}
};

// What the device layer needs from the rest of the process. The
// composition root fills it from the application object; tests fill their
// own. Every hook may be empty (the service behind it is not built yet).
// The modules above reach the device layer the other way: they claim
// requester tags and subscribe to device events (tDeviceMan::requesters,
// events, commands), so nothing here names a consumer.
struct tDevEnv {
  tClientDb* db = nullptr;
  // This server's description (fguid is the local GUID); never null once set.
  const tNvsInfo* self = nullptr;
  // The device layer's block of Dozivo.ini (catalog mode, thread-mode
  // sends, reconnect period, relay time limits).
  tDeviceConfig config;
  std::string rundir;  // with trailing '/'
  // Stored downstream trees read at start-up (NVS GUID / NVS GUID / device GUID).
  const std::map<tGUID, tNvsInfo>* nvsInfoMap = nullptr;
  const std::map<tGUID, std::vector<tNatDevInfo>>* devInfoMap = nullptr;
  const std::map<tGUID, std::vector<tRDNatDevPort>>* devPortMap = nullptr;

  // Creates the command connection of a top-level node.
  std::function<std::unique_ptr<tNodeLink>(tNatNvsNodebase&)> makeLink;
  // Posts a message to the message loop (the window thread).
  std::function<bool(uint32_t code, int64_t wparam, std::any payload)> post;
  // Operator-facing problem (message box of a desktop program): console
  // notification plus log line.
  std::function<void(std::string text)> notify;
  // A line for the log file and the console's log box (empty:
  // AddLogText(text, true)).
  std::function<void(std::string text)> logShow;
  // Sends a payload (command record + data) to every logged-in client.
  std::function<void(const uint8_t* data, size_t n)> broadcast;
  // Sends a reply payload to one requesting connection.
  std::function<bool(tConnRef conn, const uint8_t* data, size_t n)> sendTo;
  // Live video: the outgoing pool that gives the video connections (null:
  // no live video) and the executor of thread-mode send tasks.
  TIOClientMem* pool = nullptr;
  std::function<void(std::function<void()>)> runTask;
  // Current date-time value (injectable for the 600-second rule).
  std::function<double()> now;

  // --- command relay ---
  // The most requests one top-level node keeps waiting (the oldest is
  // dropped beyond it); their life is config.RelayTimeout / PtzRelayTimeout.
  size_t maxPending = 1024;
  // The most requests one client keeps waiting on one top-level node (its
  // own oldest is dropped beyond it).
  size_t maxPendingPerClient = 64;
  // Monotonic milliseconds (injectable); empty: the steady clock.
  std::function<int64_t()> nowMs;
  // True when the requesting connection may read device passwords.
  std::function<bool(tConnRef conn)> mayReadSecrets;
};

// The GUID of the pairs this server gives relayed commands: random per run,
// never the local GUID (replies with that answer the server's own commands).
const tGUID& relayPairGuid();

// Base of every node class.
class tVdNodebase : public std::enable_shared_from_this<tVdNodebase> {
 public:
  explicit tVdNodebase(uint8_t kind, tVdNodebase* owner = nullptr) : fnodetype(kind), fowner(owner) {}
  virtual ~tVdNodebase() = default;
  tVdNodebase(const tVdNodebase&) = delete;
  tVdNodebase& operator=(const tVdNodebase&) = delete;

  const uint8_t fnodetype;
  tVdNodebase* const fowner;  // not owning
  // Set by the operator console once it has listed this node (loop thread).
  std::atomic<bool> fTreeNode{false};

  virtual void ClientConnected(tConnRef /*conn*/) {}
  virtual void DealVedioData(const uint8_t*, int32_t, int32_t, tConnRef) {}
  virtual void HisClientConnected(tConnRef) {}
  virtual void dealcallcmddata(const tRemoteCtrl&, const uint8_t*, int32_t, int32_t, tConnRef) {}
  virtual void dealdataback(const tRemoteCtrl&, const uint8_t*, int32_t, int32_t, tConnRef) {}

  // The top-level node above this one (walks owners until the owner's owner
  // is the device manager); null when used on a node too high up.
  tNatNvsNodebase* findtopParent() const;
  // The device manager at the root; null for a detached node.
  tDeviceMan* deviceMan() const;
  // Send a command on behalf of this node (the top-level node carries it).
  // cmdid (optional) receives the fcmdid the command left with.
  bool sendcmdX(tRemoteCtrl cmd, const uint8_t* data, size_t n, uint16_t* cmdid = nullptr);
};

// Catalog cell holder (kind 4): one catalog cell, published whole so that
// readers on other threads always see a complete tree.
class tNatNvsDevCell : public tVdNodebase {
 public:
  explicit tNatNvsDevCell(tVdNodebase* owner, tNatNvsDevCell* cellParent = nullptr);
  ~tNatNvsDevCell() override;
  std::atomic<int32_t> fTotalCams{0};
  std::atomic<int32_t> fTotalOnlineCams{0};
  tNatNvsDevCell* const fCellParent;

  std::shared_ptr<tPlatCell> getcell() const;
  void setcell(std::shared_ptr<tPlatCell> c);

 private:
  mutable std::mutex fmu;
  std::shared_ptr<tPlatCell> fPlatCell;
};

// Base of the top-level sessions (NVS session and cascaded server).
class tNatNvsNodebase : public tVdNodebase {
 public:
  tNatNvsNodebase(uint8_t kind, tVdNodebase* owner);
  ~tNatNvsNodebase() override;

  tNatLogin fNatLogin{};  // configuration row (zero below a cascaded node)

  // fNvsInfo is replaced by the login reply: read and written under a lock.
  tNvsInfo NvsInfo() const;
  tGUID guid() const;
  void setNvsInfo(const tNvsInfo& v);
  void setGuid(const tGUID& g);

  std::atomic<bool> flogined{false};
  std::atomic<int32_t> fworkhd{0};
  // Establishments of the command connection after the first (/metrics).
  std::atomic<uint64_t> freconnects{0};

  // The catalog cell of the whole node (own-cell form); null until loaded.
  std::shared_ptr<tNatNvsDevCell> NatNvsDevCell() const;

  // --- connection and login (top-level nodes) ---
  bool ioStart();
  // The node was deleted: its command connection stops for good.
  void ioStop();
  bool linkActive() const;
  // The establishment handler: sends the login.
  void ClientConnected(tConnRef conn) override;
  void ClientDisConnected();
  virtual void DVMUserloginBack(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len);
  bool loadtree();
  bool loadCell();
  bool loadNatDecode();

  // Stamps fcmdid (next counter value, atomically) and fcmdguid (local GUID).
  void localcmd(tRemoteCtrl& cmd);

  // --- command relay (this node as carrier) ---
  // A relayed command leaves with a pair of this server's choosing (the
  // relay GUID and this carrier's next fcmdid), so that clients that use
  // the same pair never get each other's replies; the client's own pair is
  // put back into the reply. Stamps cmd with that pair and, when it wants a
  // reply (fneedback), keeps the client's record (requester in fiobase)
  // until a reply consumes it or its time runs out.
  void localcmdTran(tRemoteCtrl& cmd, const tRemoteCtrl& client);
  // Drops the waiting request with this (server-chosen) pair (its relay failed).
  void dropPending(const tRemoteCtrl& cmd);
  // Hands a reply from downstream to the client that asked.
  void trancmdup(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len);
  size_t pendingCount() const;
  // Sends a payload (record + data, framed by the link) as it is; false when
  // the connection is not up. Does not reconnect.
  bool linkSend(const uint8_t* data, size_t n);
  // Reconnects the command connection in place (the same pool connection),
  // at most once a second; true when this call started the reconnect.
  bool kickLink();
  // Sends a payload on this node's connection, restarting an inactive one.
  bool sendOnLink(const uint8_t* data, size_t n);

  // Message handler of the command connection: the frame's payload is
  // data[offset .. offset+len), the command record at its start.
  void DealNatCmdDataNode(const uint8_t* data, int32_t offset, int32_t len, tConnRef conn);
  void Localcmdback(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len, tConnRef conn);
  void DVMRemoteInfo(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len, tConnRef conn);

  virtual std::shared_ptr<tVdNodebase> findchildguid(const tGUID& g) const = 0;
  virtual std::shared_ptr<tVdNodebase> findnvsnode(const tRemoteCtrl& cmd) const = 0;
  virtual void DVMDVLoadNvs(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len) = 0;
  virtual void DVMDVLoadNvsCell(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len) = 0;
  // Reply bytes to a client's tree request addressed to this node.
  virtual std::vector<uint8_t> getNatinfo(const tRemoteCtrl& cmd) const = 0;
  virtual void getnatinfoWEB(tRemoteCtrl& cmd, std::vector<uint8_t>& buf) const;
  // Loaded for the start-up check.
  virtual bool isLoaded() const = 0;

  // --- nodes that are their own source (no command link) ---
  // A node that opens its channels' live video itself instead of a video
  // connection to its address: tNatDevPort asks it for the upstream of a
  // stream's new run (gen as tLiveStream hands it out). Called on the thread
  // of the stream's first viewer; must not block.
  virtual bool opensOwnLive() const { return false; }
  virtual std::shared_ptr<tLiveUpstream> openOwnLive(tNatDevPort& /*port*/, uint8_t /*channeltype*/, uint64_t /*gen*/) {
    return nullptr;
  }
  // A node that executes the commands relayed to it (node: the addressed
  // node below it; payload: command record and data). trancmdDown hands
  // them here instead of a command link; false when not executed. Runs on
  // the requester's completion worker: must not block.
  // The server's own commands to such a node (a recording search, a replay
  // start of the RTSP replay server) reach it here too, with conn 0; the
  // node answers them later, never from inside this call.
  virtual bool handlesOwnCommands() const { return false; }
  virtual bool ownCommand(tVdNodebase& /*node*/, const tRemoteCtrl& /*cmd*/, const uint8_t* /*payload*/, size_t /*n*/,
                          tConnRef /*conn*/) {
    return false;
  }

  // A node that is its own source and serves its channels' recordings:
  // the replay `rec` of `port` is fed by the node (tNatDevPort::ownReplay*),
  // which sets rec's own hooks before it returns true. False: refused.
  // Called on the requester's thread; must not block.
  virtual bool opensOwnReplay() const { return false; }
  virtual bool openOwnReplay(tNatDevPort& /*port*/, const std::shared_ptr<tReplayViewer>& /*rec*/,
                             bool /*recordDownload*/) {
    return false;
  }

  // The configured address for operator messages.
  std::string addressText() const;

  // --- link supervision (top-level nodes) ---
  // Run about once a second (application worker): notices a command link
  // that went down, says once per outage that it is being retried, and
  // tells how long it was down when it is back. Logged and shown in the
  // console's log box.
  void checkLink(int64_t nowMs);
  // Peer identity: a downstream server may not pose as this server or as
  // another configured node (lookups by GUID would otherwise be captured).
  // Logs, clears flogined and returns true when the reply must be refused.
  bool refuseForeignIdentity(const tNvsInfo& info);
  // A login reply's server information: none (logged) when the reply is too
  // short or names a foreign identity.
  std::optional<tNvsInfo> loginReplyInfo(const uint8_t* data, int32_t offset, int32_t len);
  // True from a refused login reply until a login reply is accepted: the
  // node is out of service (its messages other than login replies are
  // dropped, nothing is relayed to it).
  bool identityRefused() const { return fidentityRefused; }

 protected:
  // A refused login or a wrong node kind is reported once per episode.
  std::atomic<bool> frefusedReported{false};
  std::atomic<bool> fwrongKindReported{false};
  std::atomic<bool> ftreeRequested{false};
  std::atomic<bool> fidentityRefused{false};
  void reportLoginRefused();
  // The login reply was accepted.
  void noteLoggedIn();
  void setNatNvsDevCell(std::shared_ptr<tNatNvsDevCell> c);
  // Posts to the message loop (null-safe).
  void postEvent(uint32_t code, int64_t wparam, std::any payload) const;
  const tDevEnv* env() const;

 private:
  mutable std::mutex finfoLock;
  tNvsInfo fNvsInfo{};
  std::atomic<uint16_t> fcmdid{0};
  mutable std::mutex fcellLock;
  std::shared_ptr<tNatNvsDevCell> fNatNvsDevCell;
  mutable std::mutex flinkLock;  // guards fIOClient (creation and restart)
  std::unique_ptr<tNodeLink> fIOClient;
  std::atomic<int64_t> flastKick{INT64_MIN / 2};
  std::atomic<bool> fconnectedOnce{false};

  // Link supervision: the establishment handler and checkLink, under fsupMu.
  enum class tLinkState : uint8_t { Never, Up, Down };
  void linkUp(int64_t nowMs);
  void showLine(const std::string& s, tLogLevel level = tLogLevel::Info) const;
  std::string linkName() const;
  std::mutex fsupMu;
  tLinkState flinkState = tLinkState::Never;
  int64_t fdownSinceMs = 0;
  int64_t fseenAttempt = 0;  // lastConnectAttempt() at the last look
  uint32_t fattempts = 0;    // connect attempts seen in this outage
  bool fretryShown = false;

  // Pending-request list: the client's record (its own pair, requester in
  // fiobase), the pair it left with, and its deadline.
  struct tPending {
    tRemoteCtrl cmd;
    uint16_t relayId = 0;
    int64_t deadline = 0;  // nowMs() value
  };
  int64_t relayNowMs() const;
  mutable std::mutex flock;  // guards fcmdls
  std::deque<tPending> fcmdls;
  bool fcapWarned = false;
};
