#include "linkage/LinkageCommands.h"

#include <algorithm>

#include "core/VDHelpers.h"

namespace linkage {

namespace {

// Splits at every delimiter, keeping empty items; the text after the last
// delimiter is the last item.
std::vector<std::string> splitString(std::string_view s, char delim, size_t max) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() < max) {
    const size_t p = s.find(delim, at);
    out.emplace_back(s.substr(at, p == std::string_view::npos ? std::string_view::npos : p - at));
    if (p == std::string_view::npos) break;
    at = p + 1;
  }
  return out;
}

bool hasAll(const tBlockItems& it, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (it.item(k).empty()) return false;
  return true;
}

// A required number element: nullopt when absent or not a decimal integer.
std::optional<int32_t> number(const tBlockItems& it, std::string_view key) {
  return parseDecimal(it.item(key));
}

}  // namespace

std::string tLinkageCommands::run(std::string_view message, std::vector<tCommandNote>* notes) {
  std::string elements;
  for (const tBlock& b : splitBlocks(message)) {
    std::string variable;
    int result = -1;
    if (auto e = runBlock(b.text, variable, result)) elements += *e;
    if (notes) notes->push_back({{}, std::move(variable), result});
  }
  return actionDocument(elements);
}

std::optional<std::string> tLinkageCommands::runBlock(const std::string& block, std::string& variable, int& result) {
  const tBlockItems it(block);
  if (!it.parsed()) {
    variable = "(not XML)";
    return std::nullopt;
  }
  variable = it.item("Variable");
  auto standard = [&](bool ok, bool crlf = true) {
    result = ok ? 1 : 0;
    return standardReply(block, result, "", crlf);
  };
  using tHandler = std::function<std::optional<std::string>()>;
  // The commands a linkage peer may send; a Variable without an entry
  // contributes nothing.
  const std::pair<std::string_view, tHandler> table[] = {
      {"SwitchMonitor",
       [&]() -> std::optional<std::string> {
         auto w = number(it, "Monitor");
         if (!w) return std::nullopt;
         const std::optional<bool> ok = switchToMonitor(it.item("CCTV"), *w);
         if (!ok) return std::nullopt;
         return standard(*ok);
       }},
      {"LinkageSwitch",
       [&]() -> std::optional<std::string> {
         if (!hasWall()) return standard(false);
         std::vector<int32_t> monitors = fhost.wall->monitorList();
         monitors.resize(kWindows, -1);
         size_t j = 0;
         for (const std::string& cam : splitString(it.item("CCTV"), ',', kMaxSwitch)) {
           // The list wraps at its first -1 (or its end); that camera is not shown.
           const int32_t m = j < monitors.size() ? monitors[j] : -1;
           ++j;
           if (m == -1) {
             j = 0;
             continue;
           }
           // Its result is ignored, but a camera that fails the command
           // ends it here (the ones before stay switched).
           if (!switchToMonitor(cam, m)) return std::nullopt;
         }
         return standard(true);
       }},
      {"QueryFiles", [&] { return findFiles(block, it, result); }},
      {"PlayFile", [&] { return playFile(block, it, result); }},
      {"PlayCtronl",
       [&]() -> std::optional<std::string> {
         if (!hasAll(it, {"PlayHandle", "Command", "Scale", "Clock"}) || !number(it, "PlayHandle")) return std::nullopt;
         // No replay of this server hands out play handles (RTSP replays
         // are steered by their player), so no handle is known.
         return standard(false, false);
       }},
      {"StartRecord", [&] { return startRecord(block, it, result); }},
      {"SetDlpMode",
       [&]() -> std::optional<std::string> {
         auto region = number(it, "Region"), mode = number(it, "Mode");
         if (!region || !mode) return std::nullopt;
         const bool ok = hasWall() && fhost.wall->dlpMode(*region, *mode);
         return standard(ok);
       }},
      {"GetCCTVInfo",
       [&]() -> std::optional<std::string> {
         auto w = number(it, "Monitor");
         if (!w) return std::nullopt;
         return cctvInfo(*w);
       }},
      {"group",
       [&]() -> std::optional<std::string> {
         auto w = number(it, "Monitor"), x = number(it, "SizeX"), y = number(it, "SizeY");
         if (!w || !x || !y) return std::nullopt;
         return standard(setMonitorSize(*w, *x, *y));
       }},
      {"split",
       [&]() -> std::optional<std::string> {
         auto w = number(it, "Monitor");
         if (!w) return std::nullopt;
         return standard(setMonitorSize(*w, 1, 1));
       }},
  };
  for (const auto& [name, handler] : table)
    if (name == variable) return handler();
  return std::nullopt;
}

std::optional<bool> tLinkageCommands::switchToMonitor(const std::string& cctv, int window) {
  // The decoder and the window are checked before the input number is read.
  if (!hasWall() || window < 0 || window >= kWindows) return false;
  const size_t vga = cctv.find("VGA");
  if (vga != std::string::npos) {
    if (vga + 3 >= cctv.size()) return false;
    const char d = cctv[vga + 3];
    if (d < '0' || d > '9') return std::nullopt;
    fhost.wall->setInput(window, d - '0' + 60);
    return true;
  }
  auto cam = fhost.camera ? fhost.camera(cctv) : std::nullopt;
  if (!cam) return false;
  return fhost.wall->show(window, cam->vdid);
}

