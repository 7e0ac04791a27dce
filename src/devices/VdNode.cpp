#include "devices/VdNode.h"

#include <cstring>

#include "core/AppBase.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "devices/DeviceMan.h"
#include "devices/PlatCell.h"

// ---------------------------------------------------------------------------
// tVdNodebase

tNatNvsNodebase* tVdNodebase::findtopParent() const {
  const tVdNodebase* n = this;
  while (n->fowner && n->fowner->fnodetype != ndDeviceMan) n = n->fowner;
  if (!n->fowner) return nullptr;
  if (n->fnodetype != ndNatNvs && n->fnodetype != ndNatNvsnode) return nullptr;
  return const_cast<tNatNvsNodebase*>(static_cast<const tNatNvsNodebase*>(n));
}

tDeviceMan* tVdNodebase::deviceMan() const {
  const tVdNodebase* n = this;
  while (n && n->fnodetype != ndDeviceMan) n = n->fowner;
  return n ? const_cast<tDeviceMan*>(static_cast<const tDeviceMan*>(n)) : nullptr;
}

bool tVdNodebase::sendcmdX(tRemoteCtrl cmd, const uint8_t* data, size_t n, uint16_t* cmdid) {
  tNatNvsNodebase* top = findtopParent();
  if (!top) return false;
  if (fowner && fowner->fnodetype == ndDeviceMan) {
    cmd.fDevguid = top->guid();
  } else {
    // The nearest session above this node names it downstream.
    const tVdNodebase* o = fowner;
    while (o && o->fnodetype != ndNatNvs && o->fnodetype != ndNatNvsnode) o = o->fowner;
    if (o) cmd.fDevguid = static_cast<const tNatNvsNodebase*>(o)->guid();
  }
  top->localcmd(cmd);
  if (cmdid) *cmdid = cmd.fcmdid;
  std::vector<uint8_t> buf(tRemoteCtrl::kSize + n);
  wireEncode(cmd, buf.data());
  if (n) std::memcpy(buf.data() + tRemoteCtrl::kSize, data, n);
  if (top->handlesOwnCommands()) return top->ownCommand(*this, cmd, buf.data(), buf.size(), 0);
  return top->sendOnLink(buf.data(), buf.size());
}

// ---------------------------------------------------------------------------
// tNatNvsDevCell

tNatNvsDevCell::tNatNvsDevCell(tVdNodebase* owner, tNatNvsDevCell* cellParent)
    : tVdNodebase(ndNatNvsDevCell, owner), fCellParent(cellParent) {}

tNatNvsDevCell::~tNatNvsDevCell() = default;

std::shared_ptr<tPlatCell> tNatNvsDevCell::getcell() const {
  std::lock_guard g(fmu);
  return fPlatCell;
}

void tNatNvsDevCell::setcell(std::shared_ptr<tPlatCell> c) {
  if (c) c->fdev = this;
  std::lock_guard g(fmu);
  fPlatCell = std::move(c);
}

// ---------------------------------------------------------------------------
// tNatNvsNodebase

tNatNvsNodebase::tNatNvsNodebase(uint8_t kind, tVdNodebase* owner) : tVdNodebase(kind, owner) {}

tNatNvsNodebase::~tNatNvsNodebase() = default;

tNvsInfo tNatNvsNodebase::NvsInfo() const {
  std::lock_guard g(finfoLock);
  return fNvsInfo;
}

tGUID tNatNvsNodebase::guid() const {
  std::lock_guard g(finfoLock);
  return fNvsInfo.fguid;
}

void tNatNvsNodebase::setNvsInfo(const tNvsInfo& v) {
  std::lock_guard g(finfoLock);
  fNvsInfo = v;
}

void tNatNvsNodebase::setGuid(const tGUID& v) {
  std::lock_guard g(finfoLock);
  fNvsInfo.fguid = v;
}

std::shared_ptr<tNatNvsDevCell> tNatNvsNodebase::NatNvsDevCell() const {
  std::lock_guard g(fcellLock);
  return fNatNvsDevCell;
}

void tNatNvsNodebase::setNatNvsDevCell(std::shared_ptr<tNatNvsDevCell> c) {
  std::lock_guard g(fcellLock);
  fNatNvsDevCell = std::move(c);
}

