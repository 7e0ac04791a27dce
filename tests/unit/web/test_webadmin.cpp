// The administration pages' server side: the checks of what a page sends
// (map names, group and user edits, channel lists) and the handler against
// a real database and map directory.
#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <filesystem>

#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/Gbk.h"
#include "core/UserMan.h"
#include "core/VDHelpers.h"
#include "devices/CellStore.h"
#include "devices/NodeStore.h"
#include "support/Process.h"
#include "web/WebAdmin.h"

using namespace dozivo::web;
namespace fs = std::filesystem;
using dztest::readFile;
using dztest::TempDir;

// Each case pairs a UTF-8 name with whether mapNameError accepts it; the length bound is counted
// in GBK bytes, not UTF-8. 50 'a' pass and 51 fail; 25 copies of 长 (2 GBK bytes each, 3 in UTF-8)
// make 50 bytes and pass.
TEST(WebAdminChecks, MapNamesAreBareFileNames) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"一楼", true},
      {"floor 2.b", true},
      {std::string(50, 'a'), true},
      {[] {
         std::string s;
         for (int i = 0; i < 25; ++i) s += "长";
         return s;
       }(),
       true},  // 50 GBK bytes
      {[] {
         // 26 copies make 52 GBK bytes, two over the bound.
         std::string s;
         for (int i = 0; i < 26; ++i) s += "长";
         return s;
       }(),
       false},
      {std::string(51, 'a'), false},
      {"", false},
      {"../DozivoDb", false},
      {"..", false},
      {"a..b", false},
      {".hidden", false},
      {"a/b", false},
      {"a\\b", false},
      {"c:d", false},
      {"tab\there", false},
      {std::string("nul\0x", 5), false},
      {"del\x7f", false},
      {"\xff\xfe", false},                // not UTF-8
      {"emoji \xF0\x9F\x98\x80", false},  // no GBK form
  };
  for (const auto& c : cases) {
    std::string gbk;
    // An empty error means accepted; gbk receives the name's GBK form.
    EXPECT_EQ(mapNameError(c.name, &gbk).empty(), c.ok) << c.name;
    if (c.ok) {
      // The stored GBK converts back to the exact input, so acceptance never alters the name.
      EXPECT_EQ(gbkToUtf8(gbk), c.name);
    }
  }
}

namespace {
// Two groups and two users: group 1 "Admin" holds every right ('1' in each slot), group 2 "Ops"
// none. User 1 "888888" is in group 1 and user 2 "bob" in group 2. The cases below treat the id-1
// records as the first group and first user.
tUserSnapshot snapshot() {
  tUserSnapshot s;
  tVDUserGroup admin{}, ops{};
  admin.fid = 1;
  setFieldText(admin.fname, "Admin");
  std::fill(std::begin(admin.fright), std::end(admin.fright), '1');
  ops.fid = 2;
  setFieldText(ops.fname, "Ops");
  std::fill(std::begin(ops.fright), std::end(ops.fright), '0');
  s.groups = {admin, ops};
  tDbUser first{}, bob{};
  first.rec.fid = 1;
  setFieldText(first.rec.fname, "888888");
  first.rec.fGroupID = 1;
  bob.rec.fid = 2;
  setFieldText(bob.rec.fname, "bob");
  bob.rec.fGroupID = 2;
  s.users = {first, bob};
  return s;
}
using tForm = std::map<std::string, std::string>;
}  // namespace

