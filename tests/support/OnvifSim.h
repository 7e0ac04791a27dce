// dozivo-onvif-sim on loopback for the suites: its device service and its
// discovery port on free ports, login admin / "s3cret word"; the caller adds
// the stream addresses and whatever else the case needs.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/Process.h"

namespace dztest {

class OnvifSim {
 public:
  ~OnvifSim() { fp.stop(std::chrono::seconds(10)); }
  bool start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{binPath("dozivo-onvif-sim"),
                                  "--listen",
                                  "127.0.0.1:0",
                                  "--user",
                                  "admin",
                                  "--pass",
                                  "s3cret word",
                                  "--discovery",
                                  "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!fp.start(argv, fd.file("out.txt"), fd.file("err.txt"))) return false;
    std::string out;
    if (!waitUntil(
            [&] {
              return (out = fd.read("out.txt")).find("discovery 127.0.0.1:") != std::string::npos && out.back() == '\n';
            },
            std::chrono::seconds(20)))
      return false;
    fport = std::atoi(out.c_str() + out.find("listening 127.0.0.1:") + 20);
    fdisc = std::atoi(out.c_str() + out.find("discovery 127.0.0.1:") + 20);
    return fport > 0 && fdisc > 0;
  }
  std::string xaddr() const { return "http://127.0.0.1:" + std::to_string(fport) + "/onvif/device_service"; }
  std::string discovery() const { return "127.0.0.1:" + std::to_string(fdisc); }
  std::string err() const { return fd.read("err.txt"); }
  // A line the simulator logged on stderr ("onvif-sim: LINE"), waited for.
  bool waitErr(const std::string& line) const {
    return waitUntil([&] { return err().find("onvif-sim: " + line + "\n") != std::string::npos; },
                     std::chrono::seconds(10));
  }

 private:
  TempDir fd{"dzonvif"};
  Process fp;
  int fport = 0, fdisc = 0;
};

}  // namespace dztest
