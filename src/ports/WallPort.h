// The console's TV-wall view: the decoder outputs (this server's and those
// of lower servers), what each shows, the screens and the scenes, and a
// station's commands to the wall. Offered by the TV wall. Texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/VDDefs.h"
#include "core/wire/Command.h"

namespace dozivo::ports {

// One output as the view shows it.
struct tWallOutput {
  int32_t number = 0;  // the output's number on this server
  std::string vdid;    // the camera shown, "" none
  std::string camera;  // its name ("" unknown here)
  int online = -1;     // its state: 1 on-line, 0 off-line, -1 unknown
  std::string server;  // a lower server's output: that server's name (or GUID text)
  int32_t lowerIndex = -1;
};
struct tWallScene {
  int32_t id = 0;
  std::string name;
  int32_t windows = 0;
};
struct tWallView {
  bool present = false;  // false: no TV wall on this server
  int32_t rows = 0, cols = 0;
  std::vector<tWallOutput> outputs;
  std::vector<int32_t> screens;  // output per screen, -1 none
  std::vector<tWallScene> scenes, wallScenes;
};
// A camera the page offers to show.
struct tWallCamera {
  std::string vdid, name;
  bool online = false;
};
inline constexpr size_t kMaxWallCameras = 10000;

class tWallPort {
 public:
  virtual ~tWallPort() = default;
  // Any thread: a copy of the wall as it is now.
  virtual tWallView view() const = 0;
  // io thread: the cameras of the device tree (at most kMaxWallCameras).
  virtual std::vector<tWallCamera> cameras() const = 0;
  // io thread: queues a station's command to the TV wall (payload after
  // the record); false when there is no TV wall or its queue is full.
  // Only copies or queues: never waits for the wall.
  virtual bool command(const tRemoteCtrl& cmd, std::vector<uint8_t> payload) = 0;
};

}  // namespace dozivo::ports
