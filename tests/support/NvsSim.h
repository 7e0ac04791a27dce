// Test support: a dozivo-nvs-sim process in its own folder. Its first stdout
// line names the port; operator commands go to its stdin; its log (stderr)
// is a file the tests read.
//
// Also the simulator's default GUIDs.
#pragma once

#include <string>
#include <vector>

#include "support/Process.h"

namespace dztest {

// The simulator's defaults: its server GUID and device d's GUID as text.
inline constexpr const char* kSimGuid = "4E565300000040008000000000000000";
inline constexpr const char* kSimDev0 = "4E56530000004000800000000000D001";
std::string simDeviceGuid(int dev);
// The VDID of channel ch of device dev (device GUID + six digits).
std::string simVdid(int ch, int dev = 0);

class NvsSim {
 public:
  NvsSim() = default;
  ~NvsSim() { stop(); }
  NvsSim(const NvsSim&) = delete;
  NvsSim& operator=(const NvsSim&) = delete;

  // Listens on 127.0.0.1:fixedPort (0: any free one) with the given options.
  bool start(const std::vector<std::string>& args, int fixedPort = 0);
  int port() const { return fport; }
  // One operator command (e.g. "close", "silent off").
  bool command(const std::string& line) { return fp.writeLine(line); }
  // The simulator's log so far.
  std::string err() const { return fd.read("err.txt"); }
  bool waitErr(const std::string& text, std::chrono::milliseconds limit = 5s) const;
  int stop() { return fp.stop(10s); }
  // A hard end (e.g. SIGKILL: the peer vanishes without closing).
  void kill(int sig) { fp.kill(sig); }
  const TempDir& dir() const { return fd; }

 private:
  TempDir fd{"dzsim"};
  Process fp;
  int fport = 0;
};

}  // namespace dztest
