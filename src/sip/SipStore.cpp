/*
 * Reads and writes the rows of the RIZurUp table of superior SIP platforms through the shared
 * database connection, mapping columns to tSipInfo fields by position. Each method holds the
 * connection's lock until it returns, so a statement and any follow-up query on the connection run
 * under one lock.
 */
#include "sip/SipStore.h"

std::vector<tSipInfo> tSipStore::GetSipServer() {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select id, ip,port,localport,UpSipID,user,pass,name FROM RIZurUp order by id");
  std::vector<tSipInfo> out;
  while (st.step()) {
    tSipInfo s{};
    s.index = st.i32(0);
    dbPutField(s.sip, st.str(1));
    s.port = static_cast<uint32_t>(st.i64(2));
    s.localport = static_cast<uint32_t>(st.i64(3));
    dbPutField(s.sSipId, st.str(4));
    dbPutField(s.suser, st.str(5));
    dbPutField(s.spass, st.str(6));
    dbPutField(s.Name, st.str(7));
    out.push_back(s);
  }
  return out;
}

bool tSipStore::addUpSip(tSipInfo& s) {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "INSERT INTO RIZurUp(ip,port,localport,UpSipID,user,pass,name) VALUES (?,?,?,?,?,?,?);");
  st.field(1, s.sip).bind(2, s.port).bind(3, s.localport).field(4, s.sSipId).field(5, s.suser).field(6, s.spass);
  st.field(7, s.Name).run();
  // The new key is read while the lock is still held, right after this insert ran.
  s.index = static_cast<int32_t>(fdb.lastInsertRowid());
  return true;
}

bool tSipStore::DeleteUpSip(int32_t index) {
  auto lk = fdb.lock();
  // Returns true even when no row has that id.
  tDbStmt(fdb, "delete from RIZurUp  where id=?").bind(1, index).run();
  return true;
}

bool tSipStore::UpdateUpSip(const tSipInfo& s) {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "update RIZurUp set ip=?,port=?,localport=?,UpSipID=?,user=?,pass=?,name=? where id=?");
  st.field(1, s.sip).bind(2, s.port).bind(3, s.localport).field(4, s.sSipId).field(5, s.suser).field(6, s.spass);
  st.field(7, s.Name).bind(8, s.index).run();
  // changes() is zero when no row has s.index, which gives false.
  return fdb.changes() > 0;
}
