// dozivo-onvif-probe: finds ONVIF cameras by WS-Discovery and, with
// credentials, asks each for its profiles and stream addresses.
#include <cstdio>
#include <iostream>
#include <string>

#include "sources/onvif/OnvifClient.h"
#include "sources/onvif/OnvifDiscovery.h"

using namespace dozivo::sources;

namespace {

// Printed to stdout by --help or -h, which exits 0 at once.
const char* kHelp = R"(usage: dozivo-onvif-probe [--iface ADDR] [--to ADDR:PORT] [--wait MS]
                          [--xaddr URL] [--user U --pass-stdin]

Sends one WS-Discovery Probe for ONVIF video transmitters (multicast
239.255.255.250:3702 from the interface address ADDR, or unicast to
ADDR:PORT) and lists the devices that answer within MS milliseconds
(default 3000):
  device ENDPOINT name "NAME" hardware "HW" from IP:PORT
    xaddr URL
With --user and the password on the first line of stdin, each device's
profiles and stream addresses follow:
    profile TOKEN "NAME" ENCODING WxH [ptz]
    main URL / sub URL
    error TEXT                     (the call that failed and why)
--xaddr URL asks that device service directly, without discovery.
Exit code 0 when at least one device answered, 1 otherwise, 2 for bad options.
)";

// Runs clock sync, service lookup and profile query in that order, each only while err is still
// empty. Profiles gathered so far are printed regardless; stream URIs follow only when all three
// succeeded, a failed main URI query skips the sub query, and at most one error line ends the
// block.
void describe(const std::string& xaddr, const std::string& user, const std::string& pass) {
  tOnvifClient c(xaddr, user, pass);
  std::vector<tOnvifProfile> profiles;
  std::string err = c.syncClock();
  if (err.empty()) err = c.loadServices();
  if (err.empty()) err = c.getProfiles(profiles);
  for (const tOnvifProfile& p : profiles)
    std::printf("    profile %s \"%s\" %s %dx%d%s\n", p.token.c_str(), p.name.c_str(),
                p.encoding.empty() ? "-" : p.encoding.c_str(), p.width, p.height, p.ptz ? " ptz" : "");
  if (err.empty()) {
    // Both indices start at -1, and a stream is queried only if pickStreamProfiles sets its index
    // to 0 or more.
    int main = -1, sub = -1;
    pickStreamProfiles(profiles, main, sub);
    std::string uri;
    if (main >= 0 && (err = c.getStreamUri(profiles[main].token, uri)).empty())
      std::printf("    main %s\n", uri.c_str());
    if (err.empty() && sub >= 0 && (err = c.getStreamUri(profiles[sub].token, uri)).empty())
      std::printf("    sub %s\n", uri.c_str());
  }
  if (!err.empty()) std::printf("    error %s\n", err.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  tOnvifProbeOptions opt;
  std::string user, xaddr;
  bool passStdin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--iface" && hasValue) {
      opt.iface = argv[++i];
    } else if (a == "--to" && hasValue) {
      opt.to = argv[++i];
    } else if (a == "--wait" && hasValue) {
      // No end check: "abc" reads as 0 and is rejected by the range, while "500ms" is taken as
      // 500.
      const long ms = std::strtol(argv[++i], nullptr, 10);
      if (ms < 100 || ms > 60000) {
        std::fprintf(stderr, "dozivo-onvif-probe: --wait is 100..60000 ms\n");
        return 2;
      }
      opt.wait = std::chrono::milliseconds(ms);
    } else if (a == "--xaddr" && hasValue) {
      xaddr = argv[++i];
    } else if (a == "--user" && hasValue) {
      user = argv[++i];
    } else if (a == "--pass-stdin") {
      passStdin = true;
    } else {
      std::fprintf(stderr, "dozivo-onvif-probe: unknown or incomplete option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  // True when exactly one of the two was given, since --user needs a password on stdin and the
  // reverse.
  if (passStdin != !user.empty()) {
    std::fprintf(stderr, "dozivo-onvif-probe: --user and --pass-stdin go together\n");
    return 2;
  }
  std::string pass;
  // Only the first line is read, without its newline; an empty stdin leaves the password empty.
  if (passStdin) std::getline(std::cin, pass);
  // A direct --xaddr skips discovery and exits 0 even when describe prints an error line.
  if (!xaddr.empty()) {
    std::printf("device %s\n    xaddr %s\n", xaddr.c_str(), xaddr.c_str());
    if (!user.empty()) describe(xaddr, user, pass);
    return 0;
  }
  std::string err;
  // A discovery error ends the run with exit 1 before any device is listed.
  const std::vector<tOnvifDevice> found = tOnvifDiscovery(opt).run(err);
  if (!err.empty()) {
    std::fprintf(stderr, "dozivo-onvif-probe: %s\n", err.c_str());
    return 1;
  }
  for (const tOnvifDevice& d : found) {
    std::printf("device %s name \"%s\" hardware \"%s\" from %s\n", d.endpoint.c_str(), d.name.c_str(),
                d.hardware.c_str(), d.from.c_str());
    for (const std::string& x : d.xaddrs) std::printf("    xaddr %s\n", x.c_str());
    // Only the first advertised address of each device is asked.
    if (!user.empty() && !d.xaddrs.empty()) describe(d.xaddrs.front(), user, pass);
  }
  std::printf("%zu device(s)\n", found.size());
  // Exit 1 also when discovery ran without error but no device answered.
  return found.empty() ? 1 : 0;
}
