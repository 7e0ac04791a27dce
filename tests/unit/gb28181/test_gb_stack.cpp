// Two SIP stacks on loopback: a request sent in a client transaction is
// answered from inside the other stack's request handler (where osip has
// not moved the server transaction on yet) and the final response reaches
// the sender, over UDP and over TCP; a malformed datagram is counted, not
// fatal. INVITEs against a peer on a plain socket: the server transaction,
// the dialog, BYE both ways, CANCEL. Our own INVITEs against a stack serving
// them and against a device on a plain socket.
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
#include "support/Process.h"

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

namespace {

std::string inviteText(const tGbStack& from, const std::string& user, const std::string& callId) {
  tGbRequestText r;
  r.method = "INVITE";
  r.uri = "sip:" + user + "@127.0.0.1";
  r.viaHost = "127.0.0.1:" + std::to_string(from.port());
  r.branch = sipToken();
  r.fromUri = "sip:34020000002000000001@3402000000";
  r.fromTag = sipToken(10);
  r.toUri = r.uri;
  r.callId = callId;
  r.cseq = 20;
  r.contact = "sip:34020000002000000001@127.0.0.1:" + std::to_string(from.port());
  r.contentType = "application/sdp";
  r.body = "v=0\r\ns=Play\r\n";
  r.extraHeaders = "Subject: 34020000001320000001:0200000001,34020000002000000001:0\r\n";
  return sipRequestText(r);
}

// What one INVITE of ours heard, filled on the stack's thread.
struct Heard {
  std::mutex mu;
  std::vector<int> provisional;
  std::vector<int> finals;
  std::string body;
  std::vector<std::string> ends;
  template <class F>
  bool waitFor(F pred, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard g(mu);
        if (pred()) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
};

uint64_t sendInvite(tGbStack& client, const tGbPeer& to, const std::string& text, Heard& h) {
  std::promise<uint64_t> idp;
  client.post([&] {
    std::string w;
    const uint64_t id = client.invite(
        to, text,
        [&h](int st) {
          std::lock_guard g(h.mu);
          h.provisional.push_back(st);
        },
        [&h](int st, const tGbMessage* m, const std::string&) {
          std::lock_guard g(h.mu);
          h.finals.push_back(st);
          if (m) h.body = m->body;
        },
        [&h](uint64_t, const std::string& why) {
          std::lock_guard g(h.mu);
          h.ends.push_back(why);
        },
        w);
    EXPECT_NE(id, 0u) << w;
    idp.set_value(id);
  });
  return idp.get_future().get();
}

}  // namespace

// Our INVITE against a stack serving INVITEs: the 2xx with its body, the
// dialog used both ways (INFO and BYE of ours reach the server inside its
// dialog, the server's BYE ends ours), a refusal reported, and a CANCEL
// after the 100 ending the server's INVITE with 487 and telling nobody here.
TEST(GbStack, InviteClientAgainstAnInviteServer) {
  std::mutex mu;
  std::vector<tGbMessage> seen;
  std::vector<std::string> serverEnds;
  tGbStack* sp = nullptr;
  tGbStack server(
      [&](uint64_t id, const tGbPeer&, const tGbMessage& m) {
        {
          std::lock_guard g(mu);
          seen.push_back(m);
        }
        if (m.method == "INVITE" && m.requestUser == "busy") sp->answerInvite(id, 486, "Busy Here");
        if (m.method == "INVITE" && m.requestUser == "dev")
          sp->answerInvite(id, 200, "OK", "sip:dev@127.0.0.1:" + std::to_string(sp->port()), "v=0\r\ns=Answer\r\n");
        if (m.method == "INFO") sp->respond(id, m.dialog ? 200 : 481, "OK");
        if (m.method == "BYE") {
          sp->respond(id, m.dialog ? 200 : 481, "OK");
          sp->endDialog(m.dialog);
        }
      },
      [](const std::string&) {});
  sp = &server;
  server.onDialogEnd([&](uint64_t, const std::string& why) {
    std::lock_guard g(mu);
    serverEnds.push_back(why);
  });
  tGbStack client(nullptr, [](const std::string&) {});
  std::string why;
  tGbStack::tOptions o;
  o.bindIp = "127.0.0.1";
  o.port = 0;
  ASSERT_TRUE(server.start(o, why)) << why;
  ASSERT_TRUE(client.start(o, why)) << why;
  const tGbPeer to{"127.0.0.1", server.port(), false};
  const std::string via = "127.0.0.1:" + std::to_string(client.port());
  const auto lastSeen = [&] {
    std::lock_guard g(mu);
    return seen.empty() ? tGbMessage{} : seen.back();
  };
  const auto seenCount = [&] {
    std::lock_guard g(mu);
    return seen.size();
  };

  // 200, then INFO and BYE of ours in the dialog.
  Heard a;
  const uint64_t id = sendInvite(client, to, inviteText(client, "dev", "c1"), a);
  ASSERT_TRUE(a.waitFor([&] { return !a.finals.empty(); }));
  EXPECT_EQ(a.finals, std::vector<int>{200});
  EXPECT_EQ(a.provisional, std::vector<int>{100});
  EXPECT_EQ(a.body, "v=0\r\ns=Answer\r\n");
  const uint64_t serverDialog = lastSeen().dialog;
  ASSERT_NE(serverDialog, 0u);
  for (const std::string method : {"INFO", "BYE"}) {
    std::promise<int> done;
    client.post([&] {
      std::string w;
      const auto cb = [&](int st, const tGbMessage*, const std::string&) { done.set_value(st); };
      const bool ok = method == "INFO" ? client.info(id, via, "Application/MANSRTSP", "PAUSE MANSRTSP/1.0\r\n", cb, w)
                                       : client.bye(id, via, cb, w);
      EXPECT_TRUE(ok) << w;
    });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << method;
    EXPECT_EQ(f.get(), 200) << method;
    const tGbMessage m = lastSeen();
    EXPECT_EQ(m.method, method);
    EXPECT_EQ(m.dialog, serverDialog) << method;
    if (method == "INFO") {
      EXPECT_EQ(m.body, "PAUSE MANSRTSP/1.0\r\n");
    }
  }
  EXPECT_TRUE(a.ends.empty());

  // The server's BYE ends our dialog: answered here, told to its handler.
  Heard b;
  const uint64_t id2 = sendInvite(client, to, inviteText(client, "dev", "c2"), b);
  ASSERT_TRUE(b.waitFor([&] { return !b.finals.empty(); }));
  const uint64_t serverDialog2 = lastSeen().dialog;
  std::promise<int> byeDone;
  server.post([&] {
    std::string w;
    EXPECT_TRUE(server.bye(
        serverDialog2, "127.0.0.1:" + std::to_string(server.port()),
        [&](int st, const tGbMessage*, const std::string&) { byeDone.set_value(st); }, w));
  });
  auto bf = byeDone.get_future();
  ASSERT_EQ(bf.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(bf.get(), 200);
  ASSERT_TRUE(b.waitFor([&] { return !b.ends.empty(); }));
  EXPECT_EQ(b.ends[0], "ended by the peer (BYE)");
  std::promise<bool> gone;
  client.post([&] {
    std::string w;
    gone.set_value(!client.bye(id2, via, nullptr, w));
  });
  EXPECT_TRUE(gone.get_future().get()) << "the dialog outlived the peer's BYE";

  // A refusal.
  Heard c;
  sendInvite(client, to, inviteText(client, "busy", "c3"), c);
  ASSERT_TRUE(c.waitFor([&] { return !c.finals.empty(); }));
  EXPECT_EQ(c.finals, std::vector<int>{486});

  // CANCEL once the 100 came: the server ends its INVITE, nothing is told here.
  Heard d;
  const size_t before = seenCount();
  const uint64_t id4 = sendInvite(client, to, inviteText(client, "held", "c4"), d);
  ASSERT_TRUE(d.waitFor([&] { return !d.provisional.empty(); }));
  // The stack's 100 can reach the caller before the server's handler has run.
  dztest::waitUntil([&] { return seenCount() >= before + 1; });
  ASSERT_EQ(seenCount(), before + 1);
  client.post([&] { client.cancelInvite(id4); });
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard g(mu);
      if (!serverEnds.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard g(mu);
    ASSERT_EQ(serverEnds.size(), 1u);
    EXPECT_EQ(serverEnds[0], "cancelled by the caller");
  }
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard g(d.mu);
    EXPECT_TRUE(d.finals.empty());
  }
  client.stop();
  server.stop();
}

// RFC 3261 17.1.1 and 13.2.2.4 seen from the device: the INVITE sent again
// until an answer, the ACK of a 2xx addressed to its Contact with its To
// tag and the INVITE's CSeq number, sent again for a retransmitted 2xx; a
// refusal acknowledged in the INVITE's own transaction (its branch).
TEST(GbStack, InviteClientRetransmitsAndAcknowledges) {
  tGbStack client(nullptr, [](const std::string&) {});
  std::string why;
  tGbStack::tOptions o;
  o.bindIp = "127.0.0.1";
  o.port = 0;
  ASSERT_TRUE(client.start(o, why)) << why;
  RawPeer dev(client.port());
  const tGbPeer to{"127.0.0.1", dev.port(), false};

  Heard a;
  sendInvite(client, to, inviteText(client, "dev", "r1"), a);
  const std::string inv = dev.recvStarting("INVITE ");
  ASSERT_FALSE(inv.empty());
  EXPECT_EQ(dev.recvStarting("INVITE ", 2s), inv) << "timer A";
  const auto answer = [&](const std::string& status, const std::string& tag, const std::string& contact) {
    return "SIP/2.0 " + status + "\r\nVia: " + headerOf(inv, "Via") + "\r\nFrom: " + headerOf(inv, "From") +
           "\r\nTo: " + headerOf(inv, "To") + ";tag=" + tag + "\r\nCall-ID: " + headerOf(inv, "Call-ID") +
           "\r\nCSeq: 20 INVITE\r\n" + (contact.empty() ? "" : "Contact: <" + contact + ">\r\n") +
           "Content-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n";
  };
  const std::string contact = "sip:34020000001320000001@127.0.0.1:" + std::to_string(dev.port());
  dev.send(answer("200 OK", "devtag", contact));
  const std::string ack = dev.recvStarting("ACK ");
  ASSERT_FALSE(ack.empty());
  EXPECT_EQ(ack.substr(0, ack.find("\r\n")), "ACK " + contact + " SIP/2.0");
  EXPECT_EQ(toTagOf(ack), "devtag");
  EXPECT_EQ(headerOf(ack, "CSeq"), "20 ACK");
  EXPECT_EQ(headerOf(ack, "Call-ID"), "r1");
  EXPECT_NE(headerOf(ack, "Via"), headerOf(inv, "Via")) << "a 2xx's ACK is a transaction of its own";
  dev.send(answer("200 OK", "devtag", contact));
  EXPECT_EQ(dev.recvStarting("ACK "), ack);
  EXPECT_EQ(dev.recvStarting("INVITE ", 1200ms), "") << "the INVITE went on after its answer";
  ASSERT_TRUE(a.waitFor([&] { return !a.finals.empty(); }));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard g(a.mu);
    EXPECT_EQ(a.finals, std::vector<int>{200});
  }

