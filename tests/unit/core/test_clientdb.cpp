#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/LogRecords.h"
#include "core/wire/NvsRecords.h"
#include "core/wire/TvWallRecords.h"
#include "support/RawDb.h"

namespace {

const char* const kAllTables[] = {
    "SysTb",         "VDDev",         "VDIDTOSIPID",  "CHECKVDIDTOSIPID", "TVWallOutputLinkdev",
    "VDSysRecord",   "VDUserGroup",   "VDUser",       "VDMaps",           "VDCell",
    "VDCellCam",     "VDDevPort",     "VDNatDevInfo", "VDNvsInfo",        "VDRDNatDevPort",
    "VDRDDevSensor", "RIZurUp",       "TVWall",       "TVWallScreen",     "TVWallOutputLinkSur",
    "VDScencs",      "VDScencsDetil", "VDTVScencs",   "VDTVWallScencs",   "VDTVScencsDetil",
    "RIZurID",
};

tGUID guidOf(uint32_t n) {
  tGUID g;
  g.D1 = n;
  g.D2 = 0xABCD;
  g.D4[7] = 0x5A;
  return g;
}

std::string schemaDump(dztest::tRawDb& raw) {
  std::string s;
  for (const auto& r : raw.rows("select type,name,sql from sqlite_master order by name"))
    s += r[0] + r[1] + r[2] + "\n";
  return s;
}

}  // namespace

