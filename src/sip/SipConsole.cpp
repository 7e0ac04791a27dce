/*
 * Serves the console port from the platform table, the cascade, the requests, the media sessions
 * and the published catalog. Each method first checks that its part pointer is set and otherwise
 * returns a message or an empty result. Returned strings are empty on success and hold the message
 * to show otherwise. Every table write runs inside one dbTry and, on success, calls applyRows so
 * the running cascade follows the table. sipMetrics merges configured rows, running clients and
 * media sessions into gauge series.
 */
#include "sip/SipConsole.h"

#include <algorithm>
#include <ctime>

#include "core/AppBase.h"
#include "core/ClientDb.h"
#include "core/Gbk.h"
#include "core/Metric.h"
#include "core/VDHelpers.h"
#include "sip/SipCascade.h"
#include "sip/SipRequests.h"
#include "sip/SipSession.h"
#include "sip/SipStore.h"
#include "sip/catalog/CatalogLookup.h"
#include "sip/catalog/CatalogXml.h"

namespace dozivo::sip {

tSipEntry sipEntryOf(const ports::tSipPlatformEntry& e) {
  return tSipEntry{e.name, e.ip, e.sipId, e.user, e.pass, e.port, e.localport};
}

ports::tSipPlatformRow sipPlatformRowOf(const tSipInfo& r) {
  // Name, SIP id and user are converted from GBK to UTF-8, the address is taken as stored, and the
  // password is left out.
  return {r.index,
          gbkToUtf8(fieldText(r.Name)),
          fieldText(r.sip),
          gbkToUtf8(fieldText(r.sSipId)),
          gbkToUtf8(fieldText(r.suser)),
          r.port,
          r.localport};
}

// Only address, port and SIP id decide a duplicate; name, user and password are not compared.
bool sipRowExists(const std::vector<tSipInfo>& rows, const tSipEntry& e) {
  for (const auto& d : rows)
    if (fieldText(d.sip) == e.ip && d.port == e.port && fieldText(d.sSipId) == e.sipId) return true;
  return false;
}

tSipConsole::tSipConsole(tSipConsoleParts parts, std::atomic<uint8_t>& echo) : f(std::move(parts)), fecho(echo) {}

std::optional<std::vector<ports::tSipPlatformRow>> tSipConsole::platforms() {
  std::vector<tSipInfo> rows;
  // nullopt separates a missing database or a failed read from an empty table.
  if (!f.db || !dbTry("web: list SIP platforms", [&] { rows = tSipStore(f.db->conn()).GetSipServer(); }))
    return std::nullopt;
  std::vector<ports::tSipPlatformRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(sipPlatformRowOf(r));
  return out;
}

std::string tSipConsole::entryProblem(const ports::tSipPlatformEntry& entry) const {
  return sipEntryProblem(sipEntryOf(entry));
}

std::string tSipConsole::addPlatform(const ports::tSipPlatformEntry& entry) {
  if (!f.db) return "数据库未打开。";
  const tSipEntry e = sipEntryOf(entry);
  if (std::string why = sipEntryProblem(e); !why.empty()) return why;
  tSipInfo r = sipRowOf(e);
  bool exists = false;
  // The duplicate check and the insert share one dbTry, so a failing read and a failing write both
  // give the write-failure message.
  const bool ok = dbTry("web: add SIP platform", [&] {
    exists = sipRowExists(tSipStore(f.db->conn()).GetSipServer(), e);
    if (!exists) tSipStore(f.db->conn()).addUpSip(r);
  });
  if (!ok) return "写入数据库失败。";
  if (exists) return "该上级平台已存在(IP地址、端口及SIPID相同)。";
  if (f.applyRows) f.applyRows();
  return {};
}

std::string tSipConsole::updatePlatform(int32_t index, const ports::tSipPlatformEntry& entry) {
  if (!f.db) return "数据库未打开。";
  tSipEntry e = sipEntryOf(entry);
  bool found = false, exists = false, stored = false;
  std::string why;
  const bool ok = dbTry("web: change SIP platform", [&] {
    auto rows = tSipStore(f.db->conn()).GetSipServer();
    std::vector<tSipInfo> others;
    for (const auto& r : rows) {
      // The edited row is left out of others, so saving it with an unchanged address does not
      // count as a duplicate of itself.
      if (r.index != index) {
        others.push_back(r);
        continue;
      }
      found = true;
      // The password is never shown: left empty, the stored one stays.
      if (e.pass.empty()) e.pass = fieldText(r.spass);
    }
    // Returning early leaves stored false; the flags set so far choose the message below.
    if (!found) return;
    why = sipEntryProblem(e);
    if (!why.empty()) return;
    exists = sipRowExists(others, e);
    if (exists) return;
    tSipInfo r = sipRowOf(e);
    r.index = index;
    stored = tSipStore(f.db->conn()).UpdateUpSip(r);
  });
  if (!ok) return "写入数据库失败。";
  // An unknown id, or an UpdateUpSip that returned false with no entry problem and no duplicate,
  // both give the not-found message.
  if (!found || (!stored && why.empty() && !exists)) return "该上级平台不存在。";
  if (!why.empty()) return why;
  if (exists) return "该上级平台已存在(IP地址、端口及SIPID相同)。";
  if (f.applyRows) f.applyRows();
  return {};
}

// Several rows: from the last to the first.
std::string tSipConsole::deletePlatforms(const std::vector<int32_t>& ids) {
  if (!f.db) return "数据库未打开。";
  const bool ok = dbTry("web: delete SIP platforms", [&] {
    // Ids are deleted from the last given to the first, all in one dbTry; one failure gives the
    // write-failure message.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) tSipStore(f.db->conn()).DeleteUpSip(*it);
  });
  if (!ok) return "写入数据库失败。";
  if (f.applyRows) f.applyRows();
  return {};
}

bool tSipConsole::echo() const {
  // Echo counts as on only when the flag is exactly 1.
  return fecho.load() == 1;
}

void tSipConsole::setEcho(bool on) {
  fecho = on ? 1 : 0;
}

std::vector<std::string> tSipConsole::pushDocuments() {
  // Without devices or catalog the push sends nothing, and the cascade then reports a complete
  // push of zero documents.
  if (!f.devices || !f.catalog) return {};
  const auto cur = f.catalog->current();
  // The nodes may have delivered their catalogs since the start.
  auto snap = catalog::buildSnapshot(cur->root, *f.devices, cur->mode);
  f.catalog->publish(snap);
  const catalog::tDevManLookup lookup(*f.devices);
  return catalog::getputnodecatlog(*snap, f.clientSipId, lookup, catalog::sipTimeText(std::time(nullptr)));
}

// The push runs on the cascade's thread; the documents are built there.
std::string tSipConsole::pushCatalog(int32_t index) {
  if (!f.cascade) return "SIP 级联未启动。";
  // The lambda runs later on the cascade's push thread and calls back into this console.
  return f.cascade->pushCatalog(index, [this] { return pushDocuments(); });
}

ports::tSipPushState tSipConsole::pushState() const {
  ports::tSipPushState p;
  // Without a cascade the default state is returned: not running and index -1.
  if (!f.cascade) return p;
  const auto st = f.cascade->pushState();
  p.running = st.running;
  p.index = st.index;
  p.sent = st.sent;
  p.total = st.total;
  p.text = st.text;
  return p;
}

// The test alarm in the platform's own subscription.
std::string tSipConsole::testAlarm(int32_t index) {
  if (!f.cascade || !f.requests) return "SIP 级联未启动。";
  for (const auto& c : f.cascade->clients())
    if (c->row().index == index) return f.requests->PutAlarm(*c) ? std::string() : "该上级平台未订阅报警。";
  return "该上级平台未启动。";
}

std::vector<ports::tSipMediaRow> tSipConsole::mediaSessions() const {
  std::vector<ports::tSipMediaRow> out;
  if (!f.media) return out;
  for (const auto& i : f.media->sessions()) {
    // The session's client index is turned back into a row id, or -1 when no listed client holds
    // that index.
    const auto c = f.cascade ? f.cascade->client(i.clientIdx) : nullptr;
    out.push_back({c ? c->row().index : -1, i.camera, i.dest, i.callId, i.packets, i.bytes, i.rtcpAgeMs});
  }
  return out;
}

std::vector<tMetric> sipMetrics(const std::vector<tSipMetricRow>& rows, const tSipCascade* cascade,
                                const tSipMedia* media) {
  double up = 0, down = 0;
  struct tOne {
    int32_t index;
    std::string name;
    std::string_view phase;
    int lastRefusal;
    int clientIdx;  // -1: no client
    double sessions = 0;
  };
  std::vector<tOne> all;
  all.reserve(rows.size());
  // Every configured row starts as not_started with no client (clientIdx -1).
  for (const auto& r : rows) all.push_back({r.index, r.name, "not_started", 0, -1});
  if (cascade)
    for (const auto& c : cascade->clients()) {
      const tSipPlatformState st = c->state();
      (st.registered ? up : down) += 1;
      auto it = std::find_if(all.begin(), all.end(), [&](const tOne& o) { return o.index == st.index; });
      // A running client whose row id is not among rows is appended under its own row's name, so
      // it is still reported.
      if (it == all.end()) it = all.insert(all.end(), {st.index, c->row().name, "", 0, -1});
      it->phase = st.phase;
      it->lastRefusal = st.lastRefusal;
      it->clientIdx = st.idx;
    }
  if (media)
    for (const auto& s : media->sessions())
      for (auto& o : all)
        if (o.clientIdx == s.clientIdx) o.sessions += 1;
  tMetric phase{"dozivo_sip_platform_state",
                "Registration phase of each superior SIP platform: 1 for the phase it is in, 0 for the others.",
                "gauge",
                {}};
  tMetric sessions{"dozivo_sip_platform_sessions", "Media sessions streaming to each superior platform.", "gauge", {}};
  tMetric refusal{"dozivo_sip_platform_last_refusal",
                  "SIP status of each platform's last refused REGISTER, 0 when none was refused.",
                  "gauge",
                  {}};
  for (const auto& o : all) {
    // The name may repeat between rows; the row id keeps the series apart.
    const std::string id = std::to_string(o.index);
    // A row gets 1 for its own phase and 0 for every other listed phase; if kSipPhases has no
    // entry equal to the row's phase, all its samples are 0.
    for (const char* p : kSipPhases)
      phase.samples.emplace_back(metricLabels({{"platform", o.name}, {"row", id}, {"state", p}}), o.phase == p ? 1 : 0);
    const std::string labels = metricLabels({{"platform", o.name}, {"row", id}});
    sessions.samples.emplace_back(labels, o.sessions);
    refusal.samples.emplace_back(labels, double(o.lastRefusal));
  }
  // The registered and unregistered totals count running clients only; the session total is 0 when
  // media is null.
  return {
      {"dozivo_sip_platforms",
       "Superior SIP platforms by registration state.",
       "gauge",
       {{"state=\"registered\"", up}, {"state=\"unregistered\"", down}}},
      {"dozivo_sip_media_sessions",
       "SIP media sessions streaming to superior platforms.",
       "gauge",
       {{"", media ? double(media->activeCount()) : 0.0}}},
      std::move(phase),
      std::move(sessions),
      std::move(refusal),
  };
}

}  // namespace dozivo::sip
