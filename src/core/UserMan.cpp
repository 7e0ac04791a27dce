#include "core/UserMan.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "core/AppBase.h"
#include "core/DbRows.h"
#include "core/Digest.h"
#include "core/Gbk.h"

// --- password hashing ---------------------------------------------------------

namespace {

constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;
constexpr int kMaxIterations = 10'000'000;  // bound for values read from the file
constexpr size_t kLegacyPassLen = 20;       // the clear-text field of the original

std::string toHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = d[p[i] >> 4];
    s[2 * i + 1] = d[p[i] & 15];
  }
  return s;
}

bool fromHex(std::string_view s, std::vector<uint8_t>& out) {
  if (s.size() % 2) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    const int h = nib(s[i]), l = nib(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<uint8_t>(h << 4 | l));
  }
  return true;
}

bool pbkdf2(std::string_view pass, const uint8_t* salt, size_t saltLen, int iterations, uint8_t* out) {
  return PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt, static_cast<int>(saltLen), iterations,
                           EVP_sha256(), static_cast<int>(kHashLen), out) == 1;
}

}  // namespace

std::string hashPassword(std::string_view pass, int iterations) {
  uint8_t salt[kSaltLen];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random source for a password salt");
  uint8_t h[kHashLen];
  if (!pbkdf2(pass, salt, sizeof salt, iterations, h)) throw std::runtime_error("PBKDF2 failed");
  std::string s(kPasswordHashPrefix);
  s += std::to_string(iterations);
  s += '$';
  s += toHex(salt, sizeof salt);
  s += '$';
  s += toHex(h, sizeof h);
  return s;
}

bool isPasswordHash(std::string_view stored) {
  return stored.substr(0, kPasswordHashPrefix.size()) == kPasswordHashPrefix;
}

bool verifyPassword(std::string_view stored, std::string_view pass) {
  if (!isPasswordHash(stored)) {
    // Clear text as the original program stored it (a 20-byte field).
    const std::string_view legacy =
        stored.substr(0, std::min(stored.size(), stored.find('\0'))).substr(0, kLegacyPassLen);
    return legacy == pass;
  }
  std::string_view rest = stored.substr(kPasswordHashPrefix.size());
  const size_t d1 = rest.find('$');
  if (d1 == std::string_view::npos) return false;
  int iterations = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + d1, iterations);
  if (ec != std::errc() || ptr != rest.data() + d1 || iterations < 1 || iterations > kMaxIterations) return false;
  rest = rest.substr(d1 + 1);
  const size_t d2 = rest.find('$');
  if (d2 == std::string_view::npos) return false;
  std::vector<uint8_t> salt, want;
  if (!fromHex(rest.substr(0, d2), salt) || salt.empty() || salt.size() > 64) return false;
  if (!fromHex(rest.substr(d2 + 1), want) || want.size() != kHashLen) return false;
  uint8_t got[kHashLen];
  if (!pbkdf2(pass, salt.data(), salt.size(), iterations, got)) return false;
  return CRYPTO_memcmp(got, want.data(), kHashLen) == 0;
}

// --- user manager --------------------------------------------------------------

namespace {

template <size_t N>
bool sameField(const char (&a)[N], const char (&b)[N]) {
  return fieldText(a) == fieldText(b);
}

int32_t groupIndexOf(const tUserSnapshot& s, int32_t fid) {
  for (size_t i = 0; i < s.groups.size(); ++i)
    if (s.groups[i].fid == fid) return static_cast<int32_t>(i);
  return -1;
}

int32_t userIndexOf(const tUserSnapshot& s, int32_t fid) {
  for (size_t i = 0; i < s.users.size(); ++i)
    if (s.users[i].rec.fid == fid) return static_cast<int32_t>(i);
  return -1;
}

}  // namespace

tRightsChange rightsChanges(const tUserSnapshot& before, const tUserSnapshot& after) {
  auto rightsOf = [](const tUserSnapshot& s, int32_t groupFid) -> const char* {
    const int32_t g = groupIndexOf(s, groupFid);
    return g < 0 ? nullptr : s.groups[static_cast<size_t>(g)].fright;
  };
  tRightsChange c;
  for (const auto& u : before.users) {
    const int32_t i = userIndexOf(after, u.rec.fid);
    bool changed = i < 0;
    if (!changed) {
      const tVDUser& v = after.users[static_cast<size_t>(i)].rec;
      const char* a = rightsOf(before, u.rec.fGroupID);
      const char* b = rightsOf(after, v.fGroupID);
      changed = v.fGroupID != u.rec.fGroupID || !sameField(u.rec.fname, v.fname) || (a == nullptr) != (b == nullptr) ||
                (a && !std::equal(a, a + cnRightsLen, b));
    }
    if (changed) c.users.push_back({u.rec.fid, fieldText(u.rec.fname)});
  }
  return c;
}

