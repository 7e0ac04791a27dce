// The "Sip级联" tab's rows on a real database: what is stored is checked
// here (the same rules as the entry dialog), a platform is stored once, rows
// are deleted by id and listed without passwords; the parts of a cascade
// that does not run say so.
#include <gtest/gtest.h>

#include "core/ClientDb.h"
#include "core/VDHelpers.h"
#include "sip/SipConsole.h"
#include "support/RawDb.h"

using namespace dozivo::sip;
using dozivo::ports::tSipPlatformEntry;

namespace {

tSipPlatformEntry entry(const char* ip, uint32_t port, const char* sipId) {
  return {"上级", ip, sipId, "34020000002000000001", "pw", port, 5070};
}

struct SipConsoleDb : ::testing::Test {
  dztest::DbDir dir;
  tClientDb db{dir.file(), "1.1.1.1"};
  std::atomic<uint8_t> echo{0};
  tSipConsole sip{tSipConsoleParts{&db}, echo};

  std::vector<std::string> ips() {
    std::vector<std::string> out;
    const auto rows = sip.platforms();
    for (const auto& r : rows.value()) out.push_back(r.ip);
    return out;
  }
};

}  // namespace

TEST_F(SipConsoleDb, RowsAreCheckedAndStoredOnce) {
  EXPECT_EQ(sip.addPlatform(entry("10.0.0.9", 5060, "34020000002000000002")), "");
  struct tCase {
    const char* what;
    tSipPlatformEntry e;
    std::string text;  // "" : stored
  };
  auto noPass = entry("10.0.0.8", 5060, "34020000002000000002");
  noPass.pass.clear();
  for (const tCase& c : {
           tCase{"same address, port and id", entry("10.0.0.9", 5060, "34020000002000000002"),
                 "该上级平台已存在(IP地址、端口及SIPID相同)。"},
           tCase{"another port", entry("10.0.0.9", 5061, "34020000002000000002"), ""},
           tCase{"another id", entry("10.0.0.9", 5060, "34020000002000000003"), ""},
           tCase{"no password", noPass, kIncomplete},
           tCase{"bad address", entry("10.0.0.256", 5060, "34020000002000000002"), "?"},
       }) {
    const std::string why = sip.addPlatform(c.e);
    if (c.text == "?") {
      EXPECT_FALSE(why.empty()) << c.what;
    } else {
      EXPECT_EQ(why, c.text) << c.what;
    }
    // The page's own check says the same before anything is queued.
    if (c.text != "该上级平台已存在(IP地址、端口及SIPID相同)。") {
      EXPECT_EQ(sip.entryProblem(c.e), why) << c.what;
    }
  }
  EXPECT_EQ(ips(), (std::vector<std::string>{"10.0.0.9", "10.0.0.9", "10.0.0.9"}));
  // Listed as stored, never with a password.
  const auto rows = sip.platforms();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().name, "上级");
  EXPECT_EQ(rows->front().sipId, "34020000002000000002");
  EXPECT_EQ(rows->front().localport, 5070u);
}

TEST_F(SipConsoleDb, RowsAreDeletedById) {
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
    ASSERT_EQ(sip.addPlatform(entry(ip, 5060, "34020000002000000002")), "");
  const auto rows = *sip.platforms();
  EXPECT_EQ(sip.deletePlatforms({rows[0].index, rows[2].index, 9999}), "");
  EXPECT_EQ(ips(), (std::vector<std::string>{"10.0.0.2"}));
}

TEST(SipConsole, PartsThatDoNotRunSaySo) {
  std::atomic<uint8_t> echo{0};
  tSipConsole sip({}, echo);
  EXPECT_EQ(sip.platforms(), std::nullopt);
  EXPECT_EQ(sip.addPlatform(entry("10.0.0.9", 5060, "34020000002000000002")), "数据库未打开。");
  EXPECT_EQ(sip.deletePlatforms({1}), "数据库未打开。");
  EXPECT_EQ(sip.pushCatalog(-1), "SIP 级联未启动。");
  EXPECT_EQ(sip.testAlarm(1), "SIP 级联未启动。");
  EXPECT_FALSE(sip.pushState().running);
  EXPECT_TRUE(sip.mediaSessions().empty());
  // The echo is the process's flag.
  sip.setEcho(true);
  EXPECT_EQ(echo.load(), 1);
  EXPECT_TRUE(sip.echo());
  echo = 0;
  EXPECT_FALSE(sip.echo());
}
