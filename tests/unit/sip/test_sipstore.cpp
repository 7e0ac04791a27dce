/*
 * Round-trips one upper SIP platform through tSipStore on a fresh database: after addUpSip the
 * read-back row carries the same index as s, with name, password and local port intact, and
 * DeleteUpSip by that index empties the list.
 */
#include <gtest/gtest.h>

#include "core/ClientDb.h"
#include "sip/SipStore.h"
#include "support/RawDb.h"

TEST(SipStore, Platforms) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  tSipStore platforms(db.conn());
  tSipInfo s{};
  // A single quote in the name must come back unchanged.
  setFieldText(s.Name, "up'1");
  setFieldText(s.sip, "10.0.0.2");
  s.port = 5060;
  s.localport = 5061;
  setFieldText(s.sSipId, "34020000002000000001");
  setFieldText(s.spass, "secret");
  platforms.addUpSip(s);
  auto sips = platforms.GetSipServer();
  ASSERT_EQ(sips.size(), 1u);
  EXPECT_EQ(sips[0].index, s.index);
  EXPECT_EQ(fieldText(sips[0].Name), "up'1");
  EXPECT_EQ(fieldText(sips[0].spass), "secret");
  EXPECT_EQ(sips[0].localport, 5061u);
  platforms.DeleteUpSip(s.index);
  EXPECT_TRUE(platforms.GetSipServer().empty());
}
