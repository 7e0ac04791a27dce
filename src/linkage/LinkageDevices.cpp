#include "linkage/LinkageDevices.h"

#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/ReplayRecords.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/Replay.h"
#include "linkage/LinkageDeviceLink.h"

namespace linkage {

void bindDevices(tLinkageHost& host, tDeviceMan& man) {
  tDeviceMan* m = &man;
  host.camera = [m](std::string_view sipId) -> std::optional<tLinkCamera> {
    if (sipId.empty()) return std::nullopt;
    std::string vdid = m->getVdIDBySipId(sipId);
    if (vdid.empty()) vdid = std::string(sipId);
    tLinkCamera c;
    if (!m->getDevportBYSipID(vdid) || !parseVDID(vdid, c.dev, c.port) || !m->getNvsNodeByID(c.dev))
      return std::nullopt;
    c.vdid = std::move(vdid);
    return c;
  };
  host.sipIdOf = [m](std::string_view vdid) { return m->getSipIDByVdId(vdid); };
  host.search = [m](const tLinkCamera& cam, double begin, double end,
                    std::chrono::milliseconds limit) -> std::optional<tSearchFound> {
    auto port = m->getDevportBYSipID(cam.vdid);
    if (!port) return std::nullopt;
    tReplayResults& res = m->replay().results();
    const auto s = res.beginLatest();
    // Full records: their names can be built and the replay server plays them.
    if (!m->replay().search(*port, kSearchTag, begin, end, false, nullptr, 255, s.ticket)) return std::nullopt;
    // The slot is shared with the console's searches, whose answers carry no
    // ticket: a set for another channel is not this one's.
    const int32_t ch = port->getRDNatDevPort().fport;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    uint64_t seen = s.generation;
    tReplayFileSetPtr set;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !res.waitLatest(seen, left)) return std::nullopt;
      seen = res.latestGeneration();
      set = res.latest();
      if (!set || set->count() == 0) continue;
      const bool mine =
          set->full() ? set->files.front().fVDFileFlag.fguid == cam.dev && set->files.front().fVDFileFlag.fport == ch
                      : set->filesx.front().fguid == cam.dev && set->filesx.front().fport == ch;
      if (mine) break;
    }
    tSearchFound f;
    if (set->full()) {
      for (size_t i = 0; i < set->files.size(); ++i) {
        const tVDFileFlag& r = set->files[i].fVDFileFlag;
        f.files.push_back(
            {recordName(r.fguid, r.fport, i), r.fbegintime, r.fendtime, r.fsize > 0 ? uint64_t(r.fsize) / 1048576 : 0});
      }
    } else {
      for (size_t i = 0; i < set->filesx.size(); ++i) {
        const tVDPlayFileinfox& x = set->filesx[i];
        f.files.push_back({recordName(x.fguid, x.fport, i), x.struStartTime, x.struStopTime, x.dwFileSize >> 20});
      }
    }
    return f;
  };
  host.record = [m](const tLinkCamera& cam, bool start) {
    auto node = m->getNvsNodeByID(cam.dev);
    if (!node) return false;
    tRemoteCtrl c{};
    c.ftype = DVM_RemoteCtrl;
    c.fsubtype = start ? DVM_RemoteCap : DVM_RemoteCapstop;
    c.fguid = cam.dev;
    c.fport = cam.port;
    return node->sendcmdX(c, nullptr, 0);
  };
}

std::string sipIdOfChannel(tDeviceMan& man, const tGUID& dev, int32_t port) {
  auto p = man.getNvsNodePortByID(dev, port);
  return p ? man.getSipIDByDevPort(p.get()) : std::string();
}

}  // namespace linkage
