#include "gb28181/GbSubscriptions.h"

#include <algorithm>
#include <map>

#include "core/AppBase.h"
#include "core/LogText.h"

namespace dozivo::gb {

namespace {

std::string platformText(const tGbPlatform& row) {
  return "GB platform " + std::to_string(row.index);
}

}  // namespace

tGbCatalogSubs::tSub* tGbCatalogSubs::find(int32_t index, std::string_view callId) {
  for (auto& s : fsubs)
    if (s->index == index && s->dialog.callId == callId) return s.get();
  return nullptr;
}

void tGbCatalogSubs::subscribe(uint64_t id, const std::shared_ptr<tGbClient>& c, const tGbMessage& m,
                               const tGbEventHeader& ev, const std::vector<tGbCatalogItem>& items,
                               tClock::time_point now) {
  const tGbPlatform& row = c->row();
  const std::string who = platformText(row) + ": catalog subscription " + logEscape(m.callId, 48);
  const uint32_t expires = std::min(m.expires.value_or(kDefaultExpires), kMaxExpires);
  // A 2xx that makes or refreshes the dialog names our remote target.
  const std::string contact = "Contact: <" + c->contactUri() + ">\r\n";
  tSub* s = find(row.index, m.callId);
  // A request inside a dialog names our tag; one we do not hold is stale.
  if (!m.toTag.empty() && (!s || s->dialog.ourTag != m.toTag)) {
    fstack.respond(id, 481, "Subscription Does Not Exist");
    AddLogText(who + ": refresh of no subscription of ours refused (481)");
    return;
  }
  if (expires == 0) {
    const std::string tag = fstack.respond(id, 200, "OK", "Expires: 0\r\n");
    if (!s) {
      AddLogText(who + ": ended, it was not held");
      return;
    }
    s->dialog.ourTag = tag.empty() ? s->dialog.ourTag : tag;
    s->client = c;
    notify(*s, "terminated", {}, "catalog subscription end");
    AddLogText(who + ": ended by the platform");
    end(s->serial, {});
    return;
  }
  if (s) {
    // A refresh: the catalog told so far stays; the client answering is the
    // one that runs now (a row change made a new one).
    s->expires = now + std::chrono::seconds(expires);
    s->client = c;
    fstack.respond(id, 200, "OK", "Expires: " + std::to_string(expires) + "\r\n" + contact);
    AddLogText(who + ": refreshed (expires " + std::to_string(expires) + " s)");
    return;
  }
  const size_t held =
      size_t(std::count_if(fsubs.begin(), fsubs.end(), [&](const auto& x) { return x->index == row.index; }));
  if (held >= kMaxPerPlatform) {
    fstack.respond(id, 503, "Service Unavailable", "Retry-After: 60\r\n");
    logWarn(who + " refused: " + std::to_string(held) + " held already (at most " + std::to_string(kMaxPerPlatform) +
            " per platform)");
    return;
  }
  auto sub = std::make_unique<tSub>();
  sub->client = c;
  sub->index = row.index;
  sub->dialog.callId = m.callId;
  sub->dialog.peerTag = m.fromTag;
  sub->dialog.ourTag = fstack.respond(id, 200, "OK", "Expires: " + std::to_string(expires) + "\r\n" + contact);
  sub->event = ev.package + (ev.id.empty() ? "" : ";id=" + ev.id);
  sub->expires = now + std::chrono::seconds(expires);
  sub->told = items;
  sub->serial = fnextSerial++;
  tSub& held2 = *sub;
  fsubs.push_back(std::move(sub));
  AddLogText(who + ": accepted (expires " + std::to_string(expires) + " s, " + std::to_string(items.size()) +
                 " items told so far)",
             true);
  // RFC 6665: the state at once; the platform has the catalog from its query.
  notify(held2, "active;expires=" + std::to_string(expires), {}, "catalog subscription state");
}

void tGbCatalogSubs::notify(tSub& s, const std::string& state, const std::vector<tGbCatalogItem>& items,
                            const std::string& what) {
  auto c = s.client.lock();
  if (!c) return;
  const std::string headers = "Event: " + s.event + "\r\nSubscription-State: " + state + "\r\n";
  const uint64_t serial = s.serial;
  // A NOTIFY the platform does not take ends the subscription (RFC 6665 4.2.2).
  const auto done = [this, serial, what](int st) {
    if (st >= 200 && st < 300) return;
    end(serial, what + " not taken (" + (st ? std::to_string(st) : std::string("no answer")) + ")");
  };
  if (items.empty()) {
    c->sendNotify(s.dialog, headers, {}, what, done);
    return;
  }
  for (const auto& page : gbCatalogNotifyPages(c->nextSn(), c->row().deviceId, items, c->row().charset))
    c->sendNotify(s.dialog, headers, page, what, done);
}

void tGbCatalogSubs::end(uint64_t serial, const std::string& why) {
  const auto it = std::find_if(fsubs.begin(), fsubs.end(), [serial](const auto& s) { return s->serial == serial; });
  if (it == fsubs.end()) return;
  if (!why.empty())
    logWarn("GB platform " + std::to_string((*it)->index) + ": catalog subscription " +
            logEscape((*it)->dialog.callId, 48) + " ended: " + why);
  fsubs.erase(it);
}

void tGbCatalogSubs::check(const tItemsFn& itemsOf, tClock::time_point now) {
  std::vector<uint64_t> expired;
  for (auto& s : fsubs)
    if (s->expires <= now) expired.push_back(s->serial);
  for (uint64_t serial : expired) {
    const auto it = std::find_if(fsubs.begin(), fsubs.end(), [serial](const auto& s) { return s->serial == serial; });
    if (it == fsubs.end()) continue;
    notify(**it, "terminated;reason=timeout", {}, "catalog subscription end");
    end(serial, "expired without a refresh");
  }
  // One catalog per platform, however many subscriptions it holds.
  std::map<int32_t, std::vector<tGbCatalogItem>> now2;
  for (size_t i = 0; i < fsubs.size(); ++i) {
    tSub& s = *fsubs[i];
    auto c = s.client.lock();
    if (!c) continue;
    auto at = now2.find(s.index);
    if (at == now2.end()) at = now2.emplace(s.index, itemsOf(c->row())).first;
    const auto changes = gbCatalogChanges(s.told, at->second);
    if (changes.empty()) continue;
    s.told = at->second;
    size_t on = 0, off = 0, other = 0;
    for (const auto& x : changes) (x.event == "ON" ? on : x.event == "OFF" ? off : other)++;
    AddLogText(platformText(c->row()) + ": catalog subscription " + logEscape(s.dialog.callId, 48) + " told " +
               std::to_string(changes.size()) + " change(s) (" + std::to_string(on) + " on, " + std::to_string(off) +
               " off, " + std::to_string(other) + " added, removed or updated)");
    // The send may end this subscription only later (answers come on a
    // later turn of the stack), so `s` stays valid here.
    notify(s,
           "active;expires=" + std::to_string(std::max<int64_t>(
                                   0, std::chrono::duration_cast<std::chrono::seconds>(s.expires - now).count())),
           changes, "catalog notification");
  }
}

void tGbCatalogSubs::dropPlatform(int32_t index) {
  std::vector<uint64_t> ended;
  for (auto& s : fsubs)
    if (s->index == index) {
      notify(*s, "terminated;reason=deactivated", {}, "catalog subscription end");
      ended.push_back(s->serial);
    }
  for (const uint64_t serial : ended) end(serial, "the platform's row was changed or removed");
}

}  // namespace dozivo::gb
