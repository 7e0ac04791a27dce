// PTZ of a channel's camera for the console's live cells, offered by the
// device layer (devices/PtzControl.h holds the commands and the preset list).
#pragma once

#include <cstdint>
#include <string>

#include "devices/PtzControl.h"

namespace dozivo::ports {

class tPtzPort {
 public:
  virtual ~tPtzPort() = default;
  // Any thread, never waits: one DVM_Ptz / DVM_PtzStop for the camera.
  virtual tPtzSent send(const std::string& vdid, uint8_t type, uint8_t sub, uint8_t data) = 0;
  // Worker thread: the device's preset list, waited for at most its own time-out.
  virtual tPtzPresetReply presets(const std::string& vdid) = 0;
};

}  // namespace dozivo::ports
