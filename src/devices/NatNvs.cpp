#include "devices/NatNvs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/AppBase.h"
#include "core/ByteReader.h"
#include "core/ClientDb.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "devices/DeviceMan.h"
#include "devices/NodeStore.h"
#include "devices/PlatCell.h"

// ---------------------------------------------------------------------------
// Wire forms (old layouts are widened by the core codec)

namespace {
bool readDev(ByteReader& r, bool cur, tNatDevInfo& d) {
  if (cur) return r.record(d);
  tNatDevInfoOld o;
  if (!r.record(o)) return false;
  d = widenNatDevInfo(o);
  return true;
}

bool readPort(ByteReader& r, bool cur, tRDNatDevPort& p) {
  if (cur) return r.record(p);
  tRDNatDevPortOld o;
  if (!r.record(o)) return false;
  p = widenNatDevPort(o);
  return true;
}

void put16(std::vector<uint8_t>& b, uint16_t v) {
  const size_t at = b.size();
  b.resize(at + 2);
  std::memcpy(b.data() + at, &v, 2);
}

template <class T>
void putRec(std::vector<uint8_t>& b, const T& v) {
  const size_t at = b.size();
  b.resize(at + T::kSize);
  wireEncode(v, b.data() + at);
}
}  // namespace

bool parseDevTree(const uint8_t* p, size_t n, tDevTree& out, std::string& why) {
  ByteReader r(p, n);
  uint16_t head = 0;
  if (!r.getU16(head)) {
    why = "no head";
    return false;
  }
  tDevTree t;
  t.currentLayout = (head & 0x8000) != 0;
  const size_t devSize = t.currentLayout ? tNatDevInfo::kSize : tNatDevInfoOld::kSize;
  const size_t portSize = t.currentLayout ? tRDNatDevPort::kSize : tRDNatDevPortOld::kSize;
  const size_t d = head & 0x7FFF;
  if (d > r.remaining() / devSize) {
    why = "device count " + std::to_string(d) + " exceeds the message";
    return false;
  }
  t.devices.reserve(d);
  for (size_t i = 0; i < d; ++i) {
    tTreeDevice dev;
    if (!readDev(r, t.currentLayout, dev.info)) {
      why = "device " + std::to_string(i) + " truncated";
      return false;
    }
    const uint32_t c = dev.info.cammers;
    if (c > cnMaxChannelsPerDev) {
      why = "device " + std::to_string(i) + " claims " + std::to_string(c) + " channels";
      return false;
    }
    if (c > r.remaining() / portSize) {
      why = "channel count " + std::to_string(c) + " of device " + std::to_string(i) + " exceeds the message";
      return false;
    }
    dev.ports.resize(c);
    for (uint32_t j = 0; j < c; ++j) readPort(r, t.currentLayout, dev.ports[j]);
    t.devices.push_back(std::move(dev));
  }
  uint16_t h = 0;
  if (!r.getU16(h)) {
    why = "alarm-host count missing";
    return false;
  }
  if (h > r.remaining() / tRDDevSensor::kSize) {
    why = "alarm-host count " + std::to_string(h) + " exceeds the message";
    return false;
  }
  t.sensors.reserve(h);
  for (size_t i = 0; i < h; ++i) {
    tTreeSensor s;
    if (!r.record(s.info)) {
      why = "alarm host " + std::to_string(i) + " truncated";
      return false;
    }
    const uint32_t in = s.info.finput, outn = s.info.foutput;
    if (in > cnMaxSensorPoints || outn > cnMaxSensorPoints) {
      why = "alarm host " + std::to_string(i) + " claims " + std::to_string(in) + " inputs and " +
            std::to_string(outn) + " outputs";
      return false;
    }
    const size_t need = size_t(in) * (33 + trayinfo::kSize) + size_t(outn) * 33;
    if (need > r.remaining()) {
      why = "alarm host " + std::to_string(i) + " points exceed the message";
      return false;
    }
    s.inputs.resize(in);
    s.outputs.resize(outn);
    s.trays.resize(in);
    for (auto& pt : s.inputs) r.getBytes(pt.fname, 32), r.getU8(pt.fstate);
    for (auto& pt : s.outputs) r.getBytes(pt.fname, 32), r.getU8(pt.fstate);
    for (auto& tr : s.trays) r.record(tr);
    t.sensors.push_back(std::move(s));
  }
  out = std::move(t);
  return true;
}

