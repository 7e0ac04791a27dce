// The national-standard platform rows: the checks of a typed row and the
// table's round trip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/ClientDb.h"
#include "gb28181/GbRow.h"

using namespace dozivo::gb;

namespace {
tGbPlatform good() {
  tGbPlatform p;
  p.name = "省平台";
  p.platformId = "34020000002000000001";
  p.domain = "3402000000";
  p.ip = "192.0.2.10";
  p.port = 5060;
  p.deviceId = "34020000001180000001";
  p.pass = "12345678";
  return p;
}
}  // namespace

TEST(GbRow, ProblemsOfATypedRow) {
  EXPECT_EQ(gbPlatformProblem(good()), "");
  struct Case {
    void (*spoil)(tGbPlatform&);
  };
  const Case cases[] = {
      {[](tGbPlatform& p) { p.platformId = "3402"; }}, {[](tGbPlatform& p) { p.deviceId = "3402000000118000000a"; }},
      {[](tGbPlatform& p) { p.domain = "a b"; }},      {[](tGbPlatform& p) { p.domain.clear(); }},
      {[](tGbPlatform& p) { p.ip = "host.example"; }}, {[](tGbPlatform& p) { p.port = 0; }},
      {[](tGbPlatform& p) { p.pass.clear(); }},        {[](tGbPlatform& p) { p.pass = "{abc}"; }},
      {[](tGbPlatform& p) { p.expires = 10; }},        {[](tGbPlatform& p) { p.keepalive = 1; }},
      {[](tGbPlatform& p) { p.missCount = 0; }},       {[](tGbPlatform& p) { p.share = "some"; }},
  };
  for (const Case& c : cases) {
    tGbPlatform p = good();
    c.spoil(p);
    EXPECT_NE(gbPlatformProblem(p), "");
  }
  tGbPlatform ha1 = good();
  ha1.pass = "{0123456789abcdef0123456789ABCDEF}";
  EXPECT_EQ(gbPlatformProblem(ha1), "");
}

TEST(GbRow, StoreKeepsEveryField) {
  const auto dir = std::filesystem::temp_directory_path() / ("dzgbrow" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    tClientDb db((dir / "DozivoDb.dat").string(), "127.0.0.1");
    tGbStore store(db.conn());
    EXPECT_TRUE(store.platforms().empty());
    tGbPlatform a = good();
    tGbPlatform b = good();
    b.name = "second";
    b.transport = tGbTransport::Tcp;
    b.charset = tGbCharset::Utf8;
    b.expires = 600;
    b.keepalive = 20;
    b.missCount = 5;
    b.enabled = false;
    store.add(a);
    store.add(b);
    EXPECT_GT(b.index, a.index);
    const auto rows = tGbStore(db.conn()).platforms();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], a);
    EXPECT_EQ(rows[1], b);
    EXPECT_TRUE(store.remove(a.index));
    EXPECT_FALSE(store.remove(a.index));
    EXPECT_EQ(store.platforms().size(), 1u);
  }
  std::filesystem::remove_all(dir);
}
