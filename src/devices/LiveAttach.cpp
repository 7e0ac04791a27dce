/*
 * Finds the channel's NAT device port by VDID and hands the viewer to it as a DVM_VedioOut request
 * carrying the parsed GUID, channel and stream.
 */
#include "devices/LiveAttach.h"

#include "core/VDHelpers.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"

bool attachLiveViewer(tDeviceMan* man, const std::string& vdid, uint8_t stream,
                      std::shared_ptr<tLiveViewerConn> viewer) {
  auto port = man ? man->getnatportbystring(vdid) : nullptr;
  if (!port) return false;
  tGUID guid{};
  int32_t channel = 0;
  if (!parseVDID(vdid, guid, channel)) return false;
  tRemoteCtrl cmd{};
  cmd.ftype = DVM_VedioOut;
  cmd.fguid = guid;
  cmd.fport = channel;
  cmd.fdata = stream;
  return port->NatDeviceAddClientres(cmd, std::move(viewer));
}
