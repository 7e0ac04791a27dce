/*
 * Implements the cascaded-server node. It parses the lower server's login reply, child list and
 * TV-wall message, and keeps the children as a shared_ptr snapshot guarded by fchildLock.
 * dealdataback routes each reply by command type. A login reply stores the node's description; on
 * the first login without a child list, it posts the node to the console and calls loadtree.
 * DVMDVLoadNvs builds the whole new child vector without holding the lock, publishes it once under
 * the lock, then asks each child for its tree. retryMissing and askMissingTrees re-ask for
 * whatever is still unloaded, at most once per ConnectRetrySeconds.
 */
#include "devices/NatNvsNode.h"

#include <cstring>

#include "core/AppBase.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "devices/DeviceMan.h"
#include "devices/NatNvs.h"

namespace {
// Reads a little-endian uint16 whatever the host byte order: bytes {0x05, 0x01} give 0x0105 = 261.
uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
}  // namespace

bool parseChildList(const uint8_t* p, size_t n, std::vector<tNvsInfo>& out, std::string& why) {
  out.clear();
  if (n < 2) {
    why = "no count";
    return false;
  }
  // The top bit of the head is masked off, so a head of 0x8003 counts 3 children. The cap is
  // checked before count is used in any size arithmetic.
  const uint32_t count = get16(p) & 0x7FFFu;
  if (count > cnMaxCascadeChildren) {
    why = std::to_string(count) + " children, more than " + std::to_string(cnMaxCascadeChildren);
    return false;
  }
  // The check divides rather than multiplying count by kSize, so it cannot overflow, and bytes
  // after the last record are ignored. With 148-byte records and n = 300, (300 - 2) / 148 = 2
  // records are present: enough for a count of 2 but not 3.
  if ((n - 2) / tNvsInfo::kSize < count) {
    why = std::to_string(count) + " children announced, " + std::to_string((n - 2) / tNvsInfo::kSize) + " present";
    return false;
  }
  // out is resized only after every check has passed, so a rejected list leaves it empty from the
  // clear above.
  out.resize(count);
  for (uint32_t i = 0; i < count; ++i) wireDecode(p + 2 + i * tNvsInfo::kSize, tNvsInfo::kSize, out[i]);
  return true;
}

bool parseCascadeWall(const uint8_t* p, size_t n, std::vector<uint8_t>& wall,
                      std::vector<std::vector<uint8_t>>& outputs, std::string& why) {
  // The wall block and the two-byte output count must both be present before m can be read at
  // offset cnCascadeWallSize.
  if (n < cnCascadeWallSize + 2) {
    why = "short (" + std::to_string(n) + " bytes)";
    return false;
  }
  const uint32_t m = get16(p + cnCascadeWallSize);
  if (m > cnMaxCascadeWallOutputs) {
    why = std::to_string(m) + " outputs, more than " + std::to_string(cnMaxCascadeWallOutputs);
    return false;
  }
  // Division keeps this check free of overflow, and bytes after the m-th output record are
  // ignored.
  if ((n - cnCascadeWallSize - 2) / cnCascadeWallOutputSize < m) {
    why = std::to_string(m) + " outputs announced, fewer present";
    return false;
  }
  // wall and outputs are written only once every check has passed, so a rejected message leaves
  // both as the caller had them.
  wall.assign(p, p + cnCascadeWallSize);
  outputs.clear();
  const uint8_t* o = p + cnCascadeWallSize + 2;
  for (uint32_t j = 0; j < m; ++j, o += cnCascadeWallOutputSize) outputs.emplace_back(o, o + cnCascadeWallOutputSize);
  return true;
}

tNatNvsNode::tNatNvsNode(tVdNodebase* owner)
    : tNatNvsNodebase(ndNatNvsnode, owner), fchildren(std::make_shared<const tChildren>()) {}

tNatNvsNode::~tNatNvsNode() = default;

std::shared_ptr<const tNatNvsNode::tChildren> tNatNvsNode::children() const {
  // The lock covers only the copy of the shared_ptr. Callers then read the immutable vector
  // without the lock, and a later publish does not disturb the copy they hold.
  std::lock_guard g(fchildLock);
  return fchildren;
}

bool tNatNvsNode::childrenSet() const {
  std::lock_guard g(fchildLock);
  return fchildrenSet;
}

std::shared_ptr<tNatNvsNodebase> tNatNvsNode::getNatNvsLs(size_t i) const {
  auto c = children();
  return i < c->size() ? (*c)[i] : nullptr;
}

std::shared_ptr<tVdNodebase> tNatNvsNode::findchildguid(const tGUID& g) const {
  auto c = children();
  // Direct children are checked first, then each child's subtree in order, so a direct child with
  // the GUID wins over a deeper match.
  for (const auto& ch : *c)
    if (ch->guid() == g) return ch;
  for (const auto& ch : *c)
    if (auto r = ch->findchildguid(g)) return r;
  return nullptr;
}

