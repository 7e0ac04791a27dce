#include "devices/PtzControl.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/Gbk.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"

// One slot per concurrent preset wait; the slot's index is the tag's offset
// in the claim.
struct tPtzControl::tWaits final : tRequesterSink {
  struct tSlot {
    bool busy = false;
    bool answered = false;
    std::vector<tPtzPreset> presets;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<tSlot> slots;

  explicit tWaits(int n) : slots(size_t(n)) {}

  void presets(int index, int32_t count, const uint8_t* data, size_t n) override {
    std::vector<tPtzPreset> list;
    for (int32_t i = 0; i < count && size_t(i + 1) * tPreset::kSize <= n; ++i) {
      tPreset p;
      if (!wireDecode(data + size_t(i) * tPreset::kSize, tPreset::kSize, p)) break;
      list.push_back({p.index, gbkToUtf8(std::string_view(p.Name, strnlen(p.Name, sizeof p.Name)))});
    }
    std::lock_guard g(mu);
    if (index < 0 || size_t(index) >= slots.size() || !slots[size_t(index)].busy) return;  // nobody waits now
    slots[size_t(index)].presets = std::move(list);
    slots[size_t(index)].answered = true;
    cv.notify_all();
  }
};

tPtzControl::tPtzControl(tDeviceMan& man, std::chrono::milliseconds limit, int waits)
    : fman(man), flimit(limit), fwaits(std::make_shared<tWaits>(waits)) {
  fclaim = man.requesters().claim(fwaits, waits);
}

tPtzControl::~tPtzControl() {
  fclaim.release();
}

tPtzSent tPtzControl::relay(const std::string& vdid, uint8_t type, uint8_t sub, uint8_t data, int32_t hwnd) {
  const auto port = fman.getnatportbystring(vdid);
  tNatNvsDev* dev = port ? port->device() : nullptr;
  tNatNvsNodebase* carrier = dev ? fman.carrierOf(*dev) : nullptr;
  if (!dev || !carrier) return tPtzSent::NoCamera;
  // The record a viewing client sends for this channel.
  tRemoteCtrl cmd{};
  cmd.ftype = type;
  cmd.fsubtype = sub;
  cmd.fdata = data;
  cmd.fguid = dev->guid();
  cmd.fDevguid = carrier->guid();
  cmd.fport = port->getRDNatDevPort().fport;
  cmd.fHwnd = hwnd;
  cmd.fneedback = 0;
  uint8_t frame[tRemoteCtrl::kSize];
  wireEncode(cmd, frame);
  return fman.trancmdDown(*dev, cmd, frame, 0, int32_t(sizeof frame), 0) ? tPtzSent::Sent : tPtzSent::Offline;
}

tPtzSent tPtzControl::send(const std::string& vdid, uint8_t type, uint8_t sub, uint8_t data) {
  return relay(vdid, type, sub, data, 0);
}

tPtzPresetReply tPtzControl::presets(const std::string& vdid) {
  tPtzPresetReply r;
  tWaits& w = *fwaits;
  int slot = -1;
  {
    std::lock_guard g(w.mu);
    for (size_t i = 0; i < w.slots.size() && fclaim; ++i)
      if (!w.slots[i].busy) {
        w.slots[i] = {true, false, {}};
        slot = int(i);
        break;
      }
  }
  if (slot < 0) {
    r.error = "预置位查询过多，请稍后再试。";
    return r;
  }
  const tPtzSent sent = relay(vdid, DVM_Ptz, DVM_PtzPresetList, 0, fclaim.tag(slot));
  std::unique_lock lk(w.mu);
  tWaits::tSlot& s = w.slots[size_t(slot)];
  if (sent == tPtzSent::Sent && !w.cv.wait_for(lk, flimit, [&] { return s.answered; }))
    r.error = "设备没有回答预置位查询。";
  else if (sent == tPtzSent::NoCamera)
    r.error = "没有找到该摄像机。";
  else if (sent == tPtzSent::Offline)
    r.error = "摄像机所在的设备不在线。";
  else
    r.presets = std::move(s.presets);
  s = {};
  return r;
}
