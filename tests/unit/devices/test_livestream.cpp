// The live distribution of one stream with fake viewer connections and a
// fake upstream: attach/detach, pacing, key-frame retention, record reuse,
// the stop byte, thread mode, and walks under concurrent attach/detach.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <thread>

#include "core/VDDefs.h"
#include "devices/LiveStream.h"

namespace {

struct FakeViewer : tLiveViewerConn {
  std::atomic<bool> up{true};
  std::atomic<int> refuseFrom{-1};  // refuse sends from this attempt number on (-1: never)
  std::atomic<int> refuseCount{0};  // ... for this many attempts
  std::atomic<int32_t> wait{0};
  std::atomic<int> attempts{0};
  std::atomic<int> releases{0};
  std::atomic<int64_t> stalledMs{0};  // what the connection says of its peer
  std::atomic<int> polls{0};
  uint32_t id;
  std::mutex mu;
  std::vector<tSharedBytes> got;
  std::function<void(const uint8_t*, size_t)> onMessage;
  std::function<void()> onRelease;

  tKind kind = tKind::Framed;
  explicit FakeViewer(uint32_t i = 1) : id(i) {}
  tKind viewerKind() const override { return kind; }
  bool active() const override { return up; }
  bool sendFrame(const tSharedBytes& f) override {
    const int a = attempts++;
    const int from = refuseFrom;
    if (from >= 0 && a >= from && a < from + refuseCount) return false;
    std::lock_guard g(mu);
    got.push_back(f);
    return true;
  }
  std::atomic<int32_t>& sendWait() override { return wait; }
  int64_t sendStalledMs() override {
    ++polls;
    return stalledMs;
  }
  void hook(std::function<void(const uint8_t*, size_t)> m, std::function<void()> r) override {
    std::lock_guard g(mu);
    onMessage = std::move(m);
    onRelease = std::move(r);
  }
  // As a connection release does: inactive first, then the release handler.
  void release() override {
    ++releases;
    up = false;
    std::function<void()> r;
    {
      std::lock_guard g(mu);
      r = std::exchange(onRelease, nullptr);
    }
    if (r) r();
  }
  uint32_t value() const override { return id; }
  void message(std::vector<uint8_t> m) {
    std::function<void(const uint8_t*, size_t)> h;
    {
      std::lock_guard g(mu);
      h = onMessage;
    }
    if (h) h(m.data(), m.size());
  }
  std::vector<tSharedBytes> frames() {
    std::lock_guard g(mu);
    return got;
  }
};

struct FakeUp : tLiveUpstream {
  std::atomic<int> stops{0};
  std::atomic<int> stopBytes{0};
  void stop(bool b) override {
    ++stops;
    stopBytes += b;
  }
};

// A whole media frame: head, type, time, Annex-B media, tail; the media
// carries the frame's number.
tSharedBytes mkFrame(uint32_t no, uint8_t type, size_t mediaLen = 64) {
  std::vector<uint8_t> media(mediaLen, 0xAB);
  media[0] = 0, media[1] = 0, media[2] = 0, media[3] = 1, media[4] = type == ftIFrame ? 0x65 : 0x41;
  if (mediaLen >= 9) std::memcpy(&media[5], &no, 4);
  auto v = std::make_shared<std::vector<uint8_t>>(mediaLen + 33);
  tIOClientBase::builddataEX(media.data(), media.size(), v->data(), type, 0);
  return v;
}
uint32_t frameNo(const tSharedBytes& f) {
  uint32_t no;
  std::memcpy(&no, f->data() + 21 + 5, 4);
  return no;
}
std::vector<uint32_t> numbers(const std::vector<tSharedBytes>& v) {
  std::vector<uint32_t> out;
  for (auto& f : v) out.push_back(frameNo(f));
  return out;
}

struct Live : ::testing::Test {
  std::vector<std::shared_ptr<FakeUp>> ups;
  std::vector<uint64_t> gens;
  std::vector<std::string> logs;
  std::mutex logMu;
  std::deque<std::function<void()>> tasks;  // thread-mode executor, run by hand
  std::atomic<int64_t> clockMs{1000};       // the stall rule's clock

