// Playback in the device layer: search answers (counts clamped to the
// payload, found-file records given their channel, routed by requester
// tag), the results interface under concurrent readers and writers, replay
// starts found from the server's own waiting entry, viewer records ended
// exactly once, and what counts as a play control.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/DbRows.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/ReplayRecords.h"
#include "devices/NatDevPort.h"
#include "devices/OwnReplay.h"
#include "devices/Replay.h"
#include "net/IOCPSvr.h"
#include "net/IOClientMem.h"
#include "support/DevHarness.h"
#include "support/Process.h"

using namespace dt;
using namespace std::chrono_literals;

namespace {

// A requester that records what reaches it and can leave on demand.
struct FakeViewer : tLiveViewerConn {
  std::atomic<bool> up{true};
  std::atomic<int> frames{0};
  std::atomic<int32_t> wait{0};
  std::function<void()> onRelease;
  bool active() const override { return up; }
  bool sendFrame(const tSharedBytes&) override {
    ++frames;
    return true;
  }
  std::atomic<int32_t>& sendWait() override { return wait; }
  void hook(std::function<void(const uint8_t*, size_t)>, std::function<void()> r) override { onRelease = std::move(r); }
  void release() override {
    up = false;
    if (onRelease) onRelease();
  }
  uint32_t value() const override { return 0x1234; }
};

std::vector<uint8_t> answerBody(uint32_t claimed, const std::vector<std::vector<uint8_t>>& recs, bool lastByte = true) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &claimed, 4);
  for (const auto& r : recs) b.insert(b.end(), r.begin(), r.end());
  if (lastByte) b.push_back(0xEE);  // not part of the answer
  return b;
}

std::vector<uint8_t> foundRecord(const tGUID& g, uint16_t port, double begin) {
  tVDPlayFileinfox x{};
  x.fguid = g;
  x.fport = port;
  x.struStartTime = begin;
  x.struStopTime = begin + 0.001;
  setFieldText(x.sFileName, "f.dav");
  std::vector<uint8_t> b(tVDPlayFileinfox::kSize);
  wireEncode(x, b.data());
  return b;
}

std::vector<uint8_t> fullRecord(const tGUID& dev, uint16_t port, double begin) {
  tVDPlayFileinfo f{};
  f.fVDFileFlag.fguid = dev;
  f.fVDFileFlag.fport = port;
  f.fVDFileFlag.fbegintime = begin;
  f.fVDFileFlag.fendtime = begin + 0.001;
  std::vector<uint8_t> b(tVDPlayFileinfo::kSize);
  wireEncode(f, b.data());
  return b;
}

struct Playback : ::testing::Test {
  Harness h;
  std::shared_ptr<tNatNvs> nvs;
  const tGUID nvsGuid = guidN(0xA, 1);
  const tGUID devGuid = guidN(0xD, 1);
  // Two platforms that keep their answers per channel, and the shared slot.
  tRequesterClaim platforms, shared;
  void SetUp() override {
    platforms = h.man->requesters().claim(std::make_shared<tChannelSearchSink>(rm().results()), 2, cnSipHwndBase);
    shared = h.man->requesters().claim(std::make_shared<tLatestSearchSink>(rm().results(), "linkage"), 1, 0xFFFF);
    ASSERT_TRUE(platforms && shared);
    nvs = h.addNvs(nvsGuid);
    h.loginReply(*nvs, nvsGuid);
    TreeShape shape;
    shape.devs = {{devGuid, 2}};
    h.treeReply(*nvs, treeBody(shape));
    ASSERT_TRUE(nvs->getdev(devGuid));
  }
  FakeLink& link() { return *h.links.at(nvsGuid); }
  tReplayMan& rm() { return h.man->replay(); }
  std::shared_ptr<tNatDevPort> port(size_t i) { return nvs->getdev(devGuid)->readportbyidx(i); }
  // The answer of downstream to the server's own command c.
  void answer(tRemoteCtrl c, const std::vector<uint8_t>& body) { Harness::feed(*nvs, c, body); }
};

}  // namespace