tuser::tuser(tClientDb& db, std::string_view defaultPassword, int hashIterations)
    : fdb(db), fiterations(hashIterations), fdummyHash(hashPassword("", hashIterations)) {
  auto snap = std::make_shared<tUserSnapshot>();
  snap->groups = fdb.users().getgroup();
  if (snap->groups.empty()) {
    tVDUserGroup g{};
    setFieldText(g.fname, "Admin");
    setFieldText(g.fNote, utf8ToGbk("系统管理员,拥有最高权限。"));
    std::fill(std::begin(g.fright), std::end(g.fright), '1');
    fdb.users().insertgroup(g);
    snap->groups.push_back(g);
  }
  snap->users = fdb.users().getuser();
  if (snap->users.empty()) {
    tDbUser u{};
    setFieldText(u.rec.fname, kDefaultUserName);
    setFieldText(u.rec.fNote, utf8ToGbk("系统默认用户,拥有最高权限。"));
    u.rec.fGroupID = snap->groups.front().fid;
    // Clients send passwords in 20-byte fields: a longer one could never log in.
    u.fpassStored = hashPassword(gbkTruncate(defaultPassword, 20), fiterations);
    u.digest = makeUserDigest(kDefaultUserName, gbkTruncate(defaultPassword, 20));
    fdb.users().insertuser(u.rec, u.fpassStored);
    fdb.users().updateuserdigest(u.rec.fid, u.digest);
    snap->users.push_back(std::move(u));
  }
  for (const auto& u : snap->users) {
    if (fieldText(u.rec.fname) == kDefaultUserName && verifyPassword(u.fpassStored, "")) {
      logWarn(
          "警告：默认用户888888的密码为空。空密码只接受本机（loopback）登录，"
          "除非Dozivo.ini的[Dozivo]节设置了AllowEmptyPasswordRemote=1。请在操作台的用户管理中为它设置密码；"
          "新建数据库时也可用DefaultPassword指定它的初始密码。",
          true);
      break;
    }
  }
  fsnap = std::move(snap);
}

std::shared_ptr<const tUserSnapshot> tuser::snapshot() const {
  std::lock_guard lk(fsnapLock);
  return fsnap;
}

void tuser::publish(std::shared_ptr<const tUserSnapshot> snap) {
  std::lock_guard lk(fsnapLock);
  fsnap = std::move(snap);
}

void tuser::upgradePassword(int32_t fid, std::string_view pass) {
  std::lock_guard wl(fwriteLock);
  const auto cur = snapshot();
  const int32_t i = userIndexOf(*cur, fid);
  // Another writer may have changed the row meanwhile: only a still
  // clear-text entry is rewritten.
  if (i < 0 || isPasswordHash(cur->users[static_cast<size_t>(i)].fpassStored)) return;
  std::string h;
  const bool ok = dbTry("password upgrade", [&] {
    h = hashPassword(pass, fiterations);
    fdb.users().updateuserpass(fid, h);
  });
  if (!ok) return;
  auto next = std::make_shared<tUserSnapshot>(*cur);
  next->users[static_cast<size_t>(i)].fpassStored = std::move(h);
  publish(std::move(next));
}

tUserDigest makeUserDigest(std::string_view nameGbk, std::string_view passGbk) {
  const std::string name = gbkToUtf8(nameGbk);
  std::string pass = gbkToUtf8(passGbk);
  tUserDigest d{std::string(kDigestRealm), digestHa1(tDigestAlgo::Md5, name, kDigestRealm, pass),
                digestHa1(tDigestAlgo::Sha256, name, kDigestRealm, pass)};
  std::fill(pass.begin(), pass.end(), '\0');
  return d;
}