  std::shared_ptr<tLiveStream> make(uint8_t channeltype, bool threadMode = false, size_t qbytes = 1 << 20) {
    tLiveStreamOptions o;
    o.channeltype = channeltype;
    o.threadMode = threadMode;
    o.threadQueueBytes = qbytes;
    o.post = [this](std::function<void()> t) { tasks.push_back(std::move(t)); };
    o.now = [] { return 45000.0; };
    o.nowMs = [this] { return clockMs.load(); };
    o.log = [this](const std::string& s) {
      std::lock_guard g(logMu);
      logs.push_back(s);
    };
    return std::make_shared<tLiveStream>(o, [this](uint64_t gen) {
      auto u = std::make_shared<FakeUp>();
      ups.push_back(u);
      gens.push_back(gen);
      return u;
    });
  }
  bool logged(const std::string& s) {
    std::lock_guard g(logMu);
    return std::any_of(logs.begin(), logs.end(), [&](auto& l) { return l.find(s) != std::string::npos; });
  }
  void runTasks() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }
};

TEST_F(Live, TwoViewersShareOneUpstreamAndEveryFrameWithoutCopies) {
  auto s = make(0);
  auto a = std::make_shared<FakeViewer>(1), b = std::make_shared<FakeViewer>(2);
  s->attach(a, 3, nullptr);
  s->attach(b, 3, nullptr);
  ASSERT_EQ(ups.size(), 1u);  // one upstream for both
  EXPECT_TRUE(s->running());
  EXPECT_TRUE(logged("start preview"));
  std::vector<tSharedBytes> sent;
  for (uint32_t i = 0; i < 10; ++i) {
    sent.push_back(mkFrame(i, i % 5 == 0 ? ftIFrame : ftPFrame));
    s->distribute(sent.back());
  }
  for (auto* v : {a.get(), b.get()}) {
    auto got = v->frames();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].get(), sent[i].get());  // the same buffer
  }
}

// /metrics reads these: frames and bytes that went out, sends the
// connection refused (not the frames the pacing skipped), viewers by kind.
TEST_F(Live, SendsAreCountedAndViewersByKind) {
  auto s = make(0);
  auto framed = std::make_shared<FakeViewer>(1), rtsp = std::make_shared<FakeViewer>(2);
  rtsp->kind = tLiveViewerConn::tKind::Rtsp;
  s->attach(framed, 0, nullptr);
  tVdPewInfo* rtspRec = s->attach(rtsp, 0, nullptr);
  EXPECT_EQ(s->viewersByKind(), (std::array<size_t, 5>{1, 1, 0, 0, 0}));
  rtsp->refuseFrom = 2;  // frame 2 refused; 3 and 4 then skipped by the pacing
  rtsp->refuseCount = 1;
  auto& c = liveSendCounters();
  const uint64_t frames0 = c.framesSent, bytes0 = c.bytesSent, refused0 = c.refused;
  size_t size = 0;
  for (uint32_t i = 0; i < 5; ++i) {
    auto f = mkFrame(i, i == 0 ? ftIFrame : ftPFrame);
    size = f->size();
    s->distribute(f);
  }
  EXPECT_EQ(c.framesSent - frames0, 7u);  // 5 + 2
  EXPECT_EQ(c.bytesSent - bytes0, 7 * size);
  EXPECT_EQ(c.refused - refused0, 1u);
  s->checkvdstopM(rtspRec);
  EXPECT_EQ(s->viewersByKind(), (std::array<size_t, 5>{1, 0, 0, 0, 0}));
}

