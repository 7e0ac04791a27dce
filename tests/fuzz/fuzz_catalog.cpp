// Fuzz target of the SIP catalog library's readers of device bytes. First
// byte: what the rest is (0 a catalog payload in the byte form, 1 a preset
// answer, 2 a device-information answer).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sip/catalog/CatalogWire.h"
#include "sip/catalog/SipQueryBodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  std::string why;
  switch (mode) {
    case 0: {
      std::vector<catalog::tCellPtr> cells;
      // A small cap, so that the fuzzer reaches it.
      if (!catalog::readCatalogs(data, size, cells, why, 64)) break;
      // What was read writes back and reads again to the same bytes.
      std::vector<uint8_t> w;
      for (const auto& c : cells) catalog::getnetinfo(*c, w);
      std::vector<catalog::tCellPtr> again;
      if (!catalog::readCatalogs(w.data(), w.size(), again, why, 64) || again.size() != cells.size()) std::abort();
      std::vector<uint8_t> w2;
      for (const auto& c : again) catalog::getnetinfo(*c, w2);
      if (w2 != w) std::abort();
      break;
    }
    case 1: {
      auto presets = catalog::parsePresetList(data, size);
      if (presets) {
        if (presets->size() > catalog::kMaxPresets) std::abort();
        (void)catalog::presetListBody(*presets, 1, 1000);
      }
      break;
    }
    default:
      (void)catalog::deviceInfoBody(data, size);
      break;
  }
  return 0;
}
