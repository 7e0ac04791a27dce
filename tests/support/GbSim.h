// dozivo-gb-sim (the national-standard platform simulator) run on a
// loopback port with its log and PS file in a folder of its own, and the
// GbPlatform row that points a server at it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/ClientDb.h"
#include "gb28181/GbRow.h"
#include "support/Process.h"

namespace dztest {

inline constexpr const char* kGbPlatformId = "34020000002000000002";
inline constexpr const char* kGbDeviceId = "34020000001180000001";

// A GbPlatform row towards 127.0.0.1:port in the server's database.
inline void addGbPlatform(const std::string& dbFile, int port, const std::string& pass = "12345678",
                          uint32_t keepalive = 5, uint32_t missCount = 3, bool tcp = false) {
  tClientDb db(dbFile, "127.0.0.1");
  dozivo::gb::tGbPlatform p;
  p.name = "gbsim";
  p.platformId = kGbPlatformId;
  p.domain = "3402000000";
  p.ip = "127.0.0.1";
  p.port = uint16_t(port);
  p.deviceId = kGbDeviceId;
  p.pass = pass;
  p.keepalive = keepalive;
  p.missCount = missCount;
  if (tcp) p.transport = dozivo::gb::tGbTransport::Tcp;
  dozivo::gb::tGbStore(db.conn()).add(p);
}

class GbSim {
 public:
  ~GbSim() { fp.stop(std::chrono::seconds(10)); }
  // args: further options; the PS of the latest session goes to psFile().
  bool start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{
        binPath("dozivo-gb-sim"), "--listen", "127.0.0.1:0", "--id", kGbPlatformId, "--ps-out", psFile()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!fp.start(argv, fd.file("out.txt"), fd.file("err.txt"), true)) return false;
    const std::string prefix = "listening 127.0.0.1:";
    if (!waitUntil([&] { return out().find('\n', std::min(out().size(), out().find(prefix))) != std::string::npos; },
                   std::chrono::seconds(20)))
      return false;
    fport = std::atoi(out().c_str() + out().find(prefix) + prefix.size());
    return fport > 0;
  }
  int port() const { return fport; }
  std::string out() const { return fd.read("out.txt"); }
  std::string psFile() const { return fd.file("live.ps"); }
  bool command(const std::string& line) { return fp.writeLine(line); }
  bool wait(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return waitUntil([&] { return out().find(text) != std::string::npos; }, limit);
  }
  size_t count(const std::string& text) const { return countOf(out(), text); }
  // The counters of the newest "media CH packets ..." line, asked for now.
  std::map<std::string, long> stats(const std::string& channel) {
    const std::string head = "gb-sim: media " + channel + " packets ";
    const size_t before = count(head);
    command("stats " + channel);
    waitUntil([&] { return count(head) > before; }, std::chrono::seconds(10));
    const std::string o = out();
    const size_t at = o.rfind(head);
    std::map<std::string, long> m;
    if (at == std::string::npos) return m;
    const size_t from = at + head.size() - 8;  // from "packets"
    std::istringstream in(o.substr(from, o.find('\n', at) - from));
    std::string k;
    long v = 0;
    while (in >> k >> v) m[k] = v;
    return m;
  }

 private:
  TempDir fd{"dzgbsim"};
  Process fp;
  int fport = 0;
};

}  // namespace dztest
