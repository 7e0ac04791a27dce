/*
 * Builds the console's wall page data from the wall service's snapshot, adding names and states
 * for each output from the device manager. Lists cameras across every NVS node's device tree, up
 * to a cap. Forwards station commands to the wall. The wall pointer is atomic, so attach can
 * publish it while view, cameras and command read it on other threads.
 */
#include "tvwall/WallConsole.h"

#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
#include "devices/NvsWalk.h"
#include "tvwall/TvWallService.h"

using dozivo::ports::tWallCamera;
using dozivo::ports::tWallOutput;
using dozivo::ports::tWallView;

tWallView wallViewOf(const tWallSnapshot& s, const tDeviceMan* man) {
  tWallView v;
  v.present = true;
  v.rows = s.rows;
  v.cols = s.cols;
  v.screens.assign(s.screens.begin(), s.screens.end());
  for (const auto& o : s.outputs) {
    // Each output starts with its number, VDID, reported server and lower index. The other fields
    // keep the values given here unless the lookups below find a node or a device port.
    tWallOutput out{o.number, o.vdid, {}, -1, o.server, o.lowerIndex};
    if (!o.server.empty() && man) {
      // A lower server by the name it reported.
      tGUID g;
      selfStringToGUID(o.server, g);
      // The reported server string is replaced by the node's fname only when that node exists and
      // its name is non-empty.
      if (auto n = man->findchild(g)) {
        const tNvsInfo info = n->NvsInfo();
        const std::string name = gbkToUtf8(fieldText(info.fname, sizeof info.fname));
        if (!name.empty()) out.server = name;
      }
    }
    // This parses as (vdid empty or no manager) ? null : lookup, so the port is looked up only
    // when both are present.
    if (auto p = o.vdid.empty() || !man ? nullptr : man->getnatportbystring(o.vdid)) {
      const tRDNatDevPort d = p->getRDNatDevPort();
      out.camera = gbkToUtf8(fieldText(d.fDevName, sizeof d.fDevName));
      // An flost of 0 maps to 1 and any other value to 0.
      out.online = d.flost == 0 ? 1 : 0;
    }
    v.outputs.push_back(std::move(out));
  }
  for (const auto& c : s.scenes) v.scenes.push_back({c.id, c.name, c.windows});
  for (const auto& c : s.wallScenes) v.wallScenes.push_back({c.id, c.name, c.windows});
  return v;
}

tWallView tWallConsole::view() const {
  const tTvWallService* wall = fwall.load();
  // Without an attached wall the result is a default view, whereas wallViewOf always marks its
  // view present.
  if (!wall) return {};
  return wallViewOf(wall->snapshot(), fman);
}

std::vector<tWallCamera> tWallConsole::cameras() const {
  std::vector<tWallCamera> cams;
  if (!fman) return cams;
  // The size test in the inner loop stops adding at kMaxWallCameras, though the remaining devices
  // are still walked.
  forEachNvs(*fman->nodes(), [&](const tNatNvs& nvs) {
    for (const auto& dev : nvs.tree()->devs)
      for (size_t i = 0; i < dev->getportcount() && cams.size() < dozivo::ports::kMaxWallCameras; ++i)
        if (auto p = dev->readportbyidx(i)) {
          const tRDNatDevPort d = p->getRDNatDevPort();
          // The VDID is built from the device's GUID and the port's number, and online is flost ==
          // 0.
          cams.push_back(
              {makeVDID(dev->guid(), d.fport), gbkToUtf8(fieldText(d.fDevName, sizeof d.fDevName)), d.flost == 0});
        }
  });
  return cams;
}

// As a station's command; replies (none for these) would go nowhere.
bool tWallConsole::command(const tRemoteCtrl& cmd, std::vector<uint8_t> payload) {
  tTvWallService* wall = fwall.load();
  // Connection 0 is passed because the console has no client connection. The payload is owned by
  // value, so its buffer lives through the call.
  return wall && wall->command(cmd, payload.data(), payload.size(), 0);
}