TEST(SearchAnswer, CountsAreClampedToThePayloadAndFoundFilesGetTheirChannel) {
  const tGUID g = guidN(0xD, 7);
  struct Case {
    const char* what;
    uint8_t devtype;
    uint32_t claimed;
    int records;
    size_t extraBytes;
    bool fill;
    size_t want;
  };
  const Case cases[] = {
      {"full, honest", 0, 2, 2, 0, false, 2},
      {"full, count beyond the records", 0, 3, 2, 100, false, 2},
      {"full, count near 2^32 (no wrap)", 0, 0xFFFFFFFFu, 1, 0, false, 1},
      {"found-file, honest, filled", 1, 2, 2, 0, true, 2},
      {"found-file, partial record ignored", 1, 5, 1, 311, false, 1},
      {"count 0", 0, 0, 1, 0, false, 0},
      {"no records", 1, 4, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    tRemoteCtrl cmd{};
    cmd.fdevtype = c.devtype;
    cmd.fguid = g;
    cmd.fport = 3;
    std::vector<std::vector<uint8_t>> recs;
    for (int i = 0; i < c.records; ++i)
      recs.push_back(c.devtype == 0 ? fullRecord(g, 1, 45000 + i) : foundRecord(guidN(0x99, 9), 9, 45000 + i));
    auto body = answerBody(c.claimed, recs, false);
    body.resize(body.size() + c.extraBytes, 0xAB);
    tReplayFileSet set;
    EXPECT_EQ(parseSearchAnswer(cmd, body.data(), body.size(), c.fill, set), c.want > 0) << c.what;
    EXPECT_EQ(set.count(), c.want) << c.what;
    EXPECT_EQ(set.full(), c.devtype == 0 && c.want > 0) << c.what;
    for (const auto& x : set.filesx) {
      EXPECT_EQ(x.fguid == g, c.fill) << c.what;
      EXPECT_EQ(x.fport, c.fill ? 3 : 9) << c.what;
    }
  }
  // Shorter than the count itself.
  tReplayFileSet set;
  const uint8_t three[3] = {1, 0, 0};
  EXPECT_FALSE(parseSearchAnswer(tRemoteCtrl{}, three, 3, false, set));
}

// A node that serves its own recordings answers a search as a downstream
// server would: the replay manager reads the same records back, in the
// form the search asked for, long names cut, at most the cap.
TEST(SearchAnswer, OwnRecordingsReadBackInTheFormAsked) {
  tRemoteCtrl q{};
  q.ftype = DVM_PlayQry;
  q.fguid.D1 = 0x1122;
  q.fport = 5;
  q.fHwnd = 77;
  std::vector<tOwnRecording> found = {{45000.25, 45000.5, "a", 1u << 30}, {45001.0, 45001.1, std::string(400, 'n'), 0}};
  for (const uint8_t form : {uint8_t(0), uint8_t(1)}) {
    q.fdevtype = form;
    const auto msg = ownSearchAnswer(q, found);
    tRemoteCtrl back{};
    wireDecode(msg.data(), tRemoteCtrl::kSize, back);
    EXPECT_EQ(back.fHwnd, 77);
    tReplayFileSet set;
    ASSERT_TRUE(parseSearchAnswer(back, msg.data() + tRemoteCtrl::kSize, msg.size() - tRemoteCtrl::kSize, false, set));
    ASSERT_EQ(set.count(), 2u);
    if (form == 0) {
      const tVDFileFlag& h = set.files[0].fVDFileFlag;
      EXPECT_EQ(h.fguid, q.fguid);
      EXPECT_EQ(h.fport, 5);
      EXPECT_EQ(h.fbegintime, 45000.25);
      EXPECT_EQ(h.fendtime, 45000.5);
      EXPECT_EQ(h.fsize, int64_t(1) << 30);
      EXPECT_EQ(reinterpret_cast<const char*>(set.files[1].fVDFileFlag.fRcdPoint)[sizeof h.fRcdPoint - 1], 0);
    } else {
      EXPECT_EQ(set.filesx[1].fguid, q.fguid);
      EXPECT_EQ(set.filesx[1].fport, 5);
      EXPECT_EQ(set.filesx[1].struStartTime, 45001.0);
      EXPECT_EQ(std::string(set.filesx[0].sFileName), "a");
      EXPECT_EQ(set.filesx[1].sFileName[sizeof set.filesx[1].sFileName - 1], 0);
    }
  }
  found.resize(kMaxOwnRecordings + 5);
  const auto msg = ownSearchAnswer(q, found);
  tReplayFileSet set;
  ASSERT_TRUE(parseSearchAnswer(q, msg.data() + tRemoteCtrl::kSize, msg.size() - tRemoteCtrl::kSize, false, set));
  EXPECT_EQ(set.count(), kMaxOwnRecordings);
}

TEST_F(Playback, ServerSearchesAndTheirAnswersLandWhereTheirTagSays) {
  // A search for SIP platform 1: 55/160, found-file form, the tag in fHwnd.
  ASSERT_TRUE(rm().search(*port(1), cnSipHwndBase + 1, 45000.0, 45000.5));
  const tRemoteCtrl sent = link().sentCmd(link().sent.size() - 1);
  EXPECT_EQ(sent.ftype, DVM_PlayQry);
  EXPECT_EQ(sent.fsubtype, DVM_THREECMD);
  EXPECT_EQ(sent.fdevtype, 1);
  EXPECT_EQ(sent.fneedback, 1);
  EXPECT_EQ(sent.fHwnd, cnSipHwndBase + 1);
  EXPECT_EQ(sent.fguid, devGuid);
  EXPECT_EQ(sent.fDevguid, nvsGuid);
  EXPECT_EQ(link().sent.back().size(), tRemoteCtrl::kSize + tPLAYNETQRY::kSize);

  // Its answer: the count lies, the records name no channel.
  answer(sent, answerBody(9, {foundRecord(tGUID{}, 0, 45000.1), foundRecord(tGUID{}, 0, 45000.2)}));
  auto s = rm().results().forChannel(1, makeVDID(devGuid, 1));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->count(), 2u);
  EXPECT_FALSE(s->full());
  EXPECT_EQ(s->filesx[1].fguid, devGuid);
  EXPECT_EQ(s->filesx[1].fport, 1);
  // The key is the VDID in any case.
  std::string lower = makeVDID(devGuid, 1);
  for (char& ch : lower) ch = char(std::tolower(ch));
  EXPECT_EQ(rm().results().forChannel(1, lower), s);
  EXPECT_FALSE(rm().results().forChannel(0, makeVDID(devGuid, 1)));

  // The linkage server's search, full form.
  const uint64_t gen = rm().results().latestGeneration();
  tRemoteCtrl lk = sent;
  lk.fHwnd = 0xFFFF;
  lk.fdevtype = 0;
  answer(lk, answerBody(1, {fullRecord(devGuid, 1, 45000.3)}));
  EXPECT_TRUE(rm().results().waitLatest(gen, std::chrono::milliseconds(0)));
  ASSERT_TRUE(rm().results().latest());
  EXPECT_TRUE(rm().results().latest()->full());

  // A tag beyond the configured platforms is no platform: it goes to a window.
  tRemoteCtrl beyond = sent;
  beyond.fHwnd = cnSipHwndBase + 2;
  answer(beyond, answerBody(1, {foundRecord(tGUID{}, 0, 45000.4)}));
  EXPECT_FALSE(rm().results().forChannel(2, makeVDID(devGuid, 1)));
  EXPECT_EQ(h.count(WM_PLayMainX, 1), 1u);
  // A count of 0 hands nothing on.
  answer(beyond, answerBody(0, {}));
  EXPECT_EQ(h.count(WM_PLayMainX, 0), 0u);
}