TEST(ClientDb, FreshFileHasEveryTableAndTheDefaultRows) {
  dztest::DbDir t;
  const std::string file = t.file();
  { tClientDb db(file, "10.1.2.3"); }

  struct stat sb {};
  ASSERT_EQ(::stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  dztest::tRawDb raw(file);
  for (const char* name : kAllTables)
    EXPECT_EQ(raw.one(std::string("select count(*) from sqlite_master where type='table' and name='") + name + "'"),
              "1")
        << name;
  // Read by the log query and the big-screen lookups; created so that they answer "nothing".
  EXPECT_EQ(raw.count("VDSystemLog"), 0);
  EXPECT_EQ(raw.count("TVWallScreen_SP"), 0);

  auto sys = raw.rows("select * from SysTb");
  ASSERT_EQ(sys.size(), 1u);
  const auto& r = sys[0];
  ASSERT_EQ(r.size(), 11u);
  EXPECT_EQ(r[0].size(), 38u);
  tGUID g;
  EXPECT_TRUE(bracedToGuid(r[0], g));
  EXPECT_EQ(guidToBraced(g), r[0]);  // upper case
  EXPECT_EQ(r[1], utf8ToGbk("分中心服务器") + "10.1.2.3");
  EXPECT_EQ((std::vector<std::string>(r.begin() + 2, r.end())),
            (std::vector<std::string>{"30", "1", "16689", "60", "4", "16687", "1", "554", "0"}));

  EXPECT_EQ(raw.rows("select frow,frol from TVWall"), (std::vector<std::vector<std::string>>{{"<null>", "0"}}));
  EXPECT_EQ(raw.count("TVWallScreen"), 128);
  EXPECT_EQ(raw.one("select count(*) from TVWallScreen where fout=-1 and fId between 1 and 128"), "128");
  EXPECT_EQ(raw.count("TVWallOutputLinkSur"), 128);
  EXPECT_EQ(raw.one("select count(*) from TVWallOutputLinkSur where fout=fId-1 and fsur is null"), "128");

  tClientDb db(file, "10.1.2.3");
  tclientinfo ci;
  ASSERT_TRUE(db.getsystem(ci));
  EXPECT_EQ(ci.fguid, g);
  EXPECT_EQ(ci.fcapdir, utf8ToGbk("分中心服务器") + "10.1.2.3");
  EXPECT_EQ(ci.fserverport, 16687);
  EXPECT_EQ(ci.fRealNum, 1);
  EXPECT_EQ(ci.fPlayNum, 16689);
  EXPECT_EQ(ci.frtspport, 554);
}

TEST(ClientDb, SecondStartChangesNothing) {
  dztest::DbDir t;
  { tClientDb db(t.file(), "1.1.1.1"); }
  std::string before;
  {
    dztest::tRawDb raw(t.file());
    before = schemaDump(raw) + raw.one("select fguid from SysTb");
  }
  { tClientDb db(t.file(), "2.2.2.2"); }
  dztest::tRawDb raw(t.file());
  EXPECT_EQ(schemaDump(raw) + raw.one("select fguid from SysTb"), before);
  EXPECT_EQ(raw.count("SysTb"), 1);
  EXPECT_EQ(raw.count("TVWall"), 1);
  EXPECT_EQ(raw.count("TVWallScreen"), 128);
  EXPECT_EQ(raw.count("TVWallOutputLinkSur"), 128);
}

TEST(ClientDb, OldFileIsUpgradedKeepingRows) {
  dztest::DbDir t;
  {
    dztest::tRawDb raw(t.file());
    // Old forms: VDCell without fIndex, VDDev without the wall columns,
    // VDIDTOSIPID and VDRDNatDevPort without their later columns.
    raw.exec("CREATE TABLE VDCell  ([fId] INTEGER PRIMARY KEY,[fCellID] char (38),[fparentid] INTEGER);");
    raw.exec("insert into VDCell(fId,fCellID,fparentid) values(3,'a',0),(5,'b',3),(9,'c',0)");
    raw.exec(
        "CREATE TABLE VDDev ([Id] INTEGER PRIMARY KEY,[ip] VARCHAR (15),[port] INTEGER,[guid] VARCHAR "
        "(38),[user] VARCHAR (20),[pass] VARCHAR (20),[devtype] INTEGER,[name] VARCHAR (50),[RDls] "
        "INTEGER,[F]);");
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
    const auto devs = db.GetDev();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(fieldText(devs[0].DevName), utf8ToGbk("一号机"));
    EXPECT_EQ(fieldText(devs[0].sip), "192.168.0.9");
    EXPECT_EQ(devs[0].port, 8000u);
    EXPECT_EQ(devs[0].guid, guidOf(7));
    EXPECT_EQ(devs[0].Rdls, 5u);
    EXPECT_EQ(devs[0].ftvwallID, 0);
    // A row whose user column is empty leaves the field all zero.
    EXPECT_TRUE(std::all_of(std::begin(devs[0].suser), std::end(devs[0].suser), [](char c) { return c == 0; }));
    EXPECT_EQ(fieldText(devs[0].spass), "pw");
  }
  dztest::tRawDb raw(t.file());
  EXPECT_EQ(raw.rows("select fId,fCellID,fparentid,fIndex from VDCell order by fId"),
            (std::vector<std::vector<std::string>>{{"3", "a", "0", "3"}, {"5", "b", "3", "5"}, {"9", "c", "0", "9"}}));
  EXPECT_EQ(raw.one("select count(*) from sqlite_master where name='Temp_181489449'"), "0");
  for (const char* c : {"vdWallID", "vdwndID", "vdsubwndID"})
    EXPECT_EQ(raw.one(std::string("select count(*) from pragma_table_info('VDDev') where name='") + c + "'"), "1");
  for (const char* c : {"Stake", "pointx", "pointy"})
    EXPECT_EQ(raw.one(std::string("select count(*) from pragma_table_info('VDIDTOSIPID') where name='") + c + "'"),
              "1");
  EXPECT_EQ(raw.one("select count(*) from pragma_table_info('VDRDNatDevPort') where name='fNvsguid'"), "1");
  EXPECT_EQ(raw.count("VDIDTOSIPID"), 1);

  // A cell added now keeps an empty fIndex across the next start: no second rebuild.
  raw.exec("insert into VDCell(fCellID,fparentid) values('d',0)");
  { tClientDb db(t.file(), "1.1.1.1"); }
  EXPECT_EQ(raw.one("select fIndex from VDCell where fCellID='d'"), "<null>");
}

TEST(ClientDb, GbkTextIsStoredAndReadByteForByte) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  // 0x5C as the trail byte of a GBK character would be a backslash to a naive reader.
  const std::string name = utf8ToGbk("监控点") + "\x95\x5C" + "A";
  ASSERT_EQ(name.size(), 9u);
  tNatLogin l{};
  setFieldText(l.DevName, name);
  setFieldText(l.sip, "10.0.0.1");
  l.guid = guidOf(1);
  db.addDev(l);
  EXPECT_GT(l.fid, 0);
  const auto devs = db.GetDev();
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(fieldText(devs[0].DevName), name);
  dztest::tRawDb raw(t.file());
  EXPECT_EQ(raw.one("select name from VDDev"), name);  // GBK bytes, not UTF-8
  EXPECT_EQ(raw.one("select typeof(name) from VDDev"), "text");

  // Rows written by the original program (GBK text) read back unchanged.
  raw.exec("insert into VDMaps(fname) values('" + utf8ToGbk("一楼平面图") + "')");
  std::vector<std::string> maps;
  db.getmaps(maps);
  EXPECT_EQ(maps, std::vector<std::string>{utf8ToGbk("一楼平面图")});
}

