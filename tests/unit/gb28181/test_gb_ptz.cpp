// The 8-byte front-end control command: the checks a platform's command
// must pass, the fields of each kind, and the stops and starts of our PTZ
// commands that follow a sequence of standard commands.
#include <gtest/gtest.h>

#include "core/wire/Command.h"
#include "gb28181/GbPtz.h"

using namespace dozivo::gb;

TEST(GbPtz, ParsesEachKindAndWritesItBack) {
  struct Case {
    const char* text;
    tGbPtzKind kind;
    int8_t pan, tilt, zoom, focus, iris;
    uint8_t d1, d2, d3;
  };
  const Case cases[] = {
      {"A50F01011F0000D5", tGbPtzKind::Ptz, 1, 0, 0, 0, 0, 0x1F, 0, 0},         // right
      {"A50F01021F0000D6", tGbPtzKind::Ptz, -1, 0, 0, 0, 0, 0x1F, 0, 0},        // left
      {"A50F0108001F00DC", tGbPtzKind::Ptz, 0, 1, 0, 0, 0, 0, 0x1F, 0},         // up
      {"A50F010A1F1F00FD", tGbPtzKind::Ptz, -1, 1, 0, 0, 0, 0x1F, 0x1F, 0},     // up-left
      {"A50F01100000A065", tGbPtzKind::Ptz, 0, 0, 1, 0, 0, 0, 0, 0x0A},         // zoom in, speed 10
      {"A50F0100000000B5", tGbPtzKind::Ptz, 0, 0, 0, 0, 0, 0, 0, 0},            // stop
      {"A50F014120000016", tGbPtzKind::FocusIris, 0, 0, 0, 1, 0, 0x20, 0, 0},   // focus far
      {"A50F01480020001D", tGbPtzKind::FocusIris, 0, 0, 0, 0, -1, 0, 0x20, 0},  // iris close
      {"A50F01820005003C", tGbPtzKind::CallPreset, 0, 0, 0, 0, 0, 0, 5, 0},
      {"A50F01810005003B", tGbPtzKind::SetPreset, 0, 0, 0, 0, 0, 0, 5, 0},
      {"A50F01890000003E", tGbPtzKind::Other, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto p = parseGbPtzCmd(c.text, why);
    ASSERT_TRUE(p) << c.text << ": " << why;
    EXPECT_EQ(p->kind, c.kind) << c.text;
    EXPECT_EQ(p->pan, c.pan) << c.text;
    EXPECT_EQ(p->tilt, c.tilt) << c.text;
    EXPECT_EQ(p->zoom, c.zoom) << c.text;
    EXPECT_EQ(p->focus, c.focus) << c.text;
    EXPECT_EQ(p->iris, c.iris) << c.text;
    EXPECT_EQ(p->data1, c.d1) << c.text;
    EXPECT_EQ(p->data2, c.d2) << c.text;
    EXPECT_EQ(p->data3, c.d3) << c.text;
    EXPECT_EQ(p->address, 1);
    EXPECT_EQ(gbPtzCmdText(*p), c.text);
  }
  // Lower case and blanks around are taken.
  std::string why;
  EXPECT_TRUE(parseGbPtzCmd(" a50f01011f0000d5\r\n", why));
}

TEST(GbPtz, RefusesWhatDoesNotCheck) {
  const char* bad[] = {
      "A50F01011F0000D6",    // sum
      "A50E01011F0000D4",    // check nibble
      "A60F01011F0000D6",    // lead byte
      "A50F01011F0000",      // short
      "A50F01011F0000D5FF",  // long
      "A50F01011G0000D5",    // not hex
      "A50F01031F0000D7",    // left and right at once
      "A50F01300000 00E5",   // blank inside
  };
  for (const char* t : bad) {
    std::string why;
    EXPECT_FALSE(parseGbPtzCmd(t, why)) << t;
    EXPECT_FALSE(why.empty()) << t;
  }
}

TEST(GbPtz, MapperStopsAndStartsOnlyWhatChanges) {
  auto cmd = [](const char* t) {
    std::string why;
    return *parseGbPtzCmd(t, why);
  };
  tGbPtzMapper m;
  using V = std::vector<tOurPtz>;
  // Right at full speed, then up-left: right stops, left and up start; then stop all.
  EXPECT_EQ(m.apply(cmd("A50F0101FF0000B5")), (V{{DVM_Ptz, 6, 10}}));
  EXPECT_EQ(m.apply(cmd("A50F010A1F1F00FD")), (V{{DVM_PtzStop, 6, 0}, {DVM_Ptz, 4, 2}, {DVM_Ptz, 2, 2}}));
  EXPECT_EQ(m.apply(cmd("A50F010A1F1F00FD")), V{});
  EXPECT_EQ(m.apply(cmd("A50F0100000000B5")), (V{{DVM_PtzStop, 4, 0}, {DVM_PtzStop, 2, 0}}));
  EXPECT_EQ(m.apply(cmd("A50F0100000000B5")), V{});
  // Zoom in at speed 15 of 15, focus far, a preset call.
  EXPECT_EQ(m.apply(cmd("A50F01100000F0B5")), (V{{DVM_Ptz, 12, 10}}));
  EXPECT_EQ(m.apply(cmd("A50F014120000016")), (V{{DVM_Ptz, 10, 2}}));
  EXPECT_EQ(m.apply(cmd("A50F01820005003C")), (V{{DVM_Ptz, 15, 5}}));
  EXPECT_EQ(m.apply(cmd("A50F01890000003E")), V{});
}
