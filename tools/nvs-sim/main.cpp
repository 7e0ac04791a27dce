// dozivo-nvs-sim: a network video server simulator for tests, demos and
// operators without cameras. See --help and README.md next to this file.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "NvsSim.h"

namespace {

// Printed unchanged to stdout for --help or -h, which then exits 0. Options are handled in argv
// order, so a bad option placed before --help still ends the run with exit code 2, e.g. "--devices
// 9999 --help".
const char* kHelp = R"(usage: dozivo-nvs-sim [options]

A downstream network video server (NVS) speaking the framed command protocol.
It answers logins, device-tree, catalog-cell and state requests on command
connections and streams H.264 on video connections (both on the same port).

Listening
  --listen [HOST:]PORT   address to listen on (default 127.0.0.1:0). With port 0
                         the bound port is chosen by the system. The first line
                         on stdout is always "listening HOST:PORT".
Identity and tree
  --user NAME            login user (default admin)
  --pass PASSWORD        login password (default admin)
  --guid GUID            the server's GUID, 32 hex digits or {8-4-4-4-12}
                         (default 4E565300-0000-4000-8000-000000000000). Device d
                         (0-based) gets this GUID with its last two bytes set to
                         D0 01+d; alarm host h gets A0 01+h.
  --name TEXT            server name in the login reply, sent as GBK (default nvs-sim)
  --devices N            number of devices (default 1, at most 4000)
  --channels N           camera channels per device (default 4, at most 256)
  --alarm-hosts N        number of alarm hosts (default 0, at most 256)
  --inputs N             alarm inputs per host (default 4, at most 256)
  --outputs N            alarm outputs per host (default 2, at most 256)
  --cells off|nvs|device catalog cells: none (fhascell 0, default), one catalog
                         for the whole server (1) or one per device (2)
  --regions LIST         the regions of the server's catalog (implies --cells nvs):
                         entries "ID:PARENT:NAME[:DEV.CH+DEV.CH...]" separated
                         by ';', PARENT 0 = top level, a parent before its
                         children; e.g. "2:0:North:0.0+0.1;3:2:Gate:1.0"
  --layout current|old   record layout of the device tree (148/92 or 128/72 bytes)
Video
  --video PATH           H.264 Annex-B file, or a folder of *.h264/*.264 files
                         (channel k of all channels uses file k mod count).
                         Default: nvs-sim/testsrc_640x360_25.h264 next to the
                         binary, or ../share/dozivo/nvs-sim/ of an install.
  --sub-video PATH       the same for the sub stream (default: as --video)
  --fps F                frame rate (default: from the stream's SPS, else 25)
  --h265 LIST            these channels stream H.265 (live, both streams, and
                         replays): "CH" (that channel of every device) or
                         "DEV.CH", separated by ',', 0-based; e.g. "1" or "0.1,1.3"
  --h265-video PATH      the H.265 Annex-B file they play. Default:
                         nvs-sim/testsrc_640x360_25.h265 next to the binary
Recordings
  --record-seconds N     every channel has recorded back-to-back files of N
                         seconds (default 60); a replay plays the clip from the
                         requested time to the end of the window, then "EOF"
  --max-files N          a search answers at most N files (default 200)
Device answers for SIP queries
  --maker TEXT           maker in the device-attribute answer (default nvs-sim)
  --model TEXT           model (default SIM-NVS)
  --firmware TEXT        firmware version (default 1.0)
                         A device-attribute query (96, sub 117 or 1) for a device
                         gets 96 sub 1 + the 4484-byte parameter block (these
                         texts, the channel count).
  --presets N            presets in the answer to PTZ 144 sub 21 (default 3,
                         at most 1000): int32 count + N x (index, 128-byte name
                         "preset <index>"), indices 1..N
Misbehaviour (for tests)
  --refuse-login         refuse every login with an error reply
  --node-kind N          node kind reported in the login reply (default 7)
  --tree-truncate N      send only the first N bytes of the tree reply payload
                         (command record included)
  --tree-claim N         write device count N in the tree head whatever is sent
  --tree-pad N           append N zero bytes to the tree reply payload
  --silent MODE          all: answer nothing; after-login: answer only logins;
                         video: accept video requests but send no frames
  --close-after-login    close the command connection right after the login reply
  --close-video-after N  close a video connection after N frames
  --report-every SEC     every SEC seconds send a state report 89 (fstate 1,
                         on-line) for device 0 and
                         a motion alarm report 83 (sub 9 / 12 alternating) for
                         device 0 channel 0 to all logged-in sessions
  --reply-delay MS       acknowledge other commands (fneedback set) MS ms late
Operator commands, one per line on stdin (indices 0-based)
  report83 DEV CH SUB [DATA]    state report 83 for a camera channel (fdevtype 0);
                                SUB 9 motion, 10 masking, 11 video-loss alarm,
                                12 / 13 / 14 their ends
  input HOST IDX SUB [DATA]     state report 83 for an alarm input (fdevtype 3)
  output HOST IDX SUB [DATA]    state report 83 for an alarm output (fdevtype 4)
  (a remote control 82 naming an alarm host, sub 17/18 input fport armed/disarmed,
   19/20 output fport on/off, is obeyed and reported the same way)
  report89 DEV [FSTATE] [old]   state report 89 (current layout unless "old");
                                FSTATE overrides the stored device state
  devstate DEV FSTATE           stored device state (default 0) used in 88 replies,
                                trees and 89 reports. Note: in 88 replies 1 means
                                "every channel lost", in 89 reports 0 means
                                "device off-line"
  lost DEV CH FLOST             channel flost used in later trees and 88/89 replies
  close                         close every connection
  silent on|off|after-login     stop / resume answering / answer only logins
  delay MS                      acknowledge other commands MS ms late (0 = at once)
  refuse on|off                 refuse / accept logins
  quit                          exit (so do SIGINT and SIGTERM)
  End of stdin is not an exit.

Log lines on stderr (stable, prefixed "nvs-sim: ")
  listening HOST:PORT
  connection N from IP:PORT          connection N closed
  received cmd T sub S len L         (L = payload length, command record included)
  login user "U" ok                  login user "U" refused
  tree request layout current|old devices D channels C alarm-hosts H bytes B
  cell request mode M bytes B        state request devices N
  video request ch N stream S dev D  video stream ch N stream S dev D started fps F
  search dev D ch C form 1280|312 files N     playpoint request answered
  replay request ch C dev D stream S len L    replay on connection N from T to T
  replay on connection N: pause|play|fast F|slow F|seek T|stop
  replay on connection N ended (EOF) after K frames
  received stop byte ch N stream S   video stream ch N stream S stopped after K frames
  sent report 83 ... to N sessions   sent report 89 dev D layout L to N sessions
  device info dev D ch C hwnd H      preset list dev D count N
  ptz cmd T sub S data X dev D ch C hwnd H   (every 144/145; D -1 = unknown device)
  alarm command input|output I of host H armed|disarmed|on|off obeyed
                                     (remote control 82 to an alarm host, then a report 83)
  connection N: recv error2          (frame tail did not match)
)";

// Accepts s only when std::stol consumes every character and the value lies in [lo, hi]; out is
// written only on success. "12abc" stops after 2 of 5 characters and fails, "4001" with hi 4000
// fails, and the exceptions std::stol throws for "", "x" or values beyond long are caught and also
// give false.
bool parseInt(const std::string& s, long lo, long hi, long& out) {
  try {
    size_t used = 0;
    const long v = std::stol(s, &used);
    if (used != s.size() || v < lo || v > hi) return false;
    out = v;
    return true;
  } catch (...) {
    return false;
  }
}

// Returns exit status 2 so callers can write return usageError(...); startup failures after
// parsing return 1 instead, which lets scripts tell a bad command line from a failed start.
int usageError(const std::string& msg) {
  std::fprintf(stderr, "dozivo-nvs-sim: %s (see --help)\n", msg.c_str());
  return 2;
}

}  // namespace

// Parses options into a SimConfig, blocks the stop signals, loads the video and binds before
// anything runs, announces the port on stdout, starts the simulator, feeds stdin lines to it from
// a detached thread, and then waits for SIGINT or SIGTERM.
int main(int argc, char** argv) {
  using namespace nvssim;
  SimConfig cfg;
  // The built-in GUID is set before the loop so a --guid anywhere on the command line replaces it.
  Guid::parse("4E565300-0000-4000-8000-000000000000", cfg.guid);
  {
    std::error_code ec;
    // On failure ec is set and the loop below skips both candidates, so cfg.video keeps its
    // SimConfig default; a --video option later overrides whatever is found here.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Next to the binary (a build tree), else where an install keeps it.
    for (const auto& sample : {exe.parent_path() / "nvs-sim" / "testsrc_640x360_25.h264",
                               exe.parent_path() / ".." / "share" / "dozivo" / "nvs-sim" / "testsrc_640x360_25.h264"}) {
      std::error_code fe;
      // The first existing candidate wins; the H.265 path is taken from the same folder without
      // checking that it exists.
      if (!ec && std::filesystem::exists(sample, fe)) {
        cfg.video = sample.lexically_normal().string();
        cfg.h265Video = (sample.parent_path() / "testsrc_640x360_25.h265").lexically_normal().string();
        break;
      }
    }
  }
  // Region text is kept until after the loop because parseRegions needs cfg.guid, which a later
  // --guid may still change.
  std::string regions;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    auto flag = [&](const char* name) { return opt == name; };
    // Valueless flags are matched before the value check below, so they may also stand last on the
    // command line.
    if (flag("--refuse-login")) {
      cfg.refuseLogin = true;
      continue;
    }
    if (flag("--close-after-login")) {
      cfg.closeAfterLogin = true;
      continue;
    }
    // Every other option takes the next argument as its value. An unrecognised option at the very
    // end gets this message; one followed by another word consumes that word and reaches the final
    // else instead.
    if (i + 1 >= argc) return usageError("unknown option or missing value: " + opt);
    const std::string val = argv[++i];
    long n = 0;
    // Stores the parsed number in n through the capture; n is left untouched when the text is
    // rejected.
    auto intArg = [&](long lo, long hi) {
      if (!parseInt(val, lo, hi, n)) return false;
      return true;
    };
    if (opt == "--listen") {
      const auto colon = val.rfind(':');
      const std::string portText = colon == std::string::npos ? val : val.substr(colon + 1);
      if (colon != std::string::npos) cfg.host = val.substr(0, colon);
      // A port outside 0..65535 or with trailing text fails here even though the host part has
      // already been stored; the run ends with exit 2 either way.
      if (!parseInt(portText, 0, 65535, n)) return usageError("bad --listen " + val);
      cfg.port = uint16_t(n);
    } else if (opt == "--user") {
      cfg.user = val;
    } else if (opt == "--pass") {
      cfg.pass = val;
    } else if (opt == "--name") {
      cfg.name = val;
    } else if (opt == "--guid") {
      if (!Guid::parse(val, cfg.guid)) return usageError("bad --guid " + val);
    } else if (opt == "--devices") {
      // The four count limits match those in the help text, and 0 is accepted for each of them.
      if (!intArg(0, 4000)) return usageError("bad --devices " + val);
      cfg.devices = int(n);
    } else if (opt == "--channels") {
      if (!intArg(0, 256)) return usageError("bad --channels " + val);
      cfg.channels = int(n);
    } else if (opt == "--alarm-hosts") {
      if (!intArg(0, 256)) return usageError("bad --alarm-hosts " + val);
      cfg.alarmHosts = int(n);
    } else if (opt == "--inputs") {
      if (!intArg(0, 256)) return usageError("bad --inputs " + val);
      cfg.inputs = int(n);
    } else if (opt == "--outputs") {
      if (!intArg(0, 256)) return usageError("bad --outputs " + val);
      cfg.outputs = int(n);
    } else if (opt == "--cells") {
      if (val == "off")
        cfg.cells = 0;
      else if (val == "nvs")
        cfg.cells = 1;
      else if (val == "device")
        cfg.cells = 2;
      else
        return usageError("bad --cells " + val);
    } else if (opt == "--layout") {
      if (val != "current" && val != "old") return usageError("bad --layout " + val);
      cfg.oldLayout = val == "old";
    } else if (opt == "--video") {
      cfg.video = val;
    } else if (opt == "--sub-video") {
      cfg.subVideo = val;
    } else if (opt == "--h265") {
      std::string why;
      if (!parseChannelList(val, cfg.h265Channels, why)) return usageError("bad --h265: " + why);
    } else if (opt == "--h265-video") {
      cfg.h265Video = val;
    } else if (opt == "--fps") {
      // std::stod failures map to -1 so the one range test rejects them too; writing the test as
      // !(in range) also rejects NaN, for which both comparisons are false. std::stod ignores
      // trailing text, so "25x" is taken as 25.
      try {
        cfg.fps = std::stod(val);
      } catch (...) {
        cfg.fps = -1;
      }
      if (!(cfg.fps > 0 && cfg.fps <= 240)) return usageError("bad --fps " + val);
    } else if (opt == "--record-seconds") {
      // A record window is 1 s up to one day (86400 s) long.
      if (!intArg(1, 86400)) return usageError("bad --record-seconds " + val);
      cfg.records.recordSeconds = int(n);
    } else if (opt == "--max-files") {
      if (!intArg(0, 100000)) return usageError("bad --max-files " + val);
      cfg.records.maxFiles = size_t(n);
    } else if (opt == "--node-kind") {
      if (!intArg(0, 255)) return usageError("bad --node-kind " + val);
      cfg.nodeKind = int(n);
    } else if (opt == "--tree-truncate") {
      if (!intArg(0, 1L << 30)) return usageError("bad --tree-truncate " + val);
      cfg.treeTruncate = n;
    } else if (opt == "--tree-claim") {
      if (!intArg(0, 0x7FFF)) return usageError("bad --tree-claim " + val);
      cfg.treeClaim = n;
    } else if (opt == "--tree-pad") {
      if (!intArg(0, 64L << 20)) return usageError("bad --tree-pad " + val);
      cfg.treePad = size_t(n);
    } else if (opt == "--silent") {
      if (val != "all" && val != "after-login" && val != "video") return usageError("bad --silent " + val);
      cfg.silent = val;
    } else if (opt == "--close-video-after") {
      if (!intArg(0, 1L << 30)) return usageError("bad --close-video-after " + val);
      cfg.closeVideoAfter = n;
    } else if (opt == "--reply-delay") {
      if (!intArg(0, 600000)) return usageError("bad --reply-delay " + val);
      cfg.replyDelayMs = int(n);
    } else if (opt == "--report-every") {
      // At least 1 second, so the report period is never zero.
      if (!intArg(1, 86400)) return usageError("bad --report-every " + val);
      cfg.reportEvery = int(n);
    } else if (opt == "--maker") {
      cfg.maker = val;
    } else if (opt == "--model") {
      cfg.model = val;
    } else if (opt == "--firmware") {
      cfg.firmware = val;
    } else if (opt == "--presets") {
      if (!intArg(0, 1000)) return usageError("bad --presets " + val);
      cfg.presets = int(n);
    } else if (opt == "--regions") {
      regions = val;
    } else {
      return usageError("unknown option " + opt);
    }
  }

  // Parsing waits for the final GUID; a valid region list then forces cells to 1 (one catalog for
  // the server), even over an explicit --cells off or --cells device.
  if (!regions.empty()) {
    std::string why;
    if (!parseRegions(regions, cfg.guid, cfg.cellTree, why)) return usageError("bad --regions: " + why);
    cfg.cells = 1;
  }

  // SIGINT/SIGTERM are taken by sigwait below; every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // The mask is set before any thread exists so every thread inherits it and the signals can only
  // be taken by sigwait at the end; a thread left unblocked could receive SIGINT with its default
  // action and end the process without sim.stop().
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Ignoring SIGPIPE makes a write to a peer that already closed return an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  NvsSim sim(cfg);
  std::string err;
  // Short-circuit order: the video is loaded before listening, so a bad video never opens the
  // socket; err carries the message of whichever step failed.
  if (!sim.loadVideo(err) || !sim.listen(err)) {
    std::fprintf(stderr, "dozivo-nvs-sim: %s\n", err.c_str());
    return 1;
  }
  // The host is the one given on the command line, while sim.port() returns the bound port, so
  // --listen with port 0 prints the port actually chosen.
  const std::string where = cfg.host + ":" + std::to_string(sim.port());
  std::printf("listening %s\n", where.c_str());
  // stdout is block-buffered when it is a pipe; flushing lets a parent process read the listening
  // line at once.
  std::fflush(stdout);
  simLog("listening " + where);
  sim.start();

  // Operator commands; the thread is left behind at exit (it may sit in a read).
  std::thread([&sim] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // A false return, such as for quit, raises SIGTERM at this process so the shutdown below
      // runs on the main thread; end of stdin only ends this loop and the simulator keeps running.
      if (!sim.command(line)) {
        kill(getpid(), SIGTERM);
        return;
      }
    }
  }).detach();

  int sig = 0;
  // Blocks until SIGINT or SIGTERM is pending; sig receives which one, but the shutdown is the
  // same for both.
  sigwait(&sigs, &sig);
  simLog("exiting");
  sim.stop();
  // std::_Exit neither flushes stdio nor runs destructors, so stderr is flushed by hand first and
  // sim.stop() does the orderly part.
  std::fflush(stderr);
  std::_Exit(0);  // the stdin thread may still be blocked in a read
}
