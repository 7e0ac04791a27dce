// A camera's recording search for the console's "录像查询", offered by the
// device layer's replay (devices/RecordSearch.h holds the query and answer).
#pragma once

#include "devices/RecordSearch.h"

namespace dozivo::ports {

class tRecordSearchPort {
 public:
  virtual ~tRecordSearchPort() = default;
  // Worker thread: waits for the device at most its own time-out; the
  // replay address of each file found.
  virtual tRecordReply search(const tRecordQuery& q) = 0;
};

}  // namespace dozivo::ports
