// Client service: the listener of viewing clients (web and phone front ends,
// superior servers) on the service port, their logins, the list of
// logged-in stations for broadcasts, the map files, and the hand-over of
// every other command to the device manager.
//
// Dispatch reads one command table (commandTable()): every command a client may send, the right it needs, its route
// and its console effect. Live-video and replay commands make their connection a view, kept with the right it needs;
// a save in the user manager (rightsChanged, with the keys of the users it touched) refreshes those users' logins
// from tNetServerHooks::userRights on a completion worker and closes the views whose connection's rights no longer
// allow them, and the logins of users that are gone. A station that leaves re-checks the views of its address. Device
// commands go to the device manager through hooks the app sets; the relay itself (pending requests with pairs of the
// server's choosing, replies routed back by checked handle with the client's pair restored) lives in devices.
//
// Threads: DealNatCmdData runs on the completion worker of the client's
// connection (one message at a time per connection). Password checks run on
// the login pool (LoginGate.h); their outcome comes back to a completion
// worker, and until it does the connection's later messages wait, in order,
// in its session (bounded). Broadcasts come from any thread (device manager,
// message loop). File transfers run on the service's own sender threads,
// never on a completion worker.
//
// fLock guards the station list and the per-connection sessions. Neither is
// walked while sending: broadcasts send to a copy of the station handles.
// Connections are named by checked handles (tIOHandle): a reused connection
// object never inherits a login or a station of its previous session.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/ClientConfig.h"
#include "core/CommandTable.h"
#include "core/EventTally.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "net/IOCPSvr.h"
#include "net/LoginGate.h"

// A successful credential check: the user's group index and its rights,
// taken from one snapshot of the users.
struct tLoginCheck {
  int32_t group = -1;
  tRightsText right{};
  int32_t user = -1;  // the user's key: its rights are looked up again by it
};

// What the service reaches of the rest of the process. The composition
// root fills it; tests fill their own. Every hook may be empty.
struct tNetServerHooks {
  // User manager: the check of a user name and password (GBK); nothing on
  // a refusal. Slow on purpose (password hash): runs on the login pool.
  std::function<std::optional<tLoginCheck>(std::string_view user, std::string_view pass)> checkLogin;
  // User manager: what the user with this key (tLoginCheck::user) holds
  // now; nothing when the user or its group is gone.
  std::function<std::optional<tLoginCheck>(int32_t user)> userRights;
  // This server's description as the application holds it.
  std::function<tNvsInfo()> nvsInfo;
  // Operator-facing problem (console notification and log line).
  std::function<void(std::string text)> notify;
  // Names of the maps (GBK), from the configuration database.
  std::function<std::vector<std::string>()> getmaps;
  // Device manager: a client's command (record at data[offset], payload
  // length len, record included) and the requesting connection's handle.
  std::function<void(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len, tIOHandle conn)>
      dealcallcmddata;
  // Device manager: the phone login's reply (record + web summaries).
  std::function<std::vector<uint8_t>(const tRemoteCtrl& cmd)> getnatinfoWEB;
};

struct tNetServerConfig {
  uint32_t port = 16687;    // the settings row's fserverport; 0 = any free port
  uint32_t rtspPort = 554;  // the settings row's frtspport
  uint16_t rtspEnable = 0;  // the settings row's frtspenable
  uint32_t rtspTcpPort = 8554;
  tClientConfig ini;  // the service's block of Dozivo.ini
  // What a peer may cost on the RTSP-over-TCP listener (the client
  // listener's limits come from ini).
  tListenLimits rtspLimits;
  size_t loginThreads = 1;       // password checks at a time
  size_t maxQueuedLogins = 256;  // checks waiting beyond this are refused
  size_t maxLoginsPerPeer = 4;   // checks of one address at a time
  size_t maxHeldMessages = 32;   // messages waiting behind a login, per connection
  size_t maxHeldBytes = 256 * 1024;
  tLoginBackoffConfig backoff;
  std::filesystem::path mapDir;  // the DozivoToPu directory
  int filePauseMs = 10;          // pause after each full piece and before the end marker
  size_t fileSenders = 2;        // threads that run file transfers
  size_t maxQueuedFiles = 64;    // transfers waiting beyond this are refused
  int fileSendWaitMs = 10000;    // a piece waits this long for room in the send queue
};

