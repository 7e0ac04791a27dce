/*
 * Text and parsing helpers for the web console. jsonString escapes text for every JSON builder
 * here: rights, console trees, nodes and the no-right error. The HTTP helpers check cookies, Host,
 * Origin and urlencoded forms, and a session list round-trips through handOverText and
 * parseHandOver. The /proc parsers feed tStatusRates::sample, which keeps the previous CPU and
 * network snapshot, so a rate appears only from the second call on. prometheusText renders metrics
 * as exposition text. tLoginThrottle keeps per-key failure counts (fmap) and recent successes
 * (fgood), and loginKey gives the key to use for an address.
 */
#include "web/WebText.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "console/ConsoleModel.h"
#include "core/UserMan.h"

namespace dozivo::web {

// Fills the buffer from OpenSSL's random generator and returns "" if RAND_bytes fails, so an empty
// result means no token. Each byte becomes two lowercase hex digits, so 16 bytes give the
// 32-character form that hex32 accepts.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(2 * bytes);
  for (unsigned char c : b) {
    // High nibble first: 0xA7 becomes "a7".
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
size_t utf8Len(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's prefix picks the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
  // 11110xxx is 4. A continuation byte or a lead of 0xF8 and up gives 0. Example: 0xE4 >> 4 is 14,
  // so the length is 3.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence that would run past the end counts as invalid instead of being read out of range.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
  // Leads 0xC0 and 0xC1 can only encode values below 0x80, which the one-byte form already covers.
  if (n == 2 && c < 0xC2) return 0;  // overlong
  return n;
}

// Strips only spaces and tabs; CR and LF stay.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ":port" with 1 to 5 digits, or empty.
bool validPortSuffix(std::string_view p) {
  // A colon with 1 to 5 digits passes, e.g. ":8080"; the digits are not range-checked here.
  if (p.empty()) return true;
  if (p[0] != ':' || p.size() < 2 || p.size() > 6) return false;
  return std::all_of(p.begin() + 1, p.end(), isDigit);
}

template <class T>
std::optional<T> number(std::string_view s) {
  // from_chars need not consume the whole string: "12ab" yields 12. Only text with no leading
  // number fails.
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{}) return std::nullopt;
  return v;
}

// Splits on runs of spaces and tabs, so no empty fields are produced.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class F>
void eachLine(std::string_view text, F&& f) {
  // Calls f once per '\n'-separated line until f returns false. A trailing newline adds no empty
  // last line: "a\nb\n" gives "a" and "b". A '\r' stays on the line.
  while (!text.empty()) {
    size_t e = text.find('\n');
    std::string_view line = text.substr(0, e);
    if (!f(line)) return;
    if (e == std::string_view::npos) return;
    text.remove_prefix(e + 1);
  }
}
}  // namespace

std::string jsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;  // never closes a script element
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

// The block's rights are one comma-separated string, and skipping `right` commas reaches the
// entry. For rights "a,b,c" and right 1, the loop leaves "b,c" and the result is "<block name> -
// b". An out-of-range block or right gives "".
std::string rightName(int block, int right) {
  if (block < 0 || right < 0 || size_t(block) >= RigthBlock.size()) return {};
  std::string_view list = RigthBlock[size_t(block)].rights;
  for (int i = 0; i < right; ++i) {
    const size_t c = list.find(',');
    if (c == std::string_view::npos) return {};
    list.remove_prefix(c + 1);
  }
  return std::string(RigthBlock[size_t(block)].name) + " - " + std::string(list.substr(0, list.find(',')));
}

// Emits [{name, rights:[...]}] per block. Every comma-separated segment is kept, even an empty
// one, so an empty rights string gives [""].
std::string rightsTreeJson() {
  std::string j = "[";
  for (size_t b = 0; b < RigthBlock.size(); ++b) {
    j += (b ? ",{\"name\":" : "{\"name\":") + jsonString(RigthBlock[b].name) + ",\"rights\":[";
    std::string_view list = RigthBlock[b].rights;
    for (bool first = true;; first = false) {
      const size_t c = list.find(',');
      j += (first ? "" : ",") + jsonString(list.substr(0, c));
      if (c == std::string_view::npos) break;
      list.remove_prefix(c + 1);
    }
    j += "]}";
  }
  return j + "]";
}

