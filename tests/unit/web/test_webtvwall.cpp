// The TV-wall view's forms: each becomes exactly the command a station sends
// (sub-code, output, device and channel, scene record), bad forms are
// refused with the page's message, and each action needs its client
// command's right.
#include <gtest/gtest.h>

#include <cstring>

#include "core/CommandTable.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"
#include "web/WebTvWall.h"

using namespace dozivo::web;

namespace {
const std::string kDev = "00112233445566778899AABBCCDDEEFF";
const std::string kVdid = kDev + "000003";
}  // namespace

TEST(WebTvWall, FormsBecomeTheStationsCommands) {
  tRemoteCtrl c;
  std::vector<uint8_t> p;
  ASSERT_EQ(wallCommandOf("show", {{"out", "7"}, {"vdid", kVdid}}, c, p), "");
  EXPECT_EQ(c.ftype, DVM_NatCode);
  EXPECT_EQ(c.fsubtype, DVM_NatCodeScreenLinkSur);
  EXPECT_EQ(c.fdevtype, 7);
  EXPECT_EQ(selfGUIDToString(c.fguid), kDev);
  EXPECT_EQ(c.fport, 3);
  EXPECT_TRUE(p.empty());
  ASSERT_EQ(wallCommandOf("clear", {{"out", "-1"}}, c, p), "");
  EXPECT_EQ(c.fsubtype, DVM_NatCodeScreenLinkSurClearAll);
  ASSERT_EQ(wallCommandOf("clear", {{"out", "255"}}, c, p), "");
  EXPECT_EQ(c.fsubtype, DVM_NatCodeScreenLinkSurClear);
  EXPECT_EQ(c.fdevtype, 255);
  ASSERT_EQ(wallCommandOf("screen", {{"screen", "127"}, {"out", "-1"}}, c, p), "");
  EXPECT_EQ(c.fsubtype, DVM_NatCodeScreenLinkOutPutClear);
  EXPECT_EQ(c.fdevtype, 127);
  ASSERT_EQ(wallCommandOf("scene-del", {{"id", "42"}}, c, p), "");
  EXPECT_EQ(c.ftype, DVM_TVSences);
  EXPECT_EQ(c.fsubtype, DVM_TVSencesDel);
  EXPECT_EQ(c.fport, 42);

  ASSERT_EQ(wallCommandOf("scene-save", {{"name", "早班"}, {"entries", "3=" + kVdid + ",9=" + kDev + "000000"}}, c, p),
            "");
  EXPECT_EQ(c.fsubtype, DVM_TVSencesSave);
  ASSERT_EQ(p.size(), tRDScense::kSize + 2 * tRDScenseDetil::kSize);
  tRDScense s;
  std::memcpy(&s, p.data(), tRDScense::kSize);
  EXPECT_EQ(s.fdiv, 2);
  EXPECT_EQ(s.fport, 2);
  EXPECT_EQ(std::string(s.fname), "\xD4\xE7\xB0\xE0");  // GBK
  tRDScenseDetil d;
  std::memcpy(&d, p.data() + tRDScense::kSize + tRDScenseDetil::kSize, tRDScenseDetil::kSize);
  EXPECT_EQ(d.fdivid, 9);
  EXPECT_EQ(d.fport, 0);
}

TEST(WebTvWall, BadFormsAreRefused) {
  const std::string longName(50, 'n');
  std::string many;
  for (int i = 0; i < 129; ++i) many += (i ? "," : "") + std::to_string(i % 128) + "=" + kVdid;
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> bad = {
      {"show", {{"out", "0"}}},
      {"show", {{"out", "-1"}, {"vdid", kVdid}}},
      {"show", {{"out", "256"}, {"vdid", kVdid}}},
      {"show", {{"out", "0"}, {"vdid", kDev}}},
      {"show", {{"out", "0x1"}, {"vdid", kVdid}}},
      {"clear", {{"out", ""}}},
      {"clear", {{"out", "-2"}}},
      {"screen", {{"screen", "128"}, {"out", "0"}}},
      {"screen", {{"screen", "1"}}},
      {"scene-do", {{"id", "-1"}}},
      {"scene-del", {}},
      {"scene-save", {{"name", " "}, {"entries", "0=" + kVdid}}},
      {"scene-save", {{"name", longName}, {"entries", "0=" + kVdid}}},
      {"scene-save", {{"name", "a\tb"}, {"entries", "0=" + kVdid}}},
      {"scene-save", {{"name", "a"}, {"entries", ""}}},
      {"scene-save", {{"name", "a"}, {"entries", "128=" + kVdid}}},
      {"scene-save", {{"name", "a"}, {"entries", "1=" + kVdid + ",1=" + kVdid}}},
      {"scene-save", {{"name", "a"}, {"entries", "1" + kVdid}}},
      {"scene-save", {{"name", "a"}, {"entries", many}}},
      {"reboot", {}},
  };
  for (const auto& [what, form] : bad) {
    tRemoteCtrl c;
    std::vector<uint8_t> p;
    EXPECT_NE(wallCommandOf(what, form, c, p), "") << what << " " << (form.empty() ? "" : form.begin()->second);
  }
}

// Viewing needs a login only; every action the right its client command
// needs in the client service's table.
TEST(WebTvWall, ActionsNeedTheirClientCommandsRight) {
  for (const tWebRoute& r : wallRoutes()) {
    if (r.path == "/api/tvwall") {
      EXPECT_FALSE(r.change);
      EXPECT_EQ(r.block, -1);
      continue;
    }
    EXPECT_TRUE(r.change) << r.path;
    tRemoteCtrl c;
    std::vector<uint8_t> p;
    const std::string action(r.path.substr(std::string_view("/api/tvwall/").size()));
    std::map<std::string, std::string> form = {{"out", "1"}, {"vdid", kVdid}, {"screen", "1"},
                                               {"id", "1"},  {"name", "a"},   {"entries", "1=" + kVdid}};
    ASSERT_EQ(wallCommandOf(action, form, c, p), "") << action;
    const auto need = requiredRight(c);
    ASSERT_TRUE(need) << action;
    EXPECT_EQ(r.block, need->first) << action;
    EXPECT_EQ(r.right, need->second) << action;
  }
}
