// Pure helpers of the web module: no sockets, no threads, so each is tested
// alone. Every input may come from the network and is bounded here.
//
// Here: Host rules, the refusal of a missing right, the sessions handed over across a restart, the viewing page, /proc
// readings and rates, Prometheus text, the login throttle, the node form.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Metric.h"
#include "devices/NodeAdmin.h"

struct tConsoleRow;

namespace dozivo::web {

// `bytes` random bytes (OpenSSL) as lower-case hex; empty when the
// generator fails.
std::string randomHex(size_t bytes);

// JSON string literal (quotes included); bytes that are not valid UTF-8
// become U+FFFD, so a GBK leftover never breaks the page's parser.
std::string jsonString(std::string_view s);

// The name of right `right` of block `block` as the rights tree shows it
// ("系统 - 重启程序"); "" for a right the tree does not have.
std::string rightName(int block, int right);
// What the browser says when the session lacks that right: which right,
// and how to get it without closing anything.
std::string noRightText(int block, int right);
// The refusal as the pages' JSON: {"error":"right","right":NAME,"text":...}.
std::string noRightJson(int block, int right);

// The rights tree's names, [{"name":"系统","rights":["基本设置",...]},...],
// so the page can name a right it lacks.
std::string rightsTreeJson();

// A console session as it crosses a restart: its cookie key, CSRF token and
// user name (rights are read anew from the user manager on every request).
struct tHandedSession {
  std::string id, csrf, user;
};
// One line per session, "id csrf user-in-hex"; at most 256 sessions.
std::string handOverText(const std::vector<tHandedSession>& sessions);
// The sessions of such a text; lines that are not well formed (ids and
// tokens of 32 hex digits, a name of at most 64 bytes) are skipped.
std::vector<tHandedSession> parseHandOver(std::string_view text);

// Value of cookie `name` in a Cookie header ("" when absent).
std::string cookieValue(std::string_view header, std::string_view name);

// A Host header we are willing to echo into a page: a host name (letters,
// digits, '-', '.'), an IPv4 address or a bracketed IPv6 address, with an
// optional ":port" (1 to 5 digits). At most 255 bytes.
bool validHost(std::string_view host);

// A Host header naming this machine's loopback (localhost, 127.x.x.x or
// [::1], optional port): what a console bound to loopback accepts, so a
// page of another site cannot reach it by rebinding its name to 127.0.0.1.
bool loopbackHost(std::string_view host);

// The part of a Host header before the first ':' (the whole text without one).
std::string_view hostAddress(std::string_view host);

// The viewing page of the web port for a validated Host header.
std::string viewingPage(std::string_view host, uint32_t clientPort);
inline constexpr std::string_view kViewControlFile = "VDWebOCX.ocx";
// The class identifier the page names for the viewer control.
inline constexpr std::string_view kViewControlClsid = "5B6F1C2A-3D4E-4F80-9A1B-2C3D4E5F6071";

// What the viewing server answers for a request target.
enum class tViewTarget : uint8_t { Page, Control, Other };
tViewTarget viewTarget(std::string_view target);

// Same-origin check of a state-changing request: Sec-Fetch-Site, when sent,
// must be "same-origin" (or "none"); an Origin, when sent, must name the Host.
bool sameOrigin(std::string_view origin, std::string_view secFetchSite, std::string_view host);

// application/x-www-form-urlencoded fields ('+' and %XX decoded; a bad
// escape keeps its bytes). The body is already bounded by the server.
std::map<std::string, std::string> parseForm(std::string_view body);

// A loopback peer address (127.0.0.0/8, ::1, ::ffff:127.x).
bool isLoopback(std::string_view address);

// A name from the network, fit for one log line: its first 64 bytes,
// control characters as '?'.
std::string logName(std::string_view s);

// The camera / alarm trees as JSON arrays: {t: text, i: image, e: enabled,
// c: [columns], k: [children]}.
std::string treeJson(const std::vector<tConsoleRow>& rows);

// --- status sampler (/proc) -------------------------------------------------

// Totals of the "cpu" line of /proc/stat.
struct tCpuTimes {
  uint64_t busy = 0, total = 0;
};
std::optional<tCpuTimes> parseProcStat(std::string_view text);

// Memory load in percent from /proc/meminfo (MemTotal, MemAvailable).
std::optional<uint16_t> parseMemLoad(std::string_view text);

// Received and sent byte counters of one interface in /proc/net/dev.
struct tNetBytes {
  std::string name;
  uint64_t rx = 0, tx = 0;
};
// The first two interfaces other than loopback, in file order.
std::vector<tNetBytes> parseNetDev(std::string_view text);

// Current values of the status sampler.
struct tRDWinStatus {
  uint32_t fnatint = 0;  // KiB/s received, summed over the interfaces
  uint32_t fnatOut = 0;  // KiB/s sent
  uint16_t fCpu = 0;     // processor use, percent
  uint16_t fMen = 0;     // memory load, percent
};

// Turns two successive readings into rates. A counter that went backwards
// (interface reset) contributes nothing.
class tStatusRates {
 public:
  // One sample: the readings and the seconds since the previous one.
  void sample(std::optional<tCpuTimes> cpu, std::optional<uint16_t> mem, const std::vector<tNetBytes>& net,
              double seconds);
  const tRDWinStatus& getRDWinStatus() const { return fstatus; }

