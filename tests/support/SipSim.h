// Test support: the SIP platform simulator (dozivo-sip-sim) as a
// process, a free UDP port, and a server with one RIZurUp row and a fast
// keep-alive beat.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/VDHelpers.h"
#include "sip/SipStore.h"
#include "support/DozivoServer.h"
#include "support/Net.h"
#include "support/Process.h"

namespace dztest {

// A loopback UDP port that was free a moment ago.
// From the same pool as freePort(): never one the kernel may hand a
// simulator that binds port 0.
inline int freeUdpPort() {
  return freePort();
}

inline constexpr const char* kPlatformSipId = "34020000002000000002";
inline constexpr const char* kServerSipId = "34020000002000000001";

class SipSim {
 public:
  ~SipSim() { stop(); }
  bool start(const std::vector<std::string>& args, int fixedPort = 0) {
    std::vector<std::string> argv{binPath("dozivo-sip-sim"), "--listen", "127.0.0.1:" + std::to_string(fixedPort)};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!fp.start(argv, fd.file("out.txt"), fd.file("err.txt"), true)) return false;
    const std::string prefix = "listening 127.0.0.1:";
    std::string out;
    if (!waitUntil(
            [&] {
              out = fd.read("out.txt");
              const size_t at = out.find(prefix);
              return at != std::string::npos && out.find('\n', at) != std::string::npos;
            },
            20s))
      return false;
    fport = std::atoi(out.c_str() + out.find(prefix) + prefix.size());
    return fport > 0;
  }
  int port() const { return fport; }
  bool command(const std::string& line) { return fp.writeLine(line); }
  std::string err() const { return fd.read("err.txt"); }
  size_t count(const std::string& text) const { return countOf(err(), text); }
  bool waitErr(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return waitUntil([&] { return err().find(text) != std::string::npos; }, limit);
  }
  bool waitCount(const std::string& text, size_t n, std::chrono::milliseconds limit = 20s) const {
    return waitUntil([&] { return count(text) >= n; }, limit);
  }
  int stop() { return fp.stop(10s); }

 private:
  TempDir fd{"dzsipsim"};
  Process fp;
  int fport = 0;
};

// A server whose second stage runs after a second (a configured node that
// is not there, unless nvsPort names one), with one platform at 127.0.0.1:platformPort; the local SIP
// port is returned.
inline int configureSipServer(DozivoServer& s, int platformPort, const std::string& pass = "12345678", int beat = 1,
                              int liveTimeout = 3, int nvsPort = 0) {
  s.set("WaitSeconds", 1);
  s.set("Clientsipid", kServerSipId);
  s.set("SipKeepAliveSeconds", beat);
  s.set("SipLiveTimeout", liveTimeout);
  s.addNvs(nvsPort ? nvsPort : freePort());
  const int local = freeUdpPort();
  tClientDb db(s.dbFile(), "127.0.0.1");
  tSipInfo row{};
  setFieldText(row.Name, "sim");
  setFieldText(row.sip, "127.0.0.1");
  setFieldText(row.sSipId, kPlatformSipId);
  setFieldText(row.suser, kServerSipId);
  setFieldText(row.spass, pass);
  row.port = uint32_t(platformPort);
  row.localport = uint32_t(local);
  tSipStore(db.conn()).addUpSip(row);
  return local;
}

}  // namespace dztest
