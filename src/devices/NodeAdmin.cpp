/*
 * Converts VDDev rows and the settings row between their stored form (GBK text in fixed fields)
 * and the console's UTF-8 entries, and applies the console's edits. Each edit reads the rows,
 * checks for clashes and writes inside one dbTry call, then turns the result into an ok flag and
 * operator text. Node edits also reach the running device manager: addNode starts a new NVS,
 * editNode retires the running node and starts a replacement, and deleteNode retires it. Cascaded
 * servers, decoders and settings change only the stored rows.
 */
#include "devices/NodeAdmin.h"

#include <random>

#include "core/AppBase.h"
#include "core/ClientDb.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "devices/DeviceMan.h"
#include "devices/NatNvs.h"
#include "devices/NodeStore.h"

namespace {

// Each random_device value is cut to its low byte to fill 16 bytes, which wireDecode turns into a
// GUID. Decoder rows get this, as they have no reported identity.
tGUID randomGuid() {
  std::random_device rd;
  uint8_t b[16];
  for (auto& x : b) x = static_cast<uint8_t>(rd());
  tGUID g;
  wireDecode(b, sizeof b, g);
  return g;
}

bool sameAddress(const tNatLogin& r, std::string_view ip, uint32_t port) {
  // The stored address text is compared exactly; no normalisation of names or addresses is done.
  return fieldText(r.sip) == ip && r.port == port;
}

// A VDDev row as the console enters it: name, address, login (GBK in the row).
tNatLogin loginRow(const std::string& name, const std::string& ip, uint32_t port, const std::string& user,
                   const std::string& pass) {
  // The row starts zeroed, so devtype and the wall fields are 0 unless the caller sets them. Name,
  // user and password are converted to GBK, while the address is stored as given.
  tNatLogin r{};
  setFieldText(r.DevName, utf8ToGbk(name));
  setFieldText(r.sip, ip);
  setFieldText(r.suser, utf8ToGbk(user));
  setFieldText(r.spass, utf8ToGbk(pass));
  r.port = port;
  return r;
}
}  // namespace

bool isNodeRow(const tNatLogin& r) {
  // Decoder rows have devtype cnDevtypeDecodeBase plus their type; every lower devtype counts as a
  // node.
  return r.devtype < cnDevtypeDecodeBase;
}

bool nodeClashes(const std::vector<tNatLogin>& rows, std::string_view ip, uint32_t port, const tGUID& guid) {
  for (const auto& d : rows)
    if (isNodeRow(d) && (sameAddress(d, ip, port) || d.guid == guid)) return true;
  return false;
}

bool addressTaken(const std::vector<tNatLogin>& rows, std::string_view ip, uint32_t port, const tGUID& self) {
  for (const auto& d : rows)
    if (isNodeRow(d) && d.guid != self && sameAddress(d, ip, port)) return true;
  return false;
}

std::string decoderClash(const std::vector<tNatLogin>& rows, const std::vector<tDecoderEntry>& decs) {
  std::string exists;
  // Each new decoder is compared with each stored decoder row. Node rows at the same address do
  // not count.
  for (const auto& d : decs)
    for (const auto& r : rows)
      if (!isNodeRow(r) && sameAddress(r, d.ip, d.port)) exists = d.ip;
  return exists;
}

tNodeEntry nodeEntryOf(const tNatLogin& r) {
  return {gbkToUtf8(fieldText(r.DevName)),       fieldText(r.sip),        gbkToUtf8(fieldText(r.suser)), r.port,
          r.devtype == cnDevtypeCascade ? 1 : 0, selfGUIDToString(r.guid)};
}

tDecoderEntry decoderEntryOf(const tNatLogin& r) {
  tDecoderEntry d;
  d.name = gbkToUtf8(fieldText(r.DevName));
  d.ip = fieldText(r.sip);
  d.user = gbkToUtf8(fieldText(r.suser));
  d.port = r.port;
  // devtype cnDevtypeDecodeBase + 2 gives type 2.
  d.type = r.devtype - cnDevtypeDecodeBase;
  d.wall = r.ftvwallID;
  d.wnd = r.fwndID;
  d.subwnd = r.fsubwnd;
  return d;
}

