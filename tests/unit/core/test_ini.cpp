#include <gtest/gtest.h>

#include "app/App.h"
#include "core/AppBase.h"
#include "core/Config.h"
#include "core/Ini.h"
#include "core/VDHelpers.h"

namespace {
tConfig parse(const std::string& text) {
  tIniFile f;
  f.loadText(text);
  return readConfig(f, configSchema());
}
}  // namespace

TEST(Ini, DefaultsWithoutFile) {
  tIniFile f;
  EXPECT_FALSE(f.load("/nonexistent/Dozivo.ini"));
  auto c = readConfig(f, configSchema());
  EXPECT_EQ(c.app.name, "Corvane");
  EXPECT_EQ(c.app.Localip, gethostip());
  EXPECT_EQ(c.app.nCpuThread, GetNoOfProcessors());
  EXPECT_TRUE(c.get<tSipConfig>().SipserverIP.empty());
  EXPECT_EQ(c.get<tDeviceConfig>().hascell, 1);
  EXPECT_EQ(c.get<tTvWallConfig>().pushstream, 0);
  EXPECT_EQ(c.get<tDeviceConfig>().MuiThreadSend, 0);
  EXPECT_EQ(c.get<tLinkageConfig>().ListenPort, 6000);
  EXPECT_EQ(c.get<tTvWallConfig>().PIX_X, 1920);
  EXPECT_EQ(c.get<tTvWallConfig>().PIX_Y, 1080);
  EXPECT_TRUE(c.get<tLinkageConfig>().AMSIP.empty());
}

