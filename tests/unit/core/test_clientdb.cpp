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
#include "support/RawDb.h"

namespace {

const char* const kAllTables[] = {
    "SysTb",         "VDDev",         "VDIDTOSIPID",  "CHECKVDIDTOSIPID", "TVWallOutputLinkdev",
    "VDSysRecord",   "VDUserGroup",   "VDUser",       "VDMaps",           "VDCell",
    "VDCellCam",     "VDDevPort",     "VDNatDevInfo", "VDNvsInfo",        "VDRDNatDevPort",
    "VDRDDevSensor", "RIZurUp",       "TVWall",       "TVWallScreen",     "TVWallOutputLinkSur",
    "VDScencs",      "VDScencsDetil", "VDTVScencs",   "VDTVWallScencs",   "VDTVScencsDetil",
    "RIZurID",       "VDCamSource",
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
  ASSERT_TRUE(db.sys().getsystem(ci));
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

TEST(ClientDb, TransactionRollsBackOnErrorAndKeepsOtherThreadsOut) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  dztest::tRawDb raw(t.file());
  try {
    auto tr = db.conn().BeginTransaction();
    db.maps().insertmap("inside");
    EXPECT_TRUE(db.conn().IsCommite());
    throw std::runtime_error("abandon");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(db.conn().IsCommite());
  EXPECT_EQ(raw.count("VDMaps"), 0);

  // Nested: the inner part rolls back alone, the outer commit writes the rest.
  {
    auto outer = db.conn().BeginTransaction();
    db.maps().insertmap("outer");
    {
      auto inner = db.conn().BeginTransaction();
      db.maps().insertmap("inner");
    }
    {
      auto inner = db.conn().BeginTransaction();
      db.maps().insertmap("inner2");
      inner.Commite();
      EXPECT_TRUE(db.conn().IsCommite());  // still inside the outer transaction
    }
    outer.Commite();
  }
  std::vector<std::string> maps;
  db.maps().getmaps(maps);
  EXPECT_EQ(maps, (std::vector<std::string>{"outer", "inner2"}));

  // Another thread's statement waits for the transaction instead of joining it.
  std::atomic<bool> done{false};
  std::thread other;
  {
    auto tr = db.conn().BeginTransaction();
    db.maps().insertmap("rolled back");
    other = std::thread([&] {
      db.maps().insertmap("other thread");
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
  }  // rollback
  other.join();
  maps.clear();
  db.maps().getmaps(maps);
  EXPECT_EQ(maps, (std::vector<std::string>{"outer", "inner2", "other thread"}));
}

TEST(ClientDb, ErrorsCarrySqliteMessageAndDbTryLogsThem) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  dztest::tRawDb raw(t.file());
  raw.exec("DROP TABLE VDMaps");
  try {
    db.maps().insertmap("x");
    FAIL() << "no error";
  } catch (const tDbError& e) {
    EXPECT_NE(std::string(e.what()).find("VDMaps"), std::string::npos);
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dbTry("insertmap", [&] { db.maps().insertmap("x"); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("insertmap: no such table: VDMaps"), std::string::npos);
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
  ASSERT_TRUE(db.sys().insertSystemLogs(recs));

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

  const auto reply = db.sys().GetVDDevRecord(cmd, q);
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
  const auto empty = db.sys().GetVDDevRecord(cmd, q);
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
  EXPECT_FALSE(db.sys().tryGetVDDevRecord(cmd, q).has_value());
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
  const auto reply = db.sys().GetVDDevRecord(cmd, q);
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
  db.users().insertgroup(g);
  EXPECT_EQ(g.fid, 1);
  EXPECT_FALSE(db.users().deletegroup(-1));  // never stored: row 1 stays
  EXPECT_EQ(db.users().getgroup().size(), 1u);
  EXPECT_TRUE(db.users().deletegroup(1));
  EXPECT_TRUE(db.users().getgroup().empty());

  tVDUser u{};
  setFieldText(u.fname, "u");
  db.users().insertuser(u, "stored");
  EXPECT_FALSE(db.users().deleteuser(-1));
  auto users = db.users().getuser();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].fpassStored, "stored");
  EXPECT_EQ(fieldText(users[0].rec.fpass), "");
}

TEST(ClientDb, SettingsRowUpdate) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  tclientinfo ci;
  ASSERT_TRUE(db.sys().getsystem(ci));
  ci.fcapdir = utf8ToGbk("总中心'服务器");
  ci.fserverport = 17000;
  ci.falarmsound = 1;
  db.sys().UPdatesystem(ci);
  tclientinfo back;
  ASSERT_TRUE(db.sys().getsystem(back));
  EXPECT_EQ(back.fcapdir, ci.fcapdir);
  EXPECT_EQ(back.fserverport, 17000);
  EXPECT_EQ(back.falarmsound, 1);
  EXPECT_EQ(back.fguid, ci.fguid);
}
