// The client service as other modules reach it: the logged-in stations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dozivo::ports {

class tStations {
 public:
  virtual ~tStations() = default;
  // Sends a payload (command record + data) to every logged-in station;
  // nothing before the client service exists or after it stopped.
  virtual void broadcast(const uint8_t* data, size_t n) = 0;
};

}  // namespace dozivo::ports
