// Shared records, code tables and limits of the framed protocol and the
// configuration database. Wire records are plain structs with natural
// alignment; every record that travels has kSize and an explicit
// little-endian wireEncode/wireDecode pair (VDDefs.cpp). Nothing is ever
// cast from raw bytes. char[n] text fields hold GBK bytes, NUL-padded; a
// text that fills the field has no NUL (read with fieldText).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

static_assert(std::endian::native == std::endian::little, "wire codec copies scalars as they are in memory");

// ---------------------------------------------------------------------------
// GUID
// ---------------------------------------------------------------------------

// Windows-layout GUID: D1 uint32, D2 uint16, D3 uint16, D4 8 bytes.
struct tGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
  static constexpr size_t kSize = 16;

  bool isNull() const;
  friend bool operator==(const tGUID& a, const tGUID& b) {
    return a.D1 == b.D1 && a.D2 == b.D2 && a.D3 == b.D3 && std::memcmp(a.D4, b.D4, 8) == 0;
  }
  friend bool operator<(const tGUID& a, const tGUID& b);
};
static_assert(sizeof(tGUID) == 16 && alignof(tGUID) == 4);
static_assert(offsetof(tGUID, D2) == 4 && offsetof(tGUID, D3) == 6 && offsetof(tGUID, D4) == 8);

// ---------------------------------------------------------------------------
// Command record: heads every command and reply of the framed protocol.
// ---------------------------------------------------------------------------

struct tRemoteCtrl {
  uint8_t ftype = 0;      // main command code; 255 = error reply
  uint8_t fsubtype = 0;   // sub-code
  uint8_t fdevtype = 0;   // object kind or small count
  uint8_t fdata = 0;      // one-byte argument; refused code in an error reply
  uint8_t fneedback = 0;  // nonzero: sender expects a reply
  uint8_t frel = 0;       // second one-byte argument
  uint16_t fcmdid = 0;    // sequence number of the server that relays it down
  tGUID fcmdguid;         // server that assigned fcmdid
  tGUID fDevguid;         // top-level NVS owning the addressed node
  tGUID fguid;            // addressed node
  int32_t fport = 0;      // channel / input / output / item index
  uint32_t fiobase = 0;   // opaque handle of the requesting connection (relayer only)
  int32_t fHwnd = 0;      // requester tag (0x7000+i SIP client i, 0x8000 new layouts)
  static constexpr size_t kSize = 68;
};
static_assert(sizeof(tRemoteCtrl) == 68);
static_assert(offsetof(tRemoteCtrl, fcmdid) == 6 && offsetof(tRemoteCtrl, fcmdguid) == 8 &&
              offsetof(tRemoteCtrl, fDevguid) == 24 && offsetof(tRemoteCtrl, fguid) == 40 &&
              offsetof(tRemoteCtrl, fport) == 56 && offsetof(tRemoteCtrl, fiobase) == 60 &&
              offsetof(tRemoteCtrl, fHwnd) == 64);

// Requester tags carried in fHwnd.
inline constexpr int32_t cnSipHwndBase = 0x7000;    // + index of the SIP cascade client
inline constexpr int32_t cnNewLayoutHwnd = 0x8000;  // asks for 148/92-byte layouts

// Error reply: ftype 255, fdata = refused code, everything else kept.
tRemoteCtrl makeErrorReply(const tRemoteCtrl& req);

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

// --- device parameter block (reply to DVM_RemoteParamDev / ATTR) ---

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
  static constexpr size_t kSize = 272;
};
static_assert(sizeof(tonvifvdPro) == 272);
static_assert(offsetof(tonvifvdPro, fEnname) == 96 && offsetof(tonvifvdPro, fVdRul) == 146 &&
              offsetof(tonvifvdPro, fEncoding) == 246 && offsetof(tonvifvdPro, fEncodingIntervalRange) == 270);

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
  char fgate[15] = {};
  static constexpr size_t kSize = 22;
};
static_assert(sizeof(tonvifnet) == 22 && offsetof(tonvifnet, fgate) == 6);

// One detection alarm (motion, loss, masking) with its weekly schedule.
struct tAlarmRay {
  uint8_t enable = 0;  // bool8
  uint8_t Level = 0;
  tTimePoint fweekSchTime[cnWeekDays][cnDaySlots];
  static constexpr size_t kSize = 676;
};
static_assert(sizeof(tAlarmRay) == 676 && offsetof(tAlarmRay, fweekSchTime) == 4);

struct tAlarmRayx {
  tAlarmRay MotionRay;
  tAlarmRay LostRay;
  tAlarmRay blindRay;
  uint8_t fbyDetected[32][32] = {};
  static constexpr size_t kSize = 3052;
};
static_assert(sizeof(tAlarmRayx) == 3052 && offsetof(tAlarmRayx, fbyDetected) == 2028);

