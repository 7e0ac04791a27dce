/*
 * Accepts national-standard devices over the SIP stack: a REGISTER passes a series of checks and
 * digest authentication, MESSAGE bodies carry keep-alives and answers, and queries (DeviceInfo,
 * Catalog, RecordInfo, PTZ) go back to the device's last address. fdevs, keyed by device id, holds
 * each device's stored row, its registration and peer, and any catalog or record search being
 * collected. A one-second timer on the stack's io context runs tick, which ends overdue
 * collections and marks devices off-line. Changes leave through the hooks (store, state, catalog),
 * and a snapshot in flive, swapped under fliveMu, serves live() and counts(). start must run
 * before the timer exists; stop ends it.
 */
#include "gb28181/GbDevRegistrar.h"

#include <openssl/rand.h>

#include <ctime>

#include "core/LogText.h"
#include "gb28181/GbSipText.h"

namespace dozivo::gb {

namespace {

int64_t unixNow() {
  return int64_t(std::time(nullptr));
}

// The Date of a 200 to a REGISTER as the standard writes it (local time,
// milliseconds): the devices set their clocks by it.
std::string dateHeader() {
  // CLOCK_REALTIME rather than time() so the milliseconds are available; the seconds go through
  // localtime_r because the standard's Date is local time.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char ms[24];
  // tv_nsec is below 1e9, so this gives 0..999: 123456789 ns becomes ".123".
  std::snprintf(ms, sizeof ms, ".%03ld", ts.tv_nsec / 1000000);
  return std::string(buf) + ms;
}

std::string runKey() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) {
    // No randomness: the nonces still expire; a key from the clock is weak
    // but never shared between runs.
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::to_string(t) + std::to_string(unixNow());
  }
  // The bytes are raw and may include zeros; the explicit length keeps all 32.
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

}  // namespace

// Nonces are keyed by this run's key and live kNonceSeconds.
tGbDevRegistrar::tGbDevRegistrar(tGbStack& stack, tSettings s, tHooks h)
    : fstack(stack), fs(std::move(s)), fh(std::move(h)), fnonces(runKey(), kNonceSeconds) {}

tGbDevRegistrar::~tGbDevRegistrar() = default;

// Rows with the same device id overwrite each other, and the last one wins. publish runs before
// the first tick so live() lists every stored device as not registered.
void tGbDevRegistrar::start(const std::vector<tGbDevRow>& rows) {
  for (const auto& r : rows) fdevs[r.deviceId].row = r;
  publish();
  ftimer = std::make_unique<boost::asio::steady_timer>(fstack.io());
  armTimer();
}

// fstopped is set first so a wait that has already completed returns without arming again; cancel
// ends a pending wait with an error code.
void tGbDevRegistrar::stop() {
  fstopped = true;
  if (ftimer) ftimer->cancel();
}

// Re-arms after each tick, so ticks are about one second apart plus the tick's own run time.
void tGbDevRegistrar::armTimer() {
  if (fstopped || !ftimer) return;
  ftimer->expires_after(std::chrono::seconds(1));
  ftimer->async_wait([this](const boost::system::error_code& ec) {
    if (ec || fstopped) return;
    tick(std::chrono::steady_clock::now());
    armTimer();
  });
}

// For example: GB device <id> "Gate"; the name is escaped and cut for the log.
std::string tGbDevRegistrar::nameOf(const tDev& d) const {
  std::string n = "GB device " + d.row.deviceId;
  if (!d.row.name.empty()) n += " \"" + logEscape(d.row.name, 100) + "\"";
  return n;
}

void tGbDevRegistrar::log(const std::string& line, bool warn) {
  if (fh.log) fh.log(line, warn);
}

// Caps refused-request lines at kLinesPerMinute per wall-clock minute. The count left out is
// logged by the first call in a later minute, not when that minute starts.
void tGbDevRegistrar::peerLog(const std::string& line) {
  const int64_t minute = unixNow() / 60;
  if (minute != flogMinute) {
    if (flogDropped > 0)
      log("GB devices: " + std::to_string(flogDropped) + " more line(s) about refused requests left out", true);
    flogMinute = minute;
    flogLines = 0;
    flogDropped = 0;
  }
  if (flogLines >= kLinesPerMinute) {
    ++flogDropped;
    return;
  }
  ++flogLines;
  log(line, true);
}

