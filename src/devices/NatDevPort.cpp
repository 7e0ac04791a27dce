#include "devices/NatDevPort.h"

#include <cstring>
#include <string>

#include "core/Gbk.h"
#include "core/LogText.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "devices/DeviceMan.h"
#include "devices/LiveIO.h"
#include "devices/NatNvs.h"

tNatDevPort::tNatDevPort(tNatNvsDev* dev) : tVdNodebase(ndNatDevPort, dev) {}

tNatDevPort::~tNatDevPort() {
  stopLive();
}

tNatNvsDev* tNatDevPort::device() const {
  return static_cast<tNatNvsDev*>(fowner);
}

std::string tNatDevPort::vdid() const {
  const tNatNvsDev* dev = device();
  return dev ? makeVDID(dev->guid(), getRDNatDevPort().fport) : std::string();
}

std::string tNatDevPort::logName(std::string_view id) const {
  const tRDNatDevPort d = getRDNatDevPort();
  std::string idText = id.empty() ? vdid() : logEscape(id, 48);
  const std::string name = fieldText(d.fDevName, sizeof d.fDevName);
  if (name.empty()) return idText;
  return logEscape(gbkToUtf8(name), 64) + " (" + idText + ")";
}

tRDNatDevPort tNatDevPort::getRDNatDevPort() const {
  std::lock_guard g(fdescLock);
  return fRDNatDevPort;
}

void tNatDevPort::setRDNatDevPort(const tRDNatDevPort& d) {
  {
    std::lock_guard g(fdescLock);
    fRDNatDevPort = d;
  }
  std::shared_ptr<tLiveStream> m, sub;
  {
    std::lock_guard g(fliveLock);
    m = fmain;
    sub = fsub;
  }
  if (m) m->setDevPort(d.fport);
  if (sub) sub->setDevPort(d.fport);
}

void tNatDevPort::setdevenable(uint8_t state) {
  std::lock_guard g(fdescLock);
  fLostChanged = fRDNatDevPort.flost != state;
  fRDNatDevPort.flost = state;
}

bool tNatDevPort::LostChanged() const {
  std::lock_guard g(fdescLock);
  return fLostChanged;
}

void tNatDevPort::setdevname(std::string_view gbk) {
  std::lock_guard g(fdescLock);
  if (gbk.empty()) {
    const std::string def = "camera " + std::to_string(int64_t(fRDNatDevPort.fport) + 1);
    setFieldText(fRDNatDevPort.fDevName, def);
  } else {
    setFieldText(fRDNatDevPort.fDevName, gbk);
  }
}

void tNatDevPort::setflags(uint8_t subtype, uint8_t value) {
  std::lock_guard g(fdescLock);
  switch (subtype) {
    case DVM_RemoteCap:
    case DVM_RemoteCapstop:
      fRDNatDevPort.fcapture = value;
      break;
    case DVM_RemoteMotion:
    case DVM_RemoteMotionstop:
    case DVM_RemoteMotionAlarm:
    case DVM_RemoteMotionAlarmStop:
      fRDNatDevPort.fmotion = value;
      break;
    case DVM_RemoteBlind:
    case DVM_RemoteBlindstop:
    case DVM_RemoteBlindAlarm:
    case DVM_RemoteBlindAlarmStop:
      fRDNatDevPort.fBlind = value;
      break;
    default:
      break;
  }
}

void tNatDevPort::setimageparam(const tVdimageParam& p) {
  std::lock_guard g(fdescLock);
  fRDNatDevPort.fVdimageParam = p;
}

// ---------------------------------------------------------------------------
// Live video

std::shared_ptr<tLiveStream> tNatDevPort::liveStream(uint8_t channeltype) const {
  std::lock_guard g(fliveLock);
  return channeltype == 0 ? fmain : fsub;
}