TEST(ClientDb, QuotesAndInjectionShapedTextsAreJustText) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  const std::vector<std::string> names = {"O'Brien", "x'); DROP TABLE VDDev; --", "a''b", "';--"};
  for (const auto& n : names) db.insertmap(n);
  std::vector<std::string> maps;
  db.getmaps(maps);
  EXPECT_EQ(maps, names);
  db.renamemap("O'Brien", "O'Neil");
  db.deletemap("';--");
  maps.clear();
  db.getmaps(maps);
  EXPECT_EQ(maps, (std::vector<std::string>{"O'Neil", "x'); DROP TABLE VDDev; --", "a''b"}));

  tNatLogin l{};
  setFieldText(l.DevName, names[1]);
  setFieldText(l.suser, "adm'in");
  setFieldText(l.spass, "p'w");
  l.guid = guidOf(2);
  db.addDev(l);
  setFieldText(l.DevName, "it's renamed");
  db.UpdateDev(l);
  auto devs = db.GetDev();
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(fieldText(devs[0].DevName), "it's renamed");
  EXPECT_EQ(fieldText(devs[0].suser), "adm'in");
  EXPECT_EQ(fieldText(devs[0].spass), "p'w");

  const int32_t cell = db.insertcall("Bob's ' OR 1=1 --", 0);
  const auto cells = db.getcall(0);
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].fid, cell);
  EXPECT_EQ(cells[0].fname, "Bob's ' OR 1=1 --");

  dztest::tRawDb raw(t.file());
  EXPECT_EQ(raw.count("VDDev"), 1);
  db.DelDev(l);
  EXPECT_EQ(raw.count("VDDev"), 0);
}

TEST(ClientDb, OverlongTextsAreCutAtACharacterBoundary) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  dztest::tRawDb raw(t.file());
  std::string cn;
  for (int i = 0; i < 26; ++i) cn += utf8ToGbk("中");  // 52 bytes
  raw.exec("insert into VDDev(ip,port,guid,name) values('1.2.3.4',1,'" + guidToBraced(guidOf(3)) + "','a" + cn + "')");
  raw.exec("insert into VDIDTOSIPID(name,VDID,SIPID) values('n','v','" + std::string(50, '7') + "')");
  const auto devs = db.GetDev();
  ASSERT_EQ(devs.size(), 1u);
  // "a" + 24 characters = 49 bytes: the 25th character would split at byte 50.
  EXPECT_EQ(fieldText(devs[0].DevName), "a" + cn.substr(0, 48));
  const auto ids = db.getvdtoSipodinfo();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(std::string(ids[0].fsipID, 20), std::string(20, '7'));
}

