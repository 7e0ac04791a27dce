// The MANSCDP bodies: what is read from a platform's requests (and what is
// refused), the documents we write, the Catalog's paging, the charsets.
#include <gtest/gtest.h>

#include "core/Gbk.h"
#include "gb28181/GbManscdp.h"

using namespace dozivo::gb;

namespace {
constexpr const char* kDev = "34020000001320000001";
}

TEST(GbManscdp, ReadsThePlatformsRequests) {
  struct Case {
    const char* body;
    const char* root;
    const char* cmd;
    const char* sn;
    const char* ptz;
    const char* teleBoot;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>\r\n<Query>\r\n<CmdType>Catalog</CmdType>\r\n<SN>17430</SN>\r\n"
       "<DeviceID>34020000001320000001</DeviceID>\r\n</Query>\r\n",
       "Query", "Catalog", "17430", "", ""},
      {"<?xml version=\"1.0\" encoding=\"GB2312\"?><Query><CmdType> DeviceInfo </CmdType><SN>2</SN>"
       "<DeviceID>34020000001320000001</DeviceID></Query>",
       "Query", "DeviceInfo", "2", "", ""},
      {"<?xml version=\"1.0\"?><Control><CmdType>DeviceControl</CmdType><SN>11</SN>"
       "<DeviceID>34020000001320000001</DeviceID><PTZCmd>A50F01011F0000D5</PTZCmd></Control>",
       "Control", "DeviceControl", "11", "A50F01011F0000D5", ""},
      {"<Control><CmdType>DeviceControl</CmdType><SN>12</SN><DeviceID>34020000001320000001</DeviceID>"
       "<TeleBoot>Boot</TeleBoot></Control>",
       "Control", "DeviceControl", "12", "", "Boot"},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto r = parseGbBody(c.body, why);
    ASSERT_TRUE(r) << c.body << ": " << why;
    EXPECT_EQ(r->root, c.root);
    EXPECT_EQ(r->cmdType, c.cmd);
    EXPECT_EQ(r->sn, c.sn);
    EXPECT_EQ(r->deviceId, kDev);
    EXPECT_EQ(r->ptzCmd, c.ptz);
    EXPECT_EQ(r->teleBoot, c.teleBoot);
  }
}

TEST(GbManscdp, RefusesWhatIsNotOneDocument) {
  const std::string big =
      "<Query><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>" + std::string(70000, '1') + "</DeviceID></Query>";
  const std::string longField =
      "<Query><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>" + std::string(100, '1') + "</DeviceID></Query>";
  for (const std::string& body : {std::string(), std::string("<Query><CmdType>Catalog</CmdType>"),
                                  std::string("<Query><SN>1</SN><DeviceID>1</DeviceID></Query>"), big, longField,
                                  std::string("not xml at all")}) {
    std::string why;
    EXPECT_FALSE(parseGbBody(body, why)) << body.substr(0, 80);
    EXPECT_FALSE(why.empty());
  }
}

