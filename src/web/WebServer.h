// The web module: the operator console (HTTP + WebSocket on ConsolePort,
// login with the server's users, live view of the console model, /metrics)
// and the viewing page on the settings row's web port.
//
// Threads: one io thread of its own runs both listeners, the 2-second status
// sampler and the pushes to the pages; password checks run on the login
// gate's thread (net/LoginGate.h: in turn by address, a bounded share
// each) and database calls on a worker thread of their own, never on the io
// thread. The console model is read by snapshot; its change subscriber only
// posts a wake-up here.
// Ownership: the application object owns this; the console model, and
// whatever the hooks reach, outlive stop().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Config.h"
#include "web/WebAdmin.h"
#include "web/WebLinkage.h"
#include "web/WebLive.h"
#include "web/WebRecords.h"
#include "web/WebSettings.h"
#include "web/WebSip.h"
#include "web/WebText.h"
#include "web/WebTvWall.h"

class tConsoleModel;

namespace dozivo::web {

// Where the second start-up stage stands, as the waiting panel shows it.
enum class tStageState { Starting, Waiting, Done, NoNode };

// A successful console login.
struct tWebUser {
  std::string name;
  std::string rights;  // the group's rights text, one '0'/'1' per right
};

// What the web module reaches of the process; set by the application object.
struct tWebEnv {
  tWebConfig config;
  tConsoleModel* console = nullptr;
  std::string startTime;  // "yyyy-mm-dd hh:MM:ss"
  // Login thread: checks a user name and password (may be slow).
  std::function<std::optional<tWebUser>(const std::string& name, const std::string& pass)> login;
  // Worker thread: the downstream nodes (no passwords); nullopt when the
  // database cannot be read.
  std::function<std::optional<std::vector<tWebNode>>()> listNodes;
  // Worker thread: stores a new node (node.guid: the one its login test
  // reported) and starts it when the running server can take it.
  std::function<tWebReply(const tWebNode& node, const std::string& pass)> addNode;
  // io thread: starts the orderly shut-down (the exit command, confirmed
  // with a login); must not wait for it.
  std::function<void()> exit;
  // Any thread: the second start-up stage's state (absent: Done).
  std::function<tStageState()> stage;
  // io thread: runs the second stage now, as the waiting period's end does
  // (posted to the message loop, never run here); false when not waiting.
  std::function<bool()> runStage;
  // io thread: what exists of the process's counters, for /metrics.
  std::function<std::vector<tMetric>()> metrics;
  // io thread: the rights text of a logged-in user's group as the user
  // manager holds it now (nullopt: the user or its group is gone), so a
  // saved change reaches sessions already open. Absent: login-time rights.
  std::function<std::optional<std::string>(const std::string& name)> rightsNow;
  // Users, catalog cells and maps pages (database, user manager, map
  // directory); without a database they answer 503.
  tAdminEnv admin;
  // ----- the system settings pages (WebSettings.cpp) -----
  // Worker thread: the settings row; nullopt when it cannot be read.
  std::function<std::optional<tWebSystem>()> getSystem;
  // Worker thread: writes the settings row (used from the next start).
  std::function<tWebReply(const tWebSystem& sys)> setSystem;
  // Worker thread: the catalog's SIP-id renewal ("更新SIPID"; true when
  // done) and check ("检查SIPID"; the number of channels without a SIP id).
  // Absent: the buttons show as not available.
  std::function<bool()> updateSipIds;
  std::function<std::optional<int>()> checkSipIds;
  // Worker thread: a node chosen by its GUID (compact text): new address,
  // user and password (empty: kept), delete, clear its stored device tree.
  std::function<tWebReply(const tWebNode& node, const std::string& pass)> editNode;
  std::function<tWebReply(const std::string& guid)> deleteNode;
  std::function<tWebReply(const std::string& guid)> clearNodeTree;
  // Worker thread: the decoder rows and adding some (stored only).
  std::function<std::optional<std::vector<tWebDecoder>>()> listDecoders;
  std::function<tWebReply(const std::vector<tWebDecoder>& decoders, const std::string& pass)> addDecoders;
  // io thread: runs the second stage of a server that came up without a
  // node once one exists (posted, never run here); false otherwise.
  std::function<bool()> startServices;
  // The login test's time-out.
  std::chrono::milliseconds probeTimeout{5000};
  // Modules of this build that the page has tabs for ("sip").
  bool hasSip = false;
  // "Sip级联" tab. Worker thread: the RIZurUp rows (no passwords), nullopt
  // when unreadable; a new row (the page's message when refused, "" when
  // stored; the running cascade changes at the next start); rows deleted by
  // id. Any thread: the SIP echo (fshowiodata) read and set.
  std::function<std::optional<std::vector<tWebSipRow>>()> listSip;
  std::function<std::string(const dozivo::sip::tSipEntry& entry)> addSip;
  std::function<std::string(const std::vector<int32_t>& ids)> deleteSip;
  std::function<bool()> sipEcho;
  std::function<void(bool on)> setSipEcho;
  // "推目录": starts the catalog push to the platform with this row id (-1:
  // every platform) on the cascade's push thread; "" when started, else the
  // page's message. Any thread: the push's progress.
  std::function<std::string(int32_t index)> pushCatalog;
  std::function<tWebSipPush()> sipPushState;
  // "推送报警": the test alarm notice to the platform with this row id, in
  // its alarm subscription; "" when sent, else the page's message. Any
  // thread, does not block.
  std::function<std::string(int32_t index)> sipAlarm;
  // "联动" tab. Any thread: the linkage server's state and settings;
  // nullopt when it does not run (ListenPort 0 or not started yet).
  std::function<std::optional<tWebLinkage>()> linkageState;
  // A camera's recording search (the console's "录像查询"), on the worker:
  // waits for the device at most its own time-out; the replay address of
  // each file found. Absent: the page says it is not in this build.
  std::function<tWebRecordReply(const tWebRecordQuery& q)> searchRecords;
  // Any thread: the running media sessions of every platform.
  std::function<std::vector<tWebSipMedia>()> sipMedia;
  // io thread: attaches a browser's live socket to a channel's stream
  // (absent: /live/ is refused).
  tAttachLive attachLive;
  // Bound of each live socket's queue of fragments, bytes.
  size_t liveQueueBytes = 3u << 20;
  // A console session unused (no request) this long ends, and its live
  // views with it.
  std::chrono::milliseconds sessionIdle = std::chrono::hours(1);
  // /proc root (tests point it elsewhere).
  std::string procDir = "/proc";
  // The TV-wall view (WebTvWall.h); its part of the pushed state and its routes.
  tWallEnv wall;
};

class tWebServer {
 public:
  explicit tWebServer(tWebEnv env);
  ~tWebServer();
  tWebServer(const tWebServer&) = delete;
  tWebServer& operator=(const tWebServer&) = delete;

