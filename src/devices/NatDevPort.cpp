#include "devices/NatDevPort.h"

#include <cstring>
#include <string>

#include "devices/NatNvs.h"

tNatDevPort::tNatDevPort(tNatNvsDev* dev) : tVdNodebase(ndNatDevPort, dev) {
  fVdPewInfo.channeltype = 0;
  fVdPewInfoSub.channeltype = 1;
  fVdPewInfo.NatNvsDev = dev;
  fVdPewInfoSub.NatNvsDev = dev;
}

tNatDevPort::~tNatDevPort() = default;

tNatNvsDev* tNatDevPort::device() const { return static_cast<tNatNvsDev*>(fowner); }

tRDNatDevPort tNatDevPort::getRDNatDevPort() const {
  std::lock_guard g(fdescLock);
  return fRDNatDevPort;
}

void tNatDevPort::setRDNatDevPort(const tRDNatDevPort& d) {
  {
    std::lock_guard g(fdescLock);
    fRDNatDevPort = d;
  }
  {
    std::lock_guard g(flock);
    fVdPewInfo.devPort = d.fport;
  }
  std::lock_guard g(flockSub);
  fVdPewInfoSub.devPort = d.fport;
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

// Live distribution lands with the fan-out: no viewer is attached yet, and
// the caller learns it from the result instead of waiting for frames.
bool tNatDevPort::NatDeviceAddClientres(const tRemoteCtrl&, tConnRef) { return false; }