TEST(Ini, KeysAreCaseInsensitiveAndValuesRead) {
  auto c = parse(
      "; comment\r\n[dozivo]\r\nNAME=Site A\r\nlocalip = 10.1.2.3\r\nnCpuThread=3\r\n"
      "SipserverIP=1.1.1.1|2.2.2.2\r\nClientsipid=34020000002000000001\r\nhascell=0\r\n"
      "MuiThreadSend=1\r\npushstream=1\r\nMSIP=9.9.9.9\r\nMSPort=1935\r\n");
  EXPECT_EQ(c.app.name, "Site A");
  EXPECT_EQ(c.app.Localip, "10.1.2.3");
  EXPECT_EQ(c.app.nCpuThread, 3);
  EXPECT_EQ(c.get<tSipConfig>().SipserverIP, (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
  EXPECT_EQ(c.get<tSipConfig>().Clientsipid, "34020000002000000001");
  EXPECT_EQ(c.get<tDeviceConfig>().hascell, 0);
  EXPECT_EQ(c.get<tDeviceConfig>().MuiThreadSend, 1);
  EXPECT_EQ(c.get<tTvWallConfig>().pushstream, 1);
  EXPECT_EQ(c.get<tLinkageConfig>().MSIP, "9.9.9.9");
  EXPECT_EQ(c.get<tLinkageConfig>().MSPort, "1935");
}

TEST(Ini, ListenPortRules) {
  EXPECT_EQ(parse("[Dozivo]\nListenPort=\n").get<tLinkageConfig>().ListenPort, 0);  // empty: no linkage server
  EXPECT_EQ(parse("[Dozivo]\n").get<tLinkageConfig>().ListenPort, 6000);            // missing key
  EXPECT_EQ(parse("[Dozivo]\nListenPort=7001\n").get<tLinkageConfig>().ListenPort, 7001);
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
  EXPECT_TRUE(one.get<tLinkageConfig>().AMSIP.empty());
  EXPECT_TRUE(one.get<tLinkageConfig>().AMSIPMap.empty());
  EXPECT_TRUE(one.get<tLinkageConfig>().AMSPort.empty());
  auto two = parse("[Dozivo]\nAMSIP=1.2.3.4|5.6.7.8\nAMSPort=1935|19350\n");
  EXPECT_EQ(two.get<tLinkageConfig>().AMSIP, "1.2.3.4");
  EXPECT_EQ(two.get<tLinkageConfig>().AMSIPMap, "5.6.7.8");
  EXPECT_EQ(two.get<tLinkageConfig>().AMSPort, "1935");
  EXPECT_EQ(two.get<tLinkageConfig>().AMSPortMap, "19350");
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
  } cases[] = {{103, "断线重连"}, {0, "未录"},     {1, "正常录像"}, {3, "正常录像"},
               {2, "报警录像"},   {6, "报警录像"}, {4, "计划录像"}, {8, ""}};
  for (auto& c : cases) EXPECT_EQ(gettextbyteRecordType(c.v), c.t) << int(c.v);
}

TEST(Ini, NCpuThreadNonNumericGivesDefault) {
  EXPECT_EQ(parse("[Dozivo]\nnCpuThread=lots\n").app.nCpuThread, GetNoOfProcessors());
}

TEST(Ini, WaitingPeriodAndConnectRetry) {
  auto d = parse("[Dozivo]\n");
  EXPECT_EQ(d.app.WaitSeconds, 60);
  EXPECT_EQ(d.get<tDeviceConfig>().ConnectRetrySeconds, 60);
  auto c = parse("[Dozivo]\nWaitSeconds=5\nConnectRetrySeconds=0\n");
  EXPECT_EQ(c.app.WaitSeconds, 5);
  EXPECT_EQ(c.get<tDeviceConfig>().ConnectRetrySeconds, 1);  // at least one second
}

TEST(Ini, RtspTcpKeys) {
  auto d = parse("[Dozivo]\n");
  EXPECT_EQ(d.get<tRtspConfig>().RtspTcpPort, 8554);
  EXPECT_TRUE(d.get<tRtspConfig>().RtspTcpAlways);
  EXPECT_EQ(d.get<tRtspConfig>().RtspUdpPortBase, 45000);
  EXPECT_EQ(d.get<tRtspConfig>().RtspTcpSlots, 1000);
  auto c = parse("[Dozivo]\nRtspTcpPort=9554\nRtspTcpAlways=0\nRtspUdpPortBase=30000\nRtspTcpSlots=4\n");
  EXPECT_EQ(c.get<tRtspConfig>().RtspTcpPort, 9554);
  EXPECT_FALSE(c.get<tRtspConfig>().RtspTcpAlways);
  EXPECT_EQ(c.get<tRtspConfig>().RtspUdpPortBase, 30000);
  EXPECT_EQ(c.get<tRtspConfig>().RtspTcpSlots, 4);
  // A slot count out of range: the default (ports out of range stop the
  // start: PortKeysAndBindAddressesAreChecked).
  auto b = parse("[Dozivo]\nRtspTcpSlots=0\n");
  EXPECT_EQ(b.get<tRtspConfig>().RtspTcpSlots, 1000);
  EXPECT_EQ(b.get<tRtspConfig>().RtspUdpPortBase, 45000);
}

// The connection cap and the DESCRIBE wait: defaults, values in range,
// out of range (the cap: its default; the wait: clamped to 0..30000 ms).
TEST(Ini, RtspConnectionCapAndDescribeWait) {
  const struct {
    const char* ini;
    int maxConnections, describeWaitMs;
  } cases[] = {
      {"", 20000, 2000},
      {"RtspMaxConnections=4000\nRtspDescribeWaitMs=0\n", 4000, 0},
      {"RtspMaxConnections=0\nRtspDescribeWaitMs=-5\n", 20000, 0},
      {"RtspMaxConnections=2000000\nRtspDescribeWaitMs=99999\n", 20000, 30000},
  };
  for (const auto& c : cases) {
    auto cfg = parse(std::string("[Dozivo]\n") + c.ini);
    EXPECT_EQ(cfg.get<tRtspConfig>().RtspMaxConnections, c.maxConnections) << c.ini;
    EXPECT_EQ(cfg.get<tRtspConfig>().RtspDescribeWaitMs, c.describeWaitMs) << c.ini;
  }
}

TEST(Ini, RtspIdleSecondsWithinOneToAnHourElseTheDefault) {
  const std::pair<const char*, int> cases[] = {
      {"", 20},
      {"RtspIdleSeconds=4\n", 4},
      {"RtspIdleSeconds=1\n", 1},
      {"RtspIdleSeconds=3600\n", 3600},
      {"RtspIdleSeconds=0\n", 20},
      {"RtspIdleSeconds=3601\n", 20},
      {"RtspIdleSeconds=-5\n", 20},
  };
  for (const auto& [line, want] : cases)
    EXPECT_EQ(parse(std::string("[Dozivo]\n") + line).get<tRtspConfig>().RtspIdleSeconds, want) << line;
}

// The printed configuration is a Dozivo.ini that reads back to the same
// values (every key printed under its own name), with the password masked.
TEST(Ini, PrintedConfigurationReadsBackAndMasksThePassword) {
  const std::string text =
      "[Dozivo]\nname=Site B\nLocalip=10.0.0.7\nnCpuThread=2\nSipserverIP=1.1.1.1|2.2.2.2\n"
      "Clientsipid=34020000002000000001\nhascell=0\nMuiThreadSend=1\npushstream=1\nListenPort=7001\n"
      "PIX_X=1280\nPIX_Y=720\nAMSIP=1.2.3.4|5.6.7.8\nAMSPort=1935|19350\nDefaultPassword=s3cret\n"
      "RequireLogin=0\nRelayTimeout=12\nRtspTcpPort=9554\nRtspTcpAlways=0\nRtspTcpSlots=8\nRtspIdleSeconds=7\n";
  const std::string printed = printConfig(parse(text), configSchema());
  EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
  EXPECT_NE(printed.find("DefaultPassword=********"), std::string::npos) << printed;
  EXPECT_EQ(printConfig(parse(printed), configSchema()), printed);
  const tConfig back = parse(printed);
  EXPECT_EQ(back.app.name, "Site B");
  EXPECT_EQ(back.get<tSipConfig>().SipserverIP, (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
  EXPECT_EQ(back.get<tLinkageConfig>().AMSPortMap, "19350");
  EXPECT_EQ(back.get<tTvWallConfig>().PIX_Y, 720);
  EXPECT_FALSE(back.get<tClientConfig>().RequireLogin);
  EXPECT_EQ(back.get<tDeviceConfig>().RelayTimeout, 12);
  EXPECT_EQ(back.get<tRtspConfig>().RtspTcpSlots, 8);
  EXPECT_EQ(back.get<tRtspConfig>().RtspIdleSeconds, 7);
  // An empty password is shown as empty: operators see that it is not set.
  EXPECT_NE(printConfig(parse("[Dozivo]\n"), configSchema()).find("DefaultPassword=\n"), std::string::npos);
}

// What waits for a restart in Dozivo.ini: the keys whose effective value
// differs between what runs and what the file holds now, whatever the
// file's spelling of an unchanged value (a default written out, spaces).
TEST(Ini, ChangedKeysBetweenWhatRunsAndTheFile) {
  const auto printed = [](const std::string& body) { return printConfig(parse("[Dozivo]\n" + body), configSchema()); };
  struct tCase {
    const char* running;
    const char* saved;
    std::vector<std::string> changed;
  };
  const tCase cases[] = {
      {"", "", {}},
      {"", "ConsolePort=8080\n", {}},  // the default, written out
      {"RtspTcpPort=8554\n", "RtspTcpPort=9554\n", {"RtspTcpPort: 8554 → 9554"}},
      {"ClientBindIP=\nConsolePort=8080\n",
       "ClientBindIP=127.0.0.1\nConsolePort=8090\n",
       {"ClientBindIP:  → 127.0.0.1", "ConsolePort: 8080 → 8090"}},
      // Secrets are compared as printed: a new password is not shown.
      {"DefaultPassword=a\n", "DefaultPassword=b\n", {}},
      {"DefaultPassword=\n", "DefaultPassword=b\n", {"DefaultPassword:  → ********"}},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " / " + c.saved);
    EXPECT_EQ(changedKeys(printed(c.running), printed(c.saved)), c.changed);
  }
  // A key that only one side has counts as changed too.
  EXPECT_EQ(changedKeys("[Dozivo]\nA=1\nB=2\n", "; comment\nB=2\nC=3\n"),
            (std::vector<std::string>{"C:  → 3", "A: 1 → "}));
}

// Every port key is range-checked and every bind address must parse: a bad
// value stops the start with a message naming the key (no silent default).
TEST(Ini, PortKeysAndBindAddressesAreChecked) {
  const char* good[] = {"ListenPort=0",      "ListenPort=65535",       "RtspTcpPort=0",
                        "RtspTcpPort=65535", "RtspUdpPortBase=1024",   "MSPort=",
                        "MSPort=1935",       "DLPControlPort=65535",   "AMSPort=1935|19350",
                        "ClientBindIP=",     "ClientBindIP=127.0.0.1", "RtspTcpBindIP=0.0.0.0"};
  for (const char* g : good) EXPECT_NO_THROW(parse(std::string("[Dozivo]\n") + g + "\n")) << g;
  const char* bad[] = {"ListenPort=65536",   "ListenPort=-1",         "RtspTcpPort=70000",
                       "RtspTcpPort=-5",     "RtspUdpPortBase=70000", "RtspUdpPortBase=65000",
                       "RtspUdpPortBase=80", "MSPort=99999",          "MSPort=rtmp",
                       "DLPControlPort=-1",  "AMSPort=1935|65536",    "ClientBindIP=localhost",
                       "ClientBindIP=1.2.3", "RtspTcpBindIP=::1",     "RtspTcpBindIP=10.0.0.300"};
  for (const char* b : bad) {
    try {
      parse(std::string("[Dozivo]\n") + b + "\n");
      ADD_FAILURE() << b << " accepted";
    } catch (const tIniError& e) {
      std::string key(b, std::string(b).find('='));
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  auto d = parse("[Dozivo]\n");
  EXPECT_EQ(d.get<tClientConfig>().ClientBindIP, "");
  EXPECT_EQ(d.get<tRtspConfig>().RtspTcpBindIP, "");
  EXPECT_EQ(d.get<tClientConfig>().LoginTimeout, 60);
  EXPECT_EQ(d.get<tClientConfig>().ClientMaxConnections, 10000);
  EXPECT_EQ(d.get<tClientConfig>().ClientMaxPerAddress, 200);
  EXPECT_EQ(d.get<tRtspConfig>().RtspMaxPerAddress, 64);
  EXPECT_EQ(d.get<tRtspConfig>().RtspRequestTimeout, 10);
  auto c = parse("[Dozivo]\nClientBindIP= 127.0.0.1 \nRtspTcpBindIP=10.1.2.3\nLoginTimeout=0\n");
  EXPECT_EQ(c.get<tClientConfig>().ClientBindIP, "127.0.0.1");
  EXPECT_EQ(c.get<tRtspConfig>().RtspTcpBindIP, "10.1.2.3");
  EXPECT_EQ(c.get<tClientConfig>().LoginTimeout, 0);
  EXPECT_EQ(printConfig(parse(printConfig(c, configSchema())), configSchema()), printConfig(c, configSchema()));
}