void tuser::refreshDigest(int32_t fid, std::string_view name, std::string_view pass) {
  tUserDigest d = makeUserDigest(name, pass);
  {
    const auto cur = snapshot();
    const int32_t i = userIndexOf(*cur, fid);
    if (i < 0 || cur->users[static_cast<size_t>(i)].digest == d) return;
  }
  std::lock_guard wl(fwriteLock);
  const auto cur = snapshot();
  const int32_t i = userIndexOf(*cur, fid);
  // Another writer may have renamed the user or set a new password meanwhile.
  if (i < 0 || fieldText(cur->users[static_cast<size_t>(i)].rec.fname) != name ||
      !verifyPassword(cur->users[static_cast<size_t>(i)].fpassStored, pass))
    return;
  if (!dbTry("digest update", [&] { fdb.users().updateuserdigest(fid, d); })) return;
  auto next = std::make_shared<tUserSnapshot>(*cur);
  next->users[static_cast<size_t>(i)].digest = std::move(d);
  publish(std::move(next));
}

std::optional<tDigestUser> tuser::digestUser(std::string_view nameUtf8) const {
  const auto snap = snapshot();
  for (const auto& u : snap->users) {
    if (gbkToUtf8(fieldText(u.rec.fname)) != nameUtf8) continue;
    tDigestUser d;
    d.id = u.rec.fid;
    d.name = fieldText(u.rec.fname);
    if (u.digest.realm == kDigestRealm) d.digest = u.digest;
    const int32_t gi = groupIndexOf(*snap, u.rec.fGroupID);
    if (gi >= 0) d.rights.assign(snap->groups[static_cast<size_t>(gi)].fright, cnRightsLen);
    d.emptyPassword =
        !d.digest.empty() && digestEqual(d.digest.md5, digestHa1(tDigestAlgo::Md5, nameUtf8, kDigestRealm, ""));
    return d;
  }
  return std::nullopt;
}

int32_t tuser::matchUser(std::string_view name, std::string_view pass, std::shared_ptr<const tUserSnapshot>& snap) {
  snap = snapshot();
  bool hashed = false;
  for (size_t i = 0; i < snap->users.size(); ++i) {
    const auto& u = snap->users[i];
    if (fieldText(u.rec.fname) != name) continue;
    if (isPasswordHash(u.fpassStored)) {
      hashed = true;
      ++fhashChecks;
    }
    if (!verifyPassword(u.fpassStored, pass)) continue;
    if (!isPasswordHash(u.fpassStored)) upgradePassword(u.rec.fid, pass);
    refreshDigest(u.rec.fid, name, pass);
    return static_cast<int32_t>(i);
  }
  if (!hashed) {
    ++fhashChecks;
    (void)verifyPassword(fdummyHash, pass);
  }
  return -1;
}

int32_t tuser::RemoteLogin(std::string_view name, std::string_view pass) {
  char rights[cnRightsLen];
  return RemoteLogin(name, pass, rights);
}

int32_t tuser::RemoteLogin(std::string_view name, std::string_view pass, char (&rights)[cnRightsLen], int32_t* userId) {
  std::fill(std::begin(rights), std::end(rights), '\0');
  try {
    std::shared_ptr<const tUserSnapshot> snap;
    const int32_t ui = matchUser(name, pass, snap);
    if (ui < 0) return -1;
    const int32_t gi = groupIndexOf(*snap, snap->users[static_cast<size_t>(ui)].rec.fGroupID);
    if (gi < 0) return -1;
    const auto& g = snap->groups[static_cast<size_t>(gi)].fright;
    std::copy(std::begin(g), std::end(g), std::begin(rights));
    if (userId) *userId = snap->users[static_cast<size_t>(ui)].rec.fid;
    return gi;
  } catch (const std::exception& e) {
    dbLogError("RemoteLogin", e.what());
    return -1;
  }
}

std::string rightLogName(int block, int right) {
  std::string num = "right " + std::to_string(block) + "." + std::to_string(right);
  if (block < 0 || size_t(block) >= RigthBlock.size() || right < 0) return num;
  std::string_view names = RigthBlock[size_t(block)].rights;
  for (int i = 0; i < right && !names.empty(); ++i) {
    const size_t comma = names.find(',');
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
  }
  if (names.empty()) return num;
  return std::string(RigthBlock[size_t(block)].name) + "/" + std::string(names.substr(0, names.find(','))) + " (" +
         num + ")";
}