 private:
  tRDWinStatus fstatus;
  std::optional<tCpuTimes> fcpu;
  std::vector<tNetBytes> fnet;
};

// --- metrics ------------------------------------------------------------------

using tMetric = ::tMetric;
// Prometheus text exposition format 0.0.4.
std::string prometheusText(const std::vector<tMetric>& metrics);

// --- login throttling -----------------------------------------------------------

// Logins per peer address: after kFree attempts that did not succeed
// within the window, each further attempt waits a doubling delay (capped).
// An attempt counts when its check is queued, not when it ends, so checks
// under way at once cannot slip past the count. Addresses that logged in
// lately are remembered (their checks go first). Bounded: at most
// kMaxAddresses addresses are tracked in each map; the oldest is forgotten
// first.
class tLoginThrottle {
 public:
  using tClock = std::chrono::steady_clock;
  static constexpr int kFree = 3;
  static constexpr auto kWindow = std::chrono::minutes(15);
  static constexpr auto kMaxDelay = std::chrono::seconds(60);
  static constexpr size_t kMaxAddresses = 4096;
  static constexpr auto kTrust = std::chrono::hours(24);

  // Time left before this address may try again (zero: now).
  tClock::duration wait(const std::string& address, tClock::time_point now) const;
  // A check of this address was queued: it counts until it succeeds.
  void attempt(const std::string& address, tClock::time_point now);
  // Its check failed: the delay runs from now.
  void failed(const std::string& address, tClock::time_point now);
  void succeeded(const std::string& address, tClock::time_point now);
  // A login succeeded from here within kTrust.
  bool trusted(const std::string& address, tClock::time_point now) const;
  // Attempts on record (0: a quiet address).
  int attempts(const std::string& address, tClock::time_point now) const;
  size_t size() const { return fmap.size(); }

 private:
  struct tEntry {
    int failures = 0;
    tClock::time_point last;
  };
  std::map<std::string, tEntry> fmap;
  std::map<std::string, tClock::time_point> fgood;  // last success
};

// The key logins are counted and queued by: the address itself, or for
// IPv6 its /64 network (one host holds a whole /64); an IPv4-mapped
// address counts as the IPv4 one.
std::string loginKey(const std::string& address);

// A downstream node as the node page edits it. Texts are UTF-8; the
// password is never part of it (write-only, it goes to the database alone).
// A node of the node page (no password).
using tWebNode = ::tNodeEntry;
inline constexpr size_t kNodeNameMax = 50, kNodeUserMax = 20, kNodePassMax = 20;

// A dotted-quad IPv4 address, each part 0-255 without leading zeros.
bool validIpv4(std::string_view ip);

// Checks the node page's form (name, ip, port, user, pass, type) into node
// and pass. Byte limits hold for the stored GBK fields too (GBK never takes
// more bytes than UTF-8). Returns the page's message, empty when valid.
std::string parseNodeForm(const std::map<std::string, std::string>& form, tWebNode& node, std::string& pass);

// The node list for the page: {nodes:[{name, ip, port, user, type, guid}]}.
std::string nodesJson(const std::vector<tWebNode>& nodes);

}  // namespace dozivo::web
