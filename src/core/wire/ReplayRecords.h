// Recording search and replay: the search window, found files, the head of
// a recording file and a file to replay; local play-control kinds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/VDDefs.h"

// Begin and end of a recording search.
struct tPLAYNETQRY {
  double bt = 0;
  double et = 0;
  static constexpr size_t kSize = 16;
};
static_assert(sizeof(tPLAYNETQRY) == 16);

// A recorded file found by a search.
struct tVDPlayFileinfox {
  uint8_t res[4] = {};
  tGUID fguid;
  char sFileName[256] = {};
  double struStartTime = 0;
  double struStopTime = 0;
  uint32_t dwFileSize = 0;
  uint32_t dwFileIndex = 0;
  uint16_t fport = 0;
  static constexpr size_t kSize = 312;
};
static_assert(sizeof(tVDPlayFileinfox) == 312);
static_assert(offsetof(tVDPlayFileinfox, fguid) == 4 && offsetof(tVDPlayFileinfox, sFileName) == 20 &&
              offsetof(tVDPlayFileinfox, struStartTime) == 280 && offsetof(tVDPlayFileinfox, struStopTime) == 288 &&
              offsetof(tVDPlayFileinfox, dwFileSize) == 296 && offsetof(tVDPlayFileinfox, dwFileIndex) == 300 &&
              offsetof(tVDPlayFileinfox, fport) == 304);

inline constexpr int cnRCDPoint = 60;
inline constexpr int cnRcdPointlen = 240;

// Head of a recording file.
struct tVDFileFlag {
  int32_t fFrameNum = 0;
  int64_t fFramePos = 0;
  double fendtime = 0;
  double fbegintime = 0;
  int32_t fRcdPoint[cnRCDPoint] = {};
  uint16_t fport = 0;
  tGUID fguid;
  int64_t fsize = 0;
  char fVDflag[6] = {};
  static constexpr size_t kSize = 312;
};
static_assert(sizeof(tVDFileFlag) == 312);
static_assert(offsetof(tVDFileFlag, fFramePos) == 8 && offsetof(tVDFileFlag, fendtime) == 16 &&
              offsetof(tVDFileFlag, fbegintime) == 24 && offsetof(tVDFileFlag, fRcdPoint) == 32 &&
              offsetof(tVDFileFlag, fport) == 272 && offsetof(tVDFileFlag, fguid) == 276 &&
              offsetof(tVDFileFlag, fsize) == 296 && offsetof(tVDFileFlag, fVDflag) == 304);

inline constexpr int cnRcdPointTimes = 120;

// A file to replay.
struct tVDPlayFileinfo {
  tVDFileFlag fVDFileFlag;
  char fdisk = 0;
  uint8_t fother = 0;
  uint32_t ffileindx = 0;
  double fRcdPointtime[cnRcdPointTimes] = {};
  static constexpr size_t kSize = 1280;
};
static_assert(sizeof(tVDPlayFileinfo) == 1280);
static_assert(offsetof(tVDPlayFileinfo, fdisk) == 312 && offsetof(tVDPlayFileinfo, fother) == 313 &&
              offsetof(tVDPlayFileinfo, ffileindx) == 316 && offsetof(tVDPlayFileinfo, fRcdPointtime) == 320);

// Local play-control requests and play kinds.
enum : uint8_t {
  pcPlay = 0,
  pcSTOP = 1,
  pcPAUSE = 2,
  pcRESTART = 3,
  pcFAST = 4,
  pcSLOW = 5,
  pcNORMAL = 6,
  pcFRAME = 7,
  pcPLAYOFFSET = 8,
};
enum : uint8_t { ptReal = 0, ptHis = 1 };

DOZIVO_WIRE_CODEC(tPLAYNETQRY)
DOZIVO_WIRE_CODEC(tVDPlayFileinfox)
DOZIVO_WIRE_CODEC(tVDFileFlag)
DOZIVO_WIRE_CODEC(tVDPlayFileinfo)
