// dozivo-dlp-sim: a big-screen controller on loopback for tests and for
// trying the TV wall without hardware.
//   dozivo-dlp-sim --dialect cz|kh|vp|xiaoniao [--port N] [--split]
//                  [--mute N] [--transcript FILE]
// Prints "listening <port>" once ready; runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DlpSim.h"

namespace {
const char* const kHelp =
    "Usage: dozivo-dlp-sim --dialect cz|kh|vp|xiaoniao [--port N] [--split] [--mute N] [--transcript FILE]\n"
    "A big-screen (DLP) controller on loopback, for tests and for trying the TV wall\n"
    "without hardware. Prints \"listening PORT DIALECT\" once ready; runs until SIGINT\n"
    "or SIGTERM.\n\n"
    "  --dialect D        command dialect of the controller (default cz)\n"
    "  --port N           TCP/UDP port to listen on (default: any free port)\n"
    "  --split            send each reply in three pieces, 30 ms apart\n"
    "  --mute N           leave the next N commands unanswered\n"
    "  --transcript FILE  append every connection and command line to FILE\n"
    "  --help             show this help and exit\n";
}  // namespace

int main(int argc, char** argv) {
  dlpsim::tDlpSim::tOptions o;
  int mute = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--dialect" && hasValue) {
      if (!dlpsim::parseDialect(argv[++i], o.dialect)) {
        std::fprintf(stderr, "unknown dialect %s (cz, kh, vp, xiaoniao)\n", argv[i]);
        return 2;
      }
    } else if (a == "--port" && hasValue) {
      o.port = std::atoi(argv[++i]);
    } else if (a == "--mute" && hasValue) {
      mute = std::atoi(argv[++i]);
    } else if (a == "--transcript" && hasValue) {
      o.transcriptFile = argv[++i];
    } else if (a == "--split") {
      o.split = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s --dialect cz|kh|vp|xiaoniao [--port N] [--split] [--mute N] [--transcript FILE]\n",
                   argv[0]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  dlpsim::tDlpSim sim(o);
  sim.muteNext(mute);
  if (!sim.start()) {
    std::fprintf(stderr, "cannot listen on port %d\n", o.port);
    return 1;
  }
  std::printf("listening %d %s\n", sim.port(), dlpsim::dialectName(o.dialect));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  sim.stop();
  return 0;
}
