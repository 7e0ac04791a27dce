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

// Characters that would break the line or reorder it in a viewer are shown
// by their number; printable text, Chinese included, stays as it is.
TEST(LogText, EscapeShowsHiddenAndBidiCharactersByNumber) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"x\xe2\x80\xa8y", "x\\u2028y"},               // line separator
      {"x\xe2\x80\xa9y", "x\\u2029y"},               // paragraph separator
      {"x\xc2\x85y", "x\\u0085y"},                   // NEL (C1); also what GBK bytes C2 85 read as
      {"\xc2\x80\xc2\x9b[2J", "\\u0080\\u009B[2J"},  // C1 edges, CSI
      {"x\xe2\x80\xaegnp.exe", "x\\u202Egnp.exe"},   // right-to-left override
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202A\\u202B\\u202C\\u202D"},  // embeddings, pop
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200E\\u200F\\u061C"},                         // LRM, RLM, ALM
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},  // isolates
      {"\xef\xbb\xbfx\xe2\x80\x8by\xe2\x81\xa0", "\\uFEFFx\\u200By\\u2060"},                 // BOM, zero width
      {"\xf3\xa0\x80\x81z", "\\U000E0001z"},                                                 // a tag character
      {"摄像机\xe2\x80\xa8号", "摄像机\\u2028号"},                                           // Chinese stays readable
      {"café ½ € \xc2\xa0 \xe2\x80\x94 \xf0\x9f\x93\xb9",
       "café ½ € \xc2\xa0 \xe2\x80\x94 \xf0\x9f\x93\xb9"},  // printable
      {"\xe2\x80\xa8\xe2\x80", "\\u2028\\xE2\\x80"},        // a cut separator stays bytes
      {"\\u2028", "\\\\u2028"},                             // cannot be faked
  };
  for (const auto& c : cases) EXPECT_EQ(logEscape(c.in), c.out) << c.in;
  // The recorder's own lines lose them as well (a peer text that was not escaped).
  EXPECT_EQ(logSanitize("rtsp \xe2\x80\xae discard\xe2\x80\xa8 2026-01-01 fake"),
            "rtsp \\u202E discard\\u2028 2026-01-01 fake");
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

// Refusals that hit an address, whatever connection it uses: each address
// its own first line and summaries; a quiet address gets its last line and
// is forgotten; beyond the bound, addresses share one tally.
TEST(PeerTallies, AddressesAreCountedApartBoundedAndForgottenWhenQuiet) {
  Lines out;
  tPeerTallies t("client", 60000, out.fn());
  for (int i = 0; i < 1000; ++i) t.count("10.0.0.1", "login refused", "login 49", 1000 + i);
  for (int i = 0; i < 3; ++i) t.count("10.0.0.2", "login refused", "login 48", 2000 + i);
  ASSERT_EQ(out.v.size(), 2u);
  EXPECT_EQ(out.v[0], "login refused from client 10.0.0.1: login 49");
  EXPECT_EQ(out.v[1], "login refused from client 10.0.0.2: login 48");
  // 10.0.0.1 goes on, 10.0.0.2 went quiet: its rest is written, it is forgotten.
  t.count("10.0.0.1", "login refused", "login 49", 61500);
  t.sweep(62500);
  EXPECT_EQ(out.v[2], "login refused from client 10.0.0.1: 1000 more in 60 s (1001 in all; last: login 49)");
  EXPECT_EQ(out.v[3], "login refused from client 10.0.0.2: 2 more before it went quiet (3 in all; last: login 48)");
  EXPECT_EQ(t.peers(), 1u);
  EXPECT_EQ(t.total("10.0.0.2", "login refused"), 0u);
  t.count("10.0.0.2", "login refused", "login 48", 70000);  // back: a first line again
  EXPECT_EQ(out.v.back(), "login refused from client 10.0.0.2: login 48");
  // Beyond the bound: one shared tally, the address in its detail; peer text escaped.
  for (size_t i = 0; i < tPeerTallies::kMaxPeers + 50; ++i)
    t.count("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), "login refused", "x", 71000);
  t.count("bad\xe2\x80\xa8peer", "login refused", "x", 71000);
  EXPECT_EQ(t.peers(), tPeerTallies::kMaxPeers);
  const size_t before = out.v.size();
  t.flush();
  EXPECT_EQ(out.v.size(), before + 1);
  EXPECT_EQ(out.v.back(),
            "login refused from client other addresses: 52 more before close (53 in all; last: "
            "bad\\u2028peer x)");
}
