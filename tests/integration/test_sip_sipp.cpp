// sipp as a standard registrar on the RFC path: it challenges with
// qop="auth", checks the response itself (RFC 2617) and answers the
// keep-alives. Skipped when sipp is not installed.
#include <gtest/gtest.h>

#include <thread>

#include "support/SipSim.h"

using namespace dztest;
using namespace std::chrono_literals;

namespace {

class Sipp {
 public:
  ~Sipp() { fp.stop(10s); }
  bool start(int port) {
    return fp.start({"sipp", "-sf", testDataPath("sipp/register_qop.xml"), "-i", "127.0.0.1", "-p",
                     std::to_string(port), "-nostdin", "-trace_msg", "-message_file", fd.file("msgs.log"), "-trace_err",
                     "-error_file", fd.file("err.log")},
                    fd.file("out.txt"), fd.file("err.txt"));
  }
  std::string messages() const { return fd.read("msgs.log"); }
  std::string errors() const { return fd.read("err.log") + fd.read("err.txt"); }

 private:
  TempDir fd{"dzsipp"};
  Process fp;
};

}  // namespace

TEST(SipSipp, QopChallengeIsAnsweredPerRfcAndKeepAlivesHoldTheRegistration) {
  if (!onPath("sipp")) GTEST_SKIP() << "sipp (Debian sip-tester) is not installed";
  const int port = freeUdpPort();
  Sipp sipp;
  ASSERT_TRUE(sipp.start(port));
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
  ASSERT_TRUE(sipp.start(port));
  DozivoServer s("SipSippBad");
  configureSipServer(s, port, "wrong-password");
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.waitLog("registration refused: 403 Forbidden", 30s)) << s.log() << sipp.messages();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(s.log().find(": state 在线"), std::string::npos);
  EXPECT_EQ(countOf(s.log(), "registration refused"), 1u);
}