// REGISTER and MESSAGE are handled here. Any other method goes to fh.other when it is set;
// otherwise it is refused and logged through the rate limit.
void tGbDevRegistrar::onRequest(uint64_t id, const tGbPeer& from, const tGbMessage& m) {
  if (m.method == "REGISTER") return doRegister(id, from, m);
  if (m.method == "MESSAGE") return doMessage(id, from, m);
  if (fh.other) return fh.other(id, from, m);
  // No dialogs are kept here, so a BYE names no existing call.
  if (m.method == "BYE") {
    fstack.respond(id, 481, "Call/Transaction Does Not Exist");
  } else if (m.method == "INVITE") {
    fstack.refuseInviteStateless(id, 501, "Not Implemented");
  } else {
    fstack.respond(id, 501, "Not Implemented");
  }
  peerLog("GB devices: " + logEscape(m.method, 16) + " from " + from.text() + " refused (not offered)");
}

// The nonce is bound to the time and the source IP. stale=true tells the device its credentials
// were right and it should retry with the new nonce.
void tGbDevRegistrar::challenge(uint64_t id, const tGbPeer& from, bool stale) {
  fstack.respond(id, 401, "Unauthorized",
                 "WWW-Authenticate: " + gbDigestChallenge(fs.domain, fnonces.make(unixNow(), from.ip), stale) + "\r\n");
}

