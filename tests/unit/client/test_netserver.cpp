// Client service decisions that need no sockets: which map names are served
// (the rights of commands: tests/unit/core/test_commandtable.cpp).
#include <gtest/gtest.h>

#include <fstream>

#include "client/NetServer.h"
#include "core/Gbk.h"
#include "core/wire/Command.h"

namespace fs = std::filesystem;

TEST(NetServer, MapNames) {
  auto name = [](std::string s) {
    std::string u;
    return checkMapName(reinterpret_cast<const uint8_t*>(s.data()), s.size(), u) ? u : std::string("<refused>");
  };
  EXPECT_EQ(name("floor1"), "floor1");
  EXPECT_EQ(name(utf8ToGbk("楼层二")), "楼层二");
  EXPECT_EQ(name(std::string("abc\0../x", 8)), "abc");  // ends at the first NUL
  for (const std::string& bad : std::vector<std::string>{"", "..", "../x", "a/b", "a\\b", ".hidden", "a..b", "tab\tx",
                                                         "c:x", std::string("\x81", 1), std::string(1, '\0')})
    EXPECT_EQ(name(bad), "<refused>") << bad;
  // Cut at 50 bytes.
  EXPECT_EQ(name(std::string(60, 'a')).size(), 50u);
}

TEST(NetServer, MapFilesStayInTheirFolder) {
  const fs::path root = fs::temp_directory_path() / ("dz-maps-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "DozivoToPu");
  std::ofstream(root / "DozivoToPu" / "a.jpg") << "x";
  std::ofstream(root / "secret.dat") << "s";
  fs::create_symlink(root / "secret.dat", root / "DozivoToPu" / "l.dat");
  fs::create_directories(root / "DozivoToPu" / "d.jpg");
  const fs::path dir = root / "DozivoToPu";
  auto get = [&](uint8_t sub, const std::string& n) {
    return resolveMapFile(dir, sub, reinterpret_cast<const uint8_t*>(n.data()), n.size());
  };
  EXPECT_TRUE(get(0, "a"));
  EXPECT_FALSE(get(1, "a"));  // a.pf does not exist
  EXPECT_FALSE(get(2, "l"));  // leads out of the folder
  EXPECT_FALSE(get(0, "d"));  // not a regular file
  EXPECT_FALSE(get(3, "a"));
  EXPECT_FALSE(get(5, "a"));
  fs::remove_all(root);
}