TEST(ClientDb, TransactionRollsBackOnErrorAndKeepsOtherThreadsOut) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  dztest::tRawDb raw(t.file());
  try {
    auto tr = db.BeginTransaction();
    db.insertmap("inside");
    EXPECT_TRUE(db.IsCommite());
    throw std::runtime_error("abandon");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(db.IsCommite());
  EXPECT_EQ(raw.count("VDMaps"), 0);

  // Nested: the inner part rolls back alone, the outer commit writes the rest.
  {
    auto outer = db.BeginTransaction();
    db.insertmap("outer");
    {
      auto inner = db.BeginTransaction();
      db.insertmap("inner");
    }
    {
      auto inner = db.BeginTransaction();
      db.insertmap("inner2");
      inner.Commite();
      EXPECT_TRUE(db.IsCommite());  // still inside the outer transaction
    }
    outer.Commite();
  }
  std::vector<std::string> maps;
  db.getmaps(maps);
  EXPECT_EQ(maps, (std::vector<std::string>{"outer", "inner2"}));

  // Another thread's statement waits for the transaction instead of joining it.
  std::atomic<bool> done{false};
  std::thread other;
  {
    auto tr = db.BeginTransaction();
    db.insertmap("rolled back");
    other = std::thread([&] {
      db.insertmap("other thread");
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
  }  // rollback
  other.join();
  maps.clear();
  db.getmaps(maps);
  EXPECT_EQ(maps, (std::vector<std::string>{"outer", "inner2", "other thread"}));

  // A write that fails half-way leaves no row and no open transaction.
  raw.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON VDTVScencsDetil WHEN NEW.fdivId = 3 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  tRDScense sc{};
  setFieldText(sc.fname, "s");
  sc.fdiv = sc.fport = 4;
  std::vector<tRDScenseDetil> det(4);
  for (int i = 0; i < 4; ++i) det[static_cast<size_t>(i)].fdivid = i;
  EXPECT_THROW(db.insertTVSence(sc, det), tDbError);
  EXPECT_FALSE(db.IsCommite());
  EXPECT_EQ(raw.count("VDTVScencs"), 0);
  EXPECT_EQ(raw.count("VDTVScencsDetil"), 0);
  // The connection is still usable.
  db.insertmap("after");
  EXPECT_EQ(raw.count("VDMaps"), 4);
}

TEST(ClientDb, ErrorsCarrySqliteMessageAndDbTryLogsThem) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  dztest::tRawDb raw(t.file());
  raw.exec("DROP TABLE VDMaps");
  try {
    db.insertmap("x");
    FAIL() << "no error";
  } catch (const tDbError& e) {
    EXPECT_NE(std::string(e.what()).find("VDMaps"), std::string::npos);
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dbTry("insertmap", [&] { db.insertmap("x"); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("insertmap: no such table: VDMaps"), std::string::npos);
}

TEST(ClientDb, MaxIdsScreensAndOutputSources) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  dztest::tRawDb raw(t.file());
  EXPECT_EQ(db.getMaxID(tMaxIdTable::VDTVScencs), 1);
  raw.exec("insert into VDTVScencs(fId,fname) values(3,'a'),(7,'b')");
  EXPECT_EQ(db.getMaxID(tMaxIdTable::VDTVScencs), 8);
  EXPECT_EQ(db.getcallMaxID(), 1);

  EXPECT_EQ(db.getTVWallSource(5), -1);
  EXPECT_TRUE(db.updateTVOut(5, 12));
  EXPECT_EQ(db.getTVWallSource(5), 12);
  EXPECT_EQ(db.getTVWallSource(200), 200);
  EXPECT_EQ(db.getTVWallSource_SP(0), -1);
  EXPECT_EQ(db.getTVWallSource_SP_Flag(0), -1);
  raw.exec("insert into TVWallScreen_SP(fId,fFlag,fSource) values(1,2,33)");
  EXPECT_EQ(db.getTVWallSource_SP(0), 33);
  EXPECT_EQ(db.getTVWallSource_SP_Flag(0), 2);

  tTVWall wall;
  ASSERT_TRUE(db.getTVWall(wall));
  EXPECT_EQ(wall.frol, 0);
  EXPECT_EQ(wall.fScreenlinkOut[5], 12);
  EXPECT_EQ(wall.fScreenlinkOut[127], -1);
  wall.frow = 2;
  wall.frol = 3;
  db.updateTVWall(wall);
  tTVWall again;
  db.getTVWall(again);
  EXPECT_EQ(again.frow, 2);
  EXPECT_EQ(again.frol, 3);

  EXPECT_EQ(db.getoutlinksur(3), "");
  const std::string vdid = makeVDID(guidOf(9), 12);
  db.setoutlinksur(3, vdid);
  EXPECT_EQ(db.getoutlinksur(3), "000003" + vdid);
  db.setoutlinksur(3, "");
  EXPECT_EQ(db.getoutlinksur(3), "");
  EXPECT_EQ(db.getoutlinksur(500), "");
}

TEST(ClientDb, ChannelNamesCellsAndSipIds) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  for (int p = 5; p >= 0; --p) db.setdevPortinfo(guidOf(1), "ch" + std::to_string(p), p);
  db.setdevPortinfo(guidOf(1), "renamed", 2);
  db.setdevPortinfo(guidOf(2), "other", 0);
  auto info = db.getdevPortinfo(guidOf(1), 4);
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(fieldText(info[0].fname), "ch0");
  EXPECT_EQ(fieldText(info[2].fname), "renamed");
  EXPECT_EQ(info[3].fport, 3);
  EXPECT_EQ(db.getdevPortinfo(guidOf(3), 4).size(), 0u);

  const int32_t a = db.insertcall("A", 0);
  const int32_t b = db.insertcall("B", a);
  EXPECT_EQ(db.getcallMaxID(), b + 1);
  db.insertcallcam(b, guidOf(1), 3);
  db.insertcallcam(b, guidOf(1), 4);
  auto cams = db.getcallcam(b);
  ASSERT_EQ(cams.size(), 2u);
  EXPECT_EQ(cams[0].fguid, guidOf(1));
  EXPECT_EQ(cams[0].fport, 3);
  db.delcallcam(b, guidOf(1), 3);
  EXPECT_EQ(db.getcallcam(b).size(), 1u);
  db.updatecall(b, "B2");
  EXPECT_EQ(db.getcall(a).at(0).fname, "B2");
  db.delcall(b);
  EXPECT_TRUE(db.getcall(a).empty());
  EXPECT_TRUE(db.getcallcam(b).empty());

  db.setVdtosipIDinfo("VD1", "name", "SIP1");
  db.checkvdtosipidinfo("VD2", "name2", "");
  auto ids = db.getvdtoSipodinfo();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(fieldText(ids[0].fvdid), "VD1");
  EXPECT_EQ(fieldText(ids[0].fsipID), "SIP1");
  db.clearVdtosipIDinfo();
  db.clearCheckvdtosipidinfo();
  EXPECT_TRUE(db.getvdtoSipodinfo().empty());
  dztest::tRawDb raw(t.file());
  EXPECT_EQ(raw.count("CHECKVDIDTOSIPID"), 0);
}

TEST(ClientDb, ScenesAndPlatforms) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  tRDScense sc{};
  setFieldText(sc.fname, utf8ToGbk("场景'1"));
  sc.fdiv = sc.fport = 4;
  std::vector<tRDScenseDetil> det(4);
  for (int i = 0; i < 4; ++i) {
    det[static_cast<size_t>(i)].fdivid = i;
    det[static_cast<size_t>(i)].fguid = guidOf(static_cast<uint32_t>(i));
    det[static_cast<size_t>(i)].fport = 10 + i;
  }
  ASSERT_TRUE(db.insertTVSence(sc, det));
  EXPECT_EQ(sc.fid, 1);
  EXPECT_EQ(det[3].fScenceid, 1);
  tRDScense none{};
  std::vector<tRDScenseDetil> noDet;
  EXPECT_FALSE(db.insertTVSence(none, noDet));

  auto scenes = db.initTVSences();
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(fieldText(scenes[0].scene.fname), utf8ToGbk("场景'1"));
  ASSERT_EQ(scenes[0].details.size(), 4u);
  EXPECT_EQ(scenes[0].details[2].fguid, guidOf(2));
  EXPECT_EQ(scenes[0].details[2].fport, 12);
  db.deleteTVSence(sc.fid);
  EXPECT_TRUE(db.initTVSences().empty());

  dztest::tRawDb raw(t.file());
  raw.exec("insert into VDTVWallScencs(fId,fname) values(0,'a'),(1,'b')");
  db.updateTVWallSenceName(1, "it's b");
  auto ws = db.initTVWallSences();
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(fieldText(ws[1].fname), "it's b");

  tSipInfo s{};
  setFieldText(s.Name, "up'1");
  setFieldText(s.sip, "10.0.0.2");
  s.port = 5060;
  s.localport = 5061;
  setFieldText(s.sSipId, "34020000002000000001");
  setFieldText(s.spass, "secret");
  db.addUpSip(s);
  auto sips = db.GetSipServer();
  ASSERT_EQ(sips.size(), 1u);
  EXPECT_EQ(sips[0].index, s.index);
  EXPECT_EQ(fieldText(sips[0].Name), "up'1");
  EXPECT_EQ(fieldText(sips[0].spass), "secret");
  EXPECT_EQ(sips[0].localport, 5061u);
  db.DeleteUpSip(s.index);
  EXPECT_TRUE(db.GetSipServer().empty());
}

