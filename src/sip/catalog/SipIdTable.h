// The SIP ids of the catalog as the console handles them: "更新SIPID" and
// "检查SIPID" (the walks over the catalog as the database holds it now,
// resolved against the running device tree, one transaction each), the
// SIP-id page, one channel's assignment; each change is followed by the
// owner's rebuild of the assignments and of the published catalog.
//
// Threads: the console's worker. Ownership: the SIP module owns this; the
// database and the device manager outlive it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ports/SipIdPort.h"

class tClientDb;
class tDeviceMan;

namespace catalog {

// What the owner does for the table.
struct tSipIdHooks {
  std::function<void()> changed;                      // assignments and catalog rebuilt
  std::function<dozivo::ports::tCatalogMode()> mode;  // the catalog mode and its counts
  std::function<std::string(uint8_t)> setMode;        // "" when stored and applied
};

// Rows of one page at most.
inline constexpr size_t kMaxSipIdPage = 500;

// A SIP id as a channel may be given one: 1 to 20 letters or digits.
bool sipIdUsable(const std::string& id);

class tSipIdTable final : public dozivo::ports::tSipIdPort {
 public:
  // db or man null: everything answers as failed.
  tSipIdTable(tClientDb* db, tDeviceMan* man, tSipIdHooks hooks = {}) : fdb(db), fman(man), fhooks(std::move(hooks)) {}
  bool update() override;
  std::optional<int> check() override;
  void catalogChanged() override;
  std::optional<dozivo::ports::tSipIdPage> page(size_t offset, size_t limit) override;
  std::string assign(const std::string& vdid, const std::string& sipId) override;
  dozivo::ports::tCatalogMode catalogMode() override;
  std::string setCatalogMode(uint8_t mode) override;

 private:
  tClientDb* fdb;
  tDeviceMan* fman;
  tSipIdHooks fhooks;
};

}  // namespace catalog