TEST_F(Live, CutFrameIsCopiedOnceWithHeadAndTail) {
  auto s = make(0);
  auto a = std::make_shared<FakeViewer>();
  s->attach(a, 0, nullptr);
  auto f = mkFrame(7, ftIFrame);
  s->DealVedioData(gens.at(0), f->data(), 12, int32_t(f->size() - 24));
  s->DealVedioData(gens.at(0) + 1, f->data(), 12, int32_t(f->size() - 24));  // a stale upstream run
  auto got = a->frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], *f);
}

TEST_F(Live, RefusedViewerSkipsEightFramesThenGetsNewestKeyFrameAndWhatFollowedFirst) {
  auto s = make(0);
  auto healthy = std::make_shared<FakeViewer>(1), slow = std::make_shared<FakeViewer>(2);
  s->attach(healthy, 0, nullptr);
  s->attach(slow, 0, nullptr);
  slow->refuseFrom = 2;  // the third send (frame 2) is refused
  slow->refuseCount = 1;
  // Key frames at 0, 5 and 9; frames 3..10 are skipped, 9 is the newest key:
  // 9 and 10 (which depends on it) go out before 11.
  for (uint32_t i = 0; i < 14; ++i) s->distribute(mkFrame(i, (i == 0 || i == 5 || i == 9) ? ftIFrame : ftPFrame));
  EXPECT_EQ(numbers(healthy->frames()), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(numbers(slow->frames()), (std::vector<uint32_t>{0, 1, 9, 10, 11, 12, 13}));
  // Shared, not copied.
  EXPECT_EQ(slow->frames()[2].get(), healthy->frames()[9].get());
}

TEST_F(Live, RefusedKeyFrameIsKeptAndARefusedRetryPacesAgain) {
  auto s = make(0);
  auto v = std::make_shared<FakeViewer>();
  s->attach(v, 0, nullptr);
  v->refuseFrom = 0;  // frame 0 (key) refused, and the retry of it after 8 frames too
  v->refuseCount = 2;
  for (uint32_t i = 0; i < 20; ++i) s->distribute(mkFrame(i, i == 0 ? ftIFrame : ftPFrame));
  // 0 refused -> kept with 1..8; 9: the retry of 0 refused -> 9..17 kept
  // too; 18: everything from 0 goes out in order: late but decodable.
  std::vector<uint32_t> all(20);
  for (uint32_t i = 0; i < 20; ++i) all[i] = i;
  EXPECT_EQ(numbers(v->frames()), all);
}

TEST_F(Live, AfterAGapWithoutKeyFrameTheViewerResumesAtTheNextKeyFrame) {
  auto s = make(0);
  auto v = std::make_shared<FakeViewer>();
  s->attach(v, 0, nullptr);
  v->refuseFrom = 2;
  v->refuseCount = 1;
  for (uint32_t i = 0; i < 18; ++i) s->distribute(mkFrame(i, (i == 0 || i == 15) ? ftIFrame : ftPFrame));
  // 2 refused, 3..10 skipped; 11..14 would not decode: held back until 15.
  EXPECT_EQ(numbers(v->frames()), (std::vector<uint32_t>{0, 1, 15, 16, 17}));
}

TEST_F(Live, KeptFramesAreBoundedAndTooLongAGapWaitsForTheNextKeyFrame) {
  tLiveStreamOptions o;
  o.keepBytes = 3 * mkFrame(0, ftPFrame)->size();
  o.log = [](const std::string&) {};
  auto s = std::make_shared<tLiveStream>(o, [](uint64_t) { return std::make_shared<FakeUp>(); });
  auto v = std::make_shared<FakeViewer>();
  s->attach(v, 0, nullptr);
  v->refuseFrom = 1;
  v->refuseCount = 1;
  // 1 refused; key 2 kept with 3, 4; 5 overflows the bound: all dropped;
  // key 12 is the next thing it gets.
  for (uint32_t i = 0; i < 14; ++i) s->distribute(mkFrame(i, (i == 0 || i == 2 || i == 12) ? ftIFrame : ftPFrame));
  EXPECT_EQ(numbers(v->frames()), (std::vector<uint32_t>{0, 12, 13}));
}

TEST_F(Live, LastViewerStopsUpstreamMainWithStopByteSubWithout) {
  for (uint8_t ct : {uint8_t(0), uint8_t(1)}) {
    ups.clear();
    gens.clear();
    auto s = make(ct);
    auto a = std::make_shared<FakeViewer>(1), b = std::make_shared<FakeViewer>(2);
    s->attach(a, 0, nullptr);
    s->attach(b, 0, nullptr);
    a->release();
    EXPECT_EQ(ups.at(0)->stops, 0);
    b->release();
    EXPECT_EQ(ups.at(0)->stops, 1);
    EXPECT_EQ(ups.at(0)->stopBytes, ct == 0 ? 1 : 0);
    EXPECT_FALSE(s->running());
    // A new viewer opens a new upstream run; frames of the old one are ignored.
    auto c = std::make_shared<FakeViewer>(3);
    s->attach(c, 0, nullptr);
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_NE(gens[0], gens[1]);
    auto f = mkFrame(1, ftIFrame);
    s->DealVedioData(gens[0], f->data(), 12, int32_t(f->size() - 24));
    EXPECT_TRUE(c->frames().empty());
    s->DealVedioData(gens[1], f->data(), 12, int32_t(f->size() - 24));
    EXPECT_EQ(c->frames().size(), 1u);
  }
}

TEST_F(Live, RecordsAreReusedFirstFree) {
  auto s = make(0);
  std::vector<std::shared_ptr<FakeViewer>> v;
  std::vector<tVdPewInfo*> recs;
  for (uint32_t i = 0; i < 3; ++i) {
    v.push_back(std::make_shared<FakeViewer>(i + 1));
    recs.push_back(s->attach(v.back(), 0, nullptr));
  }
  v[0]->release();
  EXPECT_FALSE(recs[0]->inuse);
  auto d = std::make_shared<FakeViewer>(4);
  EXPECT_EQ(s->attach(d, 0, nullptr), recs[0]);
  EXPECT_EQ(s->recordCount(), 3u);
  EXPECT_EQ(recs[0]->ioclientUp, 4u);
  EXPECT_EQ(recs[0]->showport, -1);
  EXPECT_EQ(ups.size(), 1u);
}

TEST_F(Live, StopByteFromViewerDetachesOtherMessagesAreDropped) {
  auto s = make(0);
  auto a = std::make_shared<FakeViewer>(1), b = std::make_shared<FakeViewer>(2);
  auto ra = s->attach(a, 0, nullptr);
  s->attach(b, 0, nullptr);
  a->message({1, 2, 3});
  EXPECT_TRUE(ra->inuse);
  EXPECT_EQ(a->releases, 0);
  a->message({cnStopByte});
  EXPECT_EQ(a->releases, 1);
  EXPECT_FALSE(ra->inuse);
  EXPECT_EQ(s->viewerCount(), 1u);
}

TEST_F(Live, InactiveViewerIsDetachedByTheDistributionAndItsLateReleaseHarmsNoOne) {
  auto s = make(0);
  auto a = std::make_shared<FakeViewer>(1), keep = std::make_shared<FakeViewer>(9);
  auto rec = s->attach(a, 0, nullptr);
  s->attach(keep, 0, nullptr);
  a->up = false;  // connection gone, its release handler not run yet
  s->distribute(mkFrame(0, ftIFrame));
  EXPECT_FALSE(rec->inuse);
  auto b = std::make_shared<FakeViewer>(2);
  EXPECT_EQ(s->attach(b, 0, nullptr), rec);
  // The old connection's release arrives late: the new viewer stays.
  a->release();
  EXPECT_TRUE(rec->inuse);
  s->distribute(mkFrame(1, ftPFrame));
  EXPECT_EQ(b->frames().size(), 1u);
  // Detaching a record the stream does not own is logged and ignored.
  tVdPewInfo stranger;
  s->checkvdstopM(&stranger);
  EXPECT_TRUE(logged("checkvdstopM not found."));
}

TEST_F(Live, TooShortMediaIsDroppedWithALogLine) {
  auto s = make(0);
  auto a = std::make_shared<FakeViewer>();
  s->attach(a, 0, nullptr);
  struct Case {
    std::vector<uint8_t> media;
    bool dropped;
  } cases[] = {
      {{0, 0, 1}, true}, {{0, 0, 1, 0x65}, false}, {{0, 0, 0, 1}, true}, {{0, 0, 0, 1, 0x65}, false},
      {{}, true},        {{9, 9, 9, 9}, true},
  };
  size_t delivered = 0;
  for (auto& c : cases) {
    auto v = std::make_shared<std::vector<uint8_t>>(c.media.size() + 33);
    tIOClientBase::builddataEX(c.media.data(), c.media.size(), v->data(), ftPFrame, 0);
    s->distribute(v);
    if (!c.dropped) ++delivered;
    EXPECT_EQ(a->frames().size(), delivered) << c.media.size();
  }
  EXPECT_TRUE(logged("media frame too short"));
}

TEST_F(Live, ShutdownDetachesEveryoneAndStopsWithStopByte) {
  auto s = make(1);
  auto a = std::make_shared<FakeViewer>();
  auto rec = s->attach(a, 0, nullptr);
  s->shutdown();
  EXPECT_FALSE(rec->inuse);
  EXPECT_EQ(ups.at(0)->stopBytes, 1);
}

TEST_F(Live, ThreadModeQueuesPerViewerWithItsOwnBound) {
  const size_t fsz = mkFrame(0, ftPFrame, 1000)->size();
  auto s = make(0, true, 4 * fsz);  // four frames per viewer queue
  auto fast = std::make_shared<FakeViewer>(1), slow = std::make_shared<FakeViewer>(2);
  s->attach(fast, 0, nullptr);
  s->attach(slow, 0, nullptr);
  for (uint32_t i = 0; i < 3; ++i) s->distribute(mkFrame(i, ftPFrame, 1000));
  EXPECT_TRUE(fast->frames().empty());  // nothing is sent on the receive path
  EXPECT_EQ(tasks.size(), 2u);          // one drain task per viewer, not per frame
  runTasks();
  EXPECT_EQ(numbers(fast->frames()), (std::vector<uint32_t>{0, 1, 2}));
  // Executor behind: each queue holds four frames, the rest are lost.
  for (uint32_t i = 3; i < 13; ++i) s->distribute(mkFrame(i, ftPFrame, 1000));
  runTasks();
  EXPECT_EQ(numbers(fast->frames()), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  // A refusal drops the next 8 queued frames; no key frame is kept here.
  slow->refuseFrom = slow->attempts.load();
  slow->refuseCount = 1;
  for (uint32_t i = 13; i < 25; ++i) {
    s->distribute(mkFrame(i, i == 15 ? ftIFrame : ftPFrame, 1000));
    runTasks();
  }
  EXPECT_EQ(numbers(fast->frames()).size(), 19u);
  EXPECT_EQ(numbers(slow->frames()), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 22, 23, 24}));
  // A detached viewer's queue is dropped.
  slow->release();
  s->distribute(mkFrame(25, ftPFrame, 1000));
  runTasks();
  EXPECT_EQ(slow->frames().size(), 10u);
}

