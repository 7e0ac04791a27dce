// The TV-wall tests' GUIDs: sixteen equal bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "core/VDDefs.h"

inline tGUID guidOf(uint8_t b) {
  tGUID g;
  std::vector<uint8_t> raw(16, b);
  wireDecode(raw.data(), raw.size(), g);
  return g;
}