void writeDevTree(const tDevTree& t, std::vector<uint8_t>& out) {
  put16(out, static_cast<uint16_t>(0x8000 | (t.devices.size() & 0x7FFF)));
  for (size_t i = 0; i < t.devices.size() && i < 0x7FFF; ++i) {
    const auto& d = t.devices[i];
    tNatDevInfo info = d.info;
    info.cammers = static_cast<uint32_t>(d.ports.size());
    putRec(out, info);
    for (const auto& p : d.ports) putRec(out, p);
  }
  put16(out, static_cast<uint16_t>(t.sensors.size()));
  for (const auto& s : t.sensors) {
    tRDDevSensor info = s.info;
    info.finput = static_cast<uint32_t>(s.inputs.size());
    info.foutput = static_cast<uint32_t>(s.outputs.size());
    putRec(out, info);
    for (const auto* list : {&s.inputs, &s.outputs})
      for (const auto& pt : *list) {
        out.insert(out.end(), pt.fname, pt.fname + 32);
        out.push_back(pt.fstate);
      }
    for (size_t j = 0; j < s.inputs.size(); ++j) putRec(out, j < s.trays.size() ? s.trays[j] : trayinfo{});
  }
}

bool parseStateReport(const uint8_t* p, size_t n, bool cur, tStateReport& out, std::string& why) {
  ByteReader r(p, n);
  tStateReport s;
  if (!readDev(r, cur, s.dev)) {
    why = "device description truncated";
    return false;
  }
  const size_t portSize = cur ? tRDNatDevPort::kSize : tRDNatDevPortOld::kSize;
  const uint32_t c = s.dev.cammers;
  if (c > cnMaxChannelsPerDev || c > r.remaining() / portSize) {
    why = "channel count " + std::to_string(c) + " exceeds the message";
    return false;
  }
  s.ports.resize(c);
  for (auto& pt : s.ports) readPort(r, cur, pt);
  out = std::move(s);
  return true;
}

// ---------------------------------------------------------------------------
// Alarm hosts

tSensorIN::tSensorIN(tVdNodebase* host, const tTreeSensorPoint& p, int32_t port, const trayinfo& ray)
    : tVdNodebase(ndSensorIN, host), fport(port) {
  std::memcpy(fname, p.fname, sizeof fname);
  fstate = p.fstate;
  frays.push_back(ray);
}

tSensorOut::tSensorOut(tVdNodebase* host, const tTreeSensorPoint& p, int32_t port)
    : tVdNodebase(ndSensorOut, host), fport(port) {
  std::memcpy(fname, p.fname, sizeof fname);
  fstate = p.fstate;
}

tdevsensor::tdevsensor(tNatNvs* nvs, const tTreeSensor& s) : tVdNodebase(ndDevsensor, nvs), fRDDevSensor(s.info) {
  for (size_t j = 0; j < s.inputs.size(); ++j)
    fins.push_back(
        std::make_shared<tSensorIN>(this, s.inputs[j], int32_t(j), j < s.trays.size() ? s.trays[j] : trayinfo{}));
  for (size_t j = 0; j < s.outputs.size(); ++j)
    fouts.push_back(std::make_shared<tSensorOut>(this, s.outputs[j], int32_t(j)));
}

std::shared_ptr<tSensorIN> tdevsensor::GetSensorIN(int32_t i) const {
  return i >= 0 && size_t(i) < fins.size() ? fins[size_t(i)] : nullptr;
}

std::shared_ptr<tSensorOut> tdevsensor::GetSensorOut(int32_t i) const {
  return i >= 0 && size_t(i) < fouts.size() ? fouts[size_t(i)] : nullptr;
}

bool tdevsensor::DVMRemoteSensor(const tRemoteCtrl& cmd) {
  auto in = GetSensorIN(cmd.fport);
  if (in) in->fstate = cmd.fsubtype;
  return bool(in);
}

bool tdevsensor::DVMRemoteSensorOut(const tRemoteCtrl& cmd) {
  auto out = GetSensorOut(cmd.fport);
  if (out) out->fstate = cmd.fsubtype;
  return bool(out);
}

void tdevsensor::dealdataback(const tRemoteCtrl& cmd, const uint8_t*, int32_t, int32_t, tConnRef) {
  if (cmd.ftype != DVM_RemoteInfo) return;
  if (cmd.fdevtype == cnInfoSensorIN)
    DVMRemoteSensor(cmd);
  else if (cmd.fdevtype == cnInfoSensorOut)
    DVMRemoteSensorOut(cmd);
  // The console shows the report whatever was stored (it checks the index itself).
  tDeviceMan* man = deviceMan();
  const tDevEnv* e = man ? &man->env() : nullptr;
  if (e && e->post) e->post(WM_StateMain, DVM_RemoteInfo, cmd);
}

// ---------------------------------------------------------------------------
// Device

