#include "core/Config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/AppBase.h"
#include "core/Ini.h"
#include "core/VDHelpers.h"

namespace {

constexpr const char* kSection = "Dozivo";

bool isPortText(const std::string& v) {
  if (v.find_first_not_of(" \t") == std::string::npos) return true;
  int n = 0;
  return parseIniDecimal(v, n) && n >= 0 && n <= 65535;
}

}  // namespace

void tIniReader::text(const char* key, std::string& v) {
  if (auto s = fini.value(kSection, key)) v = *s;
}
void tIniReader::secret(const char* key, std::string& v) {
  text(key, v);
}
void tIniReader::list(const char* key, std::vector<std::string>& v) {
  auto s = fini.value(kSection, key);
  if (s && !s->empty()) v = SplitString(*s, "|");
}
void tIniReader::pair(const char* key, std::string& a, std::string& b) {
  auto parts = SplitString(fini.readString(kSection, key, ""), "|");
  if (parts.size() >= 2) {
    a = parts[0];
    b = parts[1];
  }
}
void tIniReader::integer(const char* key, int& v, int lo, int hi, tBadValue bad) {
  if (!fini.value(kSection, key)) return;
  constexpr int kNotANumber = INT32_MIN;
  const int x = fini.readInteger(kSection, key, kNotANumber);
  if (x == kNotANumber) {
    if (bad == tBadValue::Exit) fail(key, "is not a number");
    return;
  }
  if (x >= lo && x <= hi) {
    v = x;
    return;
  }
  switch (bad) {
    case tBadValue::Default:
      return;
    case tBadValue::Clamp:
      v = std::clamp(x, lo, hi);
      return;
    case tBadValue::Exit:
      fail(key, "is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
  }
}
void tIniReader::flag(const char* key, bool& v) {
  int x = v ? 1 : 0;
  integer(key, x, INT32_MIN + 1, INT32_MAX, tBadValue::Default);
  v = x != 0;
}
void tIniReader::byte(const char* key, uint8_t& v) {
  int x = v;
  integer(key, x, INT32_MIN + 1, INT32_MAX, tBadValue::Default);
  v = static_cast<uint8_t>(x);  // kept as one byte
}
void tIniReader::decimal(const char* key, int& v, bool emptyIsZero, int lo, int hi) {
  auto s = fini.value(kSection, key);
  if (!s) return;
  if (emptyIsZero && s->find_first_not_of(" \t") == std::string::npos) {
    v = 0;
    return;
  }
  if (!parseIniDecimal(*s, v)) fail(key, "is not a decimal integer");
  if (v < lo || v > hi) fail(key, "is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
}
void tIniReader::port(const char* key, std::string& v) {
  text(key, v);
  if (!isPortText(v)) fail(key, "is not a port (0 to 65535)");
}
void tIniReader::portPair(const char* key, std::string& a, std::string& b) {
  for (const std::string& part : SplitString(fini.readString(kSection, key, ""), "|"))
    if (!isPortText(part)) fail(key, "is not a port (0 to 65535)");
  pair(key, a, b);
}
void tIniReader::address(const char* key, std::string& v) {
  auto s = fini.value(kSection, key);
  if (!s) return;
  const size_t b = s->find_first_not_of(" \t"), e = s->find_last_not_of(" \t");
  const std::string t = b == std::string::npos ? std::string() : s->substr(b, e - b + 1);
  in_addr a{};
  if (!t.empty() && ::inet_pton(AF_INET, t.c_str(), &a) != 1) fail(key, "is not an IPv4 address");
  v = t;
}
void tIniReader::fail(const char* key, const std::string& why) const {
  throw tIniError(std::string("Dozivo.ini: ") + key + " = \"" + fini.readString(kSection, key, "") + "\" " + why);
}

void tIniPrinter::list(const char* key, const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "|" : "") + v[i];
  line(key, s);
}
void tIniPrinter::line(const char* key, const std::string& v) {
  out += key;
  out += '=';
  out += v;
  out += '\n';
}

tConfig readConfig(const tIniFile& ini, const tConfigSchema& schema) {
  tConfig c;
  c.app.Localip = gethostip();
  c.app.nCpuThread = GetNoOfProcessors();
  tIniReader r(ini);
  c.app.keys(r);
  for (const tConfigBlockKind& k : schema) k.read(r, c);
  return c;
}

std::string printConfig(const tConfig& cfg, const tConfigSchema& schema) {
  tIniPrinter p;
  p.out = "[Dozivo]\n";
  p.out += std::string("; ") + tAppConfig::kTitle + "\n";
  tAppConfig app = cfg.app;  // keys() takes its members by reference
  app.keys(p);
  for (const tConfigBlockKind& k : schema) {
    p.out += std::string("; ") + k.title + "\n";
    k.print(p, cfg);
  }
  return p.out;
}

namespace {
// key -> value of a printConfig text, keys in order.
std::vector<std::pair<std::string, std::string>> printedKeys(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == ';' || line[0] == '[' || eq == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}
}  // namespace

std::vector<std::string> changedKeys(const std::string& running, const std::string& saved) {
  const auto before = printedKeys(running);
  const auto after = printedKeys(saved);
  const auto find = [](const auto& list, const std::string& k) -> const std::string* {
    for (const auto& [key, v] : list)
      if (key == k) return &v;
    return nullptr;
  };
  const auto change = [](const std::string& k, const std::string& from, const std::string& to) {
    std::string c = k;
    c.append(": ").append(from).append(" → ").append(to);
    return c;
  };
  std::vector<std::string> out;
  for (const auto& [k, v] : after) {
    const std::string* was = find(before, k);
    if (!was || *was != v) out.push_back(change(k, was ? *was : std::string(), v));
  }
  for (const auto& [k, v] : before)
    if (!find(after, k)) out.push_back(change(k, v, {}));
  return out;
}
