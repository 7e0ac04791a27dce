// sipp as a standard registrar on the RFC path: it challenges with
// qop="auth", checks the response itself (RFC 2617) and answers the
// keep-alives. Skipped when sipp is not installed.
#include <gtest/gtest.h>

#include <thread>

#include "support/NvsSim.h"
#include "support/SipSim.h"
#include "support/Sipp.h"

using namespace dztest;
using namespace std::chrono_literals;

namespace {}  // namespace

TEST(SipSipp, QopChallengeIsAnsweredPerRfcAndKeepAlivesHoldTheRegistration) {
  if (!onPath("sipp")) GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";
  const int port = freeUdpPort();
  Sipp sipp;
  ASSERT_TRUE(sipp.start(port, "sipp/register_qop.xml"));
  DozivoServer s("SipSipp");
  configureSipServer(s, port);
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog(": state 在线", 30s)) << s.log() << sipp.messages() << sipp.errors();
  // Keep-alives for longer than the lapse (3 s) keep it registered.
  std::this_thread::sleep_for(6s);
  const std::string log = s.log();
  EXPECT_EQ(log.find("registration lapsed"), std::string::npos) << log;
  const std::string msgs = sipp.messages();
  EXPECT_NE(msgs.find("qop=\"auth\""), std::string::npos);           // the challenge
  EXPECT_NE(msgs.find("Authorization: Digest"), std::string::npos);  // the answer
  EXPECT_GE(countOf(msgs, "<Variable>KeepAlive</Variable>"), 3u) << msgs;
  EXPECT_EQ(s.stop(), 0);
}

TEST(SipSipp, WrongPasswordIsRefusedByTheRegistrar) {
  if (!onPath("sipp")) GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";
  const int port = freeUdpPort();
  Sipp sipp;
  ASSERT_TRUE(sipp.start(port, "sipp/register_qop.xml"));
  DozivoServer s("SipSippBad");
  configureSipServer(s, port, "wrong-password");
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog("registration refused: 403 Forbidden", 30s)) << s.log() << sipp.messages();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(s.log().find(": state 在线"), std::string::npos);
  EXPECT_EQ(countOf(s.log(), "registration refused"), 1u);
}

// sipp as the platform of every request type (tests/data/sipp/
// platform_queries.xml): it answers the REGISTER, then sends BandWidth,
// ItemList at the root and of a region, DeviceInfo of a camera and of this
// server, PresetList, PTZ, FileList as DO and as MESSAGE, VODByRTSP and
// AlarmSubscribe, and checks each answer with regular expressions; the
// device side is the NVS simulator.
TEST(SipSipp, EveryRequestTypeIsAnsweredAsThePlatformExpects) {
  if (!onPath("sipp")) GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";
  NvsSim nvs;
  ASSERT_TRUE(nvs.start({"--devices", "2", "--channels", "6", "--record-seconds", "2", "--regions",
                         "2:0:North:0.0+0.1+0.2+0.3+0.4+0.5+1.0+1.1+1.2+1.3+1.4;3:0:South:1.5"}));
  const int port = freeUdpPort();
  const std::string cam = simVdid(1, 0);  // channel 1 of device 0 (unmapped: its VDID is its id)
  DozivoServer s("SipSippQueries");
  const int local = configureSipServer(s, port, "12345678", 1, 30, nvs.port());
  s.set("WaitSeconds", 30);  // the second stage once the node's tree is in
  s.listenForClients();      // free ports, no RTSP listener
  Sipp sipp;
  ASSERT_TRUE(sipp.start(
      port, "sipp/platform_queries.xml",
      {"-key", "self", kServerSipId, "-key", "cam", cam, "-key", "srv", "127.0.0.1:" + std::to_string(local)}));
  ASSERT_TRUE(s.start());
  // The scenario's last step: every query was sent and answered.
  EXPECT_TRUE(waitUntil([&] { return sipp.logs().find("every answer matched") != std::string::npos; }, 60s))
      << sipp.errors() << sipp.messages() << s.log();
  // A check that failed is logged, the scenario goes on.
  EXPECT_EQ(sipp.errors().find("Failed regexp match"), std::string::npos) << sipp.errors();
  EXPECT_NE(nvs.err().find("ptz cmd 144 sub 2 data 5 dev 0 ch 1 hwnd 0x7000"), std::string::npos) << nvs.err();
  EXPECT_NE(nvs.err().find("search dev 0 ch 1 form 312 files 3"), std::string::npos) << nvs.err();
  EXPECT_NE(nvs.err().find("received cmd 82 sub 3"), std::string::npos) << nvs.err();
  EXPECT_EQ(s.stop(), 0);
}
