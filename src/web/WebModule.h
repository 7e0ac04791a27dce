// The web module as the process lists it: the console (HTTP + WebSocket on
// ConsolePort) from the first stage, the viewing page on the settings row's
// web port from the second. It offers the console's wake-up to the other
// modules and finds the pages' providers among the ports: the process
// (tProcessPort), the node edits' host (tNodeAdminHost), the SIP-id table,
// the SIP, linkage and TV-wall views (each null when not in this build).
#pragma once

#include <memory>

#include "ports/ConsoleWake.h"
#include "ports/Module.h"
#include "web/WebConfig.h"

class tConsoleUsers;
class tNodeAdminPortOf;
class tRecordSearchPortOf;
class tPtzPortOf;

namespace dozivo {
namespace web {
class tWebServer;
}  // namespace web

class tWebModule final : public tModule, public ports::tConsoleWake {
 public:
  tWebModule();
  ~tWebModule() override;

  // The module's block of Dozivo.ini.
  static tConfigBlockKind configBlock() { return ::configBlock<tWebConfig>(); }

  void registerIn(tModuleContext& r) override;
  // ports::tConsoleWake: the server exists from the "web console" service
  // until its release step.
  void wake() override;

 private:
  void startConsole();
  void stopConsole();
  void startViewPage();

  tProcess* fprocess = nullptr;
  tPortDirectory* fports = nullptr;
  // The server's subscription to rights changes (-1: none); ended before it stops.
  int32_t frightsSub = -1;
  std::unique_ptr<tConsoleUsers> fusers;
  std::unique_ptr<tNodeAdminPortOf> fnodes;
  std::unique_ptr<tRecordSearchPortOf> frecords;
  std::unique_ptr<tPtzPortOf> fptz;
  std::unique_ptr<web::tWebServer> fweb;
};

}  // namespace dozivo
