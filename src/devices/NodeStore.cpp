/*
 * Maps VDDev, VDDevPort and the three stored-tree tables to the wire record types through tDbStmt.
 * Most methods take the database lock for their statement. Reads copy text columns into fixed
 * fields with dbPutField and narrow numbers with static_cast. ReplaceNatNvs clears and rewrites
 * one NVS's whole stored tree in a single transaction. LoadStoredTrees reads the trees back,
 * keeping devices only under known NVS rows and ports only under kept devices.
 */
#include "devices/NodeStore.h"

std::vector<tNatLogin> tNodeStore::GetDev() {
  auto lk = fdb.lock();
  // Rows come back in id order and columns are read by name, so the select's column order does not
  // matter.
  tDbStmt st(fdb, "select * FROM VDDev order by id");
  std::vector<tNatLogin> out;
  while (st.step()) {
    tNatLogin l{};
    dbPutField(l.DevName, st.txt("name"));
    dbPutField(l.sip, st.txt("ip"));
    dbPutField(l.suser, st.txt("user"));
    dbPutField(l.spass, st.txt("pass"));
    l.port = static_cast<uint32_t>(st.num("port"));
    l.devtype = static_cast<int32_t>(st.num("devtype"));
    l.guid = dbGuidFrom(st.txt("guid"));
    l.Rdls = static_cast<uint32_t>(st.num("RDls"));
    l.fid = static_cast<int32_t>(st.num("Id"));
    l.ftvwallID = static_cast<int32_t>(st.num("vdWallID"));
    l.fwndID = static_cast<int32_t>(st.num("vdwndID"));
    l.fsubwnd = static_cast<int32_t>(st.num("vdsubwndID"));
    out.push_back(l);
  }
  return out;
}

bool tNodeStore::addDev(tNatLogin& l) {
  auto lk = fdb.lock();
  tDbStmt st(fdb,
             "INSERT INTO VDDev(ip,port,guid,user,pass,name,devtype,vdWallID,vdwndID,vdsubwndID) VALUES "
             "(?,?,?,?,?,?,?,?,?,?);");
  // Parameters follow the column order of the INSERT; the id column is left to the database.
  st.field(1, l.sip).bind(2, l.port).guid(3, l.guid).field(4, l.suser).field(5, l.spass).field(6, l.DevName);
  st.bind(7, l.devtype).bind(8, l.ftvwallID).bind(9, l.fwndID).bind(10, l.fsubwnd).run();
  // The new row id is written back into l.fid, which is why l is not const.
  l.fid = static_cast<int32_t>(fdb.lastInsertRowid());
  return true;
}

bool tNodeStore::UpdateDev(const tNatLogin& l) {
  auto lk = fdb.lock();
  tDbStmt st(fdb,
             "update VDDev set ip=?,port=?,user=?,pass=?,name=?,devtype=?,vdWallID=?,vdwndID=?,vdsubwndID=? "
             "where guid=?");
  // Rows are matched by GUID, not id, so every row with that GUID takes the new values.
  st.field(1, l.sip).bind(2, l.port).field(3, l.suser).field(4, l.spass).field(5, l.DevName).bind(6, l.devtype);
  st.bind(7, l.ftvwallID).bind(8, l.fwndID).bind(9, l.fsubwnd).guid(10, l.guid).run();
  return true;
}

bool tNodeStore::DelDev(const tNatLogin& l) {
  auto lk = fdb.lock();
  // Only the GUID of l is used; its other fields are ignored.
  tDbStmt(fdb, "delete from VDDev     where guid=?").guid(1, l.guid).run();
  return true;
}

std::vector<tdevportInfo> tNodeStore::getdevPortinfo(const tGUID& dev, size_t capacity) {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select id,fname,port FROM VDDevPort where guid =? order by port");
  st.guid(1, dev);
  std::vector<tdevportInfo> out;
  // At most capacity ports are read, in port order. With capacity 0, the size test fails first and
  // the statement is never stepped.
  while (out.size() < capacity && st.step()) {
    tdevportInfo d{};
    dbPutField(d.fname, st.str(1));
    // Columns are read by position: 1 is fname and 2 is port. The id in column 0 is not copied.
    d.fport = st.i32(2);
    out.push_back(d);
  }
  return out;
}

void tNodeStore::setdevPortinfo(const tGUID& dev, std::string_view name, int32_t port) {
  // The lookup and the insert or update share one transaction, so a (guid, port) pair is checked
  // and written together.
  tDbTransaction tr(fdb);
  tDbStmt sel(fdb, "select id FROM VDDevPort where port=? and guid =? order by port");
  sel.bind(1, port).guid(2, dev);
  // With no row for this device and port, one is inserted; otherwise the first match is renamed
  // through its id.
  if (!sel.step()) {
    tDbStmt(fdb, "insert into VDDevPort(guid,fname,port) values(?,?,?)").guid(1, dev).text(2, name).bind(3, port).run();
  } else {
    tDbStmt(fdb, "update  VDDevPort set fname=? where   id=?").text(1, name).bind(2, sel.i64(0)).run();
  }
  tr.Commite();
}