TEST_F(Playback, AnAnswerWithoutTheSpareLastByteKeepsEveryWholeRecord) {
  // Some downstream servers end the answer with its last record: every
  // record the message holds whole is a found file, in both forms.
  ASSERT_TRUE(rm().search(*port(1), cnSipHwndBase + 1, 45000.0, 45000.5));
  tRemoteCtrl sent = link().sentCmd(link().sent.size() - 1);
  answer(sent, answerBody(2, {foundRecord(tGUID{}, 0, 45000.1), foundRecord(tGUID{}, 0, 45000.2)}, false));
  auto s = rm().results().forChannel(1, makeVDID(devGuid, 1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), 2u);

  sent.fHwnd = 0xFFFF;
  sent.fdevtype = 0;
  const uint64_t gen = rm().results().latestGeneration();
  answer(
      sent,
      answerBody(3, {fullRecord(devGuid, 1, 45000.3), fullRecord(devGuid, 1, 45000.4), fullRecord(devGuid, 1, 45000.5)},
                 false));
  ASSERT_TRUE(rm().results().waitLatest(gen, std::chrono::milliseconds(0)));
  ASSERT_TRUE(rm().results().latest());
  EXPECT_EQ(rm().results().latest()->count(), 3u);
}

TEST_F(Playback, ReplayStartsOnlyForTheServersOwnWaitingRequest) {
  auto viewer = std::make_shared<FakeViewer>();
  tVDPlayFileinfo file{};
  wireDecode(fullRecord(devGuid, 1, 45000.2).data(), tVDPlayFileinfo::kSize, file);
  tReplayRequester up;
  up.conn = viewer;
  std::shared_ptr<tReplayViewer> started;
  up.onStarted = [&](const std::shared_ptr<tReplayViewer>& r) { started = r; };
  ASSERT_TRUE(rm().playFile(file, 0xFFFF, up));
  EXPECT_EQ(rm().pendingCount(), 1u);
  const tRemoteCtrl sent = link().sentCmd(link().sent.size() - 1);
  EXPECT_EQ(sent.ftype, DVM_Playpoint);
  const std::vector<uint8_t> body(link().sent.back().begin() + tRemoteCtrl::kSize, link().sent.back().end());

  // Replies that name another request, whatever fiobase they echo, start nothing.
  for (uint16_t other : {uint16_t(sent.fcmdid + 1), uint16_t(sent.fcmdid - 1)}) {
    tRemoteCtrl r = sent;
    r.fcmdid = other;
    answer(r, body);
  }
  EXPECT_EQ(port(0)->replayCount(), 0u);
  EXPECT_EQ(rm().pendingCount(), 1u);

  // The right reply: the file replay is held by channel 0, for our viewer.
  answer(sent, body);
  EXPECT_EQ(rm().pendingCount(), 0u);
  ASSERT_EQ(port(0)->replayCount(), 1u);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->up.conn, viewer);
  EXPECT_EQ(started->devPort, 1);
  EXPECT_EQ(started->VdPewPlay.fpriwtime, file.fVDFileFlag.fbegintime);
  EXPECT_EQ(started->VdPewPlay.fPlayEndTime, file.fVDFileFlag.fendtime);
  // A second copy of the reply finds no waiting request.
  answer(sent, body);
  EXPECT_EQ(port(0)->replayCount(), 1u);

  // The viewer leaves from two threads at once: the record ends once.
  std::thread a([&] { viewer->release(); });
  std::thread b([&] { port(0)->ClientDisConnectedP(started); });
  a.join();
  b.join();
  EXPECT_EQ(port(0)->replayCount(), 0u);
  EXPECT_TRUE(started->released());
  EXPECT_FALSE(started->inuse);
}