// The rules shown: name up to 50 bytes, note up to 256, rights only '0'/'1' and at most 256 of
// them. Group 1 may be renamed but keeps its rights and cannot be deleted. An id must name an
// existing group ("1x" counts as missing), and op must be add, edit or del.
TEST(WebAdminChecks, GroupEdits) {
  const auto cur = snapshot();
  // Equal to group 1's current rights, so renaming it while sending these is accepted.
  const std::string all(256, '1');
  struct {
    tForm form;
    std::string err;  // "" accepted
  } cases[] = {
      {{{"op", "add"}, {"name", "Night"}, {"rights", "0101"}}, ""},
      {{{"op", "add"}, {"name", " "}}, "请输入用户组名称"},
      {{{"op", "add"}, {"name", std::string(51, 'g')}}, "用户组名称过长(最多50字节)。"},
      {{{"op", "add"}, {"name", "x"}, {"note", std::string(257, 'n')}}, "描述过长(最多256字节)。"},
      {{{"op", "add"}, {"name", "x"}, {"rights", "01x"}}, "权限数据不正确。"},
      {{{"op", "add"}, {"name", "x"}, {"rights", std::string(257, '0')}}, "权限数据不正确。"},
      {{{"op", "edit"}, {"id", "1"}, {"name", "Admin2"}, {"rights", all}}, ""},
      {{{"op", "edit"}, {"id", "1"}, {"name", "Admin"}, {"rights", std::string(256, '0')}},
       "第一个用户组的权限不能修改。"},
      {{{"op", "del"}, {"id", "1"}}, "第一个用户组不能删除。"},
      {{{"op", "del"}, {"id", "2"}}, ""},
      {{{"op", "edit"}, {"id", "9"}, {"name", "x"}}, "用户组不存在。"},
      {{{"op", "edit"}, {"id", "1x"}, {"name", "x"}}, "用户组不存在。"},
      {{{"op", "drop"}, {"id", "2"}}, "未知的操作。"},
  };
  for (const auto& c : cases) {
    tVDUserGroup g;
    // A fresh g per case; a failure message names the op and the name.
    EXPECT_EQ(groupEdit(c.form, cur, g), c.err)
        << c.form.at("op") << " " << (c.form.count("name") ? c.form.at("name") : "");
  }
  tVDUserGroup g;
  // An accepted add leaves fid at -1 and pads the rights with '0' to 256 characters: "0101" plus
  // 252 zeros.
  ASSERT_EQ(groupEdit({{"op", "add"}, {"name", "Night"}, {"rights", "0101"}}, cur, g), "");
  EXPECT_EQ(g.fid, -1);
  EXPECT_EQ(fieldText(g.fright), "0101" + std::string(252, '0'));
  // A delete comes back as the group record with its id and fstate -2.
  ASSERT_EQ(groupEdit({{"op", "del"}, {"id", "2"}}, cur, g), "");
  EXPECT_EQ(g.fstate, -2);
  EXPECT_EQ(g.fid, 2);
}

// Names are required and at most 20 bytes, passwords at most 20 bytes. Name, password and note may
// hold no control characters. The group must exist and a name must not belong to another user:
// adding "bob" fails, but editing bob under his own name passes. User 1 cannot be deleted.
TEST(WebAdminChecks, UserEdits) {
  const auto cur = snapshot();
  struct {
    tForm form;
    std::string err;
  } cases[] = {
      {{{"op", "add"}, {"name", "carol"}, {"pass", "pw"}, {"group", "2"}}, ""},
      {{{"op", "add"}, {"name", ""}, {"group", "2"}}, "请输入用户名"},
      {{{"op", "add"}, {"name", std::string(21, 'u')}, {"group", "2"}}, "用户名过长(最多20字节)。"},
      {{{"op", "add"}, {"name", "u"}, {"pass", std::string(21, 'p')}, {"group", "2"}}, "密码过长(最多20字节)。"},
      {{{"op", "add"}, {"name", "u"}, {"pass", "a\nb"}, {"group", "2"}}, "用户名、密码或描述不能含有控制字符。"},
      {{{"op", "add"}, {"name", "u"}, {"group", "7"}}, "用户组不存在。"},
      {{{"op", "add"}, {"name", "bob"}, {"group", "2"}}, "用户名已存在。"},
      {{{"op", "edit"}, {"id", "2"}, {"name", "bob"}, {"group", "1"}}, ""},
      {{{"op", "del"}, {"id", "1"}}, "第一个用户不能删除。"},
      {{{"op", "del"}, {"id", "2"}}, ""},
      {{{"op", "del"}, {"id", "5"}}, "用户不存在。"},
  };
  for (const auto& c : cases) {
    tVDUser u;
    EXPECT_EQ(userEdit(c.form, cur, u), c.err) << (c.form.count("name") ? c.form.at("name") : c.form.at("id"));
  }
  // An add without a note stores the GBK form of 无; the password is kept as sent.
  tVDUser u;
  ASSERT_EQ(userEdit({{"op", "add"}, {"name", "carol"}, {"pass", "pw"}, {"group", "2"}}, cur, u), "");
  EXPECT_EQ(fieldText(u.fNote), utf8ToGbk("无"));  // the default note
  EXPECT_EQ(fieldText(u.fpass), "pw");
  ASSERT_EQ(userEdit({{"op", "edit"}, {"id", "2"}, {"name", "bob"}, {"group", "1"}}, cur, u), "");
  EXPECT_EQ(fieldText(u.fpass), "");  // empty: the stored password stays
  // The edit's group comes from the form, moving bob from group 2 to 1.
  EXPECT_EQ(u.fGroupID, 1);
}

