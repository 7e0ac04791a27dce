// Program entry of the dozivo server.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/App.h"
#include "app/Instance.h"
#include "app/Notify.h"
#include "app/Restart.h"
#include "console/ConsoleModel.h"
#include "core/Config.h"
#include "core/Ini.h"
#include "core/LogRecord.h"
#include "core/MessageLoop.h"
#include "core/VDHelpers.h"
#include "net/IOCPSvr.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "Usage: dozivo [--dir DIR] [--config FILE]\n"
               "Central forwarding server for video-surveillance networks.\n\n"
               "  --dir DIR        run directory (Dozivo.ini, DozivoDb.dat, DozivoLog.txt);\n"
               "                   default: the directory of the executable\n"
               "  --config FILE    read the settings from FILE instead of DIR/Dozivo.ini\n"
               "                   (a package keeps it in /etc/dozivo/Dozivo.ini)\n"
               "  --print-config   print the effective configuration (Dozivo.ini with every\n"
               "                   default filled in, passwords masked) and exit\n"
               "  --help           show this help and exit\n"
               "  --version        show the version and exit\n\n"
               "Stop the server with Ctrl-C or SIGTERM. Under a service manager that sets\n"
               "NOTIFY_SOCKET the server says READY=1 once its first start-up stage is done\n"
               "(console and downstream connections up) and STOPPING=1 when it begins to stop\n"
               "(RELOADING=1 when the console's restart stops it to start it again in place).\n");
}

// Directory of the running executable with a trailing slash, or "./" when /proc/self/exe cannot be
// read.
std::string exeDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "./";
  return p.parent_path().string() + "/";
}

}  // namespace

// Exit codes: 0 normal stop, 1 another instance holds the lock, 2 bad arguments or configuration,
// 3 start-up failed, 4 the restart exec failed.
int main(int argc, char** argv) {
  std::string dir;
  std::string configFile;
  bool printOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "--version" || a == "-V") {
      std::printf("dozivo %s\n", DOZIVO_VERSION);
      return 0;
    }
    if (a == "--print-config") {
      printOnly = true;
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a.rfind("--dir=", 0) == 0) {
      dir = a.substr(6);
    } else if (a == "--config" && i + 1 < argc) {
      configFile = argv[++i];
    } else if (a.rfind("--config=", 0) == 0) {
      configFile = a.substr(9);
    } else {
      std::fprintf(stderr, "dozivo: unknown argument '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (dir.empty()) {
    dir = exeDir();
  } else {
    std::error_code ec;
    // Errors of create_directories are ignored; a directory that cannot be made shows up as a
    // failed lock, which gives exit 1.
    std::filesystem::create_directories(dir, ec);
    dir = std::filesystem::absolute(dir, ec).string();
  }
  // The trailing slash matters because the lock path and Dozivo.ini are built by plain
  // concatenation with dir.
  if (dir.back() != '/') dir += '/';

  // Signals are taken by this thread with sigwait; every thread created
  // from here on inherits the blocked mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // The signals are blocked before any thread exists, so no other thread takes them and sigwait
  // below receives them.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writes to a closed socket then fail with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  tIniFile ini;
  if (configFile.empty()) {
    configFile = dir + "Dozivo.ini";
  } else if (!std::filesystem::exists(configFile)) {
    // A named file that is not there is a mistake, not "all defaults".
    std::fprintf(stderr, "dozivo: --config %s: no such file\n", configFile.c_str());
    return 2;
  }
  // --print-config needs only the ini, so it runs before the lock and works beside a running
  // instance.
  ini.load(configFile);
  if (printOnly) {
    try {
      std::fputs(printConfig(readConfig(ini, configSchema()), configSchema()).c_str(), stdout);
      return 0;
    } catch (const tIniError& e) {
      std::fprintf(stderr, "dozivo: %s\n", e.what());
      return 2;
    }
  }
  const std::string name = readInstanceName(ini);
  // Left by the image before this one when the console restarted it.
  std::string handover = takeHandoverFromEnv();

  tInstanceLock lock;
  if (!lock.acquire(dir, name)) {
    std::fprintf(stderr, "程序已经运行\n");
    return 1;
  }

  tConfig cfg;
  try {
    // The full configuration is checked only after the lock, so a second instance reports that one
    // is already running rather than a config error.
    cfg = readConfig(ini, configSchema());
  } catch (const tIniError& e) {
    std::fprintf(stderr, "dozivo: %s\n", e.what());
    return 2;
  }

  tMessageLoop loop;
  tConsoleModel console;
  console.attach(loop);
  // The loop starts before the app is created with it, and is stopped only after the app's scope
  // has ended.
  loop.start();

  int rc = 0;
  bool again = false;
  std::string next;  // handed to the next image when restarting
  {
    tApp app;
    app.setConfigFile(configFile);
    app.setHandover(std::move(handover));
    app.Create(dir, std::move(cfg), &loop, &console);
    app.AddLogText(std::string("程序启动 dozivo ") + DOZIVO_VERSION + " [" + name + "] " + dir, true);
    // Every connection is a descriptor: take what the hard limit allows.
    app.AddLogText("open descriptors allowed: " + std::to_string(raiseDescriptorLimit()));
    try {
      app.init();
      app.start();
      app.AddLog(18, -1);  // erproSueced
      notifyServiceManager("READY=1\nSTATUS=first start-up stage done");
    } catch (const std::exception& e) {
      app.AddLogText(std::string("start-up failed: ") + e.what(), true, tLogLevel::Error);
      std::fprintf(stderr, "dozivo: start-up failed: %s\n", e.what());
      rc = 3;
    }

    if (rc == 0) {
      int sig = 0;
      // Blocks until SIGINT or SIGTERM arrives; restartRequested then tells a console restart
      // apart from a plain stop.
      sigwait(&sigs, &sig);
      again = app.restartRequested();
      // A restart keeps the process (and its id): the service manager is
      // told it reloads, and the new image says READY=1 again.
      notifyServiceManager(again ? monotonicReloading() : std::string("STOPPING=1"));
      app.AddLogText(std::string(again ? "restart command (" : "exit command (") + strsignal(sig) + ")", true);
      app.addsyslog(app.getLocalGuid(), 0 /*lgdvServer*/, 0, 0, 2 /*lgtyCtrl*/);
    }
    // The orderly stop comes first, and the hand-over is asked for only after it.
    app.Destroy();
    if (again) next = app.nextHandover();
  }
  loop.stop();
  if (again) {
    // The lock is given up before the exec, because the new image acquires it again under the same
    // name.
    lock.release();
    execSelf(argv, next);
    // execSelf returns only when the exec failed, and it keeps errno for this message.
    std::fprintf(stderr, "dozivo: restart failed: cannot run /proc/self/exe again: %s\n", std::strerror(errno));
    return 4;
  }
  return rc;
}
