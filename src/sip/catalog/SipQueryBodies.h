// Pure pieces of the SIP requests that need a device: the PTZ word table
// (PTZ command text -> the command record relayed to the device), and the
// bodies of the DeviceInfo and PresetList answers built from the device's
// reply. The request handling owns the waiting and the sending.
//
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/Command.h"

namespace catalog {

// What a PTZ word asks of the device.
struct tPtzWord {
  uint8_t ftype = DVM_Ptz;  // DVM_Ptz or DVM_PtzStop
  uint8_t fsubtype = 0;
  uint8_t fdata = 5;
  friend bool operator==(const tPtzWord&, const tPtzWord&) = default;
};

// The word table, checked in this order: the twenty direction / zoom /
// focus / iris words (four digits, or "0x" and the same four digits), the
// prefixes 1101, 1102, 1201 (the two characters after the prefix are the
// decimal data), the word "PresetList", the prefix 0901, then the "0x"
// forms of those four prefixes. Any other word is sub-code 0, data 5.
// Nothing when a prefix is not followed by two decimal digits (the
// request is dropped).
std::optional<tPtzWord> ptzWord(std::string_view command);

// The command record for the device that owns the channel: no data, no
// reply wanted, tagged with the SIP client's requester tag.
tRemoteCtrl ptzRecord(const tPtzWord& w, const tGUID& dev, int32_t fport, int32_t clientIndex);

// The answer for this server's own SIP id or a device that is not found.
std::string deviceInfoFixedBody();

// The answer from a device's reply to DVM_RemoteParamDev / ATTR: `payload`
// is what follows the 68-byte command record. Nothing unless it holds the
// whole 4484-byte tonvifparam.
std::optional<std::string> deviceInfoBody(const uint8_t* payload, size_t n);

struct tPresetEntry {
  int32_t index = 0;
  std::string name;  // the 128-byte field up to its first zero byte
};

// At most this many presets are kept of one answer.
inline constexpr size_t kMaxPresets = 500;

// A device's preset answer (what follows the command record): int32 count,
// then count x 132-byte tPreset. Nothing when the count is negative or the
// payload is shorter than 4 + 132 x count; the first 500 are kept.
std::optional<std::vector<tPresetEntry>> parsePresetList(const uint8_t* payload, size_t n);

// The PresetList answer: the first min(to, count) presets, whatever from
// is (a negative `to` lists none).
std::string presetListBody(const std::vector<tPresetEntry>& presets, int32_t from, int32_t to);

}  // namespace catalog
