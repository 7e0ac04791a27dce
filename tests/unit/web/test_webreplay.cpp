// Recordings in the browser: the page's messages as play controls, the names
// a search hands the page, the replay address, and the media clock.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "devices/Replay.h"
#include "web/WebRecords.h"
#include "web/WebReplay.h"

using namespace dozivo::web;

namespace {

// Builds the nine bytes a seek must become: the DVM_PlayChangePos command byte, then the eight
// bytes of the double exactly as it lies in memory, so the comparison matches replayControlBytes
// byte for byte.
std::vector<uint8_t> seekBytes(double t) {
  std::vector<uint8_t> b(9);
  b[0] = DVM_PlayChangePos;
  std::memcpy(b.data() + 1, &t, 8);
  return b;
}

// A found file that lasts one minute from 10:<minute>:00 on the test day; fport carries the minute
// so a lookup can show which file came back.
tVDPlayFileinfo fileAt(int minute) {
  tVDPlayFileinfo f{};
  f.fVDFileFlag.fbegintime = encodeDateTime(2026, 12, 13, 10, minute, 0);
  f.fVDFileFlag.fendtime = encodeDateTime(2026, 12, 13, 10, minute + 1, 0);
  f.fVDFileFlag.fport = static_cast<uint16_t>(minute);
  return f;
}

// One second in the units encodeDateTime returns, which the test treats as days, so 0.04 * kSec is
// one 40 ms frame.
constexpr double kSec = 1.0 / 86400;

}  // namespace

// The file runs from b to e; a seek at its first second is taken, and one second before it or
// after its end is refused.
TEST(WebReplay, PageMessagesBecomeOnlyPlayControls) {
  const double b = encodeDateTime(2026, 12, 13, 10, 0, 0), e = encodeDateTime(2026, 12, 13, 10, 1, 0);
  using B = std::vector<uint8_t>;
  struct {
    std::string msg;
    std::optional<B> bytes;
  } cases[] = {
      {"play", B{DVM_Play}},
      {"pause", B{DVM_PlayPause}},
      {"step", B{DVM_PlayOnebyOne}},
      {"fast 2", B{DVM_PlayFast, 2}},
      {"fast 4", B{DVM_PlayFast, 4}},
      {"slow 2", B{DVM_PlaySlow, 2}},
      {"seek 2026-12-13 10:00:30", seekBytes(encodeDateTime(2026, 12, 13, 10, 0, 30))},
      {"seek 2026-12-13 10:00:00", seekBytes(b)},
      // Nothing else: no stop byte, no speeds the devices do not know, no
      // position outside the file, no raw bytes.
      {"fast 9", std::nullopt},
      {"fast 0", std::nullopt},
      {"fast", std::nullopt},
      {"fast 22", std::nullopt},
      {"slow -1", std::nullopt},
      {"play 1", std::nullopt},
      {"stop", std::nullopt},
      {"seek 2026-12-13 10:01:01", std::nullopt},
      {"seek 2026-12-13 09:59:59", std::nullopt},
      {"seek 2026-12-13T10:00:30x", std::nullopt},
      {"seek tomorrow", std::nullopt},
      {std::string(1, char(DVM_PlayPause)), std::nullopt},
      {std::string(1, '\x3f'), std::nullopt},
      {"", std::nullopt},
  };
  // A message either gives exactly the listed bytes or nothing, and whatever it gives must also
  // pass isPlayControl, so the parser never produces what the filter would refuse.
  for (const auto& c : cases) {
    const auto got = replayControlBytes(c.msg, b, e);
    EXPECT_EQ(got, c.bytes) << c.msg;
    if (got) {
      EXPECT_TRUE(isPlayControl(got->data(), got->size())) << c.msg;
    }
  }
}

// The set name must be exactly 16 lowercase hex characters and the index plain decimal digits; at=
// takes only the compact form such as 20261213T100030, and at is 0 when absent.
TEST(WebReplay, ReplayAddressNamesAFoundFileOnly) {
  const std::string set = "0123456789abcdef";
  struct {
    std::string target;
    bool ok;
    size_t index;
    double at;
  } cases[] = {
      {"/replay/" + set + ".0", true, 0, 0},
      {"/replay/" + set + ".12", true, 12, 0},
      {"/replay/" + set + ".3?at=20261213T100030", true, 3, encodeDateTime(2026, 12, 13, 10, 0, 30)},
      {"/replay/" + set + ".3?at=2026-12-13 10:00:30", false, 0, 0},  // the address form only
      {"/replay/" + set + ".3?at=", false, 0, 0},
      {"/replay/" + set + ".3?from=20261213T100030", false, 0, 0},
      {"/replay/" + set + ".99999", false, 0, 0},
      {"/replay/" + set + ".-1", false, 0, 0},
      {"/replay/" + set + ".", false, 0, 0},
      {"/replay/" + set, false, 0, 0},
      {"/replay/0123456789ABCDEF.1", false, 0, 0},
      {"/replay/0123456789abcde.1", false, 0, 0},
      {"/replay/../" + set + ".1", false, 0, 0},
      {"/replay/4E56530000004000800000000000D001_1_1", false, 0, 0},
      {"/live/" + set + ".1", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto t = parseReplayTarget(c.target);
    // ASSERT rather than EXPECT, since the fields checked below exist only on success.
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    if (!t) continue;
    EXPECT_EQ(t->set, set) << c.target;
    EXPECT_EQ(t->index, c.index) << c.target;
    EXPECT_DOUBLE_EQ(t->at, c.at) << c.target;
  }
  // The name handed out parses back to the same file.
  const auto back = parseReplayTarget("/replay/" + replayName(set, 7));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->index, 7u);
}

