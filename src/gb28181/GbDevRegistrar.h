// The registrar of the national-standard devices that register with this
// server, on a SIP stack of its own:
//  - REGISTER with the digest (MD5, realm = our domain, qop auth, nonces
//    with a lifetime): the digest user must be the device id (From user),
//    the Request-URI must name our id or domain (or no user). 401 with a
//    challenge; 403 for refused devices, wrong passwords, devices with no
//    password to check (none of their own and no domain password). A
//    device not yet known that answers the challenge becomes a row,
//    "pending" (or "accepted" with auto-accept), and is answered 200: the
//    standard's devices retry a 403 for ever, and a pending one is shown
//    to the operator with its address; it joins the tree only once
//    accepted. Expires is capped; Expires 0 ends the registration. The 200
//    carries Date (the devices set their clocks by it).
//  - Keepalive (MESSAGE Notify/Keepalive) of a registered device: 200,
//    the device is alive; of a device not registered here: 403, so it
//    registers again.
//  - A device is off-line when its registration expires or after the
//    miss count of keep-alive periods without one; on-line again at its
//    next keep-alive or REGISTER. Outage lines as every link of the server
//    writes them ("link up", "link lost (why)", "link back after N s").
//  - After the REGISTER of an accepted device (not a refresh) and at its
//    Catalog notification: Query DeviceInfo and Catalog; the Catalog
//    answer's pages are gathered by SN (any order, at most kMaxCatalogItems
//    items, kCatalogSeconds to arrive) and handed over whole.
//  - Bounds: kMaxDevices rows, kMaxPending pending rows (beyond: 403,
//    logged once), kUnknownPerMinute new ids per source address a minute;
//    lines caused by peers are limited to kLinesPerMinute (the rest is
//    counted in one line a minute).
//
// Threads: everything runs on the stack's thread (its timer ticks once a
// second) except live() and counts(), which read a copy under a mutex.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gb28181/GbDevStore.h"
#include "gb28181/GbDevText.h"
#include "gb28181/GbManscdp.h"
#include "gb28181/GbStack.h"

namespace dozivo::gb {

inline constexpr size_t kMaxDevices = 4096;
inline constexpr size_t kMaxPending = 256;
inline constexpr size_t kMaxCatalogItems = 4096;
inline constexpr int kCatalogSeconds = 30;
inline constexpr size_t kMaxRecords = 200;
inline constexpr int kRecordSeconds = 10;
inline constexpr size_t kMaxRecordSearches = 8;  // at once, per device
inline constexpr int kNonceSeconds = 300;
inline constexpr uint32_t kUnknownPerMinute = 20;
inline constexpr uint32_t kLinesPerMinute = 30;

class tGbDevRegistrar {
 public:
  struct tSettings {
    std::string serverId, domain;
    std::string domainPass;  // never logged
    bool autoAccept = false;
    int keepaliveSeconds = 60, keepaliveMisses = 3, maxExpires = 3600;
    std::string localIp = "127.0.0.1";  // our address in Via and Contact
  };
  struct tHooks {
    // A row to store: a new device, a new address, new facts. Must not block.
    std::function<void(const tGbDevRow&)> store;
    // A device's link came up or went down.
    std::function<void(const std::string& deviceId, bool online)> state;
    // An accepted device's whole catalog (every page gathered).
    std::function<void(const std::string& deviceId, std::vector<tGbDeviceItem> items)> catalog;
    // Lines for the log and the console's log box (warn: a problem).
    std::function<void(const std::string& line, bool warn)> log;
    // Requests that are no registrar's (BYE of a media session, for one):
    // given the request to answer; empty: BYE 481, others 501.
    std::function<void(uint64_t id, const tGbPeer& from, const tGbMessage& m)> other;
  };
  // What the console lists of a device beside its row.
  struct tLive {
    bool registered = false, online = false;
    std::string address;
    int64_t lastRegister = 0, lastKeepalive = 0;  // Unix seconds, 0 never
    bool pending = false;
    std::optional<tGbPeer> peer;  // while registered
  };
  struct tCounts {
    size_t registered = 0, online = 0, pending = 0;
  };

  tGbDevRegistrar(tGbStack& stack, tSettings s, tHooks h);
  ~tGbDevRegistrar();
  tGbDevRegistrar(const tGbDevRegistrar&) = delete;
  tGbDevRegistrar& operator=(const tGbDevRegistrar&) = delete;