// Attach and detach on several threads while frames are distributed: the
// walk must stay valid as the list grows (run under TSan too).
TEST_F(Live, WalkIsSafeUnderConcurrentAttachAndDetach) {
  std::mutex upMu;
  tLiveStreamOptions o;
  o.log = [](const std::string&) {};
  std::atomic<int> opens{0};
  auto s = std::make_shared<tLiveStream>(o, [&](uint64_t) {
    ++opens;
    return std::make_shared<FakeUp>();
  });
  auto anchor = std::make_shared<FakeViewer>(1000);
  s->attach(anchor, 0, nullptr);
  std::atomic<bool> stop{false};
  std::thread dist([&] {
    uint32_t i = 0;
    while (!stop) {
      s->distribute(mkFrame(i, i % 10 == 0 ? ftIFrame : ftPFrame));
      ++i;
    }
  });
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t)
    churn.emplace_back([&, t] {
      for (int k = 0; k < 300; ++k) {
        auto v = std::make_shared<FakeViewer>(uint32_t(t * 1000 + k));
        if (k % 3 == 0) v->refuseFrom = 0, v->refuseCount = 5;
        s->attach(v, 0, nullptr);
        if (k % 2 == 0)
          v->release();
        else
          v->up = false;  // left for the distribution to find
      }
    });
  for (auto& t : churn) t.join();
  stop = true;
  dist.join();
  s->distribute(mkFrame(0, ftIFrame));
  EXPECT_EQ(s->viewerCount(), 1u);    // only the anchor
  EXPECT_LT(s->recordCount(), 900u);  // records were reused
  EXPECT_EQ(opens.load(), 1);         // the anchor kept the stream running
  EXPECT_GT(anchor->frames().size(), 0u);
}

}  // namespace

