// The command record that heads every command and reply of the framed
// protocol, its code tables (main codes, sub-codes, play controls, event
// codes) and the login payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/VDDefs.h"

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

// Login payload: user and password, 20 bytes each (DVM_login, DVM_loginTest,
// DVM_Phonelogin, DVM_Weblogin and the login sent to a downstream NVS).
struct tLoginComu {
  char suser[20] = {};
  char spass[20] = {};
  static constexpr size_t kSize = 40;
};
static_assert(sizeof(tLoginComu) == 40 && offsetof(tLoginComu, spass) == 20);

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

DOZIVO_WIRE_CODEC(tRemoteCtrl)
DOZIVO_WIRE_CODEC(tLoginComu)