std::string noRightText(int block, int right) {
  // Falls back to a generic phrase when rightName finds no such right.
  const std::string name = rightName(block, right);
  return "当前用户没有“" + (name.empty() ? std::string("该操作") : name) +
         "”权限。请注销后用有此权限的用户登录，或请管理员在“用户设置”中为其用户组授予此权限。";
}

std::string noRightJson(int block, int right) {
  return "{\"error\":\"right\",\"right\":" + jsonString(rightName(block, right)) +
         ",\"text\":" + jsonString(noRightText(block, right)) + "}";
}

namespace {
bool hex32(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}
}  // namespace

// Writes one line "id csrf hexname\n" per session, for the first 256 sessions only. The user name
// is cut to 64 bytes and hex-encoded, so spaces or newlines in it cannot break the line format. 64
// bytes is 128 hex digits, the limit parseHandOver accepts.
std::string handOverText(const std::vector<tHandedSession>& sessions) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  size_t n = 0;
  for (const auto& s : sessions) {
    if (++n > 256) break;
    out += s.id + ' ' + s.csrf + ' ';
    for (unsigned char c : s.user.substr(0, 64)) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    out += '\n';
  }
  return out;
}

// Reads handOverText's format back. A line is skipped silently unless it has two spaces, id and
// csrf are 32 lowercase hex digits, and the name is non-empty lowercase hex of even length and at
// most 128 digits. At most 256 sessions are returned.
std::vector<tHandedSession> parseHandOver(std::string_view text) {
  std::vector<tHandedSession> out;
  while (!text.empty() && out.size() < 256) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // The second space is searched only after the first; a line with fewer than two spaces is
    // dropped.
    const size_t a = line.find(' '), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, a), csrf = line.substr(a + 1, b - a - 1), name = line.substr(b + 1);
    if (!hex32(id) || !hex32(csrf) || name.empty() || name.size() > 128 || name.size() % 2 ||
        name.find_first_not_of("0123456789abcdef") != std::string_view::npos)
      continue;
    tHandedSession s{std::string(id), std::string(csrf), {}};
    // Each hex pair becomes one byte. std::stoi cannot fail here because the name was checked as
    // hex above.
    for (size_t i = 0; i < name.size(); i += 2) s.user += char(std::stoi(std::string(name.substr(i, 2)), nullptr, 16));
    out.push_back(std::move(s));
  }
  return out;
}

// Splits the Cookie header on ';', trims each part and returns the value of the first part whose
// trimmed name matches. "a=1; sid=xyz" with name "sid" gives "xyz". A missing cookie and an empty
// value both give "".
std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t e = header.find(';');
    std::string_view part = trim(header.substr(0, e));
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && trim(part.substr(0, eq)) == name) return std::string(trim(part.substr(eq + 1)));
    if (e == std::string_view::npos) break;
    header.remove_prefix(e + 1);
  }
  return {};
}

// Accepts a Host value that is either a bracketed address of hex digits, ':' and '.' with an
// optional port, or a name of letters, digits, '-' and '.' with an optional port. Up to 255 bytes
// are allowed. The bracketed form needs at least two characters inside, as in "[::]".
bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  if (host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    std::string_view a = host.substr(1, close - 1);
    if (!std::all_of(a.begin(), a.end(), [](char c) {
          return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        }))
      return false;
    return validPortSuffix(host.substr(close + 1));
  }
  // The first colon separates name from port. An unbracketed IPv6 literal therefore fails, because
  // its suffix holds more than digits.
  size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (name.empty() || name.size() > 253) return false;
  if (name.front() == '.' || name.front() == '-') return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return isAlnum(c) || c == '-' || c == '.'; })) return false;
  return validPortSuffix(colon == std::string_view::npos ? std::string_view{} : host.substr(colon));
}

bool loopbackHost(std::string_view host) {
  if (!validHost(host)) return false;
  if (host[0] == '[') return host.substr(0, 5) == "[::1]";
  const std::string_view name = hostAddress(host);
  if (name == "localhost") return true;
  if (name.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : name) {
    if (c == '.')
      ++dots;
    else if (!isDigit(c))
      return false;
  }
  return dots == 3;
}

std::string_view hostAddress(std::string_view host) {
  return host.substr(0, host.find(':'));
}