// 25 frames a second for the given time, a key frame every 50.
void play(Live& t, tLiveStream& s, uint32_t& no, int ms, bool runTasks = false) {
  for (int i = 0; i < ms / 40; ++i, ++no) {
    t.clockMs += 40;
    s.distribute(mkFrame(no, no % 50 == 0 ? ftIFrame : ftPFrame));
    if (runTasks) t.runTasks();
  }
}

TEST_F(Live, ViewerThatStopsReadingIsReleasedAfterTheStallLimitAndTheUpstreamStopsWithTheLast) {
  for (bool threadMode : {false, true}) {
    SCOPED_TRACE(threadMode ? "thread mode" : "direct");
    ups.clear();
    auto s = make(0, threadMode);
    auto stuck = std::make_shared<FakeViewer>(1), reader = std::make_shared<FakeViewer>(2);
    s->attach(stuck, 0, nullptr);
    s->attach(reader, 0, nullptr);
    uint32_t no = 0;
    play(*this, *s, no, 1000, threadMode);
    stuck->refuseFrom = stuck->attempts.load();  // its queue is full from now on
    stuck->refuseCount = 1 << 30;
    play(*this, *s, no, 29000, threadMode);
    EXPECT_EQ(stuck->releases.load(), 0);
    play(*this, *s, no, 1200, threadMode);
    EXPECT_EQ(stuck->releases.load(), 1);
    EXPECT_EQ(s->viewerCount(), 1u);
    EXPECT_TRUE(logged("live viewer 1 released: its sends were refused for 30 s"));
    // The other viewer is not affected, and the stream goes on for it.
    const size_t had = reader->frames().size();
    play(*this, *s, no, 1000, threadMode);
    EXPECT_EQ(reader->frames().size(), had + 25);
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0]->stops.load(), 0);
    // A reader that stops too is released, and the upstream stops with it.
    reader->refuseFrom = reader->attempts.load();
    reader->refuseCount = 1 << 30;
    play(*this, *s, no, 31000, threadMode);
    EXPECT_EQ(reader->releases.load(), 1);
    EXPECT_EQ(ups[0]->stops.load(), 1);
    EXPECT_FALSE(s->running());
    EXPECT_EQ(s->fstalledReleased.load(), 2u);
  }
}

