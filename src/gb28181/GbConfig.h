// The national-standard cascade's block of Dozivo.ini.
#pragma once

#include <string>

#include "core/Config.h"

struct tGbConfig {
  static constexpr const char* kTitle = "GB/T 28181 cascade";
  // Local SIP port (UDP; TCP platforms are reached from an ephemeral port)
  // and the address it binds.
  int GbSipPort = 5070;
  std::string GbSipBindAddress = "0.0.0.0";
  // Media sessions: at most this many per platform (beyond, 486); one ends
  // when the camera sent nothing for GbMediaIdleSeconds; a platform that
  // connects to us for RTP over TCP gets a port of GbMediaPortBase and the
  // GbMediaPorts after it (base 0: any free port).
  int GbMaxSessions = 64;
  int GbMediaIdleSeconds = 20;
  int GbMediaPortBase = 0;
  int GbMediaPorts = 64;

  template <class V>
  void keys(V& v) {
    v.integer("GbSipPort", GbSipPort, 1, 65535, tBadValue::Exit);
    v.text("GbSipBindAddress", GbSipBindAddress);
    v.integer("GbMaxSessions", GbMaxSessions, 1, 1024, tBadValue::Exit);
    v.integer("GbMediaIdleSeconds", GbMediaIdleSeconds, 1, 3600, tBadValue::Exit);
    v.integer("GbMediaPortBase", GbMediaPortBase, 0, 65535, tBadValue::Exit);
    v.integer("GbMediaPorts", GbMediaPorts, 1, 1024, tBadValue::Exit);
  }
};