// Scans the children in order. A child whose GUID is the command's target is returned. A child
// whose GUID is the command's device GUID settles the search within its own subtree. Cascaded
// children are searched recursively only when neither matched.
std::shared_ptr<tVdNodebase> tNatNvsNode::findnvsnode(const tRemoteCtrl& cmd) const {
  for (const auto& ch : *children()) {
    const tGUID g = ch->guid();
    if (g == cmd.fguid) return ch;
    if (g == cmd.fDevguid) return ch->findchildguid(cmd.fguid);  // decides, even when empty
    if (ch->fnodetype == ndNatNvsnode)
      if (auto r = ch->findnvsnode(cmd)) return r;
  }
  return nullptr;
}

bool tNatNvsNode::isLoaded() const {
  auto c = children();
  // An empty list counts as not loaded, so retryMissing keeps running for such a node.
  if (c->empty()) return false;
  for (const auto& ch : *c)
    if (!ch->isLoaded()) return false;
  return true;
}

bool tNatNvsNode::wouldLoop(const tGUID& g) const {
  // Checks the local server's GUID from the environment, then walks up fowner while the owner is a
  // cascaded node. The walk stops at the first owner of another kind, or at null.
  const tDevEnv* e = env();
  if (e && e->self && e->self->fguid == g) return true;
  for (const tVdNodebase* n = this; n && n->fnodetype == ndNatNvsnode; n = n->fowner)
    if (static_cast<const tNatNvsNode*>(n)->guid() == g) return true;
  return false;
}

std::vector<uint8_t> tNatNvsNode::getNatinfo(const tRemoteCtrl& cmd) const {
  auto c = children();
  // Layout is the command record, a two-byte child count, then one tNvsInfo record per child. With
  // three 148-byte records the size is tRemoteCtrl::kSize + 2 + 444.
  std::vector<uint8_t> out(tRemoteCtrl::kSize + 2 + tNvsInfo::kSize * c->size());
  wireEncode(cmd, out.data());
  const auto n = static_cast<uint16_t>(c->size());  // at most cnMaxCascadeChildren
  std::memcpy(out.data() + tRemoteCtrl::kSize, &n, 2);
  for (size_t i = 0; i < c->size(); ++i)
    wireEncode((*c)[i]->NvsInfo(), out.data() + tRemoteCtrl::kSize + 2 + i * tNvsInfo::kSize);
  return out;
}

void tNatNvsNode::getnatinfoWEB(tRemoteCtrl& cmd, std::vector<uint8_t>& buf) const {
  for (const auto& ch : *children()) ch->getnatinfoWEB(cmd, buf);
}

void tNatNvsNode::dealcallcmddata(const tRemoteCtrl& cmd, const uint8_t*, int32_t, int32_t, tConnRef conn) {
  const tDevEnv* e = env();
  // A child-list request is answered only when the environment has a sendTo hook; otherwise it is
  // dropped without a reply.
  if (cmd.ftype == DVM_DVLoadNvs && e && e->sendTo) {
    auto b = getNatinfo(cmd);
    e->sendTo(conn, b.data(), b.size());
  } else if (cmd.ftype == DVM_RemoteInfo) {
    postEvent(WM_StateMain, DVM_RemoteInfo, cmd);
  }
}

void tNatNvsNode::dealdataback(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len, tConnRef) {
  switch (cmd.ftype) {
    case DVM_login:
      DVMUserloginBack(cmd, data, offset, len);
      break;
    case DVM_DVLoadNvs:
      DVMDVLoadNvs(cmd, data, offset, len);
      break;
    case DVM_NatCode:
      NatdecoeInfo(cmd, data, offset, len);
      break;
    case DVM_RemoteInfo:
      postEvent(WM_StateMain, DVM_RemoteInfo, cmd);
      break;
    case DVM_ErrorReply:
      // An error reply carries the refused command in fdata, and only a refused login is reported.
      if (cmd.fdata == DVM_login) reportLoginRefused();
      break;
    default:
      break;
  }
}

// A reply that loginReplyInfo cannot decode is ignored and leaves flogined unchanged.
void tNatNvsNode::DVMUserloginBack(const tRemoteCtrl&, const uint8_t* data, int32_t offset, int32_t len) {
  const auto reply = loginReplyInfo(data, offset, len);
  if (!reply) return;
  const tNvsInfo& info = *reply;
  // Any decodable reply clears the refusal flag, so a later refusal is reported again.
  frefusedReported = false;
  if (info.fnodetype != ndNatNvsnode) {
    // Not a server of this kind: configured wrongly; nothing is asked of it.
    flogined = false;
    // exchange(true) reports the wrong kind only once, until a reply of the right kind clears the
    // flag, so repeated logins do not flood the console or the log.
    if (!fwrongKindReported.exchange(true)) {
      const tDevEnv* e = env();
      if (e && e->post)
        postEvent(WM_CLIENTCMD, 9, std::shared_ptr<tVdNodebase>(shared_from_this()));
      else
        logError(addressText() + "参数配置出错.", true);
    }
    return;
  }
  fwrongKindReported = false;
  const tGUID old = guid();
  // A differing GUID is only logged; setNvsInfo below still stores the reported description.
  if (!(info.fguid == old))
    logWarn("cascaded server " + addressText() + " reports GUID " + selfGUIDToString(info.fguid) + " instead of " +
            selfGUIDToString(old));
  setNvsInfo(info);
  if (!flogined) noteLoggedIn();
  // The console lists the node before its children (posts keep their order).
  if (!childrenSet() && !ftreeRequested.exchange(true)) {
    postEvent(WM_CLIENTCMD, 2, std::shared_ptr<tVdNodebase>(shared_from_this()));
    loadtree();
  }
  flogined = true;
  askMissingTrees();
}