struct tVdRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  static constexpr size_t kSize = 16;
};
static_assert(sizeof(tVdRect) == 16);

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
  tTimePoint fweekSchTime[cnWeekDays][cnDaySlots];
  tAlarmRayx fAlarmRayx;
  tVdOSD fTimeOSD;
  tVdOSD fChannelOSD;
  tVdimageParam fVdimageParam;
  uint32_t fponvifService = 0;  // sender's memory reference; meaningless here
  static constexpr size_t kSize = 4484;
};
static_assert(sizeof(tonvifparam) == 4484);
static_assert(offsetof(tonvifparam, fsubvdPro) == 272 && offsetof(tonvifparam, fonvifDev) == 544 &&
              offsetof(tonvifparam, fonvifnet) == 680 && offsetof(tonvifparam, fweekSchTime) == 704 &&
              offsetof(tonvifparam, fAlarmRayx) == 1376 && offsetof(tonvifparam, fTimeOSD) == 4428 &&
              offsetof(tonvifparam, fChannelOSD) == 4448 && offsetof(tonvifparam, fVdimageParam) == 4468 &&
              offsetof(tonvifparam, fponvifService) == 4480);

// --- TV wall ---

// One scene. fRDScenseDetil is a reference in the sender's memory and is
// ignored on receipt; the scene store keeps the windows itself.
struct tRDScense {
  int32_t fid = 0;
  char fname[50] = {};
  int32_t fdiv = 0;  // number of windows
  int32_t fport = 0;
  uint32_t fRDScenseDetil = 0;
  uint8_t fenable = 0;  // bool8
  static constexpr size_t kSize = 72;
};
static_assert(sizeof(tRDScense) == 72);
static_assert(offsetof(tRDScense, fname) == 4 && offsetof(tRDScense, fdiv) == 56 && offsetof(tRDScense, fport) == 60 &&
              offsetof(tRDScense, fRDScenseDetil) == 64 && offsetof(tRDScense, fenable) == 68);

// One window of a scene. fnode is meaningless on the wire.
struct tRDScenseDetil {
  int32_t fid = 0;
  int32_t fScenceid = 0;
  int32_t fdivid = 0;  // window index
  tGUID fguid;         // device
  int32_t fport = 0;   // channel
  uint32_t fnode = 0;
  static constexpr size_t kSize = 36;
};
static_assert(sizeof(tRDScenseDetil) == 36 && offsetof(tRDScenseDetil, fguid) == 12 &&
              offsetof(tRDScenseDetil, fport) == 28 && offsetof(tRDScenseDetil, fnode) == 32);

struct tTVWALLScense {
  int32_t fid = 0;
  char fname[50] = {};
  static constexpr size_t kSize = 56;
};
static_assert(sizeof(tTVWALLScense) == 56);

inline constexpr int cnTVWallGroups = 61;
inline constexpr int cnTVWallLinks = 64;
inline constexpr int cnTVWallScreens = 128;

struct tTVWall {
  int32_t frow = 0;
  int32_t frol = 0;
  int32_t flinkId = 0;
  int32_t frowlink = 0;
  int32_t frollink = 0;
  int32_t flinks[cnTVWallGroups][cnTVWallLinks] = {};  // -1 = empty
  int32_t fScreenlinkOut[cnTVWallScreens] = {};
  tVdRect fVideoRectS[cnTVWallGroups];
  static constexpr size_t kSize = 17124;
};
static_assert(sizeof(tTVWall) == 17124);
static_assert(offsetof(tTVWall, flinks) == 20 && offsetof(tTVWall, fScreenlinkOut) == 15636 &&
              offsetof(tTVWall, fVideoRectS) == 16148);

// --- mapping, list, log and search entries ---

struct tVDIDtoSipIDComu {
  char fsipID[20] = {};
  tGUID fguid;
  int32_t fport = 0;
  static constexpr size_t kSize = 40;
};
static_assert(sizeof(tVDIDtoSipIDComu) == 40 && offsetof(tVDIDtoSipIDComu, fguid) == 20 &&
              offsetof(tVDIDtoSipIDComu, fport) == 36);

struct tPreset {
  int32_t index = 0;
  char Name[128] = {};
  static constexpr size_t kSize = 132;
};
static_assert(sizeof(tPreset) == 132);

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

// Login payload: user and password, 20 bytes each (DVM_login, DVM_loginTest,
// DVM_Phonelogin, DVM_Weblogin and the login sent to a downstream NVS).
struct tLoginComu {
  char suser[20] = {};
  char spass[20] = {};
  static constexpr size_t kSize = 40;
};
static_assert(sizeof(tLoginComu) == 40 && offsetof(tLoginComu, spass) == 20);

// ---------------------------------------------------------------------------
// Rows and in-memory records (not sent whole)
// ---------------------------------------------------------------------------

