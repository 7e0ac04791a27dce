// Fuzz target of the device role's readers fed from the network: a
// device's MANSCDP answers (catalog pages, DeviceInfo, keep-alives) and a
// REGISTER's Authorization. Checks: every accepted answer has its CmdType
// and DeviceID, at most kMaxItemsPerMessage items each with an id, names
// within kMaxItemName, a PTZ type of the standard's; every accepted
// Authorization has the fields the digest needs; nothing reads beyond the
// input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gb28181/GbDevText.h"
#include "gb28181/GbManscdp.h"

using namespace dozivo::gb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string why;
  if (const auto a = parseGbDeviceAnswer(in, why)) {
    if (a->cmdType.empty() || a->deviceId.empty() || a->items.size() > kMaxItemsPerMessage) std::abort();
    for (const auto& it : a->items) {
      if (it.deviceId.empty() || it.name.size() > kMaxItemName || it.ptzType > 4) std::abort();
      (void)gbItemKind(it);
    }
  }
  if (const auto d = parseGbAuthorization(in, why)) {
    if (d->username.empty() || d->nonce.empty() || d->uri.empty() || d->response.empty()) std::abort();
    (void)gbDigestMatches(*d, "pass", "REGISTER");
  }
  return 0;
}
