#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/LogRecord.h"
#include "core/wire/LogRecords.h"
#include "support/Process.h"

namespace fs = std::filesystem;
using dztest::TempDir;

namespace {
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::string> out;
  std::string l;
  while (std::getline(f, l)) out.push_back(l);
  return out;
}
}  // namespace

TEST(LogRecord, LineFormatIsStampLevelTextCrlf) {
  TempDir t;
  tLogRecord r;
  r.Create(t.dir());
  r.addLog("hello 世界");
  r.addLog("port taken", tLogLevel::Error);
  r.Destroy();
  auto lines = readLines(t.dir() + "DozivoLog.txt");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO  hello 世界\r)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR port taken\r)")))
      << lines[1];
  struct stat st {};
  ASSERT_EQ(::stat((t.dir() + "DozivoLog.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(LogRecord, ThreadsKeepEnqueueOrderAndDestroyFlushesTheRest) {
  TempDir t;
  tLogRecord r;
  r.Create(t.dir());
  constexpr int kThreads = 4, kPer = 2000;
  std::vector<std::thread> th;
  for (int i = 0; i < kThreads; ++i)
    th.emplace_back([&r, i] {
      for (int k = 0; k < kPer; ++k) r.addLog("t" + std::to_string(i) + " " + std::to_string(k));
    });
  for (auto& x : th) x.join();
  r.addLog("last line");  // queued right before shut-down
  r.Destroy();
  auto lines = readLines(t.dir() + "DozivoLog.txt");
  ASSERT_EQ(lines.size(), size_t(kThreads * kPer + 1));
  std::vector<int> next(kThreads, 0);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::istringstream in(lines[i].substr(26));  // after the stamp and the level tag
    std::string tag;
    int k = -1;
    in >> tag >> k;
    int ti = std::stoi(tag.substr(1));
    EXPECT_EQ(k, next[ti]) << "per-thread order broken at line " << i;
    next[ti] = k + 1;
  }
  EXPECT_NE(lines.back().find("last line"), std::string::npos);
}

TEST(LogRecord, RestartKeepsOnlyThePreviousRunAsBackup) {
  TempDir t;
  {
    tLogRecord r;
    r.Create(t.dir());
    r.addLog("first run");
  }
  {
    tLogRecord r;
    r.Create(t.dir());
    r.addLog("second run");
  }
  auto cur = readLines(t.dir() + "DozivoLog.txt");
  auto prev = readLines(t.dir() + "DozivoLog.txt.1");
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_NE(cur[0].find("second run"), std::string::npos);
  ASSERT_EQ(prev.size(), 1u);
  EXPECT_NE(prev[0].find("first run"), std::string::npos);
}

TEST(LogRecord, QueueIsBoundedAndDropsAreCounted) {
  TempDir t;
  tLogRecord r;
  r.Create(t.dir());
  r.stop();  // writer stopped: everything stays queued
  std::string big(64 * 1024, 'x');
  const size_t n = tLogRecord::kMaxQueuedBytes / big.size() + 10;
  for (size_t i = 0; i < n; ++i) r.addLog(big);
  r.Destroy();
  auto lines = readLines(t.dir() + "DozivoLog.txt");
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.size(), n);
  EXPECT_NE(lines.back().find("lines dropped"), std::string::npos);
}

TEST(LogRecord, SystemRecordsReachTheSinkOnTheWriter) {
  TempDir t;
  tLogRecord r;
  std::vector<tVDDevRecord> got;
  std::mutex mu;
  r.setDbSink([&](const std::vector<tVDDevRecord>& v) {
    std::lock_guard lk(mu);
    got.insert(got.end(), v.begin(), v.end());
  });
  r.Create(t.dir());
  auto rec = std::make_unique<tVDDevRecord>();
  rec->fctrltype = 7;
  r.addsyslog(std::move(rec));
  r.Destroy();
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fctrltype, 7);
}

TEST(LogRecord, PeerBytesCannotBreakTheUtf8LineFile) {
  TempDir t;
  tLogRecord r;
  r.Create(t.dir());
  r.addLog("rtsp discard \xff\xfe\xc4\xe3\r\n2026-01-01 00:00:00 forged line");
  r.addLog("next");
  r.Destroy();
  auto lines = readLines(t.dir() + "DozivoLog.txt");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("rtsp discard \\xFF\\xFE\\xC4\\xE3\\x0D\\x0A2026-01-01 00:00:00 forged line\r"),
            std::string::npos)
      << lines[0];
}