// One row of table VDDev.
struct tNatLogin {
  char DevName[50] = {};
  char suser[20] = {};
  char spass[20] = {};
  char sip[15] = {};
  uint32_t port = 0;
  int32_t devtype = 0;  // 1 = cascaded server, >= 100 decoder (ntd = devtype - 100), else NVS
  uint16_t cams = 0;
  tGUID guid;
  uint32_t Rdls = 0;
  int32_t fid = 0;
  uint16_t fidx = 0;
  int32_t recordpos = 0;
  int32_t issub = 0;
  int32_t ftvwallID = 0;
  int32_t fwndID = 0;
  int32_t fsubwnd = 0;
};
inline constexpr int32_t cnDevtypeCascade = 1;
inline constexpr int32_t cnDevtypeDecodeBase = 100;

// One superior SIP platform (table RIZurUp).
struct tSipInfo {
  int32_t index = 0;  // row id
  char Name[50] = {};
  char suser[20] = {};
  // A password of at most 20 bytes, or a stored HA1 "{" + 32 hex digits +
  // "}" (34): in memory only, the column holds either.
  char spass[40] = {};
  char sip[15] = {};
  uint32_t port = 0;
  uint32_t localport = 0;
  char sSipId[38] = {};
};

// System settings row (table SysTb). fcapdir is held as GBK bytes.
struct tclientinfo {
  tGUID fguid;
  std::string fcapdir;
  uint16_t fNatBufSize = 0;
  uint16_t fRealNum = 0;
  uint16_t fPlayNum = 0;
  uint16_t fTrunInterval = 0;
  uint16_t fTrunnum = 0;
  uint16_t fserverport = 0;
  uint16_t frtspenable = 0;
  uint16_t frtspport = 0;
  uint16_t falarmsound = 0;
};

struct tVDUser {
  int32_t fid = 0;
  int32_t fstate = 0;
  char fname[20] = {};
  char fpass[20] = {};
  char fNote[256] = {};
  int32_t fGroupID = 0;
};

struct tVDUserGroup {
  int32_t fid = 0;
  int32_t fstate = 0;
  char fname[50] = {};
  char fNote[256] = {};
  char fright[256] = {};
};

// One row of VDIDTOSIPID.
struct tVDIDtoSipID1 {
  char fsipID[20] = {};
  char fvdid[40] = {};
  char fStake[20] = {};
  char fpointx[20] = {};
  char fpointy[20] = {};
};

// A named channel of table VDDevPort.
struct tdevportInfo {
  char fname[50] = {};
  int32_t fport = 0;
};

// Decoder login state.
struct tLoginRes {
  int32_t fhdlogin = 0;  // 0 = not logged in
  int32_t fcams = 0;
  int32_t fioIN = 0;
  int32_t fioOUT = 0;
  void ResetHdLogin() { fhdlogin = 0; }
};

// ---------------------------------------------------------------------------
// Main command codes (ftype)
// ---------------------------------------------------------------------------

inline constexpr uint8_t DVM_RemoteParamDevASALL = 40;
inline constexpr uint8_t DVM_RemoteParamSensorASALL = 41;
inline constexpr uint8_t DVM_NatVDIDTOSIPID = 43;
inline constexpr uint8_t DVM_NatCode = 44;
inline constexpr uint8_t DVM_WallDisplay = 45;
inline constexpr uint8_t DVM_loginTest = 46;
inline constexpr uint8_t DVM_Phonelogin = 47;
inline constexpr uint8_t DVM_Weblogin = 48;
inline constexpr uint8_t DVM_login = 49;
inline constexpr uint8_t DVM_loginout = 50;
inline constexpr uint8_t DVM_VedioOut = 51;
inline constexpr uint8_t DVM_PlayHis = 52;
inline constexpr uint8_t DVM_PlayAddFaild = 53;
inline constexpr uint8_t DVM_PlayAddSuc = 54;
inline constexpr uint8_t DVM_PlayQry = 55;
inline constexpr uint8_t DVM_PlayChangePos = 56;
inline constexpr uint8_t DVM_DVPlayChangeED = 57;
inline constexpr uint8_t DVM_DVPSensorBack = 58;
inline constexpr uint8_t DVM_RemoteParamDevSensor = 59;
inline constexpr uint8_t DVM_DVLoadNvs = 60;
inline constexpr uint8_t DVM_DVLoadNvsNode = 61;
inline constexpr uint8_t DVM_DVLoadNvsCell = 62;
inline constexpr uint8_t DVM_PlayAddStop = 63;
inline constexpr uint8_t DVM_RemoteCtrl = 82;
inline constexpr uint8_t DVM_RemoteInfo = 83;
inline constexpr uint8_t DVM_Playpoint = 85;
inline constexpr uint8_t DVM_RemoteRequestState = 88;
inline constexpr uint8_t DVM_RemoteStateChanged = 89;
inline constexpr uint8_t DVM_RemoteParamDev = 96;
inline constexpr uint8_t DVM_RemoteParamDevSet = 97;
inline constexpr uint8_t DVM_RemoteLog = 99;
inline constexpr uint8_t DVM_Getfile = 112;
inline constexpr uint8_t DVM_SysAlarm = 128;
inline constexpr uint8_t DVM_Sysinfo = 129;
inline constexpr uint8_t DVM_Ptz = 144;
inline constexpr uint8_t DVM_PtzStop = 145;
inline constexpr uint8_t DVM_GetImageParam = 146;
inline constexpr uint8_t DVM_SetImageParam = 147;
inline constexpr uint8_t DVM_THREECMD = 160;
inline constexpr uint8_t DVM_TVSences = 176;
inline constexpr uint8_t DVM_ErrorReply = 255;  // ftype of an error reply

