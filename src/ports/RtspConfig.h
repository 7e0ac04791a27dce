// The RTSP listeners' block of Dozivo.ini. Read by the RTSP module (its
// sessions), the client service (which owns both listeners) and the TV wall
// (the addresses it gives decoders), so it lives where modules meet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Ini.h"

// RTSP over TCP for players.
struct tRtspConfig {
  static constexpr const char* kTitle = "RTSP over TCP";
  int RtspTcpPort = 8554;
  bool RtspTcpAlways = true;    // open even without decoder outputs
  int RtspUdpPortBase = 45000;  // local RTP port = base + 2 x slot, RTCP the next one
  int RtspTcpSlots = 1000;      // port slots: RTP-over-UDP sessions at once
  // RTSP connections at once (interleaved players hold no port slot); a
  // connection beyond it is closed at accept.
  int RtspMaxConnections = 20000;
  // How long a DESCRIBE of a channel nobody watches waits for the stream's
  // first key frame, so the SDP carries its parameter sets (0: no wait).
  int RtspDescribeWaitMs = 2000;
  std::string RtspTcpBindIP;  // local address of the listener; "" = every address
  // What a peer may cost (0 = no limit): connections at once from one
  // address, seconds a request may take from its first byte.
  int RtspMaxPerAddress = 64;
  int RtspRequestTimeout = 10;
  // Silence after which the listener closes a control connection; also the
  // session time-out announced to players.
  int RtspIdleSeconds = 20;
  // The replay server on the settings row's RTSP port (frtspport): local
  // RTP port of a UDP session = base + 2 x slot (90 slots), RTCP the next.
  int RtspReplayUdpPortBase = 40000;
  // Digest authentication of players on both RTSP servers: 0 off, 1
  // required except from the RtspAuthExempt addresses/CIDRs ('|'-separated;
  // empty exempts nobody). Off by default: decoders and superior platforms
  // given RTSP addresses carry no credentials.
  int RtspAuth = 0;
  std::string RtspAuthExempt = "127.0.0.0/8|::1";

  template <class V>
  void keys(V& v) {
    v.integer("RtspTcpPort", RtspTcpPort, 0, 65535, tBadValue::Exit);
    v.flag("RtspTcpAlways", RtspTcpAlways);
    v.integer("RtspTcpSlots", RtspTcpSlots, 1, 1000, tBadValue::Default);
    v.integer("RtspMaxConnections", RtspMaxConnections, 1, 1000000, tBadValue::Default);
    v.integer("RtspDescribeWaitMs", RtspDescribeWaitMs, 0, 30000, tBadValue::Clamp);
    v.integer("RtspUdpPortBase", RtspUdpPortBase, 1024, 65535, tBadValue::Exit);
    v.address("RtspTcpBindIP", RtspTcpBindIP);
    v.integer("RtspMaxPerAddress", RtspMaxPerAddress, 0, 1000000, tBadValue::Clamp);
    v.integer("RtspRequestTimeout", RtspRequestTimeout, 0, 3600, tBadValue::Clamp);
    v.integer("RtspIdleSeconds", RtspIdleSeconds, 1, 3600, tBadValue::Default);
    v.integer("RtspReplayUdpPortBase", RtspReplayUdpPortBase, 1024, 65535 - 2 * 90, tBadValue::Exit);
    v.integer("RtspAuth", RtspAuth, 0, 1, tBadValue::Exit);
    v.text("RtspAuthExempt", RtspAuthExempt);
  }
  // Players on other hosts reach both RTSP servers without credentials (the
  // console warns): no RtspAuth and a listener not bound to loopback.
  bool openWithoutAuth() const { return RtspAuth == 0 && RtspTcpBindIP.rfind("127.", 0) != 0; }
  // The ports of the last slot must stay below 65536.
  void check() const {
    if (RtspUdpPortBase + 2 * RtspTcpSlots > 65535)
      throw tIniError("Dozivo.ini: RtspUdpPortBase = " + std::to_string(RtspUdpPortBase) + " with " +
                      std::to_string(RtspTcpSlots) + " slots puts local ports past 65535");
  }
};
