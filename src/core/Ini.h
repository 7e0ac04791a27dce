// A small INI reader with the lookup rules operators know from Windows:
// sections and keys are case-insensitive, the first occurrence of a key
// wins, ';' and '#' start comment lines. Values are returned as UTF-8
// (a file saved in GBK is converted).
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

// The reader's rules for names and values, for the writer too: names
// compare lower-case, values and names are trimmed of white space.
std::string iniLower(std::string s);
std::string iniTrim(const std::string& s);

class tIniFile {
 public:
  // A missing or unreadable file behaves as an empty one.
  bool load(const std::string& path);
  void loadText(const std::string& text);

  std::optional<std::string> value(const std::string& section, const std::string& key) const;
  std::string readString(const std::string& section, const std::string& key, const std::string& def) const;
  // Non-numeric values give the default.
  int readInteger(const std::string& section, const std::string& key, int def) const;

 private:
  std::map<std::string, std::map<std::string, std::string>> fdata;  // lower-case names
};

// A value of Dozivo.ini that the process cannot start with (core/Config.h).
struct tIniError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// [+-]digits only (at most nine), surrounding blanks ignored.
bool parseIniDecimal(const std::string& v, int& out);

// Only the instance name (read by the program entry before anything else).
std::string readInstanceName(const tIniFile& ini);