tNatNvsDev::tNatNvsDev(const tNatDevInfo& info, tNatNvs* nvs, uint32_t channels)
    : tVdNodebase(ndNatNvsDev, nvs), fguid(info.guid), fNatDevInfo(info) {
  fportls.reserve(channels);
  for (uint32_t i = 0; i < channels; ++i) fportls.push_back(std::make_shared<tNatDevPort>(this));
  fNatNvsDevCell = std::make_shared<tNatNvsDevCell>(this);
}

tNatNvsDev::~tNatNvsDev() = default;

tNatNvs* tNatNvsDev::nvs() const {
  return static_cast<tNatNvs*>(fowner);
}

tNatDevInfo tNatNvsDev::NatDevInfo() const {
  std::lock_guard g(fstateLock);
  return fNatDevInfo;
}

int32_t tNatNvsDev::State() const {
  std::lock_guard g(fstateLock);
  return fState;
}

std::shared_ptr<tNatDevPort> tNatNvsDev::readportbyidx(size_t i) const {
  return i < fportls.size() ? fportls[i] : nullptr;
}

void tNatNvsDev::DVMRemoteCam(const tRemoteCtrl& cmd) {
  if (cmd.fport < 0 || size_t(cmd.fport) >= fportls.size()) return;
  fportls[size_t(cmd.fport)]->setflags(cmd.fsubtype, cmd.fdata);
}

void tNatNvsDev::dealdataback(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len, tConnRef) {
  tDeviceMan* man = deviceMan();
  const tDevEnv* e = man ? &man->env() : nullptr;
  if (cmd.ftype == DVM_RemoteInfo) {
    DVMRemoteCam(cmd);
    if (e && e->post) e->post(WM_StateMain, DVM_RemoteInfo, cmd);
    if (cmd.fsubtype >= DVM_RemoteMotionAlarm && cmd.fsubtype <= DVM_RemoteLostAlarmStop) {
      static constexpr const char* kAlarm[] = {"motion alarm",       "blind alarm",       "video loss alarm",
                                               "motion alarm ended", "blind alarm ended", "video loss alarm ended"};
      if (const auto p = cmd.fport >= 0 ? readportbyidx(size_t(cmd.fport)) : nullptr)
        logInfo("camera " + p->logName() + ": " + kAlarm[cmd.fsubtype - DVM_RemoteMotionAlarm]);
      if (man) man->events().cameraAlarm(cmd.fsubtype, cmd.fguid, cmd.fport);
    }
  } else if (cmd.ftype == DVM_RemoteStateChanged) {
    const size_t n = size_t(len) - tRemoteCtrl::kSize;
    if (UpdateDevState(cmd, data + offset + tRemoteCtrl::kSize, n) && e && e->broadcast) {
      const auto told = stateReportForStations(data + offset, size_t(len), cmd.fHwnd == cnNewLayoutHwnd);
      e->broadcast(told.data(), told.size());
    }
  }
}

bool tNatNvsDev::UpdateDevState(const tRemoteCtrl& cmd, const uint8_t* payload, size_t n) {
  tStateReport rep;
  std::string why;
  if (!parseStateReport(payload, n, cmd.fHwnd == cnNewLayoutHwnd, rep, why)) {
    logWarn("state report 89 for device " + selfGUIDToString(fguid) + " ignored: " + why);
    return false;
  }
  tDeviceMan* man = deviceMan();
  const tDevEnv* e = man ? &man->env() : nullptr;
  const double now = (e && e->now) ? e->now() : nowDateTime();
  const int32_t st = rep.dev.fstate;
  // Whether the report would change a channel's on-line state: off-line
  // devices have every channel lost, on-line ones the report's flags.
  const auto channelsChange = [&] {
    for (const auto& p : fportls) {
      const tRDNatDevPort held = p->getRDNatDevPort();
      if (st == 0) {
        if (held.flost != 1) return true;
        continue;
      }
      for (const auto& r : rep.ports)
        if (r.fport == held.fport && r.flost != held.flost) return true;
    }
    return false;
  };
  {
    std::lock_guard g(fstateLock);
    const auto elapsed = static_cast<int64_t>(std::trunc((now - tmUpdate) * 86400.0));
    // The same report again within 10 minutes is dropped. One with the same
    // device state but a channel gone off-line or back is a change: dropping
    // it would leave every station with the channel's old state.
    if (st == fState && elapsed < 600 && !channelsChange()) return false;
    fState = st;
    fNatDevInfo.fstate = static_cast<uint16_t>(st);
    tmUpdate = now;
  }
  auto post = [&](int64_t w, std::shared_ptr<tVdNodebase> node) {
    if (e && e->post) e->post(WM_UpdateDevState, w, std::move(node));
  };
  auto self = shared_from_this();
  // A channel whose on-line state changed is told to its observers.
  auto setLost = [&](tNatDevPort& p, uint8_t lost) {
    p.setdevenable(lost);
    if (p.LostChanged() && man) man->events().channelState(fguid, p.getRDNatDevPort().fport, lost ? 0 : 1);
  };
  if (st == 0) {
    post(1, self);
    for (auto& p : fportls) setLost(*p, 1);
  } else {
    post(0, self);
    for (const auto& r : rep.ports)
      for (auto& p : fportls)
        if (p->getRDNatDevPort().fport == r.fport) {
          setLost(*p, r.flost);
          post(r.flost, p);
        }
  }
  size_t off = 0;
  for (const auto& p : fportls) off += p->getRDNatDevPort().flost != 0;
  logInfo("device " + selfGUIDToString(fguid) + " state " + std::to_string(st) + ": " + std::to_string(off) + " of " +
          std::to_string(fportls.size()) + " channels off-line");
  return true;
}

