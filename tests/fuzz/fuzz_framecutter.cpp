// Fuzz target of the frame cutter. The first input byte picks the chunking;
// the rest is the stream. Checks: never reads past what it holds, never grows
// past its capacity, delivers only frames whose tail matches their head, and
// delivers the same as one whole-stream pass whatever the chunking.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/FrameCutter.h"

namespace {

struct tCheckSink : tFrameSink {
  std::vector<std::vector<uint8_t>> frames;
  size_t nevents = 0;
  bool onFrame(const uint8_t* d, uint32_t off, uint32_t len) override {
    const uint8_t* tail = d + off + len;
    if (netGetLE32(d) != cnNatHeadB || netGetLE32(d + 4) != len || netGetLE32(tail) != cnNatTailB ||
        netGetLE32(tail + 4) != ~len || len == 0)
      std::abort();
    frames.emplace_back(d + off, d + off + len);
    return true;
  }
  void onCutEvent(tCutEvent, uint64_t) override { ++nevents; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 97;
  ++data;
  --size;
  constexpr size_t cap = 8192;
  tCheckSink whole, chunked;
  {
    tFrameCutter c(cap, 64);
    c.feed(data, size, whole);
    c.feed(std::vector<uint8_t>(24, 0).data(), 24, whole);  // flush the tail end
  }
  {
    tFrameCutter c(cap, 64);
    size_t i = 0;
    while (i < size) {
      auto room = c.prepare();
      if (room.empty() || c.bufferSize() > cap) std::abort();
      size_t k = room.size() < step ? room.size() : step;
      if (k > size - i) k = size - i;
      std::memcpy(room.data(), data + i, k);
      i += k;
      c.commit(k, chunked);
    }
    c.feed(std::vector<uint8_t>(24, 0).data(), 24, chunked);
  }
  if (whole.frames != chunked.frames) std::abort();
  return 0;
}