TEST(ClientDb, StoredNvsTreeIsReplacedAndLoaded) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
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
  std::vector<std::pair<tGUID, tRDNatDevPort>> ports = {{guidOf(1), p}, {guidOf(2), p}, {guidOf(1), p}};
  ASSERT_TRUE(db.ReplaceNatNvs(nvs, {d1}, ports));
  ASSERT_TRUE(db.ReplaceNatNvs(nvs, {d1, d2}, ports));  // the second copy replaces the first

  dztest::tRawDb raw(t.file());
  EXPECT_EQ(raw.count("VDNvsInfo"), 1);
  EXPECT_EQ(raw.count("VDNatDevInfo"), 2);
  EXPECT_EQ(raw.count("VDRDNatDevPort"), 3);
  // A device of an NVS that is not stored, and a channel of an unknown device.
  raw.exec("insert into VDNatDevInfo(DevName,guid,Nvsguid) values('orphan','" + guidToBraced(guidOf(50)) + "','" +
           guidToBraced(guidOf(999)) + "')");
  raw.exec("insert into VDRDNatDevPort(DevName,fparentguid) values('lost','" + guidToBraced(guidOf(77)) + "')");

  const tLoadedConfig c = LoadConfig(db);
  ASSERT_EQ(c.fNatNvsInfoMap.size(), 1u);
  EXPECT_EQ(fieldText(c.fNatNvsInfoMap.at(guidOf(100)).fname), "nvs'A");
  EXPECT_EQ(c.fNatNvsInfoMap.at(guidOf(100)).ncam, 8);
  const auto& devs = c.fNatDevInfomap.at(guidOf(100));
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0].guid, guidOf(1));
  EXPECT_EQ(devs[0].port, 0u);  // not read back
  EXPECT_EQ(devs[0].cammers, 4u);
  EXPECT_EQ(c.fNatDevPortmap.size(), 2u);
  ASSERT_EQ(c.fNatDevPortmap.at(guidOf(1)).size(), 2u);
  EXPECT_EQ(c.fNatDevPortmap.at(guidOf(1))[0].flost, 0);  // always 0
  EXPECT_EQ(c.fNatDevPortmap.at(guidOf(1))[0].fcapture, 2);
  EXPECT_EQ(fieldText(c.fNatDevPortmap.at(guidOf(1))[0].fSipID), "34020000001320000001");
  EXPECT_EQ(c.fNatDevPortmap.count(guidOf(50)), 0u);
  EXPECT_EQ(c.fNatDevPortmap.count(guidOf(77)), 0u);
  EXPECT_TRUE(c.hasclientinfo);
  EXPECT_TRUE(c.devs.empty());
  EXPECT_TRUE(c.SipServerLs.empty());
}

