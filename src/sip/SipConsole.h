// The console's side of the SIP cascade ("Sip级联" tab): the RIZurUp rows
// (checked and stored here, never handing out a password), the message
// echo, the catalog push with the documents built from the published
// catalog, the test alarm, the media sessions; and the cascade's counters
// for /metrics.
//
// Threads: as tSipConsolePort says; the database and the cascade's parts
// are thread-safe.
// Ownership: the app owns this; everything it points to outlives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Metric.h"
#include "ports/SipConsolePort.h"
#include "sip/SipRow.h"

class tClientDb;
class tDeviceMan;
namespace catalog {
class tCatalogStore;
}

namespace dozivo::sip {

class tSipCascade;
class tSipRequests;
class tSipMedia;

// The entry dialog's fields as the row checks take them.
tSipEntry sipEntryOf(const ports::tSipPlatformEntry& e);
// A stored row as the tab lists it (UTF-8, no password).
ports::tSipPlatformRow sipPlatformRowOf(const tSipInfo& r);
// A row that has the entry's address, port and SIP id already.
bool sipRowExists(const std::vector<tSipInfo>& rows, const tSipEntry& e);

// What the console's SIP tab reaches; any pointer may be null (that part
// answers that it is not running).
struct tSipConsoleParts {
  tClientDb* db = nullptr;
  tSipCascade* cascade = nullptr;
  tSipRequests* requests = nullptr;
  tSipMedia* media = nullptr;
  // The catalog push: the published catalog, renewed with the nodes'
  // catalogs as they are at the push, and the parent's SIP id.
  catalog::tCatalogStore* catalog = nullptr;
  tDeviceMan* devices = nullptr;
  std::string clientSipId;
  // Worker thread, after a row was stored or deleted: the running cascade
  // follows the table (unset: it changes at the next start).
  std::function<void()> applyRows;
};

class tSipConsole final : public ports::tSipConsolePort {
 public:
  // echo: the process's SIP echo flag (1: every message to the log).
  tSipConsole(tSipConsoleParts parts, std::atomic<uint8_t>& echo);

  std::optional<std::vector<ports::tSipPlatformRow>> platforms() override;
  std::string entryProblem(const ports::tSipPlatformEntry& entry) const override;
  std::string addPlatform(const ports::tSipPlatformEntry& entry) override;
  std::string updatePlatform(int32_t index, const ports::tSipPlatformEntry& entry) override;
  std::string deletePlatforms(const std::vector<int32_t>& ids) override;
  bool echo() const override;
  void setEcho(bool on) override;
  std::string pushCatalog(int32_t index) override;
  ports::tSipPushState pushState() const override;
  std::string testAlarm(int32_t index) override;
  std::vector<ports::tSipMediaRow> mediaSessions() const override;

  // Push thread: the catalog documents from the published snapshot, with
  // the nodes' catalogs as they are now (published again).
  std::vector<std::string> pushDocuments();

 private:
  tSipConsoleParts f;
  std::atomic<uint8_t>& fecho;
};

// A configured platform row as /metrics names it (name in UTF-8).
struct tSipMetricRow {
  int32_t index = 0;
  std::string name;
};
// dozivo_sip_platforms and dozivo_sip_media_sessions (null parts: 0), and
// per platform (label platform): its phase, one series per phase, its
// sessions and the status of its last refused REGISTER. A row of `rows`
// without a running client is "not_started"; a client whose row is not
// listed still counts.
std::vector<tMetric> sipMetrics(const std::vector<tSipMetricRow>& rows, const tSipCascade* cascade,
                                const tSipMedia* media);

}  // namespace dozivo::sip
