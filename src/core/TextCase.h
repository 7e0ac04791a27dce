// ASCII case-insensitive equality, for protocol tokens (header names, media
// types, methods, SDP words) whose case does not count. Bytes beyond ASCII
// compare as they are.
#pragma once

#include <cstddef>
#include <string_view>

inline bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