tSystemEntry systemEntryOf(const tclientinfo& c) {
  return tSystemEntry{c.fNatBufSize,      c.fserverport, c.fRealNum != 0,     c.fPlayNum,
                      c.frtspenable != 0, c.frtspport,   gbkToUtf8(c.fcapdir)};
}

void applySystemEntry(const tSystemEntry& s, tclientinfo& c) {
  // Values are truncated to 16 bits, so a port of 70000 is stored as 4464.
  c.fNatBufSize = uint16_t(s.natBuf);
  c.fserverport = uint16_t(s.serverPort);
  c.fRealNum = s.webEnable ? 1 : 0;
  c.fPlayNum = uint16_t(s.webPort);
  c.frtspenable = s.rtspEnable ? 1 : 0;
  c.frtspport = uint16_t(s.rtspPort);
  c.fcapdir = utf8ToGbk(s.name);
}

std::vector<std::string> systemChanges(const tSystemEntry& running, const tSystemEntry& saved) {
  std::vector<std::string> out;
  // Each helper appends a line only when the two values differ, so the lines follow the page's
  // field order.
  const auto num = [&](const char* name, uint32_t a, uint32_t b) {
    if (a != b) out.push_back(std::string(name) + ": " + std::to_string(a) + " → " + std::to_string(b));
  };
  const auto onOff = [&](const char* name, bool a, bool b) {
    if (a != b) out.push_back(std::string(name) + ": " + (a ? "开启" : "关闭") + " → " + (b ? "开启" : "关闭"));
  };
  num("网络播放缓冲", running.natBuf, saved.natBuf);
  num("服务器端口", running.serverPort, saved.serverPort);
  onOff("WEB服务", running.webEnable, saved.webEnable);
  num("WEB服务端口", running.webPort, saved.webPort);
  onOff("RTSP服务", running.rtspEnable, saved.rtspEnable);
  num("RTSP服务端口", running.rtspPort, saved.rtspPort);
  if (running.name != saved.name) out.push_back("服务器名称: " + running.name + " → " + saved.name);
  return out;
}

tNodeAdmin::tNodeAdmin(tClientDb* db, tDeviceMan* man, const tNvsInfo& self, tNodeAdminHost& host)
    : fdb(db), fman(man), fself(self), fhost(host) {}

bool tNodeAdmin::retireNode(const tGUID& rowGuid) {
  // Nothing is removed unless the host is serving and a device manager exists. A null result from
  // removeNode also means no running node had that GUID.
  auto gone = fhost.serving() && fman ? fman->removeNode(rowGuid) : nullptr;
  if (!gone) return false;
  logInfo("downstream node " + gone->addressText() + " taken out of service", true);
  fhost.nodeRetired(std::move(gone));
  return true;
}

std::optional<std::vector<tNodeEntry>> tNodeAdmin::listNodes() {
  std::vector<tNatLogin> rows;
  // A missing database and a failed read both give nullopt.
  if (!fdb || !dbTry("web: list nodes", [&] { rows = tNodeStore(fdb->conn()).GetDev(); })) return std::nullopt;
  std::vector<tNodeEntry> out;
  for (const auto& r : rows)
    if (isNodeRow(r)) out.push_back(nodeEntryOf(r));
  // States are matched by GUID text, and rows with no running node keep an empty state. A row is
  // up only when its node is logged in and its link is active.
  if (fman)
    for (const auto& n : *fman->nodes())
      for (auto& e : out)
        if (e.guid == selfGUIDToString(n->fNatLogin.guid)) e.state = n->flogined && n->linkActive() ? "up" : "down";
  return out;
}

