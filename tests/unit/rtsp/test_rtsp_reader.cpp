// Request reader and text helpers of the RTSP handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/RtspRequestReader.h"
#include "rtsp/RtspText.h"

namespace {

// One reader takes s cut at the given ascending offsets, and its events from every feed go into
// the same list.
std::vector<tRtspReadItem> feedChunks(const std::string& s, const std::vector<size_t>& cuts) {
  tRtspRequestReader r;
  std::vector<tRtspReadItem> out;
  size_t prev = 0;
  for (size_t c : cuts) {
    r.feed(reinterpret_cast<const uint8_t*>(s.data()) + prev, c - prev, out);
    prev = c;
  }
  r.feed(reinterpret_cast<const uint8_t*>(s.data()) + prev, s.size() - prev, out);
  return out;
}

std::vector<tRtspReadItem> feedAll(const std::string& s) {
  return feedChunks(s, {});
}

// Compact text form of the events, for comparisons.
std::string describe(const std::vector<tRtspReadItem>& items) {
  std::string r;
  for (const auto& it : items) {
    switch (it.kind) {
      case tRtspReadKind::Request:
        r += "R[" + it.text + "]";
        break;
      case tRtspReadKind::Interleaved:
        r += "I" + std::to_string(it.channel) + ":" + std::to_string(it.nlen);
        break;
      case tRtspReadKind::StopByte:
        r += "S";
        break;
      case tRtspReadKind::Discarded:
        r += "D[" + it.text + "]";
        break;
      case tRtspReadKind::TooLarge:
        // TooLarge shows the CSeq it found, or '-' when it found none.
        r += "T" + (it.cseq ? std::to_string(*it.cseq) : std::string("-"));
        break;
    }
    r += ';';
  }
  return r;
}

const std::string kOptions = "OPTIONS rtsp://127.0.0.1:8554/x RTSP/1.0\r\nCSeq: 1\r\n\r\n";
// The 10-byte body holds a blank line, '?' and '$', which must not be taken as framing.
const std::string kSetParam =
    "SET_PARAMETER rtsp://h/x RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 10\r\n\r\nab\r\n\r\n?$xy";
// '$', channel 1, then a two-byte payload length of 5, followed by five payload bytes.
const std::string kRtcp = std::string("$\x01\x00\x05", 4) + "?\r\n$?";  // payload holds stop and '$'

}  // namespace

TEST(RtspReader, EverySplitPointGivesTheSameRequests) {
  // The bare "\r\n" between the interleaved frame and SET_PARAMETER must give no event.
  const std::string stream = kOptions + kRtcp + "\r\n" + kSetParam + kOptions;
  const std::string want = describe(feedAll(stream));
  EXPECT_EQ(want, "R[" + kOptions + "];I1:5;R[" + kSetParam + "];R[" + kOptions + "];");
  // Tries every single split and, stepping by 7 to limit run time, pairs of splits; then one byte
  // per feed.
  for (size_t a = 1; a < stream.size(); ++a) {
    ASSERT_EQ(describe(feedChunks(stream, {a})), want) << "split at " << a;
    for (size_t b = a + 1; b < stream.size(); b += 7) ASSERT_EQ(describe(feedChunks(stream, {a, b})), want);
  }
  std::vector<size_t> bytes;
  for (size_t i = 1; i < stream.size(); ++i) bytes.push_back(i);
  EXPECT_EQ(describe(feedChunks(stream, bytes)), want);
}