// Checks run in this order: id form, request user, refused status, per-IP limit on unknown ids,
// password, Authorization, digest user, realm, nonce, digest. No state changes until all of them
// pass.
void tGbDevRegistrar::doRegister(uint64_t id, const tGbPeer& from, const tGbMessage& m) {
  const std::string& devId = m.fromUser;
  const std::string who = "REGISTER from " + logEscape(devId, 24) + " " + from.text();
  if (!isGbId(devId)) {
    fstack.respond(id, 400, "Bad Request");
    peerLog(who + ": the From user is no 20-digit device id");
    return;
  }
  // An empty request user passes; otherwise it must be this server's id or its domain.
  if (!m.requestUser.empty() && m.requestUser != fs.serverId && m.requestUser != fs.domain) {
    fstack.respond(id, 404, "Not Found");
    peerLog(who + ": for " + logEscape(m.requestUser, 24) + ", not this server (" + fs.serverId + ")");
    return;
  }
  auto it = fdevs.find(devId);
  if (it != fdevs.end() && it->second.row.status == tGbDevStatus::Refused) {
    fstack.respond(id, 403, "Forbidden");
    peerLog(who + ": the device is refused");
    return;
  }
  if (it == fdevs.end()) {
    // New ids from one address are few; a scanner gets 403 without a challenge.
    const int64_t minute = unixNow() / 60;
    // Above 1024 source IPs the whole table is cleared, which bounds memory but also resets every
    // count.
    if (funknown.size() > 1024) funknown.clear();
    auto& src = funknown[from.ip];
    // The counter restarts each minute. Within one minute, every REGISTER from an IP after its
    // first kUnknownPerMinute unknown ids is refused, even one carrying valid credentials.
    if (src.minute != minute) src = {minute, 0};
    if (++src.count > kUnknownPerMinute) {
      fstack.respond(id, 403, "Forbidden");
      peerLog(who + ": more than " + std::to_string(kUnknownPerMinute) + " unknown ids from " + from.ip +
              " in a minute");
      return;
    }
  }
  // The device's own password wins; otherwise the shared domain password applies.
  const std::string pass = it != fdevs.end() && !it->second.row.pass.empty() ? it->second.row.pass : fs.domainPass;
  if (pass.empty()) {
    fstack.respond(id, 403, "Forbidden");
    peerLog(who + ": no password to check (the device has none of its own and GbDevicePassword is empty)");
    return;
  }
  // A first REGISTER without Authorization is expected and gets a challenge, not a log line.
  if (m.authorization.empty()) return challenge(id, from, false);
  std::string why;
  const auto a = parseGbAuthorization(m.authorization, why);
  if (!a) {
    fstack.respond(id, 400, "Bad Request");
    peerLog(who + ": Authorization not read: " + why);
    return;
  }
  if (a->username != devId) {
    fstack.respond(id, 403, "Forbidden");
    peerLog(who + ": the digest user " + logEscape(a->username, 24) + " is not the device id");
    return;
  }
  // A wrong realm or a bad nonce gets a fresh challenge; only a wrong user or digest gets 403.
  if (a->realm != fs.domain) return challenge(id, from, false);
  switch (fnonces.check(a->nonce, unixNow(), from.ip)) {
    case tGbNonces::tCheck::Bad:
      return challenge(id, from, false);
    case tGbNonces::tCheck::Stale:
      return challenge(id, from, true);
    case tGbNonces::tCheck::Good:
      break;
  }
  if (!gbDigestMatches(*a, pass, "REGISTER")) {
    fstack.respond(id, 403, "Forbidden");
    peerLog(who + ": wrong password");
    return;
  }
  // Authenticated.
  if (it == fdevs.end() && m.expires == 0u) {
    // An unknown device leaving: nothing to keep.
    fstack.respond(id, 200, "OK", "Date: " + dateHeader() + "\r\nExpires: 0\r\n");
    return;
  }
  // A device appears in fdevs only after authenticating. Limits: kMaxDevices in total, and
  // kMaxPending waiting when operators must accept devices.
  if (it == fdevs.end()) {
    size_t pending = 0;
    // Adds bools to count pending devices.
    for (const auto& [k, d] : fdevs) pending += d.row.status == tGbDevStatus::Pending;
    const bool asPending = !fs.autoAccept;
    if (fdevs.size() >= kMaxDevices || (asPending && pending >= kMaxPending)) {
      fstack.respond(id, 403, "Forbidden");
      // Each full condition has its own flag. Once it is set, later refusals of that kind are
      // answered 403 without a log line.
      bool& logged = fdevs.size() >= kMaxDevices ? fdevicesFullLogged : fpendingFullLogged;
      if (!logged)
        log("GB devices: " +
                (fdevs.size() >= kMaxDevices ? std::to_string(kMaxDevices) + " devices are known"
                                             : std::to_string(kMaxPending) + " devices wait for an operator") +
                "; new devices are refused (" + who + ")",
            true);
      logged = true;
      return;
    }
    tDev d;
    d.row.deviceId = devId;
    d.row.status = asPending ? tGbDevStatus::Pending : tGbDevStatus::Accepted;
    // Only an accepted device gets a GUID now. hasGuid stays false if gbNewGuid fails.
    if (!asPending) d.row.hasGuid = gbNewGuid(d.row.guid);
    it = fdevs.emplace(devId, std::move(d)).first;
    log("GB device " + devId + " registered for the first time from " + from.text() +
            (asPending ? ": pending, it joins the tree once an operator accepts it"
                       : ": accepted (GbDeviceAutoAccept)"),
        false);
    // The new row is stored before the 200 goes out.
    if (fh.store) fh.store(it->second.row);
  }
  tDev& d = it->second;
  // A REGISTER without Expires is treated as asking for 3600 s.
  const uint32_t asked = m.expires.value_or(3600);
  // Expires 0 is an unregistration: the device is answered, marked not registered and off-line,
  // and the snapshot is rebuilt.
  if (asked == 0) {
    fstack.respond(id, 200, "OK", "Date: " + dateHeader() + "\r\nExpires: 0\r\n");
    const bool was = d.registered;
    d.registered = false;
    if (was) log(nameOf(d) + ": unregistered", false);
    setOnline(d, false, "the device unregistered");
    publish();
    return;
  }
  // Capped by maxExpires: asking 7200 with a maximum of 3600 grants 3600, echoed in both Expires
  // and the Contact parameter.
  const uint32_t granted = std::min<uint32_t>(asked, uint32_t(fs.maxExpires));
  fstack.respond(id, 200, "OK",
                 "Date: " + dateHeader() + "\r\nExpires: " + std::to_string(granted) + "\r\nContact: <sip:" + devId +
                     "@" + from.ip + ":" + std::to_string(from.port) + ">;expires=" + std::to_string(granted) + "\r\n");
  const auto now = std::chrono::steady_clock::now();
  // fresh is true when the device was not registered or its address or port changed. Only then are
  // DeviceInfo and Catalog asked again, so routine refreshes send no queries.
  const bool fresh = !d.registered || !(d.peer == from);
  d.registered = true;
  d.peer = from;
  d.expiresAt = now + std::chrono::seconds(granted);
  d.lastAlive = now;
  d.lastRegister = unixNow();
  // The row is stored only when the address text changes, not on every refresh.
  if (d.row.address != from.text()) {
    d.row.address = from.text();
    if (fh.store) fh.store(d.row);
  }
  setOnline(d, true, "registered from " + from.text() + ", expires " + std::to_string(granted) + " s");
  // ask's reason for failing is dropped here; ask logs send failures itself.
  if (fresh && d.row.status == tGbDevStatus::Accepted) {
    std::string w;
    ask(devId, w);
  }
  publish();
}

