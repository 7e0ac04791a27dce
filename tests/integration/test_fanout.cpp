// Live fan-out end to end: the NVS simulator streams H.264 on the video
// connections the channels open, and framed viewing clients on a listener
// of the client-service kind receive the frames.
//
// The client service with logins is not built yet: the listener's handler
// here does what it will do for a live-video request (find the device,
// attach the connection to the channel), and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/wire/Command.h"
#include "devices/NatNvs.h"
#include "net/IOClientMem.h"
#include "support/DevHarness.h"
#include "support/FramedViewer.h"
#include "support/NvsSim.h"

using namespace std::chrono_literals;
using dztest::countOf;
using dztest::FramedViewer;
using dztest::readFile;

namespace {

// The simulator's default server GUID and the GUID of its device d.
tGUID simGuid(int dev = -1) {
  tGUID g{};
  g.D1 = 0x4E565300;
  g.D3 = 0x4000;
  g.D4[0] = 0x80;
  if (dev >= 0) {
    g.D4[6] = 0xD0;
    g.D4[7] = uint8_t(1 + dev);
  }
  return g;
}

struct FanoutEnv {
  dztest::TempDir dir{"fanout"};
  std::string clip;
  dztest::NvsSim sim;
  tIOCPworker worker{1};
  std::unique_ptr<TIOClientMem> pool;
  std::unique_ptr<dt::Harness> h;
  std::shared_ptr<tNatNvs> nvs;
  std::unique_ptr<tIOCPSvr> svr;
  std::atomic<size_t> smallLimit{0};  // next viewer connection gets this send bound

  bool start() {
    // A ~4 Mbit/s clip (noise keeps the encoder busy), so that a stalled
    // reader fills its buffers quickly; a key frame every 25 frames.
    clip = dir.file("clip.h264");
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 4 -vf noise=alls=12:allf=t "
        "-c:v libx264 -preset ultrafast -b:v 4M -maxrate 4M -bufsize 1M -g 25 -bf 0 -f h264 " +
        clip;
    if (std::system(cmd.c_str()) != 0) return false;
    // The sub stream: the 640x360 test pattern, about 16 KB/s.
    if (!sim.start(
            {"--channels", "8", "--video", clip, "--sub-video", dztest::testDataPath("testsrc_640x360_25.h264")}))
      return false;
    worker.start();
    pool = std::make_unique<TIOClientMem>(worker);
    pool->Start();
    h = std::make_unique<dt::Harness>();
    h->man->envMutable().pool = pool.get();
    auto row = h->row(simGuid());
    row.port = sim.port();
    nvs = std::static_pointer_cast<tNatNvs>(h->man->addNvsNode(row));
    h->loginReply(*nvs, simGuid());
    dt::TreeShape shape;
    shape.devs = {{simGuid(0), 8}};
    h->treeReply(*nvs, dt::treeBody(shape));
    if (!nvs->getdev(simGuid(0))) return false;
    svr = std::make_unique<tIOCPSvr>(worker, 0);
    svr->f_nPort = 0;
    // What the client service does with a live-video request.
    svr->SetDealNatdata([this](const uint8_t* d, int32_t off, int32_t len, tIOHandle conn) {
      tRemoteCtrl c;
      if (!wireDecode(d + off, size_t(len), c) || c.ftype != DVM_VedioOut) return;
      if (size_t lim = smallLimit.exchange(0))
        if (auto io = conn.lock()) {
          io->setSendLimit(lim);
          io->setSocketSendBuffer(32 * 1024);
        }
      auto dev = nvs->getdev(c.fguid);
      if (dev) dev->NatDeviceAddClientDev(c, conn.value);
    });
    return svr->Start();
  }
  void stop() {
    if (svr) svr->Stop();
    if (h) h->man->stop();
    if (pool) pool->Stop();
    worker.stop();
  }
  std::vector<uint8_t> request(int ch, uint8_t stream) {
    tRemoteCtrl c{};
    c.ftype = DVM_VedioOut;
    c.fDevguid = simGuid();
    c.fguid = simGuid(0);
    c.fport = ch;
    c.fdata = stream;
    return dt::cmdBytes(c);
  }
  std::unique_ptr<FramedViewer> viewer(int ch, uint8_t stream, int rcvbuf = 0) {
    auto v = std::make_unique<FramedViewer>();
    if (!v->connect(svr->boundPort(), rcvbuf) || !v->send(request(ch, stream))) return nullptr;
    return v;
  }
  std::shared_ptr<tNatDevPort> port(int ch) { return nvs->getdev(simGuid(0))->readportbyidx(size_t(ch)); }
  std::string simLog() const { return sim.err(); }
};

class Fanout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new FanoutEnv;
    ok = env->start();
  }
  static void TearDownTestSuite() {
    env->stop();
    delete env;
  }
  void SetUp() override { ASSERT_TRUE(ok) << "ffmpeg, the simulator or the listener did not start"; }
  static FanoutEnv* env;
  static bool ok;
};
FanoutEnv* Fanout::env = nullptr;
bool Fanout::ok = false;

