// Users (VDUser) and groups (VDUserGroup), over the one database connection;
// the user manager (UserMan.h) is their only writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/DbConn.h"
#include "core/DbRows.h"

// One user row. The record's fpass stays zero: the stored password
// (a salted hash, or clear text in files of the original program) is kept
// apart because it does not fit the 20-byte field.
struct tDbUser {
  tVDUser rec;
  std::string fpassStored;
};

class tUserStore {
 public:
  explicit tUserStore(tDbConn& db) : fdb(db) {}

  std::vector<tVDUserGroup> getgroup();
  void insertgroup(tVDUserGroup& g);  // fid := new key
  void updategroup(const tVDUserGroup& g);
  // Deletes the row with key fid; a group never stored (fid < 0) touches no
  // row. Returns whether a row was deleted.
  bool deletegroup(int32_t fid);

  std::vector<tDbUser> getuser();
  void insertuser(tVDUser& u, std::string_view passStored);  // fid := new key
  void updateuser(const tVDUser& u, std::string_view passStored);
  void updateuserpass(int32_t fid, std::string_view passStored);
  bool deleteuser(int32_t fid);  // as deletegroup

 private:
  tDbConn& fdb;
};
