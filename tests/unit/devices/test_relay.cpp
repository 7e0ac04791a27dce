// Command relay: commands down with the requester's handle and a pair of the
// server's choosing, replies back to the right requester with its own pair,
// PTZ replies without their pair, time-outs, the caps, third-party searches,
// the server's own answers, a dead carrier link and a refused node.
#include <gtest/gtest.h>

#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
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
  // Relays c for conn; the pair it left with is kept by the client's id
  // (what a downstream server echoes in its reply).
  std::map<std::pair<tConnRef, uint16_t>, tRemoteCtrl> wire;
  bool down(const tRemoteCtrl& c, tConnRef conn) {
    auto b = cmdBytes(c);
    b.push_back(0x42);
    const size_t before = link().sent.size();
    const bool ok = h.man->trancmdDown(*nvs, c, b.data(), 0, int32_t(b.size()), conn);
    if (link().sent.size() > before) wire[{conn, c.fcmdid}] = link().sentCmd(link().sent.size() - 1);
    return ok;
  }
  // The downstream reply to the command conn sent with the client id id.
  tRemoteCtrl echo(tConnRef conn, uint16_t id) { return wire.at({conn, id}); }
  // A reply from downstream; returns the connection it went to (0: none).
  tConnRef up(tRemoteCtrl c) {
    const size_t before = h.sentTo.size();
    Harness::feed(*nvs, c);
    return h.sentTo.size() > before ? h.sentTo.back().first : 0;
  }
  tRemoteCtrl lastForwarded() const {
    tRemoteCtrl c{};
    wireDecode(h.sentTo.back().second.data(), h.sentTo.back().second.size(), c);
    return c;
  }
};
}  // namespace

TEST_F(Relay, CommandLeavesWithTheRequesterAndItsReplyReturnsOnce) {
  const auto c = cmd(DVM_RemoteCtrl, 5, DVM_RemoteCap);
  ASSERT_TRUE(down(c, 77));
  const auto sent = echo(77, 5);
  EXPECT_EQ(sent.fiobase, 77u);
  EXPECT_NE(sent.fcmdguid, c.fcmdguid);  // a pair of the server's choosing
  EXPECT_NE(sent.fcmdguid, h.self.fguid);
  EXPECT_EQ(link().sent.back().size(), 69u);
  EXPECT_EQ(link().sent.back().back(), 0x42);
  EXPECT_EQ(up(sent), 77u);
  const auto back = lastForwarded();  // the client's own pair again
  EXPECT_EQ(back.fcmdid, 5);
  EXPECT_EQ(back.fcmdguid, c.fcmdguid);
  EXPECT_EQ(up(sent), 0u);  // consumed
  EXPECT_EQ(up(c), 0u);     // the client's pair names nothing downstream
  // Without fneedback nothing waits.
  auto quiet = cmd(DVM_RemoteCtrl, 6);
  quiet.fneedback = 0;
  ASSERT_TRUE(down(quiet, 78));
  EXPECT_EQ(up(echo(78, 6)), 0u);
}

TEST_F(Relay, ClientsUsingTheSamePairGetTheirOwnReplies) {
  // Two clients, same (fcmdid, fcmdguid): each reply finds its requester.
  ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, 9, 1), 11));
  ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, 9, 2), 22));
  auto r2 = echo(22, 9);
  EXPECT_NE(r2.fcmdid, echo(11, 9).fcmdid);
  EXPECT_EQ(up(r2), 22u);
  EXPECT_EQ(lastForwarded().fsubtype, 2);
  EXPECT_EQ(up(echo(11, 9)), 11u);
  EXPECT_EQ(lastForwarded().fsubtype, 1);
}

TEST_F(Relay, PtzRepliesFindTheirOwnRequesterFirstThenTheOldestPtz) {
  ASSERT_TRUE(down(cmd(DVM_Ptz, 1), 11));
  ASSERT_TRUE(down(cmd(DVM_Ptz, 2), 22));
  ASSERT_TRUE(down(cmd(DVM_Ptz, 3), 33));
  EXPECT_EQ(up(echo(22, 2)), 22u);       // its own pair, though not the oldest
  EXPECT_EQ(up(cmd(DVM_Ptz, 99)), 11u);  // unknown pair: the oldest PTZ waiter
  EXPECT_EQ(lastForwarded().fcmdid, 1);  // with that waiter's pair
  EXPECT_EQ(up(cmd(DVM_Ptz, 98)), 33u);
  EXPECT_EQ(up(cmd(DVM_Ptz, 97)), 0u);
}

TEST_F(Relay, OnlyPtzRepliesWithinTheirTimeTakeTheFallback) {
  ASSERT_TRUE(down(cmd(DVM_Ptz, 1), 11));
  // Another kind of reply with an unknown pair is not a PTZ answer.
  EXPECT_EQ(up(cmd(DVM_RemoteParamDev, 50)), 0u);
  EXPECT_EQ(nvs->pendingCount(), 1u);
  // A late reply whose own entry expired does not take a later PTZ request.
  ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, 2), 22));
  nowMs += 10000;  // the PTZ entry expired
  ASSERT_TRUE(down(cmd(DVM_Ptz, 3), 33));
  auto late = echo(11, 1);
  EXPECT_EQ(up(late), 0u) << "a reply without a waiting entry of its own went to another client";
  EXPECT_EQ(up(echo(33, 3)), 33u);
}

