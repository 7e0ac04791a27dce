// Our PTZ commands (DVM_Ptz / DVM_PtzStop with the console's and platforms'
// sub-codes, speed 1..10 in fdata) as ONVIF PTZ calls, and our preset numbers
// as ONVIF preset tokens. Pure functions; thread-safe.
//
// A move keeps the velocity of the other axes that are running (a diagonal
// arrives as two moves, and a stop ends only its own axis), so the caller
// keeps one tOnvifVelocity per camera and passes it in each time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dozivo::sources {

// Sub-codes of DVM_Ptz / DVM_PtzStop that map to ONVIF.
inline constexpr uint8_t kOnvifPtzUp = 2, kOnvifPtzLeft = 4, kOnvifPtzRight = 6, kOnvifPtzDown = 8,
                         kOnvifPtzFocusNear = 9, kOnvifPtzFocusFar = 10, kOnvifPtzZoomOut = 11, kOnvifPtzZoomIn = 12,
                         kOnvifPtzIrisOpen = 13, kOnvifPtzIrisClose = 14, kOnvifPtzPresetGoto = 15,
                         kOnvifPtzPresetSet = 17, kOnvifPtzPresetList = 21, kOnvifPtzStopAll = 255;

// Velocities in [-1, 1]: pan (+ right), tilt (+ up), zoom (+ in).
struct tOnvifVelocity {
  float x = 0, y = 0, z = 0;
  bool moving() const { return x != 0 || y != 0 || z != 0; }
  bool operator==(const tOnvifVelocity&) const = default;
};

enum class tOnvifPtzKind : uint8_t {
  None,        // nothing to send (see reason)
  Move,        // ContinuousMove with velocity
  Stop,        // Stop (pan/tilt and zoom)
  GotoPreset,  // GotoPreset of preset number `preset`
  SetPreset,   // SetPreset of preset number `preset`
  PresetList,  // GetPresets
};

struct tOnvifPtzCall {
  tOnvifPtzKind kind = tOnvifPtzKind::None;
  tOnvifVelocity velocity;  // Move: the velocity to send; always: the axes running afterwards
  int preset = 0;           // GotoPreset / SetPreset: our preset number
  std::string_view reason;  // None: why ("" for an unknown command)
};

// One command: type DVM_Ptz (144) or DVM_PtzStop (145), its sub-code and data
// (speed 1..10 for moves, clamped into that range; the preset number for
// presets), with the axes that run now.
tOnvifPtzCall mapPtzCommand(uint8_t type, uint8_t sub, uint32_t data, tOnvifVelocity running);

struct tOnvifPreset {
  std::string token;
  std::string name;
};

// Our number of an ONVIF preset: its name when that is a decimal number (a
// preset we set: the device chose its token), else its token's, else the trailing digits of the token ("Preset3") or of
// the name; 0 when none.
int presetNumber(const tOnvifPreset& p);
// The token of our preset number n among the camera's presets; "" when none has that number.
std::string presetToken(int n, const std::vector<tOnvifPreset>& presets);

}  // namespace dozivo::sources
