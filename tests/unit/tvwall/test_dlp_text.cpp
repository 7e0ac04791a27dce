// The big-screen controller's pure layer: layout arithmetic, the readers of
// the window queries and DLPSource.ini, with their bounds.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "core/Ini.h"
#include "core/wire/TvWallRecords.h"
#include "tvwall/DLPText.h"

using dlp::tDlpPlace;

namespace {

// ones gives one 1 x 1 place for each listed cell.
std::vector<tDlpPlace> ones(std::vector<int> cells) {
  std::vector<tDlpPlace> out;
  for (int c : cells) out.push_back({c, 1, 1});
  return out;
}

// The plans are compared as ordered lists, so concatenation keeps the order in which the expected
// places are listed.
std::vector<tDlpPlace> operator+(std::vector<tDlpPlace> a, const std::vector<tDlpPlace>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Places are {cell, columns, rows} on a 15-column wall, with rows 15 cells apart. Region r starts
// at column 4r, so region 3 starts at cell 12 and has only three columns: mode 0 gives {12, 3, 4}
// and mode 1 gives 12 single screens. Modes outside 0..5 and regions outside 0..3 give an empty
// plan.
TEST(DlpLayout, ModePlansOnAFifteenColumnWall) {
  struct tCase {
    int region, mode;
    std::vector<tDlpPlace> want;
  };
  const std::vector<tCase> cases = {
      {0, 0, {{0, 4, 4}}},
      {3, 0, {{12, 3, 4}}},
      {1, 1, ones({4, 5, 6, 7, 19, 20, 21, 22, 34, 35, 36, 37, 49, 50, 51, 52})},
      {3, 1, ones({12, 13, 14, 27, 28, 29, 42, 43, 44, 57, 58, 59})},
      {0, 2,
       std::vector<tDlpPlace>{{0, 2, 2}, {2, 2, 2}, {30, 2, 2}, {32, 2, 2}} +
           ones({1, 3, 15, 16, 17, 18, 31, 33, 45, 46, 47, 48})},
      {3, 2, ones({13, 14, 27, 28, 29, 43, 44, 57, 58, 59}) + std::vector<tDlpPlace>{{12, 2, 2}, {42, 2, 2}}},
      {2, 3,
       ones({9, 11, 23, 24, 25, 26, 38, 39, 40, 41, 53, 54, 55, 56}) + std::vector<tDlpPlace>{{8, 2, 2}, {10, 2, 2}}},
      {3, 3, ones({13, 14, 27, 28, 29, 42, 43, 44, 57, 58, 59}) + std::vector<tDlpPlace>{{12, 2, 2}}},
      {0, 4, ones({1, 2, 3, 15, 16, 17, 18, 30, 31, 32, 33, 45, 46, 47, 48}) + std::vector<tDlpPlace>{{0, 2, 2}}},
      {1, 5, ones({5, 6, 7, 19, 20, 21, 22, 34, 35, 36, 37, 49, 50, 51, 52}) + std::vector<tDlpPlace>{{4, 3, 3}}},
      {0, 6, {}},
      {0, -1, {}},
      {4, 1, {}},
      {-1, 0, {}},
  };
  for (const tCase& c : cases) EXPECT_EQ(dlp::modePlan(c.region, c.mode, 15), c.want) << c.region << "/" << c.mode;
}

// With 14 columns, region 3 gets no plan, and zero or negative column counts give none. Region 2
// still fits on a 12-column wall.
TEST(DlpLayout, ARegionBeyondTheWallIsNotLaidOut) {
  EXPECT_TRUE(dlp::modePlan(3, 1, 14).empty());
  EXPECT_TRUE(dlp::modePlan(0, 1, 0).empty());
  EXPECT_TRUE(dlp::modePlan(0, 1, -3).empty());
  EXPECT_EQ(dlp::modePlan(2, 0, 12).size(), 1u);
}

// modeNoticeCell returns the cell named in the clients' notice. For mode 1 this is the block's
// last screen: region 0 gives 3 x 15 + 3 = 48, and region 3 gives 59. Unknown modes or regions
// give 0.
TEST(DlpLayout, NoticeCells) {
  struct tCase {
    int region, mode, want;
  };
  const tCase cases[] = {
      {0, 0, 0},  {1, 4, 4},  {2, 5, 8},  {0, 1, 48}, {1, 2, 52}, {2, 3, 10}, {1, 9, 0}, {3, 0, 12},
      {3, 3, 12}, {3, 4, 12}, {3, 5, 12}, {3, 1, 59}, {3, 2, 42}, {3, 7, 0},  {5, 0, 0},
  };
  for (const tCase& c : cases)
    EXPECT_EQ(dlp::modeNoticeCell(c.region, c.mode, 15), c.want) << c.region << "/" << c.mode;
}

// Cell 17 on 15 columns is row 1, column 2. With 2 x 2 screens, that gives left 2 x 1920 = 3840,
// top 1080, right 4 x 1920 = 7680 and bottom 3 x 1080 = 3240. Zero columns or zero screen sizes
// are refused, and an INT_MAX width is refused because the product cannot fit.
TEST(DlpLayout, PlaceRectIsInControllerUnitsAndRefusesEmptySizes) {
  tVdRect r;
  ASSERT_TRUE(dlp::placeRect({17, 2, 2}, 15, 1920, 1080, r));
  EXPECT_EQ(r.left, 3840);
  EXPECT_EQ(r.top, 1080);
  EXPECT_EQ(r.right, 7680);
  EXPECT_EQ(r.bottom, 3240);
  EXPECT_FALSE(dlp::placeRect({17, 2, 2}, 0, 1920, 1080, r));
  EXPECT_FALSE(dlp::placeRect({17, 2, 2}, 15, 0, 1080, r));
  EXPECT_FALSE(dlp::placeRect({17, 2, 2}, 15, 1920, 0, r));
  EXPECT_FALSE(dlp::placeRect({17, 2, 2}, 1, INT_MAX, 1080, r));
}

// stitchPlace accepts groups 0..60 and 1..64 cells (8 x 8 passes, 8 x 9 does not). It refuses
// negative or huge counts, a negative start cell, cell 60 and a wall with zero columns.
TEST(DlpLayout, StitchingIsBounded) {
  struct tCase {
    int group, cell, rows, cols, frol;
    bool ok;
  };
  const tCase cases[] = {
      {1, 5, 2, 2, 15, true},          {60, 0, 8, 8, 15, true},   {1, 5, 0, 2, 15, false},  {1, 5, 8, 9, 15, false},
      {1, 5, 65536, 65536, 15, false}, {1, 5, -2, -2, 15, false}, {61, 5, 2, 2, 15, false}, {-1, 5, 2, 2, 15, false},
      {1, -1, 2, 2, 15, false},        {1, 60, 1, 1, 15, false},  {1, 5, 2, 2, 0, false},
  };
  for (const tCase& c : cases) {
    auto wall = std::make_unique<tTVWall>();
    wall->frol = c.frol;
    wall->frowlink = c.rows;
    wall->frollink = c.cols;
    // The link cell is written only for in-range groups, so the out-of-range cases test the check
    // without writing outside flinks.
    if (c.group >= 0 && c.group < cnTVWallGroups) wall->flinks[c.group][0] = c.cell;
    const auto p = dlp::stitchPlace(*wall, c.group, 1920, 1080);
    ASSERT_EQ(p.has_value(), c.ok) << c.group << " " << c.rows << "x" << c.cols;
    if (!p) continue;
    tVdRect want;
    // The expected rectangle comes from placeRect with columns before rows, matching the place's
    // field order.
    ASSERT_TRUE(dlp::placeRect({c.cell, c.cols, c.rows}, c.frol, 1920, 1080, want));
    EXPECT_EQ(p->first, c.cell);
    EXPECT_EQ(p->second.right, want.right);
    EXPECT_EQ(p->second.bottom, want.bottom);
  }
}

// Window 16 of the default grid is at 1920, 1080. screensOf counts a width just short of whole
// screens as those whole screens (1910 gives 1, 3839 gives 2), and a zero screen size gives 0.
TEST(DlpLayout, DefaultGridAndScreenRounding) {
  const tVdRect r = dlp::gridRect(16, 1920, 1080);
  EXPECT_EQ(r.left, 1920);
  EXPECT_EQ(r.top, 1080);
  EXPECT_EQ(r.right, 3840);
  EXPECT_EQ(r.bottom, 2160);
  EXPECT_EQ(dlp::screensOf(1910, 1920), 1);
  EXPECT_EQ(dlp::screensOf(3839, 1920), 2);
  EXPECT_EQ(dlp::screensOf(1000, 0), 0);
}

// The labels map as follows: "source is" to input, hstart/hend to left/right and vstart/vend to
// top/bottom. The parse fails if the closing '>' is missing, if any label is absent or if a value
// is not a number.
TEST(DlpReplies, CzWindowReply) {
  const std::string good =
      "<widf\r\nsource is  7\r\nscreen is  3\r\nhstart is  100\r\nhend   is  2020\r\nvstart is  50\r\nvend   is  "
      "1130>";
  const auto w = dlp::parseCzWindow(good);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->input, 7);
  EXPECT_EQ(w->rect.left, 100);
  EXPECT_EQ(w->rect.top, 50);
  EXPECT_EQ(w->rect.right, 2020);
  EXPECT_EQ(w->rect.bottom, 1130);
  EXPECT_FALSE(dlp::parseCzWindow(good.substr(0, good.size() - 1)));                      // no '>'
  EXPECT_FALSE(dlp::parseCzWindow("<widf\r\nsource is  7>"));                             // labels missing
  EXPECT_FALSE(dlp::parseCzWindow(std::string(good).replace(good.find("50"), 2, "xx")));  // not a number
}

// Records are separated by '@'. Each is rwin, index, input, two further numbers, then left, top,
// right and bottom. Text after a record's eight numbers is ignored, at most 60 records are
// returned, and a record cut short returns nothing. Of the two records in the last case, only one
// is returned.
TEST(DlpReplies, KhWindowListInOrderAndCapped) {
  const auto w = dlp::parseKhWindows("<rwin,1,4,0,1,0,0,1920,1080@rwin,2,9,0,1,1920,0,3840,1080,junk,ok>");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].input, 4);
  EXPECT_EQ(w[1].input, 9);
  EXPECT_EQ(w[1].rect.left, 1920);
  EXPECT_EQ(w[1].rect.right, 3840);
  std::string many;
  for (int i = 0; i < 80; ++i) many += "rwin," + std::to_string(i + 1) + ",1,0,1,0,0,10,10@";
  EXPECT_EQ(dlp::parseKhWindows(many + "ok").size(), 60u);
  EXPECT_TRUE(dlp::parseKhWindows("rwin,1,2,3").empty());  // cut short
  EXPECT_EQ(dlp::parseKhWindows("rwin,1,x,0,1,0,0,1,1@rwin,2,3,0,1,0,0,1,1").size(), 1u);
}

