// Records of the device trees that downstream NVS servers send and viewing
// clients receive: server description, devices, camera channels, alarm hosts
// with their inputs and outputs, preset lists; the old and new layouts of
// devices and channels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/VDDefs.h"

// ---------------------------------------------------------------------------
// Payload records (on the wire)
// ---------------------------------------------------------------------------

// Server description, sent after a successful login.
struct tNvsInfo {
  tGUID fguid;
  uint8_t fnodetype = 0;
  int32_t fServerport = 0;
  char frecordpath[20] = {};
  uint16_t falarmrecord = 0;
  uint16_t falarmout = 0;
  uint16_t falarmlive = 0;
  uint16_t ncam = 0;
  uint16_t ninput = 0;
  int32_t noutput = 0;
  uint8_t fjusttimeonlogin = 0;
  uint8_t fjusttimeonhour = 0;
  uint8_t fwebenable = 0;
  uint8_t fhascell = 0;
  uint8_t fhasNatDecode = 0;
  uint16_t fnMaxCapcam = 0;
  uint16_t fnMaxRealcam = 0;
  int32_t fwebport = 0;
  char fonvifEventIP[15] = {};
  char fname[50] = {};
  uint16_t frtspenable = 0;
  uint16_t frtspport = 0;
  static constexpr size_t kSize = 148;
};
static_assert(sizeof(tNvsInfo) == 148);
static_assert(offsetof(tNvsInfo, fnodetype) == 16 && offsetof(tNvsInfo, fServerport) == 20 &&
              offsetof(tNvsInfo, frecordpath) == 24 && offsetof(tNvsInfo, falarmrecord) == 44 &&
              offsetof(tNvsInfo, ncam) == 50 && offsetof(tNvsInfo, ninput) == 52 && offsetof(tNvsInfo, noutput) == 56 &&
              offsetof(tNvsInfo, fjusttimeonlogin) == 60 && offsetof(tNvsInfo, fhasNatDecode) == 64 &&
              offsetof(tNvsInfo, fnMaxCapcam) == 66 && offsetof(tNvsInfo, fnMaxRealcam) == 68 &&
              offsetof(tNvsInfo, fwebport) == 72 && offsetof(tNvsInfo, fonvifEventIP) == 76 &&
              offsetof(tNvsInfo, fname) == 91 && offsetof(tNvsInfo, frtspenable) == 142 &&
              offsetof(tNvsInfo, frtspport) == 144);

// Device (encoder, NVR) under an NVS: current layout.
struct tNatDevInfo {
  char DevName[50] = {};
  char suser[20] = {};
  char spass[20] = {};
  char sip[15] = {};
  int32_t port = 0;
  int32_t devtype = 0;
  tGUID guid;
  uint32_t Rdls = 0;
  uint16_t nsensor = 0;
  uint16_t noutput = 0;
  uint16_t fidx = 0;
  uint16_t fstate = 0;
  uint32_t cammers = 0;  // channel count
  static constexpr size_t kSize = 148;
};
static_assert(sizeof(tNatDevInfo) == 148);
static_assert(offsetof(tNatDevInfo, suser) == 50 && offsetof(tNatDevInfo, spass) == 70 &&
              offsetof(tNatDevInfo, sip) == 90 && offsetof(tNatDevInfo, port) == 108 &&
              offsetof(tNatDevInfo, devtype) == 112 && offsetof(tNatDevInfo, guid) == 116 &&
              offsetof(tNatDevInfo, Rdls) == 132 && offsetof(tNatDevInfo, nsensor) == 136 &&
              offsetof(tNatDevInfo, noutput) == 138 && offsetof(tNatDevInfo, fidx) == 140 &&
              offsetof(tNatDevInfo, fstate) == 142 && offsetof(tNatDevInfo, cammers) == 144);

