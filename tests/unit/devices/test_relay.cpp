// Command relay: commands down with the requester's handle, replies back to
// the right requester, PTZ replies without their pair, time-outs, the cap,
// third-party searches, the server's own answers and a dead carrier link.
#include <gtest/gtest.h>

#include "support/DevHarness.h"

using namespace dt;

namespace {
struct Relay : ::testing::Test {
  Harness h;
  std::shared_ptr<tNatNvs> nvs;
  int64_t nowMs = 1000000;
  void SetUp() override {
    h.man->envMutable().nowMs = [this] { return nowMs; };
    nvs = h.addNvs(guidN(0xA, 1));
  }
  FakeLink& link() { return *h.links.at(guidN(0xA, 1)); }
  tRemoteCtrl cmd(uint8_t type, uint16_t id, uint8_t sub = 0) {
    tRemoteCtrl c{};
    c.ftype = type;
    c.fsubtype = sub;
    c.fcmdid = id;
    c.fcmdguid = guidN(0xC11E, 1);  // the client's identity
    c.fDevguid = guidN(0xA, 1);
    c.fneedback = 1;
    return c;
  }
  bool down(const tRemoteCtrl& c, tConnRef conn) {
    auto b = cmdBytes(c);
    b.push_back(0x42);
    return h.man->trancmdDown(*nvs, c, b.data(), 0, int32_t(b.size()), conn);
  }
  // A reply from downstream; returns the connection it went to (0: none).
  tConnRef up(tRemoteCtrl c) {
    const size_t before = h.sentTo.size();
    Harness::feed(*nvs, c);
    return h.sentTo.size() > before ? h.sentTo.back().first : 0;
  }
};
}  // namespace

TEST_F(Relay, CommandLeavesWithTheRequesterAndItsReplyReturnsOnce) {
  const auto c = cmd(DVM_RemoteCtrl, 5, DVM_RemoteCap);
  ASSERT_TRUE(down(c, 77));
  const size_t n = link().sent.size();
  const auto sent = link().sentCmd(n - 1);
  EXPECT_EQ(sent.fiobase, 77u);
  EXPECT_EQ(sent.fcmdid, 5);  // the client's pair stays
  EXPECT_EQ(sent.fcmdguid, c.fcmdguid);
  EXPECT_EQ(link().sent.back().size(), 69u);
  EXPECT_EQ(up(c), 77u);
  EXPECT_EQ(up(c), 0u);  // consumed
  // Without fneedback nothing waits.
  auto quiet = cmd(DVM_RemoteCtrl, 6);
  quiet.fneedback = 0;
  ASSERT_TRUE(down(quiet, 78));
  EXPECT_EQ(up(quiet), 0u);
}

TEST_F(Relay, PtzRepliesFindTheirOwnRequesterFirstThenTheOldestPtz) {
  ASSERT_TRUE(down(cmd(DVM_Ptz, 1), 11));
  ASSERT_TRUE(down(cmd(DVM_Ptz, 2), 22));
  ASSERT_TRUE(down(cmd(DVM_Ptz, 3), 33));
  EXPECT_EQ(up(cmd(DVM_Ptz, 2)), 22u);   // its own pair, though not the oldest
  EXPECT_EQ(up(cmd(DVM_Ptz, 99)), 11u);  // unknown pair: the oldest PTZ waiter
  EXPECT_EQ(up(cmd(DVM_Ptz, 98)), 33u);
  EXPECT_EQ(up(cmd(DVM_Ptz, 97)), 0u);
}

TEST_F(Relay, ExpiredRequestsAreNotAnswered) {
  ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, 1), 11));
  ASSERT_TRUE(down(cmd(DVM_Ptz, 2), 22));
  nowMs += 10000;  // PTZ lives 10 s
  EXPECT_EQ(up(cmd(DVM_Ptz, 2)), 0u);
  nowMs += 19999;
  EXPECT_EQ(nvs->pendingCount(), 1u);
  nowMs += 1;  // others 30 s
  EXPECT_EQ(up(cmd(DVM_RemoteParamDev, 1)), 0u);
  EXPECT_EQ(nvs->pendingCount(), 0u);
}

TEST_F(Relay, TheOldestGivesWayBeyondTheCap) {
  h.man->envMutable().maxPending = 3;
  for (uint16_t i = 1; i <= 4; ++i) ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, i), i));
  EXPECT_EQ(nvs->pendingCount(), 3u);
  EXPECT_EQ(up(cmd(DVM_RemoteParamDev, 1)), 0u);
  EXPECT_EQ(up(cmd(DVM_RemoteParamDev, 4)), 4u);
}

TEST_F(Relay, ThirdPartyAndOwnAnswersNeverReachAClient) {
  ASSERT_TRUE(down(cmd(DVM_PlayQry, 1, DVM_THREECMD), 11));
  EXPECT_EQ(up(cmd(DVM_PlayQry, 1, DVM_THREECMD)), 0u);
  EXPECT_EQ(nvs->pendingCount(), 0u);
  ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, 7), 11));
  auto own = cmd(DVM_RemoteParamDev, 7);
  own.fcmdguid = h.self.fguid;  // an answer to this server's own command
  EXPECT_EQ(up(own), 0u);
  EXPECT_EQ(nvs->pendingCount(), 1u);
}

TEST_F(Relay, ADeadCarrierIsReconnectedInPlaceAtMostOnceASecond) {
  link().up = false;
  EXPECT_FALSE(down(cmd(DVM_Ptz, 1), 11));
  EXPECT_EQ(link().restarts, 1);
  EXPECT_EQ(nvs->pendingCount(), 0u);  // a request that never left does not wait
  EXPECT_FALSE(down(cmd(DVM_Ptz, 2), 11));
  EXPECT_EQ(link().restarts, 1);
  nowMs += 1000;
  link().up = true;
  EXPECT_TRUE(down(cmd(DVM_Ptz, 3), 11));
  EXPECT_EQ(link().starts, 1);  // the same link all along
}

TEST_F(Relay, SipTagsBeyondTheConfiguredPlatformsAreIgnored) {
  int calls = 0;
  h.man->envMutable().sipCount = [] { return 1; };
  h.man->envMutable().sipPresets = [&](int i, int32_t n, const uint8_t*, size_t bytes) {
    ++calls;
    EXPECT_EQ(i, 0);
    EXPECT_EQ(n, 1);  // the count claims 5, one record is there
    EXPECT_EQ(bytes, tPreset::kSize);
  };
  auto c = cmd(DVM_Ptz, 1, DVM_PtzPresetList);
  std::vector<uint8_t> body(4 + tPreset::kSize, 0);
  body[0] = 5;
  for (int32_t tag : {cnSipHwndBase, cnSipHwndBase + 1, cnSipHwndBase + 0x0FFF}) {
    c.fHwnd = tag;
    Harness::feed(*nvs, c, body);
  }
  EXPECT_EQ(calls, 1);
}
