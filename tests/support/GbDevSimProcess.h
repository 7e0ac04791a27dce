// dozivo-gbdev-sim (a national-standard device) run on loopback, its output
// in a folder of its own: started against a SIP server's port with the
// server's and the device's ids, waited on by its "gbdev-sim: " lines.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/Net.h"
#include "support/Process.h"

namespace dztest {

class GbDevSimProcess {
 public:
  ~GbDevSimProcess() { fp.stop(std::chrono::seconds(10)); }
  bool start(int serverPort, const std::string& serverId, const std::string& deviceId,
             const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{binPath("dozivo-gbdev-sim"),
                                  "--server-ip",
                                  "127.0.0.1",
                                  "--server-port",
                                  std::to_string(serverPort),
                                  "--server-id",
                                  serverId,
                                  "--device-id",
                                  deviceId,
                                  "--log-file",
                                  fd.file("log.txt")};
    argv.insert(argv.end(), args.begin(), args.end());
    return fp.start(argv, fd.file("out.txt"), fd.file("err.txt")) && wait("listening ");
  }
  std::string out() const { return fd.read("out.txt"); }
  bool wait(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return waitUntil([&] { return out().find(text) != std::string::npos; }, limit);
  }
  size_t count(const std::string& text) const { return countOf(out(), text); }
  void signal(int sig) { fp.kill(sig); }
  int stop() { return fp.stop(std::chrono::seconds(10)); }
  std::string logFile() const { return fd.read("log.txt"); }

 private:
  TempDir fd{"dzgbdev"};
  Process fp;
};

}  // namespace dztest