// DVM_Getfile sub-codes.
inline constexpr uint8_t DVM_Getfilemap = 0;
inline constexpr uint8_t DVM_Getfilemapobj = 1;
// DVM_Ptz sub-code that answers with the preset list.
inline constexpr uint8_t DVM_PtzPresetList = 21;
// DVM_PlayQry sub-code of a search issued for a SIP or linkage peer.
inline constexpr uint8_t DVM_PlayQryThree = DVM_THREECMD;

// Play-control codes (first byte of a steering message on a replay link).
inline constexpr uint8_t DVM_PlaySpeed = 65;
inline constexpr uint8_t DVM_Play = 66;
inline constexpr uint8_t DVM_PlayFast = 67;  // + 1 byte speed factor
inline constexpr uint8_t DVM_PlaySlow = 68;  // + 1 byte slow-down factor
inline constexpr uint8_t DVM_PlayCut = 69;
inline constexpr uint8_t DVM_PlayCutEnd = 70;
inline constexpr uint8_t DVM_PlayStop = 71;
inline constexpr uint8_t DVM_PlayOnebyOne = 72;
inline constexpr uint8_t DVM_PlayPause = 73;
inline constexpr uint8_t DVM_PlayCutMode = 80;
inline constexpr uint8_t DVM_PlayNone = 81;
// DVM_PlayChangePos (56) is followed by an 8-byte date-time.

// Event codes (fctrltype of tVDDevRecord, device reports).
inline constexpr uint8_t DVM_DataCap = 100;
inline constexpr uint8_t DVM_DataCapstop = 101;
inline constexpr uint8_t DVM_RealDataCap = 102;
inline constexpr uint8_t DVM_RealDataCapstop = 103;
inline constexpr uint8_t DVM_LG_REALSTART = 104;
inline constexpr uint8_t DVM_LG_REALSTOP = 105;
inline constexpr uint8_t DVM_LG_PLAYSTART = 113;
inline constexpr uint8_t DVM_LG_PLAYSTOP = 114;
inline constexpr uint8_t DVM_NvsFileReportDiskCreatefile = 48;

// Sub-codes of DVM_RemoteCtrl (82) and DVM_RemoteInfo (83).
inline constexpr uint8_t DVM_RemoteCap = 1;
inline constexpr uint8_t DVM_RemoteCapstop = 2;
inline constexpr uint8_t DVM_RemoteMotion = 3;
inline constexpr uint8_t DVM_RemoteMotionstop = 4;
inline constexpr uint8_t DVM_RemoteBlind = 5;
inline constexpr uint8_t DVM_RemoteBlindstop = 6;
inline constexpr uint8_t DVM_RemoteLost = 7;
inline constexpr uint8_t DVM_RemoteLoststop = 8;
inline constexpr uint8_t DVM_RemoteMotionAlarm = 9;
inline constexpr uint8_t DVM_RemoteBlindAlarm = 10;
inline constexpr uint8_t DVM_RemoteLostAlarm = 11;
inline constexpr uint8_t DVM_RemoteMotionAlarmStop = 12;
inline constexpr uint8_t DVM_RemoteBlindAlarmStop = 13;
inline constexpr uint8_t DVM_RemoteLostAlarmStop = 14;
inline constexpr uint8_t DVM_RemotesensorAlarmStop = 15;
inline constexpr uint8_t DVM_RemotesensorAlarmStart = 16;
inline constexpr uint8_t DVM_RemotesensorAlarmEnable = 17;
inline constexpr uint8_t DVM_RemotesensorAlarmDisEnable = 18;
inline constexpr uint8_t DVM_RemotesensorOutEnable = 19;
inline constexpr uint8_t DVM_RemotesensorOutDisEnable = 20;
inline constexpr uint8_t DVM_RemoteNodeStatus = 21;
inline constexpr uint8_t DVM_RemoteNodeOnlineOff = 22;
inline constexpr uint8_t DVM_RemoteNodeOnline = 23;
inline constexpr uint8_t DVM_RemoteNodeOfflineRetry = 32;

// fdevtype of DVM_RemoteInfo reports.
inline constexpr uint8_t cnInfoCam = 0;
inline constexpr uint8_t cnInfoSensorIN = 3;
inline constexpr uint8_t cnInfoSensorOut = 4;

