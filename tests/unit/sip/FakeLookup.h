// A device tree for the catalog functions, as a table.
#pragma once

#include <map>
#include <string>

#include "core/VDDefs.h"
#include "core/VDHelpers.h"
#include "sip/catalog/CatalogLookup.h"

namespace dztest {

// Builds a device GUID with D1 = 0xD0000000 + n and D2 fixed at 0x1234, so n = 3 gives D1
// 0xD0000003; the lookups below key devices on D1 alone.
inline tGUID devGuid(uint32_t n) {
  tGUID g;
  g.D1 = 0xD0000000u + n;
  g.D2 = 0x1234;
  return g;
}

struct tFakeLookup final : catalog::tCatalogLookup {
  // Keyed on D1 and port only, so two GUIDs that share D1 but differ elsewhere reach the same
  // channel.
  std::map<std::pair<uint32_t, int32_t>, catalog::tChannelInfo> channels;  // (D1, port)
  std::map<std::string, catalog::tSipRow> rows;                            // by VDID
  std::map<std::string, std::string> fileIds;                              // by VDID

  // Channel `port` of device n, named name.
  catalog::tChannelInfo& addChannel(uint32_t n, int32_t port, std::string name, bool lost = false) {
    // operator[] creates the slot or reuses it, so adding the same device and port again
    // overwrites the earlier channel; the returned reference stays valid while the map lives.
    auto& c = channels[{devGuid(n).D1, port}];
    c = catalog::tChannelInfo{std::move(name), lost, devGuid(n), port};
    return c;
  }
  std::optional<catalog::tChannelInfo> channel(const tGUID& dev, int32_t port) const override {
    auto it = channels.find({dev.D1, port});
    if (it == channels.end()) return std::nullopt;
    return it->second;
  }
  std::optional<catalog::tSipRow> sipRow(std::string_view vdid) const override {
    auto it = rows.find(std::string(vdid));
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  std::string sipIdFromFile(std::string_view vdid) const override {
    auto it = fileIds.find(std::string(vdid));
    // An unknown VDID gives an empty string, not an error, unlike the two optional-returning
    // lookups.
    return it == fileIds.end() ? std::string() : it->second;
  }
};

}  // namespace dztest
