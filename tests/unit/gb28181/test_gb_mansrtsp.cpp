// The playback controls' text: the requests platforms send, read into
// verb, CSeq, Scale and Range; hostile texts refused with a reason.
#include <gtest/gtest.h>

#include "gb28181/GbMansrtsp.h"

using namespace dozivo::gb;

TEST(GbMansrtsp, ReadsThePlatformsRequests) {
  struct tCase {
    std::string text;
    tGbRtspVerb verb;
    uint32_t cseq;
    std::optional<double> scale, npt;
  };
  const tCase cases[] = {
      {"PLAY MANSRTSP/1.0\r\nCSeq: 2\r\nScale: 2.0\r\n\r\n", tGbRtspVerb::Play, 2, 2.0, std::nullopt},
      {"PAUSE MANSRTSP/1.0\r\nCSeq: 3\r\nPauseTime: now\r\n\r\n", tGbRtspVerb::Pause, 3, std::nullopt, std::nullopt},
      {"PLAY MANSRTSP/1.0\r\nCSeq: 4\r\nRange: npt=120-\r\n\r\n", tGbRtspVerb::Play, 4, std::nullopt, 120.0},
      {"PLAY MANSRTSP/1.0\r\nCSeq: 5\r\nRange: npt=now-\r\n\r\n", tGbRtspVerb::Play, 5, std::nullopt, std::nullopt},
      {"play mansrtsp/1.0\ncseq:6\nscale:0.25\nrange: npt=1.5-30\n", tGbRtspVerb::Play, 6, 0.25, 1.5},
      {"\r\nTEARDOWN MANSRTSP/1.0\r\nCSeq: 4294967\r\n\r\nignored after the blank line", tGbRtspVerb::Teardown, 4294967,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto r = parseGbMansrtsp(c.text, why);
    ASSERT_TRUE(r) << c.text << ": " << why;
    EXPECT_EQ(r->verb, c.verb) << c.text;
    EXPECT_EQ(r->cseq, c.cseq) << c.text;
    EXPECT_EQ(r->scale, c.scale) << c.text;
    EXPECT_EQ(r->npt, c.npt) << c.text;
  }
}

TEST(GbMansrtsp, RefusesHostileOrBadTexts) {
  const std::string cases[] = {
      "",
      "\r\n\r\n",
      "PLAY MANSRTSP/1.0\r\n\r\n",                             // no CSeq
      "PLAY HTTP/1.1\r\nCSeq: 1\r\n\r\n",                      // not ours
      "RECORD MANSRTSP/1.0\r\nCSeq: 1\r\n\r\n",                // unknown method
      "PLAY MANSRTSP/1.0\r\nCSeq: 1a\r\n\r\n",                 // bad CSeq
      "PLAY MANSRTSP/1.0\r\nCSeq: -1\r\n\r\n",                 //
      "PLAY MANSRTSP/1.0\r\nCSeq: 99999999999\r\n\r\n",        // CSeq too long
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\nCSeq: 2\r\n\r\n",       // two CSeqs
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\nScale: 8\r\n\r\n",      // too fast
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\nScale: 0.1\r\n\r\n",    // too slow
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\nScale: -2\r\n\r\n",     // negative
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\nScale: nan\r\n\r\n",    //
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\nScale: 1e0\r\n\r\n",    // exponent
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\nScale: 1.2.3\r\n\r\n",  //
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\nRange: clock=20260101T000000Z-\r\n\r\n",
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\nRange: npt=120\r\n\r\n",           // no dash
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\nRange: npt=-5-\r\n\r\n",           // negative
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\nRange: npt=99999999999-\r\n\r\n",  // beyond any recording
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\nRange: npt=1-x\r\n\r\n",           // bad end
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\nno colon here\r\n\r\n",
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\n" + std::string(3000, 'X') + ": y\r\n\r\n",  // too long
      "PLAY MANSRTSP/1.0\r\nCSeq: 1\r\n" +
          [] {
            std::string s;
            for (int i = 0; i < 40; ++i) s += "X: y\r\n";
            return s;
          }() +
          "\r\n",  // too many lines
  };
  for (const auto& t : cases) {
    std::string why;
    EXPECT_FALSE(parseGbMansrtsp(t, why)) << t;
    EXPECT_FALSE(why.empty()) << t;
  }
}

TEST(GbMansrtsp, ScalesBecomeOurSpeeds) {
  struct tCase {
    double scale;
    bool fast;
    int factor;
  };
  const tCase cases[] = {{1, true, 1},    {2, true, 2},     {1.5, true, 2},  {4, true, 4},
                         {0.5, false, 2}, {0.25, false, 4}, {0.8, false, 1}, {0, true, 1}};
  for (const auto& c : cases) {
    const tGbSpeed s = gbSpeedOf(c.scale);
    EXPECT_EQ(s.fast, c.fast) << c.scale;
    EXPECT_EQ(s.factor, c.factor) << c.scale;
  }
  EXPECT_EQ(gbMansrtspReply(7, 200, "OK"), "MANSRTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n");
}

TEST(GbMansrtsp, OurControlsReadBackAsSent) {
  struct Case {
    tGbPlayControl c;
    std::string text;
  } cases[] = {
      {{tGbRtspVerb::Play, 3, std::nullopt, std::nullopt}, "PLAY MANSRTSP/1.0\r\nCSeq: 3\r\n\r\n"},
      {{tGbRtspVerb::Play, 4, 2.0, 30.5}, "PLAY MANSRTSP/1.0\r\nCSeq: 4\r\nScale: 2\r\nRange: npt=30.5-\r\n\r\n"},
      {{tGbRtspVerb::Play, 5, 0.25, std::nullopt}, "PLAY MANSRTSP/1.0\r\nCSeq: 5\r\nScale: 0.25\r\n\r\n"},
      {{tGbRtspVerb::Play, 6, 64.0, -5.0}, "PLAY MANSRTSP/1.0\r\nCSeq: 6\r\nScale: 4\r\nRange: npt=0-\r\n\r\n"},
      {{tGbRtspVerb::Pause, 7, std::nullopt, std::nullopt}, "PAUSE MANSRTSP/1.0\r\nCSeq: 7\r\nPauseTime: now\r\n\r\n"},
      {{tGbRtspVerb::Teardown, 8, std::nullopt, std::nullopt}, "TEARDOWN MANSRTSP/1.0\r\nCSeq: 8\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const std::string t = gbMansrtspRequest(c.c);
    EXPECT_EQ(t, c.text);
    std::string why;
    const auto back = parseGbMansrtsp(t, why);
    ASSERT_TRUE(back) << t << why;
    EXPECT_EQ(back->verb, c.c.verb);
    EXPECT_EQ(back->cseq, c.c.cseq);
  }
}
