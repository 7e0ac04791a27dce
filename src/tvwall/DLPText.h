// Pure pieces of the big-screen controller client: the source table of
// DLPSource.ini, the reply readers of the window queries and the layout
// arithmetic. No sockets; every index that reaches a table is bounded here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/TvWallRecords.h"

class tIniFile;

namespace dlp {

inline constexpr int kWindows = 60;        // windows of the controller
inline constexpr int kSources = 128;       // entries of fTvSource / fTvDecode
inline constexpr int kMonitors = 60;       // entries of fMonitorList
inline constexpr int kGridColumns = 15;    // the default grid: 15 screens a row
inline constexpr size_t kReplyMax = 512;   // one ordinary reply
inline constexpr size_t kListMax = 16384;  // the whole KH window list
inline constexpr int kSceneMax = 9999;     // controller scene ids 0..kSceneMax

// DLPSource.ini: controller inputs, the decoder output (1-based) feeding
// each of them, and the monitor ids; -1 = none. Lists longer than the
// tables are cut.
struct tDlpSources {
  int32_t fTvSource[kSources];
  int32_t fTvDecode[kSources];
  int32_t fMonitorList[kMonitors];
  tDlpSources();
};
tDlpSources loadDlpSources(const tIniFile& ini);
// [TVWallCfg] DlpType, 3 when absent or not one of the four dialects.
uint8_t dlpTypeOf(const tIniFile& ini);

// One window as the controller reports it.
struct tDlpWindow {
  int32_t input = -1;
  tVdRect rect;
};
// "<widf, i>" reply of a CZ controller: labelled numbers up to '>'.
std::optional<tDlpWindow> parseCzWindow(std::string_view reply);
// "<rwin>" reply of a KH controller: items split by ',' or '@', each window
// "rwin" + id, input, sub-input, priority, hstart, vstart, hend, vend; at most
// kWindows windows, in list order.
std::vector<tDlpWindow> parseKhWindows(std::string_view reply);

// The default grid: window i covers one screen at column i mod 15, row i div 15.
tVdRect gridRect(int window, int pixX, int pixY);

// Screens (whole cells) covered by a window, for the layout's skip test.
int screensOf(int32_t size, int pix);

// One window placed as a block of cols x rows screens, its top-left at cell.
struct tDlpPlace {
  int cell = 0;
  int cols = 1;
  int rows = 1;
  bool operator==(const tDlpPlace&) const = default;
};
// The placements of SetDLPMode(region, mode) on a wall frol screens wide, in
// order; empty for an unknown mode, a region outside 0..3 or a wall too
// narrow for the region.
std::vector<tDlpPlace> modePlan(int region, int mode, int frol);
// The cell number the clients are told after SetDLPMode.
int modeNoticeCell(int region, int mode, int frol);
// The controller rectangle of a placement; false when the wall or the screen
// size is empty.
bool placeRect(const tDlpPlace& p, int frol, int pixX, int pixY, tVdRect& out);
// Stitching: the group's first linked cell spread over its rows x columns.
// Bounded: group 0..60, 1 <= rows*cols <= 64, cell a window (0..59).
std::optional<std::pair<int, tVdRect>> stitchPlace(const tTVWall& wall, int group, int pixX, int pixY);

}  // namespace dlp
