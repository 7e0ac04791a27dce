// dozivo-gbdev-sim: a GB/T 28181-2016 device (IPC or NVR) that registers
// with a SIP server, answers its queries and INVITEs with PS over RTP (see
// GbDevSim.h). Signals: SIGINT/SIGTERM stop (unREGISTER, stats), SIGUSR1
// toggles silence (no keep-alives, no refresh), SIGUSR2 registers anew.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "GbDevSim.h"

namespace {

// Printed whole to stdout for --help (exit 0), and to stderr when the last option on the line has
// no value (exit 2).
const char kHelp[] =
    "Usage: dozivo-gbdev-sim [options]\n"
    "A simulated GB/T 28181 device that registers with a SIP server (the server is the\n"
    "registrar). Every event is one \"gbdev-sim: \" line on stdout.\n\n"
    "  --server-ip IP           the server's address (default 127.0.0.1)\n"
    "  --server-port PORT       its SIP port (default 5060)\n"
    "  --server-id ID           its 20-digit id (default 34020000002000000001)\n"
    "  --domain DOMAIN          the 10-digit SIP domain (default: the server id's first 10 digits)\n"
    "  --device-id ID           this device's 20-digit id (default 34020000001320000001)\n"
    "  --password PASS          the registration password (default 12345678)\n"
    "  --password-stdin         read the password from the first line of stdin\n"
    "  --local-ip IP            our address in Via, Contact and SDP (default: the route to the server)\n"
    "  --local-port PORT        our SIP port (default 0: any free port)\n"
    "  --transport udp|tcp      SIP transport (default udp)\n"
    "  --channels N             camera channels, ids: the device id's first 10 digits, 131, serial\n"
    "                           0000001..N (default 4; 0: a single IPC whose channel is itself)\n"
    "  --nvr                    describe the device as an NVR (DeviceInfo)\n"
    "  --expires SECONDS        asked registration expiry (default 3600; refreshed at 2/3)\n"
    "  --keepalive-seconds N    keep-alive interval (default 60)\n"
    "  --keepalive-misses N     keep-alives unanswered before registering anew (default 3)\n"
    "  --h264 FILE              Annex-B H.264 (or H.265) clip, looped (default: the sample clip\n"
    "                           testsrc_640x360_25.h264 of the build or install)\n"
    "  --fps N                  frame rate of the clip (default 25)\n"
    "  --log-file FILE          also append the log lines (with a time) to FILE\n"
    "  --charset GB2312|UTF-8   the character set of our MANSCDP bodies (default GB2312)\n\n"
    "Signals: SIGINT/SIGTERM end the sessions (BYE), unREGISTER and print the stats;\n"
    "SIGUSR1 toggles silence (no keep-alives or refreshes: the server sees the device go\n"
    "offline; off again: registers at once); SIGUSR2 registers at once with a new Call-ID.\n\n"
    "Log lines: registering with ID at PEER, challenge 401 from ID, registered with ID at PEER\n"
    "expires N, registration refreshed ..., keepalive sn N refused/unanswered ..., Query CMD sn N\n"
    "for ID: ..., PTZ CHANNEL HEX pan=P tilt=T zoom=Z ..., session N answered CHANNEL KIND to\n"
    "IP:PORT over T ssrc S, session N start ..., session N PLAY|PAUSE ..., session N stop\n"
    "CHANNEL ...: REASON; frames F packets P bytes B, unregistered from ID, stats: sessions N\n"
    "frames F packets P bytes B queries Q ptz Z.\n";

// Finds the sample clip through the link /proc/self/exe and tries three places in order: the
// nvs-sim folder beside the binary, share/dozivo/nvs-sim one level above it, then the source tree
// fixed at build time by DOZIVO_SOURCE_DIR. The first one that exists is returned; if none exists,
// the result is empty.
std::string defaultClip() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, not even the source-tree path is tried; main then reports that
  // no sample clip was found.
  if (ec) return {};
  for (const auto& p : {exe.parent_path() / "nvs-sim" / "testsrc_640x360_25.h264",
                        exe.parent_path() / ".." / "share" / "dozivo" / "nvs-sim" / "testsrc_640x360_25.h264",
                        std::filesystem::path(DOZIVO_SOURCE_DIR) / "tests" / "data" / "testsrc_640x360_25.h264"}) {
    // Each candidate has its own error code, so a failed check counts as "absent" and the loop
    // goes on to the next one.
    std::error_code fe;
    // Normalising folds away the "..", e.g. /opt/d/bin/../share/... becomes /opt/d/share/....
    if (std::filesystem::exists(p, fe)) return p.lexically_normal().string();
  }
  return {};
}

// Accepts 1 to 9 plain decimal digits: no sign, space or prefix. Then it checks lo..hi. Nine
// digits (at most 999999999) always fit in unsigned long, so strtoul cannot overflow. Example:
// "065535" passes for a port, "70000" fails the range and "-1" fails the digit test.
bool number(const std::string& v, unsigned long lo, unsigned long hi, unsigned long& out) {
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::strtoul(v.c_str(), nullptr, 10);
  return out >= lo && out <= hi;
}

}  // namespace

