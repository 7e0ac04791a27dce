#include "core/VDDefs.h"

bool tGUID::isNull() const { return *this == tGUID{}; }

bool operator<(const tGUID& a, const tGUID& b) {
  if (a.D1 != b.D1) return a.D1 < b.D1;
  if (a.D2 != b.D2) return a.D2 < b.D2;
  if (a.D3 != b.D3) return a.D3 < b.D3;
  return std::memcmp(a.D4, b.D4, 8) < 0;
}
