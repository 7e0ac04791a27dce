// Two SIP stacks on loopback: a request sent in a client transaction is
// answered from inside the other stack's request handler (where osip has
// not moved the server transaction on yet) and the final response reaches
// the sender, over UDP and over TCP; a malformed datagram is counted, not
// fatal. INVITEs against a peer on a plain socket: the server transaction,
// the dialog, BYE both ways, CANCEL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// A platform's user agent on a plain UDP socket: what it sends is written
// here, what it gets is read with a time limit.
class RawPeer {
 public:
  explicit RawPeer(uint16_t serverPort) {
    ffd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(ffd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(ffd, reinterpret_cast<sockaddr*>(&a), &len);
    fport = ntohs(a.sin_port);
    fto.sin_family = AF_INET;
    fto.sin_port = htons(serverPort);
    ::inet_pton(AF_INET, "127.0.0.1", &fto.sin_addr);
  }
  ~RawPeer() { ::close(ffd); }
  void send(const std::string& t) {
    ::sendto(ffd, t.data(), t.size(), 0, reinterpret_cast<sockaddr*>(&fto), sizeof fto);
  }
  // The next datagram within `limit`; "" when none came.
  std::string recv(std::chrono::milliseconds limit = 3s) {
    timeval tv{long(limit.count() / 1000), long((limit.count() % 1000) * 1000)};
    ::setsockopt(ffd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[65536];
    const ssize_t n = ::recv(ffd, b, sizeof b, 0);
    return n > 0 ? std::string(b, size_t(n)) : std::string();
  }
  // The next datagram that starts with `start`, passing over others.
  std::string recvStarting(const std::string& start, std::chrono::milliseconds limit = 3s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const std::string m = recv(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1ms))));
      if (m.rfind(start, 0) == 0) return m;
    }
    return {};
  }
  uint16_t port() const { return fport; }
  std::string request(const std::string& method, const std::string& callId, const std::string& branch, uint32_t cseq,
                      const std::string& toTag = "", const std::string& body = "") const {
    std::string t = method + " sip:34020000001320000001@127.0.0.1 SIP/2.0\r\n";
    t += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(fport) + ";rport;branch=z9hG4bK" + branch + "\r\n";
    t += "From: <sip:34020000002000000001@3402000000>;tag=peer1\r\n";
    t += "To: <sip:34020000001320000001@3402000000>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n";
    t += "Call-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    t += "Contact: <sip:34020000002000000001@127.0.0.1:" + std::to_string(fport) + ">\r\nMax-Forwards: 70\r\n";
    if (!body.empty()) t += "Content-Type: application/sdp\r\n";
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return t;
  }

 private:
  int ffd = -1;
  uint16_t fport = 0;
  sockaddr_in fto{};
};

std::string headerOf(const std::string& msg, const std::string& name) {
  const size_t at = msg.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const size_t from = at + 4 + name.size();
  return msg.substr(from, msg.find("\r\n", from) - from);
}

std::string toTagOf(const std::string& msg) {
  const std::string to = headerOf(msg, "To");
  const size_t t = to.find(";tag=");
  return t == std::string::npos ? std::string() : to.substr(t + 5);
}

}  // namespace

