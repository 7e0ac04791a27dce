// Client service decisions that need no sockets: which right governs a
// command, and which map names are served.
#include <gtest/gtest.h>

#include <fstream>

#include "client/NetServer.h"
#include "core/Gbk.h"

namespace fs = std::filesystem;

TEST(NetServer, RightsOfCommands) {
  struct Case {
    uint8_t type, sub;
    int block, right;  // -1: no right needed
  };
  const Case cases[] = {
      {DVM_Ptz, 1, 1, 8},           {DVM_PtzStop, 0, 1, 8},         {DVM_SetImageParam, 0, 1, 9},
      {DVM_GetImageParam, 0, 1, 9}, {DVM_RemoteCtrl, 1, 1, 6},      {DVM_RemoteCtrl, 2, 1, 6},
      {DVM_RemoteCtrl, 3, 1, 7},    {DVM_RemoteCtrl, 17, 2, 4},     {DVM_RemoteCtrl, 21, -1, -1},
      {DVM_RemoteParamDevSet, 1, 1, 3}, {DVM_RemoteParamDevASALL, 0, 1, 3}, {DVM_RemoteParamDev, 1, -1, -1},
      {DVM_RemoteParamDevSensor, 3, -1, -1}, {DVM_RemoteParamDevSensor, 1, 2, 3}, {DVM_VedioOut, 0, 1, 10},
      {DVM_PlayHis, 0, 1, 11},      {DVM_PlayQry, 0, 1, 11},        {DVM_Playpoint, 0, 1, 11},
      {DVM_NatCode, 1, -1, -1},     {DVM_NatCode, 4, 4, 1},         {DVM_TVSences, 177, -1, -1},
      {DVM_TVSences, 180, 4, 1},    {DVM_DVLoadNvs, 0, -1, -1},     {DVM_RemoteLog, 0, -1, -1},
  };
  for (const Case& c : cases) {
    tRemoteCtrl r{};
    r.ftype = c.type;
    r.fsubtype = c.sub;
    auto need = requiredRight(r);
    if (c.block < 0) {
      EXPECT_FALSE(need) << int(c.type) << "/" << int(c.sub);
    } else {
      ASSERT_TRUE(need) << int(c.type) << "/" << int(c.sub);
      EXPECT_EQ(*need, std::make_pair(c.block, c.right)) << int(c.type) << "/" << int(c.sub);
    }
  }
  tRightsText t;
  t.fill('0');
  t[1 * 20 + 8] = '1';
  EXPECT_TRUE(hasRight(t, 1, 8));
  EXPECT_FALSE(hasRight(t, 1, 9));
  EXPECT_FALSE(hasRight(t, 20, 0));
}

TEST(NetServer, MapNames) {
  auto name = [](std::string s) {
    std::string u;
    return checkMapName(reinterpret_cast<const uint8_t*>(s.data()), s.size(), u) ? u : std::string("<refused>");
  };
  EXPECT_EQ(name("floor1"), "floor1");
  EXPECT_EQ(name(utf8ToGbk("楼层二")), "楼层二");
  EXPECT_EQ(name(std::string("abc\0../x", 8)), "abc");  // ends at the first NUL
  for (const std::string& bad : std::vector<std::string>{"", "..", "../x", "a/b", "a\\b", ".hidden", "a..b", "tab\tx", "c:x",
                          std::string("\x81", 1), std::string(1, '\0')})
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