// Acts only on a transition, so repeated keep-alives neither log nor call fh.state. downSince, set
// on loss, gives the "back after N s" figure.
void tGbDevRegistrar::setOnline(tDev& d, bool on, const std::string& why) {
  if (d.online == on) return;
  const auto now = std::chrono::steady_clock::now();
  d.online = on;
  if (on) {
    if (!d.everOnline)
      log(nameOf(d) + ": link up (" + why + ")", false);
    else
      log(nameOf(d) + ": link back after " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - d.downSince).count()) + " s (" +
              why + ")",
          false);
    d.everOnline = true;
  } else {
    d.downSince = now;
    log(nameOf(d) + ": link lost (" + why + ")", true);
  }
  if (fh.state) fh.state(d.row.deviceId, on);
}

void tGbDevRegistrar::alive(tDev& d) {
  d.lastAlive = std::chrono::steady_clock::now();
  d.lastKeepalive = unixNow();
  setOnline(d, true, "keep-alive");
}

// The body is parsed before the sender is checked. The sender must be registered, from the same IP
// as its REGISTER (the port is not compared), and not refused.
void tGbDevRegistrar::doMessage(uint64_t id, const tGbPeer& from, const tGbMessage& m) {
  std::string why;
  const auto a = parseGbDeviceAnswer(m.body, why);
  if (!a) {
    fstack.respond(id, 400, "Bad Request");
    peerLog("GB devices: MESSAGE from " + logEscape(m.fromUser, 24) + " " + from.text() + " refused: " + why);
    return;
  }
  auto it = fdevs.find(m.fromUser);
  if (it == fdevs.end() || !it->second.registered || it->second.peer.ip != from.ip ||
      it->second.row.status == tGbDevStatus::Refused) {
    // The device registers again when its keep-alive is refused.
    fstack.respond(id, 403, "Forbidden");
    peerLog("GB devices: " + logEscape(a->root, 16) + " " + logEscape(a->cmdType, 24) + " from " +
            logEscape(m.fromUser, 24) + " " + from.text() + " refused: not registered here");
    return;
  }
  tDev& d = it->second;
  fstack.respond(id, 200, "OK");
  if (a->root == "Notify" && a->cmdType == "Keepalive") {
    alive(d);
  } else if (a->root == "Notify" && a->cmdType == "Catalog") {
    // A catalog-change notice starts a new query only when no collection is under way, so it never
    // restarts one.
    if (d.row.status == tGbDevStatus::Accepted && !d.catalog) {
      log(nameOf(d) + ": its catalog changed; asked again", false);
      std::string w;
      ask(d.row.deviceId, w);
    }
  } else if (a->root == "Response" && a->cmdType == "Catalog") {
    catalogPage(d, *a);
  } else if (a->root == "Response" && a->cmdType == "RecordInfo") {
    recordPage(d, *a);
  } else if (a->root == "Response" && a->cmdType == "DeviceInfo") {
    deviceInfo(d, *a);
  } else if (a->root == "Response" && a->cmdType == "DeviceControl") {
    if (!a->result.empty() && a->result != "OK")
      log(nameOf(d) + ": DeviceControl for " + logEscape(a->deviceId, 24) + " answered " + logEscape(a->result, 16),
          true);
  }
  // After each accepted message, only this device's snapshot entry is refreshed.
  publishOne(d);
}

