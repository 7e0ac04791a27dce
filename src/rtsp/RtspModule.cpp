#include "rtsp/RtspModule.h"

#include "core/AppBase.h"
#include "net/IOCPSvr.h"
#include "ports/Platforms.h"
#include "ports/RtspConfig.h"
#include "rtsp/RtspTcpAttachment.h"

namespace dozivo {

void tRtspModule::registerIn(tModuleContext& r) {
  fprocess = &r.process;
  fports = &r.ports;
  r.ports.offer<ports::tRtspHandlers>(this);
  r.services.add({"RTSP over TCP", tStage::Second, [this] { open(); }, {}});
}

void tRtspModule::attach(tIOCPSvrTCP* liveListener, tIOCPSvr* replayListener) {
  tProcess& p = *fprocess;
  const tRtspConfig& rc = p.config().get<tRtspConfig>();
  const std::string host = p.localAddress();
  // What the handlers of both listeners share.
  const auto envOf = [&](tIOCPSvr* listener, int udpPortBase) {
    tRtspLiveEnv env;
    env.listener = listener;
    env.pool = &p.pool();
    env.devices = &p.devices();
    env.hostAddress = [host] { return host; };  // NOLINT(performance-no-automatic-move): called again
    env.params.flocalportBase = udpPortBase;
    return env;
  };
  flive = liveListener;
  // Every RTSP-over-TCP connection gets its handler: live channels by VDID
  // or SIP id, interleaved or over UDP from the pool.
  if (liveListener) {
    liveListener->setPortSlotCount(size_t(rc.RtspTcpSlots));
    // Players are told the same time-out the idle check applies.
    liveListener->setIdleSeconds(uint32_t(rc.RtspIdleSeconds));
    tRtspLiveEnv env = envOf(liveListener, rc.RtspUdpPortBase);
    env.params.fcheckChannels = true;
    env.params.fsessionTimeout = uint32_t(rc.RtspIdleSeconds);
    liveListener->setRtspFactory(tRtspTcpAttachment::factory(std::move(env)));
  }
  // The settings row's RTSP port (frtspport, when frtspenable): the replay
  // server, for recorded replays and live channels.
  if (replayListener) {
    tRtspLiveEnv env = envOf(replayListener, rc.RtspReplayUdpPortBase);
    env.params.fsessionTimeout = 0;  // no idle check on this port: players need no keep-alive
    env.replayServer = true;
    const ports::tPlatforms* platforms = fports->find<ports::tPlatforms>();
    env.sipCount = [platforms] { return platforms ? platforms->platformCount() : 0; };
    replayListener->setRtspFactory(tRtspTcpAttachment::factory(std::move(env)));
  }
}

// The RTSP-over-TCP listener opens with the decoder outputs; with
// RtspTcpAlways (the default) it opens in any case, since players expect it.
void tRtspModule::open() {
  if (!flive) return;
  if (!fprocess->config().get<tRtspConfig>().RtspTcpAlways) {
    logInfo("RTSP over TCP opens with the decoder outputs (RtspTcpAlways = 0): not opened");
    return;
  }
  if (auto* listeners = fports->find<ports::tRtspListenerControl>()) listeners->openRtspTcp();
}

}  // namespace dozivo