bool tNatNvsDev::NatDeviceAddClientDev(const tRemoteCtrl& cmd, tConnRef viewer) {
  if (cmd.fport < 0 || size_t(cmd.fport) >= fportls.size()) return false;
  return fportls[size_t(cmd.fport)]->NatDeviceAddClientres(cmd, viewer);
}

// ---------------------------------------------------------------------------
// NVS session

tNatNvs::tNatNvs(tVdNodebase* owner) : tNatNvsNodebase(ndNatNvs, owner), ftree(std::make_shared<tTree>()) {}

tNatNvs::~tNatNvs() = default;

std::shared_ptr<const tNatNvs::tTree> tNatNvs::tree() const {
  std::lock_guard g(ftreeLock);
  return ftree;
}

bool tNatNvs::treeLoaded() const {
  std::lock_guard g(ftreeLock);
  return ftreeSet;
}

bool tNatNvs::publish(std::shared_ptr<const tTree> t) {
  std::lock_guard g(ftreeLock);
  if (ftreeSet) return false;
  ftree = std::move(t);
  ftreeSet = true;
  return true;
}

std::shared_ptr<tNatNvsDev> tNatNvs::GetNatDevInfobyID(size_t i) const {
  auto t = tree();
  return i < t->devs.size() ? t->devs[i] : nullptr;
}

std::shared_ptr<tdevsensor> tNatNvs::Getdevsensor(size_t i) const {
  auto t = tree();
  return i < t->sensors.size() ? t->sensors[i] : nullptr;
}

std::shared_ptr<tNatNvsDev> tNatNvs::getdev(const tGUID& g) const {
  auto t = tree();
  for (const auto& d : t->devs)
    if (d->guid() == g) return d;
  return nullptr;
}

std::shared_ptr<tVdNodebase> tNatNvs::findchildguid(const tGUID& g) const {
  auto t = tree();
  for (const auto& d : t->devs)
    if (d->guid() == g) return d;
  for (const auto& s : t->sensors)
    if (s->fRDDevSensor.guid == g) return s;
  return nullptr;
}

std::shared_ptr<tVdNodebase> tNatNvs::findnvsnode(const tRemoteCtrl& cmd) const {
  if (guid() == cmd.fDevguid) return std::const_pointer_cast<tVdNodebase>(shared_from_this());
  return nullptr;
}

bool tNatNvs::isLoaded() const {
  // A tree refused for a GUID already in the device tree has come and stays
  // out for this run: the second stage does not wait for it.
  if (ftreeRefusedReported) return true;
  auto t = tree();
  if (t->devs.empty()) return false;
  for (const auto& d : t->devs)
    if (d->getportcount() == 0) return false;
  return true;
}

std::shared_ptr<const tNatNvs::tTree> tNatNvs::build(const tDevTree& t) {
  auto out = std::make_shared<tTree>();
  out->devs.reserve(t.devices.size());
  for (const auto& d : t.devices) {
    auto dev = std::make_shared<tNatNvsDev>(d.info, this, static_cast<uint32_t>(d.ports.size()));
    for (size_t j = 0; j < d.ports.size(); ++j) dev->readportbyidx(j)->setRDNatDevPort(d.ports[j]);
    out->devs.push_back(std::move(dev));
  }
  for (const auto& s : t.sensors) out->sensors.push_back(std::make_shared<tdevsensor>(this, s));
  return out;
}

bool tNatNvs::wantsCells() const {
  const tDevEnv* e = env();
  return !(e && e->config.hascell == 8) && NvsInfo().fhascell != 0;
}

