// Fuzz target of the national-standard cascade's readers fed from the
// network: the MANSCDP body reader, the TCP framer (the input cut at a
// point it chooses itself), the digest challenge reader, a SUBSCRIBE's
// Event header, the standard's time form, the SDP offer reader and the
// MANSRTSP play-control reader. Checks:
// every framed message is whole and within the limit, every accepted body
// has its required fields, every accepted offer a port, an address and a
// ten-digit SSRC, every accepted play control a scale and position within
// bounds, and nothing reads beyond the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gb28181/GbManscdp.h"
#include "gb28181/GbMansrtsp.h"
#include "gb28181/GbSdp.h"
#include "gb28181/GbSipText.h"

using namespace dozivo::gb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string why;
  if (const auto r = parseGbBody(in, why); r && (r->cmdType.empty() || r->sn.empty() || r->deviceId.empty()))
    std::abort();
  const size_t cut = size ? data[0] % (size + 1) : 0;
  tGbSipFramer f;
  std::vector<std::string> out;
  if (f.feed(in.substr(0, cut), out, why)) f.feed(in.substr(cut), out, why);
  for (const auto& m : out) {
    if (m.size() > kMaxSipMessage || m.find("\r\n\r\n") == std::string::npos) std::abort();
    const auto len = sipContentLength(std::string_view(m).substr(0, m.find("\r\n\r\n") + 2));
    if (!len || m.find("\r\n\r\n") + 4 + *len != m.size()) std::abort();
  }
  if (const auto c = parseGbChallenge(in, why)) {
    const std::string v = gbAuthorization(*c, "34020000001180000001", "pass", "REGISTER", "sip:a@b", "c");
    if (v.find("response=\"") == std::string::npos) std::abort();
  }
  // What is echoed in a NOTIFY's Event line holds no line break.
  if (const auto e = parseGbEvent(in); e && (e->package.find_first_of("\r\n;") != std::string::npos ||
                                             e->id.find_first_of("\r\n;") != std::string::npos))
    std::abort();
  if (const auto t = gbTimeValue(in); t && gbTimeText(*t).size() != 19) std::abort();
  if (const auto o = parseGbSdpOffer(in, why); o && (o->port == 0 || o->ip.empty() || o->ssrcText.size() != 10))
    std::abort();
  if (const auto c = parseGbMansrtsp(in, why);
      c && ((c->scale && (*c->scale < kMinGbScale || *c->scale > kMaxGbScale)) ||
            (c->npt && (*c->npt < 0 || *c->npt > kMaxGbNpt))))
    std::abort();
  return 0;
}
