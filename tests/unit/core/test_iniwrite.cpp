// One key of Dozivo.ini changed in place: the line the reader takes gets
// the value, every other line and comment stays, and what the reader then
// finds is the new value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/Ini.h"
#include "core/IniWrite.h"

namespace {

struct Case {
  const char* what;
  std::string before, after;
};

TEST(IniWrite, SetsTheKeyTheReaderTakesAndKeepsTheRest) {
  const Case cases[] = {
      {"the first occurrence is replaced, comments and other keys stay",
       "; operator notes\r\n[Dozivo]\r\nname=Main\r\nHasCell = 1\r\nhascell=5\r\n",
       "; operator notes\r\n[Dozivo]\r\nname=Main\r\nHasCell=8\r\nhascell=5\r\n"},
      {"a key of another section is not the key", "[Other]\nhascell=1\n[Dozivo]\nname=Main\n",
       "[Other]\nhascell=1\n[Dozivo]\nname=Main\nhascell=8\n"},
      {"a missing key goes after the section's last line, before the next section",
       "[Dozivo]\r\nname=Main\r\n\r\n[Other]\r\nx=1\r\n",
       "[Dozivo]\r\nname=Main\r\nhascell=8\r\n\r\n[Other]\r\nx=1\r\n"},
      {"a missing section is added", "[Other]\nx=1\n", "[Other]\nx=1\n\n[Dozivo]\nhascell=8\n"},
      {"an empty file", "", "[Dozivo]\r\nhascell=8\r\n"},
      {"a commented-out key stays a comment", "[Dozivo]\n;hascell=1\n", "[Dozivo]\nhascell=8\n;hascell=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = setIniKeyText(c.before, "Dozivo", "hascell", "8");
    EXPECT_EQ(out, c.after);
    tIniFile ini;
    ini.loadText(out);
    EXPECT_EQ(ini.readString("Dozivo", "hascell", ""), "8");
  }
}

TEST(IniWrite, TheFileIsReplacedWhole) {
  char dir[] = "/tmp/dziniXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/Dozivo.ini";
  std::ofstream(path, std::ios::binary) << "[Dozivo]\r\nClientsipid=1\r\n";
  std::string why;
  ASSERT_TRUE(writeIniKey(path, "Dozivo", "hascell", "8", &why)) << why;
  std::stringstream ss;
  ss << std::ifstream(path, std::ios::binary).rdbuf();
  EXPECT_EQ(ss.str(), "[Dozivo]\r\nClientsipid=1\r\nhascell=8\r\n");
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);  // no temporary left
  // A directory that cannot be written: refused, the old file untouched.
  EXPECT_FALSE(writeIniKey(std::string(dir) + "/missing/Dozivo.ini", "Dozivo", "hascell", "1", &why));
  EXPECT_FALSE(why.empty());
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
