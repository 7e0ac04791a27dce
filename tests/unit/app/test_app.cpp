#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "app/Instance.h"
#include "console/ConsoleModel.h"
#include "core/AppBase.h"
#include "core/LogRecord.h"
#include "core/MessageLoop.h"
#include "core/VDDefs.h"
#include "support/Process.h"

TEST(Instance, SanitizedNamesStayInTheDirectoryAndStayDistinct) {
  EXPECT_EQ(sanitizeInstanceName("Corvane"), "Corvane");
  EXPECT_EQ(sanitizeInstanceName("../etc/passwd").find('/'), std::string::npos);
  EXPECT_EQ(sanitizeInstanceName("..").find('.'), std::string::npos);
  EXPECT_NE(sanitizeInstanceName("a b"), sanitizeInstanceName("a_b"));
  EXPECT_EQ(sanitizeInstanceName(""), "_");
}

TEST(ConsoleModel, LogBoxNeverHoldsMoreThan501Lines) {
  tConsoleModel m;
  for (int i = 0; i < 500; ++i) m.appendLogLine("l" + std::to_string(i));
  m.appendLogLine("line 501");
  EXPECT_EQ(m.logBox().size(), 501u);
  m.appendLogLine("line 502");
  auto box = m.logBox();
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].text, "line 502");
}

TEST(ConsoleModel, AppMsgPostsReachTheBox) {
  tMessageLoop loop;
  tConsoleModel m;
  m.attach(loop);
  loop.start();
  loop.post(WM_APPMSG, 5, std::string("hello"));
  loop.stop();
  auto box = m.logBox();
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].text, "hello");
}

// A line shown in the console's log box has one time stamp in the file and
// one in the box, and its level in both; a level below LogLevel goes nowhere.
TEST(AppLog, ShownLinesCarryOneStampAndTheirLevel) {
  dztest::TempDir t;
  tMessageLoop loop;
  tConsoleModel m;
  m.attach(loop);
  loop.start();
  {
    tAppBase app;
    app.fLogRecord = std::make_unique<tLogRecord>();
    app.fLogRecord->Create(t.dir());
    app.fMainform = &loop;
    app.AddLogText("downstream 10.0.0.5:7000: link lost", true, tLogLevel::Warn);
    app.AddLogText("client iuse num==1", true, tLogLevel::Debug);
    app.AddLogText("file only", false, tLogLevel::Error);
    app.fLogRecord->Destroy();
  }
  loop.stop();
  std::ifstream f(t.dir() + "DozivoLog.txt", std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + " WARN  downstream 10.0.0.5:7000: link lost\r")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + " ERROR file only\r"))) << lines[1];
  auto box = m.logBox();
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].level, tLogLevel::Warn);
  EXPECT_TRUE(std::regex_match(box[0].text, std::regex(stamp + " downstream 10.0.0.5:7000: link lost"))) << box[0].text;
}

#include "app/App.h"

TEST(KeepAliveBeat, FirstAfter21SecondsThenEvery20) {
  tKeepAliveBeat beat;
  std::vector<int> fired;
  for (int second = 1; second <= 81; ++second)
    if (beat.tick()) fired.push_back(second);
  EXPECT_EQ(fired, (std::vector<int>{21, 41, 61, 81}));
  // A configured beat (SipKeepAliveSeconds) keeps the same shape.
  tKeepAliveBeat fast;
  fast.period = 2;
  fired.clear();
  for (int second = 1; second <= 7; ++second)
    if (fast.tick()) fired.push_back(second);
  EXPECT_EQ(fired, (std::vector<int>{3, 5, 7}));
}

#include <filesystem>

#include "app/App.h"

// The composition root's plan: the start order of each stage and the
// shut-down order, which must stay the specified one (system services,
// upstream, downstream with the pool before the workers, then the release
// of the device manager, the pool, the client service and the users).
TEST(AppServices, StartAndStopOrder) {
  const auto dir = std::filesystem::temp_directory_path() / ("dzapp" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    tApp app;
    app.Create(dir.string(), tConfig{}, nullptr, nullptr);
    const tServiceList& s = app.services();
    EXPECT_EQ(s.startOrder(tStage::Start),
              (std::vector<std::string>{"user manager", "web console", "connection pool", "completion workers",
                                        "SIP platforms", "devices", "camera sources", "GB devices", "TV wall",
                                        "client service", "worker thread"}));
    EXPECT_EQ(s.startOrder(tStage::Second),
              (std::vector<std::string>{"catalog", "SIP cascade", "GB platforms", "SIP-id assignments",
                                        "client listener", "RTSP over TCP", "web page", "TV wall decoders",
                                        "devices loaded", "linkage server"}));
    EXPECT_EQ(s.stopOrder(),
              (std::vector<std::string>{"1.1 worker thread",  "2.0 linkage server",  "2.1 client service",
                                        "2.2 TV wall",        "2.9 GB platforms",    "3.1 linkage server",
                                        "4.0 camera sources", "4.0 GB devices",      "4.0 SIP cascade",
                                        "4.1 devices",        "4.2 connection pool", "4.3 completion workers",
                                        "5.1 web console",    "6.0 camera sources",  "6.0 GB devices",
                                        "6.0 TV wall",        "6.1 devices",         "6.2 connection pool",
                                        "6.3 client service", "6.4 web console",     "6.5 user manager"}));
  }
  std::filesystem::remove_all(dir);
}

