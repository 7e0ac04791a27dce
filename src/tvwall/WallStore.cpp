/*
 * Reads and writes the TV-wall tables through tDbStmt on the shared connection. It holds the
 * connection's lock for each single call and a tDbTransaction for the scene insert and delete.
 * Screens are zero-based for callers and stored as fId = screen + 1. Scene loading reads the scene
 * rows first, then each scene's window rows through one reused statement.
 */
#include "tvwall/WallStore.h"

#include <algorithm>
#include <cstdio>

// Steps through every row only to learn whether there is one.
bool tWallStore::GetTVWallOutputLinkdev() {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select * FROM TVWallOutputLinkdev order by id");
  bool any = false;
  while (st.step()) any = true;
  return any;
}

bool tWallStore::getTVWall(tTVWall& wall) {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select frow,frol FROM TVWall");
  // With no TVWall row, wall is left unchanged and false is returned.
  if (!st.step()) return false;
  wall.frow = st.i32(0);
  wall.frol = st.i32(1);
  // Cleared first, so screens without a TVWallScreen row read -1. Rows beyond the array's length
  // are ignored.
  for (auto& o : wall.fScreenlinkOut) o = -1;
  tDbStmt sc(fdb, "select fout FROM TVWallScreen order by fId");
  size_t i = 0;
  constexpr size_t n = sizeof(wall.fScreenlinkOut) / sizeof(wall.fScreenlinkOut[0]);
  while (i < n && sc.step()) wall.fScreenlinkOut[i++] = sc.i32(0);
  return true;
}

bool tWallStore::updateTVWall(const tTVWall& wall) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "update TVWall set frow=?, frol=?").bind(1, wall.frow).bind(2, wall.frol).run();
  return true;
}

bool tWallStore::updateTVOut(int32_t screen, int32_t output) {
  auto lk = fdb.lock();
  // Screen 0 is stored at fid 1. The widening keeps screen + 1 from overflowing at the int32
  // maximum.
  tDbStmt(fdb, "update TVWallScreen set fout=? where fid=?").bind(1, output).bind(2, int64_t{screen} + 1).run();
  return true;
}

int32_t tWallStore::getTVWallSource(int32_t screen) {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select fId,fout FROM TVWallScreen where fId = ?");
  st.bind(1, int64_t{screen} + 1);
  // Screen 0 reads fId 1; with no row, the screen's own number is its source.
  return st.step() ? st.i32(1) : screen;
}

int32_t tWallStore::getTVWallSource_SP(int32_t screen) {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select fId,fFlag,fSource FROM TVWallScreen_SP where fId = ?");
  st.bind(1, int64_t{screen} + 1);
  // Same row as getTVWallSource_SP_Flag; this one returns column 2, fSource.
  return st.step() ? st.i32(2) : -1;
}

int32_t tWallStore::getTVWallSource_SP_Flag(int32_t screen) {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select fId,fFlag,fSource FROM TVWallScreen_SP where fId = ?");
  st.bind(1, int64_t{screen} + 1);
  // Returns column 1, fFlag.
  return st.step() ? st.i32(1) : -1;
}

std::string tWallStore::getoutlinksur(int32_t output) {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select fout,fsur FROM TVWallOutputLinkSur where fout=?");
  st.bind(1, output);
  if (!st.step() || st.str(1).empty()) return {};
  char num[16];
  // The precision pads to six digits, so output 7 with fsur "A12" gives "000007A12".
  std::snprintf(num, sizeof num, "%.6d", output);
  return std::string(num) + std::string(st.str(1));
}

void tWallStore::setoutlinksur(int32_t output, std::string_view vdid) {
  auto lk = fdb.lock();
  // Updates only an existing row for the output; with no row, nothing is stored.
  tDbStmt(fdb, "update  TVWallOutputLinkSur set fsur=? where  fout=?").text(1, vdid).bind(2, output).run();
}

