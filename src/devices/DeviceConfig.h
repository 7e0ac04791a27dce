// The device layer's block of Dozivo.ini.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Config.h"

// Device layer: downstream sessions, live distribution and the relay.
struct tDeviceConfig {
  static constexpr const char* kTitle = "devices";
  uint8_t hascell = 1;        // catalog tree in use
  uint8_t MuiThreadSend = 0;  // 1: live video sent by per-viewer send tasks
  // Time after a failed downstream connect before the next attempt (seconds).
  int ConnectRetrySeconds = 60;
  // Life of a relayed request waiting for its reply (seconds).
  int RelayTimeout = 30;
  int PtzRelayTimeout = 10;
  // A live viewer whose sends have all been refused for this long (it
  // stopped reading) is released like a viewer that left (seconds).
  int ViewerStallSeconds = 30;
  // Each live stream keeps its latest group of pictures, up to this many
  // bytes (0: none), so new browser and RTSP viewers start at once.
  int GopCacheBytes = 4 << 20;
  // 1: framed-protocol viewers start from it too.
  uint8_t GopCacheFramed = 0;

  template <class V>
  void keys(V& v) {
    v.byte("hascell", hascell);
    v.byte("MuiThreadSend", MuiThreadSend);
    v.integer("ConnectRetrySeconds", ConnectRetrySeconds, 1, 86400, tBadValue::Clamp);
    v.integer("RelayTimeout", RelayTimeout, 1, 3600, tBadValue::Clamp);
    v.integer("PtzRelayTimeout", PtzRelayTimeout, 1, 3600, tBadValue::Clamp);
    v.integer("ViewerStallSeconds", ViewerStallSeconds, 1, 3600, tBadValue::Clamp);
    v.integer("GopCacheBytes", GopCacheBytes, 0, 64 << 20, tBadValue::Clamp);
    v.byte("GopCacheFramed", GopCacheFramed);
  }
};
