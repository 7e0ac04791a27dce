// The command table: which commands a viewing client may send, the right
// each needs, where the client service routes it and what the console shows
// of it. The client service dispatches by it and the console's actions that
// stand for a client command take their right from it, so both ask the
// same question the same way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/VDDefs.h"
#include "core/wire/Command.h"

// A group's rights text: character block * 20 + right is '1' when granted.
inline constexpr size_t cnRightsTextLen = 256;
using tRightsText = std::array<char, cnRightsTextLen>;

// The rights blocks and rights the table names.
inline constexpr int8_t kBlkSys = 0, kBlkCam = 1, kBlkBox = 2, kBlkTv = 4;
inline constexpr int8_t kSysSet = 0, kSysLog = 3;
inline constexpr int8_t kCamEdit = 0, kCamSet = 3, kCamRecordCtrl = 6, kCamAlarmCtrl = 7, kCamPtz = 8, kCamColour = 9,
                        kCamPreview = 10, kCamPlay = 11;
inline constexpr int8_t kBoxSet = 3, kBoxCtrl = 4;
inline constexpr int8_t kTvCtrl = 1;

// One entry per command type and sub-code range. A command without an
// entry is refused; this table is the rights audit.
enum class tCmdRoute : uint8_t {
  Login,   // this service: the four logins
  File,    // this service: map files and the map list
  Device,  // the device manager (answered there, attached as a viewer, or relayed down)
  Ignore,  // accepted and dropped without a reply (logout)
};
enum class tConsoleEffect : uint8_t {
  None,
  Logged,  // changes something: a line in the console's log box names client and command
};
struct tCmdEntry {
  uint8_t type;
  uint8_t subFrom, subTo;  // sub-codes covered, inclusive
  int8_t block, right;     // right needed; -1: a login suffices
  tCmdRoute route;
  // An extra connection of a logged-in station (same address, no login of
  // its own) may send it: live video and replay only. Such a command makes
  // its connection a view, kept while the rights it holds allow it.
  bool extraVideo;
  tConsoleEffect console;
};
std::span<const tCmdEntry> commandTable();
// The first entry covering the command; null when there is none.
const tCmdEntry* findCommand(const tRemoteCtrl& cmd);
// The right of a group's rights text that a command needs: block and right,
// or nothing when a login suffices (or the command has no entry).
std::optional<std::pair<int, int>> requiredRight(const tRemoteCtrl& cmd);
// True when the rights text grants (block, right).
bool hasRight(const tRightsText& rights, int block, int right);