// At a low bit rate a viewer's queue takes minutes to fill, so its sends
// are never refused: what counts is whether its connection still takes
// bytes. The connection is asked once a second, not once a frame.
TEST_F(Live, ViewerWhoseConnectionAcceptsNothingIsReleasedWhateverItsQueue) {
  for (bool threadMode : {false, true}) {
    SCOPED_TRACE(threadMode ? "thread mode" : "direct");
    ups.clear();
    auto s = make(0, threadMode);
    auto stuck = std::make_shared<FakeViewer>(7), reader = std::make_shared<FakeViewer>(8);
    s->attach(stuck, 0, nullptr);
    s->attach(reader, 0, nullptr);
    uint32_t no = 0;
    play(*this, *s, no, 2000, threadMode);
    EXPECT_LE(stuck->polls.load(), 3);
    // Waiting, but less than the limit: kept.
    stuck->stalledMs = 29000;
    play(*this, *s, no, 2000, threadMode);
    EXPECT_EQ(stuck->releases.load(), 0);
    // The limit reached: released within a second, every send accepted all along.
    stuck->stalledMs = 30000;
    play(*this, *s, no, 1000, threadMode);
    EXPECT_EQ(stuck->releases.load(), 1);
    EXPECT_EQ(stuck->attempts.load(), int(stuck->frames().size()));
    EXPECT_TRUE(logged("live viewer 7 released: its connection accepted nothing for 30 s (it stopped reading)"));
    EXPECT_EQ(s->viewerCount(), 1u);
    EXPECT_EQ(reader->releases.load(), 0);
    EXPECT_EQ(s->fstalledReleased.load(), 1u);
    EXPECT_TRUE(s->running());
  }
}