void tNatNvs::afterTree() {
  if (wantsCells() && !fLoadCamOver && linkActive()) {
    loadCell();
    return;
  }
  // A restored tree asks for its cells after the login reply; the tree
  // itself is complete now.
  postEvent(WM_CLIENTCMD, 1, std::shared_ptr<tVdNodebase>(shared_from_this()));
}

void tNatNvs::DVMUserloginBack(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len) {
  tNatNvsNodebase::DVMUserloginBack(cmd, data, offset, len);
  // Cells asked for over an earlier connection that never came.
  if (flogined && isLoaded()) askCellsIfMissing();
}

// Asked at every login until they arrive: a request lost with an earlier
// connection is never answered.
void tNatNvs::askCellsIfMissing() {
  if (wantsCells() && !fcellsLoaded) loadCell();
}

void tNatNvs::dealdataback(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len, tConnRef conn) {
  (void)conn;
  switch (cmd.ftype) {
    case DVM_login:
      if (fLoadCamOver) {
        // The tree came from the database: only the identity is checked.
        tNvsInfo info{};
        if (len >= int32_t(tRemoteCtrl::kSize + tNvsInfo::kSize)) {
          wireDecode(data + offset + tRemoteCtrl::kSize, size_t(len) - tRemoteCtrl::kSize, info);
          tDeviceMan* man = deviceMan();
          std::unique_lock<std::mutex> claim;
          if (man) claim = man->identityLock();
          if (refuseForeignIdentity(info)) return;
        }
        frefusedReported = false;
        if (!flogined) noteLoggedIn();
        flogined = true;
        askCellsIfMissing();
        // The link is up now: the load check sends what waited for it.
        postEvent(WM_CLIENTCMD, 1, std::shared_ptr<tVdNodebase>(shared_from_this()));
      } else {
        DVMUserloginBack(cmd, data, offset, len);
      }
      break;
    case DVM_DVLoadNvs:
      DVMDVLoadNvs(cmd, data, offset, len);
      break;
    case DVM_DVLoadNvsCell:
      DVMDVLoadNvsCell(cmd, data, offset, len);
      break;
    case DVM_RemoteInfo: {
      const tDevEnv* e = env();
      if (e && e->post) e->post(WM_StateMain, DVM_RemoteInfo, cmd);
      break;
    }
    case DVM_RemoteRequestState:
      UpdateDevState(cmd, data + offset + tRemoteCtrl::kSize, size_t(len) - tRemoteCtrl::kSize);
      break;
    case DVM_ErrorReply:
      if (cmd.fdata == DVM_login) reportLoginRefused();
      break;
    case DVM_PlayQry:
      if (tDeviceMan* man = deviceMan()) man->replay().DVMUserPlayQry(cmd, data, offset, len);
      break;
    case DVM_Playpoint:
      if (tDeviceMan* man = deviceMan()) man->replay().DVMPlaypoint(*this, cmd, data, offset, len);
      break;
    default:
      // Parameter groups, device parameters, logs and image parameters
      // belong to the settings dialogs.
      break;
  }
}

void tNatNvs::DVMDVLoadNvs(const tRemoteCtrl&, const uint8_t* data, int32_t offset, int32_t len) {
  if (len < int32_t(tNvsInfo::kSize)) {
    logWarn("device tree from " + addressText() + " too short (" + std::to_string(len) + " bytes), ignored");
    return;
  }
  if (treeLoaded()) {
    logWarn("device tree from " + addressText() + " arrived again; the loaded tree is kept");
    return;
  }
  tDevTree t;
  std::string why;
  if (!parseDevTree(data + offset + tRemoteCtrl::kSize, size_t(len) - tRemoteCtrl::kSize, t, why)) {
    logWarn("device tree from " + addressText() + " rejected: " + why);
    return;
  }
  // Below a cascaded server an empty tree means the lower server has not
  // loaded it yet: it is asked again later rather than kept empty.
  if (t.devices.empty() && fowner && fowner->fnodetype == ndNatNvsnode) {
    logInfo("device tree of " + addressText() + " not loaded yet by the cascaded server; asked again later");
    return;
  }
  if (!adoptTree(t, "sent")) return;
  size_t chans = 0;
  for (const auto& d : t.devices) chans += d.ports.size();
  logInfo("device tree from " + addressText() + " loaded: " + std::to_string(t.devices.size()) + " devices, " +
          std::to_string(chans) + " channels, " + std::to_string(t.sensors.size()) + " alarm hosts (" +
          (t.currentLayout ? "current" : "old") + " layout)");
  SaveDevtoDB();
  afterTree();
}

