// Shared records, code tables and limits of the framed protocol and the
// configuration database. Wire records are plain structs with natural
// alignment; every record that travels has an explicit little-endian
// encode/decode pair (see VDDefs.cpp). Nothing is ever cast from raw bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Windows-layout GUID: D1 uint32, D2 uint16, D3 uint16, D4 8 bytes.
struct tGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};

  bool isNull() const;
  friend bool operator==(const tGUID& a, const tGUID& b) {
    return a.D1 == b.D1 && a.D2 == b.D2 && a.D3 == b.D3 && std::memcmp(a.D4, b.D4, 8) == 0;
  }
  friend bool operator<(const tGUID& a, const tGUID& b);
};
static_assert(sizeof(tGUID) == 16);

// Server description (148 bytes on the wire).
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
};
static_assert(sizeof(tNvsInfo) == 148);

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

// One system log record (48 bytes on the wire).
struct tVDDevRecord {
  int32_t fID = 0;
  tGUID fguid;
  double ftime = 0;
  int16_t fdevtype = 0;
  int16_t fport = 0;
  int16_t fctrltype = 0;
  int16_t flogtype = 0;
  int16_t fdata = 0;
};
static_assert(sizeof(tVDDevRecord) == 48);

// Internal window messages (ids of tMessageLoop messages).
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

// Log device kinds and log kinds.
enum : uint8_t { lgdvServer = 0, lgdvCam = 1, lgdvsensor = 2 };
enum : uint8_t { lgtyAlarm = 0, lgtyCapture = 1, lgtyCtrl = 2 };
