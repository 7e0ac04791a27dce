#include "devices/RecordSearch.h"

#include <cstdio>

#include "core/VDHelpers.h"
#include "core/wire/ReplayRecords.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"

namespace {

constexpr int32_t kLinkageHwnd = 0xFFFF;

std::string timeText(double dt) {
  const tDateTimeParts p = decodeDateTime(dt);
  char b[40];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return b;
}

}  // namespace

tRecordSearch::tRecordSearch(tDeviceMan& man, std::string host, const tNvsInfo& self, std::chrono::milliseconds limit,
                             size_t maxFiles)
    : fman(man), fhost(std::move(host)), fself(self), flimit(limit), fmaxFiles(maxFiles) {}

tRecordReply tRecordSearch::search(const tRecordQuery& q) {
  tDeviceMan& man = fman;
  tRecordReply r;
  const auto port = man.getDevportBYSipID(q.vdid);
  tNatNvsDev* dev = port ? port->device() : nullptr;
  if (!dev) {
    r.error = "没有找到该摄像机。";
    return r;
  }
  const tGUID guid = dev->guid();
  const int32_t ch = port->getRDNatDevPort().fport;
  tReplayMan& replay = man.replay();
  tReplayResults& results = replay.results();
  uint64_t seen = results.latestGeneration();
  // The full form: "/record/" plays full records only.
  if (!replay.search(*port, kLinkageHwnd, q.begin, q.end, false, nullptr, q.type)) {
    r.error = "摄像机所在的设备不在线。";
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + flimit;
  tReplayFileSetPtr set;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A device that found nothing sends no records at all: the time-out says so.
    if (left.count() <= 0 || !results.waitLatest(seen, left)) {
      r.error = "该时段没有找到录像（或设备没有回答）。";
      return r;
    }
    seen = results.latestGeneration();
    set = results.latest();
    // Another search's answer (the linkage server's, another camera's) is
    // not this one.
    if (set && set->full() && set->files.front().fVDFileFlag.fguid == guid &&
        set->files.front().fVDFileFlag.fport == ch)
      break;
  }
  const std::string base = "rtsp://" + fhost + ":" + std::to_string(fself.frtspport) + "/record/" +
                           selfGUIDToString(guid) + "_" + std::to_string(ch) + "_";
  for (size_t i = 0; i < set->files.size() && r.files.size() < fmaxFiles; ++i) {
    const tVDFileFlag& h = set->files[i].fVDFileFlag;
    tRecordFile f;
    f.index = i;
    f.name = selfGUIDToString(guid) + "_" + std::to_string(ch) + "_" + std::to_string(i);
    f.begin = timeText(h.fbegintime);
    f.end = timeText(h.fendtime);
    f.sizeMiB = uint64_t(h.fsize < 0 ? 0 : h.fsize) >> 20;
    // The replay server reads the index up to the end of the path.
    f.url = base + std::to_string(i);
    f.record = set->files[i];
    r.files.push_back(std::move(f));
  }
  return r;
}
