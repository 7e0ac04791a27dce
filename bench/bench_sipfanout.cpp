// SIP session fan-out: the real server (this build's dozivo), the NVS
// simulator streaming one camera, and N media sessions on that camera asked
// by platform simulators (at most 100 sessions a platform, so N > 100 uses
// several platforms). Measures the server's CPU time per second and the RTP
// packets each session received in the window.
//
//   bench_sipfanout [--sessions 1,10,50,100,200] [--seconds 8] [--clip FILE]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/DbRows.h"
#include "sip/SipStore.h"
#include "support/NvsSim.h"
#include "support/SipSim.h"

using namespace dztest;
using namespace std::chrono_literals;

namespace {

// utime + stime of a process, in seconds.
double cpuOf(int pid) {
  // Process statistics from /proc; a missing file makes the parse below return 0.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may contain spaces, so parsing starts after the last ')';
  // close + 2 skips ") ", so the first word read is field 3.
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    // Fields 14 and 15 are utime and stime in clock ticks: 250 ticks at 100 Hz is 2.5 s.
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  return (ut + st) / double(::sysconf(_SC_CLK_TCK));
}

// "stats call-id X packets N ..." of every session, newest line per id.
std::map<std::string, long> packetsOf(SipSim& sim, const std::vector<std::string>& ids) {
  // Counts the existing stats lines first, so the wait below knows when one new line per id has
  // arrived.
  const size_t before = sim.count("stats call-id ");
  for (const auto& id : ids) sim.command("stats " + id);
  sim.waitCount("stats call-id ", before + ids.size(), 20s);
  std::map<std::string, long> out;
  std::istringstream err(sim.err());
  std::string line;
  // Reads the whole stderr log; later lines overwrite earlier ones, so the newest count wins for
  // each id.
  while (std::getline(err, line)) {
    const size_t at = line.find("stats call-id ");
    if (at == std::string::npos) continue;
    std::istringstream w(line.substr(at));
    std::string k, id, p;
    long n = 0;
    // Skips "stats" and "call-id", reads the id, skips "packets" and reads N.
    w >> k >> k >> id >> p >> n;
    out[id] = n;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts{1, 10, 50, 100, 200};
  int seconds = 8;
  std::string clip;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--sessions") {
      counts.clear();
      std::stringstream ss(v);
      std::string x;
      while (std::getline(ss, x, ',')) counts.push_back(std::stoi(x));
    } else if (a == "--seconds") {
      seconds = std::stoi(v);
    } else if (a == "--clip") {
      clip = v;
    }
  }
  std::printf("| sessions | platforms | server CPU s/s | packets/session (min..max) | seq gaps |\n");
  std::printf("|---:|---:|---:|---|---:|\n");
  for (const int n : counts) {
    // Rounds up: 200 sessions need 2 platforms, 201 need 3.
    const int platforms = (n + 99) / 100;
    NvsSim nvs;
    std::vector<std::string> nvsArgs{"--devices", "1", "--channels", "1"};
    if (!clip.empty()) nvsArgs.insert(nvsArgs.end(), {"--video", clip});
    if (!nvs.start(nvsArgs)) return 1;
    std::vector<std::unique_ptr<SipSim>> sims;
    DozivoServer srv{"BenchSip"};
    for (int p = 0; p < platforms; ++p) {
      sims.push_back(std::make_unique<SipSim>());
      if (!sims.back()->start({"--challenge", "none"})) return 1;
      // The first platform is set up by configureSipServer; the others are added as extra rows in
      // the server's database, which has to happen before srv.start.
      if (p == 0) {
        configureSipServer(srv, sims.back()->port(), "12345678", 5, 60, nvs.port());
      } else {
        tClientDb db(srv.dbFile(), "127.0.0.1");
        tSipInfo row{};
        setFieldText(row.Name, "sim" + std::to_string(p));
        setFieldText(row.sip, "127.0.0.1");
        setFieldText(row.sSipId, kPlatformSipId);
        setFieldText(row.suser, kServerSipId);
        setFieldText(row.spass, "12345678");
        row.port = uint32_t(sims.back()->port());
        row.localport = uint32_t(freeUdpPort());
        tSipStore(db.conn()).addUpSip(row);
      }
    }
    srv.set("WaitSeconds", 30);
    srv.set("SipMediaPortBase", 24000);
    if (!srv.start() || !srv.waitLog("devices loaded", 30s)) return 1;
    for (auto& s : sims)
      if (!s->waitErr("registered 127.0.0.1", 30s)) return 1;
    // Sessions spread over the platforms, asked in small batches.
    auto ids = std::vector<std::vector<std::string>>(size_t(platforms));
    // Spreads invites round robin over the platforms and pauses 300 ms after every 40.
    for (int k = 0; k < n; ++k) {
      SipSim& s = *sims[size_t(k % platforms)];
      s.command("invite " + simVdid(0));
      // Placeholder ids, filled in from the answer lines in the order they appear.
      ids[size_t(k % platforms)].push_back("");
      if (k % 40 == 39) std::this_thread::sleep_for(300ms);
    }
    for (int p = 0; p < platforms; ++p) {
      auto& s = *sims[size_t(p)];
      // Waits for one answer per invite; if fewer arrive, the remaining ids stay empty.
      s.waitCount("media answer call-id ", ids[size_t(p)].size(), 60s);
      std::istringstream err(s.err());
      std::string line;
      size_t i = 0;
      while (std::getline(err, line) && i < ids[size_t(p)].size()) {
        const size_t at = line.find("media answer call-id ");
        if (at == std::string::npos) continue;
        // 21 is the length of "media answer call-id ".
        std::istringstream w(line.substr(at + 21));
        w >> ids[size_t(p)][i++];
      }
    }
    // Lets the sessions settle for 3 s before the first packet counts are taken.
    std::this_thread::sleep_for(3s);
    std::vector<std::map<std::string, long>> before, after;
    for (int p = 0; p < platforms; ++p) before.push_back(packetsOf(*sims[size_t(p)], ids[size_t(p)]));
    const double c0 = cpuOf(srv.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double c1 = cpuOf(srv.pid());
    for (int p = 0; p < platforms; ++p) after.push_back(packetsOf(*sims[size_t(p)], ids[size_t(p)]));
    long lo = -1, hi = 0, gaps = 0;
    for (int p = 0; p < platforms; ++p)
      for (const auto& id : ids[size_t(p)]) {
        // The packets each session received during the window; an id missing from a map counts as
        // 0. lo stays -1 until the first session is seen.
        const long d = after[size_t(p)][id] - before[size_t(p)][id];
        lo = lo < 0 ? d : std::min(lo, d);
        hi = std::max(hi, d);
      }
    // Sequence gaps: the last stats line of each session.
    for (int p = 0; p < platforms; ++p) {
      std::istringstream err(sims[size_t(p)]->err());
      std::string line;
      std::map<std::string, long> g;
      while (std::getline(err, line)) {
        const size_t at = line.find("stats call-id ");
        const size_t sg = line.find(" seq-gaps ");
        if (at == std::string::npos || sg == std::string::npos) continue;
        std::istringstream w(line.substr(at + 14));
        std::string id;
        w >> id;
        // Keeps the gap count of each session's last stats line; 10 is the length of " seq-gaps ".
        g[id] = std::atol(line.c_str() + sg + 10);
      }
      for (const auto& [id, v] : g) gaps += v;
    }
    std::printf("| %d | %d | %.3f | %ld..%ld in %d s | %ld |\n", n, platforms, (c1 - c0) / seconds, lo, hi, seconds,
                gaps);
    std::fflush(stdout);
    // Only the server is stopped here; the platform and NVS simulators are released when the
    // iteration's scope ends.
    srv.stop();
  }
  return 0;
}
