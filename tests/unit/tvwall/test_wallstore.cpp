/*
 * Exercises the wall store against a temporary database, with `tRawDb` inserting rows directly to
 * set up state the store must read. It checks next-id lookup, per-screen output sources, the
 * flagged special sources, and the wall grid round trip. It also checks output link sources, scene
 * insert, load and delete with a GBK name containing a quote, and rollback when a detail insert
 * fails part-way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/ClientDb.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "devices/CellStore.h"
#include "support/RawDb.h"
#include "tvwall/WallStore.h"

namespace {

// Gives each n a distinct GUID that differs only in D1, so details can be told apart after a
// reload.
tGUID guidOf(uint32_t n) {
  tGUID g;
  g.D1 = n;
  g.D2 = 0xABCD;
  g.D4[7] = 0x5A;
  return g;
}

}  // namespace

TEST(WallStore, MaxIdsScreensAndOutputSources) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  tCellStore cells(db.conn());
  tWallStore store(db.conn());
  dztest::tRawDb raw(t.file());
  // An empty table gives 1; after rows with ids 3 and 7 the next id is 8, one past the largest.
  EXPECT_EQ(store.getMaxID(tMaxIdTable::VDTVScencs), 1);
  raw.exec("insert into VDTVScencs(fId,fname) values(3,'a'),(7,'b')");
  EXPECT_EQ(store.getMaxID(tMaxIdTable::VDTVScencs), 8);
  EXPECT_EQ(cells.getcallMaxID(), 1);

  // A screen with no stored row reads as -1 until `updateTVOut` writes one.
  EXPECT_EQ(store.getTVWallSource(5), -1);
  EXPECT_TRUE(store.updateTVOut(5, 12));
  EXPECT_EQ(store.getTVWallSource(5), 12);
  EXPECT_EQ(store.getTVWallSource(200), 200);
  EXPECT_EQ(store.getTVWallSource_SP(0), -1);
  EXPECT_EQ(store.getTVWallSource_SP_Flag(0), -1);
  // The row with fId 1 is read back through index 0, so these lookups are one below the stored id.
  raw.exec("insert into TVWallScreen_SP(fId,fFlag,fSource) values(1,2,33)");
  EXPECT_EQ(store.getTVWallSource_SP(0), 33);
  EXPECT_EQ(store.getTVWallSource_SP_Flag(0), 2);

  tTVWall wall;
  ASSERT_TRUE(store.getTVWall(wall));
  // `getTVWall` fills the screen map from the per-screen rows: screen 5 shows the 12 written
  // above, and untouched screen 127 stays -1.
  EXPECT_EQ(wall.frol, 0);
  EXPECT_EQ(wall.fScreenlinkOut[5], 12);
  EXPECT_EQ(wall.fScreenlinkOut[127], -1);
  wall.frow = 2;
  wall.frol = 3;
  store.updateTVWall(wall);
  tTVWall again;
  store.getTVWall(again);
  EXPECT_EQ(again.frow, 2);
  EXPECT_EQ(again.frol, 3);

  EXPECT_EQ(store.getoutlinksur(3), "");
  const std::string vdid = makeVDID(guidOf(9), 12);
  store.setoutlinksur(3, vdid);
  // The stored link reads back prefixed with the output number padded to six digits, "000003" for
  // output 3.
  EXPECT_EQ(store.getoutlinksur(3), "000003" + vdid);
  // Setting an empty id clears the link, so the read returns "" again.
  store.setoutlinksur(3, "");
  EXPECT_EQ(store.getoutlinksur(3), "");
  EXPECT_EQ(store.getoutlinksur(500), "");
}

TEST(WallStore, ScenesAndWallScenes) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  tWallStore store(db.conn());
  tRDScense sc{};
  // The name holds non-ASCII text and a single quote, encoded to GBK, to check that both survive
  // the insert.
  setFieldText(sc.fname, utf8ToGbk("场景'1"));
  sc.fdiv = sc.fport = 4;
  std::vector<tRDScenseDetil> det(4);
  for (int i = 0; i < 4; ++i) {
    det[static_cast<size_t>(i)].fdivid = i;
    det[static_cast<size_t>(i)].fguid = guidOf(static_cast<uint32_t>(i));
    det[static_cast<size_t>(i)].fport = 10 + i;
  }
  ASSERT_TRUE(store.insertTVSence(sc, det));
  // The insert assigns the scene id and stamps it into every detail's fScenceid.
  EXPECT_EQ(sc.fid, 1);
  EXPECT_EQ(det[3].fScenceid, 1);
  tRDScense none{};
  std::vector<tRDScenseDetil> noDet;
  // A zeroed scene with no details is refused.
  EXPECT_FALSE(store.insertTVSence(none, noDet));

  auto scenes = store.initTVSences();
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(fieldText(scenes[0].scene.fname), utf8ToGbk("场景'1"));
  ASSERT_EQ(scenes[0].details.size(), 4u);
  EXPECT_EQ(scenes[0].details[2].fguid, guidOf(2));
  EXPECT_EQ(scenes[0].details[2].fport, 12);
  store.deleteTVSence(sc.fid);
  EXPECT_TRUE(store.initTVSences().empty());

  dztest::tRawDb raw(t.file());
  raw.exec("insert into VDTVWallScencs(fId,fname) values(0,'a'),(1,'b')");
  store.updateTVWallSenceName(1, "it's b");
  auto ws = store.initTVWallSences();
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(fieldText(ws[1].fname), "it's b");
}

TEST(WallStore, SceneWriteThatFailsHalfWayLeavesNoRowAndNoOpenTransaction) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  tWallStore store(db.conn());
  dztest::tRawDb raw(t.file());
  // A write that fails half-way leaves no row and no open transaction.
  raw.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON VDTVScencsDetil WHEN NEW.fdivId = 3 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  tRDScense sc{};
  setFieldText(sc.fname, "s");
  sc.fdiv = sc.fport = 4;
  std::vector<tRDScenseDetil> det(4);
  for (int i = 0; i < 4; ++i) det[static_cast<size_t>(i)].fdivid = i;
  EXPECT_THROW(store.insertTVSence(sc, det), tDbError);
  // The failed insert must not leave the connection inside an open transaction.
  EXPECT_FALSE(db.conn().IsCommite());
  EXPECT_EQ(raw.count("VDTVScencs"), 0);
  EXPECT_EQ(raw.count("VDTVScencsDetil"), 0);
  // The connection is still usable.
  db.maps().insertmap("after");
  EXPECT_EQ(raw.count("VDMaps"), 1);
}
