// Fuzz target of what replay reads from the network: search answers of a
// downstream server (first byte odd: the found-file form) and requests to the
// replay server's handler (first byte even). Checks: a search never yields
// more records than the bytes hold, replay URLs are bounded, the handler
// survives anything.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/wire/Command.h"
#include "core/wire/ReplayRecords.h"
#include "devices/ReplayResults.h"
#include "rtsp/RtspServer.h"
#include "rtsp/RtspText.h"

namespace {
struct tNullHost : tRtspHost {
  std::string peerAddress() override { return "127.0.0.1"; }
  std::string hostAddress() override { return "127.0.0.1"; }
  std::string getVdIDBySipId(std::string_view) override { return ""; }
  bool sendReply(std::string_view b) override {
    if (b.empty()) std::abort();
    return true;
  }
  bool attachTcp(const tRtspChannelRef&) override { return true; }
  bool attachUdp(const tRtspChannelRef&, const tRtspUdpTarget&) override { return true; }
  void releaseUdp() override {}
  void closeConnection() override {}
  void givebackPortSlot(int) override {}
  bool attachReplay(const tRtspReplayRef& r, const tRtspUdpTarget*) override {
    if (r.vdid.size() != 38 || r.index > 999999999u || r.platform < 0 || r.platform >= 3) std::abort();
    return true;
  }
  int sipPlatformCount() override { return 3; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode & 1) {
    tRemoteCtrl cmd{};
    cmd.fdevtype = uint8_t(mode >> 1);
    tReplayFileSet set;
    parseSearchAnswer(cmd, data, size, mode & 2, set);
    const size_t rec = cmd.fdevtype == 0 ? tVDPlayFileinfo::kSize : tVDPlayFileinfox::kSize;
    if (size >= 4 && set.count() > (size - 4) / rec) std::abort();
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string lreq = rtspLower(text);
  for (auto r : {parseRecordSipUrl(lreq), parseRecordUrl(lreq)})
    if (r && r->vdid.size() != 38) std::abort();
  double b = 0, e = 0;
  parseClockRange(lreq, b, e);
  tNullHost host;
  tRtspParams p;
  p.ftick = [] { return 1u; };
  tRtspServer h(host, 3, 0x1234u, p);
  const size_t step = 1 + mode % 37;
  for (size_t i = 0; i < size; i += step)
    h.DealNatCmdData(data, static_cast<int32_t>(i), static_cast<int32_t>(step < size - i ? step : size - i), 0);
  h.clear();
  return 0;
}
