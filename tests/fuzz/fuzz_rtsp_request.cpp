// Fuzz target of the RTSP request reader and handler. The first input byte
// picks the chunking; the rest is the stream. Checks: requests never exceed
// the buffer and always hold a complete head, the events do not depend on
// the chunking, and the handler survives whatever the reader delivers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtsp/RtspRequestReader.h"
#include "rtsp/RtspServerTCP.h"

namespace {

struct tNullHost : tRtspHost {
  std::string peerAddress() override { return "127.0.0.1"; }
  std::string hostAddress() override { return "127.0.0.1"; }
  std::string getVdIDBySipId(std::string_view s) override {
    return s == "34020000001320000001" ? "00112233445566778899AABBCCDDEEFF000001" : "";
  }
  bool sendReply(std::string_view b) override {
    if (b.empty()) std::abort();
    return true;
  }
  bool attachTcp(const tRtspChannelRef& ch) override {
    if (ch.vdid.size() != 38) std::abort();
    return true;
  }
  bool attachUdp(const tRtspChannelRef& ch, const tRtspUdpTarget& t) override {
    if (ch.vdid.size() != 38 || t.rtpPort == 0 || t.rtcpPort == 0 || t.clientIp != "127.0.0.1") std::abort();
    return true;
  }
  void releaseUdp() override {}
  void closeConnection() override {}
  void givebackPortSlot(int slot) override {
    if (slot != 7) std::abort();
    if (++given > 1) std::abort();
  }
  int given = 0;
};

std::string key(const std::vector<tRtspReadItem>& items) {
  std::string r;
  for (const auto& it : items) {
    r += static_cast<char>('0' + static_cast<int>(it.kind));
    if (it.kind == tRtspReadKind::Request) {
      if (it.text.size() > cnRtspBufSize || it.text.find("\r\n\r\n") == std::string::npos) std::abort();
      r += it.text;
    } else if (it.kind == tRtspReadKind::Interleaved) {
      r += std::to_string(it.channel) + ":" + std::to_string(it.nlen);
    } else if (it.kind == tRtspReadKind::TooLarge && it.cseq) {
      r += std::to_string(*it.cseq);
    } else {
      r += it.text;
    }
    r += '|';
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 61;
  ++data;
  --size;
  std::vector<tRtspReadItem> whole, chunked;
  {
    tRtspRequestReader r;
    r.feed(data, size, whole);
  }
  {
    tRtspRequestReader r;
    for (size_t i = 0; i < size; i += step) {
      r.feed(data + i, step < size - i ? step : size - i, chunked);
      if (r.recvinfo().nrecv > cnRtspBufSize) std::abort();
    }
  }
  if (key(whole) != key(chunked)) std::abort();

  tNullHost host;
  tRtspParams p;
  p.ftick = [] { return 1u; };
  tRtspServerTCP h(host, 7, 0x1234u, p);
  for (size_t i = 0; i < size; i += step)
    h.DealNatCmdData(data, static_cast<int32_t>(i), static_cast<int32_t>(step < size - i ? step : size - i), 0);
  h.clear();
  h.clear();
  return 0;
}
