// The platforms' catalog subscriptions (SUBSCRIBE with Event: Catalog,
// RFC 6665 over the national standard's catalog): each one a dialog with
// its expiry and the catalog as last told, and NOTIFYs with the items
// that changed since (ON, OFF, ADD, DEL, UPDATE). A refresh in the dialog
// renews it, Expires 0 ends it, and so does its expiry or a NOTIFY the
// platform does not take; every end is one log line.
//
// Threads: stack thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gb28181/GbClient.h"
#include "gb28181/GbManscdp.h"
#include "gb28181/GbSipText.h"
#include "gb28181/GbStack.h"

namespace dozivo::gb {

class tGbCatalogSubs {
 public:
  using tClock = std::chrono::steady_clock;
  static constexpr size_t kMaxPerPlatform = 4;
  static constexpr uint32_t kDefaultExpires = 600, kMaxExpires = 86400;
  // A platform's catalog now (the shared channels and regions).
  using tItemsFn = std::function<std::vector<tGbCatalogItem>(const tGbPlatform& row)>;

  explicit tGbCatalogSubs(tGbStack& stack) : fstack(stack) {}

  // A SUBSCRIBE for the catalog from platform c (request `id`, not yet
  // answered): answers it and sends the first NOTIFY; `items` is the
  // platform's catalog now, what later changes are measured against.
  void subscribe(uint64_t id, const std::shared_ptr<tGbClient>& c, const tGbMessage& m, const tGbEventHeader& ev,
                 const std::vector<tGbCatalogItem>& items, tClock::time_point now);
  // Ends expired subscriptions and tells every other its changes.
  void check(const tItemsFn& itemsOf, tClock::time_point now);
  // The platform's row was changed, disabled or deleted: each of its
  // subscriptions hears a last NOTIFY (terminated;reason=deactivated, sent
  // while its client still lives) and ends.
  void dropPlatform(int32_t index);
  size_t count() const { return fsubs.size(); }

 private:
  struct tSub {
    std::weak_ptr<tGbClient> client;
    int32_t index = 0;
    tGbDialog dialog;
    std::string event;  // the Event header value to echo
    tClock::time_point expires;
    std::vector<tGbCatalogItem> told;
    uint64_t serial = 0;
  };
  void notify(tSub& s, const std::string& state, const std::vector<tGbCatalogItem>& items, const std::string& what);
  void end(uint64_t serial, const std::string& why);
  tSub* find(int32_t index, std::string_view callId);

  tGbStack& fstack;
  std::vector<std::unique_ptr<tSub>> fsubs;
  uint64_t fnextSerial = 1;
};

}  // namespace dozivo::gb