// Shut-down steps run in order, each announced once, and a failing action
// neither stops the sequence nor hides the others.
TEST(AppServices, StopRunsByStepAndRankAndSurvivesAFailure) {
  std::vector<std::string> lines;
  tServiceList list({"", "step one", "step two"}, [&](const std::string& l, bool) { lines.push_back(l); });
  std::vector<std::string> ran;
  list.add({"a",
            tStage::Start,
            [&] { ran.push_back("start a"); },
            {{2, 2, [&] { ran.push_back("a2"); }}, {1, 1, [&] { throw std::runtime_error("boom"); }}}});
  list.add({"b", tStage::Start, [&] { ran.push_back("start b"); }, {{2, 1, [&] { ran.push_back("b2"); }}}});
  list.start(tStage::Start);
  list.stop();
  list.stop();  // once only
  EXPECT_EQ(ran, (std::vector<std::string>{"start a", "start b", "b2", "a2"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"start: a", "start: b", "step one", "stop: a",
                                             "shut-down of a failed: boom", "step two", "stop: b", "stop: a"}));
}

// The plan is the order of record: services added in any order (each
// module adds its own) start in planned order; unplanned ones follow in
// the order added.
TEST(AppServices, PlannedServicesStartInPlanOrderWhateverTheOrderAdded) {
  tServiceList list({""}, [](const std::string&, bool) {});
  list.plan({"a", "b", "c"});
  std::vector<std::string> ran;
  for (const char* n : {"x", "c", "a", "y", "b"}) list.add({n, tStage::Start, [&ran, n] { ran.push_back(n); }, {}});
  list.start(tStage::Start);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "x", "y"}));
  EXPECT_EQ(list.startOrder(tStage::Start), ran);
}

#include "app/LoadConfig.h"
#include "sip/SipStore.h"
#include "support/RawDb.h"

// The start-up load reads every table it needs through the stores: the
// settings row, the VDDev rows, the platforms and the stored trees.
TEST(LoadConfig, ReadsSettingsRowsPlatformsAndStoredTrees) {
  dztest::DbDir t;
  tClientDb db(t.file(), "1.1.1.1");
  tNvsInfo nvs{};
  nvs.fguid.D1 = 100;
  tNatDevInfo dev{};
  dev.guid.D1 = 1;
  tRDNatDevPort port{};
  port.fport = 3;
  ASSERT_TRUE(tTreeStore(db.conn()).ReplaceNatNvs(nvs, {dev}, {{dev.guid, port}}));

  tLoadedConfig c = LoadConfig(db);
  EXPECT_TRUE(c.hasclientinfo);
  EXPECT_TRUE(c.devs.empty());
  EXPECT_TRUE(c.SipServerLs.empty());
  ASSERT_EQ(c.fNatDevInfomap.at(nvs.fguid).size(), 1u);
  ASSERT_EQ(c.fNatDevPortmap.at(dev.guid).size(), 1u);
  EXPECT_EQ(c.fNatDevPortmap.at(dev.guid)[0].fport, 3);

  tNatLogin row{};
  setFieldText(row.sip, "10.0.0.9");
  row.guid.D1 = 7;
  tNodeStore(db.conn()).addDev(row);
  tSipInfo sip{};
  setFieldText(sip.Name, "up");
  tSipStore(db.conn()).addUpSip(sip);
  tclientinfo ci;
  ASSERT_TRUE(db.sys().getsystem(ci));
  c = LoadConfig(db);
  ASSERT_EQ(c.devs.size(), 1u);
  EXPECT_EQ(c.devs[0].guid, row.guid);
  ASSERT_EQ(c.SipServerLs.size(), 1u);
  EXPECT_EQ(fieldText(c.SipServerLs[0].Name), "up");
  EXPECT_EQ(c.fclientinfo.fguid, ci.fguid);
  EXPECT_EQ(c.fNatNvsInfoMap.size(), 1u);
}
