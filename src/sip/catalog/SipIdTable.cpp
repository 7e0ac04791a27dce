#include "sip/catalog/SipIdTable.h"

#include <algorithm>
#include <cctype>

#include "core/AppBase.h"
#include "core/ClientDb.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
#include "devices/NvsWalk.h"
#include "sip/catalog/CatalogLookup.h"
#include "sip/catalog/CatalogTree.h"
#include "sip/catalog/CatalogWalk.h"

namespace catalog {

bool sipIdUsable(const std::string& id) {
  if (id.empty() || id.size() > 20) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

bool tSipIdTable::update() {
  if (!fdb || !fman) return false;
  size_t rows = 0;
  const bool ok = dbTry("web: update the SIP-id table", [&] {
    const auto root = loadFromDb(*fdb);
    rows = iniVidSipID(*fdb, *root, tDevManLookup(*fman));
  });
  if (ok) AddLogText("SIP-id table rebuilt: " + std::to_string(rows) + " cameras", false);
  if (ok && fhooks.changed) fhooks.changed();
  return ok;
}

std::optional<int> tSipIdTable::check() {
  if (!fdb || !fman) return std::nullopt;
  size_t missing = 0;
  const bool ok = dbTry("web: check the SIP-id table", [&] {
    const auto root = loadFromDb(*fdb);
    missing = checkVidSipID(*fdb, *root, tDevManLookup(*fman));
  });
  if (!ok) return std::nullopt;
  return static_cast<int>(missing);
}

void tSipIdTable::catalogChanged() {
  if (fhooks.changed) fhooks.changed();
}

std::optional<dozivo::ports::tSipIdPage> tSipIdTable::page(size_t offset, size_t limit) {
  if (!fdb || !fman) return std::nullopt;
  limit = std::min(limit, kMaxSipIdPage);
  dozivo::ports::tSipIdPage p;
  p.offset = offset;
  size_t at = 0;
  forEachNvs(*fman->nodes(), [&](const tNatNvs& nvs) {
    for (const auto& dev : nvs.tree()->devs)
      for (const auto& port : dev->ports()) {
        if (!port) continue;
        const tRDNatDevPort d = port->getRDNatDevPort();
        const std::string vdid = makeVDID(dev->guid(), d.fport);
        const auto of = fman->sipIdOf(vdid);
        if (of) ++p.withSipId;
        if (at++ < offset || p.rows.size() >= limit) continue;
        dozivo::ports::tSipIdRow r;
        r.vdid = vdid;
        r.name = gbkToUtf8(fieldText(d.fDevName));
        if (of) {
          r.sipId = of->sipId;
          r.source = of->source == tSipIdSource::Database ? "database"
                     : of->source == tSipIdSource::File   ? "file"
                     : of->source == tSipIdSource::Device ? "device"
                                                          : "file-over-database";
        } else {
          r.source = "missing";
        }
        p.rows.push_back(std::move(r));
      }
  });
  p.total = at;
  const bool ok = dbTry("web: read CHECKVDIDTOSIPID", [&] {
    tDbConn& c = fdb->conn();
    auto lk = c.lock();
    {
      tDbStmt st(c, "select count(*), sum(case when ifnull(SIPID,'')='' then 1 else 0 end) FROM CHECKVDIDTOSIPID");
      if (st.step()) {
        p.checkTotal = size_t(std::max<int64_t>(0, st.i64(0)));
        p.checkMissing = size_t(std::max<int64_t>(0, st.i64(1)));
      }
    }
    tDbStmt st(c, "select name,VDID,SIPID FROM CHECKVDIDTOSIPID order by rowid limit ? offset ?");
    st.bind(1, int64_t(limit)).bind(2, int64_t(offset));
    while (st.step())
      p.check.push_back({gbkToUtf8(std::string(st.str(0))), std::string(st.str(1)), std::string(st.str(2))});
  });
  if (!ok) return std::nullopt;
  return p;
}

std::string tSipIdTable::assign(const std::string& vdid, const std::string& sipId) {
  if (!fdb || !fman) return "数据库未打开。";
  if (vdid.size() != cnVDIDLen || !fman->getDevportBYSipID(vdid)) return "通道不存在。";
  if (!sipId.empty() && !sipIdUsable(sipId)) return "SIPID无效（1-20个字母或数字）。";
  std::string name;
  if (auto port = fman->getDevportBYSipID(vdid)) name = fieldText(port->getRDNatDevPort().fDevName);
  bool taken = false;
  const bool ok = dbTry("web: assign a SIP id", [&] {
    tDbConn& c = fdb->conn();
    auto lk = c.lock();
    tDbTransaction tr(c);
    if (!sipId.empty()) {
      // One channel per SIP id: a platform names the camera by it.
      tDbStmt q(c, "select count(*) FROM VDIDTOSIPID where upper(SIPID)=upper(?) and VDID<>?");
      q.text(1, sipId).text(2, vdid);
      taken = q.step() && q.i64(0) > 0;
    }
    if (taken) return;
    if (sipId.empty()) {
      tDbStmt(c, "delete from VDIDTOSIPID where VDID=?").text(1, vdid).run();
    } else {
      tDbStmt(c, "update VDIDTOSIPID set SIPID=? where VDID=?").text(1, sipId).text(2, vdid).run();
      if (c.changes() == 0)
        tDbStmt(c, "insert into VDIDTOSIPID(name,VDID,SIPID) values(?,?,?)")
            .text(1, name)
            .text(2, vdid)
            .text(3, sipId)
            .run();
    }
    tr.Commite();
  });
  if (!ok) return "写入数据库失败。";
  if (taken) return "该SIPID已分配给其他通道。";
  if (fhooks.changed) fhooks.changed();
  return {};
}

dozivo::ports::tCatalogMode tSipIdTable::catalogMode() {
  return fhooks.mode ? fhooks.mode() : dozivo::ports::tCatalogMode{};
}

std::string tSipIdTable::setCatalogMode(uint8_t mode) {
  return fhooks.setMode ? fhooks.setMode(mode) : std::string("此版本不提供该功能。");
}

}  // namespace catalog
