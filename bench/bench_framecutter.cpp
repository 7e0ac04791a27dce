// Throughput of the frame cutter on a stream of media-sized frames, fed in
// socket-sized reads through prepare()/commit() as a connection does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "net/FrameCutter.h"

namespace {

struct tCountSink : tFrameSink {
  size_t n = 0, bytes = 0;
  bool onFrame(const uint8_t*, uint32_t, uint32_t len) override {
    ++n;
    bytes += len;
    return true;
  }
  void onCutEvent(tCutEvent, uint64_t) override {}
};

std::vector<uint8_t> makeStream(size_t payload, size_t count) {
  std::vector<uint8_t> s;
  for (size_t i = 0; i < count; ++i) {
    uint8_t h[12];
    netPutLE32(h, cnNatHeadB);
    netPutLE32(h + 4, uint32_t(payload));
    netPutLE32(h + 8, cnNatHeadE);
    s.insert(s.end(), h, h + 12);
    for (size_t k = 0; k < payload; ++k) s.push_back(uint8_t(k * 13 + i));
    netPutLE32(h, cnNatTailB);
    netPutLE32(h + 4, ~uint32_t(payload));
    netPutLE32(h + 8, cnNatTailE);
    s.insert(s.end(), h, h + 12);
  }
  return s;
}

void BM_Cutter(benchmark::State& st) {
  const auto payload = size_t(st.range(0));
  const auto read = size_t(st.range(1));
  auto s = makeStream(payload, std::max<size_t>(1, (4 << 20) / (payload + 24)));
  tFrameCutter c(0x100000);
  tCountSink sink;
  for (auto _ : st) {
    size_t i = 0;
    while (i < s.size()) {
      auto room = c.prepare();
      size_t k = std::min({room.size(), read, s.size() - i});
      std::memcpy(room.data(), s.data() + i, k);
      i += k;
      c.commit(k, sink);
    }
  }
  benchmark::DoNotOptimize(sink.n);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(s.size()));
}
// payload size, read size
BENCHMARK(BM_Cutter)->Args({68, 65536})->Args({1400, 65536})->Args({60000, 65536})->Args({60000, 1460});

// Worst case for the head search: garbage full of FF bytes that never forms a head.
void BM_CutterGarbage(benchmark::State& st) {
  std::vector<uint8_t> s(4 << 20);
  for (size_t i = 0; i < s.size(); ++i) s[i] = (i % 5 == 4) ? 0x00 : 0xFF;
  tFrameCutter c(0x100000);
  tCountSink sink;
  for (auto _ : st) c.feed(s.data(), s.size(), sink);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(s.size()));
}
BENCHMARK(BM_CutterGarbage);

}  // namespace

BENCHMARK_MAIN();