void tNatNvs::DVMDVLoadNvsCell(const tRemoteCtrl&, const uint8_t* data, int32_t offset, int32_t len) {
  const tDevEnv* e = env();
  if (e && e->config.hascell == 8) return;
  ByteReader r(data + offset + tRemoteCtrl::kSize, size_t(len) - tRemoteCtrl::kSize);
  const uint8_t mode = NvsInfo().fhascell;
  bool ok = true;
  size_t cells = 0;
  if (mode == 1) {
    auto holder = NatNvsDevCell();
    if (!holder) holder = std::make_shared<tNatNvsDevCell>(this);
    auto cell = std::make_shared<tPlatCell>();
    cell->fdev = holder.get();
    size_t budget = tPlatCell::kMaxCells;
    while (ok && !r.atEnd()) {
      ok = cell->setnetinfo(r, this, budget, 0);
      ++cells;
    }
    if (ok) {
      holder->setcell(std::move(cell));
      setNatNvsDevCell(std::move(holder));
    }
  } else if (mode == 2) {
    std::vector<std::pair<std::shared_ptr<tNatNvsDev>, std::shared_ptr<tPlatCell>>> got;
    size_t budget = tPlatCell::kMaxCells;
    while (ok && r.remaining() >= 17) {
      tGUID g;
      r.getGUID(g);
      auto dev = getdev(g);
      if (!dev) break;
      auto cell = std::make_shared<tPlatCell>();
      cell->fdev = dev->NatNvsDevCell().get();
      ok = cell->setnetinfo(r, dev.get(), budget, 0);
      got.emplace_back(dev, std::move(cell));
      ++cells;
    }
    if (ok)
      for (auto& [dev, cell] : got) dev->NatNvsDevCell()->setcell(std::move(cell));
  }
  if (!ok)
    logWarn("catalog cells from " + addressText() + " rejected: a record does not fit the message");
  else {
    fcellsLoaded = true;
    logInfo("catalog cells from " + addressText() + " loaded: " + std::to_string(cells) + " records");
  }
  if (!fLoadCamOver) postEvent(WM_CLIENTCMD, 10, std::shared_ptr<tVdNodebase>(shared_from_this()));
}

bool tNatNvs::GetDevFromDB() {
  const tDevEnv* e = env();
  if (!e || !e->nvsInfoMap) return false;
  auto it = e->nvsInfoMap->find(guid());
  if (it == e->nvsInfoMap->end()) return false;
  setNvsInfo(it->second);
  postEvent(WM_CLIENTCMD, 2, std::shared_ptr<tVdNodebase>(shared_from_this()));
  if (!e->devInfoMap) return false;
  auto dl = e->devInfoMap->find(guid());
  if (dl == e->devInfoMap->end() || dl->second.empty()) return false;
  tDevTree t;
  for (const auto& info : dl->second) {
    tTreeDevice d;
    d.info = info;
    const uint32_t c = std::min<uint32_t>(info.cammers, cnMaxChannelsPerDev);
    d.ports.resize(c);
    if (e->devPortMap) {
      auto pl = e->devPortMap->find(info.guid);
      if (pl != e->devPortMap->end())
        for (size_t j = 0; j < pl->second.size() && j < c; ++j) d.ports[j] = pl->second[j];
    }
    t.devices.push_back(std::move(d));
  }
  if (!adoptTree(t, "stored")) return false;
  logInfo("device tree of " + addressText() + " restored from the database: " + std::to_string(t.devices.size()) +
          " devices");
  afterTree();
  return true;
}

std::vector<tGUID> treeIdentities(const tDevTree& t) {
  std::vector<tGUID> out;
  out.reserve(t.devices.size() + t.sensors.size());
  for (const auto& d : t.devices) out.push_back(d.info.guid);
  for (const auto& s : t.sensors) out.push_back(s.info.guid);
  return out;
}

std::optional<tGUID> repeatedGuid(const std::vector<tGUID>& guids) {
  std::vector<tGUID> sorted = guids;
  std::sort(sorted.begin(), sorted.end());
  const auto it = std::adjacent_find(sorted.begin(), sorted.end());
  if (it == sorted.end()) return std::nullopt;
  return *it;
}

