// The operator's edits of the node and decoder rows and of the settings row:
// the clash rules, the settings row's fields, and the edits on a real
// database (no device manager: nothing joins a running tree here).
#include <gtest/gtest.h>

#include "core/ClientDb.h"
#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "core/wire/NvsRecords.h"
#include "devices/NodeAdmin.h"
#include "devices/NodeStore.h"
#include "support/RawDb.h"

namespace {

tGUID guidOf(const char* text) {
  tGUID g;
  selfStringToGUID(text, g);
  return g;
}
const char* const kA = "0123456789ABCDEF0123456789ABCDEF";
const char* const kB = "FEDCBA9876543210FEDCBA9876543210";
const char* const kSelf = "11111111111111111111111111111111";

tNatLogin row(const char* ip, uint32_t port, const char* guid, int32_t devtype = 0) {
  tNatLogin r{};
  setFieldText(r.sip, ip);
  r.port = port;
  r.guid = guidOf(guid);
  r.devtype = devtype;
  return r;
}

struct FakeHost : tNodeAdminHost {
  bool serving() const override { return true; }
  bool waitsForNode() const override { return false; }
  void nodeRetired(std::shared_ptr<tNatNvsNodebase>) override { ++retired; }
  int retired = 0;
};

}  // namespace

// Nodes clash by address and port or by identity; decoders only with
// decoders, and the other way round.
TEST(NodeAdminRules, ClashesByAddressOrIdentity) {
  const std::vector<tNatLogin> rows = {row("10.0.0.1", 7000, kA), row("10.0.0.2", 16688, kB, cnDevtypeDecodeBase)};
  struct tCase {
    const char* what;
    const char* ip;
    uint32_t port;
    const char* guid;
    bool clash;
  };
  for (const tCase& c : {tCase{"same address and port", "10.0.0.1", 7000, kSelf, true},
                         tCase{"same identity elsewhere", "10.0.0.9", 7000, kA, true},
                         tCase{"same address, other port", "10.0.0.1", 7001, kSelf, false},
                         tCase{"a decoder's address", "10.0.0.2", 16688, kSelf, false},
                         tCase{"a decoder's identity", "10.0.0.9", 7000, kB, false}})
    EXPECT_EQ(nodeClashes(rows, c.ip, c.port, guidOf(c.guid)), c.clash) << c.what;

  // A node moved: its own row never clashes, another node's address does.
  EXPECT_FALSE(addressTaken(rows, "10.0.0.1", 7000, guidOf(kA)));
  EXPECT_TRUE(addressTaken(rows, "10.0.0.1", 7000, guidOf(kSelf)));
  EXPECT_FALSE(addressTaken(rows, "10.0.0.2", 16688, guidOf(kSelf)));

  tDecoderEntry d1, d2;
  d1.ip = "10.0.0.1", d1.port = 7000;  // a node's address: free for a decoder
  d2.ip = "10.0.0.2", d2.port = 16688;
  EXPECT_EQ(decoderClash(rows, {d1}), "");
  EXPECT_EQ(decoderClash(rows, {d1, d2}), "10.0.0.2");
  d2.port = 16689;
  EXPECT_EQ(decoderClash(rows, {d2}), "");
}

// The settings row's fields as the system page has them, and back: only
// those fields change, the 16-bit fields take the low bits, the name is
// GBK in the row.
// What waits for a restart on the system page: every field that differs
// between the row the server started with and the saved one, named as the
// page names it; an unchanged row gives nothing.
TEST(NodeAdminRules, SettingsRowChangesWaitingForARestart) {
  const tSystemEntry running{8, 16687, true, 16689, false, 554, "中心"};
  EXPECT_TRUE(systemChanges(running, running).empty());
  struct tCase {
    tSystemEntry saved;
    std::vector<std::string> changed;
  };
  const tCase cases[] = {
      {{8, 16700, true, 16689, false, 554, "中心"}, {"服务器端口: 16687 → 16700"}},
      {{8, 16687, false, 8080, true, 8554, "中心"},
       {"WEB服务: 开启 → 关闭", "WEB服务端口: 16689 → 8080", "RTSP服务: 关闭 → 开启", "RTSP服务端口: 554 → 8554"}},
      {{16, 16687, true, 16689, false, 554, "南区"}, {"网络播放缓冲: 8 → 16", "服务器名称: 中心 → 南区"}},
  };
  for (const tCase& c : cases) EXPECT_EQ(systemChanges(running, c.saved), c.changed);
}

TEST(NodeAdminRules, SettingsRowFields) {
  tclientinfo c;
  c.fguid = guidOf(kA);
  c.fcapdir = utf8ToGbk("中心");
  c.fNatBufSize = 8, c.fRealNum = 1, c.fPlayNum = 81, c.fserverport = 16687, c.frtspenable = 0, c.frtspport = 554;
  c.fTrunInterval = 3, c.fTrunnum = 4, c.falarmsound = 5;
  const tSystemEntry s = systemEntryOf(c);
  EXPECT_EQ(s.natBuf, 8u);
  EXPECT_TRUE(s.webEnable);
  EXPECT_EQ(s.webPort, 81u);
  EXPECT_EQ(s.serverPort, 16687u);
  EXPECT_FALSE(s.rtspEnable);
  EXPECT_EQ(s.rtspPort, 554u);
  EXPECT_EQ(s.name, "中心");

  tSystemEntry changed{16, 7000, false, 8080, true, 65536 + 555, "南区"};
  applySystemEntry(changed, c);
  EXPECT_EQ(c.fNatBufSize, 16);
  EXPECT_EQ(c.fserverport, 7000);
  EXPECT_EQ(c.fRealNum, 0);
  EXPECT_EQ(c.fPlayNum, 8080);
  EXPECT_EQ(c.frtspenable, 1);
  EXPECT_EQ(c.frtspport, 555);
  EXPECT_EQ(c.fcapdir, utf8ToGbk("南区"));
  // What the page does not show stays.
  EXPECT_EQ(c.fguid, guidOf(kA));
  EXPECT_EQ(c.fTrunInterval, 3);
  EXPECT_EQ(c.fTrunnum, 4);
  EXPECT_EQ(c.falarmsound, 5);
}

