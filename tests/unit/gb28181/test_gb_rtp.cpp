// The RTP packing of the national-standard sessions: one program stream
// pack cut into packets of at most 1400 payload bytes, each after its
// RFC 4571 length, with the stream's payload type, SSRC and one time
// stamp, sequence numbers running on (and wrapping), and the marker on
// the last packet only.
#include <gtest/gtest.h>

#include "gb28181/GbMedia.h"

using namespace dozivo::gb;

TEST(GbRtp, PackCutIntoFramedPacketsWithTheMarkerOnTheLast) {
  for (const size_t n : {size_t(1), size_t(1400), size_t(1401), size_t(5000)}) {
    std::vector<uint8_t> ps(n);
    for (size_t i = 0; i < n; ++i) ps[i] = uint8_t(i * 7);
    tGbRtpState st;
    st.seq = 0xFFFE;
    st.ssrc = 100000001;
    st.payloadType = 96;
    std::vector<uint8_t> out;
    const size_t count = gbRtpPackets(ps.data(), ps.size(), 0x01020304, st, out);
    EXPECT_EQ(count, (n + 1399) / 1400) << n;
    std::vector<uint8_t> joined;
    size_t at = 0, seen = 0;
    while (at < out.size()) {
      ASSERT_LE(at + 2, out.size());
      const size_t len = (size_t(out[at]) << 8) | out[at + 1];
      ASSERT_LE(at + 2 + len, out.size());
      const uint8_t* p = out.data() + at + 2;
      ASSERT_GE(len, 13u);
      EXPECT_LE(len - 12, kGbRtpPayload);
      EXPECT_EQ(p[0], 0x80);
      const bool last = at + 2 + len == out.size();
      EXPECT_EQ(p[1], (last ? 0x80 : 0) | 96) << n << " packet " << seen;
      EXPECT_EQ(uint16_t((p[2] << 8) | p[3]), uint16_t(0xFFFE + seen));
      EXPECT_EQ(std::vector<uint8_t>(p + 4, p + 8), (std::vector<uint8_t>{1, 2, 3, 4}));
      EXPECT_EQ((uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11], 100000001u);
      joined.insert(joined.end(), p + 12, p + len);
      at += 2 + len;
      ++seen;
    }
    EXPECT_EQ(seen, count);
    EXPECT_EQ(joined, ps);
    EXPECT_EQ(st.seq, uint16_t(0xFFFE + count));
  }
}