TEST(GbManscdp, CatalogIsPagedWithTheTotalInEveryPage) {
  std::vector<tGbCatalogItem> items;
  for (int i = 0; i < 45; ++i) {
    tGbCatalogItem it;
    it.deviceId = "340200000013200000" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    it.name = "cam <" + std::to_string(i) + "> & co";
    it.parentId = kDev;
    it.civilCode = "340200";
    items.push_back(it);
  }
  struct Case {
    size_t count, pageItems;
    std::vector<size_t> nums;
  };
  const Case cases[] = {{45, 20, {20, 20, 5}}, {40, 20, {20, 20}}, {1, 20, {1}}, {0, 20, {0}}, {3, 1, {1, 1, 1}}};
  for (const Case& c : cases) {
    const std::vector<tGbCatalogItem> some(items.begin(), items.begin() + long(c.count));
    const auto pages = gbCatalogPages("7", kDev, some, tGbCharset::Utf8, c.pageItems);
    ASSERT_EQ(pages.size(), c.nums.size()) << c.count;
    std::vector<std::string> ids;
    for (size_t i = 0; i < pages.size(); ++i) {
      std::string why;
      const auto r = parseGbBody(pages[i], why);
      ASSERT_TRUE(r) << why << pages[i];
      EXPECT_EQ(r->root, "Response");
      EXPECT_EQ(r->cmdType, "Catalog");
      EXPECT_EQ(r->sn, "7");
      EXPECT_EQ(r->sumNum, c.count);
      EXPECT_EQ(r->listNum, c.nums[i]);
      EXPECT_EQ(r->itemIds.size(), c.nums[i]);
      ids.insert(ids.end(), r->itemIds.begin(), r->itemIds.end());
    }
    ASSERT_EQ(ids.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(ids[i], items[i].deviceId);
  }
  // Names are escaped, not cut.
  const auto one = gbCatalogPages("7", kDev, {items[3]}, tGbCharset::Utf8);
  EXPECT_NE(one[0].find("<Name>cam &lt;3&gt; &amp; co</Name>"), std::string::npos) << one[0];
}

TEST(GbManscdp, DocumentsCarryTheirFieldsAndCharset) {
  tGbDeviceFacts f;
  f.deviceId = kDev;
  f.name = "中心服务器";
  f.channels = 12;
  const std::string info = gbDeviceInfo("5", f, tGbCharset::Gb2312);
  EXPECT_NE(info.find("encoding=\"GB2312\""), std::string::npos);
  for (const char* want : {"<CmdType>DeviceInfo</CmdType>", "<SN>5</SN>", "<Result>OK</Result>",
                           "<Channel>12</Channel>", "<DeviceName>中心服务器</DeviceName>"})
    EXPECT_NE(info.find(want), std::string::npos) << want << info;
  const std::string wire = gbBodyBytes(info, tGbCharset::Gb2312);
  EXPECT_NE(wire.find(utf8ToGbk("中心服务器")), std::string::npos);
  EXPECT_EQ(gbBodyBytes(info, tGbCharset::Utf8), info);

  const std::string ka = gbKeepalive(42, kDev, tGbCharset::Utf8);
  std::string why;
  const auto r = parseGbBody(ka, why);
  ASSERT_TRUE(r) << why;
  EXPECT_EQ(r->root, "Notify");
  EXPECT_EQ(r->cmdType, "Keepalive");
  EXPECT_EQ(r->sn, "42");
  EXPECT_EQ(r->status, "OK");

  const auto st = parseGbBody(gbDeviceStatus("9", kDev, false, "2026-01-01T00:00:00", tGbCharset::Utf8), why);
  ASSERT_TRUE(st) << why;
  EXPECT_EQ(st->result, "OK");
  const auto no = parseGbBody(gbResult("DeviceControl", "3", kDev, false, "TeleBoot refused", tGbCharset::Utf8), why);
  ASSERT_TRUE(no) << why;
  EXPECT_EQ(no->result, "ERROR");
  const auto ptz = parseGbBody(gbPtzControl(4, kDev, "A50F0100000000B5", tGbCharset::Gb2312), why);
  ASSERT_TRUE(ptz) << why;
  EXPECT_EQ(ptz->ptzCmd, "A50F0100000000B5");
}

TEST(GbManscdp, CharsetNamesAndIds) {
  EXPECT_EQ(gbCharsetOf("gb2312"), tGbCharset::Gb2312);
  EXPECT_EQ(gbCharsetOf("GBK"), tGbCharset::Gb2312);
  EXPECT_EQ(gbCharsetOf("utf-8"), tGbCharset::Utf8);
  EXPECT_FALSE(gbCharsetOf("latin1"));
  EXPECT_TRUE(isGbId(kDev));
  EXPECT_FALSE(isGbId("3402000000132000000"));
  EXPECT_FALSE(isGbId("3402000000132000000x"));
}