// Parses the options into tDevOptions and exits 2 on any bad or unknown one. It reads the password
// from stdin if asked, picks a clip, blocks the control signals, starts the simulator, then
// handles signals one at a time until SIGINT or SIGTERM.
int main(int argc, char** argv) {
  gbdevsim::tDevOptions o;
  bool passStdin = false;
  // Returns the exit status, so each check can end main with `return bad(a)`.
  const auto bad = [](const std::string& opt) {
    std::fprintf(stderr, "dozivo-gbdev-sim: bad value for %s (see --help)\n", opt.c_str());
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    // These are the only options without a value; the conditional picks which flag to set.
    if (a == "--password-stdin" || a == "--nvr") {
      (a == "--nvr" ? o.nvr : passStdin) = true;
      continue;
    }
    // Every other word needs a value. A last word without one gets the help on stderr before its
    // name is checked, so an unknown trailing option gets the same answer.
    if (i + 1 >= argc) {
      std::fputs(kHelp, stderr);
      return 2;
    }
    const std::string v = argv[++i];
    unsigned long n = 0;
    // Addresses, ids, domain and password are stored as given; only the numeric, transport and
    // charset options are checked here.
    if (a == "--server-ip")
      o.serverIp = v;
    else if (a == "--server-port") {
      if (!number(v, 1, 65535, n)) return bad(a);
      o.serverPort = uint16_t(n);
    } else if (a == "--server-id")
      o.serverId = v;
    else if (a == "--domain")
      o.domain = v;
    else if (a == "--device-id")
      o.deviceId = v;
    else if (a == "--password")
      o.password = v;
    else if (a == "--local-ip")
      o.localIp = v;
    else if (a == "--local-port") {
      // 0 is allowed: per the help, any free port. The port actually bound is printed by the
      // "listening" line below.
      if (!number(v, 0, 65535, n)) return bad(a);
      o.localPort = uint16_t(n);
    } else if (a == "--transport") {
      if (v != "udp" && v != "tcp") return bad(a);
      o.tcp = v == "tcp";
    } else if (a == "--channels") {
      // 0 is allowed: per the help, a single IPC whose channel is the device itself.
      if (!number(v, 0, 9999, n)) return bad(a);
      o.channels = int(n);
    } else if (a == "--expires") {
      if (!number(v, 1, 86400, n)) return bad(a);
      o.expires = uint32_t(n);
    } else if (a == "--keepalive-seconds") {
      if (!number(v, 1, 3600, n)) return bad(a);
      o.keepaliveSeconds = uint32_t(n);
    } else if (a == "--keepalive-misses") {
      if (!number(v, 1, 100, n)) return bad(a);
      o.keepaliveMisses = uint32_t(n);
    } else if (a == "--h264")
      o.clip = v;
    else if (a == "--fps") {
      if (!number(v, 1, 120, n)) return bad(a);
      // The rate is taken as a whole number on the command line and stored as a double.
      o.fps = double(n);
    } else if (a == "--log-file")
      o.logFile = v;
    else if (a == "--charset") {
      // Empty for an unknown name, which is refused as a bad value.
      const auto cs = dozivo::gb::gbCharsetOf(v);
      if (!cs) return bad(a);
      o.charset = *cs;
    } else {
      std::fprintf(stderr, "dozivo-gbdev-sim: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  // Read after all options, so --password-stdin wins over --password whatever their order.
  if (passStdin && !std::getline(std::cin, o.password)) {
    std::fprintf(stderr, "dozivo-gbdev-sim: no password on stdin\n");
    return 2;
  }
  // A trailing CR, from a password piped out of a CRLF file, would otherwise become part of the
  // password; this also applies to --password.
  if (!o.password.empty() && o.password.back() == '\r') o.password.pop_back();
  // The sample clip is looked up only when --h264 was not given; a given path is not checked here.
  if (o.clip.empty()) o.clip = defaultClip();
  if (o.clip.empty()) {
    std::fprintf(stderr, "dozivo-gbdev-sim: no sample clip found; give one with --h264 FILE\n");
    return 2;
  }

  // The signals are taken by this thread alone (sigwait); the stack's
  // thread, started below, inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  // Without this block, SIGINT's default action would end the process before stop() could send BYE
  // and unREGISTER.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a TCP peer that has gone then returns an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  gbdevsim::tDevSim sim(o);
  std::string why;
  // Exit 1 tells a failure to start apart from a usage error (2).
  if (!sim.start(why)) {
    std::fprintf(stderr, "dozivo-gbdev-sim: %s\n", why.c_str());
    return 1;
  }
  // The first stdout line, flushed at once, so a script can learn the real SIP port when
  // --local-port is 0.
  std::printf("listening %u\n", unsigned(sim.sipPort()));
  std::fflush(stdout);
  // SIGUSR1 and SIGUSR2 act and keep waiting; SIGINT or SIGTERM ends the loop.
  for (;;) {
    int sig = 0;
    // A failed sigwait is treated as passing and simply retried.
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1)
      sim.toggleSilent();
    else if (sig == SIGUSR2)
      sim.registerAgain();
    else
      break;
  }
  // Ends sessions, unregisters and prints the stats before the process exits 0.
  sim.stop();
  return 0;
}