tAdminOutcome tNodeAdmin::addNode(const tNodeEntry& n, const std::string& pass) {
  if (!fdb) return {false, "数据库未打开。"};
  tNatLogin r = loginRow(n.name, n.ip, n.port, n.user, pass);
  r.devtype = n.type == 1 ? cnDevtypeCascade : 0;
  selfStringToGUID(n.guid, r.guid);
  // A GUID that is null after conversion, or equal to this server's own GUID, is refused before
  // anything is stored.
  if (r.guid.isNull() || r.guid == fself.fguid) return {false, "节点标识不正确(与本服务器相同)。"};
  // One GUID once: the identity the login test reported may be in the
  // running tree under another identity's row (a device, a lower server's
  // child, a node that reports another GUID than its row holds).
  if (auto holder = fman ? fman->holderOf(r.guid, nullptr) : nullptr) {
    AddLogText("console: node " + n.ip + ":" + std::to_string(n.port) + " not added: its GUID " + n.guid +
                   " is already in the device tree (node " + holder->addressText() + ")",
               true, tLogLevel::Warn);
    return {false, "该服务器的标识 " + n.guid + " 已在设备树中（节点 " + holder->addressText() + "），不能重复添加。"};
  }
  bool exists = false;
  const bool ok = dbTry("web: add node", [&] {
    // The clash check and the insert run in the same dbTry, on a fresh read of the rows.
    exists = nodeClashes(tNodeStore(fdb->conn()).GetDev(), n.ip, n.port, r.guid);
    if (!exists) tNodeStore(fdb->conn()).addDev(r);
  });
  if (!ok) return {false, "写入数据库失败。"};
  if (exists) return {false, "该节点已存在(IP地址及端口或标识相同)。"};
  // The node is stored but not started when any of these hold: it is a cascaded server, the server
  // is not serving, there is no manager, that GUID is already running, or addNvsNode fails. All of
  // these give the same restart message.
  if (r.devtype == cnDevtypeCascade || !fhost.serving() || !fman || fman->findchild(r.guid) || !fman->addNvsNode(r))
    return {true, "节点已添加，重启服务后生效。"};
  logInfo("downstream node \"" + n.name + "\" " + n.ip + ":" + std::to_string(n.port) + " added and started", true);
  // When the services wait for a node, the started node still needs the operator to start the
  // services.
  if (fhost.waitsForNode()) return {true, "节点已添加。点击“启动服务”启动服务。"};
  return {true, "节点已添加并已启动。"};
}

tAdminOutcome tNodeAdmin::editNode(const tNodeEntry& n, const std::string& pass) {
  if (!fdb) return {false, "数据库未打开。"};
  tGUID g;
  selfStringToGUID(n.guid, g);
  bool found = false, clash = false;
  tNatLogin changed{};
  const bool ok = dbTry("web: apply node", [&] {
    const auto rows = tNodeStore(fdb->conn()).GetDev();
    tNatLogin row{};
    // If several node rows have the GUID, the last one read supplies the fields left unchanged.
    for (const auto& d : rows)
      if (isNodeRow(d) && d.guid == g) {
        row = d;
        found = true;
      }
    clash = found && addressTaken(rows, n.ip, n.port, g);
    if (!found || clash) return;
    setFieldText(row.sip, n.ip);
    row.port = n.port;
    setFieldText(row.suser, utf8ToGbk(n.user));
    // An empty password keeps the stored one; name and devtype are never changed here.
    if (!pass.empty()) setFieldText(row.spass, utf8ToGbk(pass));
    tNodeStore(fdb->conn()).UpdateDev(row);
    changed = row;
  });
  if (!ok) return {false, "写入数据库失败。"};
  if (!found) return {false, "节点不存在。"};
  if (clash) return {false, "该节点已存在(IP地址及端口相同)。"};
  // Cascaded nodes are only stored. Otherwise the running node is retired first and a replacement
  // is built from the updated row. If retireNode returns false, the restart is skipped, which also
  // keeps a null fman from being used.
  if (changed.devtype == cnDevtypeCascade || !retireNode(g) || !fman->addNvsNode(changed))
    return {true, "节点已修改，重启服务后生效。"};
  return {true, "节点已修改并已重新登录。"};
}

tAdminOutcome tNodeAdmin::deleteNode(const std::string& guid) {
  if (!fdb) return {false, "数据库未打开。"};
  tNatLogin row{};
  selfStringToGUID(guid, row.guid);
  bool found = false;
  const bool ok = dbTry("web: delete node", [&] {
    for (const auto& d : tNodeStore(fdb->conn()).GetDev())
      if (isNodeRow(d) && d.guid == row.guid) found = true;
    if (found) tNodeStore(fdb->conn()).DelDev(row);
  });
  if (!ok) return {false, "写入数据库失败。"};
  if (!found) return {false, "节点不存在。"};
  // Retiring is attempted whether or not the node runs. Its result is ignored because the row is
  // already gone.
  retireNode(row.guid);
  return {true, "节点已删除。"};
}