TEST(ClientDb, DateTimeTextIsSortableAndRoundTrips) {
  struct Case {
    double t;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "1899-12-30 00:00:00"},
      {encodeDateTime(2026, 1, 31, 8, 5, 9), "2026-01-31 08:05:09"},
      {encodeDateTime(2025, 12, 31, 23, 59, 59), "2025-12-31 23:59:59"},
      {encodeDateTime(2024, 2, 29, 12, 0, 0), "2024-02-29 12:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dbDateTimeText(c.t), c.text);
    EXPECT_NEAR(dbTextDateTime(c.text), c.t, 1e-9) << c.text;
  }
  // Just before midnight rounds into the next day rather than to "24:00:00".
  EXPECT_EQ(dbDateTimeText(encodeDateTime(2026, 1, 1) - 0.1 / 86400), "2026-01-01 00:00:00");
  EXPECT_EQ(dbTextDateTime("not a time"), 0.0);
  EXPECT_EQ(dbDateTimeText(std::nan("")), "1899-12-30 00:00:00");
  EXPECT_EQ(dbDateTimeText(1e300), "9999-12-31 23:59:59");
}

TEST(ClientDb, LogQueryReplyLayout) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  std::vector<tVDDevRecord> recs;
  const double days[] = {encodeDateTime(2025, 12, 31, 23, 59, 59), encodeDateTime(2026, 1, 1, 0, 0, 0),
                         encodeDateTime(2026, 1, 2, 9, 30, 0), encodeDateTime(2026, 1, 10)};
  for (int i = 0; i < 4; ++i) {
    tVDDevRecord r{};
    r.fguid = guidOf(static_cast<uint32_t>(i));
    r.ftime = days[i];
    r.fdevtype = lgdvCam;
    r.fport = static_cast<int16_t>(i + 1);
    r.fctrltype = 104;
    r.flogtype = lgtyCtrl;
    r.fdata = 7;
    recs.push_back(r);
  }
  ASSERT_TRUE(db.insertSystemLogs(recs));

  tRemoteCtrl cmd{};
  cmd.ftype = 99;
  cmd.fcmdid = 0x1234;
  cmd.fguid = guidOf(42);
  cmd.fiobase = 0xDEADBEEF;
  tsearchlog q{};
  q.fbt = encodeDateTime(2026, 1, 1);
  q.fet = encodeDateTime(2026, 1, 2, 23, 59, 59);
  q.fdevtype = 2;
  q.flogtype = 1;
  q.fguid = guidOf(5);
  q.fport = 3;
  q.flogcount = 77;

  const auto reply = db.GetVDDevRecord(cmd, q);
  ASSERT_EQ(reply.size(), 116u + 2 * 48u);
  const auto cmdBytes = wireBytes(cmd);
  EXPECT_TRUE(std::equal(cmdBytes.begin(), cmdBytes.end(), reply.begin()));
  tsearchlog echo = q;
  echo.flogcount = 2;
  const auto echoBytes = wireBytes(echo);
  EXPECT_TRUE(std::equal(echoBytes.begin(), echoBytes.end(), reply.begin() + 68));
  for (int i = 0; i < 2; ++i) {
    tVDDevRecord want{};
    want.fguid = guidOf(static_cast<uint32_t>(i + 1));
    want.ftime = days[i + 1];
    want.fport = static_cast<int16_t>(i + 2);
    want.fctrltype = 104;
    want.fdata = 7;
    want.fdevtype = 2;  // the query's kinds, not the stored ones
    want.flogtype = 1;
    const auto wantBytes = wireBytes(want);
    EXPECT_TRUE(std::equal(wantBytes.begin(), wantBytes.end(), reply.begin() + 116 + 48 * i)) << i;
  }

  // No row: 116 bytes, flogtype and flogcount 0.
  q.fbt = encodeDateTime(2030, 1, 1);
  q.fet = encodeDateTime(2030, 2, 1);
  const auto empty = db.GetVDDevRecord(cmd, q);
  ASSERT_EQ(empty.size(), 116u);
  tsearchlog back;
  ASSERT_TRUE(wireDecode(empty.data() + 68, 48, back));
  EXPECT_EQ(back.flogtype, 0);
  EXPECT_EQ(back.flogcount, 0);
  EXPECT_EQ(back.fdevtype, 2);
  EXPECT_EQ(back.fbt, q.fbt);

  dztest::tRawDb raw(t.file());
  raw.exec("DROP TABLE VDSystemLog");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(db.tryGetVDDevRecord(cmd, q).has_value());
  testing::internal::GetCapturedStderr();
}

