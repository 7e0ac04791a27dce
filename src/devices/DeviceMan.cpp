/*
 * Roots the device layer. It keeps the downstream sessions as an immutable list swapped under
 * fnodesLock and read whole through nodes(), the catalog cell tree under fcellLock, and the SIP-id
 * tables under fsipLock. It resolves GUIDs, VDIDs and SIP ids to nodes and channel ports. Client
 * commands go first to a registered module handler, then to a few server-wide codes, then to codes
 * addressed to this server. Failing those, the addressed node attaches a viewer or replay, answers
 * a tree load, or relays the command down.
 */
#include "devices/DeviceMan.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/AppBase.h"
#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/LogText.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/LogRecords.h"
#include "core/wire/NvsRecords.h"
#include "core/wire/SipRecords.h"
#include "devices/CellStore.h"
#include "devices/NatNvsNode.h"
#include "devices/NodeStore.h"

namespace {
// Default record whose fguid localGuid returns when the environment carries no self record.
const tNvsInfo kNoSelf{};

// Every reply built here starts with the request's command record, encoded into its first kSize
// bytes.
std::vector<uint8_t> withCmd(const tRemoteCtrl& cmd) {
  std::vector<uint8_t> out(tRemoteCtrl::kSize);
  wireEncode(cmd, out.data());
  return out;
}
}  // namespace

// The node list starts empty rather than null, so every nodes() snapshot can be dereferenced.
tDeviceMan::tDeviceMan(tDevEnv env)
    : tVdNodebase(ndDeviceMan, nullptr),
      fenv(std::move(env)),
      freplay(std::make_unique<tReplayMan>(*this)),
      fNatNvsLs(std::make_shared<const tNodeList>()) {}

tDeviceMan::~tDeviceMan() = default;

const tGUID& tDeviceMan::localGuid() const {
  return (fenv.self ? *fenv.self : kNoSelf).fguid;
}

// ---------------------------------------------------------------------------
// Nodes

void tDeviceMan::appendNode(std::shared_ptr<tNatNvsNodebase> n) {
  // Copy-on-write: the list is copied, extended and swapped, so a reader holding the old snapshot
  // never sees it change.
  std::lock_guard g(fnodesLock);
  auto next = std::make_shared<tNodeList>(*fNatNvsLs);
  next->push_back(std::move(n));
  fNatNvsLs = std::move(next);
}

// Removes only the first node whose login row has this GUID; nullptr when none matches, leaving
// the list untouched.
std::shared_ptr<tNatNvsNodebase> tDeviceMan::removeNode(const tGUID& rowGuid) {
  std::shared_ptr<tNatNvsNodebase> gone;
  {
    std::lock_guard g(fnodesLock);
    auto next = std::make_shared<tNodeList>();
    for (const auto& n : *fNatNvsLs) {
      if (!gone && n->fNatLogin.guid == rowGuid)
        gone = n;
      else
        next->push_back(n);
    }
    if (!gone) return nullptr;
    fNatNvsLs = std::move(next);
  }
  // Stopped and marked logged out after the lock is released; readers holding an older snapshot
  // can still reach it.
  gone->ioStop();
  gone->flogined = false;
  return gone;
}

std::shared_ptr<const tDeviceMan::tNodeList> tDeviceMan::nodes() const {
  std::lock_guard g(fnodesLock);
  return fNatNvsLs;
}

// A cascade row becomes a tNatNvsNode; any other type becomes a tNatNvs whose device tree is read
// from the database first. Either way the node is in nodes() before its I/O starts.
std::shared_ptr<tNatNvsNodebase> tDeviceMan::addNvsNode(const tNatLogin& row) {
  if (row.devtype == cnDevtypeCascade) {
    auto node = std::make_shared<tNatNvsNode>(this);
    node->fNatLogin = row;
    node->setGuid(row.guid);
    appendNode(node);
    node->ioStart();
    return node;
  }
  auto nvs = std::make_shared<tNatNvs>(this);
  nvs->fNatLogin = row;
  nvs->setGuid(row.guid);
  appendNode(nvs);
  nvs->setLoadCamOver(nvs->GetDevFromDB());
  nvs->ioStart();
  return nvs;
}

