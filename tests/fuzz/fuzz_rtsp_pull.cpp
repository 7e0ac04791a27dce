// Fuzz target of what a pulled camera sends us: the control connection's
// byte stream (responses, interleaved frames), the SDP, Session, Transport
// and challenge headers of its answers, and RTP packets through the H.264 and
// H.265 depacketisers. The first byte picks the reader; for the
// depacketisers the rest is packets, each behind a 2-byte length.
// Checks: no read outside the input (the sanitizers), every unit handed on is
// Annex-B and within the size bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "medialib/RtpDepacketiser.h"
#include "sources/RtspClientText.h"

using namespace dozivo;

namespace {

void controlStream(const uint8_t* data, size_t size) {
  sources::tRtspStreamReader r;
  // Fed in two pieces so a split item is exercised too.
  const size_t half = size / 2;
  for (int part = 0; part < 2; ++part) {
    if (part == 0)
      r.feed(data, half);
    else
      r.feed(data + half, size - half);
    for (;;) {
      auto it = r.next();
      if (it.kind == sources::tRtspStreamReader::tKind::None || it.kind == sources::tRtspStreamReader::tKind::Error)
        break;
      if (it.kind == sources::tRtspStreamReader::tKind::Interleaved) {
        if (it.len > 65535) std::abort();
        continue;
      }
      const auto& resp = it.response;
      if (resp.body.size() > sources::kMaxResponseBody) std::abort();
      (void)sources::parseSdp(resp.body, "rtsp://h/cam");
      (void)sources::parseSession(resp.header("Session"));
      (void)sources::parseTransport(resp.header("Transport"));
      if (auto ch = sources::pickChallenge(resp.headers_of("WWW-Authenticate"))) {
        sources::tAuthAnswer a;
        a.setCredentials("u", "p");
        a.setChallenge(*ch);
        (void)a.header("DESCRIBE", "rtsp://h/cam");
      }
      (void)media::spropParamSets(resp.body);
    }
  }
}

void depacketise(media::tVideoCodec codec, const uint8_t* data, size_t size) {
  constexpr size_t kMax = 4096;
  media::tRtpDepacketiser d(codec, kMax);
  std::vector<media::tAccessUnit> out;
  size_t i = 0;
  while (i + 2 <= size) {
    const size_t len = size_t(data[i]) << 8 | data[i + 1];
    i += 2;
    const size_t n = len < size - i ? len : size - i;
    const std::vector<uint8_t> pkt(data + i, data + i + n);  // exact size: the sanitizer sees overreads
    d.push(pkt.data(), pkt.size(), out);
    i += n;
  }
  d.flush(out);
  for (const auto& u : out) {
    if (u.data.size() < 5 || u.data.size() > kMax) std::abort();
    if (std::memcmp(u.data.data(), "\0\0\0\1", 4) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0:
      controlStream(data + 1, size - 1);
      break;
    case 1:
      depacketise(media::tVideoCodec::H264, data + 1, size - 1);
      break;
    default:
      depacketise(media::tVideoCodec::H265, data + 1, size - 1);
      break;
  }
  return 0;
}