// Parameter-group sub-codes of DVM_RemoteParamDev (96) / DVM_RemoteParamDevSet (97).
inline constexpr uint8_t DVM_RemoteParamDevATTR = 1;
inline constexpr uint8_t DVM_RemoteParamDevNET = 4;
inline constexpr uint8_t DVM_RemoteParamDevCOMM = 8;
inline constexpr uint8_t DVM_RemoteParamDevALARM = 16;
inline constexpr uint8_t DVM_RemoteParamDevALARML = 17;
inline constexpr uint8_t DVM_RemoteParamDevALARMb = 18;
inline constexpr uint8_t DVM_RemoteParamDevALARMRAY = 19;
inline constexpr uint8_t DVM_RemoteParamDevALARMRAYL = 20;
inline constexpr uint8_t DVM_RemoteParamDevALARMRAYB = 21;
inline constexpr uint8_t DVM_RemoteParamDevALARMOUT = 22;
inline constexpr uint8_t DVM_RemoteParamDevALARMOUTL = 23;
inline constexpr uint8_t DVM_RemoteParamDevALARMOUTB = 24;
inline constexpr uint8_t DVM_RemoteParamDevCHANNEL = 32;
inline constexpr uint8_t DVM_RemoteParamDevCHANNELsub = 33;
inline constexpr uint8_t DVM_RemoteParamDevRECORD = 64;
inline constexpr uint8_t DVM_RemoteParamDevAll = 255;

// Sub-codes of DVM_RemoteParamDevASALL (40).
inline constexpr uint8_t DVM_RemoteParamDevCapASALL = 0;
inline constexpr uint8_t DVM_RemoteParamDevMASALL = 1;
inline constexpr uint8_t DVM_RemoteParamDevLASALL = 2;
inline constexpr uint8_t DVM_RemoteParamDevBASALL = 3;
inline constexpr uint8_t DVM_RemoteParamDevMRaycapASALL = 4;
inline constexpr uint8_t DVM_RemoteParamDevMRayOutASALL = 5;
inline constexpr uint8_t DVM_RemoteParamDevLRaycapASALL = 6;
inline constexpr uint8_t DVM_RemoteParamDevLRayOutASALL = 7;
inline constexpr uint8_t DVM_RemoteParamDevBRaycapASALL = 8;
inline constexpr uint8_t DVM_RemoteParamDevBRayOutASALL = 9;
inline constexpr uint8_t DVM_RemoteParamDevVDASALL = 10;

// Sub-codes of DVM_RemoteParamSensorASALL (41).
inline constexpr uint8_t DVM_RemoteParamSensorCapASALL = 0;
inline constexpr uint8_t DVM_RemoteParamSensorRaycap = 1;
inline constexpr uint8_t DVM_RemoteParamSensorRayOut = 2;

// Sub-codes of DVM_RemoteParamDevSensor (59).
inline constexpr uint8_t DVM_RemoteParamDevSensorSet = 1;
inline constexpr uint8_t DVM_RemoteParamDevSensorOutSet = 2;
inline constexpr uint8_t DVM_RemoteParamDevSensorINGet = 3;
inline constexpr uint8_t DVM_RemoteParamDevSensorINRayCapSet = 5;
inline constexpr uint8_t DVM_RemoteParamDevSensorINRayOutSet = 6;
inline constexpr uint8_t DVM_RemoteParamDevSensorINNameSet = 7;
inline constexpr uint8_t DVM_RemoteParamDevSensorINSchSet = 8;

// Sub-codes of DVM_NatCode (44).
inline constexpr uint8_t DVM_NatCodeInfo = 1;
inline constexpr uint8_t DVM_NatCodeScreen = 2;
inline constexpr uint8_t DVM_NatCodeScreenLinksClear = 3;
inline constexpr uint8_t DVM_NatCodeScreenLinks = 4;
inline constexpr uint8_t DVM_NatCodeScreenLinkSur = 5;
inline constexpr uint8_t DVM_NatCodeScreenLinkSurClear = 6;
inline constexpr uint8_t DVM_NatCodeScreenLinkOutPut = 7;
inline constexpr uint8_t DVM_NatCodeScreenLinkOutPutClear = 8;
inline constexpr uint8_t DVM_NatCodeScreenLinkSurClearAll = 9;
inline constexpr uint8_t DVM_NatCodeScreenLinkOutPutClearAll = 10;

// Sub-codes of DVM_TVSences (176).
inline constexpr uint8_t DVM_TVSencesLoad = 177;
inline constexpr uint8_t DVM_TVSencesSave = 178;
inline constexpr uint8_t DVM_TVSencesUpdate = 179;
inline constexpr uint8_t DVM_TVSencesDo = 180;
inline constexpr uint8_t DVM_TVSencesDel = 181;
inline constexpr uint8_t DVM_TVWALLSencesLoad = 182;
inline constexpr uint8_t DVM_TVWALLSencesSave = 183;
inline constexpr uint8_t DVM_TVWALLSencesUpdate = 184;
inline constexpr uint8_t DVM_TVWALLSencesDel = 185;
inline constexpr uint8_t DVM_TVWALLSencesDo = 186;
inline constexpr uint8_t DVM_TVSencesTurn = 187;
inline constexpr uint8_t DVM_TVSencesStateChange = 188;

