#include "support/ClipUnits.h"

#include "support/Process.h"

namespace dztest {

std::vector<tClipUnit> annexBUnits(const std::vector<uint8_t>& s, bool hevc) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i);
      i += 2;
    }
  std::vector<tClipUnit> out;
  tClipUnit cur;
  bool hasSlice = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    const size_t h = starts[k] + 3;
    if (h + (hevc ? 2 : 1) >= end) continue;  // too short to be a unit
    bool vcl = false, first = false, key = false;
    if (hevc) {
      const uint8_t type = (s[h] >> 1) & 0x3F;
      vcl = type < 32;
      first = vcl && (s[h + 2] & 0x80);
      key = type >= 16 && type <= 21;
    } else {
      const uint8_t type = s[h] & 0x1F;
      vcl = type >= 1 && type <= 5;
      first = vcl && (s[h + 1] & 0x80);
      key = type == 5;
    }
    if (hasSlice && (!vcl || first)) {
      out.push_back(std::move(cur));
      cur = {};
      hasSlice = false;
    }
    cur.media.insert(cur.media.end(), s.begin() + long(starts[k]), s.begin() + long(end));
    cur.key = cur.key || key;
    hasSlice = hasSlice || vcl;
  }
  if (hasSlice) out.push_back(std::move(cur));
  return out;
}

std::vector<tClipUnit> clipUnits(bool hevc) {
  const std::string raw =
      readFile(std::string(DOZIVO_TEST_DATA) + (hevc ? "/testsrc_640x360_25.h265" : "/testsrc_640x360_25.h264"));
  return annexBUnits(std::vector<uint8_t>(raw.begin(), raw.end()), hevc);
}

}  // namespace dztest
