/*
 * Parses INI text into a map from lower-cased section names to maps of lower-cased key names to
 * trimmed values, and answers lookups against it. load reads the whole file as bytes, drops a
 * UTF-8 byte order mark, converts the text from GBK when it is not valid UTF-8, and hands it to
 * loadText. value lower-cases the names it is given so they match the stored form. readString and
 * readInteger build on value and return the caller's default when the key is absent.
 */
#include "core/Ini.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "core/Gbk.h"
#include "core/VDHelpers.h"

std::string iniLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string iniTrim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

namespace {

bool validUtf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A byte that starts no sequence (a continuation byte 0x80-0xBF, or 0xF8 and above) gives 0
    // and fails the check; for example "\xC3\xA9" is one two-byte sequence.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

// Accepts [+-]digits only, at most nine of them.
bool parseIniDecimal(const std::string& v, int& out) {
  std::string t = iniTrim(v);
  if (t.empty()) return false;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  // A lone sign gives i == size and fails. Nine digits give at most 999999999, so std::stoi cannot
  // throw out_of_range.
  if (i == t.size() || t.size() - i > 9) return false;
  for (size_t k = i; k < t.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
  out = std::stoi(t);
  return true;
}

bool tIniFile::load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    // The object then behaves as an empty file, but the caller still sees false.
    fdata.clear();
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  // Without this, the first line would begin with the three mark bytes and a [section] header on
  // it would not be recognised.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  // Pure ASCII passes as UTF-8 and is kept as is.
  if (!validUtf8(text)) text = gbkToUtf8(text);
  loadText(text);
  return true;
}

void tIniFile::loadText(const std::string& text) {
  fdata.clear();
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    // getline splits on '\n' only, so CRLF files leave a '\r' that would otherwise stay in names
    // and values.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = iniTrim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      auto close = t.find(']');
      // A header without ']' takes the rest of the line as its name, so "[Main" gives "main"; text
      // after ']' is ignored.
      section = iniLower(iniTrim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
      continue;
    }
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = iniLower(iniTrim(t.substr(0, eq)));
    std::string val = iniTrim(t.substr(eq + 1));
    // Only one matching pair of quotes is removed; a value such as "abc keeps its single quote.
    if (val.size() >= 2 && ((val.front() == '"' && val.back() == '"') || (val.front() == '\'' && val.back() == '\'')))
      val = val.substr(1, val.size() - 2);
    fdata[section].emplace(key, val);  // first occurrence wins
  }
}

std::optional<std::string> tIniFile::value(const std::string& section, const std::string& key) const {
  auto s = fdata.find(iniLower(section));
  if (s == fdata.end()) return std::nullopt;
  auto k = s->second.find(iniLower(key));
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
  std::string t = iniTrim(*v);
  if (t.empty()) return def;
  // Decimal or hexadecimal ($ or 0x), anything else gives the default.
  int d = 0;
  // Decimal is tried first, so "0x10" fails here on the 'x' and goes on to the hex branch.
  if (parseIniDecimal(t, d)) return d;
  // "$1F" and "0x1F" both give 31. The pos check rejects trailing junk: "0x1G" parses only "1",
  // pos 1 differs from 2, and the default is returned. stol's exceptions for empty or out-of-range
  // digits also end in the default.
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

std::string readInstanceName(const tIniFile& ini) {
  return ini.readString("Dozivo", "name", "Corvane");
}
