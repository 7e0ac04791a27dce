// The two listeners the client service owns that carry RTSP, and who
// serves them: the RTSP module hands each connection its handler; the
// client service opens the RTSP-over-TCP listener when asked.
#pragma once

class tIOCPSvr;
class tIOCPSvrTCP;

namespace dozivo::ports {

// Offered by the RTSP module. Called once by the client service when it has
// made its listeners (either may be null), before either accepts.
class tRtspHandlers {
 public:
  virtual ~tRtspHandlers() = default;
  virtual void attach(tIOCPSvrTCP* liveListener, tIOCPSvr* replayListener) = 0;
};

// Offered by the client service.
class tRtspListenerControl {
 public:
  virtual ~tRtspListenerControl() = default;
  // Opens the RTSP-over-TCP listener (RtspTcpPort); false when it cannot.
  virtual bool openRtspTcp() = 0;
};

}  // namespace dozivo::ports