bool tLinkageCommands::setMonitorSize(int window, int cols, int rows) {
  if (!hasWall()) return false;
  if (window < 0 || window >= kWindows || cols < 1 || rows < 1 || cols > kWindows || rows > kWindows) return false;
  return fhost.wall->setSize(window, cols, rows);
}

std::string tLinkageCommands::cctvInfo(int window) {
  std::vector<tWindowInfo> items;
  if (hasWall() && (window == -1 || (window >= 0 && window < kWindows))) {
    const std::vector<tWallWindow> ws = fhost.wall->windows();
    for (int i = 0; i < kWindows && size_t(i) < ws.size(); ++i) {
      if (window != -1 && i != window) continue;
      const tWallWindow& w = ws[size_t(i)];
      tWindowInfo info;
      info.window = i;
      info.source = w.source;
      info.sizeX = screensOfSpan(w.spanX, fhost.pixX);
      info.sizeY = screensOfSpan(w.spanY, fhost.pixY);
      if (w.source < 60 && !w.vdid.empty() && fhost.sipIdOf) info.sipId = fhost.sipIdOf(w.vdid);
      items.push_back(std::move(info));
    }
  }
  return cctvInfoElement(items);
}

std::optional<std::string> tLinkageCommands::findFiles(const std::string& block, const tBlockItems& it, int& result) {
  if (!hasAll(it, {"BeginTime", "EndTime", "CCTV"})) return std::nullopt;
  auto begin = parseClock(it.item("BeginTime")), end = parseClock(it.item("EndTime"));
  if (!begin || !end) return std::nullopt;
  result = 0;
  auto cam = fhost.camera ? fhost.camera(it.item("CCTV")) : std::nullopt;
  if (!cam || !fhost.search) return standardReply(block, 0, "", false);
  auto found = fhost.search(*cam, *begin, *end, kSearchWait);
  if (!found || found->files.empty()) return standardReply(block, 0, "", false);
  result = 1;
  return standardReply(block, 1, fileListBody(found->files), false);
}

std::optional<std::string> tLinkageCommands::playFile(const std::string& block, const tBlockItems& it, int& result) {
  if (!hasAll(it, {"FileName", "TransType"})) return std::nullopt;
  const std::string file = it.item("FileName"), trans = it.item("TransType");
  std::string url;
  result = 0;
  if (trans == "RTSP") {
    url = "rtsp://" + fhost.rtspHost + ":" + std::to_string(fhost.rtspPort) + "/Record/" + file;
    result = 1;
  } else if (trans == "RTMP") {
    // No pusher to a streaming server: the address is told, nothing plays.
    url = "rtmp://" + fhost.amsIpMap + ":" + fhost.amsPortMap + "/live/" + file;
  }
  std::string e = standardReply(block, result, "", false);
  e = insertNode(e, "Result", "VideoUrl", xmlEscape(url));
  e += "\r\n";
  return insertNode(e, "VideoUrl", "PlayHandle", "0");
}

std::optional<std::string> tLinkageCommands::startRecord(const std::string& block, const tBlockItems& it, int& result) {
  auto minutes = number(it, "RecordTime");
  if (!minutes) return std::nullopt;
  const std::string sip = it.item("CCTV");
  result = 0;
  auto cam = fhost.camera ? fhost.camera(sip) : std::nullopt;
  if (!cam || !fhost.record || !fhost.record(*cam, true)) return standardReply(block, 0, "", true);
  {
    // The newest start of a camera decides its stop: a later start
    // replaces a pending stop, one without a time cancels it.
    std::lock_guard g(fstopMu);
    if (*minutes <= 0) {
      fstops.erase(sip);
    } else if (fstops.count(sip) || fstops.size() < kMaxStops) {
      fstops[sip] = int64_t(std::min(*minutes, 7 * 24 * 60)) * 60;
    } else {
      return standardReply(block, 0, "", true);
    }
  }
  result = 1;
  return standardReply(block, 1, "", true);
}

std::vector<std::string> tLinkageCommands::tick() {
  std::vector<std::string> due;
  {
    std::lock_guard g(fstopMu);
    for (auto i = fstops.begin(); i != fstops.end();) {
      if (i->second > 0) {
        --i->second;
        ++i;
      } else {
        due.push_back(i->first);
        i = fstops.erase(i);
      }
    }
  }
  for (const std::string& sip : due)
    if (auto cam = fhost.camera ? fhost.camera(sip) : std::nullopt)
      if (fhost.record) fhost.record(*cam, false);
  return due;
}

size_t tLinkageCommands::pendingStops() const {
  std::lock_guard g(fstopMu);
  return fstops.size();
}

}  // namespace linkage
