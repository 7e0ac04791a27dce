#include "core/Config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <type_traits>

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

// Fills a block from the file. A missing key keeps the member's default.
class tIniReader {
 public:
  explicit tIniReader(const tIniFile& ini) : fini(ini) {}

  void text(const char* key, std::string& v) {
    if (auto s = fini.value(kSection, key)) v = *s;
  }
  void secret(const char* key, std::string& v) { text(key, v); }
  void list(const char* key, std::vector<std::string>& v) {
    auto s = fini.value(kSection, key);
    if (s && !s->empty()) v = SplitString(*s, "|");
  }
  // "a|b": taken only when the value splits into at least two parts.
  void pair(const char* key, std::string& a, std::string& b) {
    auto parts = SplitString(fini.readString(kSection, key, ""), "|");
    if (parts.size() >= 2) {
      a = parts[0];
      b = parts[1];
    }
  }
  void integer(const char* key, int& v, int lo, int hi, tBadValue bad) {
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
  void flag(const char* key, bool& v) {
    int x = v ? 1 : 0;
    integer(key, x, INT32_MIN + 1, INT32_MAX, tBadValue::Default);
    v = x != 0;
  }
  void byte(const char* key, uint8_t& v) {
    int x = v;
    integer(key, x, INT32_MIN + 1, INT32_MAX, tBadValue::Default);
    v = static_cast<uint8_t>(x);  // kept as one byte
  }
  // A strict decimal text within lo..hi: anything else stops the start.
  void decimal(const char* key, int& v, bool emptyIsZero, int lo = INT32_MIN, int hi = INT32_MAX) {
    auto s = fini.value(kSection, key);
    if (!s) return;
    if (emptyIsZero && s->find_first_not_of(" \t") == std::string::npos) {
      v = 0;
      return;
    }
    if (!parseIniDecimal(*s, v)) fail(key, "is not a decimal integer");
    if (v < lo || v > hi) fail(key, "is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
  }
  // A port kept as text: empty (not used) or a decimal 0..65535.
  void port(const char* key, std::string& v) {
    text(key, v);
    if (!isPortText(v)) fail(key, "is not a port (0 to 65535)");
  }
  // "port|published port", both checked like port.
  void portPair(const char* key, std::string& a, std::string& b) {
    for (const std::string& part : SplitString(fini.readString(kSection, key, ""), "|"))
      if (!isPortText(part)) fail(key, "is not a port (0 to 65535)");
    pair(key, a, b);
  }
  // A local IPv4 address to bind; empty: every address.
  void address(const char* key, std::string& v) {
    auto s = fini.value(kSection, key);
    if (!s) return;
    const size_t b = s->find_first_not_of(" \t"), e = s->find_last_not_of(" \t");
    const std::string t = b == std::string::npos ? std::string() : s->substr(b, e - b + 1);
    in_addr a{};
    if (!t.empty() && ::inet_pton(AF_INET, t.c_str(), &a) != 1) fail(key, "is not an IPv4 address");
    v = t;
  }

 private:
  [[noreturn]] void fail(const char* key, const std::string& why) const {
    throw tIniError(std::string("Dozivo.ini: ") + key + " = \"" + fini.readString(kSection, key, "") + "\" " + why);
  }
  const tIniFile& fini;
};

// Writes a block as Dozivo.ini lines.
class tIniPrinter {
 public:
  std::string out;

  void text(const char* key, const std::string& v) { line(key, v); }
  void secret(const char* key, const std::string& v) { line(key, v.empty() ? "" : "********"); }
  void list(const char* key, const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "|" : "") + v[i];
    line(key, s);
  }
  void pair(const char* key, const std::string& a, const std::string& b) {
    line(key, a.empty() && b.empty() ? "" : a + "|" + b);
  }
  void integer(const char* key, int v, int, int, tBadValue) { line(key, std::to_string(v)); }
  void flag(const char* key, bool v) { line(key, v ? "1" : "0"); }
  void byte(const char* key, uint8_t v) { line(key, std::to_string(v)); }
  void decimal(const char* key, int v, bool, int = 0, int = 0) { line(key, std::to_string(v)); }
  void port(const char* key, const std::string& v) { line(key, v); }
  void portPair(const char* key, const std::string& a, const std::string& b) { pair(key, a, b); }
  void address(const char* key, const std::string& v) { line(key, v); }

 private:
  void line(const char* key, const std::string& v) {
    out += key;
    out += '=';
    out += v;
    out += '\n';
  }
};

}  // namespace

void tRtspConfig::check() {
  if (RtspUdpPortBase + 2 * RtspTcpSlots > 65535)
    throw tIniError("Dozivo.ini: RtspUdpPortBase = " + std::to_string(RtspUdpPortBase) + " with " +
                    std::to_string(RtspTcpSlots) + " slots puts local ports past 65535");
}

tConfig readConfig(const tIniFile& ini) {
  tConfig c;
  c.app.Localip = gethostip();
  c.app.nCpuThread = GetNoOfProcessors();
  tIniReader r(ini);
  c.blocks([&](auto& block) {
    block.keys(r);
    if constexpr (requires { block.check(); }) block.check();
  });
  return c;
}

std::string printConfig(const tConfig& cfg) {
  tConfig c = cfg;  // keys() takes its members by reference
  tIniPrinter p;
  p.out = "[Dozivo]\n";
  c.blocks([&](auto& block) {
    p.out += std::string("; ") + std::remove_reference_t<decltype(block)>::kTitle + "\n";
    block.keys(p);
  });
  return p.out;
}