  // Stack thread (or before the stack's thread runs): the stored rows;
  // starts the second tick.
  void start(const std::vector<tGbDevRow>& rows);
  // Stack thread: no more ticks (before the stack stops).
  void stop();
  // Stack thread: a request of the stack (its request handler calls this).
  void onRequest(uint64_t id, const tGbPeer& from, const tGbMessage& m);
  // Stack thread: the second's checks (the timer calls it; tests may too).
  void tick(std::chrono::steady_clock::time_point now);
  // Stack thread: the operator's change of a row (status, password, name,
  // transport). A device accepted now while registered is asked its
  // catalog; a refused one loses its registration.
  void setRow(const tGbDevRow& r);
  // Stack thread: the row is gone (its next REGISTER makes it anew).
  void forget(const std::string& deviceId);
  // Stack thread: asks DeviceInfo and Catalog; false (with why) when the
  // device is not registered or not accepted.
  bool ask(const std::string& deviceId, std::string& why);
  // Stack thread: a RecordInfo query of channel channelId of a device for
  // [start, end] ("YYYY-MM-DDThh:mm:ss"); the answer's pages are gathered
  // (at most kMaxRecords recordings, kRecordSeconds to arrive) and done runs
  // once on the stack thread with them, or with none and the reason.
  using tRecordsDone = std::function<void(std::vector<tGbDeviceRecord> found, const std::string& why)>;
  void searchRecords(const std::string& deviceId, const std::string& channelId, const std::string& start,
                     const std::string& end, tRecordsDone done);
  // Stack thread: a DeviceControl with a PTZCmd for a channel of a device.
  void sendPtz(const std::string& deviceId, const std::string& channelId, const std::string& ptzCmd);
  // Stack thread: the device's address now.
  std::optional<tGbPeer> peerOf(const std::string& deviceId) const;

  // Any thread.
  std::map<std::string, tLive> live() const;
  tCounts counts() const;

 private:
  struct tCollect {
    std::string sn;
    uint32_t sum = 0;
    std::map<std::string, tGbDeviceItem> items;
    std::chrono::steady_clock::time_point deadline;
    size_t pages = 0;
    bool full = false;  // kMaxCatalogItems reached
  };
  struct tRecordSearch {
    uint32_t sum = 0;
    bool answered = false;
    std::vector<tGbDeviceRecord> found;
    std::chrono::steady_clock::time_point deadline;
    tRecordsDone done;
  };
  struct tDev {
    tGbDevRow row;
    bool registered = false, online = false, everOnline = false;
    tGbPeer peer;
    std::chrono::steady_clock::time_point expiresAt{}, lastAlive{}, downSince{};
    int64_t lastRegister = 0, lastKeepalive = 0;
    std::optional<tCollect> catalog;
    std::map<std::string, tRecordSearch> records;  // by SN
  };

  void doRegister(uint64_t id, const tGbPeer& from, const tGbMessage& m);
  void doMessage(uint64_t id, const tGbPeer& from, const tGbMessage& m);
  void challenge(uint64_t id, const tGbPeer& from, bool stale);
  // A known device's link: up (why: what brought it) or down.
  void setOnline(tDev& d, bool on, const std::string& why);
  void alive(tDev& d);
  void catalogPage(tDev& d, const tGbDeviceAnswer& a);
  void catalogDone(tDev& d);
  void recordPage(tDev& d, const tGbDeviceAnswer& a);
  void deviceInfo(tDev& d, const tGbDeviceAnswer& a);
  bool sendMessage(tDev& d, const std::string& utf8Doc, const std::string& what);
  // A line caused by a peer, within the minute's budget.
  void peerLog(const std::string& line);
  void log(const std::string& line, bool warn);
  std::string nameOf(const tDev& d) const;
  // The copy live() reads: whole, or one device's entry.
  void publish();
  void publishOne(const tDev& d);
  void armTimer();

  tGbStack& fstack;
  const tSettings fs;
  const tHooks fh;
  tGbNonces fnonces;
  std::map<std::string, tDev> fdevs;
  uint32_t fsn = 0;
  bool fpendingFullLogged = false, fdevicesFullLogged = false;
  struct tSource {
    int64_t minute = 0;
    uint32_t count = 0;
  };
  std::map<std::string, tSource> funknown;  // by source address
  int64_t flogMinute = 0;
  uint32_t flogLines = 0;
  uint64_t flogDropped = 0;
  std::unique_ptr<boost::asio::steady_timer> ftimer;
  bool fstopped = false;
  mutable std::mutex fliveMu;
  std::map<std::string, tLive> flive;
};

}  // namespace dozivo::gb