TEST_F(Live, SlowViewerThatStillReadsIsKept) {
  auto s = make(0);
  auto slow = std::make_shared<FakeViewer>();
  s->attach(slow, 0, nullptr);
  uint32_t no = 0;
  // Every send refused for 20 s, then one goes through, then 20 s again.
  slow->refuseFrom = 0;
  slow->refuseCount = 1 << 30;
  play(*this, *s, no, 20000);
  slow->refuseCount = slow->attempts.load();  // the next attempt is let through
  play(*this, *s, no, 400);
  slow->refuseFrom = slow->attempts.load();
  slow->refuseCount = 1 << 30;
  play(*this, *s, no, 20000);
  EXPECT_EQ(slow->releases.load(), 0);
  EXPECT_TRUE(s->running());
}

// The kept group of pictures: a browser or RTSP viewer that arrives in the
// middle of a group gets the group's key frame and what followed it at once
// (the same shared buffers), then the live frames; framed viewers keep their
// start unless asked; the group is bounded, and goes with its run.
TEST_F(Live, NewViewerStartsFromTheKeptGroupOfPictures) {
  using K = tLiveViewerConn::tKind;
  struct Case {
    const char* name;
    K kind;
    bool framed;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"browser", K::Web, false, {5, 6, 7, 8, 9}},   {"rtsp", K::Rtsp, false, {5, 6, 7, 8, 9}},
      {"framed, default", K::Framed, false, {8, 9}}, {"framed, GopCacheFramed", K::Framed, true, {5, 6, 7, 8, 9}},
      {"sip output", K::Sip, false, {8, 9}},
  };
  for (const auto& c : cases) {
    tLiveStreamOptions o;
    o.gopCacheBytes = 1 << 20;
    o.gopCacheFramed = c.framed;
    o.log = [](const std::string&) {};
    auto s = std::make_shared<tLiveStream>(o, [](uint64_t) { return std::make_shared<FakeUp>(); });
    auto first = std::make_shared<FakeViewer>(1);
    s->attach(first, 0, nullptr);
    for (uint32_t i = 0; i < 8; ++i) s->distribute(mkFrame(i, (i == 0 || i == 5) ? ftIFrame : ftPFrame));
    auto late = std::make_shared<FakeViewer>(2);
    late->kind = c.kind;
    s->attach(late, 0, nullptr);
    for (uint32_t i = 8; i < 10; ++i) s->distribute(mkFrame(i, ftPFrame));
    EXPECT_EQ(numbers(late->frames()), c.want) << c.name;
    if (c.want.front() == 5) {
      EXPECT_EQ(late->frames()[0].get(), first->frames()[5].get()) << c.name;  // shared, not copied
      EXPECT_EQ(s->fgopStarts.load(), 1u) << c.name;
    }
  }
}

