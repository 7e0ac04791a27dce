// The linkage listener on loopback with a fake host: reassembly, the answer
// that survives the peer's trailing bytes, refused peers, oversize and idle
// messages; and the notice sender's coalescing queue against a sink that
// goes down and comes back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "linkage/ListenServer.h"
#include "linkage/NoticeSender.h"
#include "support/Net.h"
#include "support/Process.h"

using namespace linkage;
using namespace std::chrono_literals;

namespace {

const std::string kSplit = "<Control>\r\n<Variable>split</Variable>\r\n<Monitor>5</Monitor>\r\n</Control>";
const std::string kSplitAnswer =
    "<Action>\r\n<Control>\r\n<Variable>split</Variable>\r\n<Result>1</Result>\r\n\r\n<Monitor>5</Monitor>\r\n"
    "</Control>\r\n</Action>";

// A wall whose windows can always be sized.
struct SizingWall : dozivo::ports::tWallControl {
  bool hasDecoder() override { return true; }
  bool setInput(int, int) override { return false; }
  bool show(int, const std::string&) override { return false; }
  std::vector<int32_t> monitorList() override { return {}; }
  bool setSize(int, int, int) override { return true; }
  std::vector<dozivo::ports::tWallWindow> windows() override { return {}; }
  bool dlpMode(int, int) override { return false; }
  int cellPixelsX() const override { return 1920; }
  int cellPixelsY() const override { return 1080; }
};

struct Env {
  SizingWall wall;
  boost::asio::io_context ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  std::unique_ptr<tListenServer> srv;

