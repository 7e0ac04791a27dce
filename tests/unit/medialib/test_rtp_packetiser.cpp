/*
 * Checks the H.264 RTP packetisers, the UDP one (tRtspServerUDP) and the interleaved TCP one
 * (tRtspTcpPacketiser), against hand-built frames of NAL units behind start codes. Each packetiser
 * lays a frame out as packets that hold a built header plus an offset and length into the caller's
 * media buffer. The helpers rebuild each packet's wire bytes through appendWire so RTP header
 * fields can be read back. The tests cover the single-packet versus FU-A split, header fields and
 * numbering, wraps, markers, odd inputs, storage reuse and a random-input bounds sweep. A last
 * test checks that one shared tRtpTcpLayout, stamped per player, matches what that player's own
 * packetise makes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "medialib/MediaFrame.h"
#include "medialib/RtpPacketiser.h"

using namespace dozivo::media;

namespace {

using Bytes = std::vector<uint8_t>;

// A NAL unit of len bytes with the given header byte; body bytes avoid
// forming start codes.
Bytes nal(uint8_t header, size_t len) {
  // len must be at least 1 because b[0] is always written. Body bytes start at 0x11 and stay
  // within 0x10..0xD7, so no zero byte, and thus no start code, can appear.
  Bytes b(len);
  b[0] = header;
  for (size_t i = 1; i < len; ++i) b[i] = static_cast<uint8_t>(0x10 + i % 200);
  return b;
}

Bytes withStart(const Bytes& n, int scLen) {
  // Any scLen other than 3 gives the four-byte start code.
  Bytes b = scLen == 3 ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
  b.insert(b.end(), n.begin(), n.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Wire bytes of one packet. The accessors read big-endian RTP fields at fixed offsets from rtp,
// which skips the four-byte interleave prefix on TCP packets.
struct Wire {
  Bytes bytes;
  size_t rtp = 0;  // offset of the RTP header
  uint16_t seq() const { return static_cast<uint16_t>(bytes[rtp + 2] << 8 | bytes[rtp + 3]); }
  uint32_t ts() const {
    return uint32_t(bytes[rtp + 4]) << 24 | uint32_t(bytes[rtp + 5]) << 16 | uint32_t(bytes[rtp + 6]) << 8 |
           bytes[rtp + 7];
  }
  bool marker() const { return (bytes[rtp + 1] & 0x80) != 0; }
  uint8_t pt() const { return bytes[rtp + 1] & 0x7F; }
  // The payload begins right after the 12-byte fixed RTP header; no CSRC list or extension is
  // expected.
  const uint8_t* payload() const { return bytes.data() + rtp + 12; }
  size_t payloadLen() const { return bytes.size() - rtp - 12; }
};

// Rebuilds every packet of the last frame from its header and media slice. media must be the same
// buffer that was packetised, because packets only hold offsets into it, and each rebuilt size
// must equal the packet's own size().
std::vector<Wire> wire(const tRtpFrameOut& out, const Bytes& media) {
  std::vector<Wire> w;
  for (size_t i = 0; i < out.fpackets.size(); ++i) {
    Wire x;
    out.appendWire(i, media.data(), x.bytes);
    x.rtp = out.fpackets[i].rtpOffset;
    EXPECT_EQ(x.bytes.size(), out.fpackets[i].size());
    w.push_back(std::move(x));
  }
  return w;
}

}  // namespace

// Sizes around the fragmentation threshold, both paths, both start codes.
TEST(RtpPacketiser, FragmentationThresholdAndPacketSizes) {
  struct Case {
    size_t nalLen;
    int sc;
    std::vector<size_t> udpSizes;
    std::vector<size_t> tcpSizes;
  };
  // A UDP packet is 12 header bytes plus payload, and TCP adds 4. A 1406-byte NAL fits one packet:
  // 12 + 1406 = 1418. At 1407 the NAL fragments: its header byte is dropped, leaving 1406 body
  // bytes split 1400 + 6, each behind 2 FU bytes, giving 1414 and 20. A 2802-byte NAL leaves 2801
  // body bytes: 1400 + 1400 + 1.
  const Case cases[] = {
      {1406, 4, {1418}, {1422}},
      {1406, 3, {1418}, {1422}},
      {1407, 4, {1414, 20}, {1418, 24}},
      {2801, 4, {1414, 1414}, {1418, 1418}},  // 2800 fragment bytes: 1400 + 1400
      {2802, 3, {1414, 1414, 15}, {1418, 1418, 19}},
      {1, 4, {13}, {17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "nal " << c.nalLen << " sc " << c.sc);
    Bytes media = withStart(nal(0x65, c.nalLen), c.sc);
    tRtspServerUDP udp(0x11223344);
    tRtspTcpPacketiser tcp(0x11223344);
    ASSERT_EQ(udp.packetise(media.data(), media.size(), kFrameI), tPackStatus::Packets);
    ASSERT_EQ(tcp.packetise(media.data(), media.size(), kFrameI), tPackStatus::Packets);
    auto u = wire(udp.lastFrame(), media);
    auto t = wire(tcp.lastFrame(), media);
    ASSERT_EQ(u.size(), c.udpSizes.size());
    ASSERT_EQ(t.size(), c.tcpSizes.size());
    for (size_t i = 0; i < u.size(); ++i) EXPECT_EQ(u[i].bytes.size(), c.udpSizes[i]) << i;
    for (size_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(t[i].bytes.size(), c.tcpSizes[i]) << i;
      // TCP packets carry the interleave prefix: 0x24, channel 0, then the big-endian length of
      // the rest, which is the packet size less 4.
      EXPECT_EQ(t[i].bytes[0], 0x24);
      EXPECT_EQ(t[i].bytes[1], 0);
      EXPECT_EQ(size_t(t[i].bytes[2] << 8 | t[i].bytes[3]), c.tcpSizes[i] - 4);
    }
    // The payload view starts after the start code.
    EXPECT_EQ(udp.lastFrame().fpackets[0].payOff, u.size() == 1 ? size_t(c.sc) : size_t(c.sc) + 1);
    // fpayloadBytes counts the whole NAL, header byte included, even when FU-A packets do not
    // carry that byte.
    EXPECT_EQ(udp.lastFrame().fpayloadBytes, c.nalLen);
    // Reassembling the fragments gives the NAL unit back.
    Bytes back;
    if (u.size() == 1) {
      back.assign(u[0].payload(), u[0].payload() + u[0].payloadLen());
    } else {
      // The NAL header is rebuilt from the F and NRI bits of the FU indicator and the type bits of
      // the FU header. Every fragment then adds its payload after those two bytes.
      back.push_back(static_cast<uint8_t>((u[0].payload()[0] & 0xE0) | (u[0].payload()[1] & 0x1F)));
      for (auto& w : u) back.insert(back.end(), w.payload() + 2, w.payload() + w.payloadLen());
    }
    EXPECT_EQ(back, nal(0x65, c.nalLen));
  }
}

TEST(RtpPacketiser, FuAHeadersAndMarker) {
  Bytes media = withStart(nal(0x65, 1407), 4);  // nri 3, type 5
  tRtspServerUDP udp(1);
  ASSERT_EQ(udp.packetise(media.data(), media.size(), kFrameI), tPackStatus::Packets);
  auto u = wire(udp.lastFrame(), media);
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].payload()[0], 0x7C);  // (0x65 & 0xE0) | 28
  EXPECT_EQ(u[0].payload()[1], 0x85);  // start bit, type 5
  EXPECT_EQ(u[1].payload()[0], 0x7C);
  EXPECT_EQ(u[1].payload()[1], 0x45);  // end bit, type 5
  // The 1407-byte NAL leaves 1406 body bytes: 1400 in the first fragment and 6 in the last.
  EXPECT_EQ(u[0].payloadLen() - 2, 1400u);
  EXPECT_EQ(u[1].payloadLen() - 2, 6u);
  // Only the frame's last packet sets the marker.
  EXPECT_FALSE(u[0].marker());
  EXPECT_TRUE(u[1].marker());
  // 0x80 is RTP version 2 with no padding, extension or CSRC.
  EXPECT_EQ(u[0].bytes[0], 0x80);
  EXPECT_EQ(u[0].pt(), 96);
}

TEST(RtpPacketiser, HeaderFieldsFirstFramesAndSsrcByteOrder) {
  Bytes media = withStart(nal(0x41, 100), 4);
  tRtspServerUDP udp(0x11223344);
  tRtspTcpPacketiser tcp(0x11223344);
  std::vector<uint32_t> udpTs, tcpTs;
  std::vector<uint16_t> udpSeq, tcpSeq;
  for (int f = 0; f < 3; ++f) {
    udp.packetise(media.data(), media.size(), kFrameP);
    tcp.packetise(media.data(), media.size(), kFrameP);
    auto u = wire(udp.lastFrame(), media);
    auto t = wire(tcp.lastFrame(), media);
    udpTs.push_back(u[0].ts());
    tcpTs.push_back(t[0].ts());
    udpSeq.push_back(u[0].seq());
    tcpSeq.push_back(t[0].seq());
    // The SSRC 0x11223344 is written low byte first at RTP offset 8; on TCP that offset follows
    // the 4-byte prefix.
    const uint8_t le[4] = {0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(0, memcmp(u[0].bytes.data() + 8, le, 4));
    EXPECT_EQ(0, memcmp(t[0].bytes.data() + 4 + 8, le, 4));
  }
  // UDP stamps its counter and advances it afterwards, so its first frame is 0. TCP adds 3600
  // first, so its first frame is 3600. Both increment the sequence before use, so numbering starts
  // at 1.
  EXPECT_EQ(udpTs, (std::vector<uint32_t>{0, 3600, 7200}));
  EXPECT_EQ(tcpTs, (std::vector<uint32_t>{3600, 7200, 10800}));
  EXPECT_EQ(udpSeq, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(tcpSeq, (std::vector<uint16_t>{1, 2, 3}));
}

TEST(RtpPacketiser, SequenceAndTimestampWrap) {
  Bytes media = withStart(nal(0x65, 3000), 4);  // 3 packets
  tRtspServerUDP udp(1);
  // The sequence is incremented before each packet and wraps through 0: 0xFFFE gives 0xFFFF, 0, 1.
  udp.fsq = 0xFFFE;
  // A UDP timestamp counter at 0xFFFF0000 is stamped as 0 on every packet of the frame.
  udp.Ftimestamp_increse1 = 0xFFFF0000u;
  udp.packetise(media.data(), media.size(), kFrameI);
  auto u = wire(udp.lastFrame(), media);
  EXPECT_EQ(u[0].seq(), 0xFFFF);
  EXPECT_EQ(u[1].seq(), 0);
  EXPECT_EQ(u[2].seq(), 1);
  for (auto& w : u) EXPECT_EQ(w.ts(), 0u);

  tRtspTcpPacketiser tcp(1);
  // TCP adds 3600 before stamping. From 0xFFFF0000 - 1 the first frame keeps the sum, and the next
  // frame's step brings the counter back to 0.
  tcp.Ftimestamp_increse = 0xFFFF0000u - 1;
  tcp.packetise(media.data(), media.size(), kFrameI);
  EXPECT_EQ(tcp.lastFrame().ftimestamp, 0xFFFF0000u - 1 + 3600);
  tcp.packetise(media.data(), media.size(), kFrameI);
  EXPECT_EQ(tcp.lastFrame().ftimestamp, 0u);
  // resetSequence restarts the numbering, so the next packet is 1 again.
  tcp.resetSequence();
  tcp.packetise(media.data(), media.size(), kFrameI);
  EXPECT_EQ(wire(tcp.lastFrame(), media)[0].seq(), 1);
}

// A frame holding just a parameter set: marker on UDP, none on TCP.
TEST(RtpPacketiser, ParameterSetMarker) {
  for (uint8_t hdr : {uint8_t(0x67), uint8_t(0x68)}) {
    Bytes media = withStart(nal(hdr, 12), 4);
    tRtspServerUDP udp(1);
    tRtspTcpPacketiser tcp(1);
    udp.packetise(media.data(), media.size(), kFrameI);
    tcp.packetise(media.data(), media.size(), kFrameI);
    EXPECT_TRUE(wire(udp.lastFrame(), media)[0].marker());
    EXPECT_FALSE(wire(tcp.lastFrame(), media)[0].marker());
  }
}

// SPS + PPS + IDR in one key frame, mixed start codes, a trailing zero byte
// before a start code: NAL by NAL, one timestamp, marker on the last packet.
TEST(RtpPacketiser, MultiNalKeyFrame) {
  Bytes sps = nal(0x67, 10), pps = nal(0x68, 4), idr = nal(0x65, 3000), aud = {0x09, 0xF0};
  // The single zero byte after the PPS sits just ahead of a 4-byte start code and must not end up
  // in the PPS payload.
  Bytes media = cat({{0, 0, 0, 1}, aud, {0, 0, 0, 1}, sps, {0, 0, 1}, pps, {0}, {0, 0, 0, 1}, idr});
  tRtspServerUDP udp(7);
  tRtspTcpPacketiser tcp(7);
  ASSERT_EQ(udp.packetise(media.data(), media.size(), kFrameI), tPackStatus::Packets);
  ASSERT_EQ(tcp.packetise(media.data(), media.size(), kFrameI), tPackStatus::Packets);
  for (const tRtpFrameOut* out : {&udp.lastFrame(), &tcp.lastFrame()}) {
    auto w = wire(*out, media);
    ASSERT_EQ(w.size(), 6u);  // AUD, SPS, PPS, 3 IDR fragments
    EXPECT_EQ(Bytes(w[0].payload(), w[0].payload() + w[0].payloadLen()), aud);
    EXPECT_EQ(Bytes(w[1].payload(), w[1].payload() + w[1].payloadLen()), sps);
    EXPECT_EQ(Bytes(w[2].payload(), w[2].payload() + w[2].payloadLen()), pps);  // zero stripped
    EXPECT_EQ(w[3].payload()[1], 0x85);
    EXPECT_EQ(w[5].payload()[1], 0x45);
    // The IDR body is 2999 bytes after its header byte: 1400 + 1400 leaves 199, plus the 2 FU
    // bytes.
    EXPECT_EQ(w[5].payloadLen(), 2u + 2999 - 2800);
    for (size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(w[i].marker(), i == 5) << i;
      EXPECT_EQ(w[i].ts(), w[0].ts());
      // Sequence numbers run 1..6 across all NAL units of the frame, and all of them share one
      // timestamp.
      EXPECT_EQ(w[i].seq(), i + 1);
    }
    EXPECT_EQ(out->fpayloadBytes, aud.size() + sps.size() + pps.size() + idr.size());
  }
  // The next frame moves the clock once, not once per NAL unit.
  Bytes p = withStart(nal(0x41, 50), 3);
  udp.packetise(p.data(), p.size(), kFrameP);
  tcp.packetise(p.data(), p.size(), kFrameP);
  // UDP's key frame was stamped 0, so the next frame is 3600; TCP's was stamped 3600, so the next
  // is 7200.
  EXPECT_EQ(udp.lastFrame().ftimestamp, 3600u);
  EXPECT_EQ(tcp.lastFrame().ftimestamp, 7200u);
}

TEST(RtpPacketiser, ShortAudioAndOddFrames) {
  struct Case {
    Bytes media;
    uint8_t type;
    tPackStatus want;
    size_t packets;
  };
  // Buffers with no byte after their start codes are TooShort. Without a leading start code, 4
  // bytes are skipped anyway, so {1,2,3,4,0x41,9} sends the 2 bytes 0x41, 9. Audio gives
  // SkippedAudio and no packets.
  const Case cases[] = {
      {{}, kFrameP, tPackStatus::TooShort, 0},
      {{0, 0, 1}, kFrameP, tPackStatus::TooShort, 0},
      {{0, 0, 0, 1}, kFrameP, tPackStatus::TooShort, 0},
      {{0, 0, 1, 0, 0, 1}, kFrameP, tPackStatus::TooShort, 0},  // start codes only
      {{0, 0, 1, 0x41}, kFrameP, tPackStatus::Packets, 1},
      {{0, 0, 0, 1, 0x41}, kFrameP, tPackStatus::Packets, 1},
      {{1, 2, 3, 4, 0x41, 9}, kFrameP, tPackStatus::Packets, 1},  // no start code: 4 bytes skipped
      {{0, 0, 0, 1, 0x41, 5}, kFrameAudio, tPackStatus::SkippedAudio, 0},
  };
  for (const auto& c : cases) {
    tRtspServerUDP udp(1);
    tRtspTcpPacketiser tcp(1);
    EXPECT_EQ(udp.packetise(c.media.data(), c.media.size(), c.type), c.want);
    EXPECT_EQ(tcp.packetise(c.media.data(), c.media.size(), c.type), c.want);
    EXPECT_EQ(udp.lastFrame().fpackets.size(), c.packets);
    EXPECT_EQ(tcp.lastFrame().fpackets.size(), c.packets);
    // Dropped and skipped frames do not move the numbering.
    if (c.want != tPackStatus::Packets) {
      // fsq and Ftimestamp_increse still at 0 show that neither the sequence nor the TCP clock
      // moved.
      EXPECT_EQ(udp.fsq, 0);
      EXPECT_EQ(tcp.Ftimestamp_increse, 0u);
    }
  }
  Bytes odd = {1, 2, 3, 4, 0x41, 9};
  tRtspServerUDP udp(1);
  udp.packetise(odd.data(), odd.size(), kFrameP);
  EXPECT_EQ(udp.lastFrame().fpackets[0].payOff, 4u);
  EXPECT_EQ(udp.lastFrame().fpackets[0].payLen, 2u);
}

// The packet list is reused: no reallocation once it has grown.
TEST(RtpPacketiser, ReusesPacketStorage) {
  Bytes media = withStart(nal(0x65, 20000), 4);
  tRtspServerUDP udp(1);
  udp.packetise(media.data(), media.size(), kFrameI);
  // 20000 bytes need many fragments. Later identical frames fit in the capacity already reserved,
  // so data() must not move.
  const tRtpPacket* first = udp.lastFrame().fpackets.data();
  for (int i = 0; i < 5; ++i) udp.packetise(media.data(), media.size(), kFrameI);
  EXPECT_EQ(udp.lastFrame().fpackets.data(), first);
}

TEST(MediaFrame, SplitMediaFrame) {
  Bytes frame(33 + 5, 0);
  frame[12] = kFrameI;
  frame[21] = 0xAB;
  tMediaView v;
  ASSERT_TRUE(SplitMediaFrame(frame.data(), frame.size(), v));
  EXPECT_EQ(v.frameType, kFrameI);
  EXPECT_EQ(v.mediaLen, 5u);
  EXPECT_EQ(v.media[0], 0xAB);
  EXPECT_FALSE(SplitMediaFrame(frame.data(), 32, v));
}

// Arbitrary bytes: every view stays inside the frame and the packets carry
// exactly the NAL bytes counted (less the header byte of each FU-A unit).
TEST(RtpPacketiser, ArbitraryInputStaysInBounds) {
  // The fixed seed keeps the sweep repeatable. Half the bytes come out zero and the rest 1 or 2,
  // so start codes of both lengths occur often.
  std::mt19937 gen(12345);
  for (int round = 0; round < 2000; ++round) {
    Bytes media(gen() % 4000);
    for (auto& b : media) b = static_cast<uint8_t>(gen() % 4 == 0 ? 0 : gen() % 3);  // many start codes
    // Half the rounds force a leading 4-byte start code, so both the start-code path and the
    // no-start-code path run.
    if (media.size() > 4 && gen() % 2) media[0] = media[1] = media[2] = 0, media[3] = 1;
    tRtspServerUDP udp(1);
    tRtspTcpPacketiser tcp(1);
    udp.packetise(media.data(), media.size(), kFrameP);
    tcp.packetise(media.data(), media.size(), kFrameP);
    for (const tRtpFrameOut* out : {&udp.lastFrame(), &tcp.lastFrame()}) {
      size_t carried = 0, fuUnits = 0;
      for (const auto& p : out->fpackets) {
        ASSERT_LE(size_t(p.payOff) + p.payLen, media.size());
        // The bound is the TCP maximum; UDP packets of the same layout are 4 bytes shorter.
        ASSERT_LE(p.size(), 1422u);  // 16 + 1406
        carried += p.payLen;
        // A FU-A packet has 14 header bytes after rtpOffset (12 RTP plus 2 FU). The start bit of
        // its FU header marks a NAL's first fragment, and that NAL's dropped header byte is
        // counted in fpayloadBytes but carried by no packet.
        if (p.headLen - p.rtpOffset == 14 && (p.head[p.rtpOffset + 13] & 0x80)) ++fuUnits;
      }
      ASSERT_EQ(carried + fuUnits, out->fpayloadBytes);
    }
  }
}

// A frame laid out once and stamped per player is, for every player, byte
// for byte what that player's own packetise makes, whatever its numbering
// (sequence and timestamp wraps included), and moves its numbering alike.
// Players stamped one after another from the same layout keep their own
// SSRC, sequence and timestamp: nothing of one player leaks into the next.
TEST(RtpPacketiser, StampedLayoutIsWhatEachPlayerWouldPacketise) {
  const Bytes frames[] = {
      cat({withStart(nal(0x67, 20), 4), withStart(nal(0x68, 4), 4), withStart(nal(0x65, 5000), 3)}),  // key frame
      withStart(nal(0x41, 900), 4),                                                                   // one packet
      withStart(nal(0x41, 2801), 3),                                                                  // fragments
      cat({withStart(nal(0x41, 100), 4), Bytes{0, 0}, withStart(nal(0x41, 1407), 4)}),                // trailing zeros
      nal(0x41, 60),                                                                                  // no start code
      Bytes{0, 0, 0, 1},                                                                              // too short
  };
  const uint8_t types[] = {kFrameI, kFrameP, kFrameP, kFrameP, kFrameP, kFrameP};
  struct Player {
    uint32_t ssrc;
    uint16_t seq;
    uint32_t ts;
  };
  // The players' starting numbers cross the sequence wrap within a few packets and sit one below
  // kRtpTimestampWrap, so both wraps happen during the rounds.
  const Player players[] = {{0x11223344, 0, 0}, {0xA1B2C3D4, 0xFFFD, 7200}, {7, 0x1234, kRtpTimestampWrap - 1}};
  // Each player has twin packetisers: the stamped one uses stamp on the shared layout, and the own
  // one packetises the frame itself.
  std::vector<tRtspTcpPacketiser> stamped, own;
  for (const auto& p : players) {
    for (auto* v : {&stamped, &own}) {
      v->emplace_back(p.ssrc);
      v->back().fsq = p.seq;
      v->back().Ftimestamp_increse = p.ts;
    }
  }
  tRtpTcpLayout layout;
  // A second round compares the state carried over from the first, including any wraps.
  for (int round = 0; round < 2; ++round) {
    for (size_t f = 0; f < std::size(frames); ++f) {
      const Bytes& m = frames[f];
      layout.build(m.data(), m.size(), types[f]);
      for (size_t k = 0; k < std::size(players); ++k) {
        SCOPED_TRACE("round " + std::to_string(round) + " frame " + std::to_string(f) + " player " + std::to_string(k));
        const tPackStatus want = own[k].packetise(m.data(), m.size(), types[f]);
        // The buffer is prefilled with 0xEE so that any header byte stamp leaves unwritten shows
        // up as a mismatch.
        Bytes heads(layout.fheads.size(), 0xEE);
        // Status and numbering must match even for frames that produce no packets.
        ASSERT_EQ(stamped[k].stamp(layout, heads.data()), want);
        EXPECT_EQ(stamped[k].fsq, own[k].fsq);
        EXPECT_EQ(stamped[k].Ftimestamp_increse, own[k].Ftimestamp_increse);
        if (want != tPackStatus::Packets) continue;
        const auto& pk = own[k].lastFrame().fpackets;
        ASSERT_EQ(layout.fparts.size(), pk.size());
        EXPECT_EQ(layout.fpayloadBytes, own[k].lastFrame().fpayloadBytes);
        for (size_t i = 0; i < pk.size(); ++i) {
          const auto& part = layout.fparts[i];
          EXPECT_EQ(Bytes(heads.begin() + part.headOff, heads.begin() + part.headOff + part.headLen),
                    Bytes(pk[i].head.begin(), pk[i].head.begin() + pk[i].headLen))
              << "packet " << i;
          EXPECT_EQ(part.payOff, pk[i].payOff);
          EXPECT_EQ(part.payLen, pk[i].payLen);
        }
      }
    }
  }
  // Audio: nothing stamped, numbering unchanged.
  const Bytes audio = withStart(nal(0x41, 50), 4);
  layout.build(audio.data(), audio.size(), kFrameAudio);
  const uint16_t seq = stamped[0].fsq;
  // For an audio layout stamp returns SkippedAudio with a null head buffer, so it must write
  // nothing.
  EXPECT_EQ(stamped[0].stamp(layout, nullptr), tPackStatus::SkippedAudio);
  EXPECT_EQ(stamped[0].fsq, seq);
}