bool tNatNvs::adoptTree(const tDevTree& t, const char* from) {
  tDeviceMan* man = deviceMan();
  std::unique_lock<std::mutex> claim;
  if (man) claim = man->identityLock();
  const std::vector<tGUID> ids = treeIdentities(t);
  std::optional<tGUID> clash = repeatedGuid(ids);
  std::shared_ptr<tNatNvsNodebase> holder;
  if (!clash && man) {
    const tNatNvsNodebase* top = findtopParent();
    for (const auto& g : ids)
      if ((holder = man->holderOf(g, top ? top : this))) {
        clash = g;
        break;
      }
  }
  if (!clash) return publish(build(t));
  if (claim.owns_lock()) claim.unlock();
  const std::string g = selfGUIDToString(*clash);
  logWarn("device tree " + std::string(from) + " by " + addressText() + " refused: device GUID " + g +
          (holder ? " is already in the device tree (node " + holder->addressText() + ")" : " is listed twice"));
  // Told once per node: a stored tree refused is asked for anew, and
  // refused again, at the login.
  if (!ftreeRefusedReported.exchange(true)) {
    const std::string text = "节点 " + addressText() + " 的设备 " + g +
                             (holder ? " 已在设备树中（节点 " + holder->addressText() + "）" : " 在其设备树中重复") +
                             "，不能重复接入；其设备树未载入。";
    const tDevEnv* e = env();
    if (e && e->notify)
      e->notify(text);
    else
      logWarn(text, true);
  }
  return false;
}

bool tNatNvs::SaveDevtoDB() {
  const tDevEnv* e = env();
  if (!e || !e->db) return false;
  auto t = tree();
  std::vector<tNatDevInfo> devs;
  std::vector<std::pair<tGUID, tRDNatDevPort>> ports;
  for (const auto& d : t->devs) {
    devs.push_back(d->NatDevInfo());
    for (const auto& p : d->ports()) ports.emplace_back(d->guid(), p->getRDNatDevPort());
  }
  return tTreeStore(e->db->conn()).ReplaceNatNvs(NvsInfo(), devs, ports);
}

bool tNatNvs::ClearDevDB() {
  const tDevEnv* e = env();
  if (!e || !e->db) return false;
  const tGUID g = guid();
  return dbTry("ClearDevDB", [&] {
    tTreeStore trees(e->db->conn());
    tDbTransaction tr(e->db->conn());
    trees.ClearNatNvs(g);
    trees.ClearNatNvsDev(g);
    trees.ClearNatNvsDevPort(g);
    tr.Commite();
  });
}

std::vector<uint8_t> tNatNvs::getNatinfo(const tRemoteCtrl& cmd) const {
  auto t = tree();
  tDevTree w;
  for (const auto& d : t->devs) {
    tTreeDevice td;
    td.info = d->NatDevInfo();
    td.info.nsensor = 0;
    td.info.noutput = 0;
    td.ports.reserve(d->getportcount());
    for (size_t j = 0; j < d->getportcount(); ++j) {
      const tRDNatDevPort s = d->readportbyidx(j)->getRDNatDevPort();
      tRDNatDevPort p{};
      std::memcpy(p.fDevName, s.fDevName, sizeof p.fDevName);
      p.fcapture = s.fcapture;
      p.fmotion = s.fmotion;
      p.fBlind = s.fBlind;
      p.flost = s.flost;
      p.fVdimageParam = s.fVdimageParam;
      p.fport = int32_t(j);
      td.ports.push_back(p);
    }
    w.devices.push_back(std::move(td));
  }
  for (const auto& s : t->sensors) {
    tTreeSensor ts;
    ts.info = s->fRDDevSensor;
    for (const auto& in : s->fins) {
      tTreeSensorPoint pt;
      std::memcpy(pt.fname, in->fname, 32);
      pt.fstate = in->fstate;
      ts.inputs.push_back(pt);
      ts.trays.push_back(in->frays.empty() ? trayinfo{} : in->frays.front());
    }
    for (const auto& o : s->fouts) {
      tTreeSensorPoint pt;
      std::memcpy(pt.fname, o->fname, 32);
      pt.fstate = o->fstate;
      ts.outputs.push_back(pt);
    }
    w.sensors.push_back(std::move(ts));
  }
  std::vector<uint8_t> out(tRemoteCtrl::kSize);
  wireEncode(cmd, out.data());
  writeDevTree(w, out);
  return out;
}

std::vector<uint8_t> tNatNvs::getNatCell(const tRemoteCtrl& cmd) const {
  std::vector<uint8_t> out(tRemoteCtrl::kSize);
  wireEncode(cmd, out.data());
  const uint8_t mode = NvsInfo().fhascell;
  if (mode == 0) return out;
  if (mode == 1) {
    if (auto h = NatNvsDevCell())
      if (auto c = h->getcell()) c->getnetinfo(out);
    return out;
  }
  for (const auto& d : tree()->devs) {
    auto c = d->NatNvsDevCell()->getcell();
    if (!c || !c->fenable) continue;
    const size_t at = out.size();
    out.resize(at + tGUID::kSize);
    wireEncode(d->guid(), out.data() + at);
    c->getnetinfo(out);
  }
  return out;
}

