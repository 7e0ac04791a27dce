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

  template <class V>
  void keys(V& v) {
    v.integer("GbSipPort", GbSipPort, 1, 65535, tBadValue::Exit);
    v.text("GbSipBindAddress", GbSipBindAddress);
  }
};
