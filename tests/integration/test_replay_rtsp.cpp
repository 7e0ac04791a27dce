// Recorded replay to real RTSP players through the replay server: the
// search results are put into the results interface directly (as the SIP
// cascade and the linkage server will), the device layer opens the replay
// connections to the simulator, and ffmpeg/ffprobe play "/recordsip/" and
// "/record/" URLs over TCP and UDP to the end of the recording, where the
// session ends cleanly.
#include <gtest/gtest.h>

#include <chrono>

#include "RtspHarness.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/ReplayRecords.h"
#include "devices/DeviceMan.h"
#include "devices/NatNvs.h"
#include "net/IOClientMem.h"
#include "rtsp/RtspTcpAttachment.h"
#include "support/DevHarness.h"

using namespace rtsptest;

namespace {

constexpr int kRecordSeconds = 2;

tGUID simGuid(int dev = -1) {
  tGUID g{};
  selfStringToGUID(dev < 0 ? kSimGuid : kSimDev0, g);
  return g;
}

struct ReplayEnv {
  NvsSim sim;
  tIOCPworker worker{2};
  std::unique_ptr<TIOClientMem> pool;
  std::unique_ptr<dt::Harness> h;
  std::shared_ptr<tNatNvs> nvs;
  std::unique_ptr<tIOCPSvr> svr;
  tRequesterClaim platform;  // one superior platform's tag

  bool start() {
    // Channel 1 streams (and replays) H.265.
    if (!sim.start({"--devices", "1", "--record-seconds", std::to_string(kRecordSeconds), "--h265", "1"})) return false;
    worker.start();
    pool = std::make_unique<TIOClientMem>(worker);
    pool->Start();
    h = std::make_unique<dt::Harness>();
    h->man->envMutable().pool = pool.get();
    platform =
        h->man->requesters().claim(std::make_shared<tChannelSearchSink>(h->man->replay().results()), 1, cnSipHwndBase);
    auto row = h->row(simGuid());
    row.port = uint32_t(sim.port());
    nvs = std::static_pointer_cast<tNatNvs>(h->man->addNvsNode(row));
    h->loginReply(*nvs, simGuid());
    dt::TreeShape shape;
    shape.devs = {{simGuid(0), 4}};
    h->treeReply(*nvs, dt::treeBody(shape));
    if (!nvs->getdev(simGuid(0))) return false;
    svr = listener({});
    return svr->Start() && svr->boundPortRtsp() != 0;
  }
  // A replay server on a free port; clock: the listener's (reuse of its
  // connection objects), the steady clock when null.
  std::unique_ptr<tIOCPSvr> listener(std::shared_ptr<tNetClock> clock) {
    auto l = std::make_unique<tIOCPSvr>(worker, 0, std::move(clock));
    l->f_nPort = 0;
    l->frtspenable = 1;
    l->f_nPortRtsp = uint32_t(freePort());
    // As the server sets it up: only UDP sessions take a port slot.
    l->setSlotsOnDemand(true);
    tRtspLiveEnv env;
    env.listener = l.get();
    env.pool = pool.get();
    env.devices = h->man.get();
    env.hostAddress = [] { return std::string("127.0.0.1"); };
    env.params.flocalportBase = (freePort() & ~1) % 60000 + 1024;
    env.params.fsessionTimeout = 0;
    env.params.fslotsOnDemand = true;
    env.replayServer = true;
    env.sipCount = [] { return 1; };
    env.replayEndCloseMs = 1000;
    l->setRtspFactory(tRtspTcpAttachment::factory(std::move(env)));
    return l;
  }
  void stop() {
    if (svr) svr->Stop();
    if (h) h->man->stop();
    if (pool) pool->Stop();
    worker.stop();
  }
  std::string url(const std::string& path) const { return url(*svr, path); }
  static std::string url(const tIOCPSvr& l, const std::string& path) {
    return "rtsp://127.0.0.1:" + std::to_string(l.boundPortRtsp()) + path;
  }
  std::shared_ptr<tNatDevPort> port0() { return nvs->getdev(simGuid(0))->readportbyidx(0); }
  tReplayMan& replay() { return h->man->replay(); }
};

// Recordings of channel ch that ended a while ago: `count` files of
// kRecordSeconds each.
tReplayFileSet recordings(bool full, int count, int ch = 0) {
  tReplayFileSet s;
  const double now = nowDateTime();
  for (int i = 0; i < count; ++i) {
    const double b = now - (60.0 - i * kRecordSeconds) / 86400.0, e = b + kRecordSeconds / 86400.0;
    tVDPlayFileinfox x{};
    x.fguid = simGuid(0);
    x.fport = uint16_t(ch);
    x.struStartTime = b;
    x.struStopTime = e;
    setFieldText(x.sFileName, "ch01_" + std::to_string(i) + ".dav");
    if (full)
      s.files.push_back(fileFromFound(x));
    else
      s.filesx.push_back(x);
  }
  return s;
}

std::vector<std::string> ffmpegToEnd(const std::string& url, const std::string& transport) {
  return {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats", "-rtsp_transport",
          transport,         "-i",           url,        "-f",        "null",  "-"};
}

class ReplayRtsp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new ReplayEnv;
    ok = env->start();
  }
  static void TearDownTestSuite() {
    env->stop();
    delete env;
    env = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok) << env->sim.err(); }
  static ReplayEnv* env;
  static bool ok;
};
ReplayEnv* ReplayRtsp::env = nullptr;
bool ReplayRtsp::ok = false;

}  // namespace

