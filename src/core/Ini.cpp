#include "core/Ini.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "core/Gbk.h"
#include "core/VDHelpers.h"

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool validUtf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Accepts [+-]digits only.
bool parseDecimal(const std::string& v, int& out) {
  std::string t = trim(v);
  if (t.empty()) return false;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size() || t.size() - i > 9) return false;
  for (size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
  out = std::stoi(t);
  return true;
}

}  // namespace

bool tIniFile::load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    fdata.clear();
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  if (!validUtf8(text)) text = gbkToUtf8(text);
  loadText(text);
  return true;
}

void tIniFile::loadText(const std::string& text) {
  fdata.clear();
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      auto close = t.find(']');
      section = lower(trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
      continue;
    }
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = lower(trim(t.substr(0, eq)));
    std::string val = trim(t.substr(eq + 1));
    if (val.size() >= 2 && ((val.front() == '"' && val.back() == '"') || (val.front() == '\'' && val.back() == '\'')))
      val = val.substr(1, val.size() - 2);
    fdata[section].emplace(key, val);  // first occurrence wins
  }
}

std::optional<std::string> tIniFile::value(const std::string& section, const std::string& key) const {
  auto s = fdata.find(lower(section));
  if (s == fdata.end()) return std::nullopt;
  auto k = s->second.find(lower(key));
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

std::string tIniFile::readString(const std::string& section, const std::string& key, const std::string& def) const {
  auto v = value(section, key);
  return v ? *v : def;
}

int tIniFile::readInteger(const std::string& section, const std::string& key, int def) const {
  auto v = value(section, key);
  if (!v) return def;
  std::string t = trim(*v);
  if (t.empty()) return def;
  // Decimal or hexadecimal ($ or 0x), anything else gives the default.
  int d = 0;
  if (parseDecimal(t, d)) return d;
  if ((t.size() > 1 && t[0] == '$') || (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))) {
    try {
      size_t pos = 0;
      long x = std::stol(t.substr(t[0] == '$' ? 1 : 2), &pos, 16);
      if (pos == t.size() - (t[0] == '$' ? 1 : 2)) return static_cast<int>(x);
    } catch (...) {
    }
  }
  return def;
}

std::string readInstanceName(const tIniFile& ini) { return ini.readString("Dozivo", "name", "Corvane"); }

tIniConfig readDozivoIni(const tIniFile& ini) {
  const std::string S = "Dozivo";
  tIniConfig c;
  c.name = readInstanceName(ini);
  c.Localip = ini.readString(S, "Localip", "");
  if (!ini.value(S, "Localip")) c.Localip = gethostip();
  c.nCpuThread = ini.readInteger(S, "nCpuThread", GetNoOfProcessors());
  c.SipserverIP.clear();
  std::string sips = ini.readString(S, "SipserverIP", "");
  if (!sips.empty()) c.SipserverIP = SplitString(sips, "|");
  c.Clientsipid = ini.readString(S, "Clientsipid", "");
  c.pushstream = static_cast<uint8_t>(ini.readInteger(S, "pushstream", 0));
  c.MuiThreadSend = static_cast<uint8_t>(ini.readInteger(S, "MuiThreadSend", 0));
  c.hascell = static_cast<uint8_t>(ini.readInteger(S, "hascell", 1));
  c.DLPControlIP = ini.readString(S, "DLPControlIP", "");
  c.DLPControlPort = ini.readString(S, "DLPControlPort", "");
  c.MSIP = ini.readString(S, "MSIP", "");
  c.MSPort = ini.readString(S, "MSPort", "");

  auto decimalKey = [&](const char* key, const char* def, bool emptyIsZero) {
    std::string v = ini.readString(S, key, def);
    if (emptyIsZero && trim(v).empty()) return 0;
    int out = 0;
    if (!parseDecimal(v, out))
      throw tIniError(std::string("Dozivo.ini: ") + key + " = \"" + v + "\" is not a decimal integer");
    return out;
  };
  c.ListenPort = decimalKey("ListenPort", "6000", true);
  c.PIX_X = decimalKey("PIX_X", "1920", false);
  c.PIX_Y = decimalKey("PIX_Y", "1080", false);
  c.WaitSeconds = std::max(1, ini.readInteger(S, "WaitSeconds", 60));
  c.ConnectRetrySeconds = std::max(1, ini.readInteger(S, "ConnectRetrySeconds", 60));
  // Out-of-range values fall back to the defaults: the local UDP ports of
  // the last slot must stay below 65536.
  c.RtspTcpPort = ini.readInteger(S, "RtspTcpPort", 8554);
  if (c.RtspTcpPort < 0 || c.RtspTcpPort > 65535) c.RtspTcpPort = 8554;
  c.RtspTcpAlways = ini.readInteger(S, "RtspTcpAlways", 1);
  c.RtspTcpSlots = ini.readInteger(S, "RtspTcpSlots", 1000);
  if (c.RtspTcpSlots < 1 || c.RtspTcpSlots > 1000) c.RtspTcpSlots = 1000;
  c.RtspUdpPortBase = ini.readInteger(S, "RtspUdpPortBase", 45000);
  if (c.RtspUdpPortBase < 1024 || c.RtspUdpPortBase + 2 * c.RtspTcpSlots > 65535) c.RtspUdpPortBase = 45000;
  c.RtspIdleSeconds = ini.readInteger(S, "RtspIdleSeconds", 20);
  if (c.RtspIdleSeconds < 1 || c.RtspIdleSeconds > 3600) c.RtspIdleSeconds = 20;

  auto ams = SplitString(ini.readString(S, "AMSIP", ""), "|");
  if (ams.size() >= 2) {
    c.AMSIP = ams[0];
    c.AMSIPMap = ams[1];
  }
  auto amp = SplitString(ini.readString(S, "AMSPort", ""), "|");
  if (amp.size() >= 2) {
    c.AMSPort = amp[0];
    c.AMSPortMap = amp[1];
  }
  c.DefaultPassword = ini.readString(S, "DefaultPassword", "");
  c.RequireLogin = ini.readInteger(S, "RequireLogin", 1);
  c.PhoneLogin = ini.readInteger(S, "PhoneLogin", 0);
  c.RelayTimeout = std::clamp(ini.readInteger(S, "RelayTimeout", 30), 1, 3600);
  c.PtzRelayTimeout = std::clamp(ini.readInteger(S, "PtzRelayTimeout", 10), 1, 3600);
  return c;
}
