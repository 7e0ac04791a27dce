/*
 * Reads and edits the map names in VDMaps; each method holds the connection's lock while its one
 * statement runs.
 */
#include "core/MapStore.h"

void tMapStore::getmaps(std::vector<std::string>& list) {
  auto lk = fdb.lock();
  // Id is selected but only fname is kept, in id order; names are appended to whatever list
  // already holds.
  tDbStmt st(fdb, "select Id,fname FROM VDMaps order by id");
  while (st.step()) list.emplace_back(st.str(1));
}

void tMapStore::insertmap(std::string_view name) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "insert into VDMaps(fname) values(?)").text(1, name).run();
}

void tMapStore::renamemap(std::string_view oldName, std::string_view newName) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "update  VDMaps set fname=? where fname=?").text(1, newName).text(2, oldName).run();
}

void tMapStore::deletemap(std::string_view name) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "delete from  VDMaps  where fname=?").text(1, name).run();
}
