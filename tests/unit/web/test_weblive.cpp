// The targets of the live socket and of HLS: only a VDID (32 hex digits and
// a 6-digit channel) and the known files and queries get through.
#include <gtest/gtest.h>

#include "web/WebHls.h"
#include "web/WebLive.h"

using namespace dozivo::web;

namespace {
// A target id of the accepted shape: 32 hex digits followed by a 6-digit channel, 38 characters in
// all.
const std::string kVdid = "4E56530000004000800000000000D001000000";
}

// The "sub" query picks the stream. Absent or 0 gives 0 and 1 gives 1; any other value, or any
// extra query key, refuses the whole target.
TEST(WebLive, LiveTargets) {
  struct Case {
    std::string target;
    bool ok;
    uint8_t stream;
  };
  const std::vector<Case> cases = {
      {"/live/" + kVdid, true, 0},
      {"/live/" + kVdid + "?sub=1", true, 1},
      {"/live/" + kVdid + "?sub=0", true, 0},
      {"/live/4e56530000004000800000000000d001000000", true, 0},  // lower case: the same channel
      {"/live/" + kVdid + "?sub=2", false, 0},
      {"/live/" + kVdid + "?sub=1&x=1", false, 0},
      {"/live/" + kVdid.substr(1), false, 0},            // short
      {"/live/" + kVdid + "0", false, 0},                // long
      {"/live/" + kVdid.substr(0, 37) + "x", false, 0},  // channel not digits
      {"/live/G" + kVdid.substr(1), false, 0},           // GUID not hex
      {"/live/../" + kVdid.substr(3), false, 0},
      {"/ws", false, 0},
      {"/livex/" + kVdid, false, 0},
  };
  for (const auto& c : cases) {
    auto t = parseLiveTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    if (!t) continue;
    // Lower-case input comes back equal to kVdid, so the parser upper-cases the id.
    EXPECT_EQ(t->vdid, kVdid) << c.target;
    EXPECT_EQ(t->stream, c.stream) << c.target;
  }
}

// Only three kinds of file pass: index.m3u8, init.mp4 and seg followed by 1 to 9 digits then .m4s.
// Ten digits, a sign, a wrong extension, extra path parts, a missing file and a query are all
// refused.
TEST(WebLive, HlsTargets) {
  const std::string base = "/hls/" + kVdid + "/";
  struct Case {
    std::string target;
    const char* file;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {base + "index.m3u8", "index.m3u8"},
      {base + "init.mp4", "init.mp4"},
      {base + "seg1.m4s", "seg1.m4s"},
      {base + "seg123456789.m4s", "seg123456789.m4s"},
      {base + "seg.m4s", nullptr},
      {base + "seg1234567890.m4s", nullptr},
      {base + "seg-1.m4s", nullptr},
      {base + "seg1.mp4", nullptr},
      {base + "../x", nullptr},
      {base + "index.m3u8/x", nullptr},
      {"/hls/" + kVdid, nullptr},
      {"/hls/" + kVdid + "?sub=1/index.m3u8", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parseHlsTarget(c.target);
    ASSERT_EQ(t.has_value(), c.file != nullptr) << c.target;
    if (t) {
      EXPECT_EQ(t->file, c.file) << c.target;
    }
  }
}
