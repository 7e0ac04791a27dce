// The MANSCDP bodies: what is read from a platform's requests (and what is
// refused), the documents we write, the Catalog's paging, the charsets.
#include <gtest/gtest.h>

#include "core/Gbk.h"
#include "gb28181/GbManscdp.h"

using namespace dozivo::gb;

namespace {
constexpr const char* kDev = "34020000001320000001";

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}
}  // namespace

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

TEST(GbManscdp, ReadsRecordControlAndConfigFields) {
  struct Case {
    const char* body;
    const char* cmd;
    std::string tGbRequest::*field;
    const char* value;
  };
  const Case cases[] = {
      {"<Query><CmdType>RecordInfo</CmdType><SN>3</SN><DeviceID>34020000001320000001</DeviceID>"
       "<StartTime>2026-12-14T08:00:00</StartTime><EndTime>2026-12-14T09:00:00</EndTime><Type>alarm</Type></Query>",
       "RecordInfo", &tGbRequest::startTime, "2026-12-14T08:00:00"},
      {"<Query><CmdType>RecordInfo</CmdType><SN>3</SN><DeviceID>34020000001320000001</DeviceID>"
       "<StartTime>2026-12-14T08:00:00</StartTime><EndTime> 2026-12-14T09:00:00 </EndTime></Query>",
       "RecordInfo", &tGbRequest::endTime, "2026-12-14T09:00:00"},
      {"<Query><CmdType>RecordInfo</CmdType><SN>3</SN><DeviceID>34020000001320000001</DeviceID>"
       "<Type>time</Type></Query>",
       "RecordInfo", &tGbRequest::type, "time"},
      {"<Control><CmdType>DeviceControl</CmdType><SN>4</SN><DeviceID>34020000001320000001</DeviceID>"
       "<AlarmCmd>ResetAlarm</AlarmCmd><Info><AlarmMethod>2</AlarmMethod></Info></Control>",
       "DeviceControl", &tGbRequest::alarmCmd, "ResetAlarm"},
      {"<Control><CmdType>DeviceControl</CmdType><SN>5</SN><DeviceID>34020000001320000001</DeviceID>"
       "<GuardCmd>SetGuard</GuardCmd></Control>",
       "DeviceControl", &tGbRequest::guardCmd, "SetGuard"},
      {"<Control><CmdType>DeviceControl</CmdType><SN>6</SN><DeviceID>34020000001320000001</DeviceID>"
       "<RecordCmd>Record</RecordCmd></Control>",
       "DeviceControl", &tGbRequest::recordCmd, "Record"},
      {"<Query><CmdType>ConfigDownload</CmdType><SN>7</SN><DeviceID>34020000001320000001</DeviceID>"
       "<ConfigType>BasicParam/VideoParamOpt</ConfigType></Query>",
       "ConfigDownload", &tGbRequest::configType, "BasicParam/VideoParamOpt"},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto r = parseGbBody(c.body, why);
    ASSERT_TRUE(r) << c.body << ": " << why;
    EXPECT_EQ(r->cmdType, c.cmd);
    EXPECT_EQ((*r).*(c.field), c.value) << c.body;
  }
}

TEST(GbManscdp, TimesAndRecordTypes) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;  // written again
  };
  const Case cases[] = {
      {"2026-12-14T08:05:09", true, "2026-12-14T08:05:09"},
      {"2026-12-14 08:05:09", true, "2026-12-14T08:05:09"},      // a space for the T
      {"2026-12-14T08:05:09.250", true, "2026-12-14T08:05:09"},  // fractions dropped
      {"2024-02-29T23:59:59", true, "2024-02-29T23:59:59"},
      {"2026-13-01T00:00:00", false, ""},
      {"2026-12-14T24:00:00", false, ""},
      {"2026-12-14", false, ""},
      {"", false, ""},
      {"2026-12-14T08:5:09", false, ""},
      {"20261214T080509xxxx", false, ""},
  };
  for (const Case& c : cases) {
    const auto v = gbTimeValue(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(gbTimeText(*v), c.back);
    }
  }
  struct Type {
    const char* name;
    std::optional<uint8_t> code;
    const char* back;
  };
  const Type types[] = {{"", 255, "all"},      {"all", 255, "all"},     {"time", 16, "time"},
                        {"ALARM", 4, "alarm"}, {"manual", 2, "manual"}, {"other", std::nullopt, ""}};
  for (const Type& t : types) {
    EXPECT_EQ(gbRecordTypeCode(t.name), t.code) << t.name;
    if (t.code) {
      EXPECT_EQ(gbRecordTypeName(*t.code), t.back);
    }
  }
}