std::vector<tDbScene> tWallStore::initTVSences() {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select fId,fname,fdiv,fport FROM VDTVScencs order by fid");
  std::vector<tDbScene> out;
  while (st.step()) {
    tDbScene s{};
    s.scene.fid = st.i32(0);
    dbPutField(s.scene.fname, st.str(1));
    s.scene.fdiv = st.i32(2);
    s.scene.fport = st.i32(3);
    out.push_back(std::move(s));
  }
  tDbStmt det(fdb, "select fId,fdivId,fguid,fport FROM VDTVScencsDetil where fScenceid=? order by fid");
  for (auto& s : out) {
    // fport zero-filled entries, filled from the window rows in order.
    const size_t n = s.scene.fport > 0 ? std::min<size_t>(static_cast<size_t>(s.scene.fport), 4096) : 0;
    // The entry count is fport capped at 4096 (0 when fport <= 0). With fport 3 and five window
    // rows only the first three are read; with two rows the third entry stays zero.
    s.details.assign(n, tRDScenseDetil{});
    // The one prepared statement is reset and rebound for each scene.
    det.reset().bind(1, s.scene.fid);
    size_t i = 0;
    while (i < n && det.step()) {
      auto& d = s.details[i++];
      d.fid = det.i32(0);
      d.fScenceid = s.scene.fid;
      d.fdivid = det.i32(1);
      d.fguid = dbGuidFrom(det.str(2));
      d.fport = det.i32(3);
    }
  }
  return out;
}

std::vector<tTVWALLScense> tWallStore::initTVWallSences() {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select fId,fname FROM VDTVWallScencs order by fid");
  std::vector<tTVWALLScense> out;
  while (st.step()) {
    tTVWALLScense s{};
    s.fid = st.i32(0);
    dbPutField(s.fname, st.str(1));
    out.push_back(s);
  }
  return out;
}

int32_t tWallStore::getMaxID(tMaxIdTable table) {
  switch (table) {
    case tMaxIdTable::VDTVScencs:
      return fdb.maxIdPlusOne("select max(fId) as id FROM VDTVScencs");
    case tMaxIdTable::VDTVScencsDetil:
      return fdb.maxIdPlusOne("select max(fId) as id FROM VDTVScencsDetil");
    case tMaxIdTable::VDScencs:
      return fdb.maxIdPlusOne("select max(fId) as id FROM VDScencs");
    case tMaxIdTable::VDScencsDetil:
      return fdb.maxIdPlusOne("select max(fId) as id FROM VDScencsDetil");
    case tMaxIdTable::VDTVWallScencs:
      return fdb.maxIdPlusOne("select max(fId) as id FROM VDTVWallScencs");
    case tMaxIdTable::VDCell:
      return fdb.maxIdPlusOne("select max(fId) as id FROM VDCell");
    case tMaxIdTable::VDCellCam:
      return fdb.maxIdPlusOne("select max(fId) as id FROM VDCellCam");
  }
  // Reached only for a value outside the listed enumerators.
  return 1;
}

bool tWallStore::insertTVSence(tRDScense& scene, std::vector<tRDScenseDetil>& details) {
  if (scene.fport <= 0) return false;
  tDbTransaction tr(fdb);
  tDbStmt(fdb, "insert into VDTVScencs(fname,fdiv,fport) values(?,?,?)")
      .field(1, scene.fname)
      .bind(2, scene.fdiv)
      .bind(3, scene.fport)
      .run();
  // The new scene's row id becomes the key of its window rows, narrowed to int32.
  const auto key = static_cast<int32_t>(fdb.lastInsertRowid());
  tDbStmt ins(fdb, "insert into VDTVScencsDetil(fguid,fScenceid,fdivId,fport) values(?,?,?,?)");
  // With fport 4 and six details, four rows are stored and the remaining details keep their
  // fields.
  const size_t n = std::min(details.size(), static_cast<size_t>(scene.fport));
  for (size_t i = 0; i < n; ++i) {
    auto& d = details[i];
    ins.reset().guid(1, d.fguid).bind(2, key).bind(3, d.fdivid).bind(4, d.fport).run();
    // Each stored entry takes its own row id and the scene's key.
    d.fid = static_cast<int32_t>(fdb.lastInsertRowid());
    d.fScenceid = key;
  }
  tr.Commite();
  // scene.fid is set only after the commit.
  scene.fid = key;
  return true;
}

void tWallStore::deleteTVSence(int32_t fid) {
  tDbTransaction tr(fdb);
  // Window rows go first, then the scene, in one transaction.
  tDbStmt(fdb, "delete from VDTVScencsDetil where fScenceid=?").bind(1, fid).run();
  tDbStmt(fdb, "delete from VDTVScencs where fid=?").bind(1, fid).run();
  tr.Commite();
}

void tWallStore::updateTVWallSenceName(int32_t fid, std::string_view name) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "update VDTVWallScencs set fname=? where fId=?").text(1, name).bind(2, fid).run();
}
