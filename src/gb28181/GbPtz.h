// The 8-byte front-end control command of the national-standard cascade
// (the PTZCmd element of a DeviceControl message, 16 hex digits) and its
// mapping to our PTZ commands (DVM_Ptz / DVM_PtzStop with the console's
// sub-codes).
//
// Layout: A5, version and check nibble, address (low 8 bits), instruction,
// data 1, data 2, data 3 (high nibble) with the address's high nibble, and
// the sum of the seven bytes modulo 256.
//  - PTZ (instruction 0x00..0x3F): bit 5 zoom out, bit 4 zoom in, bit 3 up,
//    bit 2 down, bit 1 left, bit 0 right; data 1 pan speed, data 2 tilt
//    speed, data 3 zoom speed (0..15). All bits clear: stop.
//  - Focus and iris (0x40..0x4F): bit 3 iris close, bit 2 iris open, bit 1
//    focus near, bit 0 focus far; data 1 focus speed, data 2 iris speed.
//  - Presets: 0x81 set, 0x82 call, 0x83 delete; data 2 the preset number.
//  - Cruise (0x84..0x88), scan (0x89, 0x8A) and auxiliary switches (0x8C,
//    0x8D) are recognised but have no counterpart here.
//
// Pure functions and a small per-camera state; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dozivo::gb {

enum class tGbPtzKind : uint8_t { Ptz, FocusIris, SetPreset, CallPreset, DeletePreset, Other };

struct tGbPtzCmd {
  tGbPtzKind kind = tGbPtzKind::Ptz;
  uint8_t code = 0;                         // the instruction byte
  uint16_t address = 0;                     // 12 bits; the standard addresses by DeviceID instead
  int8_t pan = 0;                           // -1 left, +1 right
  int8_t tilt = 0;                          // -1 down, +1 up
  int8_t zoom = 0;                          // -1 out, +1 in
  int8_t focus = 0;                         // -1 near, +1 far
  int8_t iris = 0;                          // -1 close, +1 open
  uint8_t data1 = 0, data2 = 0, data3 = 0;  // data3: 0..15
  bool operator==(const tGbPtzCmd&) const = default;
};

// Parses the 16 hex digits (either case, blanks around allowed); nullopt
// with the reason on a wrong length, digit, lead byte, check nibble or sum,
// or on both directions of one axis at once.
std::optional<tGbPtzCmd> parseGbPtzCmd(std::string_view text, std::string& why);
// The 16 upper-case hex digits of a command (the fields of its kind).
std::string gbPtzCmdText(const tGbPtzCmd& c);

// One of our commands: DVM_Ptz (start) or DVM_PtzStop (end), sub-code, data.
struct tOurPtz {
  uint8_t type = 0;
  uint8_t sub = 0;
  uint8_t data = 0;
  bool operator==(const tOurPtz&) const = default;
};

// Our move speed 1..10 from a standard speed (0..255 pan/tilt, 0..15 zoom).
uint8_t ourSpeed(uint8_t gbSpeed, uint8_t gbMax);

// A PTZ command gives the whole wanted motion; ours start and stop one
// direction each. The mapper keeps what runs on one camera and turns each
// standard command into the stops and starts that reach the new motion.
class tGbPtzMapper {
 public:
  std::vector<tOurPtz> apply(const tGbPtzCmd& c);

 private:
  // Per axis: our sub-code of the running direction (0: none) and its speed.
  struct tAxis {
    uint8_t sub = 0, speed = 0;
  };
  tAxis fpan, ftilt, fzoom, ffocus, firis;
};

}  // namespace dozivo::gb
