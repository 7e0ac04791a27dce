/*
 * Plain text helpers that the RTSP handlers use on raw request bytes. Each function works only on
 * its arguments: they fold ASCII case, find headers in a request head, parse CSeq and Session
 * numbers, pull a channel name out of the request URL, make client text fit for a log line and
 * Base64-encode bytes. rtspChannelId reads the request line through rtspFirstLine, and rtspHeader
 * matches names through rtspFindNoCase. Bytes outside A–Z pass through unchanged.
 */
#include "rtsp/RtspText.h"

#include <algorithm>

namespace {
// Only the 26 ASCII capitals change; bytes of 0x80 and above stay as they are.
char lowerc(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
}  // namespace

std::string rtspLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = lowerc(c);
  return r;
}

// Tries each start from `from` on, with a byte-by-byte case-folded compare. An empty needle
// matches at `from` itself, as long as that is within the text.
size_t rtspFindNoCase(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  if (hay.size() < needle.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lowerc(hay[i + k]) == lowerc(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

std::string_view rtspFirstLine(std::string_view req) {
  size_t e = req.find_first_of("\r\n");
  return e == std::string_view::npos ? req : req.substr(0, e);
}

// Scanning starts after the first LF, so the request line is never taken as a header. A request
// with no LF yields no header. The scan stops at the blank line, so body text is not searched.
std::optional<std::string_view> rtspHeader(std::string_view req, std::string_view name) {
  size_t pos = req.find('\n');
  while (pos != std::string_view::npos) {
    size_t start = pos + 1;
    size_t end = req.find('\n', start);
    if (end == std::string_view::npos) break;  // incomplete line
    std::string_view line = req.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // end of head
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view n = line.substr(0, colon);
      while (!n.empty() && isBlank(n.back())) n.remove_suffix(1);
      // Equal length plus a match at 0 means the whole name matches, so "cseq" finds "CSeq " but
      // not "CSeqX".
      if (n.size() == name.size() && rtspFindNoCase(n, name) == 0) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
        while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
        return v;
      }
    }
    pos = end;
  }
  return std::nullopt;
}

std::optional<uint32_t> rtspParseUnsigned(std::string_view s, size_t maxDigits) {
  // Nine digits at most keeps the value below 10^9, so it fits in uint32_t. A maxDigits above 9 is
  // rejected outright.
  if (s.empty() || s.size() > maxDigits || maxDigits > 9) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

std::optional<uint32_t> rtspCSeq(std::string_view req) {
  auto v = rtspHeader(req, "cseq");
  if (!v) return std::nullopt;
  return rtspParseUnsigned(*v);
}

// Example: " 0070;timeout=60" skips the blank, takes "0070" and strips it to "70". "000" keeps one
// zero and gives "0". "abc" has no digits and also gives "0".
std::string rtspSessionNumber(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && isBlank(value[i])) ++i;
  size_t b = i;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
  std::string_view digits = value.substr(b, i - b);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.empty()) return "0";
  if (digits.size() > 20) digits = digits.substr(0, 20);
  return std::string(digits);
}

std::string rtspChannelId(std::string_view req) {
  std::string_view line = rtspFirstLine(req);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  std::string_view url = line.substr(sp + 1);
  while (!url.empty() && url.front() == ' ') url.remove_prefix(1);
  url = url.substr(0, url.find(' '));
  if (rtspFindNoCase(url, "rtsp://") == 0) {
    url.remove_prefix(7);
    size_t slash = url.find('/');
    if (slash == std::string_view::npos) return {};
    url.remove_prefix(slash + 1);
  } else if (!url.empty() && url.front() == '/') {
    url.remove_prefix(1);
  } else {
    return {};
  }
  std::string_view seg = url.substr(0, url.find_first_of("/?;"));
  if (seg.empty() || seg.size() > 64) return {};
  return rtspLower(seg);
}

// Control bytes are dropped before the cap is checked, so they never use up room. "..." is added
// only when a printable byte remains past the cap. Example: with cap 3, "abcd" gives "abc...", but
// "abc\n" gives "abc".
std::string rtspLogText(std::string_view s, size_t cap) {
  std::string r;
  r.reserve(std::min(s.size(), cap) + 3);
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    if (r.size() >= cap) {
      r += "...";
      break;
    }
    r += c;
  }
  return r;
}

std::string rtspBase64(const std::vector<uint8_t>& b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  // Each group of three bytes becomes four characters. A group with one byte gives two characters
  // plus "==", and a group with two bytes gives three plus "=".
  for (size_t i = 0; i < b.size(); i += 3) {
    const uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0) |
                       (i + 2 < b.size() ? uint32_t(b[i + 2]) : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < b.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < b.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}