struct NodeAdminDb : ::testing::Test {
  dztest::DbDir dir;
  tClientDb db{dir.file(), "1.1.1.1"};
  tNvsInfo self{};
  FakeHost host;
  tNodeAdmin admin{&db, nullptr, self, host};

  void SetUp() override { self.fguid = guidOf(kSelf); }
  tNodeEntry node(const char* ip, uint32_t port, const char* guid, const char* name = "北区") {
    return {name, ip, "admin", port, 0, guid};
  }
  std::string storedPass(const char* guid) {
    for (const auto& r : tNodeStore(db.conn()).GetDev())
      if (r.guid == guidOf(guid)) return fieldText(r.spass);
    return "?";
  }
};

TEST_F(NodeAdminDb, NodesAreAddedOnceAndListedWithoutPasswords) {
  EXPECT_EQ(admin.addNode(node("10.0.0.1", 7000, kA), "pw").text, "节点已添加，重启服务后生效。");
  struct tCase {
    tNodeEntry n;
    const char* text;
  };
  for (const tCase& c : {tCase{node("10.0.0.1", 7000, kB), "该节点已存在(IP地址及端口或标识相同)。"},
                         tCase{node("10.0.0.2", 7000, kA), "该节点已存在(IP地址及端口或标识相同)。"},
                         tCase{node("10.0.0.3", 7000, kSelf), "节点标识不正确(与本服务器相同)。"},
                         tCase{node("10.0.0.3", 7000, ""), "节点标识不正确(与本服务器相同)。"}}) {
    const tAdminOutcome r = admin.addNode(c.n, "pw");
    EXPECT_FALSE(r.ok) << c.n.ip;
    EXPECT_EQ(r.text, c.text) << c.n.ip;
  }
  tDecoderEntry d;
  d.ip = "10.0.0.9";
  ASSERT_TRUE(admin.addDecoders({d}, "dpw").ok);
  const auto list = admin.listNodes();
  ASSERT_TRUE(list && list->size() == 1u);
  EXPECT_EQ(list->front().name, "北区");
  EXPECT_EQ(list->front().guid, kA);
  EXPECT_EQ(list->front().port, 7000u);
  EXPECT_EQ(storedPass(kA), "pw");
  const auto decs = admin.listDecoders();
  ASSERT_TRUE(decs && decs->size() == 1u);
  EXPECT_EQ(decs->front().ip, "10.0.0.9");
  EXPECT_EQ(decs->front().port, 16688u);
  // The same decoder again: nothing stored.
  EXPECT_EQ(admin.addDecoders({d}, "dpw").text, "解码服务器10.0.0.9已存在。");
  EXPECT_EQ(admin.listDecoders()->size(), 1u);
}

TEST_F(NodeAdminDb, ApplyAndDeleteFindTheRowByIdentity) {
  ASSERT_TRUE(admin.addNode(node("10.0.0.1", 7000, kA), "pw").ok);
  ASSERT_TRUE(admin.addNode(node("10.0.0.2", 7000, kB), "pw").ok);
  EXPECT_EQ(admin.editNode(node("10.0.0.2", 7000, kA), "").text, "该节点已存在(IP地址及端口相同)。");
  EXPECT_EQ(admin.editNode(node("10.0.0.5", 7000, kSelf), "").text, "节点不存在。");
  // An empty password keeps the stored one; nothing runs, so nothing retires.
  EXPECT_EQ(admin.editNode(node("10.0.0.1", 7010, kA), "").text, "节点已修改，重启服务后生效。");
  EXPECT_EQ(storedPass(kA), "pw");
  EXPECT_EQ(admin.editNode(node("10.0.0.1", 7010, kA), "new").text, "节点已修改，重启服务后生效。");
  EXPECT_EQ(storedPass(kA), "new");
  EXPECT_EQ(admin.listNodes()->front().port, 7010u);

  EXPECT_EQ(admin.deleteNode(kSelf).text, "节点不存在。");
  EXPECT_EQ(admin.deleteNode(kA).text, "节点已删除。");
  const auto left = admin.listNodes();
  ASSERT_TRUE(left && left->size() == 1u);
  EXPECT_EQ(left->front().guid, kB);
  EXPECT_EQ(host.retired, 0);
}

TEST_F(NodeAdminDb, SettingsRowRoundTripAndNoDatabase) {
  auto before = admin.getSystem();
  ASSERT_TRUE(before);
  tSystemEntry s = *before;
  s.name = "中心";
  s.webPort = 8081;
  EXPECT_TRUE(admin.setSystem(s).ok);
  const auto after = admin.getSystem();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->name, "中心");
  EXPECT_EQ(after->webPort, 8081u);

  tNodeAdmin none(nullptr, nullptr, self, host);
  EXPECT_FALSE(none.getSystem());
  EXPECT_FALSE(none.listNodes());
  EXPECT_EQ(none.setSystem(s).text, "写入数据库失败。");
  for (const tAdminOutcome& r : {none.addNode(node("10.0.0.1", 7000, kA), "pw"), none.deleteNode(kA),
                                 none.clearNodeTree(kA), none.addDecoders({}, "")})
    EXPECT_EQ(r.text, "数据库未打开。");
}