TEST_F(Fanout, TwoViewersShareOneVideoConnectionAndGetEveryFrameByteExact) {
  auto a = env->viewer(0, 0);
  ASSERT_TRUE(a);
  ASSERT_TRUE(dztest::waitUntil([&] { return a->count() >= 5; }, 5000ms));
  auto b = env->viewer(0, 0);
  ASSERT_TRUE(b);
  ASSERT_TRUE(dztest::waitUntil([&] { return b->count() >= 30; }, 5000ms));
  EXPECT_EQ(countOf(env->simLog(), "video request ch 0 stream 0"), 1u);
  const std::string clip = readFile(env->clip);
  auto fa = a->frames(), fb = b->frames();
  // Every frame carries an access unit of the clip, unchanged.
  for (auto& f : fa) {
    ASSERT_GE(f.payload.size(), 9u + 5);
    std::string media(f.payload.begin() + 9, f.payload.end());
    EXPECT_NE(clip.find(media), std::string::npos);
  }
  // B's frames are A's frames from where B joined, byte for byte.
  auto it = std::find_if(fa.begin(), fa.end(), [&](auto& f) { return f.payload == fb[0].payload; });
  ASSERT_NE(it, fa.end());
  const size_t start = size_t(it - fa.begin());
  const size_t n = std::min(fb.size(), fa.size() - start);
  ASSERT_GE(n, 20u);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(fa[start + i].payload, fb[i].payload) << i;
  // One record per viewer; a third viewer after A left reuses A's record.
  a->close();
  auto s = env->port(0)->liveStream(0);
  ASSERT_TRUE(dztest::waitUntil([&] { return s->viewerCount() == 1; }, 3000ms));
  auto c = env->viewer(0, 0);
  ASSERT_TRUE(dztest::waitUntil([&] { return c->count() >= 3; }, 3000ms));
  EXPECT_EQ(s->recordCount(), 2u);
  EXPECT_EQ(countOf(env->simLog(), "video request ch 0 stream 0"), 1u);
  // The last viewers leave: the simulator sees the stop byte, then the close.
  b->close();
  c->close();
  ASSERT_TRUE(dztest::waitUntil(
      [&] { return env->simLog().find("received stop byte ch 0 stream 0") != std::string::npos; }, 3000ms));
  ASSERT_TRUE(dztest::waitUntil([&] { return countOf(env->simLog(), " closed") >= 1; }, 3000ms));
  const std::string log = env->simLog();
  const size_t stopAt = log.find("received stop byte ch 0 stream 0");
  EXPECT_NE(log.find(" closed", stopAt), std::string::npos);
  EXPECT_FALSE(s->running());
}

TEST_F(Fanout, MainAndSubStreamOpenTwoConnections) {
  auto m = env->viewer(1, 0);
  auto s = env->viewer(1, 1);
  ASSERT_TRUE(m && s);
  ASSERT_TRUE(dztest::waitUntil([&] { return m->count() >= 3 && s->count() >= 3; }, 5000ms));
  const std::string log = env->simLog();
  EXPECT_EQ(countOf(log, "video request ch 1 stream 0"), 1u);
  EXPECT_EQ(countOf(log, "video request ch 1 stream 1"), 1u);
  // The sub stream stops without the stop byte; the main stream with it.
  s->close();
  m->close();
  ASSERT_TRUE(dztest::waitUntil(
      [&] { return env->simLog().find("received stop byte ch 1 stream 0") != std::string::npos; }, 3000ms));
  EXPECT_EQ(env->simLog().find("received stop byte ch 1 stream 1"), std::string::npos);
}

TEST_F(Fanout, ViewerSendingStopByteIsDetached) {
  auto a = env->viewer(2, 0);
  auto b = env->viewer(2, 0);
  ASSERT_TRUE(dztest::waitUntil([&] { return a->count() >= 3 && b->count() >= 3; }, 5000ms));
  ASSERT_TRUE(a->send({cnStopByte}));
  ASSERT_TRUE(dztest::waitUntil([&] { return a->closedByPeer(); }, 3000ms));
  auto s = env->port(2)->liveStream(0);
  EXPECT_EQ(s->viewerCount(), 1u);
  const size_t before = b->count();
  ASSERT_TRUE(dztest::waitUntil([&] { return b->count() > before + 3; }, 3000ms));
  b->close();
}

