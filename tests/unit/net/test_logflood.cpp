// A peer that sends nothing but broken frames costs a log line per interval,
// not one per broken frame.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/IOCPSvr.h"
#include "support/NetLogs.h"
#include "support/Process.h"

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

namespace {
using tLogs = dztest::NetLogs;

using dztest::waitUntil;

void put32(std::vector<uint8_t>& v, uint32_t x) {
  uint8_t b[4];
  std::memcpy(b, &x, 4);
  v.insert(v.end(), b, b + 4);
}

std::vector<uint8_t> frame(size_t n) {
  std::vector<uint8_t> v;
  put32(v, 0xFFFFFFFF);
  put32(v, uint32_t(n));
  put32(v, 0xFBFBFBFB);
  v.resize(v.size() + n, 0);
  put32(v, 0xFDFDFDFD);
  put32(v, ~uint32_t(n));
  put32(v, 0xFCFCFCFC);
  return v;
}

// Heads that declare more than any receive buffer holds.
std::vector<uint8_t> impossibleHeads(size_t bytes) {
  std::vector<uint8_t> v;
  while (v.size() + 12 <= bytes) {
    put32(v, 0xFFFFFFFF);
    put32(v, 0x7FFFFFF0);
    put32(v, 0xFBFBFBFB);
  }
  return v;
}
}  // namespace

TEST(LogFlood, ImpossibleFrameHeadsAreCountedNotLoggedOneByOne) {
  tLogs logs;
  auto clk = std::make_shared<tManualClock>();
  tIOCPworker w{1};
  w.start();
  {
    tIOCPSvr svr(w, 0, clk);
    svr.f_nPort = 0;
    std::atomic<int> frames{0};
    svr.SetDealNatdata([&](const uint8_t*, int32_t, int32_t, tIOHandle) { ++frames; });
    ASSERT_TRUE(svr.Start());
    boost::asio::io_context io;
    tcp::socket s(io);
    s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), uint16_t(svr.boundPort())});
    // 1 MB of heads, then a good frame that shows they were all read.
    boost::asio::write(s, boost::asio::buffer(impossibleHeads(1 << 20)));
    boost::asio::write(s, boost::asio::buffer(frame(68)));
    ASSERT_TRUE(waitUntil([&] { return frames.load() == 1; }, 10s));
    EXPECT_EQ(logs.count("frame too long"), 1u);
    // After the interval, the next one brings the count of the rest.
    clk->advance(61s);
    boost::asio::write(s, boost::asio::buffer(impossibleHeads(12)));
    boost::asio::write(s, boost::asio::buffer(frame(68)));
    ASSERT_TRUE(waitUntil([&] { return frames.load() == 2; }, 10s));
    EXPECT_EQ(logs.count("frame too long"), 2u);
    EXPECT_EQ(logs.count(" more in 61 s"), 1u);
    // And what comes after it is written when the connection goes.
    boost::asio::write(s, boost::asio::buffer(impossibleHeads(1200)));
    boost::asio::write(s, boost::asio::buffer(frame(68)));
    ASSERT_TRUE(waitUntil([&] { return frames.load() == 3; }, 10s));
    s.close();
    EXPECT_TRUE(waitUntil([&] { return logs.count(" more before close") == 1; }, 10s));
    EXPECT_EQ(logs.count("frame too long"), 3u);
    svr.Stop();
  }
  w.stop();
}
