// Peer bytes in log lines, and counted events instead of one line each.
#include <gtest/gtest.h>

#include "core/EventTally.h"
#include "core/LogText.h"

using namespace std::string_literals;

TEST(LogText, EscapeKeepsUtf8AndEscapesEverythingElse) {
  struct Case {
    std::string in;
    size_t cap;
    std::string out;
  } cases[] = {
      {"DESCRIBE rtsp://x", 64, "DESCRIBE rtsp://x"},
      {"摄像机 1", 64, "摄像机 1"},                                 // valid UTF-8 passes
      {"a\r\nb\x1b[2J", 64, "a\\x0D\\x0Ab\\x1B[2J"},                // line ends and terminal escapes
      {"\xff\xff\xff\xff", 64, "\\xFF\\xFF\\xFF\\xFF"},             // not UTF-8
      {"\xc4\xe3\xba\xc3", 64, "\\xC4\\xE3\\xBA\\xC3"},             // GBK bytes are not UTF-8 either
      {"\xc0\xaf \xed\xa0\x80", 64, "\\xC0\\xAF \\xED\\xA0\\x80"},  // overlong, surrogate
      {"a\\x41", 64, "a\\\\x41"},                                   // a backslash cannot fake an escape
      {"x\x7f"s + '\0' + "y", 64, "x\\x7F\\x00y"},
      {"abcdef", 3, "abc...(6 bytes)"},
      {"\xe6\x91\x84\xe5", 4, "\xe6\x91\x84\\xE5"},                      // a sequence cut by the input
      {"\xe6\x91\x84\xe5\x83\x8f", 4, "\xe6\x91\x84\\xE5...(6 bytes)"},  // ... or by the cap
  };
  for (const auto& c : cases) EXPECT_EQ(logEscape(c.in, c.cap), c.out) << c.in;
}

TEST(LogText, SanitizeLeavesOwnTextAndMakesItOneValidLine) {
  EXPECT_EQ(logSanitize("C:\\path\tok 世界"), "C:\\path\tok 世界");
  EXPECT_EQ(logSanitize("bad\xff\nline"), "bad\\xFF\\x0Aline");
}

namespace {
struct Lines {
  std::vector<std::string> v;
  tEventTally::tLog fn() {
    return [this](const std::string& l) { v.push_back(l); };
  }
};
}  // namespace

TEST(EventTally, FirstEventAtOnceThenOneSummaryPerIntervalAndTheRestAtClose) {
  Lines out;
  {
    tEventTally t(60000, out.fn());
    t.setSubject("127.0.0.1:4000");
    for (int i = 0; i < 100000; ++i) t.count("frame too long", std::to_string(i) + " bytes declared", 1000 + i / 10);
    // 100 000 events within 10 s: the first line and nothing else.
    ASSERT_EQ(out.v.size(), 1u);
    EXPECT_EQ(out.v[0], "frame too long from 127.0.0.1:4000: 0 bytes declared");
    t.count("short frame dropped", "3 bytes", 20000);  // another kind has its own first line
    ASSERT_EQ(out.v.size(), 2u);
    t.count("frame too long", "last", 61000);  // the interval is over
    ASSERT_EQ(out.v.size(), 3u);
    EXPECT_EQ(out.v[2], "frame too long from 127.0.0.1:4000: 100000 more in 60 s (100001 in all; last: last)");
    t.count("frame too long", "x", 62000);
    t.count("frame too long", "y", 63000);
    EXPECT_EQ(out.v.size(), 3u);
    EXPECT_EQ(t.total("frame too long"), 100003u);
  }
  // The tally ends with its connection: what was still counted is written.
  ASSERT_EQ(out.v.size(), 4u);
  EXPECT_EQ(out.v[3], "frame too long from 127.0.0.1:4000: 2 more before close (100003 in all; last: y)");
}

TEST(EventTally, ResetStartsOverForTheNextPeer) {
  Lines out;
  tEventTally t(60000, out.fn());
  t.setSubject("a");
  t.count("rtsp discard", "1", 0);
  t.count("rtsp discard", "2", 1);
  t.reset();
  ASSERT_EQ(out.v.size(), 2u);
  t.setSubject("b");
  t.count("rtsp discard", "3", 2);
  ASSERT_EQ(out.v.size(), 3u);
  EXPECT_EQ(out.v[2], "rtsp discard from b: 3");
  EXPECT_EQ(t.total("rtsp discard"), 1u);
}