void tNatNvsNode::retryMissing(int64_t nowMs) {
  if (!flogined || isLoaded()) return;
  const tDevEnv* e = env();
  // The period is in milliseconds: with ConnectRetrySeconds 30, an ask goes out at most every
  // 30000 ms. Without an environment, 60 s is used.
  const int64_t period = 1000LL * (e ? e->config.ConnectRetrySeconds : 60);
  if (nowMs - flastAsk.load() < period) return;
  flastAsk = nowMs;
  if (!childrenSet())
    loadtree();
  else
    askMissingTrees();
}

void tNatNvsNode::askMissingTrees() {
  for (const auto& ch : *children()) {
    if (ch->isLoaded()) continue;
    // A cascaded child whose list is already set is descended into rather than asked for its list
    // again. Every other unloaded child gets loadtree.
    if (ch->fnodetype == ndNatNvsnode && static_cast<tNatNvsNode*>(ch.get())->childrenSet())
      static_cast<tNatNvsNode*>(ch.get())->askMissingTrees();
    else
      ch->loadtree();
  }
}

void tNatNvsNode::DVMDVLoadNvs(const tRemoteCtrl&, const uint8_t* data, int32_t offset, int32_t len) {
  std::vector<tNvsInfo> list;
  std::string why;
  if (!parseChildList(data + offset + tRemoteCtrl::kSize, size_t(len) - tRemoteCtrl::kSize, list, why)) {
    logWarn("child list from cascaded server " + addressText() + " rejected: " + why);
    return;
  }
  // An empty list does not set fchildrenSet, so a later non-empty list can still be accepted.
  if (list.empty()) return;  // nothing yet: asked again at the next login
  auto next = std::make_shared<tChildren>();
  for (const auto& info : list) {
    const std::string gtext = selfGUIDToString(info.fguid);
    if (wouldLoop(info.fguid)) {
      logWarn("cascaded server " + addressText() + ": child " + gtext +
              " is this server or a server above it; skipped (cascade loop)");
      continue;
    }
    bool twice = false;
    // A linear scan over the children kept so far means the first entry with a GUID wins. An entry
    // skipped as a loop is never kept.
    for (const auto& c : *next) twice |= c->guid() == info.fguid;
    if (twice) {
      logWarn("cascaded server " + addressText() + ": child " + gtext + " listed twice; skipped");
      continue;
    }
    std::shared_ptr<tNatNvsNodebase> child;
    // An NVS child becomes a tNatNvs; every other node type becomes a nested cascaded node.
    if (info.fnodetype == ndNatNvs)
      child = std::make_shared<tNatNvs>(this);
    else
      child = std::make_shared<tNatNvsNode>(this);
    child->setNvsInfo(info);
    next->push_back(std::move(child));
  }
  {
    std::lock_guard g(fchildLock);
    // Checking under the lock stops two lists handled together from both publishing; the later
    // list and its children are dropped.
    if (fchildrenSet) {
      logWarn("child list from cascaded server " + addressText() + " arrived again; the first one is kept");
      return;
    }
    fchildren = next;
    fchildrenSet = true;
  }
  logInfo("cascaded server " + addressText() + ": " + std::to_string(next->size()) + " children");
  // The console is told after publishing, so anything it reads through children() already sees the
  // new list.
  postEvent(WM_CLIENTCMD, 5, std::shared_ptr<tVdNodebase>(shared_from_this()));
  for (const auto& c : *next) c->loadtree();
  flogined = true;
}

void tNatNvsNode::NatdecoeInfo(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len) {
  std::vector<uint8_t> wall;
  std::vector<std::vector<uint8_t>> outputs;
  std::string why;
  if (!parseCascadeWall(data + offset + tRemoteCtrl::kSize, size_t(len) - tRemoteCtrl::kSize, wall, outputs, why)) {
    logWarn("TV wall from cascaded server " + addressText() + " rejected: " + why);
    return;
  }
  // Only the server we are logged into: a deeper server's description that
  // it passes on is already part of its own wall.
  if (findtopParent() != this) return;
  // An observer takes it over; without one it is dropped.
  tDeviceMan* man = deviceMan();
  if (!man || !man->events().lowerWall(guid(), cmd, wall, outputs))
    logInfo("TV wall from cascaded server " + addressText() + " (" + std::to_string(outputs.size()) +
            " outputs) not taken over: nobody takes it in this build");
}
