#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "FrameTestUtil.h"

namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

void append(std::vector<uint8_t>& s, const std::vector<uint8_t>& x) {
  s.insert(s.end(), x.begin(), x.end());
}

// A stream with every hazard: garbage, false heads, a bad tail, an overflowing
// and an oversize length, a zero-length frame, a frame hidden one byte after a
// rejected head, and frames of assorted sizes.
std::vector<uint8_t> hazardStream(std::vector<std::vector<uint8_t>>& expect) {
  std::vector<uint8_t> s = {0x01, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF};  // garbage with FF runs
  auto f1 = bytes(68, 1);
  append(s, makeFrame(f1));
  expect.push_back(f1);
  // FF FF FF FF not followed by FB FB FB FB
  append(s, {0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 0xFB, 0xFB, 0xFB, 0xFA, 1, 2, 3});
  // declared length near 2^32: must not wrap past the capacity check
  append(s, makeFrame({}, 0xFFFFFFF0u, ~0xFFFFFFF0u));
  auto f2 = bytes(100, 2);
  append(s, makeFrame(f2));
  expect.push_back(f2);
  // bad tail: rejected with recv error2
  append(s, makeFrame(bytes(70, 3), 70, 12345));
  append(s, makeFrame({}));  // zero-length: skipped
  auto f3 = bytes(1, cnStopByte);
  append(s, makeFrame(f3));
  expect.push_back(f3);
  // a head whose declared length swallows a real frame: the tail check fails
  // and the frame inside is found by the one-byte resync.
  auto f4 = bytes(80, 4);
  auto inner = makeFrame(f4);
  std::vector<uint8_t> outer;
  putLE(outer, cnNatHeadB);
  putLE(outer, uint32_t(inner.size() + 4));
  putLE(outer, cnNatHeadE);
  append(outer, inner);
  append(outer, std::vector<uint8_t>(16, 0xAA));
  append(s, outer);
  expect.push_back(f4);
  // oversize for a 4 KiB capacity
  append(s, makeFrame({}, 5000, ~5000u));
  auto f5 = bytes(3000, 5);
  append(s, makeFrame(f5));
  expect.push_back(f5);
  append(s, std::vector<uint8_t>(24, 0));
  return s;
}

constexpr size_t kCap = 4096;

void expectSame(const tCollectSink& got, const tCollectSink& ref) {
  ASSERT_EQ(got.frames.size(), ref.frames.size());
  for (size_t i = 0; i < ref.frames.size(); ++i) EXPECT_EQ(got.frames[i], ref.frames[i]) << "frame " << i;
  EXPECT_EQ(got.events, ref.events);
}

TEST(FrameCutter, HazardStreamMatchesExpectationWhole) {
  std::vector<std::vector<uint8_t>> expect;
  auto s = hazardStream(expect);
  tFrameCutter c(kCap, 64);
  tCollectSink got;
  c.feed(s.data(), s.size(), got);
  EXPECT_EQ(got.frames, expect);
  EXPECT_EQ(got.count(tCutEvent::emptyFrame), 1u);
  EXPECT_EQ(got.count(tCutEvent::recvError2), 2u);
  EXPECT_EQ(got.count(tCutEvent::tooLong), 2u);
  EXPECT_LT(c.held(), 24u);  // only trailing padding is kept
  tCollectSink ref;
  referenceCut(s, kCap, 0, false, ref);
  expectSame(got, ref);
}

// Two chunks, split at every byte.
TEST(FrameCutter, EverySplitPoint) {
  std::vector<std::vector<uint8_t>> expect;
  auto s = hazardStream(expect);
  for (size_t cut = 0; cut <= s.size(); ++cut) {
    tFrameCutter c(kCap, 64);
    tCollectSink got;
    c.feed(s.data(), cut, got);
    c.feed(s.data() + cut, s.size() - cut, got);
    ASSERT_EQ(got.frames, expect) << "split at " << cut;
    ASSERT_EQ(got.count(tCutEvent::recvError2), 2u) << "split at " << cut;
  }
}

// Three chunks around each frame boundary region plus random chunking,
// driven through the receive-sized prepare() regions like a socket would.
TEST(FrameCutter, RandomChunkingEqualsReference) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> s;
    const int n = 1 + int(rng() % 12);
    for (int i = 0; i < n; ++i) {
      switch (rng() % 6) {
        case 0:
          append(s, bytes(rng() % 40, uint8_t(rng())));
          break;  // garbage
        case 1:
          append(s, {0xFF, 0xFF, 0xFF, 0xFF});
          break;  // false head start
        case 2: {
          auto p = bytes(rng() % 200, uint8_t(rng()));
          uint32_t len = uint32_t(p.size());
          append(s, makeFrame(p, len, ~len ^ 1u));  // bad tail
          break;
        }
        case 3:
          append(s, makeFrame({}, uint32_t(rng()), 0));
          break;  // random length
        default:
          append(s, makeFrame(bytes(rng() % 1500, uint8_t(rng()))));
          break;
      }
    }
    append(s, std::vector<uint8_t>(24, 0));
    tCollectSink ref;
    referenceCut(s, kCap, 0, false, ref);
    tFrameCutter c(kCap, 64);
    tCollectSink got;
    size_t i = 0;
    while (i < s.size()) {
      auto room = c.prepare();
      ASSERT_FALSE(room.empty());
      size_t k = std::min<size_t>({room.size(), s.size() - i, 1 + rng() % 300});
      std::memcpy(room.data(), s.data() + i, k);
      i += k;
      c.commit(k, got);
      ASSERT_LE(c.bufferSize(), kCap);
    }
    expectSame(got, ref);
  }
}