std::optional<std::string> rightsOfName(const tUserSnapshot& snap, std::string_view name) {
  for (const auto& u : snap.users)
    if (fieldText(u.rec.fname) == name) {
      for (const auto& g : snap.groups)
        if (g.fid == u.rec.fGroupID) return std::string(g.fright, sizeof g.fright);
      return std::nullopt;
    }
  return std::nullopt;
}

int32_t tuser::userRights(int32_t userId, char (&rights)[cnRightsLen]) const {
  std::fill(std::begin(rights), std::end(rights), '\0');
  const auto snap = snapshot();
  const int32_t ui = userIndexOf(*snap, userId);
  if (ui < 0) return -1;
  const int32_t gi = groupIndexOf(*snap, snap->users[static_cast<size_t>(ui)].rec.fGroupID);
  if (gi < 0) return -1;
  const auto& g = snap->groups[static_cast<size_t>(gi)].fright;
  std::copy(std::begin(g), std::end(g), std::begin(rights));
  return gi;
}

int32_t tuser::subscribeRights(tRightsListener fn) {
  std::lock_guard g(fsubLock);
  const int32_t id = fnextSub++;
  fsubs.emplace(id, std::move(fn));
  return id;
}

void tuser::unsubscribeRights(int32_t id) {
  std::lock_guard g(fsubLock);
  fsubs.erase(id);
}

void tuser::announce(const tUserSnapshot& before, const tUserSnapshot& after) {
  const tRightsChange c = rightsChanges(before, after);
  if (c.users.empty()) return;
  std::lock_guard g(fsubLock);
  for (auto& [id, fn] : fsubs) fn(c);
}

bool tuser::getright(char (&buf)[cnRightsLen], int32_t groupIndex) const {
  const auto snap = snapshot();
  if (groupIndex < 0 || static_cast<size_t>(groupIndex) >= snap->groups.size()) {
    std::fill(std::begin(buf), std::end(buf), '\0');
    return false;
  }
  std::copy(std::begin(snap->groups[static_cast<size_t>(groupIndex)].fright),
            std::end(snap->groups[static_cast<size_t>(groupIndex)].fright), std::begin(buf));
  return true;
}

bool tuser::localLogin(std::string_view name, std::string_view pass) {
  std::shared_ptr<const tUserSnapshot> snap;
  const int32_t ui = matchUser(name, pass, snap);
  if (ui < 0) return false;
  const auto& u = snap->users[static_cast<size_t>(ui)].rec;
  fcurUserId = u.fid;
  const int32_t gi = groupIndexOf(*snap, u.fGroupID);
  fcurGroupId = gi < 0 ? -1 : u.fGroupID;
  return true;
}

void tuser::localLogout() {
  fcurUserId = -1;
  fcurGroupId = -1;
}

int32_t tuser::fcuruser() const {
  return fcurUserId < 0 ? -1 : userIndexOf(*snapshot(), fcurUserId);
}
int32_t tuser::fcurGroup() const {
  return fcurGroupId < 0 ? -1 : groupIndexOf(*snapshot(), fcurGroupId);
}

bool tuser::checklocalright(int block, int right) const {
  if (fcurUserId < 0 || fcurGroupId < 0) return false;
  if (block < 0 || right < 0 || right >= cnMaxFunc) return false;
  const int p = block * cnMaxFunc + right;
  if (p >= cnRightsLen) return false;
  const auto snap = snapshot();
  const int32_t gi = groupIndexOf(*snap, fcurGroupId);
  if (gi < 0) return false;
  return snap->groups[static_cast<size_t>(gi)].fright[p] == '1';
}

tVDUser tuser::getcuruser() const {
  const auto snap = snapshot();
  const int32_t ui = fcurUserId < 0 ? -1 : userIndexOf(*snap, fcurUserId);
  return ui < 0 ? tVDUser{} : snap->users[static_cast<size_t>(ui)].rec;
}

void tuser::getuserdata(std::vector<tVDUserGroup>& groups, std::vector<tVDUser>& users) const {
  const auto snap = snapshot();
  groups = snap->groups;
  users.clear();
  for (const auto& u : snap->users) users.push_back(u.rec);
}

std::vector<tRightTreeBlock> tuser::initvw() {
  std::vector<tRightTreeBlock> tree;
  for (size_t b = 0; b < RigthBlock.size(); ++b) {
    tRightTreeBlock blk{RigthBlock[b].name, SplitString(RigthBlock[b].rights, ",")};
    fmdfunc[b] = static_cast<int32_t>(blk.rights.size());
    tree.push_back(std::move(blk));
  }
  fmdcount = static_cast<int32_t>(tree.size());
  return tree;
}

