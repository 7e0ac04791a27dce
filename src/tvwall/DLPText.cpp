/*
 * Turns the big-screen controller's INI settings and text replies into tables and rectangles, and
 * works out where windows go on the wall. loadDlpSources fills tDlpSources through appendList,
 * which keeps one running position per table, so several INI keys join into one table. The two
 * reply readers split the controller's text into fields, read them with leadingNumber and return
 * only complete windows. Cells are numbered row * frol + column on the wall: modePlan and
 * stitchPlace give cells, and placeRect turns each block of cells into a pixel rectangle. No state
 * is kept between calls.
 */
#include "tvwall/DLPText.h"

#include <algorithm>
#include <charconv>

#include "core/Ini.h"
#include "core/wire/TvWallRecords.h"

namespace dlp {

// Every entry starts at -1, so slots after the last listed number read as none and never as input
// 0.
tDlpSources::tDlpSources() {
  std::fill(std::begin(fTvSource), std::end(fTvSource), -1);
  std::fill(std::begin(fTvDecode), std::end(fTvDecode), -1);
  std::fill(std::begin(fMonitorList), std::end(fMonitorList), -1);
}

namespace {

// Appends the comma-separated numbers of text at pos, up to the table end;
// an empty or non-numeric item is -1.
void appendList(const std::string& text, int32_t* table, int cap, int& pos) {
  // An empty value returns before anything is stored, so a missing key takes no slot and pos stays
  // where it was.
  if (text.empty()) return;
  size_t start = 0;
  // Filling stops when the table is full and the rest of the list is dropped; with pos 126 of 128
  // and "5,6,7", only 5 and 6 are stored.
  while (pos < cap) {
    const size_t comma = text.find(',', start);
    // Without a further comma the item is the rest of the text; "1,,3" gives the items "1", "" and
    // "3", stored as 1, -1 and 3.
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    int v = -1;
    // Whatever the parser left in v on failure, the entry becomes -1.
    if (!parseIniDecimal(item, v)) v = -1;
    table[pos++] = v;
    // A trailing comma, as in "4,", yields one more empty item, which is stored as -1.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The decimal number at the start of s (blanks skipped), or nullopt.
std::optional<int32_t> leadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  int32_t v = 0;
  const char* b = s.data() + i;
  // At most 11 characters are parsed, room for a sign and ten digits; from_chars reports a value
  // beyond int32 as out of range, which gives nullopt.
  const char* e = s.data() + std::min(s.size(), i + 11);
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p == b) return std::nullopt;
  return v;
}

}  // namespace

tDlpSources loadDlpSources(const tIniFile& ini) {
  tDlpSources s;
  int pos = 0;
  // The five keys source0..source4 fill one table in order, because pos carries over from one key
  // to the next.
  for (int i = 0; i < 5; ++i)
    appendList(ini.readString("DLPSource", "source" + std::to_string(i), ""), s.fTvSource, kSources, pos);
  // Each table starts again at slot 0.
  pos = 0;
  for (int i = 0; i < 4; ++i)
    appendList(ini.readString("DLPDecode", "source" + std::to_string(i), ""), s.fTvDecode, kSources, pos);
  pos = 0;
  appendList(ini.readString("Monitor", "MonitorId", ""), s.fMonitorList, kMonitors, pos);
  return s;
}

uint8_t dlpTypeOf(const tIniFile& ini) {
  const int t = ini.readInteger("TVWallCfg", "DlpType", ntxiaoniao);
  // An absent key falls back to ntxiaoniao, and so does any value outside ntdCZ..ntxiaoniao.
  return static_cast<uint8_t>(t >= ntdCZ && t <= ntxiaoniao ? t : int{ntxiaoniao});
}

std::optional<tDlpWindow> parseCzWindow(std::string_view reply) {
  static constexpr std::string_view kLabels[6] = {"\r\nsource is  ", "\r\nscreen is  ", "\r\nhstart is  ",
                                                  "\r\nhend   is  ", "\r\nvstart is  ", "\r\nvend   is  "};
  // Text from the first '>' on is dropped, so a label that appears after it is not found; a reply
  // without '>' counts as incomplete.
  const size_t end = reply.find('>');
  if (end == std::string_view::npos) return std::nullopt;
  reply = reply.substr(0, end);
  int32_t v[6];
  // Each label is searched from the start of the cut reply, so the order of the lines does not
  // matter and the first match wins. A missing label or a field that is not a number gives
  // nullopt. The screen value is required but not kept.
  for (int i = 0; i < 6; ++i) {
    const size_t at = reply.find(kLabels[i]);
    if (at == std::string_view::npos) return std::nullopt;
    const auto n = leadingNumber(reply.substr(at + kLabels[i].size()));
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  tDlpWindow w;
  w.input = v[0];
  // The rectangle is left, top, right, bottom: hstart, vstart, hend, vend.
  w.rect = {v[2], v[4], v[3], v[5]};
  return w;
}

std::vector<tDlpWindow> parseKhWindows(std::string_view reply) {
  std::vector<std::string_view> items;
  size_t start = 0;
  // i runs up to size inclusive, so the text after the last separator also becomes an item.
  for (size_t i = 0; i <= reply.size(); ++i) {
    if (i == reply.size() || reply[i] == ',' || reply[i] == '@') {
      // Stripping '<' and '>' at either end turns "<rwin" into "rwin" and "...vend>" into a bare
      // number.
      std::string_view it = reply.substr(start, i - start);
      while (!it.empty() && (isSpace(it.front()) || it.front() == '<')) it.remove_prefix(1);
      while (!it.empty() && (isSpace(it.back()) || it.back() == '>')) it.remove_suffix(1);
      items.push_back(it);
      start = i + 1;
    }
  }
  std::vector<tDlpWindow> out;
  // No more than kWindows windows are collected, whatever the length of the reply.
  for (size_t i = 0; i < items.size() && out.size() < static_cast<size_t>(kWindows); ++i) {
    // A "rwin" item starts a window only when at least eight items follow it.
    if (items[i] != "rwin" || i + 8 >= items.size()) continue;
    int32_t v[8];
    bool ok = true;
    for (int k = 0; k < 8 && ok; ++k) {
      const auto n = leadingNumber(items[i + 1 + static_cast<size_t>(k)]);
      ok = n.has_value();
      if (ok) v[k] = *n;
    }
    // A window with any non-numeric field is skipped, and the scan goes on at the item right after
    // "rwin".
    if (!ok) continue;
    tDlpWindow w;
    // The fields are id, input, sub-input, priority, hstart, vstart, hend, vend. Only the input
    // and the last four are kept.
    w.input = v[1];
    w.rect = {v[4], v[5], v[6], v[7]};
    out.push_back(w);
    // Skips the eight fields just read; with the loop's ++i the next item examined is the one
    // after vend.
    i += 8;
  }
  return out;
}

tVdRect gridRect(int window, int pixX, int pixY) {
  // Window 17 with pixels 1920 x 1080 is at column 2, row 1, which gives {3840, 1080, 5760, 2160}.
  const int col = window % kGridColumns, row = window / kGridColumns;
  return {col * pixX, row * pixY, col * pixX + pixX, row * pixY + pixY};
}

int screensOf(int32_t size, int pix) {
  // The +10 lets a window up to 10 pixels short count the screen: size 3830 with pix 1920 gives 2,
  // and 3829 gives 1. A pix of zero or less gives 0.
  return pix > 0 ? (size + 10) / pix : 0;
}

std::vector<tDlpPlace> modePlan(int region, int mode, int frol) {
  if (region < 0 || region > 3) return {};
  // Regions 0..2 are 4 columns wide and start at column 4 * region. Region 3 starts at column 12
  // and is 3 wide.
  const int cols = region == 3 ? 3 : 4;
  const int first = 4 * region;
  if (frol < first + cols) return {};  // the region is not on this wall
  // With region 1 and frol 15, cell(2, 1) is 4 + 30 + 1 = 35.
  auto cell = [&](int r, int c) { return first + r * frol + c; };
  std::vector<tDlpPlace> plan;
  // Every cell of the region as 1 x 1, row by row, except the listed ones.
  auto ones = [&](std::initializer_list<std::pair<int, int>> except) {
    // Every region is four rows high.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < cols; ++c)
        if (std::find(except.begin(), except.end(), std::pair{r, c}) == except.end())
          plan.push_back({cell(r, c), 1, 1});
  };
  auto block = [&](int r, int c, int n) { plan.push_back({cell(r, c), n, n}); };
  const bool wide = region < 3;
  switch (mode) {
    // Mode 0 is one window covering the whole region, cols x 4.
    case 0:
      plan.push_back({first, cols, 4});
      break;
    case 1:
      ones({});
      break;
    // In mode 2 the 1 x 1 list leaves out only the top-left cells of the 2 x 2 blocks. A wide
    // region gets 4 blocks and 12 single cells; region 3 gets 2 blocks and 10 single cells.
    case 2:
      if (wide) {
        block(0, 0, 2), block(0, 2, 2), block(2, 0, 2), block(2, 2, 2);
        ones({{0, 0}, {0, 2}, {2, 0}, {2, 2}});
      } else {
        ones({{0, 0}, {2, 0}});
        block(0, 0, 2), block(2, 0, 2);
      }
      break;
    case 3:
      if (wide) {
        ones({{0, 0}, {0, 2}});
        block(0, 0, 2), block(0, 2, 2);
        break;
      }
      // Region 3 in mode 3 gets the same plan as mode 4.
      [[fallthrough]];
    case 4:
      ones({{0, 0}});
      block(0, 0, 2);
      break;
    // Mode 5 is a 3 x 3 block at the top-left, plus every other cell as 1 x 1.
    case 5:
      ones({{0, 0}});
      block(0, 0, 3);
      break;
    default:
      break;
  }
  return plan;
}

int modeNoticeCell(int region, int mode, int frol) {
  if (region < 0 || region > 3) return 0;
  const int a = 4 * region;
  // Regions 0..2. With frol 15 and region 0, modes 1 and 2 report cell 3 + 45 = 48, which is row
  // 3, column 3: the region's last cell. Mode 3 reports column 2, the top-left of its second
  // block.
  if (region < 3) {
    switch (mode) {
      case 0:
      case 4:
      case 5:
        return a;
      case 1:
      case 2:
        return a + 3 + 3 * frol;
      case 3:
        return a + 2;
      default:
        return 0;
    }
  }
  switch (mode) {
    case 0:
    case 3:
    case 4:
    case 5:
      return a;
    case 1:
      // Row 3, column 2 is the last cell of the 3-wide region. In mode 2, a + 2 * frol is the
      // top-left of the lower block.
      return a + 2 + 3 * frol;
    case 2:
      return a + 2 * frol;
    default:
      return 0;
  }
}

bool placeRect(const tDlpPlace& p, int frol, int pixX, int pixY, tVdRect& out) {
  if (frol <= 0 || pixX <= 0 || pixY <= 0 || p.cell < 0) return false;
  // 64-bit arithmetic, so the products cannot overflow before the INT32_MAX test. Cell 35 with
  // frol 15, 2 x 2 blocks and 1920 x 1080 pixels gives column 5, row 2 and {9600, 2160, 13440,
  // 4320}.
  const int64_t col = p.cell % frol, row = p.cell / frol;
  const int64_t r = (col + p.cols) * pixX, b = (row + p.rows) * pixY;
  // Only right and bottom need the test: with a cell of 0 or more, left and top are never larger
  // than them.
  if (r > INT32_MAX || b > INT32_MAX) return false;
  out = {static_cast<int32_t>(col * pixX), static_cast<int32_t>(row * pixY), static_cast<int32_t>(r),
         static_cast<int32_t>(b)};
  return true;
}

std::optional<std::pair<int, tVdRect>> stitchPlace(const tTVWall& wall, int group, int pixX, int pixY) {
  if (group < 0 || group >= cnTVWallGroups) return std::nullopt;
  const int rows = wall.frowlink, cols = wall.frollink;
  // rows * cols is tested on its own too, because each side may be up to cnTVWallLinks while their
  // product may not.
  if (rows < 1 || cols < 1 || rows > cnTVWallLinks || cols > cnTVWallLinks || rows * cols > cnTVWallLinks)
    return std::nullopt;
  // The group's first linked cell is the top-left of the stitched block. It must be a window
  // number below kWindows.
  const int c = wall.flinks[group][0];
  if (c < 0 || c >= kWindows) return std::nullopt;
  tVdRect r;
  // The block spans the group's link columns and rows, measured on a wall frol screens wide.
  if (!placeRect({c, cols, rows}, wall.frol, pixX, pixY, r)) return std::nullopt;
  return std::pair{c, r};
}

}  // namespace dlp
