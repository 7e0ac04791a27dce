// The application's side of the console's system settings pages: the
// settings row, the downstream nodes and the decoder rows of VDDev.
// Every hook here but startServices runs on the web worker thread.
#include <random>

#include "app/App.h"
#include "console/ConsoleModel.h"
#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/Gbk.h"
#include "core/MessageLoop.h"
#include "core/VDHelpers.h"
#include "devices/DeviceMan.h"
#include "devices/NatNvs.h"
#include "devices/NodeStore.h"
#include "sip/catalog/CatalogLookup.h"
#include "sip/catalog/CatalogWalk.h"
#include "web/WebServer.h"

namespace {

using dozivo::web::tWebReply;

tGUID randomGuid() {
  std::random_device rd;
  uint8_t b[16];
  for (auto& x : b) x = static_cast<uint8_t>(rd());
  tGUID g;
  wireDecode(b, sizeof b, g);
  return g;
}

bool isNodeRow(const tNatLogin& r) {
  return r.devtype < cnDevtypeDecodeBase;
}

}  // namespace

// A deleted or changed node leaves the device manager at once: its link
// stops for good and its rows leave the console's trees (on the loop).
// True when a running node was taken out. Nothing changes while the
// server starts or stops (factive clear): the pool may be stopping.
bool tApp::retireNode(const tGUID& rowGuid) {
  auto gone = factive && fDeviceMan ? fDeviceMan->removeNode(rowGuid) : nullptr;
  if (!gone) return false;
  AddLogText("downstream node " + gone->addressText() + " taken out of service", true);
  if (fConsole && fMainform) fMainform->postTask([this, gone] { fConsole->removeNode(gone); });
  return true;
}