TEST_F(Playback, AFileReplayWithARequesterWindowAsksForThatWindow) {
  auto viewer = std::make_shared<FakeViewer>();
  tVDPlayFileinfox found{};
  wireDecode(foundRecord(devGuid, 1, 45000.2).data(), tVDPlayFileinfox::kSize, found);
  tReplayRequester up;
  up.conn = viewer;
  up.window = {45000.25, 0};
  auto rec = nvs->getdev(devGuid)->NatDeviceAddClientDevPlayHis(found, tRemoteCtrl{}, up);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->VdPewPlay.fpriwtime, 45000.25);
  EXPECT_EQ(rec->VdPewPlay.fPlayEndTime, found.struStopTime);
  // The record sent downstream is made from the found file.
  EXPECT_EQ(rec->pvd.fother, 255);
  EXPECT_EQ(rec->pvd.fVDFileFlag.fguid, devGuid);
  EXPECT_EQ(rec->pvd.fVDFileFlag.fbegintime, found.struStartTime);
  EXPECT_STREQ(reinterpret_cast<const char*>(rec->pvd.fVDFileFlag.fRcdPoint), "f.dav");
  const auto req = makeReplayRequest(*rec, nvsGuid, devGuid);
  ASSERT_EQ(req.size(), 1364u);
  tRemoteCtrl c{};
  wireDecode(req.data(), req.size(), c);
  EXPECT_EQ(c.ftype, DVM_PlayHis);
  EXPECT_EQ(c.fport, 1);
  EXPECT_EQ(c.fdata, 0);
  double start = 0;
  std::memcpy(&start, req.data() + 68 + 1280, 8);
  EXPECT_EQ(start, 45000.25);
  viewer->release();
  EXPECT_EQ(port(0)->replayCount(), 0u);
  // A requester already gone gets no record.
  auto gone = std::make_shared<FakeViewer>();
  gone->up = false;
  up.conn = gone;
  EXPECT_FALSE(nvs->getdev(devGuid)->NatDeviceAddClientDevPlayHis(found, tRemoteCtrl{}, up));
  EXPECT_EQ(port(0)->replayCount(), 0u);
}