  // Opens the console listener (ConsolePort 0: none) and starts the io
  // thread. False when the port cannot be opened (logged, shown).
  bool startConsole();
  // Opens the viewing page on port webPort (all addresses), naming
  // clientPort in the page; serves controlFile when it exists. False when
  // the port is in use ("端口：<port>被占用。", shown).
  bool startViewPage(uint16_t webPort, uint32_t clientPort, const std::string& controlFile);
  // Closes everything and joins the threads. Idempotent.
  void stop();

  // The bound ports (0: not listening); for the log and tests.
  uint16_t consolePort() const { return fconsolePort.load(); }
  uint16_t viewPort() const { return fviewPort.load(); }
  // Sampler values (any thread).
  tRDWinStatus status() const;
  // Any thread: something the pushed state shows changed outside the console
  // model (the TV wall); the pages get it with the next coalesced push.
  void wake();
  // Any thread: users' rights changed in the user manager. On the io thread
  // every session takes its rights anew (rightsNow): a session whose user is
  // gone ends, one without the live right loses its live sockets and its
  // share of HLS producers. Never waits.
  void rightsChanged();

 private:
  struct tImpl;
  std::unique_ptr<tImpl> f;
  std::atomic<uint16_t> fconsolePort{0}, fviewPort{0};
};

}  // namespace dozivo::web