  Heard b;
  sendInvite(client, to, inviteText(client, "dev", "r2"), b);
  const std::string inv2 = dev.recvStarting("INVITE ");
  ASSERT_FALSE(inv2.empty());
  const std::string busy = "SIP/2.0 486 Busy Here\r\nVia: " + headerOf(inv2, "Via") +
                           "\r\nFrom: " + headerOf(inv2, "From") + "\r\nTo: " + headerOf(inv2, "To") +
                           ";tag=t2\r\nCall-ID: r2\r\nCSeq: 20 INVITE\r\nContent-Length: 0\r\n\r\n";
  dev.send(busy);
  const std::string ack2 = dev.recvStarting("ACK ");
  ASSERT_FALSE(ack2.empty());
  EXPECT_EQ(ack2.substr(0, ack2.find("\r\n")), inv2.substr(0, inv2.find("\r\n")).replace(0, 6, "ACK"));
  EXPECT_EQ(headerOf(ack2, "Via"), headerOf(inv2, "Via"));
  EXPECT_EQ(toTagOf(ack2), "t2");
  dev.send(busy);
  EXPECT_EQ(dev.recvStarting("ACK "), ack2);
  ASSERT_TRUE(b.waitFor([&] { return !b.finals.empty(); }));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard g(b.mu);
    EXPECT_EQ(b.finals, std::vector<int>{486});
  }
  client.stop();
}