TEST_F(Relay, ExpiredRequestsAreNotAnswered) {
  ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, 1), 11));
  ASSERT_TRUE(down(cmd(DVM_Ptz, 2), 22));
  nowMs += 10000;  // PTZ lives 10 s
  EXPECT_EQ(up(echo(22, 2)), 0u);
  nowMs += 19999;
  EXPECT_EQ(nvs->pendingCount(), 1u);
  nowMs += 1;  // others 30 s
  EXPECT_EQ(up(echo(11, 1)), 0u);
  EXPECT_EQ(nvs->pendingCount(), 0u);
}

TEST_F(Relay, TheOldestGivesWayBeyondTheCap) {
  h.man->envMutable().maxPending = 3;
  for (uint16_t i = 1; i <= 4; ++i) ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, i), i));
  EXPECT_EQ(nvs->pendingCount(), 3u);
  EXPECT_EQ(up(echo(1, 1)), 0u);
  EXPECT_EQ(up(echo(4, 4)), 4u);
}

TEST_F(Relay, OneClientCannotPushOutTheOthers) {
  h.man->envMutable().maxPending = 8;
  h.man->envMutable().maxPendingPerClient = 3;
  ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, 1), 11));
  ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, 1), 22));
  for (uint16_t i = 10; i < 30; ++i) ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, i), 99));
  EXPECT_EQ(nvs->pendingCount(), 5u);  // the flooder keeps its own three newest
  EXPECT_EQ(up(echo(11, 1)), 11u);
  EXPECT_EQ(up(echo(22, 1)), 22u);
  EXPECT_EQ(up(echo(99, 10)), 0u);
  EXPECT_EQ(up(echo(99, 29)), 99u);
  // A full list gives way from the client holding most of it.
  h.man->envMutable().maxPendingPerClient = 100;
  h.man->envMutable().maxPending = 4;
  ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, 5), 11));
  ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, 31), 99));
  ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, 32), 99));
  EXPECT_EQ(nvs->pendingCount(), 4u);
  EXPECT_EQ(up(echo(11, 5)), 11u);
}

TEST_F(Relay, ThirdPartyAndOwnAnswersNeverReachAClient) {
  ASSERT_TRUE(down(cmd(DVM_PlayQry, 1, DVM_THREECMD), 11));
  EXPECT_EQ(up(echo(11, 1)), 0u);
  EXPECT_EQ(nvs->pendingCount(), 0u);
  ASSERT_TRUE(down(cmd(DVM_RemoteParamDev, 7), 11));
  auto own = echo(11, 7);
  own.fcmdguid = h.self.fguid;  // an answer to this server's own command
  EXPECT_EQ(up(own), 0u);
  EXPECT_EQ(nvs->pendingCount(), 1u);
}

TEST_F(Relay, ANodeWhoseLoginWasRefusedIsOutOfService) {
  // Its login reply claims this server's GUID: refused.
  tRemoteCtrl login{};
  login.ftype = DVM_login;
  login.fcmdguid = h.self.fguid;
  tNvsInfo info{};
  info.fguid = h.self.fguid;
  info.fnodetype = ndNatNvs;
  std::vector<uint8_t> body(tNvsInfo::kSize);
  wireEncode(info, body.data());
  Harness::feed(*nvs, login, body);
  ASSERT_TRUE(nvs->identityRefused());
  // Its reports reach nobody, commands are not relayed to it.
  const size_t bc = h.broadcasts.size();
  tRemoteCtrl report{};
  report.ftype = DVM_RemoteInfo;
  report.fguid = guidN(0xA, 1);
  Harness::feed(*nvs, report);
  EXPECT_EQ(h.broadcasts.size(), bc);
  const size_t sent = link().sent.size();
  EXPECT_FALSE(down(cmd(DVM_Ptz, 1), 11));
  EXPECT_EQ(link().sent.size(), sent);
  // A proper login reply puts it back in service.
  info.fguid = guidN(0xA, 1);
  wireEncode(info, body.data());
  Harness::feed(*nvs, login, body);
  EXPECT_FALSE(nvs->identityRefused());
  EXPECT_TRUE(down(cmd(DVM_Ptz, 2), 11));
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

// The relay runs on a completion worker: it kicks the link and drops the
// request, it never waits for the reconnect to send again.
TEST_F(Relay, ARefusedSendKicksTheLinkWithoutWaitingToRetry) {
  link().refuse = true;
  EXPECT_FALSE(down(cmd(DVM_Ptz, 1), 11));
  EXPECT_EQ(link().restarts, 1);
  EXPECT_EQ(link().sendCalls, 1);
  EXPECT_EQ(nvs->pendingCount(), 0u);
}

TEST_F(Relay, SipTagsBeyondTheConfiguredPlatformsAreIgnored) {
  struct Sink : tRequesterSink {
    int calls = 0;
    void presets(int i, int32_t n, const uint8_t*, size_t bytes) override {
      ++calls;
      EXPECT_EQ(i, 0);
      EXPECT_EQ(n, 1);  // the count claims 5, one record is there
      EXPECT_EQ(bytes, tPreset::kSize);
    }
  };
  auto sink = std::make_shared<Sink>();
  const auto claim = h.man->requesters().claim(sink, 1, cnSipHwndBase);  // one platform
  ASSERT_TRUE(claim);
  const int& calls = sink->calls;
  auto c = cmd(DVM_Ptz, 1, DVM_PtzPresetList);
  std::vector<uint8_t> body(4 + tPreset::kSize, 0);
  body[0] = 5;
  for (int32_t tag : {cnSipHwndBase, cnSipHwndBase + 1, cnSipHwndBase + 0x0FFF}) {
    c.fHwnd = tag;
    Harness::feed(*nvs, c, body);
  }
  EXPECT_EQ(calls, 1);
}
