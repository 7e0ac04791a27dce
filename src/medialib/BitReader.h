// MSB-first bit reader with exp-Golomb codes over a NAL unit's RBSP (its
// emulation-prevention bytes removed), for reading parameter sets. Reading
// past the end yields zeros and marks the reader bad. Header-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace dozivo::media {

class tBitReader {
 public:
  // The RBSP of the NAL unit p[0..n), skipping its first headerBytes (1 for
  // H.264, 2 for H.265).
  tBitReader(const uint8_t* p, size_t n, size_t headerBytes) {
    f.reserve(n);
    for (size_t i = headerBytes; i < n; ++i) {
      if (i + 2 < n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 3) {
        f.push_back(0);
        f.push_back(0);
        i += 2;
        continue;
      }
      f.push_back(p[i]);
    }
  }
  bool ok() const { return !fbad; }
  uint32_t bit() {
    if (fpos >= f.size() * 8) {
      fbad = true;
      return 0;
    }
    const uint32_t v = (f[fpos / 8] >> (7 - fpos % 8)) & 1;
    ++fpos;
    return v;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (++zeros > 31 || fbad) {
        fbad = true;
        return 0;
      }
    }
    return zeros ? ((1u << zeros) - 1 + bits(zeros)) : 0;
  }
  int32_t se() {
    const uint32_t k = ue();
    return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }

 private:
  std::vector<uint8_t> f;
  size_t fpos = 0;
  bool fbad = false;
};

}  // namespace dozivo::media
