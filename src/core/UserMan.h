// User manager: operator accounts (groups with a rights text, users with a
// password and a group), loaded from the configuration database at start.
//
// Threads: RemoteLogin and getright run on network workers; the console
// calls (localLogin, checklocalright, getuserdata, savegroups, saveUsers,
// getcuruser) run on the message-loop thread. The groups and users live in
// an immutable snapshot that readers take by shared_ptr and writers replace
// whole; writers (saving, the password upgrade at login) are serialised.
//
// Texts (names, passwords, notes) are GBK bytes, as in the records.
//
// Passwords are stored as salted PBKDF2-HMAC-SHA256 hashes
// ("$pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>") in the fpass column.
// A row holding clear text (files of the original program) still logs in and
// is rewritten as a hash on its first successful login. Records handed out
// (getuserdata, getcuruser) never carry a password.
//
// Digest logins (RTSP) cannot use the PBKDF2 hash: each user also keeps HA1
// values (core/Digest.h, realm kDigestRealm), stored whenever a password is
// set and at every successful login that sees the clear password. A user
// renamed without a new password loses them until the next login.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ClientDb.h"
#include "core/DbRows.h"

// Rights blocks and their rights: character block * 20 + right of a group's
// rights text is '1' when granted.
enum : int { rbgSys = 0, rbgCam = 1, rbgAlrambox = 2, rgbMag = 3, rbtvFun = 4, rgbUser = 5 };
enum : int { rbsysSet = 0, rbsysexit = 1, rbsysRestart = 2, rbsysLog = 3 };
enum : int {
  rbcamEdit = 0,
  rbcamAdd = 1,
  rbcamDel = 2,
  rbcamSet = 3,
  rbcamAlarmSet = 4,
  rbcamRecordSet = 5,
  rbcamRecordCtrl = 6,
  rbcamAlarmCtrl = 7,
  rbcamPtzCtrl = 8,
  rbcamColCtrl = 9,
  rbcamPreview = 10,
  rbcamPlay = 11
};
enum : int { rbboxEdit = 0, rbboxAdd = 1, rbboxDel = 2, rbboxSet = 3, rbboxCtrl = 4 };
enum : int { rbmapEdit = 0, rbmapAdd = 1, rbmapDel = 2, rbmapView = 3 };
enum : int { rbtvEdit = 0, rbtvCTRL = 1 };
enum : int { rbuserGroup = 0, rbuserUser = 1 };

inline constexpr int cnRightsLen = 256;

// Names shown in the rights tree (UTF-8); rights comma-separated.
struct tRightBlock {
  const char* name;
  const char* rights;
};
inline constexpr std::array<tRightBlock, 6> RigthBlock{{
    {"系统", "基本设置,退出程序,重启程序,日志查看"},
    {"摄像机", "修改,添加,删除,基本参数设置,报警设置,录像设置,布防控制,录像控制,云台控制,色调控制,实时数据,历史回放"},
    {"报警主机", "修改,添加,删除,报警设置,报警控制"},
    {"电子地图", "修改,查看"},
    {"电视墙", "修改,操作"},
    {"用户管理", "用户组管理,用户管理"},
}};

// A right as a log line names it: "摄像机/云台控制 (right 1.8)"; one the
// tree does not name: "right 1.19".
std::string rightLogName(int block, int right);

// One block of the rights tree with its right names (UTF-8).
struct tRightTreeBlock {
  std::string name;
  std::vector<std::string> rights;
};

// Console texts (UTF-8).
inline constexpr const char* kTextNeedRight = "需要验证你的权限";
inline constexpr const char* kTextLoginFailed = "验证失败，检查用户名称及密码。";
inline constexpr const char* kTextNoRight = "你没有该操作权限，请退出程序换身份重新登录。";
inline constexpr const char* kDefaultUserName = "888888";

// --- password hashing ---------------------------------------------------------
inline constexpr int kPbkdf2Iterations = 100000;
inline constexpr std::string_view kPasswordHashPrefix = "$pbkdf2-sha256$";

// A new salted hash of the password. Throws std::runtime_error when no
// random salt is available.
std::string hashPassword(std::string_view pass, int iterations = kPbkdf2Iterations);
bool isPasswordHash(std::string_view stored);
// True when pass matches the stored value (a hash, or legacy clear text
// compared exactly with the stored text's first 20 bytes). A malformed hash
// never matches.
bool verifyPassword(std::string_view stored, std::string_view pass);

// The groups and users as the network threads see them.
struct tUserSnapshot {
  std::vector<tVDUserGroup> groups;
  std::vector<tDbUser> users;  // rec.fpass always zero
};

// The users a save touched in a way that may change what they hold now:
// deleted, moved to another group, renamed, or in a group whose rights
// changed or which was deleted. Names are those before the save (GBK).
struct tRightsChange {
  struct tUser {
    int32_t id = -1;  // the user's key (fid)
    std::string name;
  };
  std::vector<tUser> users;
};
// Pure: the users whose rights or identity differ between two snapshots.
tRightsChange rightsChanges(const tUserSnapshot& before, const tUserSnapshot& after);
// Pure: the rights text (cnRightsLen bytes) of the group of the first user
// named `name` (GBK); nullopt when there is no such user or its group is gone.
std::optional<std::string> rightsOfName(const tUserSnapshot& snap, std::string_view name);