TEST(GbManscdp, RecordInfoIsPagedAndEmptyHasNoList) {
  std::vector<tGbRecordItem> items;
  for (int i = 0; i < 45; ++i) {
    tGbRecordItem it;
    it.deviceId = kDev;
    it.name = "cam <1>";
    it.filePath = "file_" + std::to_string(i);
    it.address = "rtsp://127.0.0.1:554/record/x_" + std::to_string(i);
    it.startTime = "2026-12-14T08:00:00";
    it.endTime = "2026-12-14T08:01:00";
    it.type = "time";
    items.push_back(it);
  }
  struct Case {
    size_t count;
    std::vector<size_t> nums;
  };
  for (const Case& c : {Case{45, {20, 20, 5}}, Case{20, {20}}, Case{1, {1}}, Case{0, {0}}}) {
    const std::vector<tGbRecordItem> some(items.begin(), items.begin() + long(c.count));
    const auto pages = gbRecordInfoPages("9", kDev, "cam <1>", some, tGbCharset::Utf8);
    ASSERT_EQ(pages.size(), c.nums.size()) << c.count;
    for (size_t i = 0; i < pages.size(); ++i) {
      std::string why;
      const auto r = parseGbBody(pages[i], why);
      ASSERT_TRUE(r) << why << pages[i];
      EXPECT_EQ(r->root, "Response");
      EXPECT_EQ(r->cmdType, "RecordInfo");
      EXPECT_EQ(r->sumNum, c.count);
      EXPECT_EQ(countOf(pages[i], "<Item>"), c.nums[i]);
      if (c.nums[i] == 0) {
        EXPECT_EQ(pages[i].find("RecordList"), std::string::npos) << pages[i];
      } else {
        EXPECT_NE(pages[i].find("<RecordList Num=\"" + std::to_string(c.nums[i]) + "\">"), std::string::npos);
      }
    }
  }
  const auto one = gbRecordInfoPages("9", kDev, "cam <1>", {items[7]}, tGbCharset::Utf8)[0];
  for (const char* want :
       {"<Name>cam &lt;1&gt;</Name>", "<FilePath>file_7</FilePath>", "<StartTime>2026-12-14T08:00:00</StartTime>",
        "<Secrecy>0</Secrecy>", "<Type>time</Type>", "<Address>rtsp://127.0.0.1:554/record/x_7</Address>"})
    EXPECT_NE(one.find(want), std::string::npos) << want << one;
}

TEST(GbManscdp, AlarmPresetAndConfigDocuments) {
  tGbAlarm a;
  a.deviceId = kDev;
  a.priority = 3;
  a.method = 5;
  a.alarmType = 2;
  a.time = "2026-12-14T08:00:00";
  a.description = "移动侦测报警";
  const std::string alarm = gbAlarmNotify(12, a, tGbCharset::Gb2312);
  std::string why;
  const auto r = parseGbBody(alarm, why);
  ASSERT_TRUE(r) << why;
  EXPECT_EQ(r->root, "Notify");
  EXPECT_EQ(r->cmdType, "Alarm");
  for (const char* want : {"<AlarmPriority>3</AlarmPriority>", "<AlarmMethod>5</AlarmMethod>",
                           "<AlarmTime>2026-12-14T08:00:00</AlarmTime>", "<Info>", "<AlarmType>2</AlarmType>",
                           "<AlarmDescription>移动侦测报警</AlarmDescription>"})
    EXPECT_NE(alarm.find(want), std::string::npos) << want << alarm;
  a.alarmType = 0;
  a.description.clear();
  const std::string bare = gbAlarmNotify(13, a, tGbCharset::Utf8);
  EXPECT_EQ(bare.find("<Info>"), std::string::npos) << bare;
  EXPECT_EQ(bare.find("AlarmDescription"), std::string::npos) << bare;

  const std::string none = gbPresetList("4", kDev, {}, tGbCharset::Utf8);
  EXPECT_NE(none.find("<PresetList Num=\"0\""), std::string::npos) << none;
  const std::string two = gbPresetList("4", kDev, {{1, "gate"}, {7, "door"}}, tGbCharset::Utf8);
  EXPECT_NE(two.find("<PresetList Num=\"2\">"), std::string::npos) << two;
  EXPECT_NE(two.find("<PresetID>7</PresetID>"), std::string::npos) << two;

  tGbBasicParam b;
  b.name = "centre";
  b.deviceId = kDev;
  b.serverId = "34020000002000000001";
  b.serverIp = "10.0.0.1";
  b.serverPort = 5060;
  b.expiration = 3600;
  b.heartBeatInterval = 60;
  b.heartBeatCount = 3;
  const std::string cfg = gbConfigBasic("8", b, tGbCharset::Utf8);
  for (const char* want : {"<BasicParam>", "<SIPServerID>34020000002000000001</SIPServerID>",
                           "<SIPServerPort>5060</SIPServerPort>", "<HeartBeatCount>3</HeartBeatCount>"})
    EXPECT_NE(cfg.find(want), std::string::npos) << want << cfg;
  EXPECT_EQ(cfg.find("Password"), std::string::npos);
}

