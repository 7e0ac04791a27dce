#include "gb28181/GbSipText.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>

#include "core/Digest.h"

namespace dozivo::gb {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// Printable ASCII that may stand inside a quoted string as it is.
bool quotable(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  return true;
}

}  // namespace

std::optional<size_t> sipContentLength(std::string_view headers) {
  std::optional<size_t> found;
  size_t at = 0;
  while (at < headers.size()) {
    size_t end = headers.find('\n', at);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    if (!equalsNoCase(name, "Content-Length") && !equalsNoCase(name, "l")) continue;
    const std::string_view v = trim(line.substr(colon + 1));
    if (v.empty() || v.size() > 7) return std::nullopt;
    size_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + size_t(c - '0');
    }
    if (found && *found != n) return std::nullopt;
    found = n;
  }
  return found;
}

bool tGbSipFramer::feed(std::string_view bytes, std::vector<std::string>& out, std::string& why) {
  if (fbroken) {
    why = "the stream broke earlier";
    return false;
  }
  fbuf.append(bytes);
  for (;;) {
    // Keep-alive blank lines between messages.
    size_t skip = 0;
    while (skip < fbuf.size() && (fbuf[skip] == '\r' || fbuf[skip] == '\n')) ++skip;
    if (skip) fbuf.erase(0, skip);
    if (fbuf.empty()) return true;
    const size_t end = fbuf.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (fbuf.size() > kMaxSipHeaders) {
        fbroken = true;
        why = "a header block longer than " + std::to_string(kMaxSipHeaders) + " bytes";
        return false;
      }
      return true;
    }
    if (end + 4 > kMaxSipHeaders) {
      fbroken = true;
      why = "a header block longer than " + std::to_string(kMaxSipHeaders) + " bytes";
      return false;
    }
    const auto len = sipContentLength(std::string_view(fbuf).substr(0, end + 2));
    if (!len) {
      fbroken = true;
      why = "a message without a valid Content-Length";
      return false;
    }
    const size_t total = end + 4 + *len;
    if (total > kMaxSipMessage) {
      fbroken = true;
      why = "a message of " + std::to_string(total) + " bytes (at most " + std::to_string(kMaxSipMessage) + ")";
      return false;
    }
    if (fbuf.size() < total) return true;
    out.push_back(fbuf.substr(0, total));
    fbuf.erase(0, total);
  }
}