TEST(RtspReader, RequestIsAnsweredOnlyWhenItsBodyIsComplete) {
  tRtspRequestReader r;
  std::vector<tRtspReadItem> out;
  // Everything but the last body byte arrives first: the length is known, all bytes are buffered,
  // and nothing is emitted.
  const std::string head = kSetParam.substr(0, kSetParam.size() - 1);
  r.feed(reinterpret_cast<const uint8_t*>(head.data()), head.size(), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(r.recvinfo().cmdlen, 10u);
  EXPECT_EQ(r.recvinfo().nrecv, head.size());
  r.feed(reinterpret_cast<const uint8_t*>("a"), 1, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, head + "a");
}

TEST(RtspReader, ContentLengthAndBufferLimits) {
  auto req = [](const std::string& cl, size_t body) {
    std::string h = "ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 7\r\nContent-Length: " + cl + "\r\n\r\n";
    return h + std::string(body, 'b');
  };
  auto pad7 = [](size_t n) {
    std::string t = std::to_string(n);
    return std::string(7 - t.size(), '0') + t;
  };
  struct Case {
    std::string in;
    std::string want;
  };
  // An empty Content-Length value, like an unreadable one, means no body.
  const std::string base = req("", 0);  // empty value: no body
  // Built with a 7-digit placeholder, so a padded value gives an exact total: 1024 bytes of head
  // and body pass, 1025 are too large.
  const size_t headLen = req("0000000", 0).size();
  const std::vector<Case> cases = {
      {base, "R[" + base + "];"},
      {req("abc", 0), "R[" + req("abc", 0) + "];"},  // unreadable: no body
      {req("12345678", 0), "T7;"},                   // more than 7 digits
      {req("9999999", 0), "T7;"},                    // can never fit
      {req("0000003", 3), "R[" + req("0000003", 3) + "];"},
      {req(pad7(1024 - headLen), 1024 - headLen), "R[" + req(pad7(1024 - headLen), 1024 - headLen) + "];"},
      {req(pad7(1025 - headLen), 1025 - headLen), "T7;"},  // one byte over the buffer
  };
  for (const auto& c : cases) EXPECT_EQ(describe(feedAll(c.in)), c.want) << c.in.substr(0, 80);
}

TEST(RtspReader, HeadThatNeverEndsClosesWithItsCSeqWhenReadable) {
  std::string withCseq = "DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 12\r\nX: " + std::string(2000, 'a');
  // A head that fills the buffer without a blank line reports its CSeq when the CSeq line is
  // complete, and '-' otherwise.
  EXPECT_EQ(describe(feedAll(withCseq)), "T12;");
  std::string noCseq = "DESCRIBE rtsp://h/x RTSP/1.0\r\nX: " + std::string(2000, 'a');
  EXPECT_EQ(describe(feedAll(noCseq)), "T-;");
  // Closed: nothing more is read.
  tRtspRequestReader r;
  std::vector<tRtspReadItem> out;
  r.feed(reinterpret_cast<const uint8_t*>(noCseq.data()), noCseq.size(), out);
  // After TooLarge the reader ignores input until clear().
  r.feed(reinterpret_cast<const uint8_t*>(kOptions.data()), kOptions.size(), out);
  EXPECT_TRUE(r.closed());
  EXPECT_EQ(out.size(), 1u);
  r.clear();
  out.clear();
  r.feed(reinterpret_cast<const uint8_t*>(kOptions.data()), kOptions.size(), out);
  EXPECT_EQ(describe(out), "R[" + kOptions + "];");
}

TEST(RtspReader, TextWithoutRtspIsDiscardedAndReadingResumes) {
  const std::string junk = "GET / HTTP/1.1\r\nHost: abcdefgh\r\n\r\n";
  // Text that is not RTSP is dropped in 20-byte pieces ("GET / HTTP/1.1\r\nHost") and then up to
  // its blank line; the next request is read as usual.
  EXPECT_EQ(describe(feedAll(junk + kOptions)), "D[GET / HTTP/1.1\r\nHost];D[: abcdefgh\r\n\r\n];R[" + kOptions + "];");
  EXPECT_EQ(describe(feedAll("x\r\n\r\n" + kOptions)), "D[x\r\n\r\n];R[" + kOptions + "];");
}

TEST(RtspReader, StopByteOnlyStandsAloneBetweenMessages) {
  EXPECT_EQ(describe(feedAll("?")), "S;");
  // A '?' between messages emits S, and the OPTIONS after it gives no event.
  EXPECT_EQ(describe(feedAll(kOptions + "?" + kOptions)), "R[" + kOptions + "];S;");
  // Inside an interleaved payload or a URL query, '?' is no stop byte.
  EXPECT_EQ(describe(feedAll(kRtcp)), "I1:5;");
  const std::string q = "OPTIONS rtsp://h/x?y=1 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  EXPECT_EQ(describe(feedAll(q)), "R[" + q + "];");
}

TEST(RtspText, ChannelIdIsTheFirstPathSegment) {
  const std::string id = "00112233445566778899aabbccddeeff000012";
  struct Case {
    std::string line;
    std::string want;
  };
  // The id ends at '/', '?' or a space and comes out lower case; a missing segment or a
  // 65-character one gives an empty id.
  const std::vector<Case> cases = {
      {"PLAY rtsp://10.1.2.3:8554/" + id + " RTSP/1.0", id},
      {"PLAY rtsp://10.1.2.3/" + id + "/ RTSP/1.0", id},
      {"PLAY rtsp://h/" + id + "?token=1 RTSP/1.0", id},
      {"SETUP rtsp://h/" + id + "/trackID=0 RTSP/1.0", id},
      {"SETUP rtsp://h/" + id + "/stream=1 RTSP/1.0", id},
      {"PLAY RTSP://H/00112233445566778899AABBCCDDEEFF000012 RTSP/1.0", id},
      {"PLAY rtsp://h/34020000001320000001 RTSP/1.0", "34020000001320000001"},
      {"PLAY rtsp://h RTSP/1.0", ""},
      {"PLAY rtsp://h/ RTSP/1.0", ""},
      {"PLAY", ""},
      {"PLAY rtsp://h/" + std::string(65, 'a') + " RTSP/1.0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rtspChannelId(c.line + "\r\nCSeq: 1\r\n\r\n"), c.want) << c.line;
}

TEST(RtspText, HeadersNumbersAndLogTexts) {
  // Header names match regardless of case and values are trimmed; X-Cseq must not be taken for
  // CSeq.
  const std::string req = "PLAY * RTSP/1.0\r\ncseq:  5 \r\nSession: 0042;timeout=60\r\nX-Cseq: 9\r\n\r\n";
  EXPECT_EQ(rtspCSeq(req), 5u);
  // Leading zeros and parameters after ';' are dropped; text that is not a number gives "0".
  EXPECT_EQ(rtspSessionNumber(*rtspHeader(req, "session")), "42");
  EXPECT_EQ(rtspSessionNumber("abc"), "0");
  // CSeq fails with trailing junk, with 10 digits, or when its line has no line end.
  EXPECT_FALSE(rtspCSeq("PLAY * RTSP/1.0\r\nCSeq: 1x\r\n\r\n"));
  EXPECT_FALSE(rtspCSeq("PLAY * RTSP/1.0\r\nCSeq: 1234567890\r\n\r\n"));
  EXPECT_FALSE(rtspCSeq("PLAY * RTSP/1.0\r\nCSeq: 1"));  // line not complete
  // Headers match only at the start of a line, never inside the request line.
  EXPECT_FALSE(rtspHeader("PLAY rtsp://h/cseq: RTSP/1.0\r\n\r\n", "cseq"));
  // Line ends, other control bytes and DEL are dropped from log text.
  EXPECT_EQ(rtspLogText("a\r\nb\x01"
                        "c\x7f"),
            "abc");
  // Text over the limit is cut to that many characters and "..." is added.
  EXPECT_EQ(rtspLogText(std::string(300, 'x'), 10), std::string(10, 'x') + "...");
}
