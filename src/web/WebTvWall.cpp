/*
 * Turns the console's TV-wall forms into the commands a station sends, and serves the wall's state
 * as JSON. The static route table sends GET /api/tvwall to view, which reads a snapshot of the
 * wall and its cameras from the wall port; every POST action goes to action. action parses the
 * form with wallCommandOf, hands the command and payload to the port, logs the user and peer, and
 * answers with a {"text":...} message. actionRoute gives each action the right that requiredRight
 * names for the same command type and subtype.
 */
#include "web/WebTvWall.h"

#include <boost/beast/http.hpp>
#include <charconv>
#include <cstring>

#include "core/AppBase.h"
#include "core/CommandTable.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"
#include "web/WebServer.h"
#include "web/WebText.h"

namespace dozivo::web {

namespace http = boost::beast::http;

namespace {

constexpr size_t kMaxSceneWindows = cnTVWallScreens;
constexpr size_t kSceneNameMax = 49;  // GBK bytes; the 50-byte field keeps its NUL

// A missing key gives "", which number() refuses. Values are cut to 64 bytes before any parsing.
std::string field(const std::map<std::string, std::string>& form, const char* k) {
  auto it = form.find(k);
  return it == form.end() ? std::string() : it->second.substr(0, 64);
}

// A whole decimal in [lo, hi]; nothing for anything else.
std::optional<int32_t> number(const std::string& s, int32_t lo, int32_t hi) {
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must consume the whole string, so "12x", " 5" and "+5" are refused. For example,
  // "-1" with lo -1 gives -1, while "300" with hi 255 gives nothing.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// Keeps a network-supplied user name to 120 bytes and one log line.
std::string printable(std::string_view s) {
  std::string out(s.substr(0, 120));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

void answer(tWebCall& c, http::status st, std::string_view text) {
  c.respond(makeResponse(st, c.req.version(), "{\"text\":" + jsonString(text) + "}", "application/json"));
}

// Without a wall port the page still gets valid JSON: a default view and an empty camera list. The
// no-store header keeps the browser from caching the snapshot.
void view(tWebHost& host, tWebCall& call) {
  ports::tWallPort* w = host.webEnv().wall;
  std::string body = "{\"wall\":" + wallJson(w ? w->view() : tWebWall{}) +
                     ",\"cameras\":" + camerasJson(w ? w->cameras() : std::vector<tWebCamera>{}) + "}";
  auto res = makeResponse(http::status::ok, call.req.version(), std::move(body), "application/json");
  res.set(http::field::cache_control, "no-store");
  call.respond(std::move(res));
}

void action(tWebHost& host, tWebCall& call) {
  const std::string_view path(call.req.target().data(), call.req.target().size());
  // The action name is the rest of the target after the prefix; for example,
  // "/api/tvwall/scene-do" gives "scene-do".
  const std::string_view what = path.substr(std::string_view("/api/tvwall/").size());
  tRemoteCtrl cmd;
  std::vector<uint8_t> payload;
  const auto form = parseForm(call.req.body());
  if (const std::string err = wallCommandOf(what, form, cmd, payload); !err.empty())
    return answer(call, http::status::bad_request, err);
  ports::tWallPort* w = host.webEnv().wall;
  // A missing port and a port that refuses the command both give 503.
  if (!w || !w->command(cmd, std::move(payload)))
    return answer(call, http::status::service_unavailable, "电视墙不可用。");
  logInfo("console: TV wall " + std::string(what) + " (" + std::to_string(cmd.ftype) + "/" +
              std::to_string(cmd.fsubtype) + ") by " + printable(call.user) + " from " + call.peer,
          true);
  answer(call, http::status::ok, "已发送。");
}

// The right of each action is its client command's (one table for both).
tWebRoute actionRoute(std::string_view path, uint8_t type, uint8_t sub) {
  tRemoteCtrl c;
  c.ftype = type;
  c.fsubtype = sub;
  // A command with no entry in the table gets -1 for its block and right.
  const auto r = requiredRight(c);
  return {http::verb::post, path, true, true, r ? r->first : -1, r ? r->second : -1, &action};
}

const std::vector<tWebRoute>& routes() {
  // Built once, on the first call.
  static const std::vector<tWebRoute> r = {
      {http::verb::get, "/api/tvwall", true, false, -1, -1, &view},
      actionRoute("/api/tvwall/show", DVM_NatCode, DVM_NatCodeScreenLinkSur),
      actionRoute("/api/tvwall/clear", DVM_NatCode, DVM_NatCodeScreenLinkSurClear),
      actionRoute("/api/tvwall/screen", DVM_NatCode, DVM_NatCodeScreenLinkOutPut),
      actionRoute("/api/tvwall/scene-do", DVM_TVSences, DVM_TVSencesDo),
      actionRoute("/api/tvwall/scene-save", DVM_TVSences, DVM_TVSencesSave),
      actionRoute("/api/tvwall/scene-del", DVM_TVSences, DVM_TVSencesDel),
  };
  return r;
}

}  // namespace

std::span<const tWebRoute> wallRoutes() {
  return routes();
}

std::string wallCommandOf(std::string_view action, const std::map<std::string, std::string>& form, tRemoteCtrl& cmd,
                          std::vector<uint8_t>& payload) {
  // Reset first, so a refused form leaves no half-filled command or payload.
  cmd = tRemoteCtrl{};
  payload.clear();
  // Output numbers are one byte in the command record.
  auto out = number(field(form, "out"), -1, UINT8_MAX);
  if (action == "show") {
    tGUID dev;
    int32_t ch = 0;
    if (!out || *out < 0) return "请选择解码器输出。";
    if (!parseVDID(field(form, "vdid"), dev, ch)) return "请选择摄像机。";
    cmd.ftype = DVM_NatCode;
    cmd.fsubtype = DVM_NatCodeScreenLinkSur;
    cmd.fdevtype = static_cast<uint8_t>(*out);
    cmd.fguid = dev;
    cmd.fport = ch;
    return {};
  }
  if (action == "clear") {
    if (!out) return "请选择解码器输出。";
    cmd.ftype = DVM_NatCode;
    // For example, out=-1 gives ClearAll with fdevtype untouched, and out=3 clears output 3 with
    // fdevtype 3.
    cmd.fsubtype = *out < 0 ? DVM_NatCodeScreenLinkSurClearAll : DVM_NatCodeScreenLinkSurClear;
    if (*out >= 0) cmd.fdevtype = static_cast<uint8_t>(*out);
    return {};
  }
  if (action == "screen") {
    auto screen = number(field(form, "screen"), 0, cnTVWallScreens - 1);
    if (!screen) return "请选择屏幕。";
    if (!out) return "请选择解码器输出。";
    cmd.ftype = DVM_NatCode;
    cmd.fsubtype = *out < 0 ? DVM_NatCodeScreenLinkOutPutClear : DVM_NatCodeScreenLinkOutPut;
    // Here the screen index travels in fdevtype and the output in fport. An out of -1 is sent as
    // fport -1 together with the OutPutClear subtype.
    cmd.fdevtype = static_cast<uint8_t>(*screen);
    cmd.fport = *out;
    return {};
  }
  if (action == "scene-do" || action == "scene-del") {
    auto id = number(field(form, "id"), 0, INT32_MAX);
    if (!id) return "请选择场景。";
    cmd.ftype = DVM_TVSences;
    cmd.fsubtype = action == "scene-do" ? DVM_TVSencesDo : DVM_TVSencesDel;
    cmd.fport = *id;
    return {};
  }
  if (action == "scene-save") {
    auto it = form.find("name");
    // The name is cut to 256 bytes before the GBK conversion, to bound that work.
    const std::string name = it == form.end() ? std::string() : it->second.substr(0, 256);
    if (name.find_first_not_of(" \t") == std::string::npos) return "请输入场景名称。";
    const std::string gbk = utf8ToGbk(name);
    // The round trip refuses any name that GBK cannot hold exactly. The 49-byte limit leaves room
    // for the field's NUL.
    if (gbk.size() > kSceneNameMax || gbkToUtf8(gbk) != name) return "场景名称太长或含有无效字符。";
    for (char c : gbk)
      if (static_cast<unsigned char>(c) < 0x20) return "场景名称太长或含有无效字符。";
    // "screen=VDID,screen=VDID,...": at most one entry per screen.
    it = form.find("entries");
    // The list is bounded by 64 bytes for each possible window.
    const std::string list = it == form.end() ? std::string() : it->second.substr(0, 64 * kMaxSceneWindows);
    std::vector<tRDScenseDetil> entries;
    size_t at = 0;
    // For example, "0=A,3=B" gives items "0=A" and "3=B". A trailing comma ends the loop. An empty
    // item such as the middle of ",," has no '=' and refuses the whole form.
    while (at < list.size()) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      const std::string item = list.substr(at, comma - at);
      at = comma + 1;
      const size_t eq = item.find('=');
      tRDScenseDetil d;
      auto screen = number(item.substr(0, eq), 0, cnTVWallScreens - 1);
      // eq is tested before substr(eq + 1) is used. An item without '=' fails here even though its
      // screen part was already parsed.
      if (eq == std::string::npos || !screen || !parseVDID(item.substr(eq + 1), d.fguid, d.fport))
        return "场景内容无效。";
      // One entry per screen; a second "0=..." refuses the form.
      for (const auto& e : entries)
        if (e.fdivid == *screen) return "场景内容无效。";
      if (entries.size() >= kMaxSceneWindows) return "场景内容无效。";
      d.fdivid = *screen;
      entries.push_back(d);
    }
    if (entries.empty()) return "场景中没有摄像机。";
    tRDScense s;
    // gbk holds at most 49 bytes, so the copy fits fname with room to spare.
    std::memcpy(s.fname, gbk.data(), gbk.size());
    // Both the window count and the port field carry the number of entries.
    s.fdiv = s.fport = static_cast<int32_t>(entries.size());
    // The payload is the scene record followed by each entry record, each at a fixed kSize stride.
    // For example, 2 entries take tRDScense::kSize + 2 * tRDScenseDetil::kSize bytes.
    payload.resize(tRDScense::kSize + entries.size() * tRDScenseDetil::kSize);
    wireEncode(s, payload.data());
    for (size_t i = 0; i < entries.size(); ++i)
      wireEncode(entries[i], payload.data() + tRDScense::kSize + i * tRDScenseDetil::kSize);
    cmd.ftype = DVM_TVSences;
    cmd.fsubtype = DVM_TVSencesSave;
    return {};
  }
  return "未知操作。";
}

std::string wallJson(const tWebWall& w) {
  // An absent wall gives only the present flag, so the page needs no empty lists.
  if (!w.present) return "{\"present\":false}";
  std::string j =
      "{\"present\":true,\"rows\":" + std::to_string(w.rows) + ",\"cols\":" + std::to_string(w.cols) + ",\"outputs\":[";
  for (size_t i = 0; i < w.outputs.size(); ++i) {
    const tWebWallOut& o = w.outputs[i];
    if (i) j += ',';
    // "on" is written as a number, while camerasJson writes it as true/false.
    j += "{\"n\":" + std::to_string(o.number) + ",\"vdid\":" + jsonString(o.vdid) + ",\"cam\":" + jsonString(o.camera) +
         ",\"on\":" + std::to_string(o.online) + ",\"server\":" + jsonString(o.server) +
         ",\"idx\":" + std::to_string(o.lowerIndex) + "}";
  }
  j += "],\"screens\":[";
  for (size_t i = 0; i < w.screens.size(); ++i) {
    if (i) j += ',';
    j += std::to_string(w.screens[i]);
  }
  // One formatter serves both the scenes list and the wallScenes list.
  auto scenes = [&](const std::vector<tWebWallScene>& l) {
    std::string s = "[";
    for (size_t i = 0; i < l.size(); ++i)
      s += std::string(i ? "," : "") + "{\"id\":" + std::to_string(l[i].id) + ",\"name\":" + jsonString(l[i].name) +
           ",\"windows\":" + std::to_string(l[i].windows) + "}";
    return s + "]";
  };
  j += "],\"scenes\":" + scenes(w.scenes) + ",\"wallScenes\":" + scenes(w.wallScenes) + "}";
  return j;
}

std::string camerasJson(const std::vector<tWebCamera>& cams) {
  std::string j = "[";
  // At most kMaxWallCameras cameras are listed; any further ones are dropped.
  for (size_t i = 0; i < cams.size() && i < kMaxWallCameras; ++i)
    j += std::string(i ? "," : "") + "{\"vdid\":" + jsonString(cams[i].vdid) + ",\"name\":" + jsonString(cams[i].name) +
         ",\"on\":" + (cams[i].online ? "true" : "false") + "}";
  return j + "]";
}

}  // namespace dozivo::web
