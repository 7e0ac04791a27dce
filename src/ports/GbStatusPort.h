// The national-standard platforms' registration state, for the console:
// offered by the GB module, read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dozivo::ports {

struct tGbPlatformStatus {
  int32_t index = 0;  // GbPlatform row
  std::string name, platformId, address;
  bool registered = false;
  uint32_t expires = 0;
  std::string state;             // the last state line (no secrets)
  uint32_t keepaliveMisses = 0;  // unanswered keep-alives in a row
  int64_t lastKeepalive = 0;     // Unix seconds of the last answered keep-alive (0: none yet)
};

class tGbStatusPort {
 public:
  virtual ~tGbStatusPort() = default;
  virtual std::vector<tGbPlatformStatus> gbStatus() const = 0;
};

}  // namespace dozivo::ports
