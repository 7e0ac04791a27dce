#include "rtsp/RtspModule.h"

#include <sys/resource.h>

#include "core/AppBase.h"
#include "core/UserMan.h"
#include "net/IOCPSvr.h"
#include "ports/LoginBackoffPort.h"
#include "ports/Platforms.h"
#include "ports/RtspConfig.h"
#include "rtsp/RtspAuth.h"
#include "rtsp/RtspTcpAttachment.h"

namespace dozivo {

namespace {
// Descriptors the rest of the process keeps open (upstreams, other
// listeners, database, log), beside the RTSP connections and sessions.
constexpr uint64_t kDescriptorsBesideRtsp = 1024;
}  // namespace

void tRtspModule::registerIn(tModuleContext& r) {
  fprocess = &r.process;
  fports = &r.ports;
  r.ports.offer<ports::tRtspHandlers>(this);
  r.services.add({"RTSP over TCP", tStage::Second, [this] { open(); }, {}});
}

// RtspAuth = 1: one gate for both servers (one nonce key, one log of users
// without credentials), counting failures in the client port's back-off.
std::shared_ptr<tRtspAuth> tRtspModule::makeAuth() {
  const tRtspConfig& rc = fprocess->config().get<tRtspConfig>();
  if (rc.RtspAuth == 0) return nullptr;
  tRtspAuthConfig cfg;
  cfg.required = true;
  std::vector<std::string> bad;
  cfg.exempt = tIpRanges::parse(rc.RtspAuthExempt, &bad);
  for (const auto& b : bad)
    fprocess->notify("Dozivo.ini: RtspAuthExempt entry \"" + b + "\" is not an address or CIDR; it exempts nobody");
  tProcess* p = fprocess;
  auto lookup = [p](std::string_view name) -> std::optional<tDigestUser> {
    tuser* users = p->users();
    return users ? users->digestUser(name) : std::nullopt;
  };
  tRtspBackoff backoff;
  if (auto* gate = fports->find<ports::tLoginBackoffPort>()) {
    backoff.admit = [gate](const std::string& peer, const std::string& user) {
      const auto v = gate->admitLogin(peer, user);
      return tRtspBackoff::tVerdict{v.refuse, v.episodeStarted, v.failures};
    };
    backoff.result = [gate](const std::string& peer, const std::string& user, bool ok) {
      gate->loginResult(peer, user, ok);
    };
  }
  logInfo("RTSP authentication required (RtspAuth = 1), exempt: " +
          (rc.RtspAuthExempt.empty() ? std::string("nobody") : rc.RtspAuthExempt));
  return std::make_shared<tRtspAuth>(std::move(cfg), std::move(lookup), std::move(backoff));
}

void tRtspModule::attach(tIOCPSvrTCP* liveListener, tIOCPSvr* replayListener) {
  tProcess& p = *fprocess;
  const tRtspConfig& rc = p.config().get<tRtspConfig>();
  const std::string host = p.localAddress();
  const std::shared_ptr<tRtspAuth> auth = (liveListener || replayListener) ? makeAuth() : nullptr;
  // What the handlers of both listeners share.
  const auto envOf = [&](tIOCPSvr* listener, int udpPortBase) {
    tRtspLiveEnv env;
    env.listener = listener;
    env.pool = &p.pool();
    env.devices = &p.devices();
    env.hostAddress = [host] { return host; };  // NOLINT(performance-no-automatic-move): called again
    env.params.flocalportBase = udpPortBase;
    env.describeWaitMs = rc.RtspDescribeWaitMs;
    env.params.auth = auth;
    return env;
  };
  flive = liveListener;
  // Every RTSP-over-TCP connection gets its handler: live channels by VDID
  // or SIP id, interleaved or over UDP from the pool.
  if (liveListener) {
    // Slots are the UDP sessions' local ports: interleaved players hold none.
    liveListener->setPortSlotCount(size_t(rc.RtspTcpSlots));
    liveListener->setSlotsOnDemand(true);
    // Players are told the same time-out the idle check applies.
    liveListener->setIdleSeconds(uint32_t(rc.RtspIdleSeconds));
    tRtspLiveEnv env = envOf(liveListener, rc.RtspUdpPortBase);
    env.params.fcheckChannels = true;
    env.params.fslotsOnDemand = true;
    env.params.fsessionTimeout = uint32_t(rc.RtspIdleSeconds);
    liveListener->setRtspFactory(tRtspTcpAttachment::factory(std::move(env)));
  }
  // The settings row's RTSP port (frtspport, when frtspenable): the replay
  // server, for recorded replays and live channels.
  if (replayListener) {
    // As on the live port, a slot is a UDP session's: interleaved players
    // and players that only ask (OPTIONS, DESCRIBE) hold none.
    replayListener->setSlotsOnDemand(true);
    tRtspLiveEnv env = envOf(replayListener, rc.RtspReplayUdpPortBase);
    env.params.fslotsOnDemand = true;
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
  // Every connection and UDP session costs descriptors: say so when the
  // process may not open that many (the listener then closes what it cannot
  // serve at accept, see tIOCPSvr).
  const tRtspConfig& rc = fprocess->config().get<tRtspConfig>();
  rlimit r{};
  const uint64_t want = uint64_t(rc.RtspMaxConnections) + 2 * uint64_t(rc.RtspTcpSlots) + kDescriptorsBesideRtsp;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY && uint64_t(r.rlim_cur) < want)
    logWarn("RtspMaxConnections = " + std::to_string(rc.RtspMaxConnections) + " with " +
            std::to_string(rc.RtspTcpSlots) + " UDP sessions needs about " + std::to_string(want) +
            " open descriptors; the process may open " + std::to_string(uint64_t(r.rlim_cur)) +
            " (raise LimitNOFILE): RTSP connections beyond that are closed at accept");
}

}  // namespace dozivo
