/*
 * Serves the console's admin JSON API for users and groups, catalog cells, camera channel names
 * and maps. adminRoute turns an HTTP request into a tAdminRequest and queues tWebAdmin::handle on
 * the host's worker thread; the reply goes out on the io thread. handle picks the handler from the
 * same pages table that adminRoutes gives to the router. Each handler checks the form, converts
 * UTF-8 text to GBK, writes through dbTry, logs who acted, and answers with JSON built by hand.
 * Map pictures and diagrams are files in mapDir named after the UTF-8 map name, while the database
 * rows use the GBK name.
 */
#include "web/WebAdmin.h"

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <set>

#include "console/ConsoleModel.h"
#include "core/AppBase.h"
#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/Gbk.h"
#include "core/MessageLoop.h"
#include "core/VDHelpers.h"
#include "devices/CellStore.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
#include "devices/NodeStore.h"
#include "web/WebText.h"

namespace dozivo::web {

namespace fs = std::filesystem;

namespace {

// Listing stops adding cells at this count, so a huge or looping table cannot grow the reply
// without end.
constexpr size_t kMaxCells = 4096;     // a cell tree larger than this is cut when listed
constexpr size_t kMaxChannels = 1024;  // channels per cell in one edit
constexpr size_t kMaxSymbols = 256;    // symbols per map diagram
constexpr size_t kMaxMaps = 1000;      // maps listed
// 256 KiB: the largest .pf or .dat file mapOpen reads; a larger file reads as absent.
constexpr size_t kMaxDiagram = 256u << 10;
// Counted in GBK bytes, after conversion.
constexpr size_t kMapNameLen = 50;  // the map list's name field clients read
constexpr int32_t kMaxPort = 65535;
constexpr int32_t kMaxCoord = 20000;
// Shown with the cell list when no SIP catalog is attached (fenv.sipIds null).
constexpr const char* kTextNextStart = "区域/群组的修改写入数据库，下次启动时生效（SIP目录在启动时生成）。";
// With the SIP catalog in the build: it follows every change at once.
constexpr const char* kTextLive = "区域/群组的修改写入数据库，SIP目录随即更新（\"推目录\"时上报上级平台）。";
// Added to mapOpen's reply when a .pf file exists without its .dat file.
constexpr const char* kTextMapIncomplete = "拓扑图信息不全或丢失，请重新编辑拓扑图.";

// A missing key and an empty value read the same, as an empty string.
std::string field(const std::map<std::string, std::string>& f, const char* k) {
  auto it = f.find(k);
  return it == f.end() ? std::string() : it->second;
}

// At most 10 characters, so the value fits int64 without overflow. "-42" gives -42, while "", "-",
// "+5" and " 7" give nullopt; callers check the range themselves.
std::optional<int64_t> toInt(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// GBK bytes of a UTF-8 text, or nullopt when GBK cannot hold it exactly.
std::optional<std::string> toGbk(std::string_view utf8) {
  // The round trip through gbkToUtf8 catches characters that the conversion replaced or dropped.
  std::string g = utf8ToGbk(utf8);
  if (gbkToUtf8(g) != utf8) return std::nullopt;
  return g;
}

bool compactGuid(std::string_view s, tGUID& g) {
  // Only the 32-hex-digit form without separators is accepted.
  if (s.size() != 32) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  selfStringToGUID(s, g);
  return true;
}

tAdminReply ok(std::string body) {
  return {200, std::move(body), "application/json"};
}
tAdminReply fail(unsigned status, std::string_view text) {
  // Every form failure carries error "form" and the text shown on the page.
  return {status, "{\"error\":\"form\",\"text\":" + jsonString(text) + "}", "application/json"};
}
tAdminReply dbFailed() {
  return {500, "{\"error\":\"db\",\"text\":" + jsonString("写入数据库失败。") + "}", "application/json"};
}

// Writes a file whole: a temporary beside it, then renamed over it.
bool writeFile(const fs::path& p, std::string_view bytes) {
  // The rename replaces the old file in one step, so a reader sees either the old bytes or the new
  // ones.
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  // When the rename fails, the target is left as it was and the temporary file is removed.
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

std::optional<std::string> readFile(const fs::path& p, size_t cap) {
  std::error_code ec;
  // A missing, non-regular or oversized file gives nullopt, and callers treat it as absent.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  const auto size = fs::file_size(p, ec);
  if (ec || size > cap) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s(size_t(size), '\0');
  in.read(s.data(), std::streamsize(s.size()));
  // Trimmed to what was actually read, in case the file shrank after its size was taken.
  s.resize(size_t(in.gcount()));
  return s;
}

// A camera channel of the device tree, as the pages list it.
struct tChan {
  tGUID guid;
  int32_t port = 0;
  std::string name, dev;  // UTF-8
  // Kept so a rename can reach the running node from the loop thread.
  std::shared_ptr<tNatDevPort> node;
};

void collectChannels(const std::vector<tConsoleRow>& rows, const std::string& parent, std::vector<tChan>& out) {
  for (const auto& r : rows) {
    auto node = r.node.lock();
    // A row counts as a channel when its node is a port, or an NVS device with exactly one port,
    // whose only port stands for it.
    std::shared_ptr<tNatDevPort> port = std::dynamic_pointer_cast<tNatDevPort>(node);
    if (!port)
      if (auto dev = std::dynamic_pointer_cast<tNatNvsDev>(node); dev && dev->getportcount() == 1)
        port = dev->readportbyidx(0);
    if (port && port->device()) {
      const auto d = port->getRDNatDevPort();
      std::string name = gbkToUtf8(fieldText(d.fDevName));
      if (name.empty()) name = r.text;
      // The device label is the parent row's text when the row itself is the port, and the row's
      // own text when the row is a single-port device.
      out.push_back({port->device()->guid(), d.fport, name, port == node ? parent : r.text, port});
    }
    // Checked once per row, before descending into its children.
    if (out.size() >= 8192) return;
    collectChannels(r.children, r.text, out);
  }
}

// Any other op, or none, gives "", which every caller rejects.
const char* opOf(const std::map<std::string, std::string>& f) {
  const std::string op = field(f, "op");
  if (op == "add") return "add";
  if (op == "del") return "del";
  if (op == "edit") return "edit";
  if (op == "rename") return "rename";
  return "";
}

}  // namespace

// ----- routes -------------------------------------------------------------------

namespace {

namespace http = boost::beast::http;

// Every page: the right was checked by the router; the work runs on the
// worker thread, the answer goes back on the io thread.
void adminRoute(tWebHost& host, tWebCall& call) {
  tRequest& req = call.req;
  const unsigned v = req.version();
  tAdminRequest a;
  a.post = req.method() == http::verb::post;
  // The target is cut to 1024 characters before its query is parsed.
  const std::string full(std::string_view(req.target().data(), req.target().size()).substr(0, 1024));
  a.path = call.path;
  if (full.find('?') != std::string::npos) a.form = parseForm(full.substr(full.find('?') + 1));
  // A picture upload keeps its body as raw bytes. Every other body is parsed as a form, and its
  // fields overwrite query fields of the same name.
  if (a.path == kMapPicturePath && a.post)
    a.body = std::move(req.body());
  else
    for (auto& [k, val] : parseForm(req.body())) a.form[k] = val;
  a.who = logName(call.user) + " from " + call.peer;
  tWebAdmin& pages = host.adminPages();
  auto respond = call.respond;
  // handle runs on the worker thread; the function it returns runs back on the io thread and sends
  // the reply.
  const bool queued = host.worker([&pages, a = std::move(a), v, respond]() -> std::function<void()> {
    tAdminReply r = pages.handle(a);
    return [v, r = std::move(r), respond]() mutable {
      auto res = makeResponse(http::status(r.status), v, std::move(r.body), r.type);
      res.set(http::field::cache_control, "no-store");
      respond(std::move(res));
    };
  });
  // When the worker refuses the job, the client gets 503 at once.
  if (!queued)
    call.respond(makeResponse(http::status::service_unavailable, v, "{\"error\":\"busy\"}", "application/json"));
}

}  // namespace

std::span<const tWebAdmin::tPage> tWebAdmin::pages() {
  using tAdmin = tWebAdmin;
  static constexpr auto get = http::verb::get, post = http::verb::post;
  // handle scans this table in order by method and path, so the first entry for a pair wins.
  static const tPage kPages[] = {
      // Users and groups: reading needs a login; saving groups the group
      // right (block 5, right 0), saving users the user right (block 5, right 1).
      {{get, "/api/users", true, false, -1, -1, adminRoute}, &tAdmin::usersGet},
      {{post, "/api/groups", true, true, 5, 0, adminRoute}, &tAdmin::groupsPost},
      {{post, "/api/users", true, true, 5, 1, adminRoute}, &tAdmin::usersPost},
      // Catalog cells: a settings matter (block 0, right 0); a channel's
      // name is a camera change (block 1, right 0).
      {{get, "/api/cells", true, false, -1, -1, adminRoute}, &tAdmin::cellsGet},
      {{post, "/api/cells", true, true, 0, 0, adminRoute}, &tAdmin::cellsPost},
      {{post, "/api/channel", true, true, 1, 0, adminRoute}, &tAdmin::channelPost},
      // Maps: viewing needs a login; every change the map-edit right
      // (block 3, right 0).
      {{get, "/api/maps", true, false, -1, -1, adminRoute}, &tAdmin::mapsGet},
      {{get, "/api/maps/open", true, false, -1, -1, adminRoute}, &tAdmin::mapOpen},
      {{get, kMapPicturePath, true, false, -1, -1, adminRoute}, &tAdmin::mapPicture},
      {{post, "/api/maps", true, true, 3, 0, adminRoute}, &tAdmin::mapsPost},
      {{post, kMapPicturePath, true, true, 3, 0, adminRoute}, &tAdmin::mapPictureSet},
      {{post, "/api/maps/save", true, true, 3, 0, adminRoute}, &tAdmin::mapSave},
  };
  return kPages;
}

std::span<const tWebRoute> adminRoutes() {
  // Built once, on first use, from pages(), so the routes and the handlers come from one table.
  static const std::vector<tWebRoute> routes = [] {
    std::vector<tWebRoute> r;
    for (const auto& p : tWebAdmin::pages()) r.push_back(p.route);
    return r;
  }();
  return routes;
}

// ----- checks -------------------------------------------------------------------

std::string mapNameError(std::string_view utf8, std::string* gbk) {
  static constexpr const char* kBad = "地图名称不正确：不能为空，不能含有 / \\ : .. 及控制字符，不能以.开头。";
  // Rejects an empty name, a leading dot and any "..", such as ".x" or "a..b", as well as the
  // control and separator bytes below, before the name is joined to mapDir.
  if (utf8.empty() || utf8[0] == '.' || utf8.find("..") != std::string_view::npos) return kBad;
  for (unsigned char c : utf8)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return kBad;
  auto g = toGbk(utf8);
  if (!g) return "地图名称含有不能用GBK表示的字符。";
  // The length limit applies to the GBK bytes: 20 Chinese characters take 40 bytes and pass.
  if (g->size() > kMapNameLen) return "地图名称过长(最多50字节)。";
  // gbk is written only on success, and may be null when only the check is wanted.
  if (gbk) *gbk = std::move(*g);
  return {};
}

std::string cellNameError(std::string_view utf8, std::string* gbk) {
  // Blank means empty, or only spaces and tabs.
  if (utf8.find_first_not_of(" \t") == std::string_view::npos) return "群组名称不能为空。";
  for (unsigned char c : utf8)
    if (c < 0x20 || c == 0x7F) return "群组名称不能含有控制字符。";
  auto g = toGbk(utf8);
  if (!g) return "群组名称含有不能用GBK表示的字符。";
  if (g->size() > 32) return "群组名称过长(最多32字节)。";
  if (gbk) *gbk = std::move(*g);
  return {};
}

std::string groupEdit(const std::map<std::string, std::string>& form, const tUserSnapshot& cur, tVDUserGroup& out) {
  // out is reset first, so after an error it holds nothing from an earlier call.
  out = tVDUserGroup{};
  const std::string op = opOf(form);
  if (op.empty()) return "未知的操作。";
  int32_t index = -1;
  if (op != "add") {
    auto id = toInt(field(form, "id"));
    // Matched by the group's fid, not its position; a missing or non-numeric id leaves index at
    // -1.
    for (size_t i = 0; id && i < cur.groups.size(); ++i)
      if (cur.groups[i].fid == *id) index = int32_t(i);
    if (index < 0) return "用户组不存在。";
    out = cur.groups[size_t(index)];
  } else {
    out.fid = -1;
  }
  if (op == "del") {
    if (index == 0) return "第一个用户组不能删除。";
    // fstate -2 marks the row for deletion; the rest of the form is not read.
    out.fstate = -2;
    return {};
  }
  const std::string name = field(form, "name"), note = field(form, "note");
  std::string rights = field(form, "rights");
  if (name.find_first_not_of(" \t") == std::string::npos) return "请输入用户组名称";
  auto gname = toGbk(name), gnote = toGbk(note);
  if (!gname || !gnote) return "名称或描述含有不能用GBK表示的字符。";
  if (gname->size() > sizeof out.fname) return "用户组名称过长(最多50字节)。";
  if (gnote->size() > sizeof out.fNote) return "描述过长(最多256字节)。";
  for (unsigned char c : name + note)
    if (c < 0x20 || c == 0x7F) return "名称或描述不能含有控制字符。";
  if (rights.size() > cnRightsLen || rights.find_first_not_of("01") != std::string::npos) return "权限数据不正确。";
  // A short rights string is padded with '0': "101" becomes 101 followed by zeros up to
  // cnRightsLen.
  rights.resize(cnRightsLen, '0');
  // The first group's rights must stay as stored, padded the same way; its name and note may still
  // change.
  if (index == 0 && rights != fieldText(out.fright).append(cnRightsLen - fieldText(out.fright).size(), '0'))
    return "第一个用户组的权限不能修改。";
  setFieldText(out.fname, *gname);
  setFieldText(out.fNote, *gnote);
  std::copy(rights.begin(), rights.end(), out.fright);
  out.fstate = 0;
  return {};
}

std::string userEdit(const std::map<std::string, std::string>& form, const tUserSnapshot& cur, tVDUser& out) {
  out = tVDUser{};
  const std::string op = opOf(form);
  if (op.empty()) return "未知的操作。";
  int32_t index = -1;
  if (op != "add") {
    auto id = toInt(field(form, "id"));
    for (size_t i = 0; id && i < cur.users.size(); ++i)
      if (cur.users[i].rec.fid == *id) index = int32_t(i);
    if (index < 0) return "用户不存在。";
    out = cur.users[size_t(index)].rec;
  } else {
    out.fid = -1;
  }
  // The password is cleared in every case, so a record loaded from the snapshot never carries one
  // back.
  std::fill(std::begin(out.fpass), std::end(out.fpass), '\0');
  if (op == "del") {
    if (index == 0) return "第一个用户不能删除。";
    out.fstate = -2;
    return {};
  }
  const std::string name = field(form, "name"), pass = field(form, "pass");
  std::string note = field(form, "note");
  if (name.find_first_not_of(" \t") == std::string::npos) return "请输入用户名";
  // An empty note is stored as "无".
  if (note.empty()) note = "无";
  auto gname = toGbk(name), gpass = toGbk(pass), gnote = toGbk(note);
  if (!gname || !gpass || !gnote) return "用户名、密码或描述含有不能用GBK表示的字符。";
  if (gname->size() > sizeof out.fname) return "用户名过长(最多20字节)。";
  if (gpass->size() > sizeof out.fpass) return "密码过长(最多20字节)。";
  if (gnote->size() > sizeof out.fNote) return "描述过长(最多256字节)。";
  for (const std::string* s : std::initializer_list<const std::string*>{&name, &pass, &note})
    for (unsigned char c : *s)
      if (c < 0x20 || c == 0x7F) return "用户名、密码或描述不能含有控制字符。";
  // Compared in GBK bytes against every other user, so saving a user under its own name passes.
  for (size_t i = 0; i < cur.users.size(); ++i)
    if (int32_t(i) != index && fieldText(cur.users[i].rec.fname) == *gname) return "用户名已存在。";
  auto group = toInt(field(form, "group"));
  if (!group || std::none_of(cur.groups.begin(), cur.groups.end(), [&](const auto& g) { return g.fid == *group; }))
    return "用户组不存在。";
  setFieldText(out.fname, *gname);
  setFieldText(out.fpass, *gpass);  // empty: the stored password stays
  setFieldText(out.fNote, *gnote);
  out.fGroupID = int32_t(*group);
  out.fstate = 0;
  return {};
}

// Parses "GUID:port,GUID:port". Duplicates are dropped and an empty text gives an empty list. An
// empty part, a part without ':', or a bad GUID or port fails the whole text.
bool parseChannels(std::string_view text, std::vector<std::pair<tGUID, int32_t>>& out) {
  out.clear();
  while (!text.empty()) {
    const size_t e = text.find(',');
    std::string_view part = text.substr(0, e);
    text = e == std::string_view::npos ? std::string_view() : text.substr(e + 1);
    const size_t colon = part.find(':');
    if (colon == std::string_view::npos) return false;
    tGUID g;
    auto port = toInt(part.substr(colon + 1));
    if (!compactGuid(part.substr(0, colon), g) || !port || *port < 0 || *port > kMaxPort) return false;
    if (std::find(out.begin(), out.end(), std::pair{g, int32_t(*port)}) == out.end())
      out.emplace_back(g, int32_t(*port));
    // Checked after each add, so more than kMaxChannels distinct pairs fail.
    if (out.size() > kMaxChannels) return false;
  }
  return true;
}

// The port is right-aligned in six characters: port 3 gives the GUID string, then five spaces and
// 3.
std::string mapDatLine(const tGUID& dev, int32_t port) {
  char num[16];
  std::snprintf(num, sizeof num, "%6d", port);
  return selfGUIDToString(dev) + num;
}

// ----- requests -----------------------------------------------------------------

tWebAdmin::tWebAdmin(tAdminEnv env) : fenv(std::move(env)) {}

tAdminReply tWebAdmin::handle(const tAdminRequest& req) {
  // If either store is missing, every page answers 503.
  if (!fenv.db || !fenv.users) return {503, "{\"error\":\"db\",\"text\":" + jsonString("数据库未打开。") + "}"};
  const auto method = req.post ? boost::beast::http::verb::post : boost::beast::http::verb::get;
  for (const tPage& p : pages())
    if (p.route.method == method && p.route.path == req.path) return (this->*p.run)(req);
  return {404, "{\"error\":\"path\"}"};
}

// ----- users and groups -------------------------------------------------------

tAdminReply tWebAdmin::usersGet(const tAdminRequest&) {
  auto snap = fenv.users->snapshot();
  std::string j = "{\"blocks\":[";
  // Each block's rights are one comma-separated string, split here into a JSON array of names.
  for (size_t b = 0; b < RigthBlock.size(); ++b) {
    if (b) j += ',';
    j += "{\"name\":" + jsonString(RigthBlock[b].name) + ",\"rights\":[";
    std::string_view r = RigthBlock[b].rights;
    bool first = true;
    while (!r.empty()) {
      const size_t e = r.find(',');
      if (!first) j += ',';
      first = false;
      j += jsonString(r.substr(0, e));
      r = e == std::string_view::npos ? std::string_view() : r.substr(e + 1);
    }
    j += "]}";
  }
  j += "],\"groups\":[";
  for (size_t i = 0; i < snap->groups.size(); ++i) {
    const auto& g = snap->groups[i];
    if (i) j += ',';
    j += "{\"id\":" + std::to_string(g.fid) + ",\"name\":" + jsonString(gbkToUtf8(fieldText(g.fname))) +
         ",\"note\":" + jsonString(gbkToUtf8(fieldText(g.fNote))) + ",\"rights\":" + jsonString(fieldText(g.fright)) +
         "}";
  }
  j += "],\"users\":[";
  // Never a password: the snapshot's records carry none, and none is written.
  for (size_t i = 0; i < snap->users.size(); ++i) {
    const auto& u = snap->users[i].rec;
    if (i) j += ',';
    j += "{\"id\":" + std::to_string(u.fid) + ",\"name\":" + jsonString(gbkToUtf8(fieldText(u.fname))) +
         ",\"note\":" + jsonString(gbkToUtf8(fieldText(u.fNote))) + ",\"group\":" + std::to_string(u.fGroupID) + "}";
  }
  return ok(j + "]}");
}

tAdminReply tWebAdmin::groupsPost(const tAdminRequest& req) {
  std::vector<tVDUserGroup> edit(1);
  // Checked against a fresh snapshot, so the rules see the last saved state.
  if (auto err = groupEdit(req.form, *fenv.users->snapshot(), edit[0]); !err.empty()) return fail(400, err);
  if (!fenv.users->savegroups(edit)) return dbFailed();
  logInfo("console: " + req.who + " saved group " + gbkToUtf8(fieldText(edit[0].fname)) + " (" + opOf(req.form) + ")",
          true);
  auto r = usersGet(req);
  // Inserted before the closing brace of usersGet's object, so the page gets the updated lists
  // along with the message and the id.
  r.body.insert(r.body.size() - 1, ",\"text\":" + jsonString("已保存。") + ",\"id\":" + std::to_string(edit[0].fid));
  return r;
}

tAdminReply tWebAdmin::usersPost(const tAdminRequest& req) {
  std::vector<tVDUser> edit(1);
  if (auto err = userEdit(req.form, *fenv.users->snapshot(), edit[0]); !err.empty()) return fail(400, err);
  if (!fenv.users->saveUsers(edit)) return dbFailed();
  logInfo("console: " + req.who + " saved user " + gbkToUtf8(fieldText(edit[0].fname)) + " (" + opOf(req.form) + ")",
          true);
  auto r = usersGet(req);
  r.body.insert(r.body.size() - 1, ",\"text\":" + jsonString("已保存。") + ",\"id\":" + std::to_string(edit[0].fid));
  return r;
}

// ----- catalog cells ------------------------------------------------------------

tAdminReply tWebAdmin::cellsGet(const tAdminRequest&) {
  struct tRow {
    tDbCell cell;
    std::vector<tDbCellCam> cams;
  };
  std::vector<tRow> rows;
  const bool read = dbTry("web: list cells", [&] {
    // Breadth-first from the root; a key seen twice (a loop in the table)
    // is not followed again.
    tCellStore cells(fenv.db->conn());
    // The root, 0, counts as seen from the start, so a row pointing back to it is not listed.
    std::set<int32_t> seen{0};
    std::vector<int32_t> todo{0};
    for (size_t i = 0; i < todo.size() && rows.size() < kMaxCells; ++i)
      for (auto& c : cells.getcall(todo[i])) {
        // Checked again here because one parent's children can cross the limit.
        if (!seen.insert(c.fid).second || rows.size() >= kMaxCells) continue;
        todo.push_back(c.fid);
        rows.push_back({c, cells.getcallcam(c.fid)});
      }
  });
  if (!read) return {500, "{\"error\":\"db\",\"text\":" + jsonString("读取数据库失败。") + "}"};
  std::string j = "{\"cells\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) j += ',';
    j += "{\"id\":" + std::to_string(rows[i].cell.fid) + ",\"name\":" + jsonString(gbkToUtf8(rows[i].cell.fname)) +
         ",\"parent\":" + std::to_string(rows[i].cell.fparentid) + ",\"cams\":[";
    // Channels go out as "GUID:port" keys, the form parseChannels reads back.
    for (size_t k = 0; k < rows[i].cams.size(); ++k)
      j += (k ? ",\"" : "\"") + selfGUIDToString(rows[i].cams[k].fguid) + ":" + std::to_string(rows[i].cams[k].fport) +
           "\"";
    j += "]}";
  }
  j += "],\"chans\":[";
  std::vector<tChan> chans;
  if (fenv.console) collectChannels(fenv.console->camTree(), "", chans);
  for (size_t i = 0; i < chans.size(); ++i) {
    if (i) j += ',';
    j += "{\"key\":\"" + selfGUIDToString(chans[i].guid) + ":" + std::to_string(chans[i].port) +
         "\",\"name\":" + jsonString(chans[i].name) + ",\"dev\":" + jsonString(chans[i].dev) + "}";
  }
  return ok(j + "],\"note\":" + jsonString(fenv.sipIds ? kTextLive : kTextNextStart) + "}");
}

tAdminReply tWebAdmin::cellsPost(const tAdminRequest& req) {
  const std::string op = opOf(req.form);
  auto id = toInt(field(req.form, "id"));
  std::string name;
  std::vector<std::pair<tGUID, int32_t>> cams;
  // Checked before any database work; a delete needs no name or channels.
  if (op != "add" && op != "edit" && op != "del") return fail(400, "未知的操作。");
  if (op != "del") {
    if (auto err = cellNameError(field(req.form, "name"), &name); !err.empty()) return fail(400, err);
    if (!parseChannels(field(req.form, "cams"), cams)) return fail(400, "摄像机列表不正确。");
  }
  // For an add, id 0 means "under the root"; an edit or delete must name a cell found below the
  // root.
  if (!id || *id < 0 || *id > INT32_MAX) return fail(400, "群组不存在。");
  std::string err;
  int32_t key = 0;
  const bool stored = dbTry("web: save cell", [&] {
    tCellStore db(fenv.db->conn());
    tDbTransaction tr(fenv.db->conn());
    // The cells that exist, with their parents (the edit must name one).
    std::map<int32_t, int32_t> parentOf;
    std::vector<int32_t> todo{0};
    // The tree is walked inside the transaction, so the existence check and the write see the same
    // rows.
    for (size_t i = 0; i < todo.size() && parentOf.size() < kMaxCells; ++i)
      for (auto& c : db.getcall(todo[i]))
        if (parentOf.emplace(c.fid, todo[i]).second) todo.push_back(c.fid);
    const int32_t target = int32_t(*id);
    if (op == "add") {
      // An unknown parent sets err and returns before the commit.
      if (target != 0 && !parentOf.count(target)) {
        err = "群组不存在。";
        return;
      }
      // The key the table assigns next; the rows of its channels carry it.
      const int32_t expect = db.getcallMaxID();
      key = db.insertcall(name, target);
      if (key != expect)
        logWarn("console: new cell got key " + std::to_string(key) + ", expected " + std::to_string(expect));
      for (auto& [g, p] : cams) db.insertcallcam(key, g, p);
    } else if (!parentOf.count(target)) {
      err = "群组不存在。";
      return;
    } else if (op == "edit") {
      key = target;
      db.updatecall(target, name);
      // Compares the held channels with the wanted ones: removed pairs are deleted, new ones
      // inserted, and pairs in both stay untouched.
      auto held = db.getcallcam(target);
      for (auto& h : held)
        if (std::find(cams.begin(), cams.end(), std::pair{h.fguid, h.fport}) == cams.end())
          db.delcallcam(target, h.fguid, h.fport);
      for (const auto& cam : cams)
        if (std::none_of(held.begin(), held.end(),
                         [&](const tDbCellCam& h) { return h.fguid == cam.first && h.fport == cam.second; }))
          db.insertcallcam(target, cam.first, cam.second);
    } else {
      // The cell and every cell below it, children first: no orphan rows.
      std::vector<int32_t> doomed{target};
      for (size_t i = 0; i < doomed.size(); ++i)
        for (auto& [c, parent] : parentOf)
          if (parent == doomed[i]) doomed.push_back(c);
      // doomed lists every parent before its children, so deleting from its end removes the
      // children first.
      for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) db.delcall(*it);
      key = target;
    }
    tr.Commite();
  });
  if (!stored) return dbFailed();
  // dbTry succeeded but the cell was missing: 404 with the message.
  if (!err.empty()) return fail(404, err);
  AddLogText("console: " + req.who + " " + op + " cell " + std::to_string(key) +
                 (name.empty() ? "" : " " + gbkToUtf8(name)) + " with " + std::to_string(cams.size()) + " channel(s)",
             true);
  if (fenv.sipIds) fenv.sipIds->catalogChanged();
  auto r = cellsGet(req);
  // The extra fields are added only when the re-read succeeded; otherwise the list's error is
  // returned.
  if (r.status == 200)
    r.body.insert(r.body.size() - 1,
                  ",\"id\":" + std::to_string(key) +
                      ",\"text\":" + jsonString(fenv.sipIds ? "已保存，SIP目录已更新。" : "已保存，下次启动时生效。"));
  return r;
}

tAdminReply tWebAdmin::channelPost(const tAdminRequest& req) {
  std::vector<std::pair<tGUID, int32_t>> one;
  if (!parseChannels(field(req.form, "key"), one) || one.size() != 1) return fail(400, "摄像机不正确。");
  const std::string name = field(req.form, "name");
  if (name.find_first_not_of(" \t") == std::string::npos) return fail(400, "通道名称不能为空。");
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return fail(400, "通道名称不能含有控制字符。");
  // Cut to the 50-byte field without splitting a character.
  const std::string gbk(gbkTruncate(utf8ToGbk(name), sizeof(tdevportInfo::fname)));
  const tGUID guid = one[0].first;
  const int32_t port = one[0].second;
  // The database is written first; the running tree is changed only after that write succeeds.
  if (!dbTry("web: channel name", [&] { tNodeStore(fenv.db->conn()).setdevPortinfo(guid, gbk, port); }))
    return dbFailed();
  std::vector<tChan> chans;
  if (fenv.console) collectChannels(fenv.console->camTree(), "", chans);
  // Only the first matching tree entry is renamed; without a console or a loop, only the database
  // changes.
  for (auto& c : chans)
    if (c.guid == guid && c.port == port && fenv.loop) {
      // The running tree takes the name on the loop, as its other changes.
      fenv.loop->postTask([node = c.node, con = fenv.console, gbk] {
        node->setdevname(gbk);
        con->renameChannel(node.get(), gbkToUtf8(gbk));
      });
      break;
    }
  AddLogText("console: " + req.who + " renamed channel " + mapDatLine(guid, port) + " to " + gbkToUtf8(gbk), true);
  if (fenv.sipIds) fenv.sipIds->catalogChanged();
  return ok("{\"name\":" + jsonString(gbkToUtf8(gbk)) + ",\"text\":" + jsonString("已保存。") + "}");
}

// ----- maps -----------------------------------------------------------------------

tAdminReply tWebAdmin::mapsGet(const tAdminRequest&) {
  std::vector<std::string> names;
  if (!dbTry("web: list maps", [&] { fenv.db->maps().getmaps(names); }))
    return {500, "{\"error\":\"db\",\"text\":" + jsonString("读取数据库失败。") + "}"};
  std::string j = "{\"maps\":[";
  for (size_t i = 0; i < names.size() && i < kMaxMaps; ++i) {
    if (i) j += ',';
    j += jsonString(gbkToUtf8(names[i]));
  }
  return ok(j + "]}");
}

namespace {
bool mapExists(tClientDb& db, const std::string& gbk) {
  std::vector<std::string> names;
  // A linear search over all map names, compared as GBK bytes.
  db.maps().getmaps(names);
  return std::find(names.begin(), names.end(), gbk) != names.end();
}
constexpr const char* kMapExts[] = {".jpg", ".pf", ".dat"};
}  // namespace

tAdminReply tWebAdmin::mapsPost(const tAdminRequest& req) {
  const std::string op = opOf(req.form);
  const std::string name = field(req.form, "name");
  std::string gbk, gbkNew;
  if (auto err = mapNameError(name, &gbk); !err.empty()) return fail(400, err);
  const std::string renamed = field(req.form, "new");
  // The new name is checked only for a rename.
  if (op == "rename")
    if (auto err = mapNameError(renamed, &gbkNew); !err.empty()) return fail(400, err);
  std::string err;
  const bool stored = dbTry("web: save map", [&] {
    auto& db = *fenv.db;
    tDbTransaction tr(db.conn());
    // Existence is checked inside the transaction, before the change.
    const bool exists = mapExists(db, gbk);
    if (op == "add") {
      if (exists)
        err = "地图名称已存在。";
      else
        db.maps().insertmap(gbk);
    } else if (op == "rename") {
      if (!exists)
        err = "地图不存在。";
      else if (gbk != gbkNew && mapExists(db, gbkNew))
        err = "地图名称已存在。";
      else
        db.maps().renamemap(gbk, gbkNew);
    } else if (op == "del") {
      if (!exists)
        err = "地图不存在。";
      else
        db.maps().deletemap(gbk);
    } else {
      err = "未知的操作。";
    }
    // Also commits when err is set; in that case nothing was written.
    tr.Commite();
  });
  if (!stored) return dbFailed();
  if (!err.empty()) return fail(400, err);
  // The files follow the row: a renamed map keeps its picture and diagram,
  // a deleted one leaves none behind.
  std::error_code ec;
  // File errors are logged, not returned, since the row change already stands. A missing file is
  // skipped on rename, and removing a missing file is no error.
  for (const char* ext : kMapExts) {
    const fs::path from = fenv.mapDir / (name + ext);
    if (op == "rename" && fs::exists(from, ec)) fs::rename(from, fenv.mapDir / (renamed + ext), ec);
    if (op == "del") fs::remove(from, ec);
    if (ec) logError("console: map file " + from.string() + ": " + ec.message(), true);
    ec.clear();
  }
  logInfo("console: " + req.who + " " + op + " map " + name + (op == "rename" ? " -> " + renamed : ""), true);
  // Answers with the updated map list.
  return mapsGet(req);
}

tAdminReply tWebAdmin::mapOpen(const tAdminRequest& req) {
  const std::string name = field(req.form, "name");
  if (auto err = mapNameError(name); !err.empty()) return fail(400, err);
  const fs::path base = fenv.mapDir / name;
  std::error_code ec;
  const bool bg = fs::is_regular_file(base.string() + ".jpg", ec);
  // A missing or oversized file reads as null.
  auto pf = readFile(base.string() + ".pf", kMaxDiagram);
  auto dat = readFile(base.string() + ".dat", kMaxDiagram);
  std::string j = "{\"name\":" + jsonString(name) + ",\"bg\":" + (bg ? "true" : "false");
  // The .pf content goes out as one JSON string, not parsed.
  j += ",\"pf\":" + (pf ? jsonString(*pf) : std::string("null"));
  j += ",\"dat\":[";
  if (dat) {
    std::string_view rest = *dat;
    bool first = true;
    while (!rest.empty()) {
      const size_t e = rest.find('\n');
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
      // Lines may end in CRLF, as mapSave writes them; empty lines are skipped.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      j += (first ? "" : ",") + jsonString(line);
      first = false;
    }
  }
  j += "]";
  if (pf && !dat) j += ",\"text\":" + jsonString(kTextMapIncomplete);
  return ok(j + "}");
}

tAdminReply tWebAdmin::mapPicture(const tAdminRequest& req) {
  const std::string name = field(req.form, "name");
  if (auto err = mapNameError(name); !err.empty()) return fail(400, err);
  auto pic = readFile(fenv.mapDir / (name + ".jpg"), kMaxMapPicture);
  // An absent or oversized picture gives 404 in plain text, not JSON.
  if (!pic) return {404, "not found\n", "text/plain; charset=utf-8"};
  // The .jpg file may hold a PNG, so the type is chosen from its first bytes.
  const bool png = pic->size() >= 4 && pic->compare(0, 4, "\x89PNG") == 0;
  return {200, std::move(*pic), png ? "image/png" : "image/jpeg"};
}

tAdminReply tWebAdmin::mapPictureSet(const tAdminRequest& req) {
  const std::string name = field(req.form, "name");
  std::string gbk;
  if (auto err = mapNameError(name, &gbk); !err.empty()) return fail(400, err);
  const std::string& b = req.body;
  if (b.empty() || b.size() > kMaxMapPicture) return fail(413, "背景图片不能为空，也不能大于4MB。");
  const bool jpeg = b.size() >= 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0;
  const bool png = b.size() >= 8 && b.compare(0, 8, std::string_view("\x89PNG\r\n\x1A\n", 8)) == 0;
  // A body without a JPEG or PNG signature is refused with 415.
  if (!jpeg && !png) return fail(415, "背景图片只能是JPEG或PNG格式。");
  bool exists = false;
  if (!dbTry("web: map picture", [&] { exists = mapExists(*fenv.db, gbk); })) return dbFailed();
  if (!exists) return fail(404, "地图不存在。");
  std::error_code ec;
  // Errors here are ignored; writeFile reports any failure that follows.
  fs::create_directories(fenv.mapDir, ec);
  // A PNG is also stored under .jpg, and mapPicture tells the two apart by content.
  if (!writeFile(fenv.mapDir / (name + ".jpg"), b)) return fail(500, "写入背景图片失败。");
  logInfo("console: " + req.who + " set the picture of map " + name + " (" + std::to_string(b.size()) + " bytes)",
          true);
  return ok("{\"text\":" + jsonString("背景图已保存。") + "}");
}

tAdminReply tWebAdmin::mapSave(const tAdminRequest& req) {
  const std::string name = field(req.form, "name");
  std::string gbk;
  if (auto err = mapNameError(name, &gbk); !err.empty()) return fail(400, err);
  // Symbols "GUID:port:x:y" separated by ','; each one is bound to a channel.
  const std::string syms = field(req.form, "syms");
  std::string pf = "{\"format\":\"dozivo-map\",\"version\":1,\"symbols\":[";
  std::string dat;
  size_t n = 0;
  std::string_view rest = syms;
  while (!rest.empty()) {
    const size_t e = rest.find(',');
    std::string_view s = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    std::string_view f[4];
    // The first three fields end at ':' and the fourth takes the rest: "GUID:2:100:40" gives port
    // 2 at x 100, y 40. A part with fewer than three colons fails.
    for (int i = 0; i < 4; ++i) {
      const size_t c = i < 3 ? s.find(':') : s.size();
      if (c == std::string_view::npos) return fail(400, "拓扑图数据不正确。");
      f[i] = s.substr(0, c);
      s = c < s.size() ? s.substr(c + 1) : std::string_view();
    }
    tGUID g;
    auto port = toInt(f[1]), x = toInt(f[2]), y = toInt(f[3]);
    // ++n counts symbols as they pass, so a 257th symbol fails the whole save; coordinates must
    // lie in 0..kMaxCoord.
    if (!compactGuid(f[0], g) || !port || *port < 0 || *port > kMaxPort || !x || !y || *x < 0 || *y < 0 ||
        *x > kMaxCoord || *y > kMaxCoord || ++n > kMaxSymbols)
      return fail(400, "拓扑图数据不正确。");
    pf += (n > 1 ? "," : "") + std::string("{\"guid\":\"") + selfGUIDToString(g) +
          "\",\"port\":" + std::to_string(*port) + ",\"x\":" + std::to_string(*x) + ",\"y\":" + std::to_string(*y) +
          "}";
    // Each symbol adds one channel line ending in CRLF, the format mapOpen splits.
    dat += mapDatLine(g, int32_t(*port)) + "\r\n";
  }
  // An empty syms field gives an empty symbol list and an empty .dat file.
  pf += "]}\n";
  bool exists = false;
  // The map row must exist before any file is written.
  if (!dbTry("web: map save", [&] { exists = mapExists(*fenv.db, gbk); })) return dbFailed();
  if (!exists) return fail(404, "地图不存在。");
  std::error_code ec;
  fs::create_directories(fenv.mapDir, ec);
  // The channel lines first: a diagram without them reads as incomplete.
  if (!writeFile(fenv.mapDir / (name + ".dat"), dat) || !writeFile(fenv.mapDir / (name + ".pf"), pf))
    return fail(500, "写入拓扑图失败。");
  logInfo("console: " + req.who + " saved map " + name + " with " + std::to_string(n) + " symbol(s)", true);
  return ok("{\"text\":" + jsonString("拓扑图已保存。") + "}");
}

}  // namespace dozivo::web
