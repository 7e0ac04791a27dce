// The SIP cascade as a module of the process: the platforms of RIZurUp, the
// published catalog, the platforms' requests and media sessions, their
// keep-alive beat and their count for the other modules.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/DbRows.h"
#include "core/VDDefs.h"
#include "ports/Module.h"
#include "ports/Platforms.h"
#include "ports/SharedCatalogPort.h"
#include "ports/SipIdPort.h"
#include "sip/SipConfig.h"
#include "sip/SipConsole.h"
#include "sip/SipDeviceLink.h"
#include "sip/catalog/CatalogTree.h"
#include "sip/catalog/SipIdTable.h"

namespace dozivo::sip {
class tSipCascade;
class tSipRequests;
class tSipMedia;
class tSipConsole;
}  // namespace dozivo::sip

// The platforms' keep-alive beat: one tick per second; fires on the
// (period + 1)th tick, then on every period-th.
struct tKeepAliveBeat {
  int period = 20;  // SipKeepAliveSeconds
  int counter = 0;
  bool tick() {
    bool fire = counter == period;
    if (fire) counter = 0;
    ++counter;
    return fire;
  }
};

namespace dozivo {

class tSipModule final : public tModule, public ports::tPlatforms, public ports::tSharedCatalogPort {
 public:
  // The module's block of Dozivo.ini.
  static tConfigBlockKind configBlock() { return ::configBlock<tSipConfig>(); }

  tSipModule();
  ~tSipModule() override;

  void registerIn(tModuleContext& r) override;
  int platformCount() const override { return fcount.load(); }
  // The published catalog as plain data, for the other cascade flavours.
  std::vector<ports::tSharedRegion> sharedCatalog() const override;

  // Made by the "SIP objects" step of init, kept to the destructor (null
  // before). The requests outlive the clients that call them.
  sip::tSipCascade* cascade() const { return fcascade.get(); }
  sip::tSipRequests* requests() const { return frequests.get(); }
  sip::tSipMedia* media() const { return fmedia.get(); }
  // The catalog published to the platforms (second stage on; any thread).
  catalog::tCatalogStore& catalog() { return fcatalog; }
  // The console's SIP tab (made with the objects).
  sip::tSipConsole* console() const { return fconsole.get(); }

 private:
  void createObjects();
  void startClients();
  void applyRows();
  void countClients();
  void loadCatalog();
  void publishCatalog();
  void rebuildCatalog();
  ports::tCatalogMode countCatalog() const;
  std::string setCatalogMode(uint8_t mode);

  tProcess* fprocess = nullptr;
  tPortDirectory* fports = nullptr;
  std::vector<tSipInfo> frows;  // RIZurUp in table order, read by the "SIP platforms" step
  std::atomic<int> fcount{0};
  // The rows /metrics lists (also those that never started a client),
  // renewed with every read of RIZurUp.
  void setMetricRows(const std::vector<tSipInfo>& table);
  mutable std::mutex fmetricMu;
  std::vector<sip::tSipMetricRow> fmetricRows;
  // fapplyMu: the clients follow RIZurUp one change at a time; fstarted:
  // the second stage started them.
  std::mutex fapplyMu;
  bool fstarted = false;
  // fcatalogMu: one rebuild of the assignments and the catalog at a time;
  // fsecond: the second stage loaded them once. fmode: the configured
  // catalog mode (hascell).
  mutable std::mutex fcatalogMu;
  std::atomic<bool> fsecond{false};
  std::atomic<uint8_t> fmode{1};
  std::atomic<uint8_t> fecho{0};  // 1: every SIP message is echoed to the log
  catalog::tCatalogStore fcatalog;
  // Declared before the cascade: the requests and media sessions outlive
  // the clients that call them.
  std::unique_ptr<sip::tSipRequests> frequests;
  std::unique_ptr<sip::tSipMedia> fmedia;
  std::unique_ptr<sip::tSipCascade> fcascade;
  std::unique_ptr<sip::tSipConsole> fconsole;
  // The console's SIP-id renewal and check of the catalog's channels.
  std::unique_ptr<catalog::tSipIdTable> fsipIds;
  // The platforms' requester tags and camera alarms at the device layer.
  sip::tSipDeviceLink fdevices;
  tKeepAliveBeat fbeat;
};

}  // namespace dozivo