// A SIP platform's search (found-file records) played by ffmpeg over TCP
// and UDP: the whole file decodes, "EOF" ends the session and ffmpeg exits
// 0; the replay records and the downstream connections are gone afterwards.
TEST_F(ReplayRtsp, RecordSipPlaysToTheEndOverTcpAndUdp) {
  env->replay().results().putForChannel(0, simVdid(0), recordings(false, 3));
  const std::string url = env->url("/recordsip/sidx_0/" + std::string(kSimDev0) + "_0_1");
  for (const char* tr : {"tcp", "udp"}) {
    Tool t;
    ASSERT_TRUE(t.start(ffmpegToEnd(url, tr)));
    const ToolRun r = t.finish(40s);
    EXPECT_EQ(r.rc, 0) << tr << "\n" << r.err << env->sim.err();
    const int frames = framesOf(r.err);
    EXPECT_GE(frames, kRecordSeconds * 25 - 5) << tr << "\n" << r.err;
    EXPECT_LE(frames, kRecordSeconds * 25 + 5) << tr << "\n" << r.err;
    EXPECT_EQ(problemsOf(r.err), "") << tr;
  }
  EXPECT_EQ(dztest::countOf(env->sim.err(), "ended (EOF)"), 2u) << env->sim.err();
  EXPECT_TRUE(waitUntil([&] { return env->port0()->replayCount() == 0; }, 5s));
  EXPECT_TRUE(waitUntil([&] { return env->svr->freeRtspportCount() == 90; }, 5s));
}