TEST_F(Live, KeptGroupIsBoundedAndEndsWithItsRun) {
  const size_t frame = mkFrame(0, ftPFrame)->size();
  tLiveStreamOptions o;
  o.gopCacheBytes = 3 * frame;
  o.log = [](const std::string&) {};
  auto s = std::make_shared<tLiveStream>(o, [](uint64_t) { return std::make_shared<FakeUp>(); });
  auto first = std::make_shared<FakeViewer>(1);
  tVdPewInfo* rec = s->attach(first, 0, nullptr);
  auto lateViewer = [&] {
    auto v = std::make_shared<FakeViewer>(9);
    v->kind = tLiveViewerConn::tKind::Web;
    tVdPewInfo* r = s->attach(v, 0, nullptr);
    auto got = numbers(v->frames());
    s->checkvdstopM(r);
    return got;
  };
  // A group longer than the bound is not kept (a late viewer waits).
  for (uint32_t i = 0; i < 5; ++i) s->distribute(mkFrame(i, i == 0 ? ftIFrame : ftPFrame));
  EXPECT_EQ(lateViewer(), std::vector<uint32_t>{});
  // The next key frame starts a new group.
  for (uint32_t i = 5; i < 7; ++i) s->distribute(mkFrame(i, i == 5 ? ftIFrame : ftPFrame));
  EXPECT_EQ(lateViewer(), (std::vector<uint32_t>{5, 6}));
  // The last viewer leaves: the run stops and its frames are not kept for
  // the next run's first viewer.
  s->checkvdstopM(rec);
  EXPECT_EQ(lateViewer(), std::vector<uint32_t>{});
}

// Viewers that start from the kept group arrive and leave while frames are
// distributed and the last viewer comes and goes (the run stops and starts
// again): every viewer's frames keep the source's order with nothing twice
// or missing (a group start is followed seamlessly by the live frames).
// Viewers that came while no group was kept start with live frames (their
// own connection skips to a key frame).
TEST_F(Live, KeptGroupStartsAreInOrderUnderConcurrentAttachAndRuns) {
  tLiveStreamOptions o;
  o.gopCacheBytes = 1 << 20;
  o.log = [](const std::string&) {};
  auto s = std::make_shared<tLiveStream>(o, [](uint64_t) { return std::make_shared<FakeUp>(); });
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sent{0};
  std::thread dist([&] {
    uint32_t i = 0;
    while (!stop) {
      s->distribute(mkFrame(i, i % 10 == 0 ? ftIFrame : ftPFrame));
      sent = ++i;
    }
  });
  // The churn starts once a picture group is kept: on a loaded machine the
  // distributing thread may not have run at all before the churn is over.
  while (sent.load() < 20) std::this_thread::yield();
  std::vector<std::shared_ptr<FakeViewer>> seen;
  std::mutex seenMu;
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t)
    churn.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        auto v = std::make_shared<FakeViewer>(uint32_t(t * 1000 + k));
        v->kind = tLiveViewerConn::tKind::Web;
        s->attach(v, 0, nullptr);
        std::this_thread::yield();
        v->release();
        std::lock_guard g(seenMu);
        seen.push_back(v);
      }
    });
  for (auto& t : churn) t.join();
  stop = true;
  dist.join();
  size_t fromKey = 0;
  for (const auto& v : seen) {
    const auto f = v->frames();
    if (f.empty()) continue;
    if ((*f[0])[12] == ftIFrame) ++fromKey;
    const auto n = numbers(f);
    for (size_t i = 1; i < n.size(); ++i) ASSERT_EQ(n[i], n[i - 1] + 1) << v->id;
  }
  EXPECT_GT(fromKey, 0u);
  EXPECT_GT(s->fgopStarts.load(), 0u);
  EXPECT_EQ(s->viewerCount(), 0u);
}