std::shared_ptr<tLiveStream> tNatDevPort::stream(uint8_t channeltype) {
  std::lock_guard g(fliveLock);
  auto& s = channeltype == 0 ? fmain : fsub;
  if (!s) {
    tLiveStreamOptions o;
    o.channeltype = channeltype;
    tDeviceMan* man = deviceMan();
    if (man) {
      const tDevEnv& e = man->env();
      o.threadMode = e.config.MuiThreadSend == 1 && e.runTask;
      o.post = e.runTask;
      o.now = e.now;
      o.stallMs = int64_t(e.config.ViewerStallSeconds) * 1000;
      o.nowMs = e.nowMs;
      o.gopCacheBytes = size_t(e.config.GopCacheBytes);
      o.gopCacheFramed = e.config.GopCacheFramed == 1;
    }
    if (!o.now) o.now = [] { return nowDateTime(); };
    std::weak_ptr<tNatDevPort> wp = std::static_pointer_cast<tNatDevPort>(shared_from_this());
    o.name = [wp] {
      auto p = wp.lock();
      return p ? p->logName() : std::string();
    };
    s = std::make_shared<tLiveStream>(o, [wp, channeltype](uint64_t gen) -> std::shared_ptr<tLiveUpstream> {
      auto p = wp.lock();
      return p ? p->startPreviewM(channeltype, gen) : nullptr;
    });
    s->setDevPort(getRDNatDevPort().fport);
  }
  return s;
}

bool tNatDevPort::NatDeviceAddClientres(const tRemoteCtrl& cmd, tConnRef viewer) {
  auto io = tIOHandle{viewer}.lock();
  if (!io) return false;
  return NatDeviceAddClientres(cmd, std::make_shared<tIOViewerConn>(io));
}

bool tNatDevPort::NatDeviceAddClientres(const tRemoteCtrl& cmd, std::shared_ptr<tLiveViewerConn> viewer) {
  if (!viewer || cmd.fdata > 1) return false;
  auto s = stream(cmd.fdata);
  s->attach(std::move(viewer), getRDNatDevPort().fport, device());
  return true;
}

// startPreviewM: a kind-0 connection to the top-level node from the pool.
std::shared_ptr<tLiveUpstream> tNatDevPort::startPreviewM(uint8_t channeltype, uint64_t gen) {
  tNatNvsNodebase* top = findtopParent();
  if (top && top->opensOwnLive()) return top->openOwnLive(*this, channeltype, gen);
  tDeviceMan* man = deviceMan();
  if (!top || !man || !man->env().pool) return nullptr;
  std::weak_ptr<tNatDevPort> wp = std::static_pointer_cast<tNatDevPort>(shared_from_this());
  auto onConnected = [wp, channeltype](tIOClientBase& io) {
    if (auto p = wp.lock()) p->ClientConnected(io, channeltype);
  };
  tIOClientBase::tDealNatdata onFrame = [wp, channeltype, gen](const uint8_t* d, int32_t off, int32_t len, tIOHandle) {
    auto p = wp.lock();
    if (!p) return;
    if (channeltype == 0)
      p->DealVedioDataM(gen, d, off, len);
    else
      p->DealVedioDataMSub(gen, d, off, len);
  };
  return tPoolUpstream::open(*man->env().pool, fieldText(top->fNatLogin.sip), int32_t(top->fNatLogin.port),
                             std::move(onConnected), std::move(onFrame));
}

void tNatDevPort::ClientConnected(tIOClientBase& io, uint8_t channeltype) {
  tNatNvsNodebase* top = findtopParent();
  tNatNvsDev* dev = device();
  auto s = liveStream(channeltype);
  if (!top || !dev || !s) return;
  // fDevguid names the device's own session: below a cascaded server the
  // lower server finds the device through it.
  tNatNvs* nvs = dev->nvs();
  const tRemoteCtrl req = makeLiveRequest(nvs ? nvs->guid() : top->guid(), dev->guid(), s->devPort(), channeltype);
  uint8_t buf[tRemoteCtrl::kSize];
  wireEncode(req, buf);
  io.postsend(buf, sizeof buf);
}

void tNatDevPort::DealVedioDataM(uint64_t gen, const uint8_t* data, int32_t offset, int32_t len) {
  if (auto s = liveStream(0)) s->DealVedioData(gen, data, offset, len);
}

void tNatDevPort::DealVedioDataMSub(uint64_t gen, const uint8_t* data, int32_t offset, int32_t len) {
  if (auto s = liveStream(1)) s->DealVedioData(gen, data, offset, len);
}

void tNatDevPort::stopLive() {
  std::shared_ptr<tLiveStream> m, sub;
  {
    std::lock_guard g(fliveLock);
    m = fmain;
    sub = fsub;
  }
  if (m) m->shutdown();
  if (sub) sub->shutdown();
}

double tNatDevPort::LastRealdatatime() const {
  auto s = liveStream(0);
  return s ? s->lastRealdatatime() : 0;
}