// One logged-in station (DVM_login / DVM_loginTest).
struct tclientuser {
  tIOHandle fio;
  bool finuse = false;
  std::string fpeer;  // peer address, for extra connections of the same viewer
  int32_t fgroup = -1;
  tRightsText fright{};
  int32_t fuser = -1;  // the user's key
};

// True for IPv4 127.0.0.0/8 and IPv6 ::1 (also IPv4-mapped) address texts.
bool isLoopbackAddress(const std::string& ip);

// A map name from a DVM_Getfile payload (at most 50 bytes, zero-terminated,
// GBK). Accepts a bare name only: no '/', '\', "..", control bytes, no
// leading dot, not empty. The UTF-8 form goes to utf8 on success.
bool checkMapName(const uint8_t* p, size_t n, std::string& utf8);

// File of a DVM_Getfile request: dir/name + extension of the sub-code, only
// when it exists as a regular file inside dir (links resolved). Sub-codes
// other than 0, 1, 2 and bad names give nothing.
std::optional<std::filesystem::path> resolveMapFile(const std::filesystem::path& dir, uint8_t subtype,
                                                    const uint8_t* name, size_t n);

class tNetServer {
 public:
  tNetServer(tIOCPworker& worker, tNetServerConfig cfg, tNetServerHooks hooks);
  ~tNetServer();
  tNetServer(const tNetServer&) = delete;
  tNetServer& operator=(const tNetServer&) = delete;

  // Commands are processed only while true (set by the second start-up
  // stage after start, cleared first at shut-down).
  std::atomic<bool> factive{false};

  // Starts the client listener (and RTSP on its port when enabled).
  bool start();
  // Starts the RTSP-over-TCP listener (decoder outputs).
  bool rtspstart();
  // Clears factive, stops both listeners and the file senders.
  void stop();

  uint32_t fServerport() const { return fcfg.port; }
  uint16_t boundPort() const;
  tIOCPSvr* IOCPSvr() const { return fIOCPSvr.get(); }
  tIOCPSvrTCP* IOCPSvrTCP() const { return fIOCPSvrTCP.get(); }

  // Message handler of every client connection.
  void DealNatCmdData(const uint8_t* data, int32_t offset, int32_t len, tIOHandle conn);
  // Broadcast one message (record + data) to every station, last to first.
  void MuilSendData(const uint8_t* data, size_t n);
  void MuilSendDataM(const uint8_t* data, size_t n) { MuilSendData(data, n); }
  // Release handler of logged-in connections. A station that leaves takes
  // with it the views of its address that no other login allows.
  void ClientDisConnected(tIOHandle conn);
  // Any thread: the rights of these users (keys) changed in the user
  // manager. On a completion worker, every login of theirs takes its rights
  // anew, a login whose user or group is gone loses its connection, and every
  // view (live video or replay) whose connection no longer holds the right
  // it was opened under is closed. Never waits.
  void rightsChanged(std::vector<int32_t> users);
  // Views (live video and replay connections) kept for the rights re-check.
  size_t viewCount();

  // Rights a connection holds: its own login's (own = true), else, for the
  // extra video connection of a viewer, those every station logged in at
  // its peer address shares (own = false; VideoNeedsLogin turns this off);
  // nothing when it may not send commands. With RequireLogin off, a
  // connection without any login gets every right.
  struct tRights {
    tRightsText right{};
    bool own = false;
    std::string user;  // the login's user name (UTF-8, for the log); "" when none
  };
  std::optional<tRights> rightsOf(tIOHandle conn, const std::string& peer);
  // True when the connection may read device passwords (camera-edit right).
  bool mayReadSecrets(tIOHandle conn);

  size_t stationCount();
  std::vector<tclientuser> stations();
  tLoginBackoff& backoff() { return fbackoff; }

 private:
  struct tSession {
    std::string peer;
    bool logged = false;
    int32_t group = -1;
    tRightsText right{};
    int32_t user = -1;
    std::string name;  // the user name (UTF-8), for the log
    // A login is being checked: later messages wait in held, in order.
    bool busy = false;
    std::deque<std::vector<uint8_t>> held;  // record + payload
    size_t heldBytes = 0;
    uint64_t heldDropped = 0;
  };
  // Guards the service against completions that run after it is gone: a
  // completion enters (or finds it gone); the destructor waits for those
  // inside. Reentrant, never serialises completions.
  struct tAlive {
    std::atomic<bool> alive{true};
    std::atomic<int> inside{0};
  };
  class tEnter {
   public:
    explicit tEnter(const std::weak_ptr<tAlive>& w) : fa(w.lock()) {
      if (!fa) return;
      ++fa->inside;
      if (!fa->alive) {
        --fa->inside;
        fa.reset();
      }
    }
    ~tEnter() {
      if (fa) --fa->inside;
    }
    explicit operator bool() const { return fa != nullptr; }

