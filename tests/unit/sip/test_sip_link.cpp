// A platform client on its real socket against a loopback responder: the
// receive thread, the worker's keep-alives and other senders at the same
// time, socket rebuilds while datagrams arrive, and Destroy joining a busy
// receive thread. Run under ThreadSanitizer too (make tsan).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "sip/RIZurClient.h"
#include "sip/SipCascade.h"
#include "support/Net.h"
#include "support/Process.h"

using namespace dozivo::sip;
using namespace std::chrono_literals;

namespace {

// Answers every request with 200 (REGISTER and DO alike) until stopped.
class Responder {
 public:
  Responder() : fd(dztest::udpBind(0)), port(dztest::udpPortOf(fd)) {
    th = std::thread([this] { run(); });
  }
  ~Responder() {
    stop = true;
    th.join();
    ::close(fd);
  }
  const int fd;
  const int port;
  std::atomic<int> requests{0};

 private:
  void run() {
    char buf[65536];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      ++requests;
      const std::string m(buf, size_t(n));
      const std::string h = m.substr(0, m.find("\r\n\r\n") + 2);
      const std::string r = "SIP/2.0 200 OK\r\nVia: " + getHeader(h, "Via") +
                            "\r\nCall-ID: " + getHeader(h, "Call-ID") + "\r\nCSeq: " + getHeader(h, "CSeq") +
                            "\r\nContent-Length: 0\r\n\r\n";
      ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  std::atomic<bool> stop{false};
  std::thread th;
};

tSipPlatform row(int platformPort, int localPort) {
  tSipPlatform r;
  r.name = "loop";
  r.ip = "127.0.0.1";
  r.port = uint16_t(platformPort);
  r.localport = uint16_t(localPort);
  r.sipId = "34020000002000000002";
  r.user = "u";
  r.pass = "p";
  return r;
}

int freeLocal() {
  const int fd = dztest::udpBind(0);
  const int p = dztest::udpPortOf(fd);
  ::close(fd);
  return p;
}

}  // namespace

TEST(SipLink, RegistersAndSurvivesConcurrentSendersRebuildsAndDestroy) {
  Responder platform;
  std::atomic<int> changes{0};
  tSipEnv env;
  env.localIp = "127.0.0.1";
  env.clientSipId = "34020000002000000001";
  env.echo = [] { return false; };
  env.onState = [&](const tSipPlatformState&) { ++changes; };
  const int local = freeLocal();
  auto client = std::make_unique<tRIZurClient>(
      row(platform.port, local), 0, env, makeUdpLink(uint16_t(local), "127.0.0.1", uint16_t(platform.port), "loop"));
  client->start();
  ASSERT_TRUE(dztest::waitUntil([&] { return client->registered(); }, 10s));

  // The worker beats, a catalog-push-like sender and the receive thread at once.
  std::atomic<bool> go{true};
  std::thread beat([&] {
    while (go) {
      client->keeplive();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread pusher([&] {
    while (go) {
      client->keeplivex();
      (void)client->state();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  go = false;
  beat.join();
  pusher.join();
  EXPECT_TRUE(client->registered());
  EXPECT_GT(platform.requests.load(), 50);

  EXPECT_GT(changes.load(), 0);
  client->Destroy();  // joins the receive thread, whatever it was doing
  client.reset();

  // The cascade: start, beat, destroy with the responder answering.
  tSipCascade cascade(env);
  cascade.Sipclientstart({row(platform.port, freeLocal()), row(platform.port, 0)});  // the second is not usable
  EXPECT_EQ(cascade.count(), 1u);
  ASSERT_TRUE(dztest::waitUntil(
      [&] {
        auto s = cascade.states();
        return !s.empty() && s[0].registered;
      },
      10s));
  for (int i = 0; i < 20; ++i) cascade.SipAlive();
  cascade.Destroy();
  EXPECT_EQ(cascade.count(), 0u);
}

TEST(SipLink, RebuildUnderTraffic) {
  Responder platform;
  const int local = freeLocal();
  tSipEnv env;
  env.localIp = "127.0.0.1";
  std::atomic<int64_t> now{0};
  env.nowMs = [&] { return now.load(); };
  env.liveTimeoutSec = 1;
  tRIZurClient c(row(platform.port, local), 0, env,
                 makeUdpLink(uint16_t(local), "127.0.0.1", uint16_t(platform.port), "loop"));
  c.start();
  ASSERT_TRUE(dztest::waitUntil([&] { return c.registered(); }, 10s));
  // Lapse and re-register over and over: every re-registration rebuilds the
  // socket on the receive thread while answers are in flight.
  for (int i = 0; i < 30; ++i) {
    now += 5000;
    c.keeplive();  // lapses
    c.keeplive();  // rebuild + REGISTER
    dztest::waitUntil([&] { return c.registered(); }, 2s);
  }
  EXPECT_TRUE(dztest::waitUntil([&] { return c.registered(); }, 5s));
  // A rebuild requested just before the end: Destroy still joins cleanly.
  now += 5000;
  c.keeplive();
  c.keeplive();
  c.Destroy();
}
