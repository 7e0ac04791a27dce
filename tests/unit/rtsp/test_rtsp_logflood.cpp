// Bytes that are not RTSP are counted per client, not logged 20 bytes at a time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/AppBase.h"
#include "core/LogRecord.h"
#include "rtsp/RtspServerTCP.h"

namespace fs = std::filesystem;

namespace {
// Every call succeeds; the peer address is the one expected in the log lines below.
struct tQuietHost : tRtspHost {
  std::string peerAddress() override { return "127.0.0.9"; }
  std::string hostAddress() override { return "127.0.0.1"; }
  std::string getVdIDBySipId(std::string_view) override { return {}; }
  bool sendReply(std::string_view) override { return true; }
  bool attachTcp(const tRtspChannelRef&) override { return true; }
  bool attachUdp(const tRtspChannelRef&, const tRtspUdpTarget&) override { return true; }
  void releaseUdp() override {}
  void closeConnection() override {}
  void givebackPortSlot(int) override {}
};

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // The next search starts one past the previous match, so overlapping matches are counted too.
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}
}  // namespace

TEST(RtspLogFlood, BytesWithoutALineEndCostOneLineAndASummary) {
  // The process id keeps parallel runs out of each other's directories.
  const fs::path dir = fs::temp_directory_path() / ("dzrtsplog-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    tAppBase app;
    app.fLogRecord = std::make_unique<tLogRecord>();
    app.fLogRecord->Create(dir.string() + "/");
    // Logging goes through this global, so it is set while the handler runs and cleared before app
    // is destroyed.
    gAppBase = &app;
    tQuietHost host;
    tRtspParams p;
    uint32_t tick = 5000;
    p.ftick = [&] { return tick; };
    tRtspServerTCP h(host, 0, 1, p);
    // 2 MB without a line end; the bytes include ones that are not UTF-8.
    std::string chunk(4096, 'A');
    // Every seventh byte is 0xFF, so the logged sample shows those bytes escaped between runs of
    // six 'A'.
    for (size_t i = 0; i < chunk.size(); i += 7) chunk[i] = char(0xFF);
    // 512 × 4096 = 2,097,152 bytes; at 20 bytes per discard that makes 104,857 discards, with 12
    // bytes left over.
    for (int i = 0; i < 512; ++i) h.DealNatCmdData(reinterpret_cast<const uint8_t*>(chunk.data()), 0, 4096, 0);
    // Clearing writes the summary for the discards that were counted but not logged.
    h.clear();  // the client left
    app.fLogRecord->Destroy();
    gAppBase = nullptr;
  }
  std::ifstream f(dir / "DozivoLog.txt", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string log = ss.str();
  fs::remove_all(dir);
  // Two lines in all: the first discard as a sample and the summary of the other 104,856.
  EXPECT_EQ(countOf(log, "rtsp discard"), 2u) << log.substr(0, 2000);
  EXPECT_NE(log.find("rtsp discard from 127.0.0.9: \\xFFAAAAAA\\xFF"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("rtsp discard from 127.0.0.9: 104856 more before close (104857 in all"), std::string::npos)
      << log.substr(0, 2000);
}