   private:
    std::shared_ptr<tAlive> fa;
  };
  // A connection that became a view: the right it was opened under.
  struct tView {
    tIOHandle conn;
    std::string peer;
    int8_t block = -1, right = -1;
  };
  struct tFileJob {
    tIOHandle conn;
    tRemoteCtrl rec;
    std::filesystem::path path;
  };

  void reply(const std::shared_ptr<tIOClientBase>& io, const uint8_t* data, size_t n);
  void errorReply(const std::shared_ptr<tIOClientBase>& io, const tRemoteCtrl& cmd);
  // One message: a login, a file request or a command for the device manager.
  void handle(const std::shared_ptr<tIOClientBase>& io, tIOHandle conn, const tRemoteCtrl& cmd, const uint8_t* data,
              int32_t offset, int32_t len);
  // True when the check went to the login pool (the session is busy).
  bool login(const std::shared_ptr<tIOClientBase>& io, tIOHandle conn, const tRemoteCtrl& cmd, const uint8_t* payload,
             size_t n);
  void checkOnPool(tIOHandle conn, tRemoteCtrl cmd, std::string peer, std::string user, std::string pass);
  void finishLogin(tIOHandle conn, const tRemoteCtrl& cmd, const std::string& peer, const std::string& user,
                   const std::optional<tLoginCheck>& ok);
  // Runs the messages that waited behind a login, until the next login
  // goes to the pool or none is left (then the session is no longer busy).
  void drainHeld(tIOHandle conn);
  void endCheck(const std::string& peer);
  int64_t nowMs() const;
  void Getfile(const std::shared_ptr<tIOClientBase>& io, tIOHandle conn, const tRemoteCtrl& cmd, const uint8_t* payload,
               size_t n);
  void mapList(const std::shared_ptr<tIOClientBase>& io, const tRemoteCtrl& cmd);
  void registerStation(tIOHandle conn, const std::string& peer, const tLoginCheck& login);  // under fLock
  std::optional<tRights> rightsOfLocked(tIOHandle conn, const std::string& peer);
  // Keeps a new view and checks it at once (a refresh may have run since
  // its command was checked).
  void keepView(tIOHandle conn, const std::string& peer, const tCmdEntry& e);
  // Drops the views whose connection no longer holds their right; their
  // handles go to close (released by the caller, outside fLock).
  size_t recheckViewsLocked(std::vector<tIOHandle>& close);
  void refreshRights(const std::vector<int32_t>& users);
  void setSession(tIOHandle conn, const tSession& s);
  // Drops sessions and stations whose connection is gone (under fLock).
  void sweepLocked();
  // Every 10 s: refusals of addresses that went quiet get their last line.
  void armSweep();
  void senderLoop(const std::stop_token& st);
  void sendFile(const tFileJob& job, std::stop_token st);

  tIOCPworker& fworker;
  tNetServerConfig fcfg;
  tNetServerHooks fhooks;
  std::unique_ptr<tIOCPSvr> fIOCPSvr;
  std::unique_ptr<tIOCPSvrTCP> fIOCPSvrTCP;

  std::mutex fLock;
  std::vector<tclientuser> fstations;
  std::map<uint32_t, tSession> fsessions;  // by handle value
  std::map<uint32_t, tView> fviews;        // by handle value
  size_t fsweepAt = 64;

  tLoginBackoff fbackoff;
  std::unique_ptr<tLoginPool> floginPool;
  std::map<std::string, size_t> fchecksOf;  // by peer, under fLock
  // What a peer can cause as often as it sends a frame (refused logins and
  // commands), counted per address: a line when it first happens, then
  // summaries.
  tPeerTallies frefusals{"client"};
  std::unique_ptr<boost::asio::steady_timer> fsweep;  // worker pool; handlers check falive
  std::shared_ptr<tAlive> falive = std::make_shared<tAlive>();

  std::mutex fqLock;
  std::condition_variable_any fqCv;
  std::deque<tFileJob> fqueue;
  std::vector<std::jthread> fsenders;
  std::atomic<bool> fstopped{false};
};