bool tuser::savegroups(std::vector<tVDUserGroup>& edited) {
  std::unique_lock wl(fwriteLock);
  const auto cur = snapshot();
  auto next = std::make_shared<tUserSnapshot>(*cur);
  auto work = edited;
  std::vector<int32_t> removed;
  const bool ok = dbTry("savegroups", [&] {
    tDbTransaction tr(fdb.conn());
    for (auto& g : work) {
      if (g.fstate == -2) {
        if (g.fid >= 0) {
          fdb.users().deletegroup(g.fid);
          removed.push_back(g.fid);
        }
      } else if (g.fid == -1) {
        g.fstate = 0;
        fdb.users().insertgroup(g);
        next->groups.push_back(g);
      } else {
        const int32_t i = groupIndexOf(*next, g.fid);
        if (i < 0) continue;
        auto& have = next->groups[static_cast<size_t>(i)];
        if (!sameField(have.fname, g.fname) || !sameField(have.fNote, g.fNote) || !sameField(have.fright, g.fright)) {
          fdb.users().updategroup(g);
          have = g;
          have.fstate = 0;
        }
      }
    }
    tr.Commite();
  });
  if (!ok) return false;
  std::erase_if(next->groups, [&](const tVDUserGroup& g) {
    return std::find(removed.begin(), removed.end(), g.fid) != removed.end();
  });
  const std::shared_ptr<const tUserSnapshot> after = next;
  publish(std::move(next));
  edited = std::move(work);
  wl.unlock();
  announce(*cur, *after);
  return true;
}

bool tuser::saveUsers(std::vector<tVDUser>& edited) {
  std::unique_lock wl(fwriteLock);
  const auto cur = snapshot();
  auto next = std::make_shared<tUserSnapshot>(*cur);
  auto work = edited;
  std::vector<int32_t> removed;
  const bool ok = dbTry("saveUsers", [&] {
    tDbTransaction tr(fdb.conn());
    for (auto& u : work) {
      const std::string newPass = fieldText(u.fpass);
      std::fill(std::begin(u.fpass), std::end(u.fpass), '\0');
      if (u.fstate == -2) {
        if (u.fid >= 0) {
          fdb.users().deleteuser(u.fid);
          removed.push_back(u.fid);
        }
      } else if (u.fid == -1) {
        u.fstate = 0;
        tDbUser row{u, hashPassword(newPass, fiterations), makeUserDigest(fieldText(u.fname), newPass)};
        fdb.users().insertuser(row.rec, row.fpassStored);
        fdb.users().updateuserdigest(row.rec.fid, row.digest);
        u.fid = row.rec.fid;
        next->users.push_back(std::move(row));
      } else {
        const int32_t i = userIndexOf(*next, u.fid);
        if (i < 0) continue;
        auto& have = next->users[static_cast<size_t>(i)];
        // The note counts too: a note-only edit is stored.
        if (sameField(have.rec.fname, u.fname) && sameField(have.rec.fNote, u.fNote) &&
            have.rec.fGroupID == u.fGroupID && newPass.empty())
          continue;
        std::string stored = newPass.empty() ? have.fpassStored : hashPassword(newPass, fiterations);
        fdb.users().updateuser(u, stored);
        // HA1 covers the name: a rename without the password drops it.
        tUserDigest digest = !newPass.empty()                     ? makeUserDigest(fieldText(u.fname), newPass)
                             : sameField(have.rec.fname, u.fname) ? have.digest
                                                                  : tUserDigest{};
        if (!(digest == have.digest)) fdb.users().updateuserdigest(u.fid, digest);
        have.digest = std::move(digest);
        have.rec = u;
        have.rec.fstate = 0;
        have.fpassStored = std::move(stored);
      }
    }
    tr.Commite();
  });
  if (!ok) return false;
  std::erase_if(next->users, [&](const tDbUser& x) {
    return std::find(removed.begin(), removed.end(), x.rec.fid) != removed.end();
  });
  const std::shared_ptr<const tUserSnapshot> after = next;
  publish(std::move(next));
  edited = std::move(work);
  wl.unlock();
  announce(*cur, *after);
  return true;
}
