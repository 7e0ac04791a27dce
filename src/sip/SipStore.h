// The superior SIP platforms (RIZurUp), over the one database connection.
#pragma once

#include <cstdint>
#include <vector>

#include "core/DbConn.h"
#include "core/DbRows.h"

class tSipStore {
 public:
  explicit tSipStore(tDbConn& db) : fdb(db) {}

  std::vector<tSipInfo> GetSipServer();
  // Inserts the platform; its index receives the new key.
  bool addUpSip(tSipInfo& info);
  bool DeleteUpSip(int32_t index);
  // Every field of row info.index; false when no such row.
  bool UpdateUpSip(const tSipInfo& info);

 private:
  tDbConn& fdb;
};