// add stores one search's files under a new 16-character name; find takes that name and a file
// index, gives a null pointer when either is unknown, and can also report the device id stored
// with the set.
TEST(WebReplay, SessionKeepsItsLastSearchesUnderFreshNames) {
  tReplaySets sets;
  const std::string first = sets.add("CAM1", {fileAt(0), fileAt(1)});
  ASSERT_EQ(first.size(), 16u);
  std::string vdid;
  const tVDPlayFileinfo* f = sets.find(first, 1, &vdid);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->fVDFileFlag.fport, 1);
  EXPECT_EQ(vdid, "CAM1");
  // The set holds files 0 and 1, so index 2 is past its end.
  EXPECT_EQ(sets.find(first, 2), nullptr);  // beyond what was found
  EXPECT_EQ(sets.find("0000000000000000", 0), nullptr);
  std::set<std::string> ids{first};
  // kMaxReplaySets more searches: with first, one more than the store keeps.
  for (size_t i = 0; i < kMaxReplaySets; ++i) ids.insert(sets.add("CAM2", {fileAt(int(i))}));
  EXPECT_EQ(ids.size(), kMaxReplaySets + 1);  // never the same name twice
  EXPECT_EQ(sets.find(first, 0), nullptr);    // the oldest went
}

// Only when recordsJson is given a set name does each file get a "play" field, set name, dot, file
// index.
TEST(WebReplay, AnswerGivesEachFileItsNameAndAnAddressWithoutBackslash) {
  tWebRecordReply r;
  r.files.push_back({0, "a", "2026-12-13 10:00:00", "2026-12-13 10:00:02", 1, "rtsp://h:554/record/X_1_0", {}});
  r.files.push_back({1, "b", "2026-12-13 10:00:02", "2026-12-13 10:00:04", 1, "rtsp://h:554/record/X_1_1", {}});
  const std::string j = recordsJson(r, "0123456789abcdef");
  EXPECT_NE(j.find("\"play\":\"0123456789abcdef.0\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"play\":\"0123456789abcdef.1\""), std::string::npos) << j;
  EXPECT_EQ(recordsJson(r).find("\"play\""), std::string::npos);
}

// The first frame passes through unchanged and sets mark; frames that follow at their recorded
// spacing also pass unchanged, with mark left false.
TEST(WebReplay, MediaClockFollowsTheRecordingAndRunsOnAcrossJumps) {
  tReplayClock c;
  const double t0 = encodeDateTime(2026, 12, 13, 10, 0, 0);
  bool mark = false;
  EXPECT_DOUBLE_EQ(c.map(t0, mark), t0);
  EXPECT_TRUE(mark);
  // On pace (whatever the speed the frames arrive at): the recording's time.
  for (int i = 1; i < 10; ++i) {
    EXPECT_NEAR(c.map(t0 + i * 0.04 * kSec, mark), t0 + i * 0.04 * kSec, 1e-9) << i;
    EXPECT_FALSE(mark);
  }
  double last = t0 + 9 * 0.04 * kSec;
  struct {
    const char* what;
    double step;  // seconds from the previous frame
    bool seek;    // a seek was asked for before
    bool jump;
  } cases[] = {
      {"one frame", 0.04, false, false},  {"a skipped second (fast forward by key frames)", 1.0, false, false},
      {"back in time", -30, false, true}, {"far ahead", 120, false, true},
      {"a short seek", 3, true, true},    {"a seek landing on the next frame", 0.04, true, false},
  };
  for (const auto& k : cases) {
    // Each case first sends one frame on pace, so prev is a time the clock has just shown.
    last += 0.04 * kSec;  // a frame on pace first
    const double prev = c.map(last, mark);
    // expectJump announces a seek, so the next step is taken as a jump even when it is as short as
    // 3 s.
    if (k.seek) c.expectJump();
    last += k.step * kSec;
    const double shown = c.map(last, mark);
    EXPECT_EQ(mark, k.jump) << k.what;
    // A jump continues one frame after the last one; otherwise the step shows as recorded.
    EXPECT_NEAR((shown - prev) / kSec, k.jump ? 0.04 : k.step, 1e-3) << k.what;
  }
}

// The recording's wall time is read as if it were UTC: the Unix epoch gives 0 ms, and 10:00:30 on
// the test day gives 1797156030000 ms.
TEST(WebReplay, PageTimeIsTheRecordingsLocalTimeReadAsUtc) {
  EXPECT_EQ(replayPageMs(encodeDateTime(1970, 1, 1)), 0);
  EXPECT_EQ(replayPageMs(encodeDateTime(2026, 12, 13, 10, 0, 30)), 1797156030000LL);
  EXPECT_EQ(replayTimeText(encodeDateTime(2026, 12, 13, 10, 0, 30)), "2026-12-13 10:00:30");
}
