/*
 * Runs the catalog's SQL over a shared connection. Each tCellStore and tSipIdStore method prepares
 * one statement, binds its arguments and steps it while holding the connection's lock. delcall
 * instead wraps its two deletes in a transaction, and getcallMaxID leaves its query to the
 * connection. VDCell.fCellID holds a cell's name, while VDCellCam.fCellID holds the owning cell's
 * fId.
 */
#include "devices/CellStore.h"

std::vector<tDbCell> tCellStore::getcall(int32_t parentId) {
  // The lock lives until the return, so no other statement on the connection runs between the
  // steps.
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select fId,fCellID,fparentid FROM VDCell where fparentid=? order by fIndex,fId");
  st.bind(1, parentId);
  std::vector<tDbCell> out;
  while (st.step()) out.push_back(tDbCell{st.i32(0), std::string(st.str(1)), st.i32(2)});
  return out;
}

int32_t tCellStore::insertcall(std::string_view name, int32_t parentId) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "insert into VDCell(fCellID,fparentid) values(?,?)").text(1, name).bind(2, parentId).run();
  // Read under the same lock, so another insert on the connection cannot change the row id first.
  return static_cast<int32_t>(fdb.lastInsertRowid());
}

void tCellStore::updatecall(int32_t id, std::string_view name) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "update  VDCell set fCellID=? where fId=?").text(1, name).bind(2, id).run();
}

void tCellStore::delcall(int32_t id) {
  // Both deletes commit together at Commite; the cell's channel rows go first.
  tDbTransaction tr(fdb);
  tDbStmt(fdb, "delete from  VDCellCam where fCellID=?").bind(1, id).run();
  tDbStmt(fdb, "delete from  VDCell where fId=?").bind(1, id).run();
  tr.Commite();
}

int32_t tCellStore::getcallMaxID() {
  return fdb.maxIdPlusOne("select max(fId) as id FROM VDCell");
}

std::vector<tDbCellCam> tCellStore::getcallcam(int32_t cellId) {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select fId,fguid,fport FROM VDCellCam where fCellID=?");
  st.bind(1, cellId);
  std::vector<tDbCellCam> out;
  while (st.step()) out.push_back(tDbCellCam{st.i32(0), dbGuidFrom(st.str(1)), st.i32(2)});
  return out;
}

void tCellStore::insertcallcam(int32_t cellId, const tGUID& dev, int32_t port) {
  auto lk = fdb.lock();
  // Nothing here checks for an existing row, so adding the same channel twice gives two rows, and
  // delcallcam later removes every copy.
  tDbStmt(fdb, "insert into VDCellCam(fCellID,fguid,fport) values(?,?,?)")
      .bind(1, cellId)
      .guid(2, dev)
      .bind(3, port)
      .run();
}

void tCellStore::delcallcam(int32_t cellId, const tGUID& dev, int32_t port) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "delete from  VDCellCam where fCellID=? and fguid=? and fport=?")
      .bind(1, cellId)
      .guid(2, dev)
      .bind(3, port)
      .run();
}

std::vector<tVDIDtoSipID1> tSipIdStore::getvdtoSipodinfo() {
  auto lk = fdb.lock();
  // Columns are read by name, so their order in the table does not matter.
  tDbStmt st(fdb, "select * FROM VDIDTOSIPID ");
  std::vector<tVDIDtoSipID1> out;
  while (st.step()) {
    tVDIDtoSipID1 r{};
    dbPutField(r.fsipID, st.txt("SIPID"));
    dbPutField(r.fvdid, st.txt("VDID"));
    dbPutField(r.fStake, st.txt("Stake"));
    dbPutField(r.fpointx, st.txt("pointx"));
    dbPutField(r.fpointy, st.txt("pointy"));
    out.push_back(r);
  }
  return out;
}

void tSipIdStore::setVdtosipIDinfo(std::string_view vdid, std::string_view name, std::string_view sipId) {
  auto lk = fdb.lock();
  // Only appends; rewriting the table needs clearVdtosipIDinfo first.
  tDbStmt(fdb, "insert into VDIDTOSIPID(name,VDID,SIPID) values(?,?,?)")
      .text(1, name)
      .text(2, vdid)
      .text(3, sipId)
      .run();
}

void tSipIdStore::checkvdtosipidinfo(std::string_view vdid, std::string_view name, std::string_view sipId) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "insert into CHECKVDIDTOSIPID(name,VDID,SIPID) values(?,?,?)")
      .text(1, name)
      .text(2, vdid)
      .text(3, sipId)
      .run();
}

void tSipIdStore::clearVdtosipIDinfo() {
  auto lk = fdb.lock();
  fdb.exec("delete from VDIDTOSIPID");
}

void tSipIdStore::clearCheckvdtosipidinfo() {
  auto lk = fdb.lock();
  fdb.exec("delete from CHECKVDIDTOSIPID");
}