// Older 128-byte device layout, for peers that do not ask for the new one.
struct tNatDevInfoOld {
  char DevName[32] = {};
  char suser[20] = {};
  char spass[20] = {};
  char sip[15] = {};
  int32_t port = 0;
  int32_t devtype = 0;
  tGUID guid;
  uint32_t Rdls = 0;
  uint16_t nsensor = 0;
  uint16_t noutput = 0;
  uint16_t fidx = 0;
  uint16_t fstate = 0;
  uint32_t cammers = 0;
  static constexpr size_t kSize = 128;
};
static_assert(sizeof(tNatDevInfoOld) == 128);
static_assert(offsetof(tNatDevInfoOld, suser) == 32 && offsetof(tNatDevInfoOld, spass) == 52 &&
              offsetof(tNatDevInfoOld, sip) == 72 && offsetof(tNatDevInfoOld, port) == 88 &&
              offsetof(tNatDevInfoOld, devtype) == 92 && offsetof(tNatDevInfoOld, guid) == 96 &&
              offsetof(tNatDevInfoOld, Rdls) == 112 && offsetof(tNatDevInfoOld, nsensor) == 116 &&
              offsetof(tNatDevInfoOld, fstate) == 122 && offsetof(tNatDevInfoOld, cammers) == 124);

// Image parameters: inside tRDNatDevPort and payload of Get/SetImageParam.
struct tVdimageParam {
  uint8_t fBrightnessMin = 0;
  uint8_t fSaturationMin = 0;
  uint8_t fContrastMin = 0;
  uint8_t fhueMin = 0;
  uint8_t fBrightnessMax = 0;
  uint8_t fSaturationMax = 0;
  uint8_t fContrastMax = 0;
  uint8_t fhueMax = 0;
  uint8_t fBrightness = 0;
  uint8_t fSaturation = 0;
  uint8_t fContrast = 0;
  uint8_t fhue = 0;
  static constexpr size_t kSize = 12;
};
static_assert(sizeof(tVdimageParam) == 12);

// Camera channel: current layout.
struct tRDNatDevPort {
  char fDevName[50] = {};
  uint8_t fcapture = 0;  // recording state (DevRD* flags)
  uint8_t fmotion = 0;
  uint8_t fBlind = 0;
  uint8_t flost = 0;
  int32_t fport = 0;  // channel number
  tVdimageParam fVdimageParam;
  char fSipID[20] = {};
  static constexpr size_t kSize = 92;
};
static_assert(sizeof(tRDNatDevPort) == 92);
static_assert(offsetof(tRDNatDevPort, fcapture) == 50 && offsetof(tRDNatDevPort, flost) == 53 &&
              offsetof(tRDNatDevPort, fport) == 56 && offsetof(tRDNatDevPort, fVdimageParam) == 60 &&
              offsetof(tRDNatDevPort, fSipID) == 72);

// Camera channel: older 72-byte layout.
struct tRDNatDevPortOld {
  char fDevName[32] = {};
  uint8_t fcapture = 0;
  uint8_t fmotion = 0;
  uint8_t fBlind = 0;
  uint8_t flost = 0;
  int32_t fport = 0;
  tVdimageParam fVdimageParam;
  char fSipID[20] = {};
  static constexpr size_t kSize = 72;
};
static_assert(sizeof(tRDNatDevPortOld) == 72);
static_assert(offsetof(tRDNatDevPortOld, fcapture) == 32 && offsetof(tRDNatDevPortOld, fport) == 36 &&
              offsetof(tRDNatDevPortOld, fVdimageParam) == 40 && offsetof(tRDNatDevPortOld, fSipID) == 52);

