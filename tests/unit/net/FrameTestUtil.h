// The frame cutter tests: a recording sink and a whole-stream reference
// scanner; frames are built by the test-support codec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/FrameCutter.h"
#include "support/FrameCodec.h"

inline void putLE(std::vector<uint8_t>& v, uint32_t x) {
  v.resize(v.size() + 4);
  dztest::putLE32(&v[v.size() - 4], x);
}

// A framed message; declared and tailLen let a test break it on purpose.
inline std::vector<uint8_t> makeFrame(const std::vector<uint8_t>& payload, uint32_t declared, uint32_t tailLen) {
  return dztest::framed(payload, declared, tailLen);
}
inline std::vector<uint8_t> makeFrame(const std::vector<uint8_t>& payload) {
  return dztest::framed(payload);
}

struct tCollectSink : tFrameSink {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::pair<tCutEvent, uint64_t>> events;
  bool onFrame(const uint8_t* data, uint32_t offset, uint32_t len) override {
    frames.emplace_back(data + offset, data + offset + len);
    return true;
  }
  void onCutEvent(tCutEvent ev, uint64_t v) override { events.emplace_back(ev, v); }
  size_t count(tCutEvent ev) const {
    size_t n = 0;
    for (auto& e : events) n += e.first == ev;
    return n;
  }
};

// Whole-stream model of what the cutter must deliver: scan every position,
// judge a head only with all its bytes, resync one byte after any rejected head.
inline void referenceCut(const std::vector<uint8_t>& s, size_t capacity, uint32_t minPayload, bool allowStop,
                         tCollectSink& out) {
  size_t q = 0;
  while (q + 13 <= s.size()) {
    const uint8_t* p = s.data() + q;
    if (netGetLE32(p) != cnNatHeadB || netGetLE32(p + 8) != cnNatHeadE) {
      ++q;
      continue;
    }
    uint32_t len = netGetLE32(p + 4);
    uint64_t tol = uint64_t(len) + 24;
    if (tol > capacity) {
      out.onCutEvent(tCutEvent::tooLong, len);
      ++q;
      continue;
    }
    if (q + tol > s.size()) break;  // incomplete at end of stream
    const uint8_t* t = p + 12 + len;
    if (netGetLE32(t) != cnNatTailB || netGetLE32(t + 8) != cnNatTailE || netGetLE32(t + 4) != ~len) {
      out.onCutEvent(tCutEvent::recvError2, len);
      ++q;
      continue;
    }
    if (len == 0) {
      out.onCutEvent(tCutEvent::emptyFrame, 0);
    } else if (len < minPayload && !(allowStop && len == 1 && p[12] == cnStopByte)) {
      out.onCutEvent(tCutEvent::shortFrame, len);
    } else {
      out.onFrame(p, 12, len);
    }
    q += tol;
  }
}