// done runs right away when the search cannot start. Otherwise it is kept under the query's SN and
// runs from recordPage or from tick.
void tGbDevRegistrar::searchRecords(const std::string& deviceId, const std::string& channelId, const std::string& start,
                                    const std::string& end, tRecordsDone done) {
  const auto it = fdevs.find(deviceId);
  if (it == fdevs.end() || !it->second.registered || it->second.row.status != tGbDevStatus::Accepted)
    return done({}, "the device is not registered");
  tDev& d = it->second;
  if (d.records.size() >= kMaxRecordSearches) return done({}, "too many searches under way");
  const std::string sn = std::to_string(++fsn);
  if (!sendMessage(d, gbRecordInfoQuery(fsn, channelId, start, end, tGbCharset::Gb2312), "RecordInfo query"))
    return done({}, "the query could not be sent");
  tRecordSearch& r = d.records[sn];
  r.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRecordSeconds);
  r.done = std::move(done);
}

// Pages match by SN. sum keeps the largest SumNum seen. With SumNum 25 in pages of 10, the search
// ends on the third page, at min(25, kMaxRecords). With SumNum 0 the first page ends it.
void tGbDevRegistrar::recordPage(tDev& d, const tGbDeviceAnswer& a) {
  const auto it = d.records.find(a.sn);
  if (it == d.records.end()) return;  // late, or not asked
  tRecordSearch& r = it->second;
  r.answered = true;
  r.sum = std::max(r.sum, a.sumNum);
  for (const auto& x : a.records)
    if (r.found.size() < kMaxRecords) r.found.push_back(x);
  if (r.found.size() < std::min<size_t>(r.sum, kMaxRecords)) return;
  auto done = std::move(r.done);
  auto found = std::move(r.found);
  d.records.erase(it);
  done(std::move(found), {});
}

// Items are keyed by their id, so an item repeated across pages replaces itself. A new id beyond
// kMaxCatalogItems sets full. An empty page with SumNum 0 ends the collection.
void tGbDevRegistrar::catalogPage(tDev& d, const tGbDeviceAnswer& a) {
  if (!d.catalog || d.catalog->sn != a.sn) return;  // late, or not asked
  tCollect& c = *d.catalog;
  c.sum = std::max(c.sum, a.sumNum);
  ++c.pages;
  for (const auto& it : a.items) {
    if (c.items.size() >= kMaxCatalogItems && !c.items.count(it.deviceId)) {
      c.full = true;
      continue;
    }
    c.items[it.deviceId] = it;
  }
  if (c.full || c.items.size() >= std::min<size_t>(c.sum, kMaxCatalogItems) || (c.sum == 0 && a.items.empty()))
    catalogDone(d);
}

// The collection is taken out and reset before the hook runs. Items reach the hook in id order.
// The catalog is passed on only if the device is still accepted when collection ends.
void tGbDevRegistrar::catalogDone(tDev& d) {
  tCollect c = std::move(*d.catalog);
  d.catalog.reset();
  std::vector<tGbDeviceItem> items;
  items.reserve(c.items.size());
  for (auto& [k, v] : c.items) items.push_back(std::move(v));
  std::string note;
  if (c.full) note = " (only the first " + std::to_string(kMaxCatalogItems) + " kept)";
  if (items.size() < c.sum && !c.full)
    note = " (" + std::to_string(c.sum) + " announced; the rest did not arrive in " + std::to_string(kCatalogSeconds) +
           " s)";
  log(nameOf(d) + ": catalog of " + std::to_string(items.size()) + " item(s) in " + std::to_string(c.pages) +
          " message(s)" + note,
      !note.empty());
  if (fh.catalog && d.row.status == tGbDevStatus::Accepted) fh.catalog(d.row.deviceId, std::move(items));
}

// Fills only the fields the answer carries, sets the name only while the row has none, and stores
// the row only when something changed.
void tGbDevRegistrar::deviceInfo(tDev& d, const tGbDeviceAnswer& a) {
  tGbDevRow r = d.row;
  if (!a.manufacturer.empty()) r.manufacturer = a.manufacturer;
  if (!a.model.empty()) r.model = a.model;
  if (!a.firmware.empty()) r.firmware = a.firmware;
  if (r.name.empty() && !a.deviceName.empty()) {
    // At most 100 bytes, as the console's names, never half a character.
    size_t at = 0;
    const std::string_view n = a.deviceName;
    while (at < n.size()) {
      const size_t len = utf8SeqLen(n.substr(at));
      if (len == 0 || at + len > 100) break;
      at += len;
    }
    r.name = std::string(n.substr(0, at));
  }
  if (r == d.row) return;
  d.row = r;
  if (fh.store) fh.store(d.row);
}

