// Media sessions without sockets to a platform: the port rule, the slot
// table, the INVITE body, and that refused INVITEs never keep a slot.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "FakeSipLink.h"
#include "sip/SipSession.h"

using namespace dozivo::sip;

namespace {

std::unique_ptr<tRIZurClient> makeClient(FakeSipLink*& link, int idx = 0) {
  tSipPlatform row;
  row.name = "up";
  row.ip = "10.0.0.9";
  row.localport = 5070;
  row.sipId = "34020000002000000002";
  tSipEnv env;
  env.localIp = "10.0.0.5";
  env.clientSipId = "34020000002000000001";
  auto l = std::make_unique<FakeSipLink>();
  link = l.get();
  return std::make_unique<tRIZurClient>(row, idx, env, std::move(l));
}

tSipMessage invite(const std::string& callId, const std::string& body) {
  const std::string text =
      "INVITE sip:4E56530000004000800000000000D001000001@10.0.0.5:5070 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK1\r\n"
      "From: <sip:34020000002000000002@10.0.0.9:5060>;tag=p1\r\n"
      "To: <sip:4E56530000004000800000000000D001000001@10.0.0.5:5070>\r\n"
      "Call-ID: " +
      callId +
      "\r\nCSeq: 1 INVITE\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  tSipMessage m;
  EXPECT_EQ(splitDatagram(text, m), tSplit::ok);
  m.srcIp = "10.0.0.9";
  m.srcPort = 5060;
  return m;
}

std::string socketBody(const std::string& sock) {
  return "<?xml version=\"1.0\"?>\r\n<Action>\r\n<Variable>RealMedia</Variable>\r\n<Socket>" + sock +
         "</Socket>\r\n</Action>\r\n";
}

}  // namespace

