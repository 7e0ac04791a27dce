#include "sip/SipRequests.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "core/AppBase.h"
#include "core/LogText.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
#include "sip/catalog/CatalogLookup.h"
#include "sip/catalog/CatalogXml.h"
#include "sip/catalog/SipFileList.h"

namespace dozivo::sip {

namespace {
constexpr size_t kMaxValue = 256;  // longest element value taken from a request
constexpr uint8_t kDevInfoSub = 117;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A waiting request's entry: the request, taken by the answer that matches
// it, after the entries older than maxMs (oldest first) are dropped.
template <class tQueue, class tMatch>
std::optional<tSipMessage> takeWaiting(tQueue& q, int64_t t, int64_t maxMs, tMatch match) {
  while (!q.empty() && t - q.front().sentMs > maxMs) q.pop_front();
  for (auto it = q.begin(); it != q.end(); ++it)
    if (match(*it)) {
      tSipMessage req = std::move(it->req);
      q.erase(it);
      return req;
    }
  return std::nullopt;
}

// A decimal of at most 9 digits, nothing else.
std::optional<int32_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int32_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

std::string item(std::string_view body, std::string_view key) {
  std::string v = getitemkey(body, key);
  if (v.size() > kMaxValue) v.clear();
  return v;
}
}  // namespace

int64_t tSipRequests::now() const {
  return fenv.nowMs ? fenv.nowMs() : steadyMs();
}

std::string tSipRequests::targetSipId(std::string_view head) {
  const size_t to = head.find("To:");
  if (to == std::string_view::npos) return {};
  const size_t a = head.find("<sip:", to);
  if (a == std::string_view::npos) return {};
  const size_t b = head.find('@', a + 5);
  const size_t eol = head.find("\r\n", a);
  if (b == std::string_view::npos || (eol != std::string_view::npos && b > eol) || b - (a + 5) > 64) return {};
  return std::string(head.substr(a + 5, b - (a + 5)));
}

// SIP id -> VDID (the mapping, else the id itself) -> channel and device.
std::optional<tSipRequests::tCamera> tSipRequests::resolve(std::string_view sipId) const {
  if (!fenv.devices || sipId.empty()) return std::nullopt;
  tCamera cam;
  cam.vdid = fenv.devices->getVdIDBySipId(sipId);
  if (cam.vdid.empty()) cam.vdid = std::string(sipId);
  if (cam.vdid.size() != 38) return std::nullopt;
  auto port = fenv.devices->getDevportBYSipID(cam.vdid);
  if (!port) return std::nullopt;
  selfStringToGUID(std::string_view(cam.vdid).substr(0, 32), cam.guid);
  cam.device = fenv.devices->getNvsNodeByID(cam.guid);
  if (!cam.device) return std::nullopt;
  cam.port = port->getRDNatDevPort().fport;
  return cam;
}

// SIP id -> VDID -> device; the channel number is the VDID's own (the
// channel itself need not be known here).
std::optional<tSipRequests::tCamera> tSipRequests::resolveDevice(std::string_view sipId) const {
  if (!fenv.devices || sipId.empty()) return std::nullopt;
  tCamera cam;
  cam.vdid = fenv.devices->getVdIDBySipId(sipId);
  if (cam.vdid.empty()) cam.vdid = std::string(sipId);
  if (cam.vdid.size() != 38) return std::nullopt;
  const auto ch = decimal(std::string_view(cam.vdid).substr(32));
  if (!ch) return std::nullopt;
  selfStringToGUID(std::string_view(cam.vdid).substr(0, 32), cam.guid);
  cam.device = fenv.devices->getNvsNodeByID(cam.guid);
  if (!cam.device) return std::nullopt;
  cam.port = *ch;
  return cam;
}

bool tSipRequests::sendToDevice(const tCamera& cam, const tRemoteCtrl& cmd) const {
  return cam.device && cam.device->sendcmdX(cmd, nullptr, 0);
}

bool tSipRequests::tBucket::take(int64_t nowMs, double burst, double perSecond) {
  if (at == 0) at = nowMs;
  tokens = std::min(burst, tokens + double(nowMs - at) * perSecond / 1000.0);
  at = nowMs;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

bool tSipRequests::takeTokenLocked(tClientState& s) {
  return s.tokens.take(now(), kPtzBurst, kPtzPerSecond);
}

bool tSipRequests::takeRefusalLocked(tClientState& s) {
  return s.refusals.take(now(), kRefusalBurst, kRefusalPerSecond);
}

void tSipRequests::refuseOverLimit(tRIZurClient& c, const tSipMessage& m, bool answer, std::string_view what,
                                   std::string_view sipId) {
  const std::string w(what);
  if (!answer) {
    c.countEvent(w + " over the rate limit dropped unanswered (too many refusals)", logEscape(sipId, 32));
    return;
  }
  c.countEvent(w + " over the rate limit refused (400)", logEscape(sipId, 32));
  c.SendReply(m, "400 Bad Request", "");
}

std::span<const tSipRequests::tRoute> tSipRequests::routes() {
  using T = tSipRequests;
  static const tRoute kRoutes[] = {
      {"SUBSCRIBE", "AlarmSubscribe", false, &T::dealAlarmSubscribe},
      {"SUBSCRIBE", "*", false, &T::dropSubscribe},
      {"DO", "PTZCommand", true, &T::dealptz},
      {"DO", "VODByRTSP", false, &T::dealVod},
      {"DO", "ItemList", false, &T::dealQueryCamList},
      {"DO", "BandWidth", false, &T::dealBandwidth},
      {"DO", "DeviceInfo", false, &T::dealQueryDevInfo},
      {"DO", "FileList", true, &T::dealFileList},
      {"DO", "PresetList", true, &T::dealQueryPresetList},
      {"DO", "*", false, &T::dropDo},
      {"INVITE", "*", false, &T::dealInvite},
      // Outside a session these are counted like every other unanswered
      // request.
      {"BYE", "*", false, &T::dropMethod},
      {"CANCEL", "*", false, &T::dropMethod},
      {"ACK", "*", false, &T::dropMethod},
      // MESSAGE, NOTIFY, …: only a recording search is handled.
      {"*", "FileList", true, &T::dealFileList},
      {"*", "*", false, &T::dropRequest},
  };
  return kRoutes;
}

void tSipRequests::RecvRequest(tRIZurClient& c, const tSipMessage& m) {
  const std::string_view method = methodOf(m.head);
  const std::string var = item(m.body, "Variable");
  for (const tRoute& r : routes())
    if ((r.method == method || r.method == "*") && (r.variable == var || r.variable == "*"))
      return (this->*r.handle)(c, m);
}

void tSipRequests::dealInvite(tRIZurClient& c, const tSipMessage& m) {
  if (fenv.invite) return fenv.invite(c, m);
  // Without media sessions: counted like every other unanswered request.
  dropMethod(c, m);
}

void tSipRequests::dropSubscribe(tRIZurClient& c, const tSipMessage& m) {
  c.countEvent("SUBSCRIBE requests other than AlarmSubscribe dropped", logEscape(item(m.body, "Variable"), 32));
}

void tSipRequests::dropDo(tRIZurClient& c, const tSipMessage& m) {
  c.countEvent("DO requests of an unknown kind not answered", logEscape(item(m.body, "Variable"), 32));
}

void tSipRequests::dropMethod(tRIZurClient& c, const tSipMessage& m) {
  c.countEvent("requests not handled", logEscape(methodOf(m.head), 32));
}

void tSipRequests::dropRequest(tRIZurClient& c, const tSipMessage& m) {
  c.countEvent("requests not handled", logEscape(methodOf(m.head), 32) + " " + logEscape(item(m.body, "Variable"), 32));
}

tPtzResult tSipRequests::ptz(tRIZurClient& c, std::string_view command, std::string_view sipId) {
  const auto word = catalog::ptzWord(command);
  if (!word) {
    c.countEvent("PTZ commands with a malformed word dropped", logEscape(command, 32));
    return tPtzResult::dropped;
  }
  {
    std::unique_lock lk(fmu);
    auto& s = fclients[c.flsidx()];
    if (!takeTokenLocked(s)) {
      const bool answer = takeRefusalLocked(s);
      lk.unlock();
      c.countEvent(answer ? "PTZ commands over the rate limit refused (400)"
                          : "PTZ commands over the rate limit dropped unanswered (too many refusals)",
                   logEscape(sipId, 32));
      return answer ? tPtzResult::refused : tPtzResult::dropped;
    }
  }
  if (const auto cam = resolve(sipId)) {
    logInfo(c.pieces().URI + ": PTZ " + logEscape(command, 32) + " to " + fenv.devices->channelLogNameBySipId(sipId));
    sendToDevice(*cam, catalog::ptzRecord(*word, cam->guid, cam->port, c.flsidx()));
  } else
    c.countEvent("PTZ commands for an unknown camera", logEscape(sipId, 32));
  return tPtzResult::relayed;
}

void tSipRequests::dealptz(tRIZurClient& c, const tSipMessage& m) {
  const std::string command = item(m.body, "Command");
  const std::string sipId = targetSipId(m.head);
  if (m.head.find("UDP") == std::string::npos || sipId.empty()) return;
  const tPtzResult r = ptz(c, command, sipId);
  if (r == tPtzResult::refused) c.SendReply(m, "400 Bad Request", "");
  if (r != tPtzResult::relayed) return;
  c.SendReply(m, "200 OK",
              "<?xml version=\"1.0\"?><Response>\r\n<ControlResponse>\r\n<Variable>PTZCommand</Variable>\r\n"
              "<Result>0</Result>\r\n<Command>" +
                  xmlEscape(command) + "</Command>\r\n</ControlResponse>\r\n</Response>");
}

void tSipRequests::dealQueryCamList(tRIZurClient& c, const tSipMessage& m) {
  const std::string address = item(m.body, "Address");
  if (address.empty()) {
    c.SendSDPReply(m, "400 Bad Request");
    return;
  }
  std::optional<std::string> body;
  if (fenv.catalog && fenv.devices) {
    const auto snap = fenv.catalog->current();
    // The local catalog in catalog mode 8; else the nodes' catalogs below
    // a root of their own.
    catalog::tCell root;
    root.fcellid = 0;
    if (snap->mode == 8) {
      if (snap->root) root = *snap->root;
    } else {
      root.fSubCells = snap->nodeCells;
    }
    const catalog::tDevManLookup lookup(*fenv.devices);
    body = catalog::itemListBody(root, address, fenv.clientSipId, lookup, catalog::sipTimeText(std::time(nullptr)));
  }
  if (!body) {
    c.SendReply(m, "400 Bad Request", "");
    return;
  }
  c.SendReply(m, "200 OK", *body);
}

void tSipRequests::dealVod(tRIZurClient& c, const tSipMessage& m) {
  const std::string name = item(m.body, "Name");
  const std::string url = "rtsp://" + fenv.localIp + ":" + std::to_string(fenv.rtspPort ? fenv.rtspPort() : 0) +
                          "/RecordSIP/sIdx_" + std::to_string(c.flsidx()) + "/" + name;
  c.SendReply(m, "200 OK",
              "<?xml version=\"1.0\"?><Response>\r\n<Variable>VODByRTSP</Variable>\r\n<Result>0</Result>\r\n"
              "<Bitrate>100</Bitrate>\r\n<Playurl>" +
                  xmlEscape(url) + "</Playurl>\r\n</Response>");
}

void tSipRequests::dealBandwidth(tRIZurClient& c, const tSipMessage& m) {
  // The sessions that carry a stream now (the media sessions' own count).
  const size_t k = std::min<size_t>(c.activeSessionCount(), 256);
  c.SendReply(m, "200 OK",
              "<?xml version=\"1.0\"?><Response>\r\n<QueryResponse>\r\n<Variable>BandWidth</Variable>\r\n"
              "<Result>0</Result>\r\n<Manufacturer>TavRin</Manufacturer>\r\n<All>256</All>\r\n<Free>" +
                  std::to_string(256 - k) + "</Free>\r\n<MediaLink>" + std::to_string(k) +
                  "</MediaLink>\r\n</QueryResponse>\r\n</Response>");
}

void tSipRequests::dealQueryDevInfo(tRIZurClient& c, const tSipMessage& m) {
  const std::string sipId = targetSipId(m.head);
  if (sipId.empty()) return;
  std::optional<tCamera> cam;
  if (sipId != fenv.clientSipId) cam = resolveDevice(sipId);
  if (!cam) {
    c.SendReply(m, "200 OK", catalog::deviceInfoFixedBody());
    return;
  }
  tRemoteCtrl cmd{};
  cmd.ftype = DVM_RemoteParamDev;
  cmd.fsubtype = kDevInfoSub;
  cmd.fguid = cam->guid;
  cmd.fport = cam->port;
  cmd.fneedback = 1;
  cmd.fHwnd = cnSipHwndBase + c.flsidx();
  {
    // Registered before the command leaves: a fast answer finds it.
    std::lock_guard lk(fmu);
    auto& s = fclients[c.flsidx()];
    if (s.infos.size() >= kMaxPendingInfo) s.infos.pop_front();
    s.infos.push_back({m, cam->guid, now()});
  }
  if (!sendToDevice(*cam, cmd))
    c.countEvent("DeviceInfo queries whose device could not be reached", logEscape(sipId, 32));
}

void tSipRequests::PutUpDeviceInfo(tRIZurClient& c, const tRemoteCtrl& cmd, const uint8_t* payload, size_t n) {
  std::optional<tSipMessage> req;
  {
    std::lock_guard lk(fmu);
    req = takeWaiting(fclients[c.flsidx()].infos, now(), kDeviceAnswerMs,
                      [&](const auto& w) { return w.guid == cmd.fguid; });
  }
  if (!req) {
    c.countEvent("device information without a waiting query dropped", selfGUIDToString(cmd.fguid));
    return;
  }
  const auto body = catalog::deviceInfoBody(payload, n);
  if (!body) {
    c.countEvent("device information shorter than its record dropped", std::to_string(n) + " bytes");
    return;
  }
  c.SendReply(*req, "200 OK", *body);
}

void tSipRequests::dealQueryPresetList(tRIZurClient& c, const tSipMessage& m) {
  const std::string sipId = targetSipId(m.head);
  if (sipId.empty()) return;
  const auto from = decimal(item(m.body, "FromIndex"));
  const auto to = decimal(item(m.body, "ToIndex"));
  if (!from || !to) {
    c.SendReply(m, "400 Bad Request", "");
    return;
  }
  const auto cam = resolve(sipId);
  std::unique_lock lk(fmu);
  auto& s = fclients[c.flsidx()];
  if (!takeTokenLocked(s)) {
    const bool answer = takeRefusalLocked(s);
    lk.unlock();
    refuseOverLimit(c, m, answer, "preset queries", sipId);
    return;
  }
  // Each query waits for its own answer: an earlier list does not count.
  s.presets.reset();
  s.presetWaiting = cam.has_value();
  if (cam) {
    s.presetGuid = cam->guid;
    lk.unlock();
    const auto word = catalog::ptzWord("PresetList");
    if (!word || !sendToDevice(*cam, catalog::ptzRecord(*word, cam->guid, cam->port, c.flsidx())))
      c.countEvent("preset queries whose device could not be reached", logEscape(sipId, 32));
    lk.lock();
    fcv.wait_for(lk, std::chrono::milliseconds(kPresetWaitMs), [&] { return fstopped || s.presets.has_value(); });
  }
  s.presetWaiting = false;
  std::optional<std::vector<catalog::tPresetEntry>> got = std::move(s.presets);
  s.presets.reset();
  lk.unlock();
  if (!got || got->empty()) {
    c.SendReply(m, "400 Bad Request", "");
    return;
  }
  c.SendReply(m, "200 OK", catalog::presetListBody(*got, *from, *to));
}

void tSipRequests::PutPresets(tRIZurClient& c, int32_t count, const uint8_t* presets, size_t n) {
  // The relay gives the count and the records; the parser takes them as
  // one answer (count, then the records) and clamps to 500.
  std::vector<uint8_t> whole(4 + n);
  std::memcpy(whole.data(), &count, 4);
  if (n) std::memcpy(whole.data() + 4, presets, n);
  auto list = catalog::parsePresetList(whole.data(), whole.size());
  {
    std::lock_guard lk(fmu);
    auto& s = fclients[c.flsidx()];
    if (!s.presetWaiting || !list) {
      c.countEvent("preset lists without a waiting query dropped", std::to_string(count));
      return;
    }
    s.presets = std::move(list);
  }
  fcv.notify_all();
}

// The search goes to the camera's device with this platform's tag; the
// request waits here for its answer (PutCmdFiles), found by channel and
// pair number, so a late answer to an earlier search is not taken for it.
void tSipRequests::dealFileList(tRIZurClient& c, const tSipMessage& m) {
  const std::string sipId = targetSipId(m.head);
  const auto begin = catalog::fileListTime(item(m.body, "BeginTime"));
  const auto end = catalog::fileListTime(item(m.body, "EndTime"));
  if (sipId.empty() || !begin || !end) {
    c.countEvent("recording searches without a camera or a usable time dropped", logEscape(sipId, 32));
    return;
  }
  std::string vdid = fenv.devices ? fenv.devices->getVdIDBySipId(sipId) : std::string();
  if (vdid.empty()) vdid = sipId;
  const auto port = fenv.devices && vdid.size() == 38 ? fenv.devices->getDevportBYSipID(vdid) : nullptr;
  tNatNvsDev* dev = port ? port->device() : nullptr;
  if (!dev) {
    c.countEvent("recording searches for an unknown camera", logEscape(sipId, 32));
    return;
  }
  const int idx = c.flsidx();
  const std::string key = makeVDID(dev->guid(), port->getRDNatDevPort().fport);
  tReplayMan& replay = fenv.devices->replay();
  std::unique_lock lk(fmu);
  auto& s = fclients[idx];
  if (!takeTokenLocked(s)) {
    const bool answer = takeRefusalLocked(s);
    lk.unlock();
    refuseOverLimit(c, m, answer, "recording searches", sipId);
    return;
  }
  // The channel's last result goes now: replays wait for the new one.
  replay.results().eraseForChannel(idx, key);
  const int64_t t = now();
  while (!s.searches.empty() && t - s.searches.front().sentMs > kSearchAnswerMs) s.searches.pop_front();
  if (s.searches.size() >= kMaxPendingSearches) s.searches.pop_front();
  // Sent under the lock: the answer (another thread) finds the entry.
  uint16_t cmdid = 0;
  if (!replay.search(*port, cnSipHwndBase + idx, *begin, *end, true, &cmdid)) {
    lk.unlock();
    c.countEvent("recording searches whose device could not be reached", logEscape(sipId, 32));
    return;
  }
  s.searches.push_back({m, key, cmdid, t});
}

void tSipRequests::PutCmdFiles(tRIZurClient& c, uint16_t cmdid, const std::string& vdid, const tReplayFileSet& set) {
  std::optional<tSipMessage> req;
  {
    std::lock_guard lk(fmu);
    req = takeWaiting(fclients[c.flsidx()].searches, now(), kSearchAnswerMs,
                      [&](const auto& w) { return w.cmdid == cmdid && w.vdid == vdid; });
  }
  if (!req) {
    c.countEvent("recording search answers without a waiting query dropped", logEscape(vdid, 40));
    return;
  }
  const auto body = catalog::fileListBody(set);
  if (!body) {
    c.countEvent("recording search answers naming no device dropped", logEscape(vdid, 40));
    return;
  }
  c.SendReply(*req, "200 OK", *body);
}

void tSipRequests::dealAlarmSubscribe(tRIZurClient& c, const tSipMessage& m) {
  const std::string expiresText = getHeaderx(m.head, "Expires");
  const auto expires = decimal(expiresText);
  if (!expires) {
    c.countEvent("AlarmSubscribe without a usable Expires dropped", logEscape(expiresText, 16));
    return;
  }
  tAlarmSub sub;
  sub.on = *expires != 0;
  sub.address = item(m.body, "Address");
  sub.type = item(m.body, "AlarmType");
  sub.from = getHeader(m.head, "From");
  sub.to = getHeader(m.head, "To");
  if (sub.to.size() < 2 || sub.to.find("tag=", 1) == std::string::npos) sub.to += ";tag=" + std::to_string(tickCount());
  sub.via = getHeader(m.head, "Via");
  sub.callId = getHeader(m.head, "Call-ID");

  // The camera's alarm source on or off; an unknown type sends nothing.
  uint8_t sub_code = 0;
  if (sub.type == "VDetect")
    sub_code = sub.on ? DVM_RemoteMotion : DVM_RemoteMotionstop;
  else if (sub.type == "VLost")
    sub_code = sub.on ? DVM_RemoteLostAlarm : DVM_RemoteLostAlarmStop;
  else if (sub.type == "VHide")
    sub_code = sub.on ? DVM_RemoteBlindAlarm : DVM_RemoteBlindAlarmStop;
  if (sub_code != 0) {
    if (const auto cam = resolveDevice(sub.address)) {
      tRemoteCtrl cmd{};
      cmd.ftype = DVM_RemoteCtrl;
      cmd.fsubtype = sub_code;
      cmd.fguid = cam->guid;
      cmd.fport = cam->port;
      sendToDevice(*cam, cmd);
    }
  }
  logInfo(c.pieces().URI + ": alarm subscription " + (sub.on ? "on" : "off") + " for " +
              (fenv.devices ? fenv.devices->channelLogNameBySipId(sub.address) : logEscape(sub.address, 32)) + " " +
              logEscape(sub.type, 16),
          true);
  c.SendAlarmSubReply(m, "200 OK");
  const tAlarmSub copy = sub;
  {
    std::lock_guard lk(fmu);
    fclients[c.flsidx()].alarm = std::move(sub);
  }
  if (copy.on)
    c.SendRequest1("NOTIFY", copy.via, copy.from, copy.to, copy.callId,
                   "Subscription-State: active;Expires=" + getHeader(m.head, "Expires") +
                       ";retry-after=0\r\nUser-Agent: RiZur\r\n",
                   "");
}

std::optional<tSipRequests::tAlarmSub> tSipRequests::alarmSub(const tRIZurClient& c) {
  std::lock_guard lk(fmu);
  const auto it = fclients.find(c.flsidx());
  if (it == fclients.end() || !it->second.alarm.on) return std::nullopt;
  return it->second.alarm;
}

void tSipRequests::sendAlarmNotify(tRIZurClient& c, const tAlarmSub& sub, std::string_view address,
                                   std::string_view type) {
  const std::string t = xmlEscape(type);
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Action>\r\n<Variable>AlarmNotify</Variable>\r\n"
      "<Address>" +
      xmlEscape(address) + "</Address>\r\n<AlarmType>" + t + "</AlarmType>\r\n<Status>" + t +
      "</Status>\r\n<Data>0</Data>\r\n<BeginTime>" + catalog::sipTimeText(std::time(nullptr)) +
      "</BeginTime>\r\n</Action>\r\n";
  c.SendRequest1("NOTIFY", sub.via, sub.from, sub.to, sub.callId,
                 "Subscription-State: active;expires=90;retry-after=0\r\nEvent: presence\r\n"
                 "Content-Type: Application/DDCP\r\nUser-Agent: RiZur\r\n",
                 body);
}

void tSipRequests::PutUpAlarm(tRIZurClient& c, uint8_t code, const tGUID& dev, int32_t port) {
  const auto sub = alarmSub(c);
  if (!sub) return;
  const char* type = "";
  if (code == DVM_RemoteMotionAlarm)
    type = "VDetect";
  else if (code == DVM_RemoteBlindAlarm)
    type = "VHide";
  else if (code == DVM_RemoteLostAlarm)
    type = "VLost";
  const std::string address = fenv.devices ? fenv.devices->getSipIDByVdId(makeVDID(dev, port)) : std::string();
  sendAlarmNotify(c, *sub, address, type);
}

bool tSipRequests::PutAlarm(tRIZurClient& c) {
  const auto sub = alarmSub(c);
  if (!sub) return false;
  // The subscription's own texts, read from the platform's request
  // (bounded there): what it asked for is what it gets.
  sendAlarmNotify(c, *sub, sub->address, sub->type);
  return true;
}

void tSipRequests::stop() {
  {
    std::lock_guard lk(fmu);
    fstopped = true;
  }
  fcv.notify_all();
}

}  // namespace dozivo::sip
