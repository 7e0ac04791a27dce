// Two SIP stacks on loopback: a request sent in a client transaction is
// answered from inside the other stack's request handler (where osip has
// not moved the server transaction on yet) and the final response reaches
// the sender, over UDP and over TCP; a malformed datagram is counted, not
// fatal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "gb28181/GbSipText.h"
#include "gb28181/GbStack.h"

using namespace dozivo::gb;
using namespace std::chrono_literals;

namespace {

std::string message(const tGbStack& from, bool tcp, const std::string& body) {
  tGbRequestText r;
  r.method = "MESSAGE";
  r.uri = "sip:34020000002000000001@3402000000";
  r.transport = tcp ? "TCP" : "UDP";
  r.viaHost = "127.0.0.1:" + std::to_string(from.port());
  r.branch = sipToken();
  r.fromUri = "sip:34020000001180000001@3402000000";
  r.fromTag = sipToken(10);
  r.toUri = r.uri;
  r.callId = sipToken(20);
  r.contentType = "Application/MANSCDP+xml";
  r.body = body;
  return sipRequestText(r);
}

}  // namespace

TEST(GbStack, RequestIsAnsweredFromInsideTheHandlerOverUdpAndTcp) {
  for (const bool tcp : {false, true}) {
    std::mutex mu;
    std::vector<std::string> logs;
    const auto log = [&](const std::string& l) {
      std::lock_guard g(mu);
      logs.push_back(l);
    };
    tGbStack* serverPtr = nullptr;
    std::vector<tGbMessage> seen;
    tGbStack server(
        [&](uint64_t id, const tGbPeer& from, const tGbMessage& m) {
          seen.push_back(m);
          EXPECT_EQ(from.tcp, tcp);
          serverPtr->respond(id, 200, "OK", "Expires: 30\r\n");
        },
        log);
    serverPtr = &server;
    tGbStack client(nullptr, log);
    std::string why;
    tGbStack::tOptions so;
    so.bindIp = "127.0.0.1";
    so.port = 0;
    so.tcpListen = tcp;
    ASSERT_TRUE(server.start(so, why)) << why;
    tGbStack::tOptions co;
    co.bindIp = "127.0.0.1";
    co.port = 0;
    ASSERT_TRUE(client.start(co, why)) << why;

    std::promise<std::pair<int, std::optional<uint32_t>>> answered;
    client.post([&] {
      std::string w;
      const tGbPeer to{"127.0.0.1", server.port(), tcp};
      ASSERT_TRUE(client.request(
          to, message(client, tcp, "<Notify/>"),
          [&](int st, const tGbMessage* m, const std::string&) {
            answered.set_value({st, m ? m->expires : std::nullopt});
          },
          w))
          << w;
    });
    auto fut = answered.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << (tcp ? "TCP" : "UDP");
    const auto [status, expires] = fut.get();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(expires, 30u);
    client.stop();
    server.stop();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "MESSAGE");
    EXPECT_EQ(seen[0].body, "<Notify/>");
    EXPECT_EQ(seen[0].fromUser, "34020000001180000001");
  }
}

TEST(GbStack, UnreadableDatagramsAreCountedAndTheStackGoesOn) {
  std::mutex mu;
  std::vector<std::string> logs;
  tGbStack* serverPtr = nullptr;
  tGbStack server([&](uint64_t id, const tGbPeer&, const tGbMessage&) { serverPtr->respond(id, 200, "OK", ""); },
                  [&](const std::string& l) {
                    std::lock_guard g(mu);
                    logs.push_back(l);
                  });
  serverPtr = &server;
  std::string why;
  tGbStack::tOptions o;
  o.bindIp = "127.0.0.1";
  o.port = 0;
  ASSERT_TRUE(server.start(o, why)) << why;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  for (const char* junk : {"garbage", "SIP/2.0\r\n\r\n", "MESSAGE\r\nVia: x\r\n\r\n"})
    ::sendto(fd, junk, std::strlen(junk), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard g(mu);
      if (!logs.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard g(mu);
    EXPECT_NE(logs[0].find("1 unreadable message(s)"), std::string::npos) << logs[0];
  }

  // After the junk a well-formed request is still answered.
  tGbStack client(nullptr, [](const std::string&) {});
  tGbStack::tOptions co;
  co.bindIp = "127.0.0.1";
  co.port = 0;
  ASSERT_TRUE(client.start(co, why)) << why;
  std::promise<int> answered;
  client.post([&] {
    std::string w;
    const tGbPeer to{"127.0.0.1", server.port(), false};
    ASSERT_TRUE(client.request(
        to, message(client, false, "<Notify/>"),
        [&](int st, const tGbMessage*, const std::string&) { answered.set_value(st); }, w))
        << w;
  });
  auto fut = answered.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 200);
  client.stop();
  server.stop();
}