// A recording of an H.265 channel: DESCRIBE names H265 with its parameter
// sets, and ffprobe decodes the whole file as H.265 over TCP.
TEST_F(ReplayRtsp, RecordSipOfAnH265ChannelDecodes) {
  env->replay().results().putForChannel(0, simVdid(1), recordings(false, 2, 1));
  const std::string url = env->url("/recordsip/sidx_0/" + std::string(kSimDev0) + "_1_0");
  {
    RawRtsp c;
    ASSERT_TRUE(c.connect(env->svr->boundPortRtsp()));
    const std::string rep = c.request("DESCRIBE", url);
    EXPECT_NE(rep.find("a=rtpmap:96 H265/90000\r\na=fmtp:96 sprop-vps="), std::string::npos) << rep;
  }
  Tool t;
  ASSERT_TRUE(
      t.start({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-count_frames", "-select_streams", "v:0",
               "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1", url}));
  const ToolRun r = t.finish(40s);
  EXPECT_EQ(r.rc, 0) << r.err << env->sim.err();
  for (const char* want : {"codec_name=hevc", "width=640", "height=360"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  const size_t at = r.out.find("nb_read_frames=");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_GE(std::stoi(r.out.substr(at + 15)), kRecordSeconds * 25 - 5) << r.out;
  EXPECT_TRUE(waitUntil([&] { return env->port0()->replayCount() == 0; }, 5s));
}

// The linkage server's last search (full records): DVM_Playpoint goes to
// the device's NVS, its reply starts the replay for the player that waits
// for it (found from the server's own waiting entry), ffprobe reads it all.
TEST_F(ReplayRtsp, RecordLinkagePlaysAfterTheFileReply) {
  env->replay().results().putLatest(recordings(true, 2));
  dt::FakeLink* link = env->h->links[simGuid()];
  ASSERT_NE(link, nullptr);
  const size_t sentBefore = link->sent.size();
  Tool t;
  ASSERT_TRUE(t.start({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-count_frames", "-select_streams",
                       "v:0", "-show_entries", "stream=codec_name,nb_read_frames", "-of", "default=nw=1",
                       env->url("/record/" + std::string(kSimDev0) + "_0_1\\")}));
  ASSERT_TRUE(waitUntil([&] { return env->replay().pendingCount() == 1; }, 10s));
  ASSERT_EQ(link->sent.size(), sentBefore + 1);
  const tRemoteCtrl sent = link->sentCmd(link->sent.size() - 1);
  EXPECT_EQ(sent.ftype, DVM_Playpoint);
  EXPECT_EQ(sent.fHwnd, 0xFFFF);
  EXPECT_EQ(link->sent.back().size(), tRemoteCtrl::kSize + tVDPlayFileinfo::kSize);
  // A reply that names no waiting request starts nothing.
  tRemoteCtrl stray = sent;
  stray.fcmdid = uint16_t(sent.fcmdid + 100);
  std::vector<uint8_t> file(link->sent.back().begin() + tRemoteCtrl::kSize, link->sent.back().end());
  dt::Harness::feed(*env->nvs, stray, file);
  EXPECT_EQ(env->port0()->replayCount(), 0u);
  // The NVS answers with the file to play.
  dt::Harness::feed(*env->nvs, sent, file);
  EXPECT_EQ(env->replay().pendingCount(), 0u);
  const ToolRun r = t.finish(40s);
  EXPECT_EQ(r.rc, 0) << r.err << env->sim.err();
  EXPECT_NE(r.out.find("codec_name=h264"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nb_read_frames="), std::string::npos) << r.out;
  EXPECT_TRUE(waitUntil([&] { return env->port0()->replayCount() == 0; }, 5s));
}

// A player that goes away without TEARDOWN: its UDP session, port slot and
// replay end at once.
TEST_F(ReplayRtsp, ControlConnectionClosedWithoutTeardownReleasesAtOnce) {
  env->replay().results().putForChannel(0, simVdid(0), recordings(false, 30));
  const std::string url = env->url("/recordsip/sidx_0/" + std::string(kSimDev0) + "_0_29");
  RawRtsp c;
  ASSERT_TRUE(c.connect(env->svr->boundPortRtsp()));
  const int rtp = freePort() & ~1;
  const std::string setup = c.request(
      "SETUP", url,
      "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp) + "-" + std::to_string(rtp + 1) + "\r\n");
  const std::string sess = sessionOf(setup);
  ASSERT_FALSE(sess.empty()) << setup;
  // PLAY with another session number: nothing starts.
  EXPECT_NE(c.request("PLAY", url, "Session: 1\r\n").find("200 OK"), std::string::npos);
  EXPECT_EQ(env->port0()->replayCount(), 0u);
  EXPECT_NE(c.request("PLAY", url, "Session: " + sess + "\r\n").find("200 OK"), std::string::npos);
  ASSERT_TRUE(waitUntil([&] { return env->port0()->replayCount() == 1; }, 5s));
  ASSERT_TRUE(waitUntil([&] { return env->sim.err().find("from") != std::string::npos; }, 5s));
  EXPECT_EQ(env->svr->freeRtspportCount(), 89u);
  c.close();
  EXPECT_TRUE(waitUntil([&] { return env->port0()->replayCount() == 0; }, 3s));
  EXPECT_TRUE(waitUntil([&] { return env->svr->freeRtspportCount() == 90; }, 3s));
  EXPECT_TRUE(waitUntil([&] { return env->sim.err().find("stopped after") != std::string::npos; }, 5s))
      << env->sim.err();
}

// Players that come one after another get the same connection object once
// the one before has been free for more than 5 s (the listener's reuse
// rule): each of them plays the whole file, over either transport.
TEST_F(ReplayRtsp, LaterPlayersOnAReusedConnectionObjectPlayTheWholeFile) {
  auto clock = std::make_shared<tManualClock>();
  auto l = env->listener(clock);
  ASSERT_TRUE(l->Start() && l->boundPortRtsp() != 0);
  env->replay().results().putForChannel(0, simVdid(0), recordings(false, 3));
  const std::string url = ReplayEnv::url(*l, "/recordsip/sidx_0/" + std::string(kSimDev0) + "_0_2");
  const std::vector<const char*> transports = {"tcp", "udp", "tcp"};
  for (size_t i = 0; i < transports.size(); ++i) {
    Tool t;
    ASSERT_TRUE(t.start(ffmpegToEnd(url, transports[i])));
    const ToolRun r = t.finish(20s);
    EXPECT_EQ(r.rc, 0) << "player " << i << " " << transports[i] << "\n" << r.err;
    EXPECT_GE(framesOf(r.err), kRecordSeconds * 25 - 5) << "player " << i << " " << transports[i] << "\n" << r.err;
    ASSERT_TRUE(waitUntil([&] { return l->freeRtspportCount() == 90; }, 5s));
    EXPECT_EQ(l->getclientcount(), 1u) << "player " << i << " did not reuse the object";
    clock->advance(6s);
  }
  EXPECT_TRUE(waitUntil([&] { return env->port0()->replayCount() == 0; }, 5s));
  l->Stop();
}