// Builds the viewer page: an OBJECT element for the view control, whose codebase points back at
// the requested host. A script then sets ServerIp to the host without its port and ServerPort to
// clientPort. Lines are joined with "\n\r".
std::string viewingPage(std::string_view host, uint32_t clientPort) {
  const std::string_view address = hostAddress(host);
  std::string p;
  p += "<HTML>\n\r<body bgColor=silver> \n\r<p><center><P><OBJECT\n\r          id=WebView400\n\r\t  classid=\"clsid:";
  p += kViewControlClsid;
  p += "\" \n\rcodebase=\"http://";
  p += host;
  p += "/";
  p += kViewControlFile;
  p += "#version=1,0,0,0\"";
  p += " align=center \n\r   width=100%\n\r   height=100%\n\r\t  hspace=0\n\r\t  vspace=0\n\r>    \n\r</OBJECT> \n\r"
       "<script language=\"JavaScript\">\n\r";
  p += "WebView400.ServerIp=\"";
  p += address;
  p += "\"\n\r";
  p += "WebView400.ServerPort=\"" + std::to_string(clientPort) + "\"";
  p += "</script>\n\r</body>\n\r</HTML>";
  return p;
}

tViewTarget viewTarget(std::string_view target) {
  // The document part: without query or fragment.
  target = target.substr(0, std::min(target.find('?'), target.find('#')));
  // With either '?' or '#' absent, find returns npos, so min still picks the other cut or keeps
  // the whole target.
  if (target.empty() || target == "/" || target == "\\" || target == "/nvs" || target == "\\nvs")
    return tViewTarget::Page;
  if (target.size() == kViewControlFile.size() + 1 && (target[0] == '/' || target[0] == '\\') &&
      target.substr(1) == kViewControlFile)
    return tViewTarget::Control;
  return tViewTarget::Other;
}

bool sameOrigin(std::string_view origin, std::string_view secFetchSite, std::string_view host) {
  if (!secFetchSite.empty() && secFetchSite != "same-origin" && secFetchSite != "none") return false;
  if (origin.empty()) return true;
  for (std::string_view scheme : {"http://", "https://"})
    if (origin.substr(0, scheme.size()) == scheme) return origin.substr(scheme.size()) == host;
  return false;
}

// Decodes an urlencoded body. '+' becomes a space and %XX becomes a byte. Empty parts such as the
// middle of "a&&b" are skipped, a key without '=' maps to "", and a later duplicate key overwrites
// the earlier one.
std::map<std::string, std::string> parseForm(std::string_view body) {
  auto decode = [](std::string_view in) {
    std::string out;
    out.reserve(in.size());
    auto hex = [](char c) -> int {
      if (isDigit(c)) return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out += ' ';
      } else if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
        // "%E4" yields the raw byte 0xE4, so decoded values may be multibyte UTF-8 that callers
        // check themselves.
        out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
        i += 2;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    size_t e = body.find('&');
    std::string_view part = body.substr(0, e);
    size_t eq = part.find('=');
    if (!part.empty())
      out[decode(part.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(part.substr(eq + 1));
    if (e == std::string_view::npos) break;
    body.remove_prefix(e + 1);
  }
  return out;
}

bool isLoopback(std::string_view a) {
  if (a == "::1") return true;
  if (a.substr(0, 7) == "::ffff:") a.remove_prefix(7);
  return a.substr(0, 4) == "127.";
}

std::string logName(std::string_view s) {
  std::string out;
  // Keeps at most 64 bytes and turns control bytes and DEL into '?', so a name cannot start a new
  // log line.
  for (char c : s.substr(0, 64)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

// Uses short keys: t text, i image, e enabled, c columns, k children (recursive) and v vdid. v is
// written only when vdid is set.
std::string treeJson(const std::vector<tConsoleRow>& rows) {
  std::string out = "[";
  bool first = true;
  for (const auto& r : rows) {
    if (!first) out += ',';
    first = false;
    out += "{\"t\":" + jsonString(r.text) + ",\"i\":" + std::to_string(r.image) +
           ",\"e\":" + (r.enabled ? "true" : "false") + ",\"c\":[";
    for (size_t i = 0; i < r.cols.size(); ++i) {
      if (i) out += ',';
      out += jsonString(r.cols[i]);
    }
    out += "],\"k\":" + treeJson(r.children);
    if (!r.vdid.empty()) out += ",\"v\":" + jsonString(r.vdid);
    out += "}";
  }
  out += "]";
  return out;
}

// Takes the first line whose first field is exactly "cpu", the aggregate and not "cpu0". Up to 8
// counters are summed into total, and busy leaves out idle (4) and iowait (5). "cpu 10 0 5 80 5"
// gives total 100 and busy 15. Fewer than five fields or a non-number gives nullopt.
std::optional<tCpuTimes> parseProcStat(std::string_view text) {
  std::optional<tCpuTimes> res;
  eachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.empty() || f[0] != "cpu") return true;
    if (f.size() < 5) return false;
    tCpuTimes t;
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {  // user nice system idle iowait irq softirq steal
      auto v = number<uint64_t>(f[i]);
      if (!v) return false;
      t.total += *v;
      if (i != 4 && i != 5) t.busy += *v;  // idle and iowait are not busy
    }
    res = t;
    return false;
  });
  return res;
}

// The used share is (total - available) * 100 / total, truncated. MemTotal 8000000 with
// MemAvailable 2000000 gives 75. A missing or inconsistent value gives nullopt.
std::optional<uint16_t> parseMemLoad(std::string_view text) {
  std::optional<uint64_t> total, avail;
  eachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() >= 2 && f[0] == "MemTotal:") total = number<uint64_t>(f[1]);
    if (f.size() >= 2 && f[0] == "MemAvailable:") avail = number<uint64_t>(f[1]);
    return true;
  });
  if (!total || !avail || *total == 0 || *avail > *total) return std::nullopt;
  return static_cast<uint16_t>((*total - *avail) * 100 / *total);
}

