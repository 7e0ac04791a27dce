#include "core/LogText.h"

#include <cstdint>

namespace {
constexpr const char* kHex = "0123456789ABCDEF";

void putHex(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool isCont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The code point of a valid sequence of n bytes.
uint32_t codePoint(const char* p, size_t n) {
  const auto b = [p](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Characters that a log viewer does not show as themselves: C1 controls
// (U+0085 ends a line in some viewers), line and paragraph separators, the
// bidirectional marks, embeddings, overrides and isolates (they reorder the
// rest of the line), zero-width and other invisible format characters, the
// BOM, interlinear annotation, tag characters and the two noncharacters.
bool hiddenCodePoint(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x61C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF || (cp >= 0xE0000 && cp <= 0xE007F);
}

// A valid sequence at p: as it is, or escaped when it is hidden.
void putSeq(std::string& out, const char* p, size_t n) {
  const uint32_t cp = n > 1 ? codePoint(p, n) : 0;
  if (!hiddenCodePoint(cp)) {
    out.append(p, n);
    return;
  }
  const int digits = cp > 0xFFFF ? 8 : 4;
  out += cp > 0xFFFF ? "\\U" : "\\u";
  for (int d = digits - 1; d >= 0; --d) out += kHex[(cp >> (4 * d)) & 15];
}
}  // namespace

size_t utf8SeqLen(std::string_view s) {
  if (s.empty()) return 0;
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  const auto c1 = static_cast<unsigned char>(s[1]);
  if (c1 < lo || c1 > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (!isCont(static_cast<unsigned char>(s[i]))) return 0;
  return n;
}

std::string logEscape(std::string_view bytes, size_t cap) {
  const std::string_view shown = bytes.substr(0, cap);
  std::string out;
  out.reserve(shown.size() + 16);
  size_t i = 0;
  while (i < shown.size()) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      putHex(out, c);
      ++i;
    } else if (size_t n = utf8SeqLen(shown.substr(i)); n > 0) {
      putSeq(out, shown.data() + i, n);
      i += n;
    } else {
      putHex(out, c);  // includes a sequence cut by the cap
      ++i;
    }
  }
  if (bytes.size() > cap) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string logSanitize(std::string_view text) {
  // Fast path: most lines are plain and valid.
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7F) break;
  }
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      putHex(out, c);
      ++i;
    } else if (size_t n = utf8SeqLen(text.substr(i)); n > 0) {
      putSeq(out, text.data() + i, n);
      i += n;
    } else {
      putHex(out, c);
      ++i;
    }
  }
  return out;
}