  explicit Env(std::vector<std::string> allow = {"127.0.0.0/8"}, int idle = 10, std::string msIp = {},
               uint16_t msPort = 0, int message = 10) {
    tListenSetup s;
    s.allow = std::move(allow);
    s.idleSeconds = idle;
    s.messageSeconds = message;
    s.msIp = std::move(msIp);
    s.msPort = msPort;
    s.host.wall = &wall;
    s.host.now = [] { return 46000.5; };
    srv = std::make_unique<tListenServer>(ctx, std::move(s));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
    EXPECT_TRUE(srv->start());
    srv->factive = true;
  }
  ~Env() {
    srv->stop();
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
  int connect() { return dztest::tcpConnect(srv->boundPort()); }
};

void sendAll(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

// Everything until the server closes; "closed" tells whether it did in time.
std::string readAll(int fd, bool& closed, std::chrono::milliseconds limit = 5s) {
  std::string out;
  closed = false;
  const auto end = std::chrono::steady_clock::now() + limit;
  char b[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    out.append(b, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

TEST(LinkageServer, AnswersAMessageSplitOverTwoWritesThenCloses) {
  Env e;
  for (size_t cut : {size_t(1), size_t(9), kSplit.size() / 2, kSplit.size() - 1}) {
    const int fd = e.connect();
    ASSERT_GE(fd, 0);
    sendAll(fd, kSplit.substr(0, cut));
    std::this_thread::sleep_for(100ms);
    sendAll(fd, kSplit.substr(cut));
    bool closed = false;
    EXPECT_EQ(readAll(fd, closed), kSplitAnswer) << cut;
    EXPECT_TRUE(closed) << cut;
  }
  EXPECT_EQ(e.srv->status().answered, 4u);
  EXPECT_EQ(e.srv->status().last.back().variable, "split");
}

// The peer keeps sending after its message: the answer still arrives whole
// (the server drains before it closes, so no reset discards it).
TEST(LinkageServer, TrailingBytesDoNotEatTheAnswer) {
  Env e;
  const int fd = e.connect();
  sendAll(fd, kSplit);
  std::this_thread::sleep_for(200ms);  // answered meanwhile
  for (int i = 0; i < 20; ++i) (void)::send(fd, "xxxxxxxxxxxxxxxx", 16, MSG_NOSIGNAL);
  bool closed = false;
  EXPECT_EQ(readAll(fd, closed), kSplitAnswer);
  EXPECT_TRUE(closed);
}

TEST(LinkageServer, PeerOutsideTheAllowListIsClosedUnanswered) {
  Env e({"127.0.0.2", "10.0.0.0/8", "not-an-address"});
  const int fd = e.connect();
  ASSERT_GE(fd, 0);
  (void)::send(fd, kSplit.data(), kSplit.size(), MSG_NOSIGNAL);
  bool closed = false;
  EXPECT_EQ(readAll(fd, closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(dztest::waitUntil([&] { return e.srv->status().refused == 1; }, 5s));
  EXPECT_EQ(e.srv->status().allow, (std::vector<std::string>{"127.0.0.2", "10.0.0.0/8"}));
}

TEST(LinkageServer, OversizeAndIdleMessagesAreDropped) {
  Env e({"127.0.0.1"}, 1);
  {
    const int fd = e.connect();
    const std::string big = "<Control><Variable>split</Variable>" + std::string(70000, 'a');
    (void)::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
    bool closed = false;
    EXPECT_EQ(readAll(fd, closed), "");
    EXPECT_TRUE(closed);
  }
  {
    const int fd = e.connect();
    sendAll(fd, "<Control><Variable>split</Variable>");
    bool closed = false;
    EXPECT_EQ(readAll(fd, closed, 6s), "");
    EXPECT_TRUE(closed);
  }
  const tLinkageStatus st = e.srv->status();
  EXPECT_EQ(st.oversize, 1u);
  EXPECT_EQ(st.idle, 1u);
  EXPECT_EQ(st.answered, 0u);
}

// Senders that drip one byte a second never fall idle, but their messages
// are not complete at the message time: they are closed then, and the
// slots they held serve real messages again. A connection that sends
// nothing still goes at the idle time-out.
TEST(LinkageServer, DrippingSendersAreClosedAtTheMessageTime) {
  Env e({"127.0.0.1"}, 4, {}, 0, 2);
  std::vector<int> drips;
  for (size_t i = 0; i < tListenServer::kMaxConnections; ++i) {
    const int fd = e.connect();
    ASSERT_GE(fd, 0);
    drips.push_back(fd);
  }
  // What /metrics reads: every slot held.
  const auto seen = std::chrono::steady_clock::now() + 2s;
  while (e.srv->status().connections < tListenServer::kMaxConnections && std::chrono::steady_clock::now() < seen)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(e.srv->status().connections, tListenServer::kMaxConnections);
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    while (!done) {
      for (int fd : drips) (void)::send(fd, "<", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(1s);
    }
  });
  // A real message is answered once the drippers' time is up (about 2 s).
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + 9s;
  while (answer.empty() && std::chrono::steady_clock::now() < until) {
    const int fd = e.connect();
    if (fd < 0) continue;
    (void)::send(fd, kSplit.data(), kSplit.size(), MSG_NOSIGNAL);
    bool closed = false;
    answer = readAll(fd, closed, 1s);
    if (answer.empty()) std::this_thread::sleep_for(100ms);
  }
  done = true;
  dripper.join();
  EXPECT_EQ(answer, kSplitAnswer);
  for (int fd : drips) {
    bool closed = false;
    readAll(fd, closed, 1s);
    EXPECT_TRUE(closed);
  }
  const auto silentFrom = std::chrono::steady_clock::now();
  const int silent = e.connect();
  bool closed = false;
  EXPECT_EQ(readAll(silent, closed, 8s), "");
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - silentFrom, 3s);  // the idle time, not the message time
  EXPECT_GE(e.srv->status().idle, tListenServer::kMaxConnections);
  EXPECT_GE(e.srv->status().capped, 1u);  // the real message's first tries, while every slot was held
  EXPECT_EQ(e.srv->status().connections, 0u);
}

TEST(LinkageServer, InactiveServerAnswersNothing) {
  Env e;
  e.srv->factive = false;
  const int fd = e.connect();
  sendAll(fd, kSplit);
  bool closed = false;
  EXPECT_EQ(readAll(fd, closed), "");
}

// --- notices ---------------------------------------------------------------

TEST(NoticeQueue, NewestStateWinsInItsPlaceAndTheCapHolds) {
  tNoticeQueue q(3);
  q.put("A", "A0");
  q.put("B", "B0");
  auto sending = q.front();  // A0 is being sent when A changes again
  q.put("A", "A1");
  q.sent(*sending);  // A1 stays, in A's place
  ASSERT_EQ(q.front()->text, "A1");
  q.sent(*q.front());
  EXPECT_EQ(q.front()->text, "B0");
  q.put("C", "C0");
  q.put("D", "D0");
  q.put("E", "E0");  // beyond the cap: the oldest waiting camera (B) goes
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.front()->text, "C0");
}

namespace {
// A sink on a fixed port: accepts, reads each connection to its end.
struct Sink {
  int fd = -1;
  explicit Sink(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 16);
  }
  ~Sink() { ::close(fd); }
  std::vector<std::string> take(size_t n, std::chrono::milliseconds limit = 5s) {
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd, nullptr, nullptr);
      bool closed = false;
      out.push_back(readAll(c, closed, 2s));
    }
    return out;
  }
};
}  // namespace

TEST(LinkageServer, NoticesSurviveTheSinkGoingDownAndUp) {
  const int port = dztest::freePort();
  Env e({"127.0.0.1"}, 10, "127.0.0.1", uint16_t(port));
  std::optional<Sink> sink(std::in_place, port);
  e.srv->rebackTVstateinfo(0, "cam1");
  auto got = sink->take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], stateNotice("cam1", 0, 46000.5));
  EXPECT_NE(got[0].find("<STATE>0</STATE>"), std::string::npos);
  sink.reset();  // down
  e.srv->rebackTVstateinfo(1, "cam1");
  e.srv->rebackTVstateinfo(0, "cam2");
  e.srv->rebackTVstateinfo(0, "cam1");  // cam1 flaps: only its newest state is told
  e.srv->rebackTVstateinfo(1, "");      // no SIP id: nothing
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(e.srv->status().noticesWaiting, 2u);
  sink.emplace(port);  // up again
  got = sink->take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], stateNotice("cam1", 0, 46000.5));
  EXPECT_EQ(got[1], stateNotice("cam2", 0, 46000.5));
  EXPECT_TRUE(sink->take(1, 500ms).empty());
}