TEST(PlayControl, OnlyPlayControlsOfTheirLengthAndTheStopByte) {
  const std::vector<std::pair<std::vector<uint8_t>, bool>> cases = {
      {{DVM_PlayPause}, true},
      {{DVM_Play}, true},
      {{DVM_PlayFast, 2}, true},
      {{DVM_PlayFast, 9}, false},
      {{DVM_PlaySlow}, false},
      {{DVM_PlayChangePos, 0, 0, 0, 0, 0, 0, 0x10, 0x40}, true},
      {{DVM_PlayChangePos, 1, 2}, false},
      {{63}, true},
      {{DVM_RemoteCtrl}, false},
      {{DVM_PlayHis}, false},
      {std::vector<uint8_t>(68, DVM_PlayPause), false},
      {{}, false},
  };
  for (const auto& [msg, want] : cases)
    EXPECT_EQ(isPlayControl(msg.data(), msg.size()), want) << int(msg.empty() ? -1 : msg[0]) << "/" << msg.size();
}

TEST(ReplayResults, ReadersSeeWholeSetsWhileWritersPublish) {
  tReplayResults res;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> seen{0}, torn{0};
  auto makeSet = [](uint16_t n) {
    tReplayFileSet s;
    s.filesx.resize(n);
    for (auto& x : s.filesx) x.fport = n;  // every record names the count it came with
    return s;
  };
  auto reader = [&] {
    while (!stop) {
      for (auto set : {res.forChannel(0, "ABC"), res.latest()}) {
        if (!set) continue;
        ++seen;
        for (const auto& x : set->filesx) torn += x.fport != set->count();
      }
    }
  };
  std::thread r1(reader), r2(reader);
  for (uint16_t i = 1; i < 400; ++i) {
    res.putForChannel(0, i % 2 ? "abc" : "ABC", makeSet(i));
    res.putLatest(makeSet(uint16_t(i % 50 + 1)));
  }
  stop = true;
  r1.join();
  r2.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(res.forChannel(0, "abc")->count(), 399u);
  EXPECT_EQ(res.latestGeneration(), 399u);
  // A platform keeps a bounded number of channels.
  for (size_t i = 0; i < tReplayResults::kMaxSetsPerRequester + 10; ++i)
    res.putForChannel(1, std::to_string(i), makeSet(1));
  EXPECT_FALSE(res.forChannel(1, "0"));
  EXPECT_TRUE(res.forChannel(1, std::to_string(tReplayResults::kMaxSetsPerRequester + 9)));
}

// The linkage server's searches: an answer whose ticket names an earlier
// search (it came late) is dropped, and so is a second answer to one search.
TEST(ReplayResults, LateLinkageAnswersAreDropped) {
  tReplayResults res;
  auto set = [](uint16_t port) {
    tReplayFileSet s;
    s.filesx.resize(1);
    s.filesx[0].fport = port;
    return s;
  };
  const auto first = res.beginLatest();
  const auto second = res.beginLatest();  // the first timed out; a new search
  EXPECT_NE(first.ticket, second.ticket);
  EXPECT_FALSE(res.putLatest(set(1), first.ticket));
  EXPECT_FALSE(res.latest());
  EXPECT_FALSE(res.waitLatest(second.generation, std::chrono::milliseconds(0)));
  EXPECT_TRUE(res.putLatest(set(2), second.ticket));
  EXPECT_TRUE(res.waitLatest(second.generation, std::chrono::milliseconds(0)));
  EXPECT_FALSE(res.putLatest(set(3), second.ticket));
  ASSERT_TRUE(res.latest());
  EXPECT_EQ(res.latest()->filesx[0].fport, 2);
  // A new search discards the last result.
  res.beginLatest();
  EXPECT_FALSE(res.latest());
}

