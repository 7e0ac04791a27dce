#include "sip/catalog/SipIdTable.h"

#include "core/AppBase.h"
#include "core/ClientDb.h"
#include "sip/catalog/CatalogLookup.h"
#include "sip/catalog/CatalogTree.h"
#include "sip/catalog/CatalogWalk.h"

namespace catalog {

bool tSipIdTable::update() {
  if (!fdb || !fman) return false;
  size_t rows = 0;
  const bool ok = dbTry("web: update the SIP-id table", [&] {
    const auto root = loadFromDb(*fdb);
    rows = iniVidSipID(*fdb, *root, tDevManLookup(*fman));
  });
  if (ok) logInfo("SIP-id table rebuilt: " + std::to_string(rows) + " cameras", false);
  return ok;
}

std::optional<int> tSipIdTable::check() {
  if (!fdb || !fman) return std::nullopt;
  size_t missing = 0;
  const bool ok = dbTry("web: check the SIP-id table", [&] {
    const auto root = loadFromDb(*fdb);
    missing = checkVidSipID(*fdb, *root, tDevManLookup(*fman));
  });
  if (!ok) return std::nullopt;
  return static_cast<int>(missing);
}

}  // namespace catalog