// Each MESSAGE gets a new branch, tag and Call-ID with CSeq 1, goes to the device's last REGISTER
// address over that transport, and has its body encoded as GB2312. The answer callback only logs
// non-2xx outcomes; status 0 carries the stack's reason text instead.
bool tGbDevRegistrar::sendMessage(tDev& d, const std::string& utf8Doc, const std::string& what) {
  tGbRequestText r;
  r.method = "MESSAGE";
  r.uri = "sip:" + d.row.deviceId + "@" + d.peer.ip + ":" + std::to_string(d.peer.port);
  r.transport = d.peer.tcp ? "TCP" : "UDP";
  r.viaHost = fs.localIp + ":" + std::to_string(fstack.port());
  r.branch = sipToken(16);
  r.fromUri = "sip:" + fs.serverId + "@" + fs.domain;
  r.fromTag = sipToken(10);
  r.toUri = "sip:" + d.row.deviceId + "@" + fs.domain;
  r.callId = sipToken(20);
  r.cseq = 1;
  r.contentType = "Application/MANSCDP+xml";
  r.body = gbBodyBytes(utf8Doc, tGbCharset::Gb2312);
  std::string why;
  const std::string name = nameOf(d);
  const bool sent = fstack.request(
      d.peer, sipRequestText(r),
      [this, name, what](int st, const tGbMessage* m, const std::string& w) {
        if (st >= 200 && st < 300) return;
        log(name + ": " + what + " not taken (" +
                (st ? std::to_string(st) + " " + (m ? logEscape(m->reason, 64) : std::string()) : w) + ")",
            true);
      },
      why);
  if (!sent) log(name + ": " + what + " not sent: " + why, true);
  return sent;
}

// The DeviceInfo query's result is ignored. The catalog collection is set before its query is
// sent, so an answer that comes back at once finds it; it is dropped again if sending fails.
bool tGbDevRegistrar::ask(const std::string& deviceId, std::string& why) {
  auto it = fdevs.find(deviceId);
  if (it == fdevs.end()) {
    why = "no such device";
    return false;
  }
  tDev& d = it->second;
  if (d.row.status != tGbDevStatus::Accepted) {
    why = "the device is not accepted";
    return false;
  }
  if (!d.registered) {
    why = "the device is not registered";
    return false;
  }
  sendMessage(d, gbQuery("DeviceInfo", ++fsn, deviceId, tGbCharset::Gb2312), "DeviceInfo query");
  // A separate SN from DeviceInfo's, so each answer matches only its own query.
  const uint32_t sn = ++fsn;
  tCollect c;
  c.sn = std::to_string(sn);
  c.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCatalogSeconds);
  d.catalog = std::move(c);
  if (!sendMessage(d, gbQuery("Catalog", sn, deviceId, tGbCharset::Gb2312), "Catalog query")) {
    d.catalog.reset();
    why = "the query was not sent";
    return false;
  }
  return true;
}

void tGbDevRegistrar::sendPtz(const std::string& deviceId, const std::string& channelId, const std::string& ptzCmd) {
  auto it = fdevs.find(deviceId);
  if (it == fdevs.end() || !it->second.registered || it->second.row.status != tGbDevStatus::Accepted) {
    log("GB device " + deviceId + ": PTZ command for " + channelId + " not sent (the device is not registered)", false);
    return;
  }
  sendMessage(it->second, gbPtzControl(++fsn, channelId, ptzCmd, tGbCharset::Gb2312), "PTZ command for " + channelId);
}

// A known device that is not registered gets nullopt, like an unknown one.
std::optional<tGbPeer> tGbDevRegistrar::peerOf(const std::string& deviceId) const {
  const auto it = fdevs.find(deviceId);
  if (it == fdevs.end() || !it->second.registered) return std::nullopt;
  return it->second.peer;
}