std::vector<tNetBytes> parseNetDev(std::string_view text) {
  std::vector<tNetBytes> out;
  eachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;  // the two header lines
    std::string_view name = trim(line.substr(0, colon));
    if (name.empty() || name == "lo") return true;
    // After the colon, field 0 is received bytes and field 8 is transmitted bytes.
    auto f = fields(line.substr(colon + 1));
    if (f.size() < 9) return true;
    auto rx = number<uint64_t>(f[0]);
    auto tx = number<uint64_t>(f[8]);
    if (!rx || !tx) return true;
    out.push_back({std::string(name.substr(0, 64)), *rx, *tx});
    // Parsing stops after the second non-loopback interface is stored.
    return out.size() < 2;
  });
  return out;
}

void tStatusRates::sample(std::optional<tCpuTimes> cpu, std::optional<uint16_t> mem, const std::vector<tNetBytes>& net,
                          double seconds) {
  // Memory is taken directly and capped at 100.
  if (mem) fstatus.fMen = std::min<uint16_t>(*mem, 100);
  if (cpu) {
    // CPU load is the busy share of the time since the previous snapshot, so the first call only
    // stores a baseline. If the counters did not advance, the old value is kept. Example: busy 100
    // to 150 and total 1000 to 1200 gives 50/200, which is 25.
    if (fcpu && cpu->total > fcpu->total && cpu->busy >= fcpu->busy) {
      const double pct = 100.0 * double(cpu->busy - fcpu->busy) / double(cpu->total - fcpu->total);
      fstatus.fCpu = static_cast<uint16_t>(std::clamp(pct, 0.0, 100.0));  // truncated
    }
    fcpu = cpu;
  }
  // Each interface is matched by name with the previous snapshot, and a counter that went down is
  // left out. The summed rates are in KiB per second: 2048000 bytes in 2 s is 1000. They are
  // capped to fit uint32_t.
  if (seconds > 0 && !fnet.empty()) {
    double rx = 0, tx = 0;
    for (const auto& n : net)
      for (const auto& o : fnet)
        if (o.name == n.name) {
          if (n.rx >= o.rx) rx += double(n.rx - o.rx) / seconds;
          if (n.tx >= o.tx) tx += double(n.tx - o.tx) / seconds;
        }
    fstatus.fnatint = static_cast<uint32_t>(std::min(rx / 1024.0, 4.0e9));
    fstatus.fnatOut = static_cast<uint32_t>(std::min(tx / 1024.0, 4.0e9));
  }
  // The snapshot is stored even when seconds is not positive, so the next call has a baseline.
  fnet = net;
}

