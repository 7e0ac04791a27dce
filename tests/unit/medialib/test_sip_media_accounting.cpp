/*
 * Tests the media accounting helpers. One part is the gate that forwards per-frame RTP statistics
 * to an accounting sink. Another is tRtcpKeeper, which decides on each sent frame whether to send
 * an RTCP sender report, expire the session or do nothing. The rest covers the byte layout of the
 * sender report built from an RTP header and the statistics drawn from a packetised frame. Times
 * are millisecond offsets from one fixed instant, so thresholds can be hit exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "medialib/SipMediaAccounting.h"

using namespace dozivo::media;
using namespace std::chrono;

namespace {

using tp = system_clock::time_point;
tp at(int64_t ms) {
  return tp(milliseconds(1'700'000'000'000 + ms));
}

// Counts RtpFrameSent calls, so a test can see whether accounting was forwarded.
struct Recorder : tSipMediaAccounting {
  int calls = 0;
  void RtpFrameSent(const tRtpFrameStats&) override { ++calls; }
};

}  // namespace

TEST(SipMediaAccounting, GateOnConfiguredServers) {
  Recorder r;
  tRtpFrameStats st;
  // Nothing is forwarded while the first argument is false or the sink is null.
  AccountRtpFrame(false, &r, st);
  AccountRtpFrame(true, nullptr, st);
  EXPECT_EQ(r.calls, 0);
  AccountRtpFrame(true, &r, st);
  EXPECT_EQ(r.calls, 1);
}

TEST(RtcpKeeper, ReportsEveryTenSecondsAndExpiresAfterSilence) {
  tRtcpKeeper k;
  k.Start(at(0), true);
  // First frame sends the first report; then only after 10 whole seconds.
  EXPECT_EQ(k.FrameSent(3, 3000, at(40)), tRtcpAction::SendReport);
  // 40 + 9999 is one millisecond short of 10 s after the first report.
  EXPECT_EQ(k.FrameSent(1, 100, at(9'999 + 40)), tRtcpAction::None);
  EXPECT_EQ(k.FrameSent(1, 100, at(10'000 + 40)), tRtcpAction::SendReport);
  // Counts grow on every frame, reported or not: 3 + 1 + 1 packets and 3000 + 100 + 100 bytes.
  EXPECT_EQ(k.spCount, 5u);
  EXPECT_EQ(k.spByteCount, 3200u);
  // freleaseTime holds when the last report was sent.
  EXPECT_EQ(k.freleaseTime, at(10'040));

  // RTCP keeps the session alive; 45 whole seconds of silence expire it.
  k.RtcpReceived(at(20'000));
  // 64999 also sends a report, since it is more than 10 s after the report at 10040.
  EXPECT_EQ(k.FrameSent(1, 1, at(64'999)), tRtcpAction::SendReport);
  EXPECT_FALSE(k.expired());
  EXPECT_EQ(k.FrameSent(1, 1, at(65'000)), tRtcpAction::Expire);
  EXPECT_TRUE(k.expired());
  // Expired: nothing more is counted or sent.
  EXPECT_EQ(k.FrameSent(1, 1, at(80'000)), tRtcpAction::None);
  // The frames at 64999 and 65000 were counted and the one at 80000 was not: 5 + 2 = 7.
  EXPECT_EQ(k.spCount, 7u);
}

TEST(RtcpKeeper, ConfiguredSilenceLimitExpiresEarlier) {
  tRtcpKeeper k;
  k.setSilenceSeconds(3);
  k.Start(at(0), true);
  EXPECT_EQ(k.FrameSent(1, 1, at(2'999)), tRtcpAction::SendReport);
  EXPECT_EQ(k.FrameSent(1, 1, at(3'000)), tRtcpAction::Expire);
  // With no RTCP received, the last-received time is the Start time.
  EXPECT_EQ(k.lastRtcpRecvMs(), duration_cast<milliseconds>(at(0).time_since_epoch()).count());
}

TEST(RtcpKeeper, NoRtcpSocketOnlyCounts) {
  tRtcpKeeper k;
  k.Start(at(0), false);
  // Without an RTCP socket there is never a report or an expiry, however much time passes, but
  // packets are still counted.
  EXPECT_EQ(k.FrameSent(2, 10, at(100'000)), tRtcpAction::None);
  EXPECT_FALSE(k.expired());
  EXPECT_EQ(k.spCount, 2u);
}

TEST(RtcpSenderReport, Layout) {
  const uint8_t rtp[12] = {0x80, 0xE0, 0, 1, 0x00, 0x01, 0x02, 0x03, 0x44, 0x33, 0x22, 0x11};
  uint8_t sr[kRtcpSenderReportLen];
  // 2023-11-14 22:13:20.250 UTC
  BuildRtcpSenderReport(rtp, 0x01020304, 0xA0B0C0D0, tp(milliseconds(1'700'000'000'250)), sr);
  // NTP seconds count from 1900, so the Unix seconds gain 2208988800. The 250 ms become a 32-bit
  // binary fraction of a second.
  const uint32_t ntp = 1'700'000'000u + 2'208'988'800u;
  const uint32_t frac = static_cast<uint32_t>((uint64_t(250) << 32) / 1000);
  // Version 2 with no report blocks, type 200, and a length of 6 words beyond the first. The SSRC
  // bytes are copied as they sit in the RTP header. Then come the NTP time, the RTP timestamp from
  // header bytes 4..7, and the two counts passed in, all big-endian.
  const std::vector<uint8_t> want = {0x80,
                                     200,
                                     0,
                                     6,
                                     0x44,
                                     0x33,
                                     0x22,
                                     0x11,
                                     uint8_t(ntp >> 24),
                                     uint8_t(ntp >> 16),
                                     uint8_t(ntp >> 8),
                                     uint8_t(ntp),
                                     uint8_t(frac >> 24),
                                     uint8_t(frac >> 16),
                                     uint8_t(frac >> 8),
                                     uint8_t(frac),
                                     0x00,
                                     0x01,
                                     0x02,
                                     0x03,
                                     1,
                                     2,
                                     3,
                                     4,
                                     0xA0,
                                     0xB0,
                                     0xC0,
                                     0xD0};
  EXPECT_EQ(std::vector<uint8_t>(sr, sr + sizeof sr), want);
}

TEST(SipMediaAccounting, FrameStatsFromPacketiser) {
  std::vector<uint8_t> media(3004, 0x33);
  media[3] = 1;
  media[0] = media[1] = media[2] = 0;
  media[4] = 0x65;
  tRtspServerUDP udp(0x01020304);
  // The 3000-byte NAL leaves 2999 body bytes, which become three FU-A packets; payloadBytes counts
  // the whole NAL.
  ASSERT_EQ(udp.packetise(media.data(), media.size(), 2), tPackStatus::Packets);
  tRtpFrameStats st = MakeFrameStats(udp.lastFrame());
  EXPECT_EQ(st.packets, 3u);
  EXPECT_EQ(st.payloadBytes, 3000u);
  EXPECT_EQ(st.rtpHead[1], 0xE0);  // the frame's marker packet
  // rtpHead[8] is the SSRC's low byte, in line with the low-byte-first SSRC order.
  EXPECT_EQ(st.rtpHead[8], 0x04);
}