// ---------------------------------------------------------------------------
// SIP PTZ command words
// ---------------------------------------------------------------------------

inline constexpr uint16_t SIPPTZCMDUP = 0x0402;
inline constexpr uint16_t SIPPTZCMDDOWN = 0x0404;
inline constexpr uint16_t SIPPTZCMDRIGHT = 0x0502;
inline constexpr uint16_t SIPPTZCMDLEFT = 0x0504;
inline constexpr uint16_t SIPPTZCMDLIGHTADD = 0x0103;
inline constexpr uint16_t SIPPTZCMDLIGHTDEC = 0x0102;
inline constexpr uint16_t SIPPTZCMDBRUSH = 0x0A01;
inline constexpr uint16_t SIPPTZCMDFOUCSADD = 0x0202;
inline constexpr uint16_t SIPPTZCMDFOUCSDEC = 0x0204;
inline constexpr uint16_t SIPPTZCMDLARGEADD = 0x0302;
inline constexpr uint16_t SIPPTZCMDLARGEDEC = 0x0304;
inline constexpr uint16_t SIPPTZCMDUPSTOP = 0x0401;
inline constexpr uint16_t SIPPTZCMDDOWNSTOP = 0x0403;
inline constexpr uint16_t SIPPTZCMDRIGHTSTOP = 0x0501;
inline constexpr uint16_t SIPPTZCMDLEFTSTOP = 0x0503;
inline constexpr uint16_t SIPPTZCMDLIGHTADDSTOP = 0x0104;
inline constexpr uint16_t SIPPTZCMDLIGHTDECSTOP = 0x0101;
inline constexpr uint16_t SIPPTZCMDBRUSHSTOP = 0x0A01;  // same word as SIPPTZCMDBRUSH
inline constexpr uint16_t SIPPTZCMDFOUCSADDSTOP = 0x0201;
inline constexpr uint16_t SIPPTZCMDFOUCSDECSTOP = 0x0203;
inline constexpr uint16_t SIPPTZCMDLARGEADDSTOP = 0x0301;
inline constexpr uint16_t SIPPTZCMDLARGEDECSTOP = 0x0303;
inline constexpr uint16_t SIPPTZCMDSTOPALL = 0x0901;

// ---------------------------------------------------------------------------
// Enumerations (one byte unless a field says otherwise)
// ---------------------------------------------------------------------------

// Device types; the et* set carries the same values.
enum : uint8_t {
  dtHIK = 0,
  dtDH = 1,
  dtMMC = 2,
  dtOnvif = 3,
  dtVAV3000 = 4,
  dtVOX = 5,
  dtSIP = 6,
  dtMPC = 7,
  dtHikPlat = 8,
  dtOmatePlat = 9,
  dtOmatePlatSip = 10,
  dtSip28181 = 11,
  dtinfi = 12,
  dtVAV3002 = 13,
  dtMPC2 = 14,
  dtsantachi = 15,
  dtsantachiPlat = 16,
  dtHikPlat2 = 17,
  dtInfi2 = 18,
  dtHikPlat102 = 19,
  dtHikPlat_iVMS8700 = 20,
  dtSipGZ2014 = 21,
  dtHikPlat26 = 22,
  dtGB28181V2016 = 23,
  dtHIKCVR = 24,
  dtVOXDev = 25,
};
enum : uint8_t {
  etHIK = 0,
  etDH = 1,
  etMMC = 2,
  etOnvif = 3,
  etVAV300 = 4,
  etVOX = 5,
  etSIP = 6,
  etMPC = 7,
  etHikPlat = 8,
  etOmatePlat = 9,
  etOmatePlatSip = 10,
  etSip28181 = 11,
  etinfi = 12,
  etVAV3002 = 13,
  etMPC2 = 14,
  etsantachi = 15,
  etsantachiPlat = 16,
  etHikPlat2 = 17,
  etInfi2 = 18,
  etHikPlat102 = 19,
  etHikPlat_iVMS8700 = 20,
  etSipGZ2014 = 21,
  etHikPlat26 = 22,
  etGB28181V2016 = 23,
  etHIKCVR = 24,
  etVOXDev = 25,
};

// Decoder types (devtype - 100 of a decoder row).
enum : uint8_t { ntdJT = 0, ntdOMATE = 1, ntdhik = 2, ntdzw = 3, ntdVP4000 = 4 };
// Big-screen controller types.
enum : uint8_t { ntdCZ = 0, ntdKH = 1, ntdVP = 2, ntxiaoniao = 3 };

