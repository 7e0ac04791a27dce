// Rows of the configuration database and in-memory records built from
// them (not sent whole).
#pragma once

#include <cstdint>
#include <string>

#include "core/VDDefs.h"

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
