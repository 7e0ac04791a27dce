// The web module: the operator console (HTTP + WebSocket on ConsolePort,
// login with the server's users, live view of the console model, /metrics)
// and the viewing page on the settings row's web port.
//
// Both listeners are one Boost.Beast listener type (tHttpServer, HttpServer.h): on ConsolePort / ConsoleBind for the
// console and on the settings row's web port for the viewing page. An upgrade may be taken over whole
// (onTakeUpgrade): live video (WebLive.h). Posts to the io thread go through a gate closed at stop.
//
// Browser sessions are random 128-bit ids in an HttpOnly, SameSite=Strict cookie, at most 16 per user. Console logins
// use the user manager's remote form (per browser session: the group's rights text is kept with the session; the
// desktop "current user" is not touched) on the client service's login pool type (tLoginPool, in lanes: lately logged
// in, nothing on record, the rest; two per address), counted by the throttle when queued. Every state-changing
// request needs the same origin, the X-Dozivo header and the session's CSRF token, and the right its row in kActions
// names.
//
// Each live socket and each HLS producer is held by the browser sessions that opened or asked for it
// (tWebLive::endOwner, tWebHls::endOwner). A session ends in one place (dropSession: logout, idle expiry swept every
// 2 s, eviction, its user gone), which ends what it holds; a save in the user manager (tuser::subscribeRights,
// announced with the users it touched) makes every session re-read its rights and end its live views without the live
// right.
//
// Pages beside the console's own: exit (/api/exit: a second login with the exit right, then SIGTERM to the process,
// the path of Ctrl-C); the waiting panel (/api/stage, basic-settings right: tWebEnv::runStage posts
// tApp::runSecondStage to the message loop; the pushed state's stage field, read from tApp's atomic, shows or hides
// the panel); settings (WebSettings.h), recording search (WebRecords.h), TV wall (WebTvWall.h), administration
// (WebAdmin.h), SIP (WebSip.h), the API for scripts and its tokens (WebApi.h, ApiTokens.h). The pure parts are in
// WebText.h.
//
// Threads: one io thread of its own runs both listeners, the 2-second status
// sampler and the pushes to the pages; password checks run on the login
// gate's thread (net/LoginGate.h: in turn by address, a bounded share
// each) and database calls on a worker thread of their own, never on the io
// thread. The console model is read by snapshot; its change subscriber only
// posts a wake-up here.
// Ownership: the web module (WebModule.h) owns this; the console model and the
// ports, and whatever they reach, outlive stop().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ports/CamSourcesPort.h"
#include "ports/ConsoleUsersPort.h"
#include "ports/GbAdminPort.h"
#include "ports/GbStatusPort.h"
#include "ports/LinkageStatusPort.h"
#include "ports/NodeAdminPort.h"
#include "ports/ProcessPort.h"
#include "ports/PtzPort.h"
#include "ports/RecordSearchPort.h"
#include "ports/SipConsolePort.h"
#include "ports/SipIdPort.h"
#include "ports/WallPort.h"
#include "web/WebAdmin.h"
#include "web/WebCams.h"
#include "web/WebConfig.h"
#include "web/WebGb.h"
#include "web/WebGbDev.h"
#include "web/WebLinkage.h"
#include "web/WebLive.h"
#include "web/WebPtz.h"
#include "web/WebRecords.h"
#include "web/WebReplay.h"
#include "web/WebRouter.h"
#include "web/WebSettings.h"
#include "web/WebSip.h"
#include "web/WebText.h"
#include "web/WebTvWall.h"

class tConsoleModel;