void tTreeStore::ClearNatNvs(const tGUID& nvs) {
  auto lk = fdb.lock();
  // Description rows are keyed by fguid, device rows by Nvsguid and port rows by fNvsguid, each
  // keyed by the NVS's GUID.
  tDbStmt(fdb, "delete from VDNvsInfo where fguid=?;").guid(1, nvs).run();
}

void tTreeStore::ClearNatNvsDev(const tGUID& nvs) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "delete from VDNatDevInfo where Nvsguid=?;").guid(1, nvs).run();
}

void tTreeStore::ClearNatNvsDevPort(const tGUID& nvs) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "delete from VDRDNatDevPort where fNvsguid=?;").guid(1, nvs).run();
}

void tTreeStore::SaveNatNvs(const tNvsInfo& i) {
  auto lk = fdb.lock();
  tDbStmt st(fdb,
             "insert into VDNvsInfo(fname,fguid,fnodetype,fServerport,frecordpath,falarmrecord,falarmout,"
             "falarmlive,ncam,ninput,noutput,fjusttimeonlogin,fjusttimeonhour,fwebenable,fhascell,fhasNatDecode,"
             "fnMaxCapcam,fnMaxRealcam,fwebport,fonvifEventIP,frtspenable,frtspport) "
             "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
  // The 22 parameters are bound in the column order of the INSERT.
  st.field(1, i.fname).guid(2, i.fguid).bind(3, i.fnodetype).bind(4, i.fServerport).field(5, i.frecordpath);
  st.bind(6, i.falarmrecord).bind(7, i.falarmout).bind(8, i.falarmlive).bind(9, i.ncam).bind(10, i.ninput);
  st.bind(11, i.noutput).bind(12, i.fjusttimeonlogin).bind(13, i.fjusttimeonhour).bind(14, i.fwebenable);
  st.bind(15, i.fhascell).bind(16, i.fhasNatDecode).bind(17, i.fnMaxCapcam).bind(18, i.fnMaxRealcam);
  st.bind(19, i.fwebport).field(20, i.fonvifEventIP).bind(21, i.frtspenable).bind(22, i.frtspport);
  st.run();
}

void tTreeStore::SaveNatNvsDev(const tNatDevInfo& d, const tGUID& nvs) {
  auto lk = fdb.lock();
  tDbStmt st(fdb,
             "insert into VDNatDevInfo(DevName,suser,spass,sip,guid,port,devtype,Rdls,nsensor,noutput,fidx,fstate,"
             "cammers,Nvsguid) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?);");
  st.field(1, d.DevName).field(2, d.suser).field(3, d.spass).field(4, d.sip).guid(5, d.guid).bind(6, d.port);
  st.bind(7, d.devtype).bind(8, d.Rdls).bind(9, d.nsensor).bind(10, d.noutput).bind(11, d.fidx);
  st.bind(12, d.fstate).bind(13, d.cammers).guid(14, nvs).run();
}

void tTreeStore::SaveNatNvsDevPort(const tRDNatDevPort& p, const tGUID& dev, const tGUID& nvs) {
  auto lk = fdb.lock();
  tDbStmt st(fdb,
             "insert into VDRDNatDevPort(DevName,fcapture,fmotion,fBlind,flost,fport,fSipID,fparentguid,fNvsguid) "
             "values(?,?,?,?,?,?,?,?,?);");
  st.field(1, p.fDevName).bind(2, p.fcapture).bind(3, p.fmotion).bind(4, p.fBlind).bind(5, p.flost);
  st.bind(6, p.fport).field(7, p.fSipID).guid(8, dev).guid(9, nvs).run();
}

std::vector<tNvsInfo> tTreeStore::GetNatNvs() {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select * FROM VDNvsInfo ");
  std::vector<tNvsInfo> out;
  while (st.step()) {
    tNvsInfo i{};
    dbPutField(i.fname, st.txt("fname"));
    i.fguid = dbGuidFrom(st.txt("fguid"));
    i.fnodetype = static_cast<uint8_t>(st.num("fnodetype"));
    i.fServerport = static_cast<int32_t>(st.num("fServerport"));
    dbPutField(i.frecordpath, st.txt("frecordpath"));
    i.falarmrecord = static_cast<uint16_t>(st.num("falarmrecord"));
    i.falarmout = static_cast<uint16_t>(st.num("falarmout"));
    i.falarmlive = static_cast<uint16_t>(st.num("falarmlive"));
    i.ncam = static_cast<uint16_t>(st.num("ncam"));
    i.ninput = static_cast<uint16_t>(st.num("ninput"));
    i.noutput = static_cast<int32_t>(st.num("noutput"));
    i.fjusttimeonlogin = static_cast<uint8_t>(st.num("fjusttimeonlogin"));
    i.fjusttimeonhour = static_cast<uint8_t>(st.num("fjusttimeonhour"));
    i.fwebenable = static_cast<uint8_t>(st.num("fwebenable"));
    i.fhascell = static_cast<uint8_t>(st.num("fhascell"));
    i.fhasNatDecode = static_cast<uint8_t>(st.num("fhasNatDecode"));
    i.fnMaxCapcam = static_cast<uint16_t>(st.num("fnMaxCapcam"));
    i.fnMaxRealcam = static_cast<uint16_t>(st.num("fnMaxRealcam"));
    i.fwebport = static_cast<int32_t>(st.num("fwebport"));
    dbPutField(i.fonvifEventIP, st.txt("fonvifEventIP"));
    i.frtspenable = static_cast<uint16_t>(st.num("frtspenable"));
    i.frtspport = static_cast<uint16_t>(st.num("frtspport"));
    out.push_back(i);
  }
  return out;
}

std::vector<std::pair<tGUID, tNatDevInfo>> tTreeStore::GetNatNvsDev() {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select * FROM VDNatDevInfo order by id ");
  std::vector<std::pair<tGUID, tNatDevInfo>> out;
  while (st.step()) {
    tNatDevInfo d{};
    dbPutField(d.DevName, st.txt("DevName"));
    dbPutField(d.sip, st.txt("sip"));
    d.guid = dbGuidFrom(st.txt("guid"));
    dbPutField(d.suser, st.txt("suser"));
    dbPutField(d.spass, st.txt("spass"));
    d.devtype = static_cast<int32_t>(st.num("devtype"));
    d.Rdls = static_cast<uint32_t>(st.num("Rdls"));
    d.nsensor = static_cast<uint16_t>(st.num("nsensor"));
    d.noutput = static_cast<uint16_t>(st.num("noutput"));
    d.fidx = static_cast<uint16_t>(st.num("fidx"));
    d.fstate = static_cast<uint16_t>(st.num("fstate"));
    d.cammers = static_cast<uint32_t>(st.num("cammers"));
    // Each device is paired with the GUID of its NVS, read from Nvsguid.
    out.emplace_back(dbGuidFrom(st.txt("Nvsguid")), d);
  }
  return out;
}

std::vector<std::pair<tGUID, tRDNatDevPort>> tTreeStore::GetNatNvsDevPort() {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select * FROM VDRDNatDevPort order by id ");
  std::vector<std::pair<tGUID, tRDNatDevPort>> out;
  while (st.step()) {
    tRDNatDevPort p{};
    dbPutField(p.fDevName, st.txt("DevName"));
    dbPutField(p.fSipID, st.txt("fSipID"));
    p.fcapture = static_cast<uint8_t>(st.num("fcapture"));
    p.fmotion = static_cast<uint8_t>(st.num("fmotion"));
    p.fBlind = static_cast<uint8_t>(st.num("fBlind"));
    p.fport = static_cast<int32_t>(st.num("fport"));
    // Ports are paired with their device's GUID from fparentguid, not with the NVS's GUID.
    out.emplace_back(dbGuidFrom(st.txt("fparentguid")), p);
  }
  return out;
}

bool tTreeStore::ReplaceNatNvs(const tNvsInfo& info, const std::vector<tNatDevInfo>& devs,
                               const std::vector<std::pair<tGUID, tRDNatDevPort>>& ports) noexcept {
  // dbTry turns a thrown failure into false, which keeps the noexcept promise.
  return dbTry("ReplaceNatNvs", [&] {
    // The clears come before the saves, so the rewritten tree keeps no rows from the previous one.
    tDbTransaction tr(fdb);
    ClearNatNvs(info.fguid);
    ClearNatNvsDev(info.fguid);
    ClearNatNvsDevPort(info.fguid);
    SaveNatNvs(info);
    for (const auto& d : devs) SaveNatNvsDev(d, info.fguid);
    for (const auto& [dev, p] : ports) SaveNatNvsDevPort(p, dev, info.fguid);
    tr.Commite();
  });
}

tStoredTrees LoadStoredTrees(tTreeStore& trees) {
  tStoredTrees c;
  for (const auto& n : trees.GetNatNvs()) {
    c.fNatNvsInfoMap[n.fguid] = n;
    // operator[] creates an empty device list, so an NVS with no devices still appears.
    c.fNatDevInfomap[n.fguid];  // empty list for every NVS
  }
  for (const auto& [nvs, dev] : trees.GetNatNvsDev()) {
    const auto it = c.fNatDevInfomap.find(nvs);
    // Devices whose NVS has no description row are dropped.
    if (it == c.fNatDevInfomap.end()) continue;
    it->second.push_back(dev);
    // Registers an empty port list for each kept device; only devices registered here receive
    // ports below.
    c.fNatDevPortmap[dev.guid];
  }
  for (const auto& [dev, port] : trees.GetNatNvsDevPort()) {
    const auto it = c.fNatDevPortmap.find(dev);
    // A port whose fparentguid names no kept device, such as a device of a dropped NVS, is
    // skipped.
    if (it != c.fNatDevPortmap.end()) it->second.push_back(port);
  }
  return c;
}
