// The catalog's SIP-id table behind the system page's "更新SIPID" and
// "检查SIPID", offered by the SIP catalog.
#pragma once

#include <optional>

namespace dozivo::ports {

class tSipIdPort {
 public:
  virtual ~tSipIdPort() = default;
  // Worker thread: rebuilds the table from the local catalog as the
  // database holds it now; true when done.
  virtual bool update() = 0;
  // Worker thread: the number of channels without a SIP id; nullopt when
  // the check failed.
  virtual std::optional<int> check() = 0;
};

}  // namespace dozivo::ports
