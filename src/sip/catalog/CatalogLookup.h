// What the catalog documents and the SIP-id walks need to know about the
// device tree, as one small interface: the device layer answers it in the
// server (tDevManLookup), tests answer it from a table.
//
// Threads: the server's implementation reads the device tree's snapshots
// and the SIP-id maps under their own short locks; callable from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/VDDefs.h"
#include "sip/catalog/CatalogTree.h"

class tDeviceMan;

namespace catalog {

// What a camera point resolves to.
struct tChannelInfo {
  std::string name;   // the channel's name, GBK, at most 50 bytes
  bool lost = false;  // video lost
  tGUID devguid;      // the device's GUID
  int32_t fport = 0;  // the channel's number
};

// A row of the SIP-id table (VDIDTOSIPID) for one channel.
struct tSipRow {
  std::string sipId, stake, pointx, pointy;
};

class tCatalogLookup {
 public:
  virtual ~tCatalogLookup() = default;
  // The channel of a camera point; nothing when its device or its channel
  // is missing.
  virtual std::optional<tChannelInfo> channel(const tGUID& dev, int32_t port) const = 0;
  // The database mapping row of a VDID; nothing when there is none.
  virtual std::optional<tSipRow> sipRow(std::string_view vdid) const = 0;
  // The SIP id the text file assigns to a VDID; empty when none.
  virtual std::string sipIdFromFile(std::string_view vdid) const = 0;
};

// The server's answers, from the device manager (which must outlive it).
class tDevManLookup final : public tCatalogLookup {
 public:
  explicit tDevManLookup(const tDeviceMan& man) : fman(man) {}
  std::optional<tChannelInfo> channel(const tGUID& dev, int32_t port) const override;
  std::optional<tSipRow> sipRow(std::string_view vdid) const override;
  std::string sipIdFromFile(std::string_view vdid) const override;

 private:
  const tDeviceMan& fman;
};

// The snapshot to publish: the local catalog and, in every mode but 8, an
// immutable copy of the catalog of each top-level node that delivered one
// in its own-cell form, in node order.
tSnapshotPtr buildSnapshot(tCellPtr localRoot, const tDeviceMan& man, uint8_t mode);

}  // namespace catalog
