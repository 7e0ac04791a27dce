/*
 * Exercises the database stores (nodes, cells, SIP ids, stored trees) through a tClientDb opened
 * on a temporary file, then checks the result with raw SQL through tRawDb. Each test builds its
 * own file, so the tests share no state. One test writes old table forms first, so that opening
 * tClientDb must upgrade them in place and keep their rows. The others write through a store and
 * read back through that store, and check that GBK bytes, quotes and overlong texts come through
 * as the stores define.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/ClientDb.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "devices/CellStore.h"
#include "devices/NodeStore.h"
#include "support/RawDb.h"

namespace {

// Only D1 depends on n, so different values of n give different GUIDs, and every test uses the
// same pattern for the other fields.
tGUID guidOf(uint32_t n) {
  tGUID g;
  g.D1 = n;
  g.D2 = 0xABCD;
  g.D4[7] = 0x5A;
  return g;
}

}  // namespace

TEST(DeviceStores, OldFileIsUpgradedKeepingRows) {
  dztest::DbDir t;
  {
    dztest::tRawDb raw(t.file());
    // Old forms: VDCell without fIndex, VDDev without the wall columns,
    // VDIDTOSIPID and VDRDNatDevPort without their later columns.
    raw.exec("CREATE TABLE VDCell  ([fId] INTEGER PRIMARY KEY,[fCellID] char (38),[fparentid] INTEGER);");
    // These cells have no fIndex column; after the upgrade each one's fIndex must equal its fId
    // (3, 5, 9).
    raw.exec("insert into VDCell(fId,fCellID,fparentid) values(3,'a',0),(5,'b',3),(9,'c',0)");
    raw.exec(
        "CREATE TABLE VDDev ([Id] INTEGER PRIMARY KEY,[ip] VARCHAR (15),[port] INTEGER,[guid] VARCHAR "
        "(38),[user] VARCHAR (20),[pass] VARCHAR (20),[devtype] INTEGER,[name] VARCHAR (50),[RDls] "
        "INTEGER,[F]);");
    // The name is GBK bytes and the user column is an empty string; the read-back below checks
    // both.
    raw.exec("insert into VDDev(ip,port,guid,user,pass,devtype,name,RDls) values('192.168.0.9',8000,'" +
             guidToBraced(guidOf(7)) + "','','pw',0,'" + utf8ToGbk("一号机") + "',5)");
    raw.exec(
        "CREATE TABLE VDIDTOSIPID ([Id] INTEGER PRIMARY KEY,[name] VARCHAR (200),[VDID] VARCHAR (50),[SIPID] "
        "VARCHAR (50));");
    raw.exec("insert into VDIDTOSIPID(name,VDID,SIPID) values('n','v','34020000001320000001')");
    raw.exec(
        "CREATE TABLE VDRDNatDevPort ([Id] INTEGER PRIMARY KEY,[DevName] VARCHAR (50),[fcapture] "
        "INTEGER,[fmotion] INTEGER,[fBlind] INTEGER,[flost] INTEGER,[fport] INTEGER,[fSipID] VARCHAR "
        "(38),[fparentguid] VARCHAR (38));");
  }
  {
    tClientDb db(t.file(), "1.1.1.1");
    tNodeStore nodes(db.conn());
    const auto devs = nodes.GetDev();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(fieldText(devs[0].DevName), utf8ToGbk("一号机"));
    // The ip column comes back in the sip field.
    EXPECT_EQ(fieldText(devs[0].sip), "192.168.0.9");
    EXPECT_EQ(devs[0].port, 8000u);
    EXPECT_EQ(devs[0].guid, guidOf(7));
    EXPECT_EQ(devs[0].Rdls, 5u);
    // The wall columns did not exist in the old table, so the wall id reads back as 0.
    EXPECT_EQ(devs[0].ftvwallID, 0);
    // A row whose user column is empty leaves the field all zero.
    EXPECT_TRUE(std::all_of(std::begin(devs[0].suser), std::end(devs[0].suser), [](char c) { return c == 0; }));
    EXPECT_EQ(fieldText(devs[0].spass), "pw");
  }
  dztest::tRawDb raw(t.file());
  EXPECT_EQ(raw.rows("select fId,fCellID,fparentid,fIndex from VDCell order by fId"),
            (std::vector<std::vector<std::string>>{{"3", "a", "0", "3"}, {"5", "b", "3", "5"}, {"9", "c", "0", "9"}}));
  // No helper table of this name is left behind by the upgrade.
  EXPECT_EQ(raw.one("select count(*) from sqlite_master where name='Temp_181489449'"), "0");
  for (const char* c : {"vdWallID", "vdwndID", "vdsubwndID"})
    EXPECT_EQ(raw.one(std::string("select count(*) from pragma_table_info('VDDev') where name='") + c + "'"), "1");
  for (const char* c : {"Stake", "pointx", "pointy"})
    EXPECT_EQ(raw.one(std::string("select count(*) from pragma_table_info('VDIDTOSIPID') where name='") + c + "'"),
              "1");
  EXPECT_EQ(raw.one("select count(*) from pragma_table_info('VDRDNatDevPort') where name='fNvsguid'"), "1");
  // The old SIP-id row survives the added columns.
  EXPECT_EQ(raw.count("VDIDTOSIPID"), 1);

  // A cell added now keeps an empty fIndex across the next start: no second rebuild.
  raw.exec("insert into VDCell(fCellID,fparentid) values('d',0)");
  { tClientDb db(t.file(), "1.1.1.1"); }
  // A second open leaves the new row's fIndex NULL, which tRawDb shows as "<null>"; this proves
  // the cell table was not rebuilt again.
  EXPECT_EQ(raw.one("select fIndex from VDCell where fCellID='d'"), "<null>");
}

TEST(DeviceStores, GbkTextIsStoredAndReadByteForByte) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  tNodeStore nodes(db.conn());
  // 0x5C as the trail byte of a GBK character would be a backslash to a naive reader.
  const std::string name = utf8ToGbk("监控点") + "\x95\x5C" + "A";
  ASSERT_EQ(name.size(), 9u);
  tNatLogin l{};
  setFieldText(l.DevName, name);
  setFieldText(l.sip, "10.0.0.1");
  l.guid = guidOf(1);
  nodes.addDev(l);
  // addDev writes the new row id back into fid.
  EXPECT_GT(l.fid, 0);
  const auto devs = nodes.GetDev();
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(fieldText(devs[0].DevName), name);
  dztest::tRawDb raw(t.file());
  EXPECT_EQ(raw.one("select name from VDDev"), name);  // GBK bytes, not UTF-8
  // The bytes are stored as SQLite text, not as a blob.
  EXPECT_EQ(raw.one("select typeof(name) from VDDev"), "text");

  // Rows written by the original program (GBK text) read back unchanged.
  raw.exec("insert into VDMaps(fname) values('" + utf8ToGbk("一楼平面图") + "')");
  std::vector<std::string> maps;
  db.maps().getmaps(maps);
  EXPECT_EQ(maps, std::vector<std::string>{utf8ToGbk("一楼平面图")});
}

TEST(DeviceStores, QuotesAndInjectionShapedTextsAreJustText) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  tNodeStore nodes(db.conn());
  tCellStore cellRows(db.conn());
  // Every name holds a single quote; getmaps must return them byte for byte in insertion order.
  const std::vector<std::string> names = {"O'Brien", "x'); DROP TABLE VDDev; --", "a''b", "';--"};
  for (const auto& n : names) db.maps().insertmap(n);
  std::vector<std::string> maps;
  db.maps().getmaps(maps);
  EXPECT_EQ(maps, names);
  db.maps().renamemap("O'Brien", "O'Neil");
  db.maps().deletemap("';--");
  maps.clear();
  db.maps().getmaps(maps);
  // The rename matched only "O'Brien" and the delete only "';--"; "a''b" keeps both of its quotes.
  EXPECT_EQ(maps, (std::vector<std::string>{"O'Neil", "x'); DROP TABLE VDDev; --", "a''b"}));

  tNatLogin l{};
  setFieldText(l.DevName, names[1]);
  setFieldText(l.suser, "adm'in");
  setFieldText(l.spass, "p'w");
  l.guid = guidOf(2);
  nodes.addDev(l);
  setFieldText(l.DevName, "it's renamed");
  // UpdateDev rewrites the row that addDev created, so there is still only one row below.
  nodes.UpdateDev(l);
  auto devs = nodes.GetDev();
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(fieldText(devs[0].DevName), "it's renamed");
  EXPECT_EQ(fieldText(devs[0].suser), "adm'in");
  EXPECT_EQ(fieldText(devs[0].spass), "p'w");

  const int32_t cell = cellRows.insertcall("Bob's ' OR 1=1 --", 0);
  const auto cells = cellRows.getcall(0);
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].fid, cell);
  EXPECT_EQ(cells[0].fname, "Bob's ' OR 1=1 --");

  dztest::tRawDb raw(t.file());
  EXPECT_EQ(raw.count("VDDev"), 1);
  // VDDev survived the injection-shaped name, and DelDev on the same record removes its single
  // row.
  nodes.DelDev(l);
  EXPECT_EQ(raw.count("VDDev"), 0);
}

TEST(DeviceStores, OverlongTextsAreCutAtACharacterBoundary) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  tNodeStore nodes(db.conn());
  tSipIdStore sipIds(db.conn());
  dztest::tRawDb raw(t.file());
  std::string cn;
  // Each character is 2 GBK bytes, so the name column below holds 1 + 52 = 53 bytes.
  for (int i = 0; i < 26; ++i) cn += utf8ToGbk("中");  // 52 bytes
  raw.exec("insert into VDDev(ip,port,guid,name) values('1.2.3.4',1,'" + guidToBraced(guidOf(3)) + "','a" + cn + "')");
  // A 50-digit SIP id is longer than the field that receives it.
  raw.exec("insert into VDIDTOSIPID(name,VDID,SIPID) values('n','v','" + std::string(50, '7') + "')");
  const auto devs = nodes.GetDev();
  ASSERT_EQ(devs.size(), 1u);
  // "a" + 24 characters = 49 bytes: the 25th character would split at byte 50.
  EXPECT_EQ(fieldText(devs[0].DevName), "a" + cn.substr(0, 48));
  const auto ids = sipIds.getvdtoSipodinfo();
  ASSERT_EQ(ids.size(), 1u);
  // Only the first 20 bytes are compared, because the stored id is cut to 20 characters.
  EXPECT_EQ(std::string(ids[0].fsipID, 20), std::string(20, '7'));
}

TEST(DeviceStores, ChannelNamesCellsAndSipIds) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  tNodeStore nodes(db.conn());
  tCellStore cells(db.conn());
  tSipIdStore sipIds(db.conn());
  // Ports are inserted from 5 down to 0, but getdevPortinfo(guid, 4) returns ports 0 to 3 in port
  // order.
  for (int p = 5; p >= 0; --p) nodes.setdevPortinfo(guidOf(1), "ch" + std::to_string(p), p);
  // Setting port 2 again replaces its name; it adds no second row.
  nodes.setdevPortinfo(guidOf(1), "renamed", 2);
  nodes.setdevPortinfo(guidOf(2), "other", 0);
  auto info = nodes.getdevPortinfo(guidOf(1), 4);
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(fieldText(info[0].fname), "ch0");
  EXPECT_EQ(fieldText(info[2].fname), "renamed");
  EXPECT_EQ(info[3].fport, 3);
  // A device with no stored names gives an empty list.
  EXPECT_EQ(nodes.getdevPortinfo(guidOf(3), 4).size(), 0u);

  const int32_t a = cells.insertcall("A", 0);
  const int32_t b = cells.insertcall("B", a);
  // getcallMaxID returns one past the highest cell id, here b + 1.
  EXPECT_EQ(cells.getcallMaxID(), b + 1);
  cells.insertcallcam(b, guidOf(1), 3);
  cells.insertcallcam(b, guidOf(1), 4);
  auto cams = cells.getcallcam(b);
  ASSERT_EQ(cams.size(), 2u);
  EXPECT_EQ(cams[0].fguid, guidOf(1));
  EXPECT_EQ(cams[0].fport, 3);
  cells.delcallcam(b, guidOf(1), 3);
  EXPECT_EQ(cells.getcallcam(b).size(), 1u);
  cells.updatecall(b, "B2");
  EXPECT_EQ(cells.getcall(a).at(0).fname, "B2");
  // Deleting a cell also removes its camera rows.
  cells.delcall(b);
  EXPECT_TRUE(cells.getcall(a).empty());
  EXPECT_TRUE(cells.getcallcam(b).empty());

  sipIds.setVdtosipIDinfo("VD1", "name", "SIP1");
  // The check call writes only to CHECKVDIDTOSIPID, so the main table still reads back one row.
  sipIds.checkvdtosipidinfo("VD2", "name2", "");
  auto ids = sipIds.getvdtoSipodinfo();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(fieldText(ids[0].fvdid), "VD1");
  EXPECT_EQ(fieldText(ids[0].fsipID), "SIP1");
  sipIds.clearVdtosipIDinfo();
  sipIds.clearCheckvdtosipidinfo();
  EXPECT_TRUE(sipIds.getvdtoSipodinfo().empty());
  dztest::tRawDb raw(t.file());
  // clearCheckvdtosipidinfo empties the check table as well.
  EXPECT_EQ(raw.count("CHECKVDIDTOSIPID"), 0);
}

TEST(DeviceStores, StoredNvsTreeIsReplacedAndLoaded) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  tTreeStore trees(db.conn());
  tNvsInfo nvs{};
  nvs.fguid = guidOf(100);
  setFieldText(nvs.fname, "nvs'A");
  nvs.ncam = 8;
  nvs.fwebport = 80;
  tNatDevInfo d1{};
  d1.guid = guidOf(1);
  setFieldText(d1.DevName, "dev1");
  d1.port = 8000;
  d1.cammers = 4;
  tNatDevInfo d2 = d1;
  d2.guid = guidOf(2);
  tRDNatDevPort p{};
  setFieldText(p.fDevName, "cam");
  setFieldText(p.fSipID, "34020000001320000001");
  p.fport = 1;
  p.flost = 1;
  p.fcapture = 2;
  // Device 1 has two channel rows and device 2 has one.
  std::vector<std::pair<tGUID, tRDNatDevPort>> ports = {{guidOf(1), p}, {guidOf(2), p}, {guidOf(1), p}};
  ASSERT_TRUE(trees.ReplaceNatNvs(nvs, {d1}, ports));
  // The counts below stay at 1, 2 and 3, not doubled: the earlier copy of this NVS is replaced,
  // not added to.
  ASSERT_TRUE(trees.ReplaceNatNvs(nvs, {d1, d2}, ports));  // the second copy replaces the first

  dztest::tRawDb raw(t.file());
  EXPECT_EQ(raw.count("VDNvsInfo"), 1);
  EXPECT_EQ(raw.count("VDNatDevInfo"), 2);
  EXPECT_EQ(raw.count("VDRDNatDevPort"), 3);
  // A device of an NVS that is not stored, and a channel of an unknown device.
  raw.exec("insert into VDNatDevInfo(DevName,guid,Nvsguid) values('orphan','" + guidToBraced(guidOf(50)) + "','" +
           guidToBraced(guidOf(999)) + "')");
  raw.exec("insert into VDRDNatDevPort(DevName,fparentguid) values('lost','" + guidToBraced(guidOf(77)) + "')");

  // LoadStoredTrees groups devices by their NVS guid and channels by their device guid, and drops
  // rows whose parent is not stored.
  const tStoredTrees c = LoadStoredTrees(trees);
  ASSERT_EQ(c.fNatNvsInfoMap.size(), 1u);
  EXPECT_EQ(fieldText(c.fNatNvsInfoMap.at(guidOf(100)).fname), "nvs'A");
  EXPECT_EQ(c.fNatNvsInfoMap.at(guidOf(100)).ncam, 8);
  const auto& devs = c.fNatDevInfomap.at(guidOf(100));
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0].guid, guidOf(1));
  EXPECT_EQ(devs[0].port, 0u);  // not read back
  EXPECT_EQ(devs[0].cammers, 4u);
  // Only devices 1 and 2 have channels; the orphan rows added above appear in neither map.
  EXPECT_EQ(c.fNatDevPortmap.size(), 2u);
  ASSERT_EQ(c.fNatDevPortmap.at(guidOf(1)).size(), 2u);
  EXPECT_EQ(c.fNatDevPortmap.at(guidOf(1))[0].flost, 0);  // always 0
  EXPECT_EQ(c.fNatDevPortmap.at(guidOf(1))[0].fcapture, 2);
  EXPECT_EQ(fieldText(c.fNatDevPortmap.at(guidOf(1))[0].fSipID), "34020000001320000001");
  EXPECT_EQ(c.fNatDevPortmap.count(guidOf(50)), 0u);
  EXPECT_EQ(c.fNatDevPortmap.count(guidOf(77)), 0u);
}