// quiet is keepaliveSeconds times keepaliveMisses; 60 s and 3 misses give 180 s.
void tGbDevRegistrar::tick(std::chrono::steady_clock::time_point now) {
  bool changed = false;
  const auto quiet = std::chrono::seconds(int64_t(fs.keepaliveSeconds) * fs.keepaliveMisses);
  for (auto& [id, d] : fdevs) {
    // Searches whose pages stopped coming end with what came.
    for (auto r = d.records.begin(); r != d.records.end();) {
      if (now < r->second.deadline) {
        ++r;
        continue;
      }
      auto done = std::move(r->second.done);
      auto found = std::move(r->second.found);
      // An error text goes with the results only when no page arrived at all.
      const bool answered = r->second.answered;
      r = d.records.erase(r);
      done(std::move(found), answered ? "" : "RecordInfo not answered in " + std::to_string(kRecordSeconds) + " s");
    }
    // A catalog past its deadline is passed on with whatever arrived, or dropped with a log line
    // if nothing did.
    if (d.catalog && now >= d.catalog->deadline) {
      if (d.catalog->items.empty()) {
        log(nameOf(d) + ": Catalog not answered in " + std::to_string(kCatalogSeconds) + " s", true);
        d.catalog.reset();
      } else {
        catalogDone(d);
      }
    }
    if (!d.registered) continue;
    // Expiry ends the registration. Keep-alive silence only marks the device off-line: it stays
    // registered, so its next keep-alive is accepted and brings it back.
    if (now >= d.expiresAt) {
      d.registered = false;
      setOnline(d, false, "the registration expired");
      changed = true;
    } else if (d.online && now - d.lastAlive > quiet) {
      setOnline(d, false,
                "no keep-alive for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - d.lastAlive).count()) + " s");
      changed = true;
    }
  }
  if (changed) publish();
}

// An operator's change; operator[] creates the entry for an unknown id. Refusing a registered
// device unregisters it at once. Newly accepting a registered device asks for its catalog.
void tGbDevRegistrar::setRow(const tGbDevRow& r) {
  tDev& d = fdevs[r.deviceId];
  const bool nowAccepted = r.status == tGbDevStatus::Accepted && d.row.status != tGbDevStatus::Accepted;
  d.row = r;
  if (r.status == tGbDevStatus::Refused && d.registered) {
    d.registered = false;
    setOnline(d, false, "refused by the operator");
  }
  if (nowAccepted && d.registered) {
    std::string w;
    ask(r.deviceId, w);
  }
  publish();
}

// A later REGISTER from this id is handled as coming from an unknown device.
void tGbDevRegistrar::forget(const std::string& deviceId) {
  fdevs.erase(deviceId);
  publish();
}

namespace {
// The address and peer are filled only while registered, so a lapsed device shows none.
tGbDevRegistrar::tLive liveOf(bool registered, bool online, const tGbPeer& peer, int64_t reg, int64_t keep,
                              bool pending) {
  tGbDevRegistrar::tLive x;
  x.registered = registered;
  x.online = online;
  x.address = registered ? peer.text() : std::string();
  x.lastRegister = reg;
  x.lastKeepalive = keep;
  x.pending = pending;
  if (registered) x.peer = peer;
  return x;
}
}  // namespace

// Built outside the lock and swapped in whole, so readers see one complete snapshot in which
// forgotten devices are gone.
void tGbDevRegistrar::publish() {
  std::map<std::string, tLive> l;
  for (const auto& [id, d] : fdevs)
    l[id] =
        liveOf(d.registered, d.online, d.peer, d.lastRegister, d.lastKeepalive, d.row.status == tGbDevStatus::Pending);
  std::lock_guard g(fliveMu);
  flive = std::move(l);
}

void tGbDevRegistrar::publishOne(const tDev& d) {
  auto x =
      liveOf(d.registered, d.online, d.peer, d.lastRegister, d.lastKeepalive, d.row.status == tGbDevStatus::Pending);
  std::lock_guard g(fliveMu);
  flive[d.row.deviceId] = std::move(x);
}

std::map<std::string, tGbDevRegistrar::tLive> tGbDevRegistrar::live() const {
  std::lock_guard g(fliveMu);
  return flive;
}

// Reads the snapshot under fliveMu, not fdevs, so it can run on other threads.
tGbDevRegistrar::tCounts tGbDevRegistrar::counts() const {
  std::lock_guard g(fliveMu);
  tCounts c;
  for (const auto& [id, x] : flive) {
    c.registered += x.registered;
    c.online += x.online;
    c.pending += x.pending;
  }
  return c;
}

}  // namespace dozivo::gb