TEST_F(Fanout, StalledViewerIsPacedAndResumesWithAKeyFrameHealthyViewerMissesNothing) {
  auto healthy = env->viewer(3, 0);
  ASSERT_TRUE(healthy);
  ASSERT_TRUE(dztest::waitUntil([&] { return healthy->count() >= 1; }, 5000ms));
  env->smallLimit = 256 * 1024;
  auto slow = env->viewer(3, 0, 16 * 1024);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(dztest::waitUntil([&] { return slow->count() >= 3; }, 5000ms));
  slow->pause(true);
  auto conn = tIOHandle{env->port(3)->liveStream(0)->records().at(1)->ioclientUp}.lock();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(dztest::waitUntil([&] { return conn->fnRefused.load() > 0; }, 8000ms)) << "never refused";
  std::this_thread::sleep_for(1500ms);  // more than a key-frame interval of refusals
  slow->pause(false);
  const size_t resumedAt = slow->count();
  ASSERT_TRUE(dztest::waitUntil([&] { return slow->count() >= resumedAt + 40; }, 8000ms));
  slow->close();
  healthy->close();
  ASSERT_TRUE(dztest::waitUntil(
      [&] { return env->simLog().find("video stream ch 3 stream 0 stopped after") != std::string::npos; }, 3000ms));
  // The healthy viewer got every frame the simulator sent.
  const std::string log = env->simLog();
  const size_t at = log.find("video stream ch 3 stream 0 stopped after ");
  const long sent = std::stol(log.substr(at + std::strlen("video stream ch 3 stream 0 stopped after ")));
  EXPECT_EQ(long(healthy->count()), sent);
  // The slow viewer's frames are a subsequence of the healthy one's; after
  // every gap the first frame is a key frame.
  auto fh = healthy->frames(), fs = slow->frames();
  size_t j = 0, gaps = 0;
  bool first = true;
  for (auto& f : fs) {
    size_t k = j;
    while (k < fh.size() && fh[k].payload != f.payload) ++k;
    ASSERT_LT(k, fh.size()) << "frame not in the healthy stream";
    if (!first && k != j) {
      ++gaps;
      EXPECT_EQ(f.type(), ftIFrame) << "after a gap of " << (k - j) << " frames";
    }
    first = false;
    j = k + 1;
  }
  EXPECT_GE(gaps, 1u);
  // Memory stayed bounded by the connection's send bound.
  EXPECT_LE(conn->sendQueued(), 256u * 1024);
}

// A viewer that stops reading is released once its sends have been refused
// for the stall limit, like a viewer that left: the upstream stops with it.
TEST_F(Fanout, ViewerThatStopsReadingIsReleasedAndTheUpstreamStopsWithIt) {
  env->h->man->envMutable().config.ViewerStallSeconds = 2;  // streams opened from now on
  env->smallLimit = 256 * 1024;
  auto v = env->viewer(4, 0, 16 * 1024);
  ASSERT_TRUE(v);
  ASSERT_TRUE(dztest::waitUntil([&] { return v->count() >= 3; }, 5000ms));
  env->h->man->envMutable().config.ViewerStallSeconds = 30;
  auto s = env->port(4)->liveStream(0);
  v->pause(true);
  ASSERT_TRUE(dztest::waitUntil([&] { return s->viewerCount() == 0; }, 15000ms)) << "never released";
  EXPECT_EQ(s->fstalledReleased.load(), 1u);
  EXPECT_FALSE(s->running());
  ASSERT_TRUE(dztest::waitUntil(
      [&] { return env->simLog().find("received stop byte ch 4 stream 0") != std::string::npos; }, 3000ms));
  // The viewer finds its connection closed once it reads again.
  v->pause(false);
  EXPECT_TRUE(dztest::waitUntil([&] { return v->closedByPeer(); }, 5000ms));
}

// At a low bit rate the viewer's queue (3 MiB) would take minutes to fill,
// so its sends are never refused: it is released because its connection
// has taken no byte for the stall limit while frames waited for it.
TEST_F(Fanout, ViewerThatStopsReadingALowRateStreamIsReleased) {
  env->h->man->envMutable().config.ViewerStallSeconds = 2;  // streams opened from now on
  auto v = env->viewer(5, 1, 16 * 1024);
  ASSERT_TRUE(v);
  ASSERT_TRUE(dztest::waitUntil([&] { return v->count() >= 3; }, 5000ms));
  env->h->man->envMutable().config.ViewerStallSeconds = 30;
  auto s = env->port(5)->liveStream(1);
  auto conn = tIOHandle{s->records().at(0)->ioclientUp}.lock();
  ASSERT_TRUE(conn);
  v->pause(true);
  // Its receive buffer fills in about a second, then the 2 s limit runs.
  ASSERT_TRUE(dztest::waitUntil([&] { return s->viewerCount() == 0; }, 20000ms)) << "never released";
  EXPECT_EQ(s->fstalledReleased.load(), 1u);
  EXPECT_EQ(conn->fnRefused.load(), 0u) << "released for refusals, not for a connection that took nothing";
  EXPECT_FALSE(s->running());
  v->pause(false);
  EXPECT_TRUE(dztest::waitUntil([&] { return v->closedByPeer(); }, 5000ms));
}

}  // namespace