TEST(SipSession, LocalPortsFollowSlotAndClientIndex) {
  struct Case {
    int base, slot, idx, port;
  } cases[] = {
      {20000, 0, 0, 20000},  {20000, 3, 1, 20206},  // RTCP on 20207
      {20000, 99, 0, 20198},                        // the last slot stays inside the platform's 200 ports
      {20000, 0, 1, 20200},  {65000, 99, 3, 0},     // beyond 65535: no port
      {20000, -1, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(localMediaPort(c.base, c.slot, c.idx), c.port) << c.base << " " << c.slot << " " << c.idx;
}

TEST(SipSession, SlotsAreCappedAndAStaleTicketFreesNothing) {
  tSipPortSlots slots(kMaxMediaSessions);
  std::vector<tSlotTicket> held;
  for (int i = 0; i < kMaxMediaSessions; ++i) {
    auto t = slots.take();
    ASSERT_TRUE(t.has_value()) << i;
    held.push_back(*t);
  }
  EXPECT_FALSE(slots.take().has_value());
  EXPECT_EQ(slots.used(), kMaxMediaSessions);

  // Released twice: the second release finds the slot taken by a newer
  // session and leaves it alone.
  const tSlotTicket first = held[5];
  EXPECT_TRUE(slots.give(first));
  const auto again = slots.take();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->slot, 5);
  EXPECT_FALSE(slots.give(first));
  EXPECT_EQ(slots.used(), kMaxMediaSessions);
  EXPECT_TRUE(slots.give(*again));
}

TEST(SipSession, AFreedSlotIsTakenLast) {
  tSipPortSlots slots(4);
  auto a = slots.take();
  auto b = slots.take();
  ASSERT_TRUE(a && b);
  slots.give(*a);
  // Slots 2 and 3 come before the just freed 0.
  EXPECT_EQ(slots.take()->slot, 2);
  EXPECT_EQ(slots.take()->slot, 3);
  EXPECT_EQ(slots.take()->slot, 0);
}

// SipMaxSessions within the port layout: 200 ports a platform, the last
// RTCP port at most 65535.
TEST(SipSession, SessionCapStaysInsideThePortLayout) {
  struct Case {
    int wanted, base, platforms, idx, cap;
    bool clamped;
  } cases[] = {
      {100, 20000, 1, 0, 100, false},   {30, 20000, 3, 2, 30, false},
      {500, 20000, 1, 0, 500, false},                                      // one platform: nobody's ports follow
      {1000, 20000, 1, 0, 1000, false}, {5000, 20000, 1, 0, 1000, false},  // the port table's size
      {0, 20000, 1, 0, 1, false},       {101, 20000, 2, 0, 100, true},     // the next platform's ports begin 200 on
      {101, 20000, 2, 1, 100, true},    {500, 65000, 1, 0, 268, true},     // 65000 + 2 x 267 + 1 = 65535
      {100, 65335, 1, 0, 100, false},                                      // 65335 + 199 = 65534
      {100, 65200, 2, 1, 68, true},                                        // 65400 + 2 x 67 + 1 = 65535
      {100, 65200, 4, 3, 0, true},                                         // no port left at all
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(sessionCap(c.wanted, c.base, c.platforms, c.idx, &why), c.cap)
        << c.wanted << " " << c.base << " " << c.platforms << " " << c.idx;
    EXPECT_EQ(!why.empty(), c.clamped) << why;
    const int cap = sessionCap(c.wanted, c.base, c.platforms, c.idx);
    if (cap > 0) {
      EXPECT_NE(localMediaPort(c.base, cap - 1, c.idx), 0);
    }
  }
}

// The body's address is read whatever it is (NAT, a media host of the
// platform's): a foreign one is no refusal.
TEST(SipSession, InviteBodyNamesADottedAddressAndAPort) {
  struct Case {
    std::string body;
    tInviteFault fault;
    std::string ip;
    uint16_t port;
  } cases[] = {
      {socketBody("10.0.0.9 UDP 30000"), tInviteFault::none, "10.0.0.9", 30000},
      {socketBody(" 10.0.0.9 UDP  30000"), tInviteFault::none, "10.0.0.9", 30000},
      {socketBody("10.0.0.9 TCP 30000"), tInviteFault::noUdp, "", 0},
      {"<Action></Action>", tInviteFault::noUdp, "", 0},
      {socketBody("platform.example UDP 30000"), tInviteFault::badAddress, "", 0},
      {socketBody("10.0.0.1a UDP 30000"), tInviteFault::badAddress, "", 0},
      // Fewer than 7 bytes before " UDP" in the Socket text (or no " UDP"
      // there): not answered.
      {socketBody("10.0.0 UDP 30000"), tInviteFault::shortAddress, "", 0},
      {socketBody("10.0.0.9UDP 30000"), tInviteFault::shortAddress, "", 0},
      {"UDP 30000 <Socket>10.0.0.9</Socket>", tInviteFault::shortAddress, "", 0},
      {socketBody("10.0.0.9 UDP"), tInviteFault::badPort, "", 0},
      {socketBody("10.0.0.9 UDP 0"), tInviteFault::badPort, "", 0},
      {socketBody("10.0.0.9 UDP 65535"), tInviteFault::badPort, "", 0},
      {socketBody("10.0.0.9 UDP 4294967296"), tInviteFault::badPort, "", 0},
      // Another host than the platform's (a private address behind NAT).
      {socketBody("192.168.1.20 UDP 30000"), tInviteFault::none, "192.168.1.20", 30000},
  };
  for (const auto& c : cases) {
    tInviteMedia m;
    EXPECT_EQ(parseInviteBody(c.body, m), c.fault) << c.body;
    if (c.fault != tInviteFault::none) continue;
    EXPECT_EQ(m.namedIp, c.ip) << c.body;
    EXPECT_EQ(m.rtpPort, c.port) << c.body;
  }
}

// As written originally, every refusal kept its slot: 100 bad INVITEs made
// every later one "486".
TEST(SipSession, AFloodOfRefusedInvitesKeepsNoSlot) {
  FakeSipLink* link = nullptr;
  auto client = makeClient(link);
  tSipMediaEnv env;  // no devices: no camera resolves
  env.cfg.portBase = 20000;
  tSipMedia media(env);
  for (int i = 0; i < 300; ++i) {
    const std::string body =
        i % 3 == 0 ? "<Action/>" : socketBody(i % 3 == 1 ? "10.0.0.9 UDP 30000" : "host.example UDP 1");
    media.Invite(*client, invite("c" + std::to_string(i), body));
  }
  EXPECT_EQ(media.slotsUsed(0), 0);
  EXPECT_EQ(client->sessionCount(), 0u);
  EXPECT_EQ(media.activeCount(), 0u);
  const auto sent = link->all();
  ASSERT_EQ(sent.size(), 600u);
  size_t trying = 0, bad = 0;
  for (const auto& s : sent) {
    EXPECT_NE(s.rfind("SIP/2.0 486", 0), 0u);
    trying += s.rfind("SIP/2.0 100 Trying\r\n", 0) == 0;
    bad += s.rfind("SIP/2.0 400 Bad Request\r\n", 0) == 0;
  }
  EXPECT_EQ(trying, 300u);
  EXPECT_EQ(bad, 300u);
  // The refusal is the session's own reply (layout 9): its Call-ID and a tag.
  EXPECT_NE(sent.back().find("Call-ID: c299\r\n"), std::string::npos) << sent.back();
  EXPECT_NE(sent.back().find(">;tag="), std::string::npos) << sent.back();
  media.stop();
}

TEST(SipSession, AfterStopInvitesAreBusy) {
  FakeSipLink* link = nullptr;
  auto client = makeClient(link);
  tSipMedia media(tSipMediaEnv{});
  media.stop();
  media.Invite(*client, invite("c1", socketBody("10.0.0.9 UDP 30000")));
  ASSERT_EQ(link->all().size(), 1u);
  EXPECT_EQ(link->all()[0].rfind("SIP/2.0 486 busy here\r\n", 0), 0u) << link->all()[0];
}

// A Socket address shorter than 7 bytes: the INVITE gets its "100 Trying"
// and no final answer; the slot is given back all the same.
TEST(SipSession, AShortSocketAddressIsNotAnsweredAndKeepsNoSlot) {
  const std::string bodies[] = {
      socketBody("x UDP 1"),
      socketBody("10.0.0 UDP 30000"),
      socketBody("10.0.0.9UDP 30000"),
      "UDP 30000 <Socket>10.0.0.9</Socket>",
  };
  for (const auto& body : bodies) {
    FakeSipLink* link = nullptr;
    auto client = makeClient(link);
    tSipMediaEnv env;
    env.cfg.portBase = 20000;
    tSipMedia media(env);
    media.Invite(*client, invite("c1", body));
    const auto sent = link->all();
    ASSERT_EQ(sent.size(), 1u) << body << "\n" << (sent.empty() ? "" : sent.back());
    EXPECT_EQ(sent[0].rfind("SIP/2.0 100 Trying\r\n", 0), 0u) << sent[0];
    EXPECT_EQ(media.slotsUsed(0), 0) << body;
    EXPECT_EQ(client->sessionCount(), 0u);
    media.stop();
  }
}

// A DO inside a session is answered in the session's own layout (Via with
// ";received=", the INVITE's From and To with the session's tag,
// User-Agent, "CSeq:" with its blank, no Content-Type) and a ControlResponse
// whose last tag has a blank; a DO other than PTZ gets it with an empty
// Command.
TEST(SipSession, ADoInsideASessionIsAnsweredWithTheSessionsLayout) {
  FakeSipLink* link = nullptr;
  auto client = makeClient(link);
  auto s = std::make_shared<TSession>(*client, invite("c1", socketBody("10.0.0.9 UDP 30000")), tSlotTicket{0, 1}, 20000,
                                      std::weak_ptr<tMediaHub>{});
  struct Case {
    std::string variable, more, command;
  } cases[] = {
      {"PTZCommand", "<Command>0402</Command>", "0402"},
      {"PTZCommand", "<Command>a&lt;b</Command>", "a&amp;lt;b"},
      {"DeviceInfo", "<Command>0402</Command>", ""},
  };
  for (const auto& c : cases) {
    const std::string body = "<Action><Variable>" + c.variable + "</Variable>" + c.more + "</Action>";
    const std::string text =
        "DO sip:34020000002000000001@10.0.0.5:5070 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKd2\r\n"
        "From: <sip:34020000002000000002@10.0.0.9:5060>;tag=p2\r\n"
        "To: <sip:34020000002000000001@10.0.0.5:5070>\r\n"
        "Call-ID: c1\r\nCSeq: 2 DO\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    tSipMessage m;
    ASSERT_EQ(splitDatagram(text, m), tSplit::ok);
    m.srcIp = "10.0.0.9";
    m.srcPort = 5060;
    const size_t before = link->all().size();
    EXPECT_FALSE(s->RecvRequest(m));
    ASSERT_EQ(link->all().size(), before + 1) << c.variable;
    const std::string answer =
        "<?xml version=\"1.0\"?><Response>\r\n<ControlResponse>\r\n"
        "<Variable>PTZCommand</Variable>\r\n<Result>0</Result>\r\n<Command>" +
        c.command + "</Command>\r\n</ControlResponse>\r\n</Response >";
    EXPECT_EQ(link->all().back(),
              "SIP/2.0 200 OK\r\n"
              "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKd2;received=10.0.0.9\r\n"
              "From: <sip:34020000002000000002@10.0.0.9:5060>;tag=p1\r\n"
              "To: <sip:4E56530000004000800000000000D001000001@10.0.0.5:5070>;tag=" +
                  s->head().tag +
                  "\r\n"
                  "Call-ID: c1\r\nUser-Agent: RiZur\r\nCSeq: 2 DO\r\n"
                  "Content-Length: " +
                  std::to_string(answer.size()) + "\r\n\r\n" + answer);
  }
}
