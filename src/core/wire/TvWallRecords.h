// TV wall: scenes and their windows, wall scenes, the wall description;
// decoder and big-screen controller types and a decoder's login state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/VDDefs.h"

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

// Decoder types (devtype - 100 of a decoder row).
enum : uint8_t { ntdJT = 0, ntdOMATE = 1, ntdhik = 2, ntdzw = 3, ntdVP4000 = 4 };
// Big-screen controller types.
enum : uint8_t { ntdCZ = 0, ntdKH = 1, ntdVP = 2, ntxiaoniao = 3 };

// Decoder login state.
struct tLoginRes {
  int32_t fhdlogin = 0;  // 0 = not logged in
  int32_t fcams = 0;
  int32_t fioIN = 0;
  int32_t fioOUT = 0;
  void ResetHdLogin() { fhdlogin = 0; }
};

DOZIVO_WIRE_CODEC(tRDScense)
DOZIVO_WIRE_CODEC(tRDScenseDetil)
DOZIVO_WIRE_CODEC(tTVWALLScense)
DOZIVO_WIRE_CODEC(tTVWall)