void tNatNvs::getnatinfoWEB(tRemoteCtrl& cmd, std::vector<uint8_t>& buf) const {
  auto t = tree();
  // The count is one byte: a larger session lists its first 255 devices.
  const size_t n = std::min<size_t>(t->devs.size(), 255);
  const tNvsInfo info = NvsInfo();
  buf.push_back(static_cast<uint8_t>(n));
  size_t at = buf.size();
  buf.resize(at + 16 + 50 + 66 * n, 0);
  wireEncode(info.fguid, buf.data() + at);
  std::memcpy(buf.data() + at + 16, info.fname, 50);
  at += 66;
  for (size_t i = 0; i < n; ++i) {
    const tNatDevInfo d = t->devs[i]->NatDevInfo();
    wireEncode(d.guid, buf.data() + at);
    std::memcpy(buf.data() + at + 16, d.DevName, 32);
    at += 66;
  }
  ++cmd.fsubtype;
}

void tNatNvs::dealcallcmddata(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len, tConnRef conn) {
  const tDevEnv* e = env();
  auto reply = [&](const std::vector<uint8_t>& b) {
    if (e && e->sendTo) e->sendTo(conn, b.data(), b.size());
  };
  switch (cmd.ftype) {
    case DVM_DVLoadNvs:
      reply(getNatinfo(cmd));
      break;
    case DVM_DVLoadNvsCell:
      reply(getNatCell(cmd));
      break;
    case DVM_RemoteRequestState:
      SetNatState(cmd, data, offset, len);
      break;
    default:
      break;
  }
}

void tNatNvs::UpdateDevState(const tRemoteCtrl&, const uint8_t* payload, size_t n) {
  tStateReport rep;
  std::string why;
  if (!parseStateReport(payload, n, true, rep, why)) {
    logWarn("state reply from " + addressText() + " ignored: " + why);
    return;
  }
  auto dev = getdev(rep.dev.guid);
  if (!dev) return;
  const tDevEnv* e = env();
  if (rep.dev.fstate == 1) {
    for (const auto& p : dev->ports()) p->setdevenable(1);
    return;
  }
  for (const auto& r : rep.ports)
    for (const auto& p : dev->ports())
      if (p->getRDNatDevPort().fport == r.fport) {
        p->setdevenable(r.flost);
        if (e && e->post) e->post(WM_UpdateDevState, r.flost, std::shared_ptr<tVdNodebase>(p));
      }
}

void tNatNvs::SetNatState(const tRemoteCtrl&, const uint8_t* data, int32_t offset, int32_t len) {
  tStateReport rep;
  std::string why;
  if (len < int32_t(tRemoteCtrl::kSize) ||
      !parseStateReport(data + offset + tRemoteCtrl::kSize, size_t(len) - tRemoteCtrl::kSize, true, rep, why)) {
    logWarn("client state report for " + addressText() + " ignored: " + why);
    return;
  }
  auto dev = getdev(rep.dev.guid);
  if (!dev) return;
  const tDevEnv* e = env();
  tDeviceMan* man = deviceMan();
  if (rep.dev.fstate == 1) {
    for (const auto& p : dev->ports()) {
      p->setdevenable(1);
      if (man) man->events().channelState(dev->guid(), p->getRDNatDevPort().fport, 0);
    }
  } else {
    if (rep.ports.empty()) return;
    for (const auto& r : rep.ports)
      for (const auto& p : dev->ports())
        if (p->getRDNatDevPort().fport == r.fport) {
          p->setdevenable(r.flost);
          if (man) man->events().channelState(dev->guid(), r.fport, 1 - r.flost);
        }
  }
  // Only what was parsed is told to the stations, whatever else came along.
  if (e && e->broadcast) {
    std::vector<uint8_t> out(tRemoteCtrl::kSize + tNatDevInfo::kSize + rep.ports.size() * tRDNatDevPort::kSize);
    std::memcpy(out.data(), data + offset, tRemoteCtrl::kSize);
    tNatDevInfo told = rep.dev;
    std::memset(told.spass, 0, sizeof told.spass);  // not every station may read it
    wireEncode(told, out.data() + tRemoteCtrl::kSize);
    size_t at = tRemoteCtrl::kSize + tNatDevInfo::kSize;
    for (const auto& r : rep.ports) {
      wireEncode(r, out.data() + at);
      at += tRDNatDevPort::kSize;
    }
    e->broadcast(out.data(), out.size());
  }
}