// RFC 3261 17.2.1 and 13.3.1.4 seen from the peer: 100 at once, the 200
// with its body sent again until the ACK, a retransmitted INVITE answered
// with the same 200, BYE inside the dialog reaching the handler with the
// dialog's id, our own BYE carrying the dialog's Call-ID and tags, CANCEL
// before the answer ending in 487, and INVITEs for unknown dialogs 481.
TEST(GbStack, InviteServerTransactionsAndDialogs) {
  std::mutex mu;
  std::vector<tGbMessage> seen;
  std::vector<std::pair<uint64_t, std::string>> ends;
  tGbStack* sp = nullptr;
  tGbStack server(
      [&](uint64_t id, const tGbPeer&, const tGbMessage& m) {
        {
          std::lock_guard g(mu);
          seen.push_back(m);
        }
        if (m.method == "INVITE" && m.callId != "held")
          sp->answerInvite(id, 200, "OK", "sip:34020000001320000001@127.0.0.1:5070", "v=0\r\ns=Play\r\n");
        if (m.method == "BYE") {
          sp->respond(id, m.dialog ? 200 : 481, m.dialog ? "OK" : "Call/Transaction Does Not Exist");
          sp->endDialog(m.dialog);
        }
      },
      [](const std::string&) {});
  sp = &server;
  server.onDialogEnd([&](uint64_t id, const std::string& why) {
    std::lock_guard g(mu);
    ends.emplace_back(id, why);
  });
  std::vector<uint64_t> acks;
  server.onAck([&](uint64_t id) {
    std::lock_guard g(mu);
    acks.push_back(id);
  });
  std::string why;
  tGbStack::tOptions o;
  o.bindIp = "127.0.0.1";
  o.port = 0;
  ASSERT_TRUE(server.start(o, why)) << why;
  RawPeer peer(server.port());

  peer.send(peer.request("INVITE", "call1", "inv1", 7, "", "v=0\r\n"));
  EXPECT_EQ(peer.recv().rfind("SIP/2.0 100 Trying\r\n", 0), 0u);
  const std::string ok = peer.recvStarting("SIP/2.0 200 OK\r\n");
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(headerOf(ok, "CSeq"), "7 INVITE");
  EXPECT_EQ(headerOf(ok, "Content-Type"), "application/sdp");
  EXPECT_NE(ok.find("\r\n\r\nv=0\r\ns=Play\r\n"), std::string::npos) << ok;
  EXPECT_EQ(headerOf(ok, "Contact"), "<sip:34020000001320000001@127.0.0.1:5070>");
  const std::string tag = toTagOf(ok);
  ASSERT_FALSE(tag.empty()) << ok;
  // No ACK yet: the 200 comes again (T1), and again for the INVITE resent.
  EXPECT_EQ(peer.recvStarting("SIP/2.0 200 OK\r\n", 2s), ok);
  peer.send(peer.request("INVITE", "call1", "inv1", 7, "", "v=0\r\n"));
  EXPECT_EQ(peer.recvStarting("SIP/2.0 200 OK\r\n", 2s), ok);
  peer.send(peer.request("ACK", "call1", "ack1", 7, tag));
  while (!peer.recv(100ms).empty()) {
  }
  EXPECT_EQ(peer.recv(2500ms), "") << "the 200 went on after its ACK";
  uint64_t dialog = 0;
  {
    std::lock_guard g(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "INVITE");
    EXPECT_EQ(seen[0].requestUser, "34020000001320000001");
    EXPECT_EQ(seen[0].body, "v=0\r\n");
    dialog = seen[0].dialog;
    // The ACK confirming the 200 is told once.
    EXPECT_EQ(acks, std::vector<uint64_t>{dialog});
  }
  EXPECT_NE(dialog, 0u);

  // Our BYE in the dialog.
  std::promise<int> byeAnswered;
  server.post([&] {
    std::string w;
    EXPECT_TRUE(server.bye(
        dialog, "127.0.0.1:" + std::to_string(server.port()),
        [&](int st, const tGbMessage*, const std::string&) { byeAnswered.set_value(st); }, w))
        << w;
  });
  const std::string bye = peer.recvStarting("BYE ");
  ASSERT_FALSE(bye.empty());
  EXPECT_EQ(bye.substr(0, bye.find("\r\n")),
            "BYE sip:34020000002000000001@127.0.0.1:" + std::to_string(peer.port()) + " SIP/2.0");
  EXPECT_EQ(headerOf(bye, "Call-ID"), "call1");
  EXPECT_NE(headerOf(bye, "From").find(";tag=" + tag), std::string::npos) << bye;
  EXPECT_NE(headerOf(bye, "To").find(";tag=peer1"), std::string::npos) << bye;
  {
    // The 200 to it, from the BYE's own headers.
    std::string r = "SIP/2.0 200 OK\r\nVia: " + headerOf(bye, "Via") + "\r\nFrom: " + headerOf(bye, "From") +
                    "\r\nTo: " + headerOf(bye, "To") + "\r\nCall-ID: call1\r\nCSeq: " + headerOf(bye, "CSeq") +
                    "\r\nContent-Length: 0\r\n\r\n";
    peer.send(r);
  }
  auto fut = byeAnswered.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 200);
  EXPECT_EQ(server.inviteCount(), 0u);

  // A second session ended by the peer's BYE.
  peer.send(peer.request("INVITE", "call2", "inv2", 1, "", "v=0\r\n"));
  const std::string ok2 = peer.recvStarting("SIP/2.0 200 OK\r\n");
  peer.send(peer.request("ACK", "call2", "ack2", 1, toTagOf(ok2)));
  peer.send(peer.request("BYE", "call2", "bye2", 2, toTagOf(ok2)));
  const std::string byeOk = peer.recvStarting("SIP/2.0 200 OK\r\n");
  EXPECT_EQ(headerOf(byeOk, "CSeq"), "2 BYE");
  {
    std::lock_guard g(mu);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].method, "BYE");
    EXPECT_EQ(seen[2].dialog, seen[1].dialog);
    EXPECT_NE(seen[2].dialog, 0u);
  }

  // CANCEL before the final answer: 200 to it, 487 to the INVITE.
  peer.send(peer.request("INVITE", "held", "inv3", 1, "", "v=0\r\n"));
  EXPECT_EQ(peer.recv().rfind("SIP/2.0 100 Trying\r\n", 0), 0u);
  peer.send(peer.request("CANCEL", "held", "inv3", 1));
  const std::string c1 = peer.recv(), c2 = peer.recv();
  EXPECT_EQ(c1.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << c1;
  EXPECT_EQ(headerOf(c1, "CSeq"), "1 CANCEL");
  EXPECT_EQ(c2.rfind("SIP/2.0 487 Request Terminated\r\n", 0), 0u) << c2;
  peer.send(peer.request("ACK", "held", "inv3", 1, toTagOf(c2)));
  // The handler hears of it on the stack's thread, after the 487 went out.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard g(mu);
      if (!ends.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard g(mu);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].second, "cancelled by the caller");
    // The ACK of the 487 confirms no dialog.
    EXPECT_EQ(acks.size(), 2u);
  }
  // A CANCEL of nothing, an INVITE inside a dialog we do not have.
  peer.send(peer.request("CANCEL", "none", "x", 1));
  EXPECT_EQ(peer.recv().rfind("SIP/2.0 481 ", 0), 0u);
  peer.send(peer.request("INVITE", "none", "y", 1, "sometag", "v=0\r\n"));
  EXPECT_EQ(peer.recv().rfind("SIP/2.0 481 ", 0), 0u);
  server.stop();
}