namespace {
// Gives the text form of a Prometheus value: NaN, +Inf or -Inf, integers without decimals, and
// otherwise the shortest %g form of 6 to 17 digits that strtod reads back unchanged.
std::string metricNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  // The shortest form that reads back as the same number (bucket bounds
  // such as 0.005 stay short).
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// Writes "name{labels} value\n"; labels must already be in key="value" form.
void writeSample(std::string& out, std::string_view name, std::string_view labels, double v) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += metricNumber(v);
  out += '\n';
}

// Bounds are paired with cumulative counts up to the shorter list. The +Inf bucket uses the total
// count, followed by _sum and _count. Extra labels come before le, joined by a comma.
void writeHistogram(std::string& out, const std::string& name, const tHistogramSample& h) {
  const std::string sep = h.labels.empty() ? "" : h.labels + ",";
  for (size_t i = 0; i < h.bounds.size() && i < h.cumulative.size(); ++i)
    writeSample(out, name + "_bucket", sep + "le=\"" + metricNumber(h.bounds[i]) + "\"", double(h.cumulative[i]));
  writeSample(out, name + "_bucket", sep + "le=\"+Inf\"", double(h.count));
  writeSample(out, name + "_sum", h.labels, h.sum);
  writeSample(out, name + "_count", h.labels, double(h.count));
}
}  // namespace

// order holds pointers into metrics, which therefore must not change during the call. HELP and
// TYPE come from the first metric with a given name.
std::string prometheusText(const std::vector<tMetric>& metrics) {
  std::string out;
  // One family per name, in the order of its first part; its samples from
  // every part that carries the name.
  std::vector<const std::string*> order;
  for (const auto& m : metrics)
    if (std::none_of(order.begin(), order.end(), [&](const std::string* n) { return *n == m.name; }))
      order.push_back(&m.name);
  for (const std::string* name : order) {
    bool head = false;
    for (const auto& m : metrics) {
      if (m.name != *name) continue;
      if (!head) {
        head = true;
        out += "# HELP " + m.name + " ";
        for (char c : m.help) {
          if (c == '\\')
            out += "\\\\";
          else if (c == '\n')
            out += "\\n";
          else
            out += c;
        }
        out += "\n# TYPE " + m.name + " " + m.type + "\n";
      }
      for (const auto& [labels, value] : m.samples) writeSample(out, m.name, labels, value);
      for (const auto& h : m.histograms) writeHistogram(out, m.name, h);
    }
  }
  return out;
}

// There is no delay for an unknown key, for one idle longer than kWindow, or below kFree failures.
// Beyond that, each extra failure doubles a 1 s delay, up to 6 doublings and kMaxDelay, counted
// from the last event. Two failures past kFree give 4 s after last.
tLoginThrottle::tClock::duration tLoginThrottle::wait(const std::string& address, tClock::time_point now) const {
  auto it = fmap.find(address);
  if (it == fmap.end() || now - it->second.last > kWindow || it->second.failures < kFree) return {};
  const int extra = std::min(it->second.failures - kFree, 6);
  const tClock::duration delay = std::min<tClock::duration>(std::chrono::seconds(1) * (1 << extra), kMaxDelay);
  const auto until = it->second.last + delay;
  return until > now ? until - now : tClock::duration{};
}

