// System log: one record, the log query, the kinds and codes its fields
// carry and the display texts of the codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/VDDefs.h"

// One system log record.
struct tVDDevRecord {
  int32_t fID = 0;
  tGUID fguid;
  double ftime = 0;
  int16_t fdevtype = 0;  // lgdv*
  int16_t fport = 0;
  int16_t fctrltype = 0;  // event code
  int16_t flogtype = 0;   // lgty*
  int16_t fdata = 0;
  static constexpr size_t kSize = 48;
};
static_assert(sizeof(tVDDevRecord) == 48);
static_assert(offsetof(tVDDevRecord, fguid) == 4 && offsetof(tVDDevRecord, ftime) == 24 &&
              offsetof(tVDDevRecord, fdevtype) == 32 && offsetof(tVDDevRecord, fport) == 34 &&
              offsetof(tVDDevRecord, fctrltype) == 36 && offsetof(tVDDevRecord, flogtype) == 38 &&
              offsetof(tVDDevRecord, fdata) == 40);

// A log query.
struct tsearchlog {
  double fbt = 0;
  double fet = 0;
  uint16_t fdevtype = 0;
  uint16_t flogtype = 0;
  tGUID fguid;
  int32_t fport = 0;
  int32_t flogcount = 0;
  static constexpr size_t kSize = 48;
};
static_assert(sizeof(tsearchlog) == 48 && offsetof(tsearchlog, fdevtype) == 16 &&
              offsetof(tsearchlog, flogtype) == 18 && offsetof(tsearchlog, fguid) == 20 &&
              offsetof(tsearchlog, fport) == 36 && offsetof(tsearchlog, flogcount) == 40);

// Log device kinds and log kinds.
enum : uint8_t { lgdvServer = 0, lgdvCam = 1, lgdvsensor = 2 };
enum : uint8_t { lgtyAlarm = 0, lgtyCapture = 1, lgtyCtrl = 2 };

// Log codes; display texts in tsyslgcodeinfo.
enum : uint8_t {
  lgStart = 0,
  lgExit = 1,
  lgSensorAlarmStart = 2,
  lgSensorAlarmStop = 3,
  lgDataCap = 4,
  lgDataCapstop = 5,
  lgMotionAlarmStop = 6,
  lgLostAlarmStop = 7,
  lgBlindAlarmStop = 8,
  lgMotionAlarm = 9,
  lgLostAlarm = 10,
  lgBlindAlarm = 11,
  lgNodeOnlineOff = 12,
  lgNodeOnline = 13,
  lgNodeOfflineRetry = 14,
  lgREALSTART = 15,
  lgREALSTOP = 16,
  lgPLAYSTART = 17,
  lgPLAYSTOP = 18,
  lgEnd = 19,
};
inline constexpr size_t cnLogCodes = 20;
// UTF-8 display texts of the log codes, indexed by code; the last is empty.
extern const std::array<const char*, cnLogCodes> tsyslgcodeinfo;

DOZIVO_WIRE_CODEC(tVDDevRecord)
DOZIVO_WIRE_CODEC(tsearchlog)
