// What the application loads from the database at start (the SIP platform
// rows, initDev, initNvs), read through the stores of the modules.
#pragma once

#include <vector>

#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "devices/NodeStore.h"

// Everything the application loads at start.
struct tLoadedConfig : tStoredTrees {
  std::vector<tSipInfo> SipServerLs;
  bool hasclientinfo = false;
  tclientinfo fclientinfo;
  std::vector<tNatLogin> devs;  // VDDev rows in table order
};

// Reads the tables above in the order of the start-up. Throws tDbError.
tLoadedConfig LoadConfig(tClientDb& db);