// Node kinds (fnodetype of every device-tree node).
enum : uint8_t {
  ndNatDevPort = 0,  // camera channel
  ndSensorIN = 1,
  ndSensorOut = 2,
  ndDevsensor = 3,
  ndNatNvsDevCell = 4,
  ndNatNvsDevCells = 5,
  ndNatNvsDev = 6,   // device
  ndNatNvs = 7,      // downstream NVS
  ndNatNvsnode = 8,  // cascaded server / this server
  ndNatDecode = 9,
  ndDeviceMan = 10,  // root
};

// Stream types.
enum : uint8_t { stNONE = 0, stH264 = 1, stPS = 2, stTS = 3, stRTP = 4, stRTPTCP = 5, stHIK = 6, stDH = 7 };

// Frame types (fdatatype of frame headers).
enum : uint8_t {
  ftSysHead = 1,
  ftIFrame = 2,
  ftBFrame = 3,
  ftPFrame = 4,
  ftBPFrame = 5,
  ftBBPFrame = 6,
  ftAudio = 7,
};

// Record types of a channel (fcapture, bit flags).
enum : uint8_t { DevRDNone = 0, DevRDNormal = 1, DevRDAlarm = 2, DevRDSch = 4, DevRDTerminte = 255 };

// Connection kinds.
enum : uint8_t {
  ioclientv = 0,
  iotclient = 1,
  ioserverClient = 2,
  iortsp = 3,
  iortcpUdp = 4,
  iortpUdp = 5,
  iohttp = 6,
  iortsptcp = 7,
  iocommtcp = 8,
  iocommudp = 9,
  iortsptcpSvr = 10,
  iortspPutUdp = 11,
  iortspPutUdptcp = 12,
  ioSipclient = 13,
  ioSipclientMid = 14,
  ioRtpPutUdp = 15,
  ioSipStreamSvr = 16,
  ioListenClient = 17,
  iortspPutUdpTV = 18,
};

// Socket events and read results.
enum : uint8_t {
  seInitIOPort = 0,
  seUninitIOPort = 1,
  seInitThread = 2,
  seUninitThread = 3,
  seInitSocket = 4,
  seUninitSocket = 5,
  seConnect = 6,
  seDisconnect = 7,
  seListen = 8,
  seAccept = 9,
  seWrite = 10,
  seRead = 11,
};
enum : uint8_t { CTSocketRead = 0, CTSocketReadTimeout = 1, CTSocketdBroke = 2 };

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

