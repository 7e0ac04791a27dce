// The console's administration pages on the server side: users and groups
// with the rights tree, the catalog cells (area/group editing) with the
// channels they hold and channel names, and the electronic maps (list,
// background picture, diagram and the channel lines clients read).
//
// Page files admin.js, users.js, areas.js, map.js.
// - Users and groups (/api/users, /api/groups): edits go one entry at a time through tuser::savegroups / saveUsers,
//   so logins see them at once; no password is ever sent to the page.
// - Catalog cells (/api/cells): VDCell / VDCellCam in one transaction; the SIP catalog reads them at the next start.
// - Channel names (/api/channel): VDDevPort, then the channel and its console row on the message loop through
//   tAdminEnv::postLoop.
// - Maps (/api/maps*): VDMaps and the files of docs/maps.md.
//
// Each request re-reads the session user's group rights from the user manager's snapshot (tWebEnv::rightsNow), so a
// saved change reaches open sessions. Only a logged-in map picture upload may carry a body above 16 KiB
// (tHttpHandlers::bodyLimit, up to 4 MiB).
//
// Threads: handle() runs on the web module's worker thread (database calls
// and file writes never run on the io thread). The user manager, the
// database and the console model are thread-safe; what must change on the
// message-loop thread (a channel's name in the device and console trees) is
// posted there through env.loop.
// Ownership: the web server owns this; everything env points to outlives it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/DbRows.h"
#include "core/UserMan.h"
#include "ports/SipIdPort.h"
#include "web/WebRouter.h"

class tClientDb;
class tConsoleModel;
class tMessageLoop;

namespace dozivo::web {

struct tAdminEnv {
  tClientDb* db = nullptr;
  tuser* users = nullptr;
  tConsoleModel* console = nullptr;  // the device tree the channel lists come from
  std::filesystem::path mapDir;      // DozivoToPu under the program's directory
  // Where changes to the device and console trees run (null: not made).
  tMessageLoop* loop = nullptr;
  // The SIP catalog, told of cell and channel-name changes (null: not in
  // this build; the catalog changes at the next start).
  dozivo::ports::tSipIdPort* sipIds = nullptr;
};

struct tAdminRequest {
  bool post = false;
  std::string path;                         // without the query
  std::map<std::string, std::string> form;  // query and url-encoded body, UTF-8
  std::string body;                         // raw body (picture upload)
  std::string who;                          // "user from address", for the log
};

struct tAdminReply {
  unsigned status = 200;
  std::string body;
  std::string type = "application/json";
};

// The pages' routes: reading needs a login, each change its right. The
// handler runs handle() on the web worker.
std::span<const tWebRoute> adminRoutes();

// Largest background picture accepted; the upload path may carry this much.
inline constexpr uint64_t kMaxMapPicture = 4u << 20;
inline constexpr std::string_view kMapPicturePath = "/api/maps/bg";

// --- checks of what a page sends (pure; texts are the page's messages) -------
// A map name: not empty, at most 50 GBK bytes, representable in GBK, no path
// separator ('/', '\', ':'), no "..", no control character, no leading dot.
// On success *gbk holds the GBK bytes.
std::string mapNameError(std::string_view utf8, std::string* gbk = nullptr);
// A group edit from the form (id, name, note, rights; op "del" deletes)
// against the manager's current groups. Fills out (fid -1 for a new group).
std::string groupEdit(const std::map<std::string, std::string>& form, const tUserSnapshot& cur, tVDUserGroup& out);
// A user edit from the form (id, name, pass, note, group; op "del").
std::string userEdit(const std::map<std::string, std::string>& form, const tUserSnapshot& cur, tVDUser& out);
// A catalog cell name: not empty, at most 32 GBK bytes.
std::string cellNameError(std::string_view utf8, std::string* gbk = nullptr);
// Channels "GUID:port,GUID:port" (compact GUID text); false when malformed
// or more than 1024.
bool parseChannels(std::string_view text, std::vector<std::pair<tGUID, int32_t>>& out);
// One N.dat line: compact device GUID and the channel right-aligned in 6.
std::string mapDatLine(const tGUID& dev, int32_t port);

class tWebAdmin {
 public:
  explicit tWebAdmin(tAdminEnv env);
  // Worker thread: the page of the request's method and path.
  tAdminReply handle(const tAdminRequest& req);

 private:
  // One page: its route and what serves it.
  struct tPage {
    tWebRoute route;
    tAdminReply (tWebAdmin::*run)(const tAdminRequest& req);
  };
  static std::span<const tPage> pages();
  friend std::span<const tWebRoute> adminRoutes();

  tAdminReply usersGet(const tAdminRequest& req);
  tAdminReply groupsPost(const tAdminRequest& req);
  tAdminReply usersPost(const tAdminRequest& req);
  tAdminReply cellsGet(const tAdminRequest& req);
  tAdminReply cellsPost(const tAdminRequest& req);
  tAdminReply channelPost(const tAdminRequest& req);
  tAdminReply mapsGet(const tAdminRequest& req);
  tAdminReply mapsPost(const tAdminRequest& req);
  tAdminReply mapOpen(const tAdminRequest& req);
  tAdminReply mapPicture(const tAdminRequest& req);
  tAdminReply mapPictureSet(const tAdminRequest& req);
  tAdminReply mapSave(const tAdminRequest& req);

  tAdminEnv fenv;
};

}  // namespace dozivo::web
