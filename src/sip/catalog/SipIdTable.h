// The SIP-id table of the local catalog ("更新SIPID" / "检查SIPID"): the
// walks over the catalog as the database holds it now, resolved against
// the running device tree. One transaction each.
//
// Threads: the console's worker. Ownership: the SIP module owns this; the
// database and the device manager outlive it.
#pragma once

#include <optional>

#include "ports/SipIdPort.h"

class tClientDb;
class tDeviceMan;

namespace catalog {

class tSipIdTable final : public dozivo::ports::tSipIdPort {
 public:
  // db or man null: both answer as failed.
  tSipIdTable(tClientDb* db, tDeviceMan* man) : fdb(db), fman(man) {}
  bool update() override;
  std::optional<int> check() override;

 private:
  tClientDb* fdb;
  tDeviceMan* fman;
};

}  // namespace catalog