const tDevEnv* tNatNvsNodebase::env() const {
  tDeviceMan* m = deviceMan();
  return m ? &m->env() : nullptr;
}

void tNatNvsNodebase::postEvent(uint32_t code, int64_t wparam, std::any payload) const {
  const tDevEnv* e = env();
  if (e && e->post) e->post(code, wparam, std::move(payload));
}

std::string tNatNvsNodebase::addressText() const {
  const std::string a = fieldText(fNatLogin.sip);
  // A node below a cascaded server has no address of its own.
  return a.empty() ? "node " + selfGUIDToString(guid()) : a;
}

bool tNatNvsNodebase::refuseForeignIdentity(const tNvsInfo& info) {
  const tDevEnv* e = env();
  tDeviceMan* man = deviceMan();
  const bool self = e && e->self && info.fguid == e->self->fguid;
  const auto holder = self || !man ? nullptr : man->holderOf(info.fguid, this);
  if (self || holder) {
    const std::string text =
        "login reply from " + addressText() + " claims GUID " + selfGUIDToString(info.fguid) +
        (self ? " of this server" : " already in the device tree (node " + holder->addressText() + ")") + "; refused";
    flogined = false;
    // Told once per episode: the node logs in again after every retry.
    if (!fidentityRefused.exchange(true)) {
      if (e && e->notify && !self)
        e->notify("节点 " + addressText() + " 的标识 " + selfGUIDToString(info.fguid) + " 已在设备树中（节点 " +
                  holder->addressText() + "），不能重复接入；已拒绝。");
      AddLogText(text, !(e && e->notify) || self, tLogLevel::Warn);
    }
    return true;
  }
  fidentityRefused = false;
  return false;
}

bool tNatNvsNodebase::ioStart() {
  tNodeLink* link = nullptr;
  {
    std::lock_guard g(flinkLock);
    if (!fIOClient) {
      const tDevEnv* e = env();
      if (!e || !e->makeLink) return false;
      fIOClient = e->makeLink(*this);
      if (!fIOClient) return false;
    }
    link = fIOClient.get();
  }
  // Outside the lock: the establishment handler sends the login from here.
  return link->start();
}

void tNatNvsNodebase::ioStop() {
  tNodeLink* link;
  {
    std::lock_guard g(flinkLock);
    link = fIOClient.get();  // created once, lives as long as the node
  }
  if (link) link->stop();
}

bool tNatNvsNodebase::linkActive() const {
  // A node below a cascaded server uses the connection of its top-level node.
  if (fowner && fowner->fnodetype != ndDeviceMan) {
    const tNatNvsNodebase* top = findtopParent();
    return top && top != this && top->linkActive();
  }
  std::lock_guard g(flinkLock);
  return fIOClient && fIOClient->active();
}

bool tNatNvsNodebase::sendOnLink(const uint8_t* data, size_t n) {
  tNodeLink* link;
  {
    std::lock_guard g(flinkLock);
    link = fIOClient.get();  // created once, lives as long as the node
  }
  if (!link) return false;
  if (!link->active()) kickLink();  // in place, at most once a second
  return link->send(data, n);
}

void tNatNvsNodebase::localcmd(tRemoteCtrl& cmd) {
  // One atomic step: no two commands of this carrier share a value.
  cmd.fcmdid = static_cast<uint16_t>(fcmdid.fetch_add(1, std::memory_order_relaxed) + 1);
  const tDevEnv* e = env();
  if (e && e->self) cmd.fcmdguid = e->self->fguid;
}

// ---------------------------------------------------------------------------
// Link supervision

std::string tNatNvsNodebase::linkName() const {
  return "downstream " + addressText() + ":" + std::to_string(fNatLogin.port);
}

void tNatNvsNodebase::showLine(const std::string& s, tLogLevel level) const {
  const tDevEnv* e = env();
  if (e && e->logShow)
    e->logShow(s);
  else
    AddLogText(s, true, level);
}