bool forEachDigestParam(std::string_view rest, const std::function<void(std::string_view, std::string)>& fn) {
  while (!rest.empty()) {
    rest = trim(rest);
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    const std::string_view name = trim(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    rest = trim(rest);
    std::string v;
    if (!rest.empty() && rest.front() == '"') {
      const size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) return false;
      v = std::string(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
    } else {
      const size_t comma = rest.find(',');
      v = std::string(trim(rest.substr(0, comma)));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
    }
    rest = trim(rest);
    if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
    fn(name, std::move(v));
  }
  return true;
}

std::optional<tGbChallenge> parseGbChallenge(std::string_view value, std::string& why) {
  value = trim(value);
  if (value.size() < 7 || !equalsNoCase(value.substr(0, 6), "Digest") || (value[6] != ' ' && value[6] != '\t')) {
    why = "not a digest challenge";
    return std::nullopt;
  }
  if (value.size() > 2048) {
    why = "challenge too long";
    return std::nullopt;
  }
  tGbChallenge c;
  const bool read = forEachDigestParam(value.substr(7), [&](std::string_view name, std::string v) {
    if (equalsNoCase(name, "realm"))
      c.realm = std::move(v);
    else if (equalsNoCase(name, "nonce"))
      c.nonce = std::move(v);
    else if (equalsNoCase(name, "opaque"))
      c.opaque = std::move(v);
    else if (equalsNoCase(name, "qop"))
      c.qop = std::move(v);
    else if (equalsNoCase(name, "algorithm"))
      c.algorithm = std::move(v);
  });
  if (!read) {
    why = "unterminated quoted value";
    return std::nullopt;
  }
  if (c.nonce.empty() || !quotable(c.nonce) || !quotable(c.realm) || !quotable(c.opaque)) {
    why = "no usable nonce or realm";
    return std::nullopt;
  }
  if (!c.algorithm.empty() && !equalsNoCase(c.algorithm, "MD5")) {
    why = "algorithm " + c.algorithm.substr(0, 16) + " (only MD5)";
    return std::nullopt;
  }
  if (!c.qop.empty()) {
    // A list of options: auth is what we answer.
    bool auth = false;
    std::string_view q = c.qop;
    while (!q.empty()) {
      const size_t comma = q.find(',');
      if (equalsNoCase(trim(q.substr(0, comma)), "auth")) auth = true;
      q.remove_prefix(comma == std::string_view::npos ? q.size() : comma + 1);
    }
    if (!auth) {
      why = "qop without auth";
      return std::nullopt;
    }
    c.qop = "auth";
  }
  return c;
}

std::string gbAuthorization(const tGbChallenge& c, std::string_view user, std::string_view pass,
                            std::string_view method, std::string_view uri, std::string_view cnonce) {
  const bool stored = pass.size() == 34 && pass.front() == '{' && pass.back() == '}';
  const std::string ha1 = stored ? std::string(pass.substr(1, 32)) : digestHa1(tDigestAlgo::Md5, user, c.realm, pass);
  const std::string nc = "00000001";
  const std::string response = digestResponse(tDigestAlgo::Md5, ha1, c.nonce, c.qop.empty() ? "" : nc,
                                              c.qop.empty() ? "" : cnonce, c.qop, method, uri);
  std::string v = "Digest username=\"" + std::string(user) + "\", realm=\"" + c.realm + "\", nonce=\"" + c.nonce +
                  "\", uri=\"" + std::string(uri) + "\", response=\"" + response + "\", algorithm=MD5";
  if (!c.qop.empty()) v += ", cnonce=\"" + std::string(cnonce) + "\", qop=auth, nc=" + nc;
  if (!c.opaque.empty()) v += ", opaque=\"" + c.opaque + "\"";
  return v;
}

namespace {

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool safeToken(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace

std::optional<tGbEventHeader> parseGbEvent(std::string_view value) {
  tGbEventHeader e;
  const size_t semi = value.find(';');
  e.package = std::string(trimBlanks(value.substr(0, semi)));
  if (!safeToken(e.package)) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  while (!rest.empty()) {
    const size_t next = rest.find(';');
    const std::string_view param = trimBlanks(rest.substr(0, next));
    rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || trimBlanks(param.substr(0, eq)) != "id") continue;
    const std::string_view id = trimBlanks(param.substr(eq + 1));
    if (!safeToken(id)) return std::nullopt;
    e.id = std::string(id);
  }
  return e;
}

std::string sipRequestText(const tGbRequestText& r) {
  std::string t;
  t.reserve(512 + r.body.size());
  t += r.method + " " + r.uri + " SIP/2.0\r\n";
  t += "Via: SIP/2.0/" + r.transport + " " + r.viaHost + ";rport;branch=z9hG4bK" + r.branch + "\r\n";
  t += "From: <" + r.fromUri + ">;tag=" + r.fromTag + "\r\n";
  t += "To: <" + r.toUri + ">" + (r.toTag.empty() ? "" : ";tag=" + r.toTag) + "\r\n";
  t += "Call-ID: " + r.callId + "\r\n";
  t += "CSeq: " + std::to_string(r.cseq) + " " + r.method + "\r\n";
  if (!r.contact.empty()) t += "Contact: <" + r.contact + ">\r\n";
  t += "Max-Forwards: 70\r\n";
  t += "User-Agent: Dozivo\r\n";
  if (r.expires) t += "Expires: " + std::to_string(*r.expires) + "\r\n";
  if (!r.authHeader.empty()) t += r.authHeader + ": " + r.authValue + "\r\n";
  t += r.extraHeaders;
  if (!r.contentType.empty()) t += "Content-Type: " + r.contentType + "\r\n";
  t += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
  t += r.body;
  return t;
}

std::string sipToken(size_t hexDigits) {
  std::array<unsigned char, 32> b{};
  const size_t n = std::min(b.size(), (hexDigits + 1) / 2);
  if (RAND_bytes(b.data(), int(n)) != 1) {
    // No random source: a counter still keeps branches apart.
    static std::atomic<uint64_t> counter{1};
    const uint64_t v = counter++;
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(v >> (8 * (i % 8)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  s.resize(hexDigits);
  return s;
}

}  // namespace dozivo::gb
