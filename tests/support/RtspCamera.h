// GStreamer's RTSP server (tests/support/rtsp_camera.py, run by the system's
// Python, which has the GStreamer bindings) as a camera on a loopback port,
// serving a clip of tests/data at rtsp://127.0.0.1:PORT/cam.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/Net.h"
#include "support/Process.h"

namespace dztest {

inline const char* const kSystemPython = "/usr/bin/python3";

// True when GStreamer's RTSP server bindings are installed (asked once).
inline bool haveGstRtsp() {
  static const bool have =
      runTool({kSystemPython, "-c",
               "import gi; gi.require_version('GstRtspServer','1.0'); from gi.repository import GstRtspServer"},
              std::chrono::seconds(20))
          .rc == 0;
  return have;
}

struct RtspCamera {
  Process proc;
  int port = 0;
  TempDir dir{"dzcam"};
  bool loop = true;  // the clip again and again; false: once per session
  // extra: more options of the script (--user, --password, --digest…);
  // usePort: a given port (a camera started again), else a free one.
  bool start(const std::string& file, const std::string& codec, std::vector<std::string> extra = {}, int usePort = 0) {
    port = usePort ? usePort : freePort();
    std::vector<std::string> argv = {kSystemPython, std::string(DOZIVO_TEST_DATA) + "/../support/rtsp_camera.py",
                                     "--port",      std::to_string(port),
                                     "--file",      testDataPath(file),
                                     "--codec",     codec};
    if (loop) argv.push_back("--loop");
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc.start(argv, dir.file("out.txt"), dir.file("err.txt"))) return false;
    return waitUntil([&] { return readFile(dir.file("out.txt")).find("ready") != std::string::npos; },
                     std::chrono::seconds(20));
  }
  // cred: "user:pass@" put in the URL.
  std::string url(const std::string& cred = "") const {
    return "rtsp://" + cred + "127.0.0.1:" + std::to_string(port) + "/cam";
  }
};

}  // namespace dztest