TEST(FrameCutter, FrameSplitOverManyReadsDeliveredOnceWhole) {
  auto p = bytes(2000, 9);
  auto f = makeFrame(p);
  tFrameCutter c(0x100000, 64);
  tCollectSink got;
  for (size_t i = 0; i < f.size(); ++i) {
    c.feed(&f[i], 1, got);
    if (i + 1 < f.size()) {
      ASSERT_TRUE(got.frames.empty());
    }
  }
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(got.frames[0], p);
  EXPECT_TRUE(got.events.empty());
}

TEST(FrameCutter, ReceiveAskNeverPassesTheFrameEnd) {
  auto f = makeFrame(bytes(500, 1));
  tFrameCutter c(0x100000, 64);
  tCollectSink got;
  c.feed(f.data(), 30, got);  // head plus some payload
  EXPECT_TRUE(c.collecting());
  EXPECT_EQ(c.prepare().size(), f.size() - 30);
}

TEST(FrameCutter, SeveralFramesInOneReadInOrderAndPartialKept) {
  std::vector<uint8_t> s;
  std::vector<std::vector<uint8_t>> expect;
  for (int i = 0; i < 5; ++i) {
    expect.push_back(bytes(68 + i, uint8_t(i)));
    append(s, makeFrame(expect.back()));
  }
  auto last = makeFrame(bytes(68, 99));
  append(s, std::vector<uint8_t>(last.begin(), last.begin() + 40));
  tFrameCutter c(0x100000);
  tCollectSink got;
  c.feed(s.data(), s.size(), got);
  EXPECT_EQ(got.frames, expect);
  EXPECT_EQ(c.held(), 40u);
  c.feed(last.data() + 40, last.size() - 40, got);
  ASSERT_EQ(got.frames.size(), 6u);
  EXPECT_EQ(got.frames[5], bytes(68, 99));
}

TEST(FrameCutter, MinimumPayloadDropsShortFramesButKeepsStopByte) {
  std::vector<uint8_t> s;
  append(s, makeFrame(bytes(67, 1)));
  append(s, makeFrame({cnStopByte}));
  append(s, makeFrame({0x40}));
  append(s, makeFrame(bytes(68, 2)));
  // A short stop message of a framed viewer (stop byte first) also passes.
  std::vector<uint8_t> stop5 = {cnStopByte, 0, 0, 0, 0};
  append(s, makeFrame(stop5));
  tFrameCutter c(0x100000);
  c.setMinPayload(68, true);
  tCollectSink got;
  c.feed(s.data(), s.size(), got);
  ASSERT_EQ(got.frames.size(), 3u);
  EXPECT_EQ(got.frames[0], std::vector<uint8_t>{cnStopByte});
  EXPECT_EQ(got.frames[1].size(), 68u);
  EXPECT_EQ(got.frames[2], stop5);
  EXPECT_EQ(got.count(tCutEvent::shortFrame), 2u);
}

TEST(FrameCutter, LargestFrameFitsAndBufferGrowsOnlyOnDemand) {
  const size_t cap = 0x100000;
  tFrameCutter c(cap, 4096);
  tCollectSink got;
  auto small = makeFrame(bytes(68, 1));
  c.feed(small.data(), small.size(), got);
  EXPECT_LE(c.bufferSize(), 4096u);
  auto big = makeFrame(bytes(cap - 24, 3));
  c.feed(big.data(), big.size(), got);
  ASSERT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(got.frames[1].size(), cap - 24);
  EXPECT_LE(c.bufferSize(), cap);
  auto over = makeFrame(bytes(cap - 23, 3));
  c.feed(over.data(), over.size(), got);
  EXPECT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(got.count(tCutEvent::tooLong), 1u);
  c.reset(true);
  EXPECT_EQ(c.bufferSize(), 0u);
}

struct tStopSink : tCollectSink {
  bool onFrame(const uint8_t* d, uint32_t o, uint32_t l) override {
    tCollectSink::onFrame(d, o, l);
    return false;
  }
};

TEST(FrameCutter, InactiveConnectionStopsDelivery) {
  std::vector<uint8_t> s;
  append(s, makeFrame(bytes(68, 1)));
  append(s, makeFrame(bytes(68, 2)));
  tFrameCutter c(0x100000);
  tStopSink got;
  c.feed(s.data(), s.size(), got);
  EXPECT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(c.held(), 0u);
}

}  // namespace
