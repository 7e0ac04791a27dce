/*
 * Reads and writes the VDUserGroup and VDUser tables through one tDbConn, each method holding the
 * connection lock for its whole statement so that lastInsertRowid and changes report that
 * statement's own effect. Rows come back as records with fstate 0. Users carry their stored
 * password and digest beside the record, and the digest columns are written only by
 * updateuserdigest.
 */
#include "core/UserStore.h"

#include <utility>

std::vector<tVDUserGroup> tUserStore::getgroup() {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select Id,fname,fNote,fright FROM VDUserGroup");
  std::vector<tVDUserGroup> out;
  while (st.step()) {
    tVDUserGroup g{};
    g.fid = st.i32(0);
    g.fstate = 0;
    dbPutField(g.fname, st.str(1));
    dbPutField(g.fNote, st.str(2));
    dbPutField(g.fright, st.str(3));
    out.push_back(g);
  }
  return out;
}

void tUserStore::insertgroup(tVDUserGroup& g) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "insert into VDUserGroup(fname,fNote,fright) values(?,?,?)")
      .field(1, g.fname)
      .field(2, g.fNote)
      .field(3, g.fright)
      .run();
  // Read while the lock is still held, so the key is this insert's and not one made by another
  // thread in between.
  g.fid = static_cast<int32_t>(fdb.lastInsertRowid());
}

void tUserStore::updategroup(const tVDUserGroup& g) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "update VDUserGroup set fname=?,fNote=?,fright=? where ID=?")
      .field(1, g.fname)
      .field(2, g.fNote)
      .field(3, g.fright)
      .bind(4, g.fid)
      .run();
}

bool tUserStore::deletegroup(int32_t fid) {
  if (fid < 0) return false;
  auto lk = fdb.lock();
  tDbStmt(fdb, "delete from VDUserGroup where ID=?").bind(1, fid).run();
  // changes counts the rows of the delete just run, so this is false when no row had this ID.
  return fdb.changes() > 0;
}

std::vector<tDbUser> tUserStore::getuser() {
  auto lk = fdb.lock();
  tDbStmt st(fdb, "select Id,fname,fpass,fNote,fGroupID,fHa1Realm,fHa1Md5,fHa1Sha256 FROM VDUser");
  std::vector<tDbUser> out;
  while (st.step()) {
    tDbUser u{};
    u.rec.fid = st.i32(0);
    u.rec.fstate = 0;
    dbPutField(u.rec.fname, st.str(1));
    // Kept whole as a string instead of being put into the record's fpass field.
    u.fpassStored = std::string(st.str(2));
    dbPutField(u.rec.fNote, st.str(3));
    u.rec.fGroupID = st.i32(4);
    // Realm, MD5 and SHA-256 come from columns 5, 6 and 7, in that order.
    u.digest = {std::string(st.str(5)), std::string(st.str(6)), std::string(st.str(7))};
    out.push_back(std::move(u));
  }
  return out;
}

void tUserStore::insertuser(tVDUser& u, std::string_view passStored) {
  auto lk = fdb.lock();
  // The record's own fpass is never written: the password column takes passStored, and the digest
  // columns are left to updateuserdigest.
  tDbStmt(fdb, "insert into VDUser(fname,fpass,fNote,fGroupID) values(?,?,?,?)")
      .field(1, u.fname)
      .text(2, passStored)
      .field(3, u.fNote)
      .bind(4, u.fGroupID)
      .run();
  u.fid = static_cast<int32_t>(fdb.lastInsertRowid());
}

void tUserStore::updateuser(const tVDUser& u, std::string_view passStored) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "update VDUser set fname=?,fpass=?,fNote=?,fGroupID=? where ID=?")
      .field(1, u.fname)
      .text(2, passStored)
      .field(3, u.fNote)
      .bind(4, u.fGroupID)
      .bind(5, u.fid)
      .run();
}

// Changes only the password column; name, note, group and digest keep their values.
void tUserStore::updateuserpass(int32_t fid, std::string_view passStored) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "update VDUser set fpass=? where ID=?").text(1, passStored).bind(2, fid).run();
}

void tUserStore::updateuserdigest(int32_t fid, const tUserDigest& d) {
  auto lk = fdb.lock();
  tDbStmt(fdb, "update VDUser set fHa1Realm=?,fHa1Md5=?,fHa1Sha256=? where ID=?")
      .text(1, d.realm)
      .text(2, d.md5)
      .text(3, d.sha256)
      .bind(4, fid)
      .run();
}

bool tUserStore::deleteuser(int32_t fid) {
  if (fid < 0) return false;
  auto lk = fdb.lock();
  tDbStmt(fdb, "delete from VDUser where ID=?").bind(1, fid).run();
  return fdb.changes() > 0;
}
