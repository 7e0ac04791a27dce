// The test clips (tests/data/testsrc_640x360_25.h264 / .h265, 25 fps) cut
// into access units the way a device sends them: parameter sets, SEI and
// delimiters travel with the picture that follows; a slice that starts a
// picture, or a non-slice unit after one, begins the next unit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dztest {

struct tClipUnit {
  std::vector<uint8_t> media;  // Annex-B
  bool key = false;
};

// hevc: the H.265 clip, else the H.264 one.
std::vector<tClipUnit> clipUnits(bool hevc);
// The same cutting of any Annex-B stream.
std::vector<tClipUnit> annexBUnits(const std::vector<uint8_t>& stream, bool hevc);

}  // namespace dztest