// The command link came up (establishment handler, any thread).
void tNatNvsNodebase::linkUp(int64_t nowMs) {
  tNodeLink* link;
  {
    std::lock_guard g(flinkLock);
    link = fIOClient.get();
  }
  const int64_t att = link ? link->lastConnectAttempt() : 0;
  std::string line;
  {
    std::lock_guard g(fsupMu);
    if (att != 0 && att != fseenAttempt) {  // the attempt that succeeded
      fseenAttempt = att;
      ++fattempts;
    }
    if (flinkState == tLinkState::Down) {
      line = linkName() + ": link back after " + std::to_string((nowMs - fdownSinceMs) / 1000) + " s (" +
             std::to_string(fattempts) + (fattempts == 1 ? " connect attempt)" : " connect attempts)");
    } else if (flinkState == tLinkState::Never) {
      line = linkName() + ": link up";
    }
    flinkState = tLinkState::Up;
    fretryShown = false;
  }
  if (!line.empty()) showLine(line);
}

void tNatNvsNodebase::checkLink(int64_t nowMs) {
  tNodeLink* link;
  {
    std::lock_guard g(flinkLock);
    link = fIOClient.get();  // created once, lives as long as the node
  }
  if (!link) return;
  std::vector<std::string> lines;
  bool up;
  {
    // The state is read under fsupMu, which the establishment handler takes
    // after the link is active: the two never tell the same change twice.
    std::lock_guard g(fsupMu);
    up = link->active();
    const int64_t att = link->lastConnectAttempt();
    if (!up) {
      if (flinkState == tLinkState::Up) {
        flinkState = tLinkState::Down;
        fdownSinceMs = nowMs;
        fattempts = 0;
        fretryShown = false;
        fseenAttempt = att;
        lines.push_back(linkName() + ": link lost");
      } else {
        if (att != 0 && att != fseenAttempt) {
          fseenAttempt = att;
          ++fattempts;
        }
        // One line per outage: attempts go on until the server answers.
        if (!fretryShown && att != 0 && (fattempts > 0 || flinkState == tLinkState::Never)) {
          fretryShown = true;
          if (flinkState == tLinkState::Never) {
            flinkState = tLinkState::Down;
            fdownSinceMs = nowMs;
            fattempts = 1;
            lines.push_back(linkName() + ": no answer, retrying");
          } else {
            lines.push_back(linkName() + ": link down for " + std::to_string((nowMs - fdownSinceMs) / 1000) +
                            " s, retrying");
          }
        }
      }
    }
  }
  if (up) linkUp(nowMs);                               // a missed establishment handler
  for (auto& l : lines) showLine(l, tLogLevel::Warn);  // lost, retrying
}

void tNatNvsNodebase::noteLoggedIn() {
  const tNvsInfo info = NvsInfo();
  showLine(linkName() + ": logged in as node " + selfGUIDToString(info.fguid));
}

void tNatNvsNodebase::ClientConnected(tConnRef) {
  if (fowner && fowner->fnodetype == ndDeviceMan) {
    if (fconnectedOnce.exchange(true)) freconnects.fetch_add(1, std::memory_order_relaxed);
    linkUp(relayNowMs());
  }
  // A new connection logs in anew. A tree request lost with the previous
  // connection is asked again; a tree that arrived is never fetched twice.
  flogined = false;
  if (!isLoaded()) ftreeRequested = false;
  tRemoteCtrl cmd{};
  cmd.ftype = DVM_login;
  cmd.fdevtype = fnodetype;
  cmd.fguid = fNatLogin.guid;
  if (fowner && fowner->fnodetype == ndDeviceMan)
    cmd.fDevguid = guid();
  else if (fowner && (fowner->fnodetype == ndNatNvs || fowner->fnodetype == ndNatNvsnode))
    cmd.fDevguid = static_cast<const tNatNvsNodebase*>(fowner)->fNatLogin.guid;
  tNatNvsNodebase* top = findtopParent();
  if (!top) return;
  top->localcmd(cmd);
  uint8_t buf[tRemoteCtrl::kSize + tLoginComu::kSize] = {};
  wireEncode(cmd, buf);
  std::memcpy(buf + tRemoteCtrl::kSize, fNatLogin.suser, 20);
  std::memcpy(buf + tRemoteCtrl::kSize + 20, fNatLogin.spass, 20);
  tNodeLink* link;
  {
    std::lock_guard g(top->flinkLock);
    link = top->fIOClient.get();
  }
  if (link) link->send(buf, sizeof buf);
}