namespace dozivo::web {

// Where the second start-up stage stands, as the waiting panel shows it.
using tStageState = ports::tStageState;

// What the web module reaches of the process; set by the application
// object. A null port: that part is absent and its page says so.
struct tWebEnv {
  tWebConfig config;
  // The system page's warning about the RTSP servers (empty: none).
  std::string rtspNotice;
  tConsoleModel* console = nullptr;
  std::string startTime;  // "yyyy-mm-dd hh:MM:ss"
  // Login thread: console logins (null: nobody logs in).
  ports::tLoginPort* login = nullptr;
  // io thread: the rights a logged-in user holds now, so a saved change
  // reaches sessions already open (null: login-time rights).
  ports::tRightsPort* rights = nullptr;
  // The process: exit, the second stage, /metrics (null: exit refused, the
  // stage shown as done, no counters of the process).
  ports::tProcessPort* process = nullptr;
  // Users, catalog cells and maps pages (database, user manager, map
  // directory); without a database they answer 503.
  tAdminEnv admin;
  // ----- the system settings pages (WebSettings.cpp) -----
  // Worker thread: nodes, decoder rows and the settings row.
  ports::tNodeAdminPort* nodes = nullptr;
  // Worker thread: the catalog's SIP-id renewal and check (null: the
  // buttons show as not available).
  ports::tSipIdPort* sipIds = nullptr;
  // The login test's time-out.
  std::chrono::milliseconds probeTimeout{5000};
  // "Sip级联" tab (null: the module is not in this build).
  ports::tSipConsolePort* sip = nullptr;
  // "摄像机源" page: the standard cameras (null: the module is not in this
  // build). Worker thread.
  ports::tCamSourcesPort* cams = nullptr;
  // "国标级联" tab: the national-standard platforms (worker thread) and their
  // state (any thread); null: the module is not in this build.
  ports::tGbAdminPort* gb = nullptr;
  const ports::tGbStatusPort* gbStatus = nullptr;
  ports::tGbDevicesPort* gbDevices = nullptr;
  // "联动" tab: the linkage server's state and settings.
  ports::tLinkageStatusPort* linkage = nullptr;
  // A camera's recording search (the console's "录像查询"), on the worker.
  // Null: the page says it is not in this build.
  ports::tRecordSearchPort* records = nullptr;
  // PTZ of a live cell's camera (WebPtz.h). Null: the page says it is not
  // in this build.
  ports::tPtzPort* ptz = nullptr;
  // io thread: attaches a browser's live socket to a channel's stream
  // (absent: /live/ is refused).
  tAttachLive attachLive;
  // io thread: starts the replay of a found recording for a browser's
  // /replay/ socket (absent: /replay/ is refused).
  tStartReplay startReplay;
  // Any thread: a channel as log lines name it, "东门 (VDID)" (empty: the
  // VDID alone).
  std::function<std::string(const std::string& vdid)> channelName;
  // Bound of each live socket's queue of fragments, bytes.
  size_t liveQueueBytes = 3u << 20;
  // A console session unused (no request) this long ends, and its live
  // views with it.
  std::chrono::milliseconds sessionIdle = std::chrono::hours(1);
  // The RTSP-over-TCP port the API's channel list names (0: none).
  int rtspLivePort = 0;
  // The log file the console's download gives (empty: none).
  std::string logFile;
  // /proc root (tests point it elsewhere).
  std::string procDir = "/proc";
  // The TV-wall view (WebTvWall.h); its part of the pushed state and its
  // routes (null: no wall in the pushed state).
  ports::tWallPort* wall = nullptr;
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
  // After stop(): the sessions as they cross a restart (WebText.h), taken
  // again by the next image's startConsole from env.process.
  std::string handOverSessions() const;

  // The bound ports (0: not listening); for the log and tests.
  uint16_t consolePort() const { return fconsolePort.load(); }
  uint16_t viewPort() const { return fviewPort.load(); }
  // Sampler values (any thread).
  tRDWinStatus status() const;
  // Any thread: something the pushed state shows changed outside the console
  // model (the TV wall); the pages get it with the next coalesced push.
  void wake();
  // Any thread: users' rights changed in the user manager. On the io thread
  // every session takes its rights anew (env.rights): a session whose user is
  // gone ends, one without the live right loses its live sockets and its
  // share of HLS producers. Never waits.
  void rightsChanged();

  // The console's routes, page by page (withHls: the HLS rows too); the
  // server joins them into its router once, at construction.
  static std::vector<std::span<const tWebRoute>> routePages(bool withHls);

 private:
  struct tImpl;
  std::unique_ptr<tImpl> f;
  std::atomic<uint16_t> fconsolePort{0}, fviewPort{0};
};

}  // namespace dozivo::web