// A client's replay is a recording download: when its downstream server
// goes silent (a paused replay) the pool only stops the connection and
// never reopens it on its own, while a file replay that goes silent is
// reopened and asks again. Real connections to a local downstream stand-in
// that counts the replay requests; the pool's clock is the test's.
TEST(RecordDownload, AClientReplayIsNotReopenedWhenSilentAFileReplayIs) {
  auto clk = std::make_shared<tManualClock>();
  tIOCPworker w{2};
  w.start();
  std::atomic<int> requests{0};
  tIOCPSvr down(w, 0, clk);
  down.f_nPort = 0;
  down.SetDealNatdata([&](const uint8_t* d, int32_t o, int32_t l, tIOHandle) {
    if (l >= int32_t(tRemoteCtrl::kSize) && d[o] == DVM_PlayHis) ++requests;
  });
  ASSERT_TRUE(down.Start());
  TIOClientMem pool(w, clk);
  pool.Start(false);  // no reconnect thread: the test runs the passes
  {
    Harness h;
    h.man->envMutable().pool = &pool;
    const tGUID nvsGuid = guidN(0xA, 1), devGuid = guidN(0xD, 1);
    tNatLogin row = h.row(nvsGuid);
    row.port = down.boundPort();
    auto nvs = std::static_pointer_cast<tNatNvs>(h.man->addNvsNode(row));
    h.loginReply(*nvs, nvsGuid);
    TreeShape shape;
    shape.devs = {{devGuid, 2}};
    h.treeReply(*nvs, treeBody(shape));
    tNatNvsDev* dev = nvs->getdev(devGuid).get();
    ASSERT_TRUE(dev);

    // The viewing client: a connection of ours whose handle names it.
    auto client = pool.addclient(0, "127.0.0.1", down.boundPort(), iotclient);
    ASSERT_TRUE(client->IOstart(0));
    ASSERT_TRUE(client->ConnectServer());
    tRemoteCtrl cmd{};
    cmd.ftype = DVM_PlayHis;
    cmd.fguid = devGuid;
    cmd.fport = 1;
    std::vector<uint8_t> payload(tVDPlayFileinfo::kSize + 16);
    ASSERT_TRUE(dev->NatPlayAddClient(cmd, payload.data(), payload.size(), client->handle().value));
    ASSERT_EQ(dev->readportbyidx(1)->replayCount(), 1u);
    auto clientReplay = dev->readportbyidx(1)->replays().front();

    auto viewer = std::make_shared<FakeViewer>();
    tVDPlayFileinfox found{};
    wireDecode(foundRecord(devGuid, 1, 45000.2).data(), tVDPlayFileinfox::kSize, found);
    tReplayRequester up;
    up.conn = viewer;
    auto fileReplay = dev->NatDeviceAddClientDevPlayHis(found, tRemoteCtrl{}, up);
    ASSERT_TRUE(fileReplay);

    ASSERT_TRUE(dztest::waitUntil([&] { return requests == 2; }, 10s));
    auto clientIo = clientReplay->ioclient();
    auto fileIo = fileReplay->ioclient();
    ASSERT_TRUE(clientIo && fileIo);
    EXPECT_TRUE(clientIo->fRecordDownload);
    EXPECT_FALSE(fileIo->fRecordDownload);
    ASSERT_TRUE(clientIo->factive && fileIo->factive);

    // A minute and more without a frame from downstream.
    clk->advance(61s);
    pool.reconnectPass();
    EXPECT_FALSE(clientIo->factive);  // stopped, left to its owner
    EXPECT_TRUE(clientIo->inUse());
    EXPECT_TRUE(fileIo->factive);  // reopened: the request goes again
    EXPECT_TRUE(dztest::waitUntil([&] { return requests == 3; }, 10s));
    EXPECT_EQ(clientReplay->ioclient(), clientIo);

    viewer->release();
    client->iostop(true);
    EXPECT_TRUE(dztest::waitUntil([&] { return dev->readportbyidx(1)->replayCount() == 0; }, 5s));
    h.man->stop();
  }
  pool.Stop();
  down.Stop();
  w.stop();
}