// Counts the attempt as a failure before its outcome is known. When the table is full, the least
// recently active key is evicted first. A key idle beyond kWindow restarts from zero.
void tLoginThrottle::attempt(const std::string& address, tClock::time_point now) {
  auto it = fmap.find(address);
  if (it == fmap.end()) {
    if (fmap.size() >= kMaxAddresses) {
      auto oldest = std::min_element(fmap.begin(), fmap.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      fmap.erase(oldest);
    }
    it = fmap.emplace(address, tEntry{}).first;
  } else if (now - it->second.last > kWindow) {
    it->second.failures = 0;
  }
  ++it->second.failures;
  it->second.last = now;
}

void tLoginThrottle::failed(const std::string& address, tClock::time_point now) {
  auto it = fmap.find(address);
  // Only moves last forward so that the delay starts when the attempt finished; the failure was
  // already counted by attempt.
  if (it == fmap.end()) return attempt(address, now);  // forgotten meanwhile: count it again
  it->second.last = std::max(it->second.last, now);
}

int tLoginThrottle::attempts(const std::string& address, tClock::time_point now) const {
  auto it = fmap.find(address);
  // An entry idle beyond kWindow reports 0 even though it is still stored.
  return it == fmap.end() || now - it->second.last > kWindow ? 0 : it->second.failures;
}

// Clears the key's failures and records the success time. When fgood is full, the entry with the
// oldest success is evicted for a new key.
void tLoginThrottle::succeeded(const std::string& address, tClock::time_point now) {
  fmap.erase(address);
  if (!fgood.count(address) && fgood.size() >= kMaxAddresses)
    fgood.erase(
        std::min_element(fgood.begin(), fgood.end(), [](const auto& a, const auto& b) { return a.second < b.second; }));
  fgood[address] = now;
}

bool tLoginThrottle::trusted(const std::string& address, tClock::time_point now) const {
  auto it = fgood.find(address);
  // A key counts as trusted for kTrust after its last success.
  return it != fgood.end() && now - it->second <= kTrust;
}

// IPv4 and unparsable strings are returned as given, and IPv4-mapped IPv6 becomes dotted IPv4.
// Other IPv6 addresses are reduced to their /64 prefix, so "2001:db8::1" and "2001:db8::2" share
// the key "2001:db8::/64".
std::string loginKey(const std::string& address) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(address, ec);
  if (ec || a.is_v4()) return address;
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto b = v6.to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return boost::asio::ip::address_v6(b).to_string() + "/64";
}

bool validIpv4(std::string_view ip) {
  int parts = 0;
  while (true) {
    const size_t dot = ip.find('.');
    const std::string_view p = ip.substr(0, dot);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), isDigit) || (p.size() > 1 && p[0] == '0'))
      return false;
    unsigned v = 0;
    std::from_chars(p.data(), p.data() + p.size(), v);
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    ip.remove_prefix(dot + 1);
  }
  return parts == 4;
}

namespace {
// Valid UTF-8 without control characters, at most max bytes.
bool fieldOk(std::string_view s, size_t max) {
  if (s.size() > max) return false;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8Len(s, i);
    if (n == 0) return false;
    const auto c = static_cast<unsigned char>(s[i]);
    if (n == 1 && (c < 0x20 || c == 0x7f)) return false;
    i += n;
  }
  return true;
}
}  // namespace

// Checks the fields in order (ip, port, name, user, pass, type) and returns the first failing
// field's message, or "" on success. node is reset first, so after a failure it may be partly
// filled. The port must be all digits from 1 to 65535, so "+80" and "80a" fail. An empty name
// becomes the IP. The password goes to pass, not into node.
std::string parseNodeForm(const std::map<std::string, std::string>& form, tWebNode& node, std::string& pass) {
  auto get = [&](const char* k) -> std::string {
    auto it = form.find(k);
    return it == form.end() ? std::string() : it->second;
  };
  node = {};
  node.ip = std::string(trim(get("ip")));
  if (!validIpv4(node.ip)) return "IP地址不正确(只支持IPv4)。";
  const std::string port(trim(get("port")));
  unsigned long p = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
    return "端口不正确(1-65535)。";
  node.port = static_cast<uint32_t>(p);
  node.name = std::string(trim(get("name")));
  if (!fieldOk(node.name, kNodeNameMax)) return "名称过长或含有非法字符。";
  if (node.name.empty()) node.name = node.ip;
  node.user = get("user");
  if (!fieldOk(node.user, kNodeUserMax)) return "用户名过长或含有非法字符。";
  pass = get("pass");
  if (!fieldOk(pass, kNodePassMax)) return "密码过长或含有非法字符。";
  const std::string type = get("type");
  if (type != "0" && type != "1") return "服务器类型不正确。";
  node.type = type == "1" ? 1 : 0;
  return {};
}

// Produces {"nodes":[...]}; state is written only when it is non-empty.
std::string nodesJson(const std::vector<tWebNode>& nodes) {
  std::string j = "{\"nodes\":[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    if (i) j += ',';
    j += "{\"name\":" + jsonString(n.name) + ",\"ip\":" + jsonString(n.ip) + ",\"port\":" + std::to_string(n.port) +
         ",\"user\":" + jsonString(n.user) + ",\"type\":" + std::to_string(n.type) + ",\"guid\":" + jsonString(n.guid) +
         (n.state.empty() ? "" : ",\"state\":" + jsonString(n.state)) + "}";
  }
  return j + "]}";
}

}  // namespace dozivo::web
