// Basics every module shares: the GUID, the rectangle of the geometry
// records, the code tables that are not bound to one protocol (device and
// node kinds, stream, frame and connection kinds, internal messages, limits),
// the char[n] text helpers and the wire codec's declaration form. The records
// of each protocol live in core/wire/ (one header per protocol) and the rows
// of the configuration database in core/DbRows.h.
//
// Wire records are plain structs with natural alignment; every record that
// travels has kSize and an explicit little-endian wireEncode/wireDecode pair.
// Nothing is ever cast from raw bytes. char[n] text fields hold GBK bytes,
// NUL-padded; a text that fills the field has no NUL (read with fieldText).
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

// Rectangle of the geometry records (on-screen texts, TV-wall windows).
struct tVdRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  static constexpr size_t kSize = 16;
};
static_assert(sizeof(tVdRect) == 16);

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
// cnRCDPoint (60) and cnRcdPointlen (240) are declared with tVDFileFlag
// (core/wire/ReplayRecords.h).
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
// wireDecode returns false and leaves v untouched when n < T::kSize. Each
// record header declares its pair with DOZIVO_WIRE_CODEC.
// ---------------------------------------------------------------------------

#define DOZIVO_WIRE_CODEC(T)                 \
  void wireEncode(const T& v, uint8_t* out); \
  bool wireDecode(const uint8_t* in, size_t n, T& v);

DOZIVO_WIRE_CODEC(tGUID)
DOZIVO_WIRE_CODEC(tVdRect)

// Encodes into a new buffer of T::kSize bytes.
template <class T>
std::array<uint8_t, T::kSize> wireBytes(const T& v) {
  std::array<uint8_t, T::kSize> out{};
  wireEncode(v, out.data());
  return out;
}
