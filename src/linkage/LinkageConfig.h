// The linkage server's block of Dozivo.ini.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Config.h"

// Linkage control server for control-room systems.
struct tLinkageConfig {
  static constexpr const char* kTitle = "linkage";
  int ListenPort = 6000;     // 0 (or an empty value): no linkage server
  std::string MSIP, MSPort;  // media server that state notices go to
  // Streaming server address and port, each with the address published outside.
  std::string AMSIP, AMSIPMap, AMSPort, AMSPortMap;
  // Local address of the listener ("" = every address) and the peers it
  // serves: IPv4 addresses and CIDR blocks, '|'-separated.
  std::string LinkageBind = "127.0.0.1";
  std::vector<std::string> LinkageAllow{"127.0.0.0/8"};
  // A message that stays unfinished and silent this long is dropped (seconds).
  int LinkageIdleSeconds = 10;
  // A message must be complete this long after its first byte (seconds).
  int LinkageMessageSeconds = 10;

  template <class V>
  void keys(V& v) {
    v.decimal("ListenPort", ListenPort, true, 0, 65535);
    v.text("MSIP", MSIP);
    v.port("MSPort", MSPort);
    v.pair("AMSIP", AMSIP, AMSIPMap);
    v.portPair("AMSPort", AMSPort, AMSPortMap);
    v.address("LinkageBind", LinkageBind);
    v.list("LinkageAllow", LinkageAllow);
    v.integer("LinkageIdleSeconds", LinkageIdleSeconds, 1, 3600, tBadValue::Clamp);
    v.integer("LinkageMessageSeconds", LinkageMessageSeconds, 1, 3600, tBadValue::Clamp);
  }
};
