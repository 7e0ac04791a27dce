// RTSP as a module of the process: the handlers of the client service's two
// RTSP listeners (live channels on RtspTcpPort; replays and live channels on
// the settings row's RTSP port) and the opening of the live listener in the
// second start-up stage.
#pragma once

#include <memory>

#include "ports/Module.h"
#include "ports/RtspConfig.h"
#include "ports/RtspListeners.h"

class tRtspAuth;

namespace dozivo {

class tRtspModule final : public tModule, public ports::tRtspHandlers {
 public:
  // The module's block of Dozivo.ini.
  static tConfigBlockKind configBlock() { return ::configBlock<tRtspConfig>(); }

  void registerIn(tModuleContext& r) override;
  void attach(tIOCPSvrTCP* liveListener, tIOCPSvr* replayListener) override;

 private:
  void open();
  std::shared_ptr<tRtspAuth> makeAuth();

  tProcess* fprocess = nullptr;
  tPortDirectory* fports = nullptr;
  tIOCPSvrTCP* flive = nullptr;  // owned by the client service
};

}  // namespace dozivo
