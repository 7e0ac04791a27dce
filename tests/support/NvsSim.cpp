#include "support/NvsSim.h"

#include <cstdio>

namespace dztest {

std::string simDeviceGuid(int dev) {
  char tail[8];
  std::snprintf(tail, sizeof tail, "D0%02X", unsigned(1 + dev) & 0xFFu);
  return std::string(kSimGuid).substr(0, 28) + tail;
}

std::string simVdid(int ch, int dev) {
  char b[8];
  std::snprintf(b, sizeof b, "%06d", ch % 1000000);
  return simDeviceGuid(dev) + b;
}

bool NvsSim::start(const std::vector<std::string>& args, int fixedPort) {
  std::vector<std::string> argv{binPath("dozivo-nvs-sim"), "--listen", "127.0.0.1:" + std::to_string(fixedPort)};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!fp.start(argv, fd.file("out.txt"), fd.file("err.txt"), true)) return false;
  const std::string prefix = "listening 127.0.0.1:";
  std::string out;
  const bool up = waitUntil(
      [&] {
        out = fd.read("out.txt");
        return out.find('\n', out.find(prefix)) != std::string::npos && out.find(prefix) != std::string::npos;
      },
      20s);
  if (!up) return false;
  fport = std::atoi(out.c_str() + out.find(prefix) + prefix.size());
  return fport > 0;
}

bool NvsSim::waitErr(const std::string& text, std::chrono::milliseconds limit) const {
  return waitUntil([&] { return err().find(text) != std::string::npos; }, limit);
}

}  // namespace dztest