// The numbered keys of each section append to a single list: source1's 9 lands at index 4, and
// DLPDecode source1's 3 at index 2. Empty or missing items read -1, and the 200 monitor ids are
// capped. DlpType=1 maps to ntdKH; an unknown or absent type falls back to ntxiaoniao.
TEST(DlpSourcesIni, ListsJoinInOrderAndAreCapped) {
  tIniFile ini;
  std::string big;
  for (int i = 0; i < 200; ++i) big += std::to_string(i) + ",";
  ini.loadText(
      "[TVWallCfg]\nDlpType=1\n[DLPSource]\nsource0=5,6,,8\nsource1=9\n[DLPDecode]\nsource0=1,2\n"
      "source1=3\n[Monitor]\nMonitorId=" +
      big + "\n");
  const dlp::tDlpSources s = dlp::loadDlpSources(ini);
  const int32_t src[] = {5, 6, -1, 8, 9, -1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.fTvSource[i], src[i]) << i;
  EXPECT_EQ(s.fTvDecode[2], 3);
  EXPECT_EQ(s.fTvDecode[3], -1);
  EXPECT_EQ(s.fMonitorList[59], 59);
  EXPECT_EQ(dlp::dlpTypeOf(ini), ntdKH);

  tIniFile longList;
  longList.loadText("[DLPSource]\nsource0=" + big + "\nsource1=" + big + "\n");
  const dlp::tDlpSources l = dlp::loadDlpSources(longList);
  // Two 200-item lines still fill at least the first 128 source slots in order, so index 127 holds
  // 127.
  EXPECT_EQ(l.fTvSource[127], 127);

  tIniFile bad;
  bad.loadText("[TVWallCfg]\nDlpType=9\n");
  EXPECT_EQ(dlp::dlpTypeOf(bad), ntxiaoniao);
  EXPECT_EQ(dlp::dlpTypeOf(tIniFile{}), ntxiaoniao);
}
