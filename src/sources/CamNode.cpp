#include "sources/CamNode.h"

#include <cstring>

#include "core/AppBase.h"
#include "core/Digest.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "devices/DeviceMan.h"
#include "sources/CamCheck.h"
#include "sources/RtspClientText.h"

namespace dozivo::sources {

tRtspPullOptions pullOptionsOf(const tCamSourceRow& row, uint8_t channeltype) {
  tRtspPullOptions o;
  o.url = channeltype == 1 && !row.subUrl.empty() ? row.subUrl : row.url;
  o.user = row.user;
  o.pass = row.pass;
  o.transport = row.transport == 1   ? tRtspTransport::Udp
                : row.transport == 2 ? tRtspTransport::Auto
                                     : tRtspTransport::Tcp;
  return o;
}

tGUID tCamNode::nodeGuidOf(const tGUID& device) {
  // A fixed text and the device's GUID through MD5: stable, and a node GUID
  // never equals a device GUID (both would have to collide).
  const std::string hex = digestHex(tDigestAlgo::Md5, "dozivo camera node " + selfGUIDToString(device));
  tGUID g;
  selfStringToGUID(hex, g);
  return g;
}

tDevTree tCamNode::treeOf(const tCamSourceRow& row) {
  tDevTree t;
  t.currentLayout = true;
  tTreeDevice d;
  const std::string name = utf8ToGbk(row.name);
  setFieldText(d.info.DevName, name);
  if (const auto u = parseRtspUrl(row.url)) {
    if (u->host.size() <= sizeof d.info.sip) setFieldText(d.info.sip, u->host);
    d.info.port = u->port;
  }
  d.info.guid = row.guid;
  d.info.fstate = 0;
  d.info.cammers = 1;
  tRDNatDevPort p{};
  setFieldText(p.fDevName, name);
  p.fport = 0;
  p.flost = 1;  // off-line until the camera answered
  d.ports.push_back(p);
  t.devices.push_back(std::move(d));
  return t;
}

tCamNode::tCamNode(tDeviceMan& man, const tCamSourceRow& row, tCamEnv env)
    : tNatNvs(&man),
      fdevGuid(row.guid),
      fenv(std::move(env)),
      fself(std::make_shared<std::weak_ptr<tVdNodebase>>()),
      fptz(std::make_unique<tPtzState>()),
      frow(row) {
  const tGUID me = nodeGuidOf(row.guid);
  const std::string name = utf8ToGbk(row.name);
  fNatLogin.guid = me;
  setFieldText(fNatLogin.DevName, name);
  if (const auto u = parseRtspUrl(row.url)) {
    if (u->host.size() <= sizeof fNatLogin.sip) setFieldText(fNatLogin.sip, u->host);
    fNatLogin.port = u->port;
  }
  tNvsInfo info{};
  info.fguid = me;
  info.fnodetype = ndNatNvs;
  info.ncam = 1;
  setFieldText(info.fname, name);
  setNvsInfo(info);
  for (uint8_t ch : {uint8_t(0), uint8_t(1)}) {
    tOnDemandPull::tSetup s;
    s.io = fenv.io;
    s.linger = fenv.linger;
    s.make = makerOf(row, ch);
    // A callback holds the node while it runs (the reference is filled in
    // by load(), before any pull can start).
    s.onState = [self = fself, ch](std::optional<tPullState> st) {
      if (auto n = self->lock()) static_cast<tCamNode&>(*n).pullState(ch, st);
    };
    (ch == 0 ? fmain : fsub) = tOnDemandPull::create(std::move(s));
  }
}

tOnDemandPull::tMake tCamNode::makerOf(const tCamSourceRow& r, uint8_t channeltype) const {
  return [io = fenv.io, opt = pullOptionsOf(r, channeltype), make = fenv.makePull, log = fenv.log](
             tUnitPull::tOnUnit u, tUnitPull::tOnState s) -> std::shared_ptr<tUnitPull> {
    if (make) return make(*io, opt, std::move(u), std::move(s), log);
    return tRtspPull::create(*io, opt, std::move(u), std::move(s), log);
  };
}

tCamNode::~tCamNode() {
  stopPulls();
}

std::string tCamNode::cameraName() const {
  std::lock_guard g(fmu);
  const auto u = parseRtspUrl(frow.url);
  return "camera " + (u ? u->text() : std::string("(bad URL)"));
}

bool tCamNode::load() {
  *fself = weak_from_this();
  // The description first, then the tree: the console adds the node's row
  // and then its devices, as for a session restored from the database.
  postEvent(WM_CLIENTCMD, 2, std::shared_ptr<tVdNodebase>(shared_from_this()));
  if (!adoptTree(treeOf(row()), "configured")) return false;
  afterTree();
  if (row().always) {
    fmain->setAlways(true);
  }
  return true;
}

void tCamNode::stopPulls() {
  fmain->stop();
  fsub->stop();
}

void tCamNode::applyRow(const tCamSourceRow& r) {
  bool addrChanged;
  {
    std::lock_guard g(fmu);
    addrChanged = r.url != frow.url || r.subUrl != frow.subUrl || r.user != frow.user || r.pass != frow.pass ||
                  r.transport != frow.transport;
    frow = r;
    fnextCheck = {};  // the new address is checked at the next tick
  }
  if (addrChanged) {
    fmain->reconfigure(makerOf(r, 0));
    fsub->reconfigure(makerOf(r, 1));
  }
  fmain->setAlways(r.always);
}

tCamSourceRow tCamNode::row() const {
  std::lock_guard g(fmu);
  return frow;
}

std::shared_ptr<tNatDevPort> tCamNode::channel() const {
  auto d = getdev(fdevGuid);
  return d ? d->readportbyidx(0) : nullptr;
}

std::shared_ptr<tLiveUpstream> tCamNode::openOwnLive(tNatDevPort& port, uint8_t channeltype, uint64_t gen) {
  if (channeltype > 1) return nullptr;
  auto& pull = channeltype == 0 ? fmain : fsub;
  return pull->open(port.liveStream(channeltype), gen);
}

bool tCamNode::ownCommand(tVdNodebase& node, const tRemoteCtrl& cmd, const uint8_t*, size_t, tConnRef) {
  if (cmd.ftype != DVM_Ptz && cmd.ftype != DVM_PtzStop) {
    // A client may repeat such commands: debug level, never a flood.
    logDebug(cameraName() + ": command " + std::to_string(cmd.ftype) + "/" + std::to_string(cmd.fsubtype) +
             " is not executed by a standard camera");
    return false;
  }
  if (node.fnodetype != ndNatNvsDev) return false;
  const bool onvif = !row().onvif.empty();
  if (!onvif || !fenv.ptz) {
    // As an NVS does for a camera without PTZ: taken, nothing moves.
    bool first;
    {
      std::lock_guard g(fmu);
      first = !fnoPtzLogged;
      fnoPtzLogged = true;
    }
    if (first) logInfo(cameraName() + ": no ONVIF address, PTZ commands are ignored");
    return true;
  }
  fenv.ptz(std::static_pointer_cast<tCamNode>(shared_from_this()), cmd.ftype, cmd.fsubtype, cmd.fdata);
  return true;
}

// ---------------------------------------------------------------------------
// State

std::optional<bool> tCamNode::changeLocked() {
  const auto any = [&](tPullState x) { return fmainSt == x || fsubSt == x; };
  std::optional<bool> want;
  if (any(tPullState::Playing))
    want = true;
  else if (any(tPullState::Lost))
    want = false;
  else if (!fmainSt && !fsubSt)
    want = fanswer;
  if (!want || want == fonline) return std::nullopt;
  fonline = want;
  return want;
}

void tCamNode::pullState(uint8_t channeltype, std::optional<tPullState> s) {
  std::lock_guard r(freportMu);
  std::optional<bool> change;
  {
    std::lock_guard g(fmu);
    (channeltype == 0 ? fmainSt : fsubSt) = s;
    if (s == tPullState::Playing) fanswer = true;
    if (s == tPullState::Lost) fanswer = false;
    // The next check of an idle camera comes a period after its pull ended.
    if (!s) fnextCheck = std::chrono::steady_clock::now() + fenv.checkEvery;
    change = changeLocked();
  }
  if (change) report(*change);
}

void tCamNode::checked(bool ok, const std::string& why) {
  std::lock_guard r(freportMu);
  std::optional<bool> change;
  bool tell = false;
  {
    std::lock_guard g(fmu);
    fchecking = false;
    if (fmainSt || fsubSt) return;  // a pull started meanwhile: it knows better
    tell = fanswer != ok;
    fanswer = ok;
    change = changeLocked();
  }
  if (tell) {
    const std::string line = cameraName() + (ok ? ": answers" : ": does not answer (" + why + ")");
    if (fenv.log)
      fenv.log(line);
    else
      logInfo(line, true);
  }
  if (change) report(*change);
}

void tCamNode::tick(std::chrono::steady_clock::time_point now) {
  std::string url;
  {
    std::lock_guard g(fmu);
    if (!fenv.io || fchecking || fmainSt || fsubSt || now < fnextCheck) return;
    if (fmain->pulling() || fsub->pulling()) return;
    fchecking = true;
    fnextCheck = now + fenv.checkEvery;
    url = frow.url;
  }
  std::weak_ptr<tVdNodebase> w = weak_from_this();
  rtspAnswers(*fenv.io, url, fenv.checkTimeout, [w](bool ok, const std::string& why) {
    if (auto n = w.lock()) static_cast<tCamNode&>(*n).checked(ok, why);
  });
}

std::string tCamNode::stateText() const {
  std::lock_guard g(fmu);
  const auto any = [&](tPullState x) { return fmainSt == x || fsubSt == x; };
  if (any(tPullState::Playing)) return "playing";
  if (any(tPullState::Connecting)) return "connecting";
  if (any(tPullState::Lost)) return "lost";
  return "idle";
}

std::optional<bool> tCamNode::online() const {
  std::lock_guard g(fmu);
  return fonline;
}

// A state report as a device's session sends it (DVM_RemoteStateChanged,
// current layout): the device and its channel, on-line or not. It takes the
// device's own path: its state, the channel's, the console, the stations,
// the SIP and linkage observers.
void tCamNode::report(bool on) {
  auto dev = getdev(fdevGuid);
  if (!dev) return;
  tRemoteCtrl cmd{};
  cmd.ftype = DVM_RemoteStateChanged;
  cmd.fDevguid = guid();
  cmd.fguid = fdevGuid;
  cmd.fHwnd = cnNewLayoutHwnd;
  tNatDevInfo info = dev->NatDevInfo();
  std::memset(info.spass, 0, sizeof info.spass);
  info.fstate = on ? 1 : 0;
  info.cammers = 1;
  tRDNatDevPort p = dev->readportbyidx(0)->getRDNatDevPort();
  p.flost = on ? 0 : 1;
  std::vector<uint8_t> msg(tRemoteCtrl::kSize + tNatDevInfo::kSize + tRDNatDevPort::kSize);
  wireEncode(cmd, msg.data());
  wireEncode(info, msg.data() + tRemoteCtrl::kSize);
  wireEncode(p, msg.data() + tRemoteCtrl::kSize + tNatDevInfo::kSize);
  dev->dealdataback(cmd, msg.data(), 0, int32_t(msg.size()), 0);
}

}  // namespace dozivo::sources
