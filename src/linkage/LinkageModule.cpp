/*
 * Plugs the linkage control server into the process: registerIn offers the console status port and
 * a connection metric that both read the live-server pointer, claims the search slot at Init,
 * starts the server in the second stage and registers two stop steps. start builds the listen
 * setup from the linkage config, the devices, the local RTSP address and the optional wall
 * control. It publishes the server only once it listens, so a reader sees either null or a started
 * server.
 */
#include "linkage/LinkageModule.h"

#include <cstdlib>

#include "core/AppBase.h"
#include "core/Metric.h"
#include "core/VDHelpers.h"
#include "devices/DeviceMan.h"
#include "linkage/LinkageConfig.h"
#include "linkage/LinkageDeviceLink.h"
#include "linkage/LinkageDevices.h"
#include "linkage/LinkageStatus.h"
#include "linkage/ListenServer.h"
#include "net/IOCPSvr.h"
#include "ports/WallControl.h"

namespace dozivo {

tLinkageModule::tLinkageModule() = default;
tLinkageModule::~tLinkageModule() = default;

void tLinkageModule::registerIn(tModuleContext& r) {
  fprocess = &r.process;
  fports = &r.ports;
  // The view keeps a reference to flive, so it always reads the current server; the idle seconds
  // are taken from the config once, here.
  fstatus =
      std::make_unique<linkage::tLinkageStatusView>(flive, r.process.config().get<tLinkageConfig>().LinkageIdleSeconds);
  r.ports.offer<ports::tLinkageStatusPort>(fstatus.get());
  r.metrics.push_back([this] {
    tListenerReading l{"linkage"};
    // With no running server the reading keeps its zero counts.
    if (auto s = flive.load()) {
      const auto st = s->status();
      l.connections = double(st.connections);
      l.refused = double(st.capped);
    }
    return listenerMetrics({l});
  });
  r.services.add(
      {"linkage searches", tStage::Init, [this] { fsearchTag = linkage::claimSearches(fprocess->devices()); }, {}});
  // It stops before the TV wall it drives (step 2, rank 0) and is freed in
  // its own step, before the device manager.
  r.services.add({"linkage server",
                  tStage::Second,
                  [this] { start(); },
                  {{kStopUpstream, 0,
                    [this] {
                      if (auto l = flive.load()) l->stop();
                    }},
                   {kStopLinkage, 1, [this] {
                      logInfo("gListenServer.Free");
                      // Dropping the subscription first ends the camera-state notices to the
                      // server; clearing flive then lets the last reader's copy free it.
                      fstates = {};
                      flive.store(nullptr);
                    }}}});
}

void tLinkageModule::start() {
  const tLinkageConfig& lc = fprocess->config().get<tLinkageConfig>();
  if (lc.ListenPort == 0) {
    logInfo("linkage server: ListenPort = 0, not started");
    return;
  }
  linkage::tListenSetup s;
  s.port = uint16_t(lc.ListenPort);
  s.bind = lc.LinkageBind;
  s.allow = lc.LinkageAllow;
  s.idleSeconds = lc.LinkageIdleSeconds;
  s.messageSeconds = lc.LinkageMessageSeconds;
  s.msIp = lc.MSIP;
  // An empty MSPort gives 0, which leaves the server without a notice sender.
  s.msPort = lc.MSPort.empty() ? 0 : uint16_t(std::atoi(lc.MSPort.c_str()));
  linkage::tLinkageHost& h = s.host;
  linkage::bindDevices(h, fprocess->devices());
  h.rtspHost = fprocess->localAddress();
  h.rtspPort = fprocess->settingsRow().frtspport;
  h.amsIpMap = lc.AMSIPMap;
  h.amsPortMap = lc.AMSPortMap;
  h.now = [] { return nowDateTime(); };
  h.wall = fports->find<ports::tWallControl>();
  // Without a wall control the cell pixel sizes keep their defaults.
  if (h.wall) {
    h.pixX = h.wall->cellPixelsX();
    h.pixY = h.wall->cellPixelsY();
  }
  auto server = std::make_shared<linkage::tListenServer>(fprocess->worker().context(), std::move(s));
  // A server that fails to listen is dropped here, and flive stays null.
  if (!server->start()) return;
  server->factive = true;
  fstates = linkage::subscribeChannelStates(fprocess->devices(), server);
  flive.store(std::move(server));
}

}  // namespace dozivo