std::shared_ptr<tNatNvsNodebase> tDeviceMan::getNatNvsbyId(size_t i) const {
  auto l = nodes();
  return i < l->size() ? (*l)[i] : nullptr;
}

// Matches a node's login-row GUID or its own GUID, skipping except; a null GUID never matches.
bool tDeviceMan::isOtherNodeGuid(const tGUID& g, const tNatNvsNodebase* except) const {
  if (g.isNull()) return false;
  for (const auto& n : *nodes()) {
    if (n.get() == except) continue;
    if (n->fNatLogin.guid == g || n->guid() == g) return true;
  }
  return false;
}

// Like isOtherNodeGuid, but also searches each node's children; the first node in list order that
// holds the GUID wins.
std::shared_ptr<tNatNvsNodebase> tDeviceMan::holderOf(const tGUID& g, const tNatNvsNodebase* except) const {
  if (g.isNull()) return nullptr;
  for (const auto& n : *nodes()) {
    if (n.get() == except) continue;
    if (n->fNatLogin.guid == g || n->guid() == g || n->findchildguid(g)) return n;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Lookups

std::shared_ptr<tNatNvsNodebase> tDeviceMan::findchild(const tGUID& g) const {
  for (const auto& n : *nodes())
    if (n->guid() == g) return n;
  return nullptr;
}

// Children only: the first node whose findchildguid finds the GUID supplies the result.
std::shared_ptr<tVdNodebase> tDeviceMan::getNvsNodeByID(const tGUID& g) const {
  for (const auto& n : *nodes())
    if (auto r = n->findchildguid(g)) return r;
  return nullptr;
}

// Per node in list order: the node itself when it is fguid, its child fguid when it is fDevguid,
// else whatever findnvsnode finds. The first hit ends the search.
std::shared_ptr<tVdNodebase> tDeviceMan::getNvsNode(const tRemoteCtrl& cmd) const {
  for (const auto& n : *nodes()) {
    const tGUID g = n->guid();
    if (g == cmd.fguid) return n;
    if (g == cmd.fDevguid) return n->findchildguid(cmd.fguid);  // decides, even when empty
    if (auto r = n->findnvsnode(cmd)) return r;
  }
  return nullptr;
}

namespace {
// Only device nodes have ports; negative channels are refused here, and the upper bound is left to
// readportbyidx.
std::shared_ptr<tNatDevPort> portOf(const std::shared_ptr<tVdNodebase>& node, int64_t ch) {
  if (!node || node->fnodetype != ndNatNvsDev || ch < 0) return nullptr;
  auto* dev = static_cast<tNatNvsDev*>(node.get());
  return dev->readportbyidx(size_t(ch));
}
}  // namespace

std::shared_ptr<tNatDevPort> tDeviceMan::getNvsNodePortByID(const tGUID& g, int32_t channel) const {
  for (const auto& n : *nodes())
    if (auto r = n->findchildguid(g)) return portOf(r, channel);
  return nullptr;
}

// Takes a VDID: the GUID from its first cnGuidTextLen characters and the channel from its last
// six, with neither conversion checked. Only a minimum length is required.
std::shared_ptr<tNatDevPort> tDeviceMan::getDevportBYSipID(std::string_view vdid) const {
  if (vdid.size() < cnVDIDLen) return nullptr;
  tGUID g;
  selfStringToGUID(vdid.substr(0, cnGuidTextLen), g);
  const int32_t ch = selfstrtoint(vdid.substr(vdid.size() - 6));
  return portOf(getNvsNodeByID(g), ch);
}

// Unlike getDevportBYSipID, text that parseVDID rejects gives nullptr.
std::shared_ptr<tNatDevPort> tDeviceMan::getnatportbystring(std::string_view vdid) const {
  if (vdid.size() < cnVDIDLen) return nullptr;
  tGUID g;
  int32_t ch = 0;
  if (!parseVDID(vdid, g, ch)) return nullptr;
  return portOf(getNvsNodeByID(g), ch);
}

std::string tDeviceMan::channelLogName(std::string_view vdid) const {
  const auto port = getnatportbystring(vdid);
  return port ? port->logName(vdid) : logEscape(vdid, 48);
}

std::string tDeviceMan::channelLogNameBySipId(std::string_view sipId) const {
  // The mapping, else the id itself as a VDID (as a platform's INVITE may name it).
  const std::string vdid = getVdIDBySipId(sipId);
  const auto port = getnatportbystring(vdid.empty() ? sipId : std::string_view(vdid));
  return port ? port->logName(sipId) : logEscape(sipId, 48);
}

// Copied out under fcellLock, so a concurrent initcell swaps the tree without tearing this read.
std::shared_ptr<tNatNvsDevCell> tDeviceMan::PlatCellRoot() const {
  std::lock_guard g(fcellLock);
  return fPlatCell;
}

tPlatCell* tDeviceMan::GetPlatCellById(int32_t id) const {
  auto h = PlatCellRoot();
  if (!h) return nullptr;
  auto c = h->getcell();
  return c ? c->getcell(id) : nullptr;
}

// ---------------------------------------------------------------------------
// Start-up

void tDeviceMan::initport(tNatNvs& nvs) {
  // Without a database the ports keep their names. For each device with ports, up to twice
  // cnMaxChannelsPerDev rows are read; rows whose fport falls outside the port count are ignored.
  if (!fenv.db) return;
  for (const auto& dev : nvs.tree()->devs) {
    const size_t count = dev->getportcount();
    if (count == 0) continue;
    std::vector<tdevportInfo> rows;
    // A failed read ends the whole pass, so the remaining devices keep their names too.
    if (!dbTry("initport",
               [&] { rows = tNodeStore(fenv.db->conn()).getdevPortinfo(dev->guid(), 2 * cnMaxChannelsPerDev); }))
      return;
    for (const auto& r : rows)
      if (r.fport >= 0 && size_t(r.fport) < count) dev->readportbyidx(size_t(r.fport))->setdevname(fieldText(r.fname));
  }
}

void tDeviceMan::initcell() {
  // The tree is built on a new holder with root id 0 and only then published, so readers see the
  // old tree or the new one. It is published whatever dbTry reports.
  auto holder = std::make_shared<tNatNvsDevCell>(this);
  auto root = std::make_shared<tPlatCell>();
  root->fcellid = 0;
  holder->setcell(root);
  if (fenv.db)
    dbTry("initcell", [&] {
      tCellStore cells(fenv.db->conn());
      root->initcell(cells, this, this);
    });
  std::lock_guard g(fcellLock);
  fPlatCell = std::move(holder);
}

void tDeviceMan::checkLinks() {
  int64_t now;
  if (fenv.nowMs) {
    now = fenv.nowMs();
  } else {
    using namespace std::chrono;
    now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  for (const auto& n : *nodes()) {
    n->checkLink(now);
    if (n->fnodetype == ndNatNvsnode) static_cast<tNatNvsNode&>(*n).retryMissing(now);
  }
}

// floadover latches once every node reports loaded; an empty list never latches. After that, each
// call asks only the first node to loadNatDecode.
bool tDeviceMan::checkloadAll() {
  auto l = nodes();
  if (!floadover) {
    if (l->empty()) return false;
    for (const auto& n : *l)
      if (!n->isLoaded()) return false;
    floadover = true;
  }
  // Only over a link that is up: a restored tree is complete before its
  // connection is, and its login reply runs this check again.
  if (!l->empty() && l->front()->linkActive()) l->front()->loadNatDecode();
  return true;
}

void tDeviceMan::stop() {}

// ---------------------------------------------------------------------------
// SIP-id maps

tSipIdLoad tDeviceMan::loadsipId() {
  tSipIdLoad sum;
  // The file's lines, when there is a file.
  std::vector<tVDIDtoSipID1> txt;
  const std::string path = fenv.rundir + "VDIDTOSIPID.txt";
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::ifstream f(path, std::ios::binary);
    std::string line;
    size_t lineno = 0;
    while (std::getline(f, line)) {
      ++lineno;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      const auto comma = line.find(',');
      // The SIP id is the text before the first comma, and the VDID is the last cnVDIDLen
      // characters; anything between is ignored.
      if (comma == std::string::npos || line.size() < cnVDIDLen) continue;
      const std::string sip = line.substr(0, comma);
      const std::string vdid = line.substr(line.size() - cnVDIDLen);
      tGUID g;
      selfStringToGUID(std::string_view(vdid).substr(0, cnGuidTextLen), g);
      auto node = getNvsNodeByID(g);
      // Lines naming a device or channel that does not exist now are dropped silently, unlike the
      // over-long ids below.
      if (!node || node->fnodetype != ndNatNvsDev) continue;
      if (!portOf(node, selfstrtoint(std::string_view(vdid).substr(cnGuidTextLen)))) continue;
      if (sip.size() > sizeof(tVDIDtoSipID::fsipID)) {
        logWarn("VDIDTOSIPID.txt line " + std::to_string(lineno) + ": SIP id \"" + sip +
                "\" is longer than 20 characters; line skipped");
        continue;
      }
      tVDIDtoSipID1 t{};
      std::memcpy(t.fsipID, sip.data(), sip.size());
      std::memcpy(t.fvdid, vdid.data(), vdid.size());
      txt.push_back(t);
    }
  }
  // The database's rows, file or no file.
  std::vector<tVDIDtoSipID1> rows;
  if (fenv.db) dbTry("loadsipId", [&] { rows = tSipIdStore(fenv.db->conn()).getvdtoSipodinfo(); });
  sum.file = txt.size();
  sum.database = rows.size();
  // One table: the database's rows, where the file names the same channel
  // with its SIP id, then the file's other lines.
  std::vector<uint8_t> source(rows.size(), uint8_t(tSipIdSource::Database));
  for (const auto& t : txt) {
    const std::string v = fieldText(t.fvdid);
    bool both = false;
    // Every database row with this VDID takes the file's id, not only the first.
    for (size_t i = 0; i < rows.size(); ++i)
      if (fieldText(rows[i].fvdid) == v) {
        std::memcpy(rows[i].fsipID, t.fsipID, sizeof t.fsipID);
        source[i] = uint8_t(tSipIdSource::FileOverDatabase);
        both = true;
      }
    if (both) {
      ++sum.both;
    } else {
      rows.push_back(t);
      source.push_back(uint8_t(tSipIdSource::File));
    }
  }
  // The nodes' own ids over everything else.
  {
    std::lock_guard gl(fsipLock);
    for (const auto& [owner, list] : fownSipIds)
      for (const auto& [vdid, sip] : list) {
        // The VDID must be strictly shorter than its field, while the SIP id may fill its own;
        // entries that do not fit are skipped.
        if (vdid.size() >= sizeof(tVDIDtoSipID1::fvdid) || sip.size() > sizeof(tVDIDtoSipID1::fsipID)) continue;
        // Walks backwards so erasing skips no row. It removes both another id for this channel and
        // another channel holding this id.
        for (size_t i = rows.size(); i-- > 0;)
          if (fieldText(rows[i].fvdid) == vdid || fieldText(rows[i].fsipID) == sip) {
            rows.erase(rows.begin() + ptrdiff_t(i));
            source.erase(source.begin() + ptrdiff_t(i));
          }
        tVDIDtoSipID1 t{};
        std::memcpy(t.fsipID, sip.data(), sip.size());
        std::memcpy(t.fvdid, vdid.data(), vdid.size());
        rows.push_back(t);
        source.push_back(uint8_t(tSipIdSource::Device));
      }
  }
  // The channels that exist now, by SIP id.
  std::vector<tVDIDtoSipID> maps;
  // The port map keeps only rows that have a SIP id and whose channel resolves now; unresolved
  // rows stay in the row table and count in total.
  for (const auto& r : rows) {
    const std::string sip = fieldText(r.fsipID);
    if (sip.empty()) continue;
    auto port = getDevportBYSipID(fieldText(r.fvdid));
    if (!port) continue;
    tVDIDtoSipID m;
    std::memcpy(m.fsipID, r.fsipID, sizeof m.fsipID);
    m.fdevport = port;
    maps.push_back(std::move(m));
  }
  sum.total = rows.size();
  if (sum.both > 0)
    AddLogText("SIP-id assignments: " + std::to_string(sum.both) +
                   " channels are in both VDIDTOSIPID.txt and the database; the file's SIP id is used for them",
               true);
  // All four tables are replaced under one lock hold, so readers never pair rows with a stale
  // fsipSource.
  std::lock_guard gl(fsipLock);
  fVDIDtoSipIDs = std::move(maps);
  fVDIDtoSipIDstxt = std::move(txt);
  fVDIDtoSipIDs1 = std::move(rows);
  fsipSource = std::move(source);
  return sum;
}

// Keyed by the owner's GUID text; an empty list forgets the owner. The change takes effect only at
// the next loadsipId.
void tDeviceMan::setOwnSipIds(const tGUID& owner, std::vector<std::pair<std::string, std::string>> vdidToSipId) {
  std::lock_guard g(fsipLock);
  if (vdidToSipId.empty())
    fownSipIds.erase(selfGUIDToString(owner));
  else
    fownSipIds[selfGUIDToString(owner)] = std::move(vdidToSipId);
}

// The first row with this VDID decides; an empty SIP id there means none, even if a later row has
// one.
std::optional<tSipIdOf> tDeviceMan::sipIdOf(std::string_view vdid) const {
  std::lock_guard g(fsipLock);
  for (size_t i = 0; i < fVDIDtoSipIDs1.size(); ++i)
    if (fieldText(fVDIDtoSipIDs1[i].fvdid) == vdid) {
      const std::string sip = fieldText(fVDIDtoSipIDs1[i].fsipID);
      if (sip.empty()) return std::nullopt;
      return tSipIdOf{sip, tSipIdSource(fsipSource[i])};
    }
  return std::nullopt;
}

size_t tDeviceMan::sipMapCount() const {
  std::lock_guard g(fsipLock);
  return fVDIDtoSipIDs1.size();
}

std::string tDeviceMan::getSipIDByDevPort(const tNatDevPort* port) const {
  std::lock_guard g(fsipLock);
  for (const auto& m : fVDIDtoSipIDs)
    if (m.fdevport.lock().get() == port) return fieldText(m.fsipID);
  return {};
}

std::string tDeviceMan::getVdIDBySipId(std::string_view sipId) const {
  std::lock_guard g(fsipLock);
  for (const auto& r : fVDIDtoSipIDs1) {
    const std::string s = fieldText(r.fsipID);
    // Requires the same length and a case-insensitive match; the first matching row wins.
    if (s.size() == sipId.size() && strncasecmp(s.data(), sipId.data(), s.size()) == 0) return fieldText(r.fvdid);
  }
  return {};
}

std::string tDeviceMan::getSipIDByVdId(std::string_view vdid) const {
  std::string s, a, b, c;
  getSipIDByVdIdx(vdid, s, a, b, c);
  return s;
}

// True when the VDID is listed, even if its fields are empty; otherwise the outputs are left
// untouched.
bool tDeviceMan::getSipIDByVdIdx(std::string_view vdid, std::string& sipId, std::string& stake, std::string& x,
                                 std::string& y) const {
  std::lock_guard g(fsipLock);
  for (const auto& r : fVDIDtoSipIDs1)
    if (fieldText(r.fvdid) == vdid) {
      sipId = fieldText(r.fsipID);
      stake = fieldText(r.fStake);
      x = fieldText(r.fpointx);
      y = fieldText(r.fpointy);
      return true;
    }
  return false;
}

// Reads the file's lines as loaded, ignoring what database rows or device ids made of them.
std::string tDeviceMan::getSipIDByVdIdtxt(std::string_view vdid) const {
  std::lock_guard g(fsipLock);
  for (const auto& r : fVDIDtoSipIDstxt)
    if (fieldText(r.fvdid) == vdid) return fieldText(r.fsipID);
  return {};
}

// ---------------------------------------------------------------------------
// Server-level answers

std::vector<uint8_t> tDeviceMan::getNatinfo(const tRemoteCtrl& cmd) const {
  auto l = nodes();
  auto out = withCmd(cmd);
  const auto count = static_cast<int16_t>(std::min<size_t>(l->size(), 0x7FFF));
  out.resize(out.size() + 2);
  std::memcpy(out.data() + tRemoteCtrl::kSize, &count, 2);
  for (int16_t i = 0; i < count; ++i) {
    const size_t at = out.size();
    out.resize(at + tNvsInfo::kSize);
    wireEncode((*l)[size_t(i)]->NvsInfo(), out.data() + at);
  }
  return out;
}

std::vector<uint8_t> tDeviceMan::getNatCell(const tRemoteCtrl& cmd) const {
  auto h = PlatCellRoot();
  auto c = h ? h->getcell() : nullptr;
  if (!c) return {};
  auto out = withCmd(cmd);
  c->getnetinfo(out);
  return out;
}

std::vector<uint8_t> tDeviceMan::DVMRemoteLog(const tRemoteCtrl& cmd, const uint8_t* data, size_t n) const {
  tsearchlog q;
  if (!wireDecode(data, n, q) || !fenv.db) return {};
  auto r = fenv.db->sys().tryGetVDDevRecord(cmd, q);
  return r ? std::move(*r) : std::vector<uint8_t>{};
}

std::vector<uint8_t> tDeviceMan::DealNatVDIDTOSIPID(const tRemoteCtrl& cmd) const {
  // Rows are copied under fsipLock and encoded after it is released, so the node search in
  // getDevportBYSipID runs without it.
  std::vector<tVDIDtoSipID1> rows;
  {
    std::lock_guard g(fsipLock);
    rows = fVDIDtoSipIDs1;
  }
  auto out = withCmd(cmd);
  // Layout: command record, an int32 count, then one 40-byte entry per row, including rows whose
  // channel is not found.
  const auto count = static_cast<int32_t>(rows.size());
  out.resize(out.size() + 4);
  std::memcpy(out.data() + tRemoteCtrl::kSize, &count, 4);
  for (const auto& r : rows) {
    tVDIDtoSipIDComu c{};
    std::memcpy(c.fsipID, r.fsipID, sizeof c.fsipID);
    if (auto port = getDevportBYSipID(fieldText(r.fvdid))) {
      c.fguid = port->device()->guid();
      c.fport = port->getRDNatDevPort().fport;
    }
    const size_t at = out.size();
    out.resize(at + tVDIDtoSipIDComu::kSize);
    wireEncode(c, out.data() + at);
  }
  return out;
}

std::vector<uint8_t> tDeviceMan::getnatinfoWEB(const tRemoteCtrl& cmd) const {
  // fsubtype is cleared, and the header is written only after every node has appended its part and
  // seen c.
  tRemoteCtrl c = cmd;
  c.fsubtype = 0;
  std::vector<uint8_t> out(tRemoteCtrl::kSize);
  for (const auto& n : *nodes()) n->getnatinfoWEB(c, out);
  wireEncode(c, out.data());
  return out;
}

bool tDeviceMan::reply(tConnRef conn, const std::vector<uint8_t>& bytes) const {
  if (bytes.empty() || !fenv.sendTo) return false;
  return fenv.sendTo(conn, bytes.data(), bytes.size());
}

// A client's command (the client service has checked the login and the
// rights): answered here, attached as a viewer, or relayed down.
void tDeviceMan::dealcallcmddata(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len,
                                 tConnRef conn) {
  // len covers the command record plus its payload, which starts right after the record at data +
  // offset.
  if (!data || offset < 0 || len < int32_t(tRemoteCtrl::kSize)) return;
  const uint8_t* after = data + offset + tRemoteCtrl::kSize;
  const size_t afterLen = size_t(len) - tRemoteCtrl::kSize;
  // A command that a module above executes (it registered the code).
  if (auto h = fcommands.find(cmd.ftype)) {
    h->command(cmd, after, afterLen, conn);
    return;
  }
  switch (cmd.ftype) {
    case DVM_NatVDIDTOSIPID:
      reply(conn, DealNatVDIDTOSIPID(cmd));
      return;
    case DVM_RemoteRequestState:
      // Only a top-level node whose own GUID is fguid receives it; otherwise it is dropped.
      if (auto n = findchild(cmd.fguid)) n->dealcallcmddata(cmd, data, offset, len, conn);
      return;
    case DVM_NatCode:
    case DVM_TVSences:
      // Never relayed: without a handler this build does not execute them.
      logWarn("command " + std::to_string(cmd.ftype) + "/" + std::to_string(cmd.fsubtype) +
              ": no handler in this build, ignored");
      return;
    default:
      break;
  }
  // Addressed to this server: three codes are answered, and any other is dropped without a reply.
  if (cmd.fguid == localGuid()) {
    switch (cmd.ftype) {
      case DVM_DVLoadNvs:
        reply(conn, getNatinfo(cmd));
        break;
      case DVM_DVLoadNvsCell:
        reply(conn, getNatCell(cmd));
        break;
      case DVM_RemoteLog:
        reply(conn, DVMRemoteLog(cmd, after, afterLen));
        break;
      default:
        break;
    }
    return;
  }
  std::shared_ptr<tVdNodebase> node;
  // When fDevguid names this server, fguid is looked up among top-level nodes; if that finds
  // nothing, the general search decides.
  if (cmd.fDevguid == localGuid()) node = findchild(cmd.fguid);
  if (!node) node = getNvsNode(cmd);
  if (!node) return;
  switch (cmd.ftype) {
    case DVM_VedioOut:
      if (node->fnodetype == ndNatNvsDev) static_cast<tNatNvsDev*>(node.get())->NatDeviceAddClientDev(cmd, conn);
      break;
    case DVM_PlayHis:
      // The client's connection becomes dedicated to the replay.
      if (node->fnodetype == ndNatNvsDev)
        static_cast<tNatNvsDev*>(node.get())->NatPlayAddClient(cmd, after, afterLen, conn);
      break;
    case DVM_DVLoadNvs:
      if (node->fnodetype == ndNatNvs || node->fnodetype == ndNatNvsnode) {
        // Device passwords only for clients allowed to edit cameras. Only a
        // session's device tree carries them; a cascaded server's child list
        // is not a device tree and goes out as it is.
        auto bytes = static_cast<tNatNvsNodebase*>(node.get())->getNatinfo(cmd);
        // A missing mayReadSecrets callback counts as no, so the passwords are scrubbed.
        if (node->fnodetype == ndNatNvs && !(fenv.mayReadSecrets && fenv.mayReadSecrets(conn)))
          scrubDevTreePasswords(bytes);
        reply(conn, bytes);
      }
      break;
    case DVM_DVLoadNvsCell:
      node->dealcallcmddata(cmd, data, offset, len, conn);
      break;
    default:
      trancmdDown(*node, cmd, data, offset, len, conn);
      break;
  }
}
