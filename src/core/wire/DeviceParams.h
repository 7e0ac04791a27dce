// The device parameter block (reply to DVM_RemoteParamDev / ATTR) and its
// parts: stream profiles, device identity, network, detection alarms with
// their schedules, on-screen texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/VDDefs.h"
#include "core/wire/NvsRecords.h"

// One video stream profile; the master and sub streams of tonvifparam each use one. Its char
// arrays travel as raw bytes, so a text filling its array has no terminator.
struct tonvifvdPro {
  char fprotoke[32] = {};
  char fEntoke[32] = {};
  char fSurtoke[32] = {};
  char fEnname[50] = {};
  char fVdRul[100] = {};  // stream address
  uint16_t fEncoding = 0;
  uint16_t fWidth = 0;
  uint16_t fHeight = 0;
  uint16_t fQuality = 0;
  uint16_t fFrameRateLimit = 0;
  uint16_t fEncodingInterval = 0;
  uint16_t fBitrateLimit = 0;
  uint16_t fGovLength = 0;
  uint16_t fGovLengthRange = 0;
  uint16_t fRfesolutions = 0;
  uint16_t fQualityRange = 0;
  uint16_t fFrameRateRange = 0;
  uint16_t fEncodingIntervalRange = 0;
  // kSize must equal sizeof: 246 bytes of text plus 13 two-byte values make 272, with no padding.
  static constexpr size_t kSize = 272;
};
static_assert(sizeof(tonvifvdPro) == 272);
static_assert(offsetof(tonvifvdPro, fEnname) == 96 && offsetof(tonvifvdPro, fVdRul) == 146 &&
              offsetof(tonvifvdPro, fEncoding) == 246 && offsetof(tonvifvdPro, fEncodingIntervalRange) == 270);

// 128 bytes of text then seven one-byte counts give 135; every member has alignment 1, so the odd
// size has no padding.
struct tonvifDev {
  char fproname[32] = {};  // maker
  char fdevname[32] = {};  // model
  char fdevver[32] = {};   // firmware version
  char fdevsri[32] = {};   // serial number
  uint8_t byAlarmInNum = 0;
  uint8_t byAlarmOutNum = 0;
  uint8_t byComIONum = 0;
  uint8_t byVideoChanNum = 0;
  uint8_t byDecodeChanNum = 0;
  uint8_t byDiskChanNum = 0;
  uint8_t byVdPal = 0;
  static constexpr size_t kSize = 135;
};
static_assert(sizeof(tonvifDev) == 135 && offsetof(tonvifDev, byAlarmInNum) == 128 &&
              offsetof(tonvifDev, byVdPal) == 134);

struct tonvifnet {
  uint8_t fHttped = 0;  // bool8
  uint8_t fRtsped = 0;  // bool8
  uint16_t fHttp = 0;
  uint16_t fRtsp = 0;
  // fgate starts at 6, after two flags and two 16-bit ports; 6 + 15 = 21, padded to 22 for the
  // ports' 2-byte alignment.
  char fgate[15] = {};
  static constexpr size_t kSize = 22;
};
static_assert(sizeof(tonvifnet) == 22 && offsetof(tonvifnet, fgate) == 6);

// One detection alarm (motion, loss, masking) with its weekly schedule.
struct tAlarmRay {
  uint8_t enable = 0;  // bool8
  uint8_t Level = 0;
  // Seven days of six 16-byte slots take 672 bytes; the two flag bytes are padded to 4 for
  // tTimePoint's alignment, giving 676.
  tTimePoint fweekSchTime[cnWeekDays][cnDaySlots];
  static constexpr size_t kSize = 676;
};
static_assert(sizeof(tAlarmRay) == 676 && offsetof(tAlarmRay, fweekSchTime) == 4);

struct tAlarmRayx {
  tAlarmRay MotionRay;
  tAlarmRay LostRay;
  tAlarmRay blindRay;
  // Three alarms of 676 bytes end at 2028, where this 1024-byte grid begins; 3052 is a multiple of
  // 4, so there is no tail padding.
  uint8_t fbyDetected[32][32] = {};
  static constexpr size_t kSize = 3052;
};
static_assert(sizeof(tAlarmRayx) == 3052 && offsetof(tAlarmRayx, fbyDetected) == 2028);

// On-screen text of a channel (time or name).
struct tVdOSD {
  tVdRect frect;
  uint8_t bShow = 0;
  uint8_t bBackground = 0;
  static constexpr size_t kSize = 20;
};
static_assert(sizeof(tVdOSD) == 20 && offsetof(tVdOSD, bShow) == 16);

struct tonvifparam {
  tonvifvdPro fmastvdPro;
  tonvifvdPro fsubvdPro;
  tonvifDev fonvifDev;
  tonvifnet fonvifnet;
  // A weekly schedule separate from those inside fAlarmRayx; fonvifnet ends at 702, padded to 704
  // for tTimePoint's alignment.
  tTimePoint fweekSchTime[cnWeekDays][cnDaySlots];
  tAlarmRayx fAlarmRayx;
  tVdOSD fTimeOSD;
  tVdOSD fChannelOSD;
  tVdimageParam fVdimageParam;
  // Encoded and decoded as a plain 32-bit number; it ends at 4484, the full block size.
  uint32_t fponvifService = 0;  // sender's memory reference; meaningless here
  static constexpr size_t kSize = 4484;
};
static_assert(sizeof(tonvifparam) == 4484);
static_assert(offsetof(tonvifparam, fsubvdPro) == 272 && offsetof(tonvifparam, fonvifDev) == 544 &&
              offsetof(tonvifparam, fonvifnet) == 680 && offsetof(tonvifparam, fweekSchTime) == 704 &&
              offsetof(tonvifparam, fAlarmRayx) == 1376 && offsetof(tonvifparam, fTimeOSD) == 4428 &&
              offsetof(tonvifparam, fChannelOSD) == 4448 && offsetof(tonvifparam, fVdimageParam) == 4468 &&
              offsetof(tonvifparam, fponvifService) == 4480);

// Parameter groups.
enum : uint8_t {
  // Group numbers 0 to 8, distinct from the DVM_RemoteParamDev* sub-codes.
  dvRecording = 0,
  dvAlarm = 1,
  dvvedio = 2,
  dvTIME = 3,
  dvDEVICE = 4,
  dvNet = 5,
  dvCOMM = 6,
  dvRecordSchedule = 7,
  dvEncode = 8,
};

DOZIVO_WIRE_CODEC(tonvifvdPro)
DOZIVO_WIRE_CODEC(tonvifDev)
DOZIVO_WIRE_CODEC(tonvifnet)
DOZIVO_WIRE_CODEC(tAlarmRay)
DOZIVO_WIRE_CODEC(tAlarmRayx)
DOZIVO_WIRE_CODEC(tVdOSD)
DOZIVO_WIRE_CODEC(tonvifparam)
