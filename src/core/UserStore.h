// Users (VDUser) and groups (VDUserGroup), over the one database connection;
// the user manager (UserMan.h) is their only writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/DbConn.h"
#include "core/DbRows.h"

// HA1 values of Digest logins (RTSP): H(name:realm:password) for MD5 and
// SHA-256, with the realm they were computed for. Secrets like the password.
struct tUserDigest {
  std::string realm;
  std::string md5;
  std::string sha256;
  bool empty() const { return md5.empty() || sha256.empty(); }
  bool operator==(const tUserDigest&) const = default;
};

// One user row. The record's fpass stays zero: the stored password
// (a salted hash, or clear text in files of the original program) is kept
// apart because it does not fit the 20-byte field.
struct tDbUser {
  tVDUser rec;
  std::string fpassStored;
  tUserDigest digest;  // empty until a login or a password set saw the clear password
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
  void updateuserdigest(int32_t fid, const tUserDigest& d);
  bool deleteuser(int32_t fid);  // as deletegroup

 private:
  tDbConn& fdb;
};
