/*
 * Turns one registered national-standard device and its catalog rows into a node of the device
 * tree: the constructor derives a fixed layout (tree devices, ports, channel ids) and load adopts
 * it and sends the first state report. Live views go through on-demand pulls, one per channel
 * index and stream type, and replays through playback pulls. PTZ, record searches and play points
 * are answered from the same layout. fmu guards the on-line flag, the channel states, the pulls,
 * their stop flag and the PTZ state; freportMu keeps whole reports from running at the same time.
 * Once stopPulls has run, no new live pull is made.
 */
#include "gb28181/GbDevNode.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "core/AppBase.h"
#include "core/Digest.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/Replay.h"

namespace dozivo::gb {

namespace {

// The MD5 hex digest of the text is read as a GUID, so the same text gives the same GUID on every
// run and for every rebuilt node of a device.
tGUID guidOfHash(const std::string& text) {
  tGUID g;
  selfStringToGUID(digestHex(tDigestAlgo::Md5, text), g);
  return g;
}

// Converted to GBK, then cut to N - 1 bytes to leave room for the terminator: a char[32] field
// keeps at most 31 bytes.
template <size_t N>
void setGbkField(char (&f)[N], const std::string& utf8) {
  const std::string gbk = utf8ToGbk(utf8);
  setFieldText(f, gbkTruncate(gbk, N - 1));
}

}  // namespace

tGUID tGbDevNode::nodeGuidOf(const tGUID& device) {
  return guidOfHash("dozivo gb device node " + selfGUIDToString(device));
}

tGUID tGbDevNode::groupGuidOf(const tGUID& device, const std::string& groupId) {
  return guidOfHash("dozivo gb device group " + selfGUIDToString(device) + " " + groupId);
}

// Groups are catalog items with the group flag, named by their id when the name is empty. Channels
// are sorted by id and hung under their parent group, or under the device itself when the parent
// is not a known group. Example: group G1 plus channels C1 (parent X) and C2 (parent G1) give two
// tree devices: row.guid with C1 as port 0, and groupGuidOf(row.guid, "G1") with C2 as port 0.
tGbDevLayout tGbDevNode::layoutOf(const tGbDevRow& row, const std::vector<tGbChannelRow>& items) {
  std::map<std::string, std::string> groups;  // id -> name
  std::vector<const tGbChannelRow*> chans;
  for (const auto& i : items) {
    if (i.group)
      groups[i.itemId] = i.name.empty() ? i.itemId : i.name;
    else
      chans.push_back(&i);
  }
  std::sort(chans.begin(), chans.end(), [](const auto* a, const auto* b) { return a->itemId < b->itemId; });
  std::map<std::string, std::vector<const tGbChannelRow*>> byParent;  // "" = the device itself
  // The device itself always gets a tree device, even with no channels. Because "" sorts first in
  // the map, it is also the first one.
  byParent[""];
  for (const auto* c : chans) byParent[groups.count(c->parentId) ? c->parentId : std::string()].push_back(c);
  tGbDevLayout out;
  out.tree.currentLayout = true;
  for (const auto& [parent, list] : byParent) {
    tTreeDevice d;
    // Only the device's own entry reuses row.guid; each group gets a GUID derived from the device
    // GUID and the group id.
    const tGUID g = parent.empty() ? row.guid : groupGuidOf(row.guid, parent);
    setGbkField(d.info.DevName, parent.empty() ? (row.name.empty() ? row.deviceId : row.name) : groups[parent]);
    d.info.guid = g;
    d.info.fstate = 0;
    for (const auto* c : list) {
      // Channels beyond cnMaxChannelsPerDev on one tree device get no port and are only counted in
      // out.dropped.
      if (d.ports.size() >= cnMaxChannelsPerDev) {
        ++out.dropped;
        continue;
      }
      tRDNatDevPort p{};
      setGbkField(p.fDevName, c->name.empty() ? c->itemId : c->name);
      p.fport = int32_t(d.ports.size());
      // Every port starts out lost; report sets the actual state.
      p.flost = 1;
      tGbTreeChannel tc;
      tc.channelId = c->itemId;
      tc.dev = g;
      tc.port = p.fport;
      tc.vdid = makeVDID(g, p.fport);
      tc.online = c->online;
      tc.ptz = c->ptz;
      out.channels.push_back(std::move(tc));
      d.ports.push_back(p);
    }
    d.info.cammers = uint32_t(d.ports.size());
    out.tree.devices.push_back(std::move(d));
  }
  return out;
}

// The node's own GUID is derived from row.guid and so differs from it. ncam is capped at 0xFFFF,
// and the channel states start from the catalog's ON/OFF values.
tGbDevNode::tGbDevNode(tDeviceMan& man, const tGbDevRow& row, const std::vector<tGbChannelRow>& items, tGbDevEnv env)
    : tNatNvs(&man), frow(row), fitems(items), flayout(layoutOf(row, items)), fenv(std::move(env)) {
  const tGUID me = nodeGuidOf(row.guid);
  fNatLogin.guid = me;
  setGbkField(fNatLogin.DevName, row.name.empty() ? row.deviceId : row.name);
  tNvsInfo info{};
  info.fguid = me;
  info.fnodetype = ndNatNvs;
  info.ncam = uint16_t(std::min<size_t>(flayout.channels.size(), 0xFFFF));
  setGbkField(info.fname, row.name.empty() ? row.deviceId : row.name);
  setNvsInfo(info);
  for (const auto& c : flayout.channels) fchannelOn[c.channelId] = c.online;
}

tGbDevNode::~tGbDevNode() {
  stopPulls();
}

bool tGbDevNode::load() {
  postEvent(WM_CLIENTCMD, 2, std::shared_ptr<tVdNodebase>(shared_from_this()));
  // If the tree is not adopted, load fails before afterTree and before any report.
  if (!adoptTree(flayout.tree, "GB device catalog")) return false;
  afterTree();
  report();
  return true;
}

// The pulls are taken out under fmu but stopped after it is released, so no pull's stop runs with
// fmu held. fstopped makes later openOwnLive calls return null.
void tGbDevNode::stopPulls() {
  std::map<std::pair<size_t, uint8_t>, std::shared_ptr<tOnDemandPull>> pulls;
  {
    std::lock_guard g(fmu);
    fstopped = true;
    pulls.swap(fpulls);
  }
  for (auto& [k, p] : pulls) p->stop();
}

// Reports only on an actual change.
void tGbDevNode::setOnline(bool on) {
  {
    std::lock_guard g(fmu);
    if (fonline == on) return;
    fonline = on;
  }
  report();
}

bool tGbDevNode::online() const {
  std::lock_guard g(fmu);
  return fonline;
}

// Items whose id is not a channel of this layout are ignored. A report is sent only if at least
// one known channel flipped.
void tGbDevNode::setChannelStates(const std::vector<tGbChannelRow>& items) {
  bool changed = false;
  {
    std::lock_guard g(fmu);
    for (const auto& i : items) {
      const auto it = fchannelOn.find(i.itemId);
      if (it != fchannelOn.end() && it->second != i.online) {
        it->second = i.online;
        changed = true;
      }
    }
  }
  if (changed) report();
}

// A linear search by tree device and port. flayout is set only in the constructor, so the returned
// pointer stays valid, and subtracting channels.data() from it gives the channel's index.
const tGbTreeChannel* tGbDevNode::channelAt(const tGUID& dev, int32_t port) const {
  for (const auto& c : flayout.channels)
    if (c.dev == dev && c.port == port) return &c;
  return nullptr;
}

// Only stream types 0 and 1 are served. Each (channel index, stream type) slot holds one pull,
// made on first use and shared by later viewers.
std::shared_ptr<tLiveUpstream> tGbDevNode::openOwnLive(tNatDevPort& port, uint8_t channeltype, uint64_t gen) {
  if (channeltype > 1 || !port.device()) return nullptr;
  const tGbTreeChannel* c = channelAt(port.device()->guid(), port.getRDNatDevPort().fport);
  if (!c) return nullptr;
  if (!fenv.makePull) {
    if (fenv.log) fenv.log("GB device " + frow.deviceId + ": no live video for " + c->channelId + " (no pull here)");
    return nullptr;
  }
  const size_t index = size_t(c - flayout.channels.data());
  std::shared_ptr<tOnDemandPull> pull;
  {
    std::lock_guard g(fmu);
    if (fstopped) return nullptr;
    auto& slot = fpulls[{index, channeltype}];
    if (!slot) {
      tOnDemandPull::tSetup s;
      s.io = fenv.io;
      s.linger = fenv.linger;
      s.onState = [](std::optional<tPullState>) {};  // the device's keep-alives say on-line, not its pulls
      tGbLiveTarget t;
      t.deviceId = frow.deviceId;
      t.channelId = c->channelId;
      t.transport = frow.transport;
      t.stream = channeltype;
      // The peer is looked up each time the pull is made, not when the slot is created. A device
      // that is not registered yet yields no pull, and one that registered again is reached at its
      // current address.
      s.make = [t, make = fenv.makePull, peerOf = fenv.peerOf](tUnitPull::tOnUnit u,
                                                               tUnitPull::tOnState st) -> std::shared_ptr<tUnitPull> {
        tGbLiveTarget now = t;
        const auto peer = peerOf ? peerOf(t.deviceId) : std::nullopt;
        if (!peer) return nullptr;  // not registered: nothing to ask
        now.peer = *peer;
        return make(now, std::move(u), std::move(st));
      };
      slot = tOnDemandPull::create(std::move(s));
    }
    pull = slot;
  }
  // Opened outside fmu; gen is passed on to the pull as given.
  return pull->open(port.liveStream(channeltype), gen);
}

// Playback queries and play points are passed on. Apart from these, only PTZ and PTZ stop are
// handled, and every other type returns false. The channel comes from cmd.fport when the target is
// a tree device, or from the port's own number when it is a port.
bool tGbDevNode::ownCommand(tVdNodebase& node, const tRemoteCtrl& cmd, const uint8_t* payload, size_t n, tConnRef) {
  if (cmd.ftype == DVM_PlayQry) return searchRecords(cmd, payload, n);
  if (cmd.ftype == DVM_Playpoint) return startPoint(cmd, payload, n);
  if (cmd.ftype != DVM_Ptz && cmd.ftype != DVM_PtzStop) {
    logDebug("GB device " + frow.deviceId + ": command " + std::to_string(cmd.ftype) + "/" +
             std::to_string(cmd.fsubtype) + " is not executed by a national-standard device");
    return false;
  }
  const tGbTreeChannel* c = nullptr;
  if (node.fnodetype == ndNatNvsDev)
    c = channelAt(static_cast<tNatNvsDev&>(node).guid(), cmd.fport);
  else if (node.fnodetype == ndNatDevPort) {
    auto& p = static_cast<tNatDevPort&>(node);
    if (p.device()) c = channelAt(p.device()->guid(), p.getRDNatDevPort().fport);
  }
  if (!c) return false;
  std::optional<tGbPtzCmd> g;
  {
    std::lock_guard l(fmu);
    // The PTZ state is kept per channel index and created on first use. A nullopt result means the
    // command has no counterpart in the standard; it is still reported as handled.
    g = fptz[size_t(c - flayout.channels.data())].apply(cmd.ftype, cmd.fsubtype, cmd.fdata);
  }
  if (!g) {
    logDebug("GB device " + frow.deviceId + ": PTZ " + std::to_string(cmd.ftype) + "/" + std::to_string(cmd.fsubtype) +
             " for " + c->channelId + " has no counterpart in the standard");
    return true;
  }
  if (fenv.ptz) fenv.ptz(frow.deviceId, c->channelId, gbPtzCmdText(*g));
  return true;
}

namespace {

// A date-time value (local time) as seconds since 1970.
uint64_t unixOf(double dt) {
  const std::time_t v = std::chrono::system_clock::to_time_t(dateTimeToTimePoint(dt));
  // Times before 1970 are clamped to 0.
  return v < 0 ? 0 : uint64_t(v);
}

}  // namespace

bool tGbDevNode::searchRecords(const tRemoteCtrl& cmd, const uint8_t* payload, size_t n) {
  tDeviceMan* man = deviceMan();
  const tGbTreeChannel* c = channelAt(cmd.fguid, cmd.fport);
  // The payload must hold the command header followed by the query.
  if (!man || !c || !fenv.searchRecords || !payload || n < tRemoteCtrl::kSize + tPLAYNETQRY::kSize) return false;
  tPLAYNETQRY q{};
  wireDecode(payload + tRemoteCtrl::kSize, tPLAYNETQRY::kSize, q);
  // The answer arrives later through the callback and is handed to the replay manager as a play
  // query reply.
  fenv.searchRecords(frow.deviceId, c->channelId, q.bt, q.et, [man, cmd](const std::vector<tOwnRecording>& found) {
    const auto msg = ownSearchAnswer(cmd, found);
    man->replay().DVMUserPlayQry(cmd, msg.data(), 0, int32_t(msg.size()));
  });
  return true;
}

bool tGbDevNode::startPoint(const tRemoteCtrl& cmd, const uint8_t* payload, size_t n) {
  tDeviceMan* man = deviceMan();
  if (!man || !fenv.io || !payload || n < tRemoteCtrl::kSize + tVDPlayFileinfo::kSize) return false;
  tVDPlayFileinfo file{};
  wireDecode(payload + tRemoteCtrl::kSize, tVDPlayFileinfo::kSize, file);
  // The file is one of ours: the replay starts at once, off this call (the
  // replay manager waits for the reply under its lock).
  auto self = std::static_pointer_cast<tGbDevNode>(shared_from_this());
  boost::asio::post(*fenv.io, [man, self, cmd, reply = ownPlaypointReply(cmd, file)] {
    man->replay().DVMPlaypoint(*self, cmd, reply.data(), 0, int32_t(reply.size()));
  });
  return true;
}

// A replay needs a known channel, a playback maker and a registered peer. The pull's callbacks
// hold only weak references, so a port or viewer that has gone is simply skipped.
bool tGbDevNode::openOwnReplay(tNatDevPort& port, const std::shared_ptr<tReplayViewer>& rec, bool /*recordDownload*/) {
  const tGbTreeChannel* c = port.device() ? channelAt(port.device()->guid(), port.getRDNatDevPort().fport) : nullptr;
  const auto peer = fenv.peerOf ? fenv.peerOf(frow.deviceId) : std::nullopt;
  if (!c || !fenv.makePlayback || !peer) {
    logWarn("replay refused: GB device " + frow.deviceId + (peer ? " has no such channel" : " is not registered"));
    return false;
  }
  const tGbLiveTarget target{frow.deviceId, c->channelId, *peer, frow.transport, 0};
  const double endTime = rec->VdPewPlay.fPlayEndTime;
  std::weak_ptr<tNatDevPort> wp = std::static_pointer_cast<tNatDevPort>(port.shared_from_this());
  std::weak_ptr<tReplayViewer> wr = rec;
  auto pull = fenv.makePlayback(
      // Viewers watch at the recording's pace: a playback, never a download.
      target, unixOf(rec->VdPewPlay.fpriwtime), unixOf(endTime), false,
      [wp, wr](tPulledUnit&& u) {
        auto p = wp.lock();
        auto r = wr.lock();
        if (p && r) p->ownReplayFrame(r, liveFrameOf(u));
      },
      [wp, wr, endTime](tPullState st, const std::string& why) {
        // A recording's pull ends for good at its end; other losses retry.
        if (st != tPullState::Lost || why.rfind("end of the recording", 0) != 0) return;
        auto p = wp.lock();
        auto r = wr.lock();
        if (p && r) p->ownReplayEnd(r, endTime);
      });
  if (!pull) return false;
  const double begin = rec->VdPewPlay.fpriwtime;
  tReplayViewer::tOwnFeed feed;
  feed.control = [w = std::weak_ptr<tGbPull>(pull), begin](const uint8_t* m, size_t n) {
    auto p = w.lock();
    if (!p || n == 0) return false;
    switch (m[0]) {
      case DVM_PlayPause:
        p->pause();
        return true;
      case DVM_PlayFast:  // 2..8 times as fast
      case DVM_PlaySlow:  // as slow
        if (n < 2) return false;
        // Fast speed is m[1] capped at 4; slow speed is 1/m[1] floored at 0.25. Example: slow with
        // m[1] = 2 gives 0.5, and slow with 8 gives 0.25 rather than 0.125.
        p->play(m[0] == DVM_PlayFast ? std::min(4.0, double(m[1])) : std::max(0.25, 1.0 / double(m[1])));
        return true;
      case DVM_PlayChangePos: {  // a position as a date-time value
        double at = 0;
        std::memcpy(&at, m + 1, 8);
        // Date-time values count days, so the position in seconds is the day difference times
        // 86400. Example: begin + 1/48 gives 1800 s.
        const double npt = (at - begin) * 86400.0;
        if (!std::isfinite(npt) || npt < 0) return false;
        p->play(std::nullopt, npt);
        return true;
      }
      default:  // play on at the normal pace
        p->play(1.0);
        return true;
    }
  };
  feed.stop = [pull] { pull->stop(); };
  rec->setOwnFeed(std::move(feed));
  // The requester may have left meanwhile: its release stopped nothing yet.
  if (rec->released()) {
    rec->releaseIoclient();
    return false;
  }
  pull->start();
  return true;
}

// One state report per tree device (DVM_RemoteStateChanged, current
// layout), as a device's session sends it.
void tGbDevNode::report() {
  // The on-line flag and channel states are copied under fmu, so the encoding below runs without
  // holding it.
  std::lock_guard r(freportMu);
  bool on;
  std::map<std::string, bool> chan;
  {
    std::lock_guard g(fmu);
    on = fonline;
    chan = fchannelOn;
  }
  for (const auto& td : flayout.tree.devices) {
    auto dev = getdev(td.info.guid);
    // Tree devices not found in the tree are skipped.
    if (!dev) continue;
    tRemoteCtrl cmd{};
    cmd.ftype = DVM_RemoteStateChanged;
    cmd.fDevguid = guid();
    cmd.fguid = td.info.guid;
    cmd.fHwnd = cnNewLayoutHwnd;
    tNatDevInfo info = dev->NatDevInfo();
    // The password field is zeroed before the info is sent on.
    std::memset(info.spass, 0, sizeof info.spass);
    info.fstate = on ? 1 : 0;
    info.cammers = uint32_t(dev->getportcount());
    // The message is one header, one device info, then one port record per port: with 3 ports,
    // tRemoteCtrl::kSize + tNatDevInfo::kSize + 3 * tRDNatDevPort::kSize bytes.
    std::vector<uint8_t> msg(tRemoteCtrl::kSize + tNatDevInfo::kSize + info.cammers * tRDNatDevPort::kSize);
    wireEncode(cmd, msg.data());
    wireEncode(info, msg.data() + tRemoteCtrl::kSize);
    size_t at = tRemoteCtrl::kSize + tNatDevInfo::kSize;
    for (size_t i = 0; i < info.cammers; ++i, at += tRDNatDevPort::kSize) {
      tRDNatDevPort p = dev->readportbyidx(i)->getRDNatDevPort();
      const tGbTreeChannel* c = channelAt(td.info.guid, p.fport);
      // A port is marked live only if the device is on-line and its channel is known and on; every
      // other port is sent as lost.
      const bool chOn = on && c && chan[c->channelId];
      p.flost = chOn ? 0 : 1;
      wireEncode(p, msg.data() + at);
    }
    dev->dealdataback(cmd, msg.data(), 0, int32_t(msg.size()), 0);
  }
}

}  // namespace dozivo::gb