void tApp::wireSettingsPages(dozivo::web::tWebEnv& env) {
  using namespace dozivo::web;
  // System page: the settings row, read at the next start.
  env.getSystem = [this]() -> std::optional<tWebSystem> {
    tclientinfo c;
    bool found = false;
    if (!fDb || !dbTry("web: read the settings row", [&] { found = fDb->sys().getsystem(c); }) || !found)
      return std::nullopt;
    return tWebSystem{c.fNatBufSize,      c.fserverport, c.fRealNum != 0,     c.fPlayNum,
                      c.frtspenable != 0, c.frtspport,   gbkToUtf8(c.fcapdir)};
  };
  env.setSystem = [this](const tWebSystem& s) -> tWebReply {
    tclientinfo c;
    bool found = false;
    const bool ok = fDb && dbTry("web: store the settings row", [&] {
                      found = fDb->sys().getsystem(c);
                      if (!found) return;
                      c.fNatBufSize = uint16_t(s.natBuf);
                      c.fserverport = uint16_t(s.serverPort);
                      c.fRealNum = s.webEnable ? 1 : 0;
                      c.fPlayNum = uint16_t(s.webPort);
                      c.frtspenable = s.rtspEnable ? 1 : 0;
                      c.frtspport = uint16_t(s.rtspPort);
                      c.fcapdir = utf8ToGbk(s.name);
                      fDb->sys().UPdatesystem(c);
                    });
    if (!ok || !found) return {false, "写入数据库失败。"};
    return {true, "设置已保存，下次启动时生效。"};
  };

  // Node page: the rows of VDDev (decoders have their own page), never
  // their passwords.
  env.listNodes = [this]() -> std::optional<std::vector<tWebNode>> {
    std::vector<tNatLogin> rows;
    if (!fDb || !dbTry("web: list nodes", [&] { rows = tNodeStore(fDb->conn()).GetDev(); })) return std::nullopt;
    std::vector<tWebNode> out;
    for (const auto& r : rows) {
      if (!isNodeRow(r)) continue;
      out.push_back({gbkToUtf8(fieldText(r.DevName)), fieldText(r.sip), gbkToUtf8(fieldText(r.suser)), r.port,
                     r.devtype == cnDevtypeCascade ? 1 : 0, selfGUIDToString(r.guid)});
    }
    return out;
  };
  // A new row with the identity its login test reported; an NVS is started
  // at once (its tree and states reach the console as at start), a cascaded
  // server waits for a build that has them.
  env.addNode = [this](const tWebNode& n, const std::string& pass) -> tWebReply {
    if (!fDb) return {false, "数据库未打开。"};
    tNatLogin r{};
    setFieldText(r.DevName, utf8ToGbk(n.name));
    setFieldText(r.sip, n.ip);
    setFieldText(r.suser, utf8ToGbk(n.user));
    setFieldText(r.spass, utf8ToGbk(pass));
    r.port = n.port;
    r.devtype = n.type == 1 ? cnDevtypeCascade : 0;
    selfStringToGUID(n.guid, r.guid);
    if (r.guid.isNull() || r.guid == fNvsInfo.fguid) return {false, "节点标识不正确(与本服务器相同)。"};
    bool exists = false;
    const bool ok = dbTry("web: add node", [&] {
      for (const auto& d : tNodeStore(fDb->conn()).GetDev())
        if (isNodeRow(d) && ((fieldText(d.sip) == n.ip && d.port == n.port) || d.guid == r.guid)) exists = true;
      if (!exists) tNodeStore(fDb->conn()).addDev(r);
    });
    if (!ok) return {false, "写入数据库失败。"};
    if (exists) return {false, "该节点已存在(IP地址及端口或标识相同)。"};
    if (r.devtype == cnDevtypeCascade || !factive || !fDeviceMan || fDeviceMan->findchild(r.guid) ||
        !fDeviceMan->addNvsNode(r))
      return {true, "节点已添加，重启服务后生效。"};
    AddLogText("downstream node \"" + n.name + "\" " + n.ip + ":" + std::to_string(n.port) + " added and started",
               true);
    if (fstageState.load() == int(tStageState::NoNode)) return {true, "节点已添加。点击“启动服务”启动服务。"};
    return {true, "节点已添加并已启动。"};
  };
  // "应用": address, user and password of the row with that GUID (an empty
  // password keeps the stored one). A running NVS is replaced by one with
  // the new login, which connects and logs in at once.
  env.editNode = [this](const tWebNode& n, const std::string& pass) -> tWebReply {
    if (!fDb) return {false, "数据库未打开。"};
    tGUID g;
    selfStringToGUID(n.guid, g);
    bool found = false, clash = false;
    tNatLogin changed{};
    const bool ok = dbTry("web: apply node", [&] {
      tNatLogin row{};
      for (const auto& d : tNodeStore(fDb->conn()).GetDev()) {
        if (!isNodeRow(d)) continue;
        if (d.guid == g) {
          row = d;
          found = true;
        } else if (fieldText(d.sip) == n.ip && d.port == n.port) {
          clash = true;
        }
      }
      if (!found || clash) return;
      setFieldText(row.sip, n.ip);
      row.port = n.port;
      setFieldText(row.suser, utf8ToGbk(n.user));
      if (!pass.empty()) setFieldText(row.spass, utf8ToGbk(pass));
      tNodeStore(fDb->conn()).UpdateDev(row);
      changed = row;
    });
    if (!ok) return {false, "写入数据库失败。"};
    if (!found) return {false, "节点不存在。"};
    if (clash) return {false, "该节点已存在(IP地址及端口相同)。"};
    if (changed.devtype == cnDevtypeCascade || !retireNode(g) || !fDeviceMan->addNvsNode(changed))
      return {true, "节点已修改，重启服务后生效。"};
    return {true, "节点已修改并已重新登录。"};
  };
  // Delete: the row, the running node and its rows in the console's trees.
  env.deleteNode = [this](const std::string& guid) -> tWebReply {
    if (!fDb) return {false, "数据库未打开。"};
    tNatLogin row{};
    selfStringToGUID(guid, row.guid);
    bool found = false;
    const bool ok = dbTry("web: delete node", [&] {
      for (const auto& d : tNodeStore(fDb->conn()).GetDev())
        if (isNodeRow(d) && d.guid == row.guid) found = true;
      if (found) tNodeStore(fDb->conn()).DelDev(row);
    });
    if (!ok) return {false, "写入数据库失败。"};
    if (!found) return {false, "节点不存在。"};
    retireNode(row.guid);
    return {true, "节点已删除。"};
  };
  // "清除数据库目录": the stored copy of that node's device tree; the next
  // start fetches it from the node again.
  env.clearNodeTree = [this](const std::string& guid) -> tWebReply {
    if (!fDb) return {false, "数据库未打开。"};
    tGUID g;
    selfStringToGUID(guid, g);
    auto live = fDeviceMan ? fDeviceMan->findchild(g) : nullptr;
    bool ok;
    if (live && live->fnodetype == ndNatNvs) {
      ok = static_cast<tNatNvs&>(*live).ClearDevDB();
    } else {
      ok = dbTry("web: clear a node's stored tree", [&] {
        tDbTransaction tr(fDb->conn());
        tTreeStore(fDb->conn()).ClearNatNvs(g);
        tTreeStore(fDb->conn()).ClearNatNvsDev(g);
        tTreeStore(fDb->conn()).ClearNatNvsDevPort(g);
        tr.Commite();
      });
    }
    if (!ok) return {false, "写入数据库失败。"};
    return {true, "已清除数据库目录，下次启动时重新获取。"};
  };

  // Start services: the second stage of a server that came up without a
  // node, once the device manager has one; posted like the waiting panel's
  // "取消".
  env.startServices = [this] {
    if (!factive || fstageState.load() != int(tStageState::NoNode) || !fDeviceMan || fDeviceMan->getcount() == 0 ||
        !fMainform)
      return false;
    return fMainform->postTask([this] { runSecondStage("services started on the console"); });
  };

  // Decoder page: rows with devtype 100 + type, stored only (decoder
  // outputs come with a later build and read them at start).
  env.listDecoders = [this]() -> std::optional<std::vector<tWebDecoder>> {
    std::vector<tNatLogin> rows;
    if (!fDb || !dbTry("web: list decoders", [&] { rows = tNodeStore(fDb->conn()).GetDev(); })) return std::nullopt;
    std::vector<tWebDecoder> out;
    for (const auto& r : rows) {
      if (isNodeRow(r)) continue;
      tWebDecoder d;
      d.name = gbkToUtf8(fieldText(r.DevName));
      d.ip = fieldText(r.sip);
      d.user = gbkToUtf8(fieldText(r.suser));
      d.port = r.port;
      d.type = r.devtype - cnDevtypeDecodeBase;
      d.wall = r.ftvwallID;
      d.wnd = r.fwndID;
      d.subwnd = r.fsubwnd;
      out.push_back(std::move(d));
    }
    return out;
  };
  env.addDecoders = [this](const std::vector<tWebDecoder>& decs, const std::string& pass) -> tWebReply {
    if (!fDb) return {false, "数据库未打开。"};
    std::string exists;
    const bool ok = dbTry("web: add decoders", [&] {
      const auto rows = tNodeStore(fDb->conn()).GetDev();
      for (const auto& d : decs)
        for (const auto& r : rows)
          if (!isNodeRow(r) && fieldText(r.sip) == d.ip && r.port == d.port) exists = d.ip;
      if (!exists.empty()) return;
      tDbTransaction tr(fDb->conn());
      for (const auto& d : decs) {
        tNatLogin r{};
        setFieldText(r.DevName, utf8ToGbk(d.name));
        setFieldText(r.sip, d.ip);
        setFieldText(r.suser, utf8ToGbk(d.user));
        setFieldText(r.spass, utf8ToGbk(pass));
        r.port = d.port;
        r.devtype = cnDevtypeDecodeBase + d.type;
        r.ftvwallID = d.wall;
        r.fwndID = d.wnd;
        r.fsubwnd = d.subwnd;
        r.guid = randomGuid();
        tNodeStore(fDb->conn()).addDev(r);
      }
      tr.Commite();
    });
    if (!ok) return {false, "写入数据库失败。"};
    if (!exists.empty()) return {false, "解码服务器" + exists + "已存在。"};
    return {true, "已添加" + std::to_string(decs.size()) + "台解码服务器，下次启动时生效。"};
  };
  // "更新SIPID" / "检查SIPID": the walks over the local catalog as the
  // database holds it now, resolved against the running device tree.
  env.updateSipIds = [this]() -> bool {
    if (!fDb || !fDeviceMan) return false;
    size_t rows = 0;
    const bool ok = dbTry("web: update the SIP-id table", [&] {
      const auto root = catalog::loadFromDb(*fDb);
      rows = catalog::iniVidSipID(*fDb, *root, catalog::tDevManLookup(*fDeviceMan));
    });
    if (ok) AddLogText("SIP-id table rebuilt: " + std::to_string(rows) + " cameras", false);
    return ok;
  };
  env.checkSipIds = [this]() -> std::optional<int> {
    if (!fDb || !fDeviceMan) return std::nullopt;
    size_t missing = 0;
    const bool ok = dbTry("web: check the SIP-id table", [&] {
      const auto root = catalog::loadFromDb(*fDb);
      missing = catalog::checkVidSipID(*fDb, *root, catalog::tDevManLookup(*fDeviceMan));
    });
    if (!ok) return std::nullopt;
    return static_cast<int>(missing);
  };
}
