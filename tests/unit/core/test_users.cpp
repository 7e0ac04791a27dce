/*
 * Tests tuser, the user and group manager over a tClientDb file, together with the password-hash
 * helpers and the HA1 digest columns. Each fixture opens the same file twice: through tClientDb
 * for the manager, and through tRawDb, which reads and writes rows directly to check what is
 * stored or to plant older rows. Edits go in as vectors of tVDUser or tVDUserGroup, where fid -1
 * marks a new entry and fstate -2 a deletion. A save the database refuses returns false and
 * changes nothing. Readers take snapshots, and subscribers learn which user keys a save affected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/Digest.h"
#include "core/Gbk.h"
#include "core/UserMan.h"
#include "support/RawDb.h"

namespace {

// A low count keeps each hash fast; verifyPassword checks these hashes without being told the
// count.
constexpr int kFastHash = 1000;  // iterations in tests; the server uses kPbkdf2Iterations

struct UserFixture : testing::Test {
  dztest::DbDir dir;
  tClientDb db{dir.file(), "1.1.1.1"};
  dztest::tRawDb raw{dir.file()};

  // defaultPassword becomes 888888's initial password on a fresh file, and an empty one makes the
  // manager warn on stderr.
  std::unique_ptr<tuser> make(std::string_view defaultPassword = "") {
    return std::make_unique<tuser>(db, defaultPassword, kFastHash);
  }
};

// fid -1 marks an entry not yet stored; saveUsers fills in the row id.
tVDUser newUser(const char* name, const char* pass, int32_t group) {
  tVDUser u{};
  u.fid = -1;
  setFieldText(u.fname, name);
  setFieldText(u.fpass, pass);
  u.fGroupID = group;
  return u;
}

// Sets all 256 right characters to one value; tests then set single rights by index
// block*20+right.
tVDUserGroup newGroup(const char* name, char right) {
  tVDUserGroup g{};
  g.fid = -1;
  setFieldText(g.fname, name);
  std::fill(std::begin(g.fright), std::end(g.fright), right);
  return g;
}

}  // namespace

TEST(PasswordHash, HashesVerifyAndRejectMalformedValues) {
  const std::string h = hashPassword("s3cret", kFastHash);
  EXPECT_TRUE(isPasswordHash(h));
  // Each call salts anew, so hashing one password twice gives different strings that both verify.
  EXPECT_NE(h, hashPassword("s3cret", kFastHash));  // salted
  EXPECT_TRUE(verifyPassword(h, "s3cret"));
  EXPECT_FALSE(verifyPassword(h, "s3cre"));
  EXPECT_FALSE(verifyPassword(h, ""));
  EXPECT_TRUE(verifyPassword(hashPassword("", kFastHash), ""));
  // Clear text of the original program: exact, case-sensitive.
  EXPECT_TRUE(verifyPassword("abc", "abc"));
  EXPECT_FALSE(verifyPassword("abc", "ABC"));
  EXPECT_TRUE(verifyPassword("", ""));
  // Malformed values fail even for the empty password: the bare prefix, a count of 0, a count of
  // 99999999999, a non-hex field, and a real hash missing its last two characters.
  for (const std::string& bad :
       {std::string(kPasswordHashPrefix), std::string(kPasswordHashPrefix) + "0$00$00",
        std::string(kPasswordHashPrefix) + "99999999999$00$00",
        std::string(kPasswordHashPrefix) + "10$zz$" + std::string(64, '0'), h.substr(0, h.size() - 2)})
    EXPECT_FALSE(verifyPassword(bad, "")) << bad;
}

TEST_F(UserFixture, FreshDatabaseGetsTheDefaultGroupAndUser) {
  testing::internal::CaptureStderr();
  auto um = make();
  const std::string log = testing::internal::GetCapturedStderr();
  // With no default password, the warning names the user 888888 and the DefaultPassword setting.
  EXPECT_NE(log.find("888888"), std::string::npos);
  EXPECT_NE(log.find("DefaultPassword"), std::string::npos);

  std::vector<tVDUserGroup> groups;
  std::vector<tVDUser> users;
  um->getuserdata(groups, users);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(fieldText(groups[0].fname), "Admin");
  EXPECT_EQ(fieldText(groups[0].fNote), utf8ToGbk("系统管理员,拥有最高权限。"));
  EXPECT_EQ(std::string(groups[0].fright, 256), std::string(256, '1'));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(fieldText(users[0].fname), "888888");
  EXPECT_EQ(fieldText(users[0].fNote), utf8ToGbk("系统默认用户,拥有最高权限。"));
  EXPECT_EQ(users[0].fGroupID, groups[0].fid);
  // The hash stays in the file, as the raw read below shows; only the copy handed out is blank.
  EXPECT_EQ(fieldText(users[0].fpass), "");  // never handed out

  EXPECT_TRUE(isPasswordHash(raw.one("select fpass from VDUser")));
  EXPECT_EQ(um->RemoteLogin("888888", ""), 0);
  EXPECT_EQ(um->RemoteLogin("888888", "x"), -1);
  // Console rights follow the user logged in at the console, and before localLogin there is none.
  EXPECT_FALSE(um->checklocalright(rgbUser, rbuserUser));  // nobody logged in at the console
  EXPECT_TRUE(um->localLogin("888888", ""));
  EXPECT_TRUE(um->checklocalright(rgbUser, rbuserUser));
  EXPECT_EQ(fieldText(um->getcuruser().fname), "888888");

  // A second start creates nothing new and warns again.
  testing::internal::CaptureStderr();
  auto again = make("ignored");
  // The warning follows the stored empty password, not the argument: "ignored" is not applied to
  // an existing user.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("888888"), std::string::npos);
  EXPECT_EQ(raw.count("VDUser"), 1);
  EXPECT_EQ(raw.count("VDUserGroup"), 1);
}

TEST_F(UserFixture, DefaultPasswordSettingIsTheInitialPassword) {
  testing::internal::CaptureStderr();
  auto um = make("Pa55word");
  // A non-empty default password suppresses the warning, replaces the empty password, and reaches
  // the file only as a hash.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("888888"), std::string::npos);
  EXPECT_EQ(um->RemoteLogin("888888", ""), -1);
  EXPECT_EQ(um->RemoteLogin("888888", "Pa55word"), 0);
  EXPECT_EQ(raw.one("select fpass from VDUser").find("Pa55word"), std::string::npos);
}

TEST_F(UserFixture, LoginsCompareExactlyAndFollowTheGroup) {
  auto um = make("pw");
  std::vector<tVDUserGroup> groups = {newGroup("ops", '0')};
  ASSERT_TRUE(um->savegroups(groups));
  // savegroups writes the new row id back into the caller's entry, so ops can serve as an
  // fGroupID.
  const int32_t ops = groups[0].fid;
  EXPECT_GT(ops, 0);
  std::vector<tVDUser> users = {newUser("Admin", "one", ops), newUser("admin", "two", 1)};
  ASSERT_TRUE(um->saveUsers(users));
  EXPECT_GT(users[0].fid, 0);
  EXPECT_EQ(fieldText(users[0].fpass), "");  // cleared after storing

  // The result is the group's index in snapshot order, with Admin at 0, not its fid.
  EXPECT_EQ(um->RemoteLogin("Admin", "one"), 1);  // group index of "ops"
  EXPECT_EQ(um->RemoteLogin("admin", "two"), 0);
  EXPECT_EQ(um->RemoteLogin("Admin", "two"), -1);
  // Names match case-sensitively.
  EXPECT_EQ(um->RemoteLogin("ADMIN", "one"), -1);

  char right[256];
  EXPECT_TRUE(um->getright(right, 1));
  EXPECT_EQ(std::string(right, 256), std::string(256, '0'));
  // Only two groups exist, so index 7 fails and the buffer's first byte is cleared.
  EXPECT_FALSE(um->getright(right, 7));
  EXPECT_EQ(right[0], '\0');

  // A failed console login keeps the current user.
  ASSERT_TRUE(um->localLogin("admin", "two"));
  EXPECT_FALSE(um->localLogin("Admin", "wrong"));
  EXPECT_EQ(fieldText(um->getcuruser().fname), "admin");
  EXPECT_EQ(um->fcurGroup(), 0);

  // The user's group deleted: no remote login any more.
  groups[0].fstate = -2;
  // The group's row goes even though a user still refers to it, and that user can no longer log in
  // remotely.
  ASSERT_TRUE(um->savegroups(groups));
  EXPECT_EQ(um->RemoteLogin("Admin", "one"), -1);
  EXPECT_EQ(raw.one("select count(*) from VDUserGroup where fname='ops'"), "0");
}

TEST_F(UserFixture, RightsCharacterBlockTimesTwentyPlusRight) {
  auto um = make("pw");
  auto g = newGroup("only-users", '0');
  // 101 = 5*20+1; with only this character set, the passing checklocalright(rgbUser, rbuserUser)
  // shows that the pair addresses it.
  g.fright[5 * 20 + 1] = '1';  // user management: users
  std::vector<tVDUserGroup> groups = {g};
  ASSERT_TRUE(um->savegroups(groups));
  std::vector<tVDUser> users = {newUser("op", "pw", groups[0].fid)};
  ASSERT_TRUE(um->saveUsers(users));
  ASSERT_TRUE(um->localLogin("op", "pw"));
  EXPECT_TRUE(um->checklocalright(rgbUser, rbuserUser));
  EXPECT_FALSE(um->checklocalright(rgbUser, rbuserGroup));
  EXPECT_FALSE(um->checklocalright(rbgSys, rbsysSet));
  // Right 21 lies beyond a block of 20. Blocks -1 and 20 lie outside the 256 characters (20*20 =
  // 400).
  EXPECT_FALSE(um->checklocalright(rgbUser, 21));  // outside the block
  EXPECT_FALSE(um->checklocalright(-1, 0));
  EXPECT_FALSE(um->checklocalright(20, 0));

  // initvw describes the rights tree: six blocks, with block 5's entry 1 labelled as user
  // management.
  const auto tree = um->initvw();
  ASSERT_EQ(tree.size(), 6u);
  EXPECT_EQ(um->fmdcount, 6);
  EXPECT_EQ(um->fmdfunc[1], 12);
  EXPECT_EQ(tree[5].rights.at(1), "用户管理");
}

TEST_F(UserFixture, DeletesAndTheNeverStoredEntry) {
  auto um = make("pw");
  std::vector<tVDUser> users = {newUser("a", "1", 1), newUser("b", "2", 1)};
  ASSERT_TRUE(um->saveUsers(users));
  ASSERT_EQ(raw.count("VDUser"), 3);

  // Deleted in the dialog before it was ever saved (fid -1): row 1 ("888888") stays.
  std::vector<tVDUser> edit = {newUser("ghost", "", 1)};
  // A never-stored entry marked deleted has no row, and the count and 888888's login show that no
  // row was removed in its place.
  edit[0].fstate = -2;
  ASSERT_TRUE(um->saveUsers(edit));
  EXPECT_EQ(raw.count("VDUser"), 3);
  EXPECT_EQ(um->RemoteLogin("888888", "pw"), 0);

  users[0].fstate = -2;
  std::vector<tVDUser> del = {users[0]};
  // Deleting by fid removes the row and its login; getuserdata then lists 888888 and b.
  ASSERT_TRUE(um->saveUsers(del));
  EXPECT_EQ(raw.count("VDUser"), 2);
  EXPECT_EQ(um->RemoteLogin("a", "1"), -1);
  std::vector<tVDUserGroup> g;
  std::vector<tVDUser> u;
  um->getuserdata(g, u);
  EXPECT_EQ(u.size(), 2u);

  std::vector<tVDUserGroup> ghostGroup = {newGroup("ghost", '1')};
  ghostGroup[0].fstate = -2;
  // A group marked deleted before it was stored likewise leaves only Admin.
  ASSERT_TRUE(um->savegroups(ghostGroup));
  EXPECT_EQ(raw.count("VDUserGroup"), 1);
}

TEST_F(UserFixture, NoteOnlyEditIsSavedAndPasswordKeptUnlessGiven) {
  auto um = make("pw");
  std::vector<tVDUserGroup> groups;
  std::vector<tVDUser> users;
  um->getuserdata(groups, users);
  const std::string before = raw.one("select fpass from VDUser");
  setFieldText(users[0].fNote, "note's new");
  // users came from getuserdata with fpass blank, so this save rewrites the note, quote included,
  // and keeps the stored hash.
  ASSERT_TRUE(um->saveUsers(users));
  EXPECT_EQ(raw.one("select fNote from VDUser"), "note's new");
  EXPECT_EQ(raw.one("select fpass from VDUser"), before);
  EXPECT_EQ(um->RemoteLogin("888888", "pw"), 0);

  setFieldText(users[0].fpass, "newpw");
  ASSERT_TRUE(um->saveUsers(users));
  EXPECT_EQ(um->RemoteLogin("888888", "pw"), -1);
  EXPECT_EQ(um->RemoteLogin("888888", "newpw"), 0);

  // A fresh manager on the same file sees the saved state.
  auto again = make();
  // The new manager's empty default password is not applied, because users exist.
  EXPECT_EQ(again->RemoteLogin("888888", "newpw"), 0);
}

TEST_F(UserFixture, LegacyClearTextIsUpgradedOnFirstLogin) {
  raw.exec("insert into VDUserGroup(fname,fNote,fright) values('Admin','','" + std::string(256, '1') + "')");
  // Rows written past the manager hold clear-text passwords, one empty and one with a quote ('' in
  // SQL gives abc'd).
  raw.exec("insert into VDUser(fname,fpass,fNote,fGroupID) values('888888','','',1),('op','abc''d','',1)");
  testing::internal::CaptureStderr();
  auto um = make();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(raw.one("select fpass from VDUser where fname='op'"), "abc'd");
  EXPECT_EQ(um->RemoteLogin("op", "wrong"), -1);
  EXPECT_EQ(raw.one("select fpass from VDUser where fname='op'"), "abc'd");
  // A correct clear-text login replaces the stored value with a hash of the same password.
  EXPECT_EQ(um->RemoteLogin("op", "abc'd"), 0);
  const std::string stored = raw.one("select fpass from VDUser where fname='op'");
  EXPECT_TRUE(isPasswordHash(stored));
  EXPECT_EQ(um->RemoteLogin("op", "abc'd"), 0);                             // the hash works
  EXPECT_EQ(raw.one("select fpass from VDUser where fname='op'"), stored);  // and is not rewritten
  EXPECT_TRUE(um->localLogin("888888", ""));
  // localLogin upgrades in the same way, even for an empty password.
  EXPECT_TRUE(isPasswordHash(raw.one("select fpass from VDUser where fname='888888'")));
}

TEST_F(UserFixture, FailedSaveChangesNothing) {
  auto um = make("pw");
  raw.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON VDUser WHEN NEW.fname = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The trigger aborts only the insert of 'bad', in the same save as 'good', so the save must undo
  // 'good' as well.
  std::vector<tVDUser> users = {newUser("good", "1", 1), newUser("bad", "2", 1)};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(um->saveUsers(users));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
  EXPECT_EQ(users[0].fid, -1);  // the caller's entries are untouched
  // Only 888888 remains and good cannot log in, so neither the file nor the manager kept part of
  // the save.
  EXPECT_EQ(raw.count("VDUser"), 1);
  EXPECT_EQ(um->RemoteLogin("good", "1"), -1);
  EXPECT_FALSE(db.conn().IsCommite());
}

TEST_F(UserFixture, ReadersSeeWholeSnapshotsWhileTheOperatorSaves) {
  auto um = make("pw");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      char buf[256];
      while (!stop) {
        // Two readers take snapshots in a loop while the main thread adds and deletes a group 20
        // times.
        const auto snap = um->snapshot();
        for (size_t g = 0; g < snap->groups.size(); ++g) {
          if (!um->getright(buf, static_cast<int32_t>(g))) continue;  // may have shrunk meanwhile
          if (buf[0] != '0' && buf[0] != '1') ++bad;
        }
      }
    });
  }
  // Each round grows the groups to two and shrinks them back to one, so a reader can ask getright
  // for index 1 after it is gone.
  for (int round = 0; round < 20; ++round) {
    std::vector<tVDUserGroup> add = {newGroup(("g" + std::to_string(round)).c_str(), '0')};
    ASSERT_TRUE(um->savegroups(add));
    add[0].fstate = -2;
    ASSERT_TRUE(um->savegroups(add));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(um->snapshot()->groups.size(), 1u);
}

TEST_F(UserFixture, UnknownNamesCostAHashAndRightsComeWithTheirIndex) {
  auto um = make("pw");
  std::vector<tVDUserGroup> groups = {newGroup("ops", '0')};
  groups[0].fright[1 * 20 + 10] = '1';
  ASSERT_TRUE(um->savegroups(groups));
  std::vector<tVDUser> users = {newUser("op", "oppw", groups[0].fid)};
  ASSERT_TRUE(um->saveUsers(users));
  // Same work for a wrong password, an unknown name and a right login: the
  // answer's timing tells nothing about which names exist.
  for (auto [name, pass] : {std::pair{"op", "bad"}, {"nobody", "bad"}, {"", ""}, {"op", "oppw"}}) {
    // hashChecks counts password verifications. Each case, the empty name and the correct login
    // included, must add exactly one.
    const uint64_t before = um->hashChecks();
    um->RemoteLogin(name, pass);
    EXPECT_EQ(um->hashChecks() - before, 1u) << name;
  }
  // Index and rights from one snapshot.
  char right[256];
  // The buffer receives the rights of the group at the returned index: ops at 1, whose right 1.10
  // (1*20+10 = 30) is set and whose other rights are '0'.
  EXPECT_EQ(um->RemoteLogin("op", "oppw", right), 1);
  EXPECT_EQ(right[1 * 20 + 10], '1');
  EXPECT_EQ(right[0], '0');
  EXPECT_EQ(um->RemoteLogin("op", "nope", right), -1);
  // After a failed login the buffer holds '\0' where the earlier '1' was.
  EXPECT_EQ(right[1 * 20 + 10], '\0');
}

// Every save tells the subscribers which users it touched in a way that may
// change what they hold (by key, with the name they had), after the new
// rights are readable; saves that change no one's rights tell nothing.
TEST_F(UserFixture, SavesTellWhoseRightsChanged) {
  auto u = make("pw");
  // g1 and g2 hold every right and g3 holds none; a and b are in g1, c in g2, d in g3.
  std::vector<tVDUserGroup> gs = {newGroup("g1", '1'), newGroup("g2", '1'), newGroup("g3", '0')};
  ASSERT_TRUE(u->savegroups(gs));
  std::vector<tVDUser> us = {newUser("a", "pa", gs[0].fid), newUser("b", "pb", gs[0].fid),
                             newUser("c", "pc", gs[1].fid), newUser("d", "pd", gs[2].fid)};
  ASSERT_TRUE(u->saveUsers(us));
  const int32_t a = us[0].fid, b = us[1].fid, c = us[2].fid, d = us[3].fid;

  std::vector<std::vector<std::pair<int32_t, std::string>>> heard;
  std::vector<char> seen;  // right 1.10 of the first user told, as read in the callback ('x': none)
  // The callback runs once for each save that changes someone's rights. It receives the users'
  // keys and the names they had before the save. The returned id is what unsubscribeRights takes.
  const int32_t sub = u->subscribeRights([&](const tRightsChange& ch) {
    std::vector<std::pair<int32_t, std::string>> one;
    for (const auto& x : ch.users) one.emplace_back(x.id, x.name);
    heard.push_back(one);
    // The subscriber reads the new state at once.
    char r[cnRightsLen];
    // Index 30 is right 1.10. A negative result from userRights means the key holds no rights,
    // recorded as 'x'.
    seen.push_back(u->userRights(ch.users.front().id, r) < 0 ? 'x' : r[30]);
  });

  // Copies the group as the current snapshot holds it, so the save differs only by fn's change;
  // returns false when no group has that fid.
  auto groupEdit = [&](int32_t fid, auto fn) {
    auto snap = u->snapshot();
    for (const auto& g : snap->groups)
      if (g.fid == fid) {
        std::vector<tVDUserGroup> e{g};
        fn(e[0]);
        return u->savegroups(e);
      }
    return false;
  };
  // Users from getuserdata come with fpass blank, so the save keeps the password unless fn sets
  // one.
  auto userEdit = [&](int32_t fid, auto fn) {
    std::vector<tVDUserGroup> groups;
    std::vector<tVDUser> users;
    u->getuserdata(groups, users);
    for (auto& x : users)
      if (x.fid == fid) {
        std::vector<tVDUser> e{x};
        fn(e[0]);
        return u->saveUsers(e);
      }
    return false;
  };
  struct Case {
    const char* what;
    std::function<bool()> save;
    std::vector<std::pair<int32_t, std::string>> want;  // empty: nothing told
    char right = 0;                                     // what the callback read
  };
  // Cases run in order on shared state. The first clears right 30 in g1, so the renamed b reads
  // '0'. c moves from g2 to g3 before g3 is deleted, so that deletion tells only c, since d is
  // already gone.
  const std::vector<Case> cases = {
      {"a right removed from a group: its users",
       [&] { return groupEdit(gs[0].fid, [](auto& g) { g.fright[30] = '0'; }); },
       {{a, "a"}, {b, "b"}},
       '0'},
      {"only the group's note", [&] { return groupEdit(gs[0].fid, [](auto& g) { setFieldText(g.fNote, "n"); }); }, {}},
      {"a user moved to another group",
       [&] { return userEdit(c, [&](auto& x) { x.fGroupID = gs[2].fid; }); },
       {{c, "c"}},
       '0'},
      {"a user renamed", [&] { return userEdit(b, [](auto& x) { setFieldText(x.fname, "b2"); }); }, {{b, "b"}}, '0'},
      {"only a password", [&] { return userEdit(a, [](auto& x) { setFieldText(x.fpass, "new"); }); }, {}},
      {"a user deleted", [&] { return userEdit(d, [](auto& x) { x.fstate = -2; }); }, {{d, "d"}}, 'x'},
      {"a group deleted: its users",
       [&] { return groupEdit(gs[2].fid, [](auto& g) { g.fstate = -2; }); },
       {{c, "c"}},
       'x'},
  };
  // heard and seen are reset for each case. The value read in the callback must already show the
  // save's result.
  for (const auto& k : cases) {
    heard.clear();
    seen.clear();
    ASSERT_TRUE(k.save()) << k.what;
    if (k.want.empty()) {
      EXPECT_TRUE(heard.empty()) << k.what;
    } else {
      ASSERT_EQ(heard.size(), 1u) << k.what;
      EXPECT_EQ(heard[0], k.want) << k.what;
      EXPECT_EQ(seen[0], k.right) << k.what;
    }
  }

  // What each key holds now: a deleted user, or one whose group went, holds nothing.
  char r[cnRightsLen];
  // a keeps g1's cleared right; d was deleted and c's group g3 is gone, so both hold nothing.
  EXPECT_GE(u->userRights(a, r), 0);
  EXPECT_EQ(r[30], '0');
  EXPECT_EQ(u->userRights(d, r), -1);
  EXPECT_EQ(u->userRights(c, r), -1);
  int32_t key = -1;
  // The fourth argument returns the user's key: the renamed b2 still has b's key.
  EXPECT_GE(u->RemoteLogin("b2", "pb", r, &key), 0);
  EXPECT_EQ(key, b);

  // After unsubscribing, even an edit that changes rights reaches no callback.
  u->unsubscribeRights(sub);
  heard.clear();
  ASSERT_TRUE(groupEdit(gs[0].fid, [](auto& g) { g.fright[30] = '1'; }));
  EXPECT_TRUE(heard.empty());
}

// The rights a console session holds now: its user's group as the manager
// keeps it after every save; nothing once the user or its group is gone.
TEST_F(UserFixture, RightsOfANameFollowTheUsersGroup) {
  auto um = make("pw");
  // ops holds only right 7 and viewers holds every right.
  std::vector<tVDUserGroup> groups = {newGroup("ops", '0'), newGroup("viewers", '1')};
  groups[0].fright[7] = '1';
  ASSERT_TRUE(um->savegroups(groups));
  // orphan refers to group fid 9999, which no group has.
  std::vector<tVDUser> users = {newUser("op", "a", groups[0].fid), newUser("watch", "b", groups[1].fid),
                                newUser("orphan", "c", 9999)};
  ASSERT_TRUE(um->saveUsers(users));
  const std::string ops = [&] {
    std::string r(256, '0');
    r[7] = '1';
    return r;
  }();
  // rightsOfName gives the rights of a name's group in a snapshot. It gives nullopt for an unknown
  // name, a differently cased name, the empty name, or a user whose group is missing.
  struct tCase {
    const char* name;
    std::optional<std::string> rights;
  };
  for (const tCase& c : {tCase{"op", ops}, tCase{"watch", std::string(256, '1')}, tCase{"orphan", std::nullopt},
                         tCase{"nobody", std::nullopt}, tCase{"OP", std::nullopt}, tCase{"", std::nullopt}})
    EXPECT_EQ(rightsOfName(*um->snapshot(), c.name), c.rights) << c.name;

  // A user moved to another group takes that group's rights; a deleted
  // group leaves its users without any.
  std::vector<tVDUser> moved = {users[0]};
  // Moving op to viewers gives it viewers' rights; deleting viewers then leaves both watch and op
  // with none.
  moved[0].fGroupID = groups[1].fid;
  ASSERT_TRUE(um->saveUsers(moved));
  EXPECT_EQ(rightsOfName(*um->snapshot(), "op"), std::string(256, '1'));
  std::vector<tVDUserGroup> gone = {groups[1]};
  gone[0].fstate = -2;
  ASSERT_TRUE(um->savegroups(gone));
  EXPECT_EQ(rightsOfName(*um->snapshot(), "watch"), std::nullopt);
  EXPECT_EQ(rightsOfName(*um->snapshot(), "op"), std::nullopt);
}

// Digest (RTSP) credentials: HA1 values follow every password set and every
// login that sees the clear password; a rename or another realm drops them.
TEST_F(UserFixture, DigestCredentialsFollowPasswordsAndLogins) {
  // Rows without HA1 values, planted before the manager opens the file.
  raw.exec("insert into VDUserGroup(fname,fNote,fright) values('Admin','','" + std::string(256, '1') + "')");
  raw.exec("insert into VDUser(fname,fpass,fNote,fGroupID) values('888888','','',1),('op','abc','',1)");
  testing::internal::CaptureStderr();
  auto um = make();
  testing::internal::GetCapturedStderr();
  // HA1 uses the realm Dozivo in MD5 and SHA-256. stored() joins the realm and both columns with
  // '|', and want() builds the expected join.
  auto md5 = [](const char* user, const char* pass) { return digestHa1(tDigestAlgo::Md5, user, "Dozivo", pass); };
  auto sha = [](const char* user, const char* pass) { return digestHa1(tDigestAlgo::Sha256, user, "Dozivo", pass); };
  auto stored = [&](const char* user) {
    return raw.one(std::string("select fHa1Realm||'|'||fHa1Md5||'|'||fHa1Sha256 from VDUser where fname='") + user +
                   "'");
  };
  auto want = [&](const char* user, const char* pass) {
    return std::string("Dozivo|") + md5(user, pass) + "|" + sha(user, pass);
  };

  // A row from before: none until the user logs in once.
  ASSERT_TRUE(um->digestUser("op"));
  // No HA1 exists until a clear-text login succeeds, and a wrong password does not create one.
  EXPECT_TRUE(um->digestUser("op")->digest.empty());
  EXPECT_EQ(um->RemoteLogin("op", "wrong"), -1);
  EXPECT_TRUE(um->digestUser("op")->digest.empty());
  EXPECT_EQ(um->RemoteLogin("op", "abc"), 0);
  EXPECT_EQ(stored("op"), want("op", "abc"));
  // digestUser returns the HA1 pair, the group's rights and whether the password is empty; an
  // unknown name yields nothing.
  const auto op = um->digestUser("op");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->digest.md5, md5("op", "abc"));
  EXPECT_EQ(op->digest.sha256, sha("op", "abc"));
  EXPECT_EQ(op->rights, std::string(256, '1'));
  EXPECT_FALSE(op->emptyPassword);
  EXPECT_FALSE(um->digestUser("nobody"));
  // The console's login sees the clear password too; an empty one is marked.
  EXPECT_TRUE(um->localLogin("888888", ""));
  EXPECT_TRUE(um->digestUser("888888")->emptyPassword);

  // Password sets: a new user, a new password, a rename without and with one.
  std::vector<tVDUser> edit{newUser("neo", "red", 1)};
  // Saving a user with a password writes HA1 for that name and password.
  ASSERT_TRUE(um->saveUsers(edit));
  EXPECT_EQ(stored("neo"), want("neo", "red"));
  tVDUser neo = edit[0];
  setFieldText(neo.fpass, "blue");
  edit = {neo};
  ASSERT_TRUE(um->saveUsers(edit));
  EXPECT_EQ(stored("neo"), want("neo", "blue"));
  setFieldText(neo.fname, "trinity");
  setFieldText(neo.fpass, "");
  edit = {neo};
  // HA1 depends on the name, so a rename without a password leaves all three columns empty.
  ASSERT_TRUE(um->saveUsers(edit));
  EXPECT_EQ(stored("trinity"), "||");
  EXPECT_TRUE(um->digestUser("trinity")->digest.empty());
  setFieldText(neo.fpass, "blue");
  edit = {neo};
  ASSERT_TRUE(um->saveUsers(edit));
  EXPECT_EQ(stored("trinity"), want("trinity", "blue"));

  // HA1 of another realm counts as none; the next login replaces it.
  raw.exec("update VDUser set fHa1Realm='Old' where fname='op'");
  // With the realm changed to Old, a new manager treats op's HA1 as absent until the next login
  // rewrites it for Dozivo.
  auto um2 = make();
  EXPECT_TRUE(um2->digestUser("op")->digest.empty());
  EXPECT_EQ(um2->RemoteLogin("op", "abc"), 0);
  EXPECT_EQ(stored("op"), want("op", "abc"));
}

// A file of the original program gains the columns on open.
TEST(UserDigestSchema, OldFilesGainTheColumns) {
  dztest::DbDir dir;
  {
    // Builds a VDUser table without the HA1 columns, holding one row.
    dztest::tRawDb raw(dir.file());
    raw.exec(
        "CREATE TABLE VDUser ([Id] INTEGER PRIMARY KEY,[fname] VARCHAR (20),[fpass] VARCHAR (20),[fNote] VARCHAR "
        "(256),[fGroupID] INTEGER)");
    raw.exec("insert into VDUser(fname,fpass,fNote,fGroupID) values('op','abc','',1)");
  }
  tClientDb db{dir.file(), "1.1.1.1"};
  dztest::tRawDb raw(dir.file());
  // Opening through tClientDb added the columns; the existing row reads NULL in both, shown as '-'
  // by ifnull.
  EXPECT_EQ(raw.one("select fname||'|'||ifnull(fHa1Md5,'-')||ifnull(fHa1Sha256,'-') from VDUser"), "op|--");
}
