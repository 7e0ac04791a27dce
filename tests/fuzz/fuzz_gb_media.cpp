// Fuzz target of what a national-standard device sends us: its SDP answer
// and its RTP (the input's first byte picks PS or H.264, the rest is RFC
// 4571 framed packets, the clock stepping by a byte of each). Checks: an
// accepted answer has a port and a payload we take; no unit outgrows its
// bound (parameter sets may go in front of an H.264 key frame); nothing
// reads beyond the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gb28181/GbRtpIn.h"
#include "gb28181/GbSdp.h"

using namespace dozivo::gb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string why;
  if (const auto a = parseGbSdpDeviceAnswer(in, why); a && (a->port == 0 || a->ssrcText.size() > 10)) std::abort();
  if (size < 1) return 0;
  constexpr size_t kMax = 1 << 16;
  const bool ps = (data[0] & 1) != 0;
  tGbRtpIn rtp(ps ? kGbPtPs : kGbPtH264, ps, kMax);
  std::vector<dozivo::media::tAccessUnit> out;
  int64_t now = 1;
  const auto check = [&] {
    for (const auto& u : out)
      if (u.data.size() > 2 * kMax) std::abort();
    out.clear();
  };
  for (size_t at = 1; at + 2 <= size;) {
    const size_t len = std::min((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
    now += data[at + 1] & 0x3F;
    at += 2;
    rtp.push(data + at, len, now, out);
    check();
    at += len;
  }
  rtp.tick(now + 1000, out);
  check();
  return 0;
}
