// Fuzz target of the device layer's wire forms: the device tree, state
// reports and catalog cells, parsed alone and fed whole to an NVS session.
// First byte: what the rest is (0 tree, 1 state current, 2 state old,
// 3 cells, 4 a downstream message for a session).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/ByteReader.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "devices/DeviceMan.h"

namespace {
tNvsInfo gSelf = [] {
  tNvsInfo n{};
  n.fguid.D1 = 0x5E1F;
  return n;
}();
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 5;
  ++data;
  --size;
  switch (mode) {
    case 0: {
      tDevTree t;
      std::string why;
      if (parseDevTree(data, size, t, why)) {
        // What was read writes back and reads again to the same tree.
        std::vector<uint8_t> w;
        writeDevTree(t, w);
        tDevTree t2;
        if (!parseDevTree(w.data(), w.size(), t2, why) || t2.devices.size() != t.devices.size() ||
            t2.sensors.size() != t.sensors.size())
          std::abort();
        std::vector<uint8_t> w2;
        writeDevTree(t2, w2);
        if (w2 != w) std::abort();
      }
      break;
    }
    case 1:
    case 2: {
      tStateReport r;
      std::string why;
      parseStateReport(data, size, mode == 1, r, why);
      break;
    }
    case 3: {
      tPlatCell c;
      ByteReader r(data, size);
      size_t budget = tPlatCell::kMaxCells;
      bool ok = true;
      while (ok && !r.atEnd()) ok = c.setnetinfo(r, nullptr, budget, 0);
      if (ok) {
        std::vector<uint8_t> w;
        c.getnetinfo(w);
        if (w.size() != c.netSize()) std::abort();
      }
      break;
    }
    default: {
      tDevEnv env;
      env.self = &gSelf;
      tDeviceMan man(env);
      auto nvs = std::make_shared<tNatNvs>(&man);
      man.appendNode(nvs);
      // Three messages in a row, as a session would receive them.
      std::vector<uint8_t> msg;
      size_t at = 0;
      for (int k = 0; k < 3 && at < size; ++k) {
        const size_t len = std::min<size_t>(size - at, 68 + size_t(data[at]) * 16);
        msg.assign(data + at, data + at + len);
        if (msg.size() >= 24) std::memcpy(msg.data() + 8, &gSelf.fguid, 16);  // our own command's reply
        nvs->DealNatCmdDataNode(msg.data(), 0, int32_t(msg.size()), 1);
        at += len;
      }
      nvs->getNatinfo(tRemoteCtrl{});
      nvs->getNatCell(tRemoteCtrl{});
      break;
    }
  }
  return 0;
}
