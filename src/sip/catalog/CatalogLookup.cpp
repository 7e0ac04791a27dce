/*
 * Implements the catalog lookup over the device manager and builds the snapshot that the catalog
 * store publishes. channel copies one port's record into a tChannelInfo. sipRow and sipIdFromFile
 * pass the VDID straight to the manager's SIP-id lookups. buildSnapshot pairs the given local root
 * with converted copies of the nodes' own catalogs.
 */
#include "sip/catalog/CatalogLookup.h"

#include "core/wire/NvsRecords.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
#include "devices/PlatCell.h"

namespace catalog {

std::optional<tChannelInfo> tDevManLookup::channel(const tGUID& dev, int32_t port) const {
  auto ch = fman.getNvsNodePortByID(dev, port);
  if (!ch) return std::nullopt;
  const tRDNatDevPort d = ch->getRDNatDevPort();
  tChannelInfo info;
  info.name = fieldText(d.fDevName);
  info.lost = d.flost != 0;
  // When the port has no owning device, the GUID that was asked for is reported instead.
  info.devguid = ch->device() ? ch->device()->guid() : dev;
  info.fport = d.fport;
  return info;
}

std::optional<tSipRow> tDevManLookup::sipRow(std::string_view vdid) const {
  tSipRow r;
  if (!fman.getSipIDByVdIdx(vdid, r.sipId, r.stake, r.pointx, r.pointy)) return std::nullopt;
  return r;
}

std::string tDevManLookup::sipIdFromFile(std::string_view vdid) const {
  return fman.getSipIDByVdIdtxt(vdid);
}

tSnapshotPtr buildSnapshot(tCellPtr localRoot, const tDeviceMan& man, uint8_t mode) {
  auto s = std::make_shared<tSnapshot>();
  s->root = std::move(localRoot);
  s->mode = mode;
  // In mode 8, nodeCells stays empty. A null node, a node without a holder, or a holder without a
  // cell adds nothing, so nodeCells can be shorter than the node list.
  if (mode != 8)
    for (const auto& n : *man.nodes())
      if (auto holder = n ? n->NatNvsDevCell() : nullptr)
        if (auto c = holder->getcell()) s->nodeCells.push_back(fromPlatCell(c.get()));
  return s;
}

}  // namespace catalog