// Parameter groups.
enum : uint8_t {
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

// Internal message codes; texts in SysMsgtypeS (written by AddLog).
enum : uint8_t {
  erClientSocketWorker = 0,
  erClientPostRecv = 1,
  erClientconnected = 2,
  erClientpostsend = 3,
  erMwritefilex = 4,
  erMwritefile = 5,
  erPostAccept = 6,
  erIOCPWorkerThreadRun = 7,
  erIOCPWorkerThreadRunER = 8,
  erIOCPWorkerThreadRunExit = 9,
  erDoAccpet = 10,
  erPostRecv = 11,
  erRemoveClientContext = 12,
  erpostsend = 13,
  erGetDevicePort = 14,
  erdelFileinfo = 15,
  erGetCapfilefull = 16,
  erGetCapfileOverWrite = 17,
  erproSueced = 18,
  erGetSensorPort = 19,
};
inline constexpr size_t cnSysMsgs = 20;
extern const std::array<const char*, cnSysMsgs> SysMsgtypeS;

// ---------------------------------------------------------------------------
// Internal window messages (ids of tMessageLoop messages)
// ---------------------------------------------------------------------------

enum : uint32_t {
  WM_TRAYNOTIFY = 2024,
  WM_APPMSG = 9216,
  WM_CLIENTCMD = 9217,
  WM_Main = 9218,
  WM_PLayMain = 9219,
  WM_PLayMainCmd = 9220,
  WM_APPMSGTEXT = 9221,
  WM_PLayCtrlCmd = 9222,
  WM_PLayCtrlCut = 9223,
  WM_StateMain = 9224,
  WM_PLayMainX = 9224,
  WM_StopVW = 9225,
  WM_DEcodeOut = 9232,
  WM_StartVW = 9233,
  WM_UpdateLinktext = 9234,
  WM_UpdateboutLinktext = 9235,
  WM_LoadTVSences = 9236,
  WM_UpdateTVSences = 9237,
  WM_DeleteTVSence = 9238,
  WM_Playpoint = 9239,
  WM_LoadTVWallSences = 9240,
  WM_UpdateTVWallSences = 9241,
  WM_UpdateDevState = 9242,
  WM_EXIT = 9243,
  WM_PresetsBack = 9244,
  WM_UpdatePlayTime = 9245,
  WM_UpdatePlayTimeX = 9246,
  WM_DELETETASK = 9247,
};

// ---------------------------------------------------------------------------
// Limits and sizes
// ---------------------------------------------------------------------------

inline constexpr int NAME_MAXLEN = 50;
inline constexpr int cnMaxDecodePort = 64;
inline constexpr int cnMaxPalyPort = 16;
inline constexpr int cnMaxFrameLs = 300;
inline constexpr int cnMaxFrameLst = 301;
inline constexpr int cnMaxPlayLS = 20480;
inline constexpr int cnMaxFunc = 20;
inline constexpr int cnmaxrtspsend = 1400;
inline constexpr int cnmaxrtspsenda = 1402;
inline constexpr int cnmaxrtspsendx = 1406;
inline constexpr int cnmaxUdpsend = 16384;
inline constexpr uint32_t cnMB = 1048576;
inline constexpr uint32_t cnGB = 1073741824;
inline constexpr uint32_t CTVerfytime = 3600000;  // one hour in ms
inline constexpr uint32_t cnMaxSendBufNum = 3145728;
inline constexpr uint32_t cnwTRRealBufNum = 2097152;
inline constexpr uint32_t cnSubMaxNetBufNum = 2097152;
inline constexpr int szVDTimeoffset = 67;
inline constexpr int szRcdOff = 48;
// cnRCDPoint (60) and cnRcdPointlen (240) are declared with tVDFileFlag.

// Length of the compact GUID text, the VDID text and the braced DB form.
inline constexpr size_t cnGuidTextLen = 32;
inline constexpr size_t cnVDIDLen = 38;
inline constexpr size_t cnBracedGuidLen = 38;

// ---------------------------------------------------------------------------
// char[n] text fields
// ---------------------------------------------------------------------------

// Raw bytes of a char[n] field: at most n bytes, up to the first NUL.
std::string fieldText(const char* f, size_t n);
template <size_t N>
std::string fieldText(const char (&f)[N]) {
  return fieldText(f, N);
}
// Zero-fills the field and copies at most n bytes of GBK text, never
// splitting a two-byte character.
void setFieldText(char* f, size_t n, std::string_view gbkBytes);
template <size_t N>
void setFieldText(char (&f)[N], std::string_view gbkBytes) {
  setFieldText(f, N, gbkBytes);
}

// ---------------------------------------------------------------------------
// Wire codec. wireEncode writes exactly T::kSize bytes (padding zero);
// wireDecode returns false and leaves v untouched when n < T::kSize.
// ---------------------------------------------------------------------------

#define DOZIVO_WIRE_CODEC(T)                 \
  void wireEncode(const T& v, uint8_t* out); \
  bool wireDecode(const uint8_t* in, size_t n, T& v);

DOZIVO_WIRE_CODEC(tGUID)
DOZIVO_WIRE_CODEC(tRemoteCtrl)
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
DOZIVO_WIRE_CODEC(tonvifvdPro)
DOZIVO_WIRE_CODEC(tonvifDev)
DOZIVO_WIRE_CODEC(tonvifnet)
DOZIVO_WIRE_CODEC(tAlarmRay)
DOZIVO_WIRE_CODEC(tAlarmRayx)
DOZIVO_WIRE_CODEC(tVdRect)
DOZIVO_WIRE_CODEC(tVdOSD)
DOZIVO_WIRE_CODEC(tonvifparam)
DOZIVO_WIRE_CODEC(tRDScense)
DOZIVO_WIRE_CODEC(tRDScenseDetil)
DOZIVO_WIRE_CODEC(tTVWALLScense)
DOZIVO_WIRE_CODEC(tTVWall)
DOZIVO_WIRE_CODEC(tVDIDtoSipIDComu)
DOZIVO_WIRE_CODEC(tPreset)
DOZIVO_WIRE_CODEC(tVDDevRecord)
DOZIVO_WIRE_CODEC(tsearchlog)
DOZIVO_WIRE_CODEC(tPLAYNETQRY)
DOZIVO_WIRE_CODEC(tVDPlayFileinfox)
DOZIVO_WIRE_CODEC(tVDFileFlag)
DOZIVO_WIRE_CODEC(tVDPlayFileinfo)
DOZIVO_WIRE_CODEC(tLoginComu)

#undef DOZIVO_WIRE_CODEC

// Encodes into a new buffer of T::kSize bytes.
template <class T>
std::array<uint8_t, T::kSize> wireBytes(const T& v) {
  std::array<uint8_t, T::kSize> out{};
  wireEncode(v, out.data());
  return out;
}

// Old <-> new layouts. Narrowing cuts names at a GBK character boundary.
tNatDevInfo widenNatDevInfo(const tNatDevInfoOld& o);
tNatDevInfoOld narrowNatDevInfo(const tNatDevInfo& d);
tRDNatDevPort widenNatDevPort(const tRDNatDevPortOld& o);
tRDNatDevPortOld narrowNatDevPort(const tRDNatDevPort& d);