void tNatNvsNodebase::ClientDisConnected() {
  flogined = false;
}

namespace {
bool sendBare(tNatNvsNodebase& n, uint8_t type, uint8_t sub) {
  tRemoteCtrl cmd{};
  cmd.ftype = type;
  cmd.fsubtype = sub;
  cmd.fdevtype = n.fnodetype;
  cmd.fguid = n.guid();
  return n.sendcmdX(cmd, nullptr, 0);
}
}  // namespace

bool tNatNvsNodebase::loadtree() {
  return sendBare(*this, DVM_DVLoadNvs, 0);
}
bool tNatNvsNodebase::loadCell() {
  return sendBare(*this, DVM_DVLoadNvsCell, 0);
}
bool tNatNvsNodebase::loadNatDecode() {
  return sendBare(*this, DVM_NatCode, DVM_NatCodeInfo);
}

void tNatNvsNodebase::reportLoginRefused() {
  flogined = false;
  if (frefusedReported.exchange(true)) return;
  const std::string text = std::string("登录服务器失败。服务器IP") + addressText() + "。";
  const tDevEnv* e = env();
  if (e && e->notify)
    e->notify(text);
  else
    logError(text, true);
}

std::optional<tNvsInfo> tNatNvsNodebase::loginReplyInfo(const uint8_t* data, int32_t offset, int32_t len) {
  if (len < int32_t(tRemoteCtrl::kSize + tNvsInfo::kSize)) {
    logWarn("login reply from " + addressText() + " too short (" + std::to_string(len) + " bytes), ignored");
    return std::nullopt;
  }
  tNvsInfo info{};
  wireDecode(data + offset + tRemoteCtrl::kSize, size_t(len) - tRemoteCtrl::kSize, info);
  if (refuseForeignIdentity(info)) return std::nullopt;
  return info;
}

void tNatNvsNodebase::DVMUserloginBack(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len) {
  (void)cmd;
  // The identity is checked and taken in one step (one GUID once).
  tDeviceMan* man = deviceMan();
  std::unique_lock<std::mutex> claim;
  if (man) claim = man->identityLock();
  const auto reply = loginReplyInfo(data, offset, len);
  if (!reply) return;
  const tNvsInfo& info = *reply;
  const tDevEnv* e = env();
  const tGUID old = guid();
  if (!(info.fguid == old))
    logWarn("node " + addressText() + " reports GUID " + selfGUIDToString(info.fguid) + " instead of " +
            selfGUIDToString(old));
  setNvsInfo(info);
  if (claim.owns_lock()) claim.unlock();
  frefusedReported = false;
  if (fNatLogin.devtype == 0 && info.fnodetype != ndNatNvs) {
    if (!fwrongKindReported.exchange(true)) {
      // The console shows it (notification and log line).
      if (e && e->post)
        postEvent(WM_CLIENTCMD, 9, std::shared_ptr<tVdNodebase>(shared_from_this()));
      else
        logError(addressText() + "参数配置出错.", true);
    }
  } else {
    fwrongKindReported = false;
    // Once per run: a tree is never fetched twice, even after the
    // connection was released and logged in anew.
    if (!flogined && !ftreeRequested.exchange(true)) {
      loadtree();
      postEvent(WM_CLIENTCMD, 2, std::shared_ptr<tVdNodebase>(shared_from_this()));
    }
  }
  if (!flogined) noteLoggedIn();
  flogined = true;
}

void tNatNvsNodebase::getnatinfoWEB(tRemoteCtrl&, std::vector<uint8_t>&) const {}

// ---------------------------------------------------------------------------
// Messages from downstream

