// GUID/VDID texts, integer parsing, date-time values, GBK, host helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "core/wire/LogRecords.h"

namespace {
const tGUID kSample{0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
}

TEST(GuidText, CompactForm) {
  EXPECT_EQ(selfGUIDToString(tGUID{}), std::string(32, '0'));
  EXPECT_EQ(selfGUIDToString(kSample), "00112233445566778899AABBCCDDEEFF");
  tGUID ms{0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
  EXPECT_EQ(selfGUIDToString(ms), "6B29FC40CA471067B31D00DD010662DA");
}

TEST(GuidText, ParseCompactForm) {
  tGUID g;
  selfStringToGUID("00112233445566778899aabbccddeeff", g);
  EXPECT_EQ(g, kSample);
  g = {};
  selfStringToGUID("00112233445566778899AABBCCDDEEFF", g);
  EXPECT_EQ(g, kSample);

  // Wrong lengths leave the destination as it was.
  for (std::string_view bad : {"00112233445566778899AABBCCDDEEF", "00112233445566778899AABBCCDDEEFF0", ""}) {
    tGUID keep = kSample;
    selfStringToGUID(bad, keep);
    EXPECT_EQ(keep, kSample) << bad;
  }
  // Non-hex characters count as a 0 nibble in their place.
  selfStringToGUID("G0112233445566778899AABBCCDDEE-F", g);
  EXPECT_EQ(g.D1, 0x00112233u);
  EXPECT_EQ(g.D4[7], 0x0F);
  EXPECT_EQ(g.D4[6], 0xEE);
}

TEST(GuidText, BracedDatabaseForm) {
  EXPECT_EQ(guidToBraced(kSample), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  tGUID g;
  ASSERT_TRUE(bracedToGuid("{00112233-4455-6677-8899-aabbccddeeff}", g));
  EXPECT_EQ(g, kSample);
  for (std::string_view bad : {"00112233-4455-6677-8899-AABBCCDDEEFF", "{00112233-4455-6677-8899-AABBCCDDEEFG}",
                               "{001122334455-6677-8899-AABBCCDDEEFF-}", "", "{}"}) {
    tGUID keep = kSample;
    EXPECT_FALSE(bracedToGuid(bad, keep)) << bad;
    EXPECT_EQ(keep, kSample);
  }
}

TEST(Vdid, MakeAndParse) {
  EXPECT_EQ(makeVDID(kSample, 12), "00112233445566778899AABBCCDDEEFF000012");
  tGUID g;
  int32_t ch = -1;
  ASSERT_TRUE(parseVDID("00112233445566778899AABBCCDDEEFF000012", g, ch));
  EXPECT_EQ(g, kSample);
  EXPECT_EQ(ch, 12);
  tGUID keep = kSample;
  int32_t keepCh = 5;
  EXPECT_FALSE(parseVDID("00112233445566778899AABBCCDDEEFF00012", keep, keepCh));
  EXPECT_FALSE(parseVDID("00112233445566778899AABBCCDDEEFF00001x", keep, keepCh));
  EXPECT_EQ(keep, kSample);
  EXPECT_EQ(keepCh, 5);
}

TEST(SelfStrToInt, Cases) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {"", 0},
      {"12a", 0},
      {"abc", 0},
      {"-7", -7},
      {"42", 42},
      {"+3", 3},
      {"$1F", 31},
      {"0x1f", 31},
      {"0X10", 16},
      {"-$10", -16},
      {"$", 0},
      {"0x", 0},
      {"-", 0},
      {" 5", 5},
      {"5 ", 0},
      {"2147483647", 2147483647},
      {"2147483648", 0},
      {"-2147483648", INT32_MIN},
      {"$FFFFFFFF", -1},
      {"$100000000", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(selfstrtoint(c.text), c.want) << '"' << c.text << '"';
}

TEST(DateTime, CalendarEncoding) {
  EXPECT_EQ(encodeDateTime(1899, 12, 30), 0.0);
  EXPECT_EQ(encodeDateTime(1970, 1, 1), 25569.0);
  EXPECT_DOUBLE_EQ(encodeDateTime(2000, 1, 1, 12), 36526.5);
  tDateTimeParts p = decodeDateTime(encodeDateTime(2024, 2, 29, 23, 59, 58, 999));
  EXPECT_EQ(p.year, 2024);
  EXPECT_EQ(p.month, 2);
  EXPECT_EQ(p.day, 29);
  EXPECT_EQ(p.hour, 23);
  EXPECT_EQ(p.minute, 59);
  EXPECT_EQ(p.second, 58);
  EXPECT_EQ(p.millisecond, 999);
  // Garbage from the wire does not crash or overflow.
  tDateTimeParts z = decodeDateTime(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(z.year, 1899);
  decodeDateTime(1e300);
  decodeDateTime(-1e300);
}

TEST(DateTime, LocalTimeRoundTrip) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 1970-01-01 00:00 UTC is 08:00 local in UTC+8.
  EXPECT_DOUBLE_EQ(dateTimeFromTime(0), 25569.0 + 8.0 / 24.0);
  EXPECT_EQ(dateTimeToTime(25569.0 + 8.0 / 24.0), 0);
  auto tp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123LL));
  double dt = dateTimeFromTimePoint(tp);
  EXPECT_EQ(dateTimeToTimePoint(dt), tp);
  double now = nowDateTime();
  EXPECT_GT(now, encodeDateTime(2020, 1, 1));
  unsetenv("TZ");
  tzset();
}

TEST(Gbk, RoundTripAndTruncation) {
  std::string gbk = utf8ToGbk("程序启动");
  EXPECT_EQ(gbk, "\xB3\xCC\xD0\xF2\xC6\xF4\xB6\xAF");
  EXPECT_EQ(gbkToUtf8(gbk), "程序启动");
  EXPECT_EQ(gbkToUtf8("abc"), "abc");
  EXPECT_EQ(utf8ToGbk(""), "");

  std::string mixed = utf8ToGbk("a程序");
  EXPECT_EQ(gbkTruncate(mixed, 0), "");
  EXPECT_EQ(gbkTruncate(mixed, 1), "a");
  EXPECT_EQ(gbkTruncate(mixed, 2), "a");
  EXPECT_EQ(gbkTruncate(mixed, 3), mixed.substr(0, 3));
  EXPECT_EQ(gbkTruncate(mixed, 4), mixed.substr(0, 3));
  EXPECT_EQ(gbkTruncate(mixed, 5), mixed);
  EXPECT_EQ(gbkTruncate(mixed, 50), mixed);
}

TEST(Gbk, BadInputIsReplacedNotFatal) {
  // Lone lead byte at the end, invalid byte in the middle.
  std::string u = gbkToUtf8(
      "a\xFF"
      "b\x81");
  EXPECT_EQ(u,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // Invalid UTF-8 and a character GBK cannot hold become '?'.
  EXPECT_EQ(utf8ToGbk("x\xC3y"), "x?y");
  EXPECT_EQ(utf8ToGbk("x\xF0\x9F\x98\x80y"), "x?y");
  // Large input converts whole (output buffer refills).
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "程";
  EXPECT_EQ(gbkToUtf8(utf8ToGbk(big)), big);
}

TEST(HostHelpers, Facts) {
  EXPECT_GE(GetNoOfProcessors(), 1);
  std::string ip = gethostip();
  if (!ip.empty()) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
  EXPECT_EQ(MD5Asstring(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Asstring("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(getMsg(erproSueced), "程序启动完成.");
  EXPECT_EQ(getMsg(erClientconnected), "client connected");
  EXPECT_EQ(getMsg(20), "");
  EXPECT_EQ(getMsg(-1), "");
  EXPECT_EQ(logCodeText(lgNodeOnline), "上线");
  EXPECT_EQ(logCodeText(lgEnd), "");
  EXPECT_EQ(logCodeText(99), "");
}
