// The console's administration pages on the server side: users and groups
// with the rights tree, the catalog cells (area/group editing) with the
// channels they hold and channel names, and the electronic maps (list,
// background picture, diagram and the channel lines clients read).
//
// Threads: handle() runs on the web module's worker thread (database calls
// and file writes never run on the io thread). The user manager, the
// database and the console model are thread-safe; what must change on the
// message-loop thread (a channel's name in the device and console trees) is
// posted there through env.postLoop.
// Ownership: the web server owns this; everything env points to outlives it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/DbRows.h"
#include "core/UserMan.h"

class tClientDb;
class tConsoleModel;

namespace dozivo::web {

struct tAdminEnv {
  tClientDb* db = nullptr;
  tuser* users = nullptr;
  tConsoleModel* console = nullptr;  // the device tree the channel lists come from
  std::filesystem::path mapDir;      // DozivoToPu under the program's directory
  // Runs fn on the message-loop thread; false when it cannot be posted.
  std::function<bool(std::function<void()>)> postLoop;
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

// True for the paths handle() serves.
bool isAdminPath(std::string_view path);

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
  // Worker thread.
  tAdminReply handle(const tAdminRequest& req);

 private:
  tAdminReply usersGet();
  tAdminReply groupsPost(const tAdminRequest& req);
  tAdminReply usersPost(const tAdminRequest& req);
  tAdminReply cellsGet();
  tAdminReply cellsPost(const tAdminRequest& req);
  tAdminReply channelPost(const tAdminRequest& req);
  tAdminReply mapsGet();
  tAdminReply mapsPost(const tAdminRequest& req);
  tAdminReply mapOpen(const tAdminRequest& req);
  tAdminReply mapPicture(const tAdminRequest& req);
  tAdminReply mapPictureSet(const tAdminRequest& req);
  tAdminReply mapSave(const tAdminRequest& req);

  tAdminEnv fenv;
};

}  // namespace dozivo::web