void tNatNvsNodebase::DealNatCmdDataNode(const uint8_t* data, int32_t offset, int32_t len, tConnRef conn) {
  if (!data || offset < 0 || len < int32_t(tRemoteCtrl::kSize)) return;
  tRemoteCtrl cmd{};
  wireDecode(data + offset, size_t(len), cmd);
  const tDevEnv* e = env();
  const uint8_t* after = data + offset + tRemoteCtrl::kSize;
  const size_t afterLen = size_t(len) - tRemoteCtrl::kSize;
  const bool own = e && e->self && cmd.fcmdguid == e->self->fguid;
  const bool loginReply = own && (cmd.ftype == DVM_login || (cmd.ftype == DVM_ErrorReply && cmd.fdata == DVM_login));
  // A node whose identity was refused is heard again only through a login reply.
  if (fidentityRefused && !loginReply) return;
  // 1, 2: answers for a requester's pending query go to whoever claimed the
  // tag (processing goes on).
  const bool devInfo = cmd.ftype == DVM_RemoteParamDev && cmd.fsubtype == DVM_RemoteParamDevATTR;
  const bool presets = cmd.ftype == DVM_Ptz && cmd.fsubtype == DVM_PtzPresetList;
  if (devInfo || presets) {
    tDeviceMan* man = deviceMan();
    if (const auto to = man ? man->requesters().find(cmd.fHwnd) : tRequesters::tRoute{}) {
      if (devInfo) to.sink->deviceInfo(to.index, cmd, after, afterLen);
      if (presets && afterLen >= 4) {
        int32_t n = 0;
        std::memcpy(&n, after, 4);
        const size_t have = (afterLen - 4) / tPreset::kSize;
        if (n < 0) n = 0;
        if (size_t(n) > have) n = int32_t(have);  // never past the payload
        to.sink->presets(to.index, n, after + 4, size_t(n) * tPreset::kSize);
      }
    }
  }
  // 3: scenes of the downstream server are consumed here.
  if (cmd.ftype == DVM_TVSences) return;
  // 4: answers to this server's own commands.
  if (own) {
    // The login and its refusal belong to the connection's own node, even
    // when the node's GUID changed with an earlier login reply.
    if (loginReply) {
      dealdataback(cmd, data, offset, len, conn);
      return;
    }
    Localcmdback(cmd, data, offset, len, conn);
    return;
  }
  switch (cmd.ftype) {
    case DVM_NatCode:  // 6
      // A lower server's wall that an observer takes over reaches the
      // clients as part of this server's own, never as it came.
      if (tDeviceMan* man = deviceMan(); man && man->events().takesLowerWalls()) {
        Localcmdback(cmd, data, offset, len, conn);
        return;
      }
      DVMRemoteInfo(cmd, data, offset, len, conn);
      return;
    case DVM_RemoteInfo:          // 5
    case DVM_RemoteRequestState:  // 6
      DVMRemoteInfo(cmd, data, offset, len, conn);
      return;
    case DVM_RemoteStateChanged:  // 7: the device passes it to the clients itself
      Localcmdback(cmd, data, offset, len, conn);
      return;
    default:  // 8: a reply for a client
      trancmdup(cmd, data, offset, len);
      return;
  }
}

void tNatNvsNodebase::DVMRemoteInfo(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len,
                                    tConnRef conn) {
  const tDevEnv* e = env();
  if (e && e->broadcast) {
    if (cmd.ftype == DVM_RemoteRequestState) {
      // A state answer carries the device's password: not for every station.
      const auto told = stateReportForStations(data + offset, size_t(len), true);
      e->broadcast(told.data(), told.size());
    } else {
      e->broadcast(data + offset, size_t(len));
    }
  }
  Localcmdback(cmd, data, offset, len, conn);
}

void tNatNvsNodebase::Localcmdback(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len,
                                   tConnRef conn) {
  std::shared_ptr<tVdNodebase> node;
  const tGUID me = guid();
  if (me == cmd.fguid)
    node = shared_from_this();
  else if (me == cmd.fDevguid)
    node = findchildguid(cmd.fguid);
  else
    node = findnvsnode(cmd);
  if (!node) return;
  const uint8_t limit = (cmd.ftype == DVM_RemoteInfo || cmd.ftype == DVM_RemoteStateChanged) ? 3 : 7;
  if (node->fnodetype < limit && node->fowner) node = node->fowner->shared_from_this();
  node->dealdataback(cmd, data, offset, len, conn);
}
