// The web console's block of Dozivo.ini.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Config.h"

// Operator console in the browser (HTTP + WebSocket).
struct tWebConfig {
  static constexpr const char* kTitle = "web console";
  int ConsolePort = 8080;  // 0: no console
  // Local address of the listener; "" = every address. Off loopback only
  // when set on purpose: the console has no TLS of its own.
  std::string ConsoleBind = "127.0.0.1";

  template <class V>
  void keys(V& v) {
    v.integer("ConsolePort", ConsolePort, 0, 65535, tBadValue::Exit);
    v.address("ConsoleBind", ConsoleBind);
  }
};