// g is a 32-hex-digit GUID; a list is comma-separated GUID:port pairs. An empty list is accepted
// with no entries. Refused: a bare GUID, an empty or negative port, 65536, 31 digits, a non-hex
// digit, trailing text after the port and a leading comma.
TEST(WebAdminChecks, ChannelListsAndMapLines) {
  const std::string g = "4E56530000004000800000000000D001";
  std::vector<std::pair<tGUID, int32_t>> out;
  EXPECT_TRUE(parseChannels("", out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(parseChannels(g + ":0," + g + ":3," + g + ":0", out));
  EXPECT_EQ(out.size(), 2u);  // repeated channels count once
  for (const std::string& bad : std::vector<std::string>{g, g + ":", g + ":-1", g + ":65536", g.substr(1) + ":1",
                                                         "Z" + g.substr(1) + ":1", g + ":1x", "," + g + ":1"})
    EXPECT_FALSE(parseChannels(bad, out)) << bad;
  // 1025 entries (i from 0 to 1024) with distinct ports, so the refusal comes from the count, not
  // from repeats.
  std::string many;
  for (int i = 0; i <= 1024; ++i) many += (i ? "," : "") + g + ":" + std::to_string(i);
  EXPECT_FALSE(parseChannels(many, out));
  tGUID dev;
  selfStringToGUID(g, dev);
  // The port is right-aligned in six characters after the GUID: 3 gives five spaces then "3", and
  // 123456 fills all six.
  EXPECT_EQ(mapDatLine(dev, 3), g + "     3");
  EXPECT_EQ(mapDatLine(dev, 123456), g + "123456");
}

namespace {
// Each test gets its own temp dir for the database file and the map directory. The members are
// built in order because tuser takes the db and the env points at both; destruction runs in
// reverse, so admin goes before what it uses.
struct AdminFixture : ::testing::Test {
  TempDir dir{"dzadmin"};
  std::unique_ptr<tClientDb> db;
  std::unique_ptr<tuser> users;
  std::unique_ptr<tWebAdmin> admin;
  void SetUp() override {
    db = std::make_unique<tClientDb>(dir.file("DozivoDb.dat"), "127.0.0.1");
    users = std::make_unique<tuser>(*db, "pw", 1);
    tAdminEnv env;
    env.db = db.get();
    env.users = users.get();
    env.mapDir = dir.path() / "DozivoToPu";
    admin = std::make_unique<tWebAdmin>(env);
  }
  tAdminReply post(const std::string& path, tForm form, std::string body = {}) {
    // The leading true marks a POST; "test" fills the request's last field.
    return admin->handle({true, path, std::move(form), std::move(body), "test"});
  }
};
}  // namespace

// expect is getcallMaxID read after the first add, and the next add ("B" under id 1) is answered
// with that id. Its two channel rows carry ports 2 and 5, checked as a sum of 7 so their order
// does not matter.
TEST_F(AdminFixture, NewCellTakesTheNextKeyAndItsChannelRows) {
  const std::string g = "4E56530000004000800000000000D001";
  ASSERT_EQ(post("/api/cells", {{"op", "add"}, {"id", "0"}, {"name", "A"}, {"cams", ""}}).status, 200u);
  const int32_t expect = tCellStore(db->conn()).getcallMaxID();
  auto r = post("/api/cells", {{"op", "add"}, {"id", "1"}, {"name", "B"}, {"cams", g + ":2," + g + ":5"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find("\"id\":" + std::to_string(expect) + ","), std::string::npos) << r.body;
  auto cams = tCellStore(db->conn()).getcallcam(expect);
  ASSERT_EQ(cams.size(), 2u);
  EXPECT_EQ(cams[0].fport + cams[1].fport, 7);
  EXPECT_EQ(tCellStore(db->conn()).getcall(1).size(), 1u);
  // Unknown parent, empty name: nothing stored.
  EXPECT_EQ(post("/api/cells", {{"op", "add"}, {"id", "77"}, {"name", "C"}}).status, 404u);
  EXPECT_EQ(post("/api/cells", {{"op", "add"}, {"id", "0"}, {"name", ""}}).status, 400u);
  // The 404 and 400 adds stored nothing: only B moved the maximum past expect.
  EXPECT_EQ(tCellStore(db->conn()).getcallMaxID(), expect + 1);
  // Deleting the top cell takes the one below with it.
  ASSERT_EQ(post("/api/cells", {{"op", "del"}, {"id", "1"}}).status, 200u);
  EXPECT_TRUE(tCellStore(db->conn()).getcall(0).empty());
  EXPECT_TRUE(tCellStore(db->conn()).getcall(1).empty());
  // B's channel rows go with the cells.
  EXPECT_TRUE(tCellStore(db->conn()).getcallcam(expect).empty());
}

// Adding an existing map or a name with a path part gives 400. A picture needs JPEG or PNG magic
// (GIF gives 415), an empty body gives 413 and an unknown map 404, and a refused picture writes no
// file. An accepted one is written byte for byte to name.jpg.
TEST_F(AdminFixture, MapFilesStayInsideTheMapDirectory) {
  const fs::path maps = dir.path() / "DozivoToPu";
  ASSERT_EQ(post("/api/maps", {{"op", "add"}, {"name", "一楼"}}).status, 200u);
  EXPECT_EQ(post("/api/maps", {{"op", "add"}, {"name", "一楼"}}).status, 400u);  // already there
  EXPECT_EQ(post("/api/maps", {{"op", "add"}, {"name", "../x"}}).status, 400u);
  EXPECT_EQ(post("/api/maps", {{"op", "rename"}, {"name", "一楼"}, {"new", "a/b"}}).status, 400u);
  // Pictures: JPEG or PNG magic, not empty, an existing map.
  EXPECT_EQ(post("/api/maps/bg", {{"name", "一楼"}}, "GIF89a").status, 415u);
  EXPECT_EQ(post("/api/maps/bg", {{"name", "一楼"}}, "").status, 413u);
  EXPECT_EQ(post("/api/maps/bg", {{"name", "二楼"}}, "\xFF\xD8\xFF\xE0").status, 404u);
  EXPECT_FALSE(fs::exists(maps / "一楼.jpg"));
  EXPECT_EQ(post("/api/maps/bg", {{"name", "一楼"}}, "\xFF\xD8\xFF\xE0jpeg").status, 200u);
  EXPECT_EQ(readFile((maps / "一楼.jpg").string()), "\xFF\xD8\xFF\xE0jpeg");
  // The diagram: refused symbols write nothing; good ones the exact lines.
  const std::string g = "4E56530000004000800000000000D001";
  // Three fields, or a negative last field, is refused, and no .dat file appears.
  EXPECT_EQ(post("/api/maps/save", {{"name", "一楼"}, {"syms", g + ":1:5"}}).status, 400u);
  EXPECT_EQ(post("/api/maps/save", {{"name", "一楼"}, {"syms", g + ":1:5:-3"}}).status, 400u);
  EXPECT_FALSE(fs::exists(maps / "一楼.dat"));
  ASSERT_EQ(post("/api/maps/save", {{"name", "一楼"}, {"syms", g + ":12:5:6," + g + ":0:7:8"}}).status, 200u);
  // Only the GUID and the second field reach the file, in mapDatLine form with CRLF line ends and
  // in the order sent.
  EXPECT_EQ(readFile((maps / "一楼.dat").string()), g + "    12\r\n" + g + "     0\r\n");
  // Renaming takes the files along; deleting removes them.
  ASSERT_EQ(post("/api/maps", {{"op", "rename"}, {"name", "一楼"}, {"new", "二楼"}}).status, 200u);
  EXPECT_TRUE(fs::exists(maps / "二楼.pf"));
  EXPECT_FALSE(fs::exists(maps / "一楼.pf"));
  ASSERT_EQ(post("/api/maps", {{"op", "del"}, {"name", "二楼"}}).status, 200u);
  // Delete leaves the directory empty, so no file of the map is left behind.
  EXPECT_TRUE(fs::is_empty(maps));
}

TEST_F(AdminFixture, SavedUsersLogInAndNoPasswordIsListed) {
  auto r = post("/api/users", {{"op", "add"}, {"name", "值班员"}, {"pass", "s3cret-pw"}, {"group", "1"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  // The name is stored as GBK, so login through tuser uses the GBK form; a non-negative answer
  // counts as logged in.
  EXPECT_GE(users->RemoteLogin(utf8ToGbk("值班员"), "s3cret-pw"), 0);
  // A group without the right: the user's rights follow at once.
  r = post("/api/groups", {{"op", "add"}, {"name", "NoMaps"}, {"rights", std::string(60, '1') + "0"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  // A GET (first field false) of the users list: it must contain neither the password nor any
  // "pass" key, but it does list the new group.
  const auto list = admin->handle({false, "/api/users", {}, {}, "test"});
  EXPECT_EQ(list.body.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(list.body.find("pass"), std::string::npos);
  EXPECT_NE(list.body.find("NoMaps"), std::string::npos);
  EXPECT_EQ(post("/api/users", {{"op", "add"}, {"name", "值班员"}, {"group", "1"}}).status, 400u);  // taken
}

// 30 copies of 门 make 60 GBK bytes; the key "GUID:port" selects the row, and port 2 becomes its
// fport.
TEST_F(AdminFixture, ChannelNamesAreCutAtFiftyGbkBytes) {
  const std::string g = "4E56530000004000800000000000D001";
  std::string name;
  for (int i = 0; i < 30; ++i) name += "门";  // 60 GBK bytes
  ASSERT_EQ(post("/api/channel", {{"key", g + ":2"}, {"name", "a" + name}}).status, 200u);
  tGUID dev;
  selfStringToGUID(g, dev);
  auto rows = tNodeStore(db->conn()).getdevPortinfo(dev, 8);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fport, 2);
  // "a" and 24 characters fit in 49 bytes; the 25th would split.
  EXPECT_EQ(gbkToUtf8(fieldText(rows[0].fname)), "a" + name.substr(0, 24 * 3));
  // A blank name or a key that is not a GUID is refused with 400.
  EXPECT_EQ(post("/api/channel", {{"key", g + ":2"}, {"name", " "}}).status, 400u);
  EXPECT_EQ(post("/api/channel", {{"key", "nope:2"}, {"name", "x"}}).status, 400u);
}

// Every admin row of the console's routes reaches a page of its own; a
// method or path without a row has none.
TEST_F(AdminFixture, EachRouteRowHasItsPage) {
  // The body handle gives for a method and path without a page; each route row, sent with its own
  // method, must get a different body.
  const std::string none = "{\"error\":\"path\"}";
  for (const tWebRoute& r : adminRoutes()) {
    const bool post = r.method == boost::beast::http::verb::post;
    const auto got = admin->handle({post, std::string(r.path), {}, {}, "test"});
    EXPECT_NE(got.body, none) << r.path << (post ? " POST" : " GET");
  }
  EXPECT_EQ(admin->handle({false, "/api/groups", {}, {}, "test"}).body, none);  // saving only
  // A POST to a path routed only for GET, and a path with no row at all.
  EXPECT_EQ(admin->handle({true, "/api/maps/open", {}, {}, "test"}).body, none);
  EXPECT_EQ(admin->handle({false, "/api/nothing", {}, {}, "test"}).body, none);
}