tAdminOutcome tNodeAdmin::clearNodeTree(const std::string& guid) {
  if (!fdb) return {false, "数据库未打开。"};
  tGUID g;
  selfStringToGUID(guid, g);
  auto live = fman ? fman->findchild(g) : nullptr;
  bool ok;
  // A running NVS clears its own stored tree; otherwise the three tables are cleared by GUID in
  // one transaction.
  if (live && live->fnodetype == ndNatNvs) {
    ok = static_cast<tNatNvs&>(*live).ClearDevDB();
  } else {
    ok = dbTry("web: clear a node's stored tree", [&] {
      tDbTransaction tr(fdb->conn());
      tTreeStore(fdb->conn()).ClearNatNvs(g);
      tTreeStore(fdb->conn()).ClearNatNvsDev(g);
      tTreeStore(fdb->conn()).ClearNatNvsDevPort(g);
      tr.Commite();
    });
  }
  if (!ok) return {false, "写入数据库失败。"};
  return {true, "已清除数据库目录，下次启动时重新获取。"};
}

std::optional<std::vector<tDecoderEntry>> tNodeAdmin::listDecoders() {
  std::vector<tNatLogin> rows;
  if (!fdb || !dbTry("web: list decoders", [&] { rows = tNodeStore(fdb->conn()).GetDev(); })) return std::nullopt;
  std::vector<tDecoderEntry> out;
  for (const auto& r : rows)
    if (!isNodeRow(r)) out.push_back(decoderEntryOf(r));
  return out;
}

tAdminOutcome tNodeAdmin::addDecoders(const std::vector<tDecoderEntry>& decs, const std::string& pass) {
  if (!fdb) return {false, "数据库未打开。"};
  std::string exists;
  const bool ok = dbTry("web: add decoders", [&] {
    exists = decoderClash(tNodeStore(fdb->conn()).GetDev(), decs);
    // Any clash stops the whole batch before the transaction, so no decoder of the batch is
    // stored.
    if (!exists.empty()) return;
    tDbTransaction tr(fdb->conn());
    for (const auto& d : decs) {
      tNatLogin r = loginRow(d.name, d.ip, d.port, d.user, pass);
      r.devtype = cnDevtypeDecodeBase + d.type;
      r.ftvwallID = d.wall;
      r.fwndID = d.wnd;
      r.fsubwnd = d.subwnd;
      // Each decoder gets a fresh random GUID, the key that UpdateDev and DelDev match on.
      r.guid = randomGuid();
      tNodeStore(fdb->conn()).addDev(r);
    }
    tr.Commite();
  });
  if (!ok) return {false, "写入数据库失败。"};
  if (!exists.empty()) return {false, "解码服务器" + exists + "已存在。"};
  return {true, "已添加" + std::to_string(decs.size()) + "台解码服务器，下次启动时生效。"};
}

std::optional<tSystemEntry> tNodeAdmin::getSystem() {
  tclientinfo c;
  bool found = false;
  // A missing database, a failed read or a missing settings row all give nullopt.
  if (!fdb || !dbTry("web: read the settings row", [&] { found = fdb->sys().getsystem(c); }) || !found)
    return std::nullopt;
  return systemEntryOf(c);
}

tAdminOutcome tNodeAdmin::setSystem(const tSystemEntry& s) {
  tclientinfo c;
  bool found = false;
  const bool ok = fdb && dbTry("web: store the settings row", [&] {
                    found = fdb->sys().getsystem(c);
                    // Without a stored settings row nothing is written and the call fails. Fields
                    // not on the page keep their stored values.
                    if (!found) return;
                    applySystemEntry(s, c);
                    fdb->sys().UPdatesystem(c);
                  });
  if (!ok || !found) return {false, "写入数据库失败。"};
  return {true, "设置已保存，下次启动时生效。"};
}