// What a Digest check needs of one user.
struct tDigestUser {
  int32_t id = -1;
  std::string name;    // GBK, as stored
  tUserDigest digest;  // empty: none yet, or computed for another realm
  std::string rights;  // cnRightsLen bytes; empty when the user's group is gone
  bool emptyPassword = false;
};
// The HA1 values of a name and password (GBK), as players send them (UTF-8).
tUserDigest makeUserDigest(std::string_view nameGbk, std::string_view passGbk);

class tuser {
 public:
  // Create: loads groups and users, storing the default group "Admin" and
  // the default user "888888" (password defaultPassword, GBK, at most 20
  // bytes) when the tables are empty. Logs a warning while "888888" has an
  // empty password. Throws tDbError. The database must outlive this object.
  tuser(tClientDb& db, std::string_view defaultPassword, int hashIterations = kPbkdf2Iterations);
  tuser(const tuser&) = delete;
  tuser& operator=(const tuser&) = delete;

  // --- any thread -------------------------------------------------------
  // Index in the group array of the matching user's group; -1 when no user
  // matches or the group no longer exists. Never throws.
  int32_t RemoteLogin(std::string_view name, std::string_view pass);
  // The same check; on success also the group's rights text, from the same
  // snapshot as the index (a save in between cannot pair them wrongly).
  // userId (when given) receives the user's key, by which userRights finds
  // the same user after a rename.
  int32_t RemoteLogin(std::string_view name, std::string_view pass, char (&rights)[cnRightsLen],
                      int32_t* userId = nullptr);
  // The rights the user with this key holds now and its group's index; -1
  // (buffer zeroed) when the user or its group is gone.
  int32_t userRights(int32_t userId, char (&rights)[cnRightsLen]) const;
  // Copies the rights text of group `groupIndex`; false (buffer zeroed) when
  // there is no such group.
  bool getright(char (&buf)[cnRightsLen], int32_t groupIndex) const;
  std::shared_ptr<const tUserSnapshot> snapshot() const;
  // The first user whose name, as UTF-8, is nameUtf8; nullopt when none.
  std::optional<tDigestUser> digestUser(std::string_view nameUtf8) const;
  // Password hashes computed by logins so far (an unknown name costs one too).
  uint64_t hashChecks() const { return fhashChecks; }

  // Whoever holds views or sessions opened under a user's rights hears of
  // every save that changed them: fn runs on the saving thread after the
  // new snapshot is published, under the subscription lock (so nothing runs
  // after unsubscribeRights returns). It must not block: it re-checks or
  // posts the re-check elsewhere.
  using tRightsListener = std::function<void(const tRightsChange&)>;
  int32_t subscribeRights(tRightsListener fn);
  void unsubscribeRights(int32_t id);

  // --- message-loop thread ------------------------------------------------
  // Makes the matching user the console's current user (and its group the
  // current group). False leaves the current user as it was.
  bool localLogin(std::string_view name, std::string_view pass);
  void localLogout();
  // True when an operator is logged in and its group holds the right. When
  // false the console shows its login (kTextNeedRight) or kTextNoRight.
  bool checklocalright(int block, int right) const;
  bool isLoggedIn() const { return fcurUserId >= 0; }
  // Index of the current user / group in the current snapshot, -1 = none.
  int32_t fcuruser() const;
  int32_t fcurGroup() const;
  // The current user without password (zero record when none).
  tVDUser getcuruser() const;
  // Copies of both arrays for the user dialog; passwords left empty.
  void getuserdata(std::vector<tVDUserGroup>& groups, std::vector<tVDUser>& users) const;
  // The rights tree of the dialog; sets fmdcount and fmdfunc.
  std::vector<tRightTreeBlock> initvw();

  // Write the dialog's edits: fstate -2 deletes (a never-stored entry, fid
  // < 0, touches no row), fid -1 inserts (the new key is written back),
  // others are updated when a field differs. For users a non-empty fpass sets
  // a new password; an empty one keeps the stored password (a new user gets
  // the empty password). All edits are stored in one transaction; on a
  // database error nothing changes, the error is logged and false returned.
  bool savegroups(std::vector<tVDUserGroup>& edited);
  bool saveUsers(std::vector<tVDUser>& edited);

  int32_t fmdcount = 0;
  std::array<int32_t, RigthBlock.size()> fmdfunc{};

 private:
  // Index of the first user matching name and password, -1 when none. A
  // matching clear-text password is rewritten as a hash (errors logged).
  // An unknown name costs one hash all the same (no enumeration by timing).
  int32_t matchUser(std::string_view name, std::string_view pass, std::shared_ptr<const tUserSnapshot>& snap);
  void publish(std::shared_ptr<const tUserSnapshot> snap);
  // Tells the subscribers what changed from `before` to the published snapshot.
  void announce(const tUserSnapshot& before, const tUserSnapshot& after);
  void upgradePassword(int32_t fid, std::string_view pass);
  // Stores the HA1 values of a login's clear password when they differ.
  void refreshDigest(int32_t fid, std::string_view name, std::string_view pass);

  tClientDb& fdb;
  int fiterations;
  std::string fdummyHash;  // checked when no stored hash was
  std::atomic<uint64_t> fhashChecks{0};
  mutable std::mutex fsnapLock;  // guards fsnap (the pointer only)
  std::shared_ptr<const tUserSnapshot> fsnap;
  std::mutex fwriteLock;     // serialises writers of the snapshot
  int32_t fcurUserId = -1;   // fid of the console's user
  int32_t fcurGroupId = -1;  // fid of its group
  std::mutex fsubLock;       // guards fsubs and is held while they run
  std::map<int32_t, tRightsListener> fsubs;
  int32_t fnextSub = 1;
};