// Alarm-sensor device (also table VDRDDevSensor).
struct tRDDevSensor {
  tGUID guid;
  char fname[50] = {};
  int32_t ftypeid = 0;
  char fip[15] = {};
  int32_t fport = 0;
  int32_t frate = 0;     // serial rate
  uint32_t finput = 0;   // number of inputs
  uint32_t foutput = 0;  // number of outputs
  uint8_t fisudp = 0;
  uint8_t fcomthread = 0;
  static constexpr size_t kSize = 108;
};
static_assert(sizeof(tRDDevSensor) == 108);
static_assert(offsetof(tRDDevSensor, fname) == 16 && offsetof(tRDDevSensor, ftypeid) == 68 &&
              offsetof(tRDDevSensor, fip) == 72 && offsetof(tRDDevSensor, fport) == 88 &&
              offsetof(tRDDevSensor, frate) == 92 && offsetof(tRDDevSensor, finput) == 96 &&
              offsetof(tRDDevSensor, foutput) == 100 && offsetof(tRDDevSensor, fisudp) == 104 &&
              offsetof(tRDDevSensor, fcomthread) == 105);

// One schedule slot.
struct tTimePoint {
  uint32_t Id = 0;
  uint32_t fbegin = 0;
  uint32_t fend = 0;
  uint16_t fchannel = 0;
  uint16_t fenable = 0;
  static constexpr size_t kSize = 16;
};
static_assert(sizeof(tTimePoint) == 16 && offsetof(tTimePoint, fchannel) == 12);

inline constexpr int cnWeekDays = 7;
inline constexpr int cnDaySlots = 6;

// Alarm input of an alarm host.
struct tRDSensorIN {
  uint8_t enable = 0;  // bool8
  uint8_t rayenable = 0;
  uint8_t Level = 0;
  tTimePoint fweekSchTime[cnWeekDays][cnDaySlots];
  char fname[32] = {};
  int32_t fport = 0;
  static constexpr size_t kSize = 712;
};
static_assert(sizeof(tRDSensorIN) == 712);
static_assert(offsetof(tRDSensorIN, fweekSchTime) == 4 && offsetof(tRDSensorIN, fname) == 676 &&
              offsetof(tRDSensorIN, fport) == 708);

// Alarm output of an alarm host.
struct tRDSensorOut {
  char fname[32] = {};
  int32_t fport = 0;
  static constexpr size_t kSize = 36;
};
static_assert(sizeof(tRDSensorOut) == 36 && offsetof(tRDSensorOut, fport) == 32);

// Channel linked to an alarm input.
struct trayinfo {
  tGUID fguid;
  uint32_t fport = 0;
  static constexpr size_t kSize = 20;
};
static_assert(sizeof(trayinfo) == 20 && offsetof(trayinfo, fport) == 16);

// Record types of a channel (fcapture, bit flags).
enum : uint8_t { DevRDNone = 0, DevRDNormal = 1, DevRDAlarm = 2, DevRDSch = 4, DevRDTerminte = 255 };

// One preset of a camera (reply to DVM_Ptz / DVM_PtzPresetList).
struct tPreset {
  int32_t index = 0;
  char Name[128] = {};
  static constexpr size_t kSize = 132;
};
static_assert(sizeof(tPreset) == 132);

DOZIVO_WIRE_CODEC(tNvsInfo)
DOZIVO_WIRE_CODEC(tNatDevInfo)
DOZIVO_WIRE_CODEC(tNatDevInfoOld)
DOZIVO_WIRE_CODEC(tVdimageParam)
DOZIVO_WIRE_CODEC(tRDNatDevPort)
DOZIVO_WIRE_CODEC(tRDNatDevPortOld)
DOZIVO_WIRE_CODEC(tRDDevSensor)
DOZIVO_WIRE_CODEC(tTimePoint)
DOZIVO_WIRE_CODEC(tRDSensorIN)
DOZIVO_WIRE_CODEC(tRDSensorOut)
DOZIVO_WIRE_CODEC(trayinfo)
DOZIVO_WIRE_CODEC(tPreset)

// Old <-> new layouts. Narrowing cuts names at a GBK character boundary.
tNatDevInfo widenNatDevInfo(const tNatDevInfoOld& o);
tNatDevInfoOld narrowNatDevInfo(const tNatDevInfo& d);
tRDNatDevPort widenNatDevPort(const tRDNatDevPortOld& o);
tRDNatDevPortOld narrowNatDevPort(const tRDNatDevPort& d);
