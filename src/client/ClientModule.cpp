#include "client/ClientModule.h"

#include <chrono>
#include <cstring>

#include "client/NetServer.h"
#include "core/AppBase.h"
#include "core/ClientDb.h"
#include "core/Metric.h"
#include "core/UserMan.h"
#include "devices/DeviceMan.h"
#include "net/IOCPSvr.h"
#include "ports/RtspConfig.h"

namespace dozivo {

tClientModule::tClientModule() = default;
tClientModule::~tClientModule() = default;

void tClientModule::registerIn(tModuleContext& r) {
  fprocess = &r.process;
  fports = &r.ports;
  r.ports.offer<ports::tStations>(this);
  r.ports.offer<ports::tRtspListenerControl>(this);
  r.ports.offer<ports::tLoginBackoffPort>(this);
  r.metrics.push_back([this] {
    std::vector<tListenerReading> l{{"client"}, {"rtsp-replay"}, {"rtsp-live"}};
    std::lock_guard g(fserverMu);
    if (fserver && fserver->IOCPSvr()) {
      const auto n = fserver->IOCPSvr()->connectionCount();
      l[0] = {"client", double(n.main), double(fserver->IOCPSvr()->refusedMain())};
      l[1] = {"rtsp-replay", double(n.rtsp), double(fserver->IOCPSvr()->refusedRtsp())};
    }
    if (fserver && fserver->IOCPSvrTCP())
      l[2] = {"rtsp-live", double(fserver->IOCPSvrTCP()->connectionCount().rtsp),
              double(fserver->IOCPSvrTCP()->refusedRtsp())};
    return listenerMetrics(l);
  });
  r.services.add({"client service",
                  tStage::Start,
                  [this] { create(); },
                  {{kStopUpstream, 1,
                    [this] {
                      if (tuser* u = fprocess->users()) u->unsubscribeRights(std::exchange(frightsSub, -1));
                      if (fserver) fserver->stop();
                    }},
                   {kStopRelease, 3, [this] {
                      logInfo("gNetServer.Free");
                      std::unique_ptr<tNetServer> gone;
                      {
                        std::lock_guard g(fserverMu);  // /metrics reads it
                        gone = std::move(fserver);
                      }
                      gone.reset();
                    }}}});
  r.services.add({"client listener",
                  tStage::Second,
                  [this] {
                    fserver->start();
                    fserver->factive = true;
                  },
                  {}});
}

void tClientModule::quiesce() {
  if (fserver) fserver->factive = false;
}

bool tClientModule::mayReadSecrets(tIOHandle conn) {
  return fserver && fserver->mayReadSecrets(conn);
}

// The device layer's broadcasts may come before the service exists and
// after its release step: nothing is sent then.
void tClientModule::broadcast(const uint8_t* data, size_t n) {
  if (fserver) fserver->MuilSendData(data, n);
}

bool tClientModule::openRtspTcp() {
  if (!fserver || !fserver->IOCPSvrTCP()) return false;
  fserver->IOCPSvrTCP()->frtspenable = 1;
  return fserver->rtspstart();
}

namespace {
// The clock of the client port's own back-off calls.
int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// Before the service exists and after its release nothing is counted.
ports::tLoginBackoffPort::tVerdict tClientModule::admitLogin(const std::string& peer, const std::string& user) {
  std::lock_guard g(fserverMu);
  if (!fserver) return {};
  const auto v = fserver->backoff().admit(peer, user, steadyMs());
  return {v.refuse, v.episodeStarted, v.failures};
}

void tClientModule::loginResult(const std::string& peer, const std::string& user, bool ok) {
  std::lock_guard g(fserverMu);
  if (fserver) fserver->backoff().result(peer, user, ok, steadyMs());
}

// Created with the services, listening only from the second start-up stage on.
void tClientModule::create() {
  tProcess& p = *fprocess;
  const tConfig& cfg = p.config();
  const tRtspConfig& rc = cfg.get<tRtspConfig>();
  const tclientinfo& row = p.settingsRow();
  tNetServerConfig c;
  c.port = row.fserverport;
  c.rtspPort = row.frtspport;
  c.rtspEnable = row.frtspenable;
  c.rtspTcpPort = uint32_t(rc.RtspTcpPort);
  c.ini = cfg.get<tClientConfig>();
  c.rtspLimits.bindIp = rc.RtspTcpBindIP;
  c.rtspLimits.maxPerAddress = uint32_t(rc.RtspMaxPerAddress);
  c.rtspLimits.maxRtspConnections = uint32_t(rc.RtspMaxConnections);
  c.rtspLimits.requestTimeoutSec = uint32_t(rc.RtspRequestTimeout);
  c.mapDir = p.rundir() + "DozivoToPu";
  tNetServerHooks h;
  tuser* users = p.users();
  h.checkLogin = [users](std::string_view u, std::string_view pass) -> std::optional<tLoginCheck> {
    char buf[cnRightsLen];
    tLoginCheck r;
    const int32_t g = users ? users->RemoteLogin(u, pass, buf, &r.user) : -1;
    if (g < 0) return std::nullopt;
    r.group = g;
    std::memcpy(r.right.data(), buf, r.right.size());
    return r;
  };
  h.userRights = [users](int32_t user) -> std::optional<tLoginCheck> {
    char buf[cnRightsLen];
    tLoginCheck r;
    r.group = users ? users->userRights(user, buf) : -1;
    if (r.group < 0) return std::nullopt;
    r.user = user;
    std::memcpy(r.right.data(), buf, r.right.size());
    return r;
  };
  h.nvsInfo = [&p] { return p.self(); };
  h.notify = [&p](std::string text) { p.notify(std::move(text)); };
  tClientDb* db = &p.db();
  h.getmaps = [db] {
    std::vector<std::string> names;
    db->maps().getmaps(names);
    return names;
  };
  tDeviceMan* devices = &p.devices();
  h.dealcallcmddata = [devices](const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len,
                                tIOHandle conn) { devices->dealcallcmddata(cmd, data, offset, len, conn.value); };
  h.getnatinfoWEB = [devices](const tRemoteCtrl& cmd) { return devices->getnatinfoWEB(cmd); };
  auto server = std::make_unique<tNetServer>(p.worker(), std::move(c), std::move(h));
  {
    std::lock_guard g(fserverMu);
    fserver = std::move(server);
  }
  // A save in the user manager reaches the stations' logins and their views.
  if (users)
    frightsSub = users->subscribeRights([svc = fserver.get()](const tRightsChange& change) {
      std::vector<int32_t> ids;
      for (const auto& u : change.users) ids.push_back(u.id);
      svc->rightsChanged(std::move(ids));
    });
  // Each RTSP connection gets its handler from the RTSP module.
  if (auto* rtsp = fports->find<ports::tRtspHandlers>()) rtsp->attach(fserver->IOCPSvrTCP(), fserver->IOCPSvr());
}

}  // namespace dozivo
