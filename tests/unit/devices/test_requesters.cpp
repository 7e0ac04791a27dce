// The device layer's registrations: requester claims (fixed and handed-out
// ranges, overlaps refused, routing by tag, release), the fan-out of device
// events to their observers, the take-over of lower servers' walls and the
// command handlers of the modules above.
#include <gtest/gtest.h>

#include <tuple>

#include "core/VDHelpers.h"
#include "devices/NatNvsNode.h"
#include "support/DevHarness.h"

using namespace dt;

namespace {

// What reached a requester: kind, index, and a number (count or bytes).
struct Sink : tRequesterSink {
  std::vector<std::tuple<char, int, size_t>> got;
  void deviceInfo(int i, const tRemoteCtrl&, const uint8_t*, size_t n) override { got.emplace_back('d', i, n); }
  void presets(int i, int32_t count, const uint8_t*, size_t) override { got.emplace_back('p', i, size_t(count)); }
  void searchAnswer(int i, const tRemoteCtrl&, tReplayFileSetPtr set) override {
    got.emplace_back('s', i, set ? set->count() : 99);
  }
};

TEST(Requesters, FixedClaimsAreRefusedOverAnotherClaimOrAReservedTag) {
  struct Case {
    const char* what;
    int32_t first, count;
    bool ok;
  };
  const Case cases[] = {
      {"over the start", 0x6FFF, 2, false},
      {"over the end", 0x7003, 1, false},
      {"around it", 0x6000, 0x2000, false},
      {"right before", 0x6FFC, 4, true},
      {"right after", 0x7004, 4, true},
      {"tag 0", 0, 1, false},
      {"the layout mark", cnNewLayoutHwnd - 1, 2, false},
      {"up to the layout mark", cnNewLayoutHwnd - 0x100, 0x100, true},
      {"no tags", 0x100, 0, false},
      {"too many tags", 0x10000, tRequesters::kMaxCount + 1, false},
      {"as many as allowed", 0x10000, tRequesters::kMaxCount, true},
  };
  for (const auto& c : cases) {
    tRequesters r;
    const auto held = r.claim(std::make_shared<Sink>(), 4, 0x7000);
    ASSERT_TRUE(held);
    const auto claim = r.claim(std::make_shared<Sink>(), c.count, c.first);
    EXPECT_EQ(bool(claim), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(claim.first, c.first) << c.what;
    }
  }
  tRequesters r;
  EXPECT_FALSE(r.claim(nullptr, 1, 0x7000));
}

TEST(Requesters, HandedOutRangesAreFreeAndComeBackWhenReleased) {
  tRequesters r;
  const auto fixed = r.claim(std::make_shared<Sink>(), 2, tRequesters::kFreeFirst);
  auto a = r.claim(std::make_shared<Sink>(), 3);
  const auto b = r.claim(std::make_shared<Sink>(), 5);
  ASSERT_TRUE(fixed && a && b);
  EXPECT_EQ(a.first, tRequesters::kFreeFirst + 2);
  EXPECT_EQ(b.first, a.first + 3);
  EXPECT_EQ(b.count, 5);
  const int32_t was = a.first;
  a.release();
  EXPECT_FALSE(r.find(was));
  // The freed range is the lowest free place again, for a claim that fits.
  const auto c = r.claim(std::make_shared<Sink>(), 3);
  EXPECT_EQ(c.first, was);
  // Handed-out ranges stay within the free tags; when they are used up the
  // claim is refused.
  std::vector<tRequesterClaim> more;
  for (int i = 0; i < 8; ++i) {
    auto m = r.claim(std::make_shared<Sink>(), tRequesters::kMaxCount);
    if (!m) break;
    EXPECT_GE(m.first, tRequesters::kFreeFirst);
    EXPECT_LE(m.first + m.count, tRequesters::kFreeEnd);
    more.push_back(std::move(m));
  }
  EXPECT_EQ(more.size(), 6u);
}

TEST(Requesters, FindRoutesByTagWithTheIndexInTheClaim) {
  tRequesters r;
  auto one = std::make_shared<Sink>(), two = std::make_shared<Sink>();
  const auto c1 = r.claim(one, 3, 0x7000);
  const auto c2 = r.claim(two, 1, 0xFFFF);
  struct Case {
    int32_t tag;
    const Sink* sink;
    int index;
  };
  const Case cases[] = {{0x7000, one.get(), 0}, {0x7002, one.get(), 2}, {0xFFFF, two.get(), 0},
                        {0x7003, nullptr, -1},  {0x6FFF, nullptr, -1},  {0, nullptr, -1}};
  for (const auto& c : cases) {
    const auto to = r.find(c.tag);
    EXPECT_EQ(to.sink.get(), c.sink) << std::hex << c.tag;
    EXPECT_EQ(to.index, c.index) << std::hex << c.tag;
  }
}

TEST(Requesters, AClaimMayOutliveItsRegistry) {
  tRequesterClaim claim;
  {
    tRequesters r;
    claim = r.claim(std::make_shared<Sink>(), 1, 0x7000);
    ASSERT_TRUE(claim);
  }
  claim.release();
  EXPECT_FALSE(claim);
}

// Answers from a session reach the claimer of their tag, with the index in
// its claim; answers with a tag nobody holds (or no longer holds) go their
// usual way only.
struct Routing : ::testing::Test {
  Harness h;
  std::shared_ptr<tNatNvs> nvs;
  const tGUID A = guidN(0xA, 1), D1 = guidN(0xD, 1);
  void SetUp() override {
    nvs = h.addNvs(A);
    h.loginReply(*nvs, A);
    TreeShape s;
    s.devs = {{D1, 2}};
    h.treeReply(*nvs, treeBody(s));
  }
  void feed(uint8_t type, uint8_t sub, int32_t tag, std::vector<uint8_t> body) {
    tRemoteCtrl c{};
    c.ftype = type;
    c.fsubtype = sub;
    c.fHwnd = tag;
    c.fdevtype = 1;  // search answers: found-file records
    c.fguid = D1;
    c.fport = 1;
    c.fDevguid = A;
    c.fcmdguid = h.self.fguid;
    Harness::feed(*nvs, c, body);
  }
  static std::vector<uint8_t> presetBody(uint32_t claimed, size_t records) {
    std::vector<uint8_t> b(4 + records * tPreset::kSize, 0);
    std::memcpy(b.data(), &claimed, 4);
    return b;
  }
  static std::vector<uint8_t> searchBody(uint32_t count) {
    std::vector<uint8_t> b(4 + count * tVDPlayFileinfox::kSize + 1, 0);
    std::memcpy(b.data(), &count, 4);
    return b;
  }
};

TEST_F(Routing, AnswersGoToTheClaimerOfTheirTag) {
  auto sink = std::make_shared<Sink>();
  auto claim = h.man->requesters().claim(sink, 3);
  ASSERT_TRUE(claim);
  feed(DVM_RemoteParamDev, DVM_RemoteParamDevATTR, claim.tag(2), std::vector<uint8_t>(10));
  feed(DVM_Ptz, DVM_PtzPresetList, claim.tag(1), presetBody(7, 2));  // claims 7, holds 2
  feed(DVM_PlayQry, DVM_THREECMD, claim.tag(0), searchBody(2));
  feed(DVM_PlayQry, DVM_THREECMD, claim.tag(0), searchBody(0));  // found nothing: still told
  using G = std::tuple<char, int, size_t>;
  EXPECT_EQ(sink->got, (std::vector<G>{{'d', 2, 10}, {'p', 1, 2}, {'s', 0, 2}, {'s', 0, 0}}));
  EXPECT_EQ(h.count(WM_PLayMainX, 2), 0u);

  // Released: the same tags reach nobody; a search answer goes to the console.
  const int32_t tag = claim.tag(0);
  claim.release();
  sink->got.clear();
  feed(DVM_RemoteParamDev, DVM_RemoteParamDevATTR, tag, std::vector<uint8_t>(10));
  feed(DVM_Ptz, DVM_PtzPresetList, tag, presetBody(1, 1));
  feed(DVM_PlayQry, DVM_THREECMD, tag, searchBody(2));
  EXPECT_TRUE(sink->got.empty());
  EXPECT_EQ(h.count(WM_PLayMainX, 2), 1u);
}

// The shared slot's sink: an answer to the search in flight or one without
// a ticket is published, a late answer to an earlier search and an empty
// answer are not.
TEST(SearchSinks, TheSharedSlotTakesOnlyTheAnswerToTheSearchInFlight) {
  tReplayResults res;
  tLatestSearchSink sink(res, "test");
  auto set = [](uint16_t port) {
    tReplayFileSet s;
    s.filesx.resize(1);
    s.filesx[0].fport = port;
    return std::make_shared<const tReplayFileSet>(std::move(s));
  };
  const auto first = res.beginLatest();
  const auto second = res.beginLatest();
  tRemoteCtrl c{};
  struct Case {
    uint32_t ticket;
    tReplayFileSetPtr set;
    int published;  // port of the latest set afterwards; 0: none
  };
  const Case cases[] = {
      {first.ticket, set(1), 0},                               // late: an earlier search
      {second.ticket, std::make_shared<tReplayFileSet>(), 0},  // found nothing
      {second.ticket, set(2), 2},                              // the search in flight
      {second.ticket, set(3), 2},                              // answered already
      {0, set(4), 4},                                          // no ticket: taken as it is
  };
  for (const auto& k : cases) {
    c.fiobase = k.ticket;
    sink.searchAnswer(0, c, k.set);
    const auto now = res.latest();
    EXPECT_EQ(now ? int(now->filesx[0].fport) : 0, k.published) << k.ticket;
  }
}

// The per-channel sink keeps a found set under its index and the answer's
// channel before it is handed on; an empty answer is handed on only.
TEST(SearchSinks, PerChannelSetsArePublishedBeforeTheyAreHandedOn) {
  tReplayResults res;
  struct Sink2 : tChannelSearchSink {
    using tChannelSearchSink::tChannelSearchSink;
    tReplayResults* res = nullptr;
    std::vector<std::tuple<int, std::string, size_t, bool>> told;
    void channelAnswer(int i, const tRemoteCtrl&, const std::string& vdid, tReplayFileSetPtr set) override {
      told.emplace_back(i, vdid, set->count(), res->forChannel(i, vdid) != nullptr);
    }
  } sink(res);
  sink.res = &res;
  EXPECT_TRUE(sink.fillsSearchChannel());
  tRemoteCtrl c{};
  c.fguid = guidN(0xD, 1);
  c.fport = 3;
  const std::string vdid = makeVDID(c.fguid, 3);
  tReplayFileSet two;
  two.filesx.resize(2);
  sink.searchAnswer(1, c, std::make_shared<const tReplayFileSet>(two));
  sink.searchAnswer(0, c, std::make_shared<const tReplayFileSet>());
  using T = std::tuple<int, std::string, size_t, bool>;
  EXPECT_EQ(sink.told, (std::vector<T>{{1, vdid, 2, true}, {0, vdid, 0, false}}));
}

// Every observer hears each event, in subscription order, until its handle
// goes.
TEST_F(Routing, DeviceEventsFanOutToEveryObserverUntilItLeaves) {
  struct Alarms : tCameraAlarmObserver {
    std::vector<std::pair<char, uint8_t>>* log;
    char name;
    Alarms(std::vector<std::pair<char, uint8_t>>* l, char n) : log(l), name(n) {}
    void cameraAlarm(uint8_t sub, const tGUID& dev, int32_t port) override {
      EXPECT_EQ(dev, guidN(0xD, 1));
      EXPECT_EQ(port, 1);
      log->emplace_back(name, sub);
    }
  };
  std::vector<std::pair<char, uint8_t>> log;
  auto a = h.man->events().subscribeCameraAlarms(std::make_shared<Alarms>(&log, 'a'));
  auto b = h.man->events().subscribeCameraAlarms(std::make_shared<Alarms>(&log, 'b'));
  auto report = [&](uint8_t sub) {
    tRemoteCtrl c{};
    c.ftype = DVM_RemoteInfo;
    c.fsubtype = sub;
    c.fDevguid = A;
    c.fguid = D1;
    c.fport = 1;
    Harness::feed(*nvs, c);
  };
  report(DVM_RemoteMotionAlarm);
  report(DVM_RemoteLostAlarmStop);
  report(DVM_RemoteMotionAlarm - 1);  // no camera alarm
  a.reset();
  report(DVM_RemoteMotionAlarmStop);
  using L = std::vector<std::pair<char, uint8_t>>;
  EXPECT_EQ(log, (L{{'a', DVM_RemoteMotionAlarm},
                    {'b', DVM_RemoteMotionAlarm},
                    {'a', DVM_RemoteLostAlarmStop},
                    {'b', DVM_RemoteLostAlarmStop},
                    {'b', DVM_RemoteMotionAlarmStop}}));
}

// A lower server's wall: passed on to the clients as it came while nobody
// takes it over; once an observer does, it gets the parsed description and
// the clients get nothing from here.
TEST(LowerWalls, AnObserverTakesTheDescriptionOverFromTheClients) {
  Harness h;
  const tGUID L = guidN(0x1, 0);
  auto top = std::static_pointer_cast<tNatNvsNode>(h.man->addNvsNode(h.row(L, "10.0.0.2", cnDevtypeCascade)));
  h.loginReply(*top, L, ndNatNvsnode);
  std::vector<uint8_t> body(cnCascadeWallSize, 0);
  put16(body, 2);
  body.resize(body.size() + 2 * cnCascadeWallOutputSize, 7);
  auto notice = [&] {
    tRemoteCtrl c{};
    c.ftype = DVM_NatCode;
    c.fguid = L;
    Harness::feed(*top, c, body);
  };
  notice();
  EXPECT_EQ(h.broadcasts.size(), 1u);

  struct Walls : tLowerWallObserver {
    std::vector<std::pair<tGUID, size_t>> got;
    void lowerWall(const tGUID& server, const tRemoteCtrl&, const std::vector<uint8_t>& wall,
                   const std::vector<std::vector<uint8_t>>& outputs) override {
      EXPECT_EQ(wall.size(), cnCascadeWallSize);
      got.emplace_back(server, outputs.size());
    }
  };
  auto walls = std::make_shared<Walls>();
  auto sub = h.man->events().subscribeLowerWalls(walls);
  notice();
  EXPECT_EQ(h.broadcasts.size(), 1u);
  EXPECT_EQ(walls->got, (std::vector<std::pair<tGUID, size_t>>{{L, 2}}));
  sub.reset();
  notice();
  EXPECT_EQ(h.broadcasts.size(), 2u);
  EXPECT_EQ(walls->got.size(), 1u);
}

// A registered command code goes to its handler with the payload and is
// never relayed; one handler per code.
TEST_F(Routing, ARegisteredCommandGoesToItsHandlerOnly) {
  struct Handler : tCommandHandler {
    std::vector<std::tuple<uint8_t, size_t, uint32_t>> got;
    void command(const tRemoteCtrl& cmd, const uint8_t*, size_t len, uint32_t conn) override {
      got.emplace_back(cmd.ftype, len, conn);
    }
  };
  auto handler = std::make_shared<Handler>();
  auto reg = h.man->commands().add(DVM_NatCode, handler);
  ASSERT_TRUE(reg);
  EXPECT_FALSE(h.man->commands().add(DVM_NatCode, std::make_shared<Handler>()));
  FakeLink& link = *h.links.at(A);
  auto send = [&](uint8_t type) {
    tRemoteCtrl c{};
    c.ftype = type;
    c.fguid = D1;
    c.fDevguid = A;
    auto b = cmdBytes(c);
    b.resize(b.size() + 5, 1);
    h.man->dealcallcmddata(c, b.data(), 0, int32_t(b.size()), 42);
  };
  const size_t before = link.sent.size();
  send(DVM_NatCode);
  EXPECT_EQ(handler->got, (std::vector<std::tuple<uint8_t, size_t, uint32_t>>{{DVM_NatCode, 5, 42}}));
  // Without a handler the code is still never relayed.
  reg.reset();
  send(DVM_NatCode);
  send(DVM_TVSences);
  EXPECT_EQ(handler->got.size(), 1u);
  EXPECT_EQ(link.sent.size(), before);
}

}  // namespace