TEST(GbManscdp, CatalogChangesNameWhatChanged) {
  const auto item = [](const char* id, bool online, const char* name = "cam") {
    tGbCatalogItem it;
    it.deviceId = id;
    it.name = name;
    it.parentId = kDev;
    it.civilCode = "340200";
    it.online = online;
    return it;
  };
  struct Case {
    const char* what;
    std::vector<tGbCatalogItem> before, now;
    std::vector<std::string> events;  // "id:EVENT"
  };
  const Case cases[] = {
      {"nothing", {item("1", true), item("2", false)}, {item("1", true), item("2", false)}, {}},
      {"off and on", {item("1", true), item("2", false)}, {item("1", false), item("2", true)}, {"1:OFF", "2:ON"}},
      {"added", {item("1", true)}, {item("1", true), item("3", true)}, {"3:ADD"}},
      {"removed first", {item("1", true), item("2", true)}, {item("2", true), item("4", true)}, {"1:DEL", "4:ADD"}},
      {"renamed", {item("1", true)}, {item("1", true, "gate")}, {"1:UPDATE"}},
      {"renamed and off", {item("1", true)}, {item("1", false, "gate")}, {"1:UPDATE"}},
      {"all gone", {item("1", true), item("2", true)}, {}, {"1:DEL", "2:DEL"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& x : gbCatalogChanges(c.before, c.now)) got.push_back(x.deviceId + ":" + x.event);
    EXPECT_EQ(got, c.events) << c.what;
  }
  // In the notification, ON/OFF/DEL carry the id alone, ADD the whole item.
  auto changes = gbCatalogChanges({item("1", true)}, {item("1", false), item("2", true, "new <cam>")});
  const auto pages = gbCatalogNotifyPages(5, kDev, changes, tGbCharset::Utf8);
  ASSERT_EQ(pages.size(), 1u);
  std::string why;
  const auto r = parseGbBody(pages[0], why);
  ASSERT_TRUE(r) << why;
  EXPECT_EQ(r->root, "Notify");
  EXPECT_EQ(r->cmdType, "Catalog");
  EXPECT_EQ(r->sumNum, 2u);
  EXPECT_EQ(r->itemIds, (std::vector<std::string>{"1", "2"}));
  const size_t first = pages[0].find("<DeviceID>1</DeviceID>");
  ASSERT_NE(first, std::string::npos) << pages[0];
  const std::string off = pages[0].substr(first, pages[0].find("</Item>", first) - first);
  EXPECT_NE(off.find("<Event>OFF</Event>"), std::string::npos) << off;
  EXPECT_EQ(off.find("<Name>"), std::string::npos) << off;
  EXPECT_NE(pages[0].find("<Name>new &lt;cam&gt;</Name>"), std::string::npos) << pages[0];
  EXPECT_NE(pages[0].find("<Event>ADD</Event>"), std::string::npos) << pages[0];
  EXPECT_TRUE(gbCatalogNotifyPages(5, kDev, {}, tGbCharset::Utf8).empty());
}
