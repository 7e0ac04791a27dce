#include "sip/catalog/CatalogLookup.h"

#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"

namespace catalog {

std::optional<tChannelInfo> tDevManLookup::channel(const tGUID& dev, int32_t port) const {
  auto ch = fman.getNvsNodePortByID(dev, port);
  if (!ch) return std::nullopt;
  const tRDNatDevPort d = ch->getRDNatDevPort();
  tChannelInfo info;
  info.name = fieldText(d.fDevName);
  info.lost = d.flost != 0;
  info.devguid = ch->device() ? ch->device()->guid() : dev;
  info.fport = d.fport;
  return info;
}

std::optional<tSipRow> tDevManLookup::sipRow(std::string_view vdid) const {
  tSipRow r;
  if (!fman.getSipIDByVdIdx(vdid, r.sipId, r.stake, r.pointx, r.pointy)) return std::nullopt;
  return r;
}

std::string tDevManLookup::sipIdFromFile(std::string_view vdid) const { return fman.getSipIDByVdIdtxt(vdid); }

}  // namespace catalog