TEST(ClientDb, LogQueryReplyFitsOneMiBFrame) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  dztest::tRawDb raw(t.file());
  raw.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<70000) "
      "INSERT INTO VDSystemLog(fguid,ftime,fport) SELECT '', '2026-01-01 10:00:00', i % 100 FROM n");
  tRemoteCtrl cmd{};
  tsearchlog q{};
  q.fbt = encodeDateTime(2026, 1, 1);
  q.fet = encodeDateTime(2026, 1, 2);
  const auto reply = db.GetVDDevRecord(cmd, q);
  EXPECT_EQ(reply.size(), 116u + 48u * 21842u);
  EXPECT_LE(reply.size() + 24, size_t(cnMB));  // with head and tail
  tsearchlog back;
  ASSERT_TRUE(wireDecode(reply.data() + 68, 48, back));
  EXPECT_EQ(back.flogcount, 21842);
}

TEST(ClientDb, GroupAndUserRowsDeleteOnlyStoredKeys) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  tVDUserGroup g{};
  setFieldText(g.fname, "g'1");
  g.fid = -1;
  db.insertgroup(g);
  EXPECT_EQ(g.fid, 1);
  EXPECT_FALSE(db.deletegroup(-1));  // never stored: row 1 stays
  EXPECT_EQ(db.getgroup().size(), 1u);
  EXPECT_TRUE(db.deletegroup(1));
  EXPECT_TRUE(db.getgroup().empty());

  tVDUser u{};
  setFieldText(u.fname, "u");
  db.insertuser(u, "stored");
  EXPECT_FALSE(db.deleteuser(-1));
  auto users = db.getuser();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].fpassStored, "stored");
  EXPECT_EQ(fieldText(users[0].rec.fpass), "");
}

TEST(ClientDb, SettingsRowUpdate) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  tclientinfo ci;
  ASSERT_TRUE(db.getsystem(ci));
  ci.fcapdir = utf8ToGbk("总中心'服务器");
  ci.fserverport = 17000;
  ci.falarmsound = 1;
  db.UPdatesystem(ci);
  tclientinfo back;
  ASSERT_TRUE(db.getsystem(back));
  EXPECT_EQ(back.fcapdir, ci.fcapdir);
  EXPECT_EQ(back.fserverport, 17000);
  EXPECT_EQ(back.falarmsound, 1);
  EXPECT_EQ(back.fguid, ci.fguid);
}