TEST(LogRecord, FileRollsOverAtItsSizeCapAndGoesOn) {
  TempDir t;
  { std::ofstream(t.dir() + "DozivoLog.txt") << "previous run\r\n"; }
  constexpr uint64_t kCap = 8192;
  tLogRecord r;
  r.Create(t.dir(), "DozivoLog.txt", kCap);
  // The start-up rule still holds: the previous run is the backup.
  EXPECT_EQ(readLines(t.dir() + "DozivoLog.txt.1").at(0), "previous run\r");
  const std::string pad(180, 'p');
  for (int i = 0; i < 100; ++i) r.addLog("line " + std::to_string(i) + " " + pad);
  r.Destroy();
  EXPECT_GE(r.rollCount(), 2u);
  for (const char* f : {"DozivoLog.txt", "DozivoLog.txt.1"})
    EXPECT_LE(std::filesystem::file_size(t.dir() + f), kCap) << f;
  auto cur = readLines(t.dir() + "DozivoLog.txt");
  auto prev = readLines(t.dir() + "DozivoLog.txt.1");
  ASSERT_FALSE(cur.empty());
  ASSERT_FALSE(prev.empty());
  EXPECT_NE(cur.front().find("log continued: the earlier part of this run is in DozivoLog.txt.1"), std::string::npos);
  EXPECT_NE(cur.back().find("line 99 "), std::string::npos);
  // The two files together end with an unbroken run of lines.
  std::vector<std::string> all(prev.begin(), prev.end());
  all.insert(all.end(), cur.begin() + 1, cur.end());
  int expect = -1;
  for (auto& l : all) {
    auto p = l.find(" line ");
    if (p == std::string::npos) continue;
    int k = std::stoi(l.substr(p + 6));
    if (expect >= 0) {
      EXPECT_EQ(k, expect);
    }
    expect = k + 1;
  }
  EXPECT_EQ(expect, 100);
}

// LogLevel: a line is written when its level is at or above the threshold.
TEST(LogRecord, LinesBelowTheLevelAreNotWritten) {
  const std::pair<tLogLevel, std::vector<std::string>> cases[] = {
      {tLogLevel::Error, {"ERROR e"}},
      {tLogLevel::Warn, {"ERROR e", "WARN  w"}},
      {tLogLevel::Info, {"ERROR e", "WARN  w", "INFO  i"}},
      {tLogLevel::Debug, {"ERROR e", "WARN  w", "INFO  i", "DEBUG d"}},
  };
  for (const auto& [level, want] : cases) {
    TempDir t;
    tLogRecord r;
    r.setLevel(level);
    r.Create(t.dir());
    r.addLog("e", tLogLevel::Error);
    r.addLog("w", tLogLevel::Warn);
    r.addLog("i", tLogLevel::Info);
    r.addLog("d", tLogLevel::Debug);
    r.Destroy();
    std::vector<std::string> got;
    for (const auto& l : readLines(t.dir() + "DozivoLog.txt")) got.push_back(l.substr(20, l.size() - 21));
    EXPECT_EQ(got, want) << logLevelName(level);
  }
  EXPECT_EQ(parseLogLevel("WARN"), tLogLevel::Warn);
  EXPECT_EQ(parseLogLevel("debug"), tLogLevel::Debug);
  EXPECT_EQ(parseLogLevel("verbose"), std::nullopt);
  EXPECT_EQ(parseLogLevel(""), std::nullopt);
}

// LogKeep: each start moves the earlier files up one number; the oldest
// beyond LogKeep is dropped; 0 keeps none.
TEST(LogRecord, StartsKeepLogKeepEarlierFiles) {
  for (int keep : {0, 1, 3}) {
    TempDir t;
    for (int run = 1; run <= 5; ++run) {
      tLogRecord r;
      r.Create(t.dir(), "DozivoLog.txt", tLogRecord::kDefaultMaxFileBytes, keep);
      r.addLog("run " + std::to_string(run));
    }
    EXPECT_NE(readLines(t.dir() + "DozivoLog.txt").at(0).find("run 5"), std::string::npos);
    for (int i = 1; i <= 5; ++i) {
      const std::string f = t.dir() + "DozivoLog.txt." + std::to_string(i);
      if (i <= keep) {
        ASSERT_TRUE(fs::exists(f)) << keep << " " << f;
        EXPECT_NE(readLines(f).at(0).find("run " + std::to_string(5 - i)), std::string::npos) << keep << " " << f;
      } else {
        EXPECT_FALSE(fs::exists(f)) << keep << " " << f;
      }
    }
  }
}

TEST(LogRecord, RollOversKeepLogKeepEarlierFiles) {
  TempDir t;
  constexpr uint64_t kCap = 4096;
  tLogRecord r;
  r.Create(t.dir(), "DozivoLog.txt", kCap, 2);
  const std::string pad(200, 'p');
  for (int i = 0; i < 200; ++i) r.addLog("line " + std::to_string(i) + " " + pad);
  r.Destroy();
  EXPECT_GE(r.rollCount(), 3u);
  EXPECT_FALSE(fs::exists(t.dir() + "DozivoLog.txt.3"));
  // .2, .1 and the current file hold the newest lines without a gap.
  std::vector<std::string> all;
  for (const char* f : {"DozivoLog.txt.2", "DozivoLog.txt.1", "DozivoLog.txt"}) {
    auto l = readLines(t.dir() + f);
    ASSERT_FALSE(l.empty()) << f;
    all.insert(all.end(), l.begin(), l.end());
  }
  int expect = -1;
  for (auto& l : all) {
    auto p = l.find(" line ");
    if (p == std::string::npos) continue;
    int k = std::stoi(l.substr(p + 6));
    if (expect >= 0) {
      EXPECT_EQ(k, expect);
    }
    expect = k + 1;
  }
  EXPECT_EQ(expect, 200);
}
