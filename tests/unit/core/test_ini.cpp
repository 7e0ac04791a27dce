#include <gtest/gtest.h>

#include "core/Ini.h"
#include "core/VDHelpers.h"

namespace {
tIniConfig parse(const std::string& text) {
  tIniFile f;
  f.loadText(text);
  return readDozivoIni(f);
}
}  // namespace

TEST(Ini, DefaultsWithoutFile) {
  tIniFile f;
  EXPECT_FALSE(f.load("/nonexistent/Dozivo.ini"));
  auto c = readDozivoIni(f);
  EXPECT_EQ(c.name, "Corvane");
  EXPECT_EQ(c.Localip, gethostip());
  EXPECT_EQ(c.nCpuThread, GetNoOfProcessors());
  EXPECT_TRUE(c.SipserverIP.empty());
  EXPECT_EQ(c.hascell, 1);
  EXPECT_EQ(c.pushstream, 0);
  EXPECT_EQ(c.MuiThreadSend, 0);
  EXPECT_EQ(c.ListenPort, 6000);
  EXPECT_EQ(c.PIX_X, 1920);
  EXPECT_EQ(c.PIX_Y, 1080);
  EXPECT_TRUE(c.AMSIP.empty());
}

TEST(Ini, KeysAreCaseInsensitiveAndValuesRead) {
  auto c = parse(
      "; comment\r\n[dozivo]\r\nNAME=Site A\r\nlocalip = 10.1.2.3\r\nnCpuThread=3\r\n"
      "SipserverIP=1.1.1.1|2.2.2.2\r\nClientsipid=34020000002000000001\r\nhascell=0\r\n"
      "MuiThreadSend=1\r\npushstream=1\r\nMSIP=9.9.9.9\r\nMSPort=1935\r\n");
  EXPECT_EQ(c.name, "Site A");
  EXPECT_EQ(c.Localip, "10.1.2.3");
  EXPECT_EQ(c.nCpuThread, 3);
  EXPECT_EQ(c.SipserverIP, (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
  EXPECT_EQ(c.Clientsipid, "34020000002000000001");
  EXPECT_EQ(c.hascell, 0);
  EXPECT_EQ(c.MuiThreadSend, 1);
  EXPECT_EQ(c.pushstream, 1);
  EXPECT_EQ(c.MSIP, "9.9.9.9");
  EXPECT_EQ(c.MSPort, "1935");
}

TEST(Ini, ListenPortRules) {
  EXPECT_EQ(parse("[Dozivo]\nListenPort=\n").ListenPort, 0);  // empty: no linkage server
  EXPECT_EQ(parse("[Dozivo]\n").ListenPort, 6000);           // missing key
  EXPECT_EQ(parse("[Dozivo]\nListenPort=7001\n").ListenPort, 7001);
  for (const char* bad : {"ListenPort=60a0", "ListenPort=0x10", "PIX_X=wide", "PIX_Y=", "PIX_Y=1e3"}) {
    try {
      parse(std::string("[Dozivo]\n") + bad + "\n");
      ADD_FAILURE() << bad << " accepted";
    } catch (const tIniError& e) {
      std::string key(bad, std::string(bad).find('='));
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

TEST(Ini, AmsSplitNeedsTwoParts) {
  auto one = parse("[Dozivo]\nAMSIP=1.2.3.4\nAMSPort=1935\n");
  EXPECT_TRUE(one.AMSIP.empty());
  EXPECT_TRUE(one.AMSIPMap.empty());
  EXPECT_TRUE(one.AMSPort.empty());
  auto two = parse("[Dozivo]\nAMSIP=1.2.3.4|5.6.7.8\nAMSPort=1935|19350\n");
  EXPECT_EQ(two.AMSIP, "1.2.3.4");
  EXPECT_EQ(two.AMSIPMap, "5.6.7.8");
  EXPECT_EQ(two.AMSPort, "1935");
  EXPECT_EQ(two.AMSPortMap, "19350");
}

TEST(Ini, SplitString) {
  EXPECT_EQ(SplitString("", "|"), (std::vector<std::string>{""}));
  EXPECT_EQ(SplitString("a|b|", "|"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(SplitString("abc", "|"), (std::vector<std::string>{"abc"}));
}

TEST(Ini, RecordTypeText) {
  struct {
    uint8_t v;
    const char* t;
  } cases[] = {{103, "断线重连"}, {0, "未录"}, {1, "正常录像"}, {3, "正常录像"},
               {2, "报警录像"},   {6, "报警录像"}, {4, "计划录像"}, {8, ""}};
  for (auto& c : cases) EXPECT_EQ(gettextbyteRecordType(c.v), c.t) << int(c.v);
}

TEST(Ini, NCpuThreadNonNumericGivesDefault) {
  EXPECT_EQ(parse("[Dozivo]\nnCpuThread=lots\n").nCpuThread, GetNoOfProcessors());
}

TEST(Ini, WaitingPeriodAndConnectRetry) {
  auto d = parse("[Dozivo]\n");
  EXPECT_EQ(d.WaitSeconds, 60);
  EXPECT_EQ(d.ConnectRetrySeconds, 60);
  auto c = parse("[Dozivo]\nWaitSeconds=5\nConnectRetrySeconds=0\n");
  EXPECT_EQ(c.WaitSeconds, 5);
  EXPECT_EQ(c.ConnectRetrySeconds, 1);  // at least one second
}

TEST(Ini, RtspTcpKeys) {
  auto d = parse("[Dozivo]\n");
  EXPECT_EQ(d.RtspTcpPort, 8554);
  EXPECT_EQ(d.RtspTcpAlways, 1);
  EXPECT_EQ(d.RtspUdpPortBase, 45000);
  EXPECT_EQ(d.RtspTcpSlots, 1000);
  auto c = parse("[Dozivo]\nRtspTcpPort=9554\nRtspTcpAlways=0\nRtspUdpPortBase=30000\nRtspTcpSlots=4\n");
  EXPECT_EQ(c.RtspTcpPort, 9554);
  EXPECT_EQ(c.RtspTcpAlways, 0);
  EXPECT_EQ(c.RtspUdpPortBase, 30000);
  EXPECT_EQ(c.RtspTcpSlots, 4);
  // Ports of the last slot past 65535, or a port out of range: defaults.
  auto b = parse("[Dozivo]\nRtspTcpPort=70000\nRtspUdpPortBase=65000\nRtspTcpSlots=0\n");
  EXPECT_EQ(b.RtspTcpPort, 8554);
  EXPECT_EQ(b.RtspTcpSlots, 1000);
  EXPECT_EQ(b.RtspUdpPortBase, 45000);
}

TEST(Ini, RtspIdleSecondsWithinOneToAnHourElseTheDefault) {
  const std::pair<const char*, int> cases[] = {
      {"", 20}, {"RtspIdleSeconds=4\n", 4}, {"RtspIdleSeconds=1\n", 1}, {"RtspIdleSeconds=3600\n", 3600},
      {"RtspIdleSeconds=0\n", 20}, {"RtspIdleSeconds=3601\n", 20}, {"RtspIdleSeconds=-5\n", 20},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(parse(std::string("[Dozivo]\n") + line).RtspIdleSeconds, want) << line;
}
