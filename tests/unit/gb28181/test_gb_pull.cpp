// The pull of a device's channel against a device made here from the
// stack's INVITE server and our PS packer: the test clip over RTP on UDP,
// on TCP with the device connecting, and on TCP with us connecting comes
// out unit for unit with the key frame first; the device falling silent
// makes the pull lose it, end the dialog and INVITE again; stop sends BYE
// and gives the port back (CANCEL before the answer); a refused INVITE and
// an exhausted pool fail with their reason; a recording takes its controls
// as MANSRTSP and ends for good at the device's BYE or its end of file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gb28181/GbMedia.h"
#include "gb28181/GbPull.h"
#include "gb28181/GbSdp.h"
#include "gb28181/GbStack.h"
#include "medialib/PsMux.h"
#include "support/ClipUnits.h"

using namespace dozivo::gb;
using namespace std::chrono_literals;

namespace {

template <class F>
bool waitFor(F pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  return a;
}

// A port the system had free a moment ago (UDP and TCP), for the pool's base.
uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A camera registered with us: answers INVITEs from the offer, streams the
// clip's first `frames` units as PS over RTP the way the offer asks, then
// stays quiet (with the TCP connection open) until its dialog ends.
class FakeDevice {
 public:
  explicit FakeDevice(size_t frames) : fframes(frames) {
    fstack = std::make_unique<tGbStack>([this](uint64_t id, const tGbPeer&, const tGbMessage& m) { onRequest(id, m); },
                                        [](const std::string&) {});
    fstack->onDialogEnd([this](uint64_t, const std::string& why) { cancels += why == "cancelled by the caller"; });
    tGbStack::tOptions o;
    o.bindIp = "127.0.0.1";
    o.port = 0;
    std::string why;
    EXPECT_TRUE(fstack->start(o, why)) << why;
  }
  ~FakeDevice() {
    fstack->stop();
    std::lock_guard g(fmu);
    for (auto& s : fsessions) {
      s->stop = true;
      if (s->sender.joinable()) s->sender.join();
    }
  }
  tGbPeer peer() const { return {"127.0.0.1", fstack->port(), false}; }
  tGbStack& stack() { return *fstack; }

  std::atomic<int> invites{0}, byes{0};
  std::atomic<bool> busy{false};  // INVITEs refused 486
  std::atomic<bool> hold{false};  // INVITEs left unanswered
  std::atomic<int> cancels{0};
  std::mutex fmu;
  std::vector<std::string> infos;  // bodies
  tGbSdpOffer lastOffer;
  std::string lastSubject, lastRequestUser;

  // The device ends the last session itself.
  void byeLast() {
    fstack->post([this] {
      std::string w;
      fstack->bye(flastDialog, "127.0.0.1:" + std::to_string(fstack->port()), nullptr, w);
      std::lock_guard g(fmu);
      if (!fsessions.empty()) fsessions.back()->stop = true;
    });
  }

 private:
  struct Session {
    uint64_t dialog = 0;
    tGbSdpOffer offer;
    int listenFd = -1;
    std::atomic<bool> stop{false};
    std::thread sender;
  };

  void onRequest(uint64_t id, const tGbMessage& m) {
    if (m.method == "INVITE") {
      ++invites;
      if (hold) return;
      if (busy) {
        fstack->answerInvite(id, 486, "Busy Here");
        return;
      }
      std::string why;
      const auto offer = parseGbSdpOffer(m.body, why);
      if (!offer) {
        fstack->answerInvite(id, 488, "Not Acceptable Here");
        return;
      }
      auto s = std::make_shared<Session>();
      s->dialog = id;
      s->offer = *offer;
      tGbSdpAnswer a;
      a.deviceId = "34020000001320000001";
      a.ip = "127.0.0.1";
      a.port = 15060;
      a.kind = offer->kind;
      a.transport = offer->transport;
      a.psPayload = offer->psPayload;
      a.ssrcText = offer->ssrcText;
      a.videoCodec = 2;
      if (offer->transport == tGbMediaTransport::TcpAccept) {
        // Our offer said active: the device listens.
        s->listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in l = loopback(0);
        ::bind(s->listenFd, reinterpret_cast<sockaddr*>(&l), sizeof l);
        ::listen(s->listenFd, 1);
        socklen_t len = sizeof l;
        ::getsockname(s->listenFd, reinterpret_cast<sockaddr*>(&l), &len);
        a.port = ntohs(l.sin_port);
      }
      {
        std::lock_guard g(fmu);
        lastOffer = *offer;
        lastRequestUser = m.requestUser;
        flastDialog = id;
        fsessions.push_back(s);
      }
      fstack->answerInvite(id, 200, "OK", "sip:34020000001320000001@127.0.0.1:" + std::to_string(fstack->port()),
                           gbSdpAnswer(a));
      s->sender = std::thread([this, s] { send(*s); });
      return;
    }
    if (m.method == "BYE") {
      ++byes;
      fstack->respond(id, 200, "OK");
      fstack->endDialog(m.dialog);
      std::lock_guard g(fmu);
      for (auto& s : fsessions)
        if (s->dialog == m.dialog) s->stop = true;
      return;
    }
    if (m.method == "INFO") {
      {
        std::lock_guard g(fmu);
        infos.push_back(m.body);
      }
      fstack->respond(id, 200, "OK");
      return;
    }
    fstack->respond(id, 405, "Method Not Allowed");
  }

  void send(Session& s) {
    auto units = dztest::clipUnits(false);
    units.resize(std::min(fframes, units.size()));
    dozivo::media::tPsMuxer mux(dozivo::media::tVideoCodec::H264);
    tGbRtpState st;
    st.ssrc = s.offer.ssrc;
    st.payloadType = s.offer.psPayload;
    st.seq = 65530;
    int fd = -1;
    const bool udp = s.offer.transport == tGbMediaTransport::Udp;
    if (udp) {
      fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to = loopback(s.offer.port);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else if (s.offer.transport == tGbMediaTransport::TcpConnect) {
      for (int i = 0; i < 100 && !s.stop; ++i) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = loopback(s.offer.port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) break;
        ::close(fd);
        fd = -1;
        std::this_thread::sleep_for(20ms);
      }
    } else {
      pollfd p{s.listenFd, POLLIN, 0};
      for (int i = 0; i < 100 && !s.stop && fd < 0; ++i)
        if (::poll(&p, 1, 50) == 1) fd = ::accept(s.listenFd, nullptr, nullptr);
    }
    if (fd < 0) return;
    for (size_t i = 0; i < units.size() && !s.stop; ++i) {
      std::vector<uint8_t> ps, framed;
      mux.mux(units[i].media.data(), units[i].media.size(), 3600 * i, units[i].key, ps);
      gbRtpPackets(ps.data(), ps.size(), uint32_t(3600 * i), st, framed);
      if (udp) {
        for (size_t at = 0; at < framed.size();) {
          const size_t len = (size_t(framed[at]) << 8) | framed[at + 1];
          ::send(fd, framed.data() + at + 2, len, 0);
          at += 2 + len;
        }
      } else {
        ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(2ms);
    }
    while (!s.stop) std::this_thread::sleep_for(10ms);
    ::close(fd);
    if (s.listenFd >= 0) ::close(s.listenFd);
  }

  size_t fframes;
  std::unique_ptr<tGbStack> fstack;
  uint64_t flastDialog = 0;
  std::vector<std::shared_ptr<Session>> fsessions;
};

// Our side: the module's stack, an io_context for the pull, and what the
// pull told.
struct OurSide {
  OurSide() : work(boost::asio::make_work_guard(io)) {
    stack = std::make_unique<tGbStack>(nullptr, [](const std::string&) {});
    tGbStack::tOptions o;
    o.bindIp = "127.0.0.1";
    o.port = 0;
    std::string why;
    EXPECT_TRUE(stack->start(o, why)) << why;
    thread = std::thread([this] { io.run(); });
  }
  ~OurSide() {
    pull.reset();
    work.reset();
    io.stop();
    thread.join();
    stack->stop();
  }
  void start(tGbPullOptions o) {
    pull = tGbPull::create(
        io, std::move(o),
        [this](tPulledUnit&& u) {
          std::lock_guard g(mu);
          units.push_back(std::move(u));
        },
        [this](tPullState s, const std::string& why) {
          std::lock_guard g(mu);
          states.emplace_back(s, why);
        },
        [this](const std::string& l) {
          std::lock_guard g(mu);
          logs.push_back(l);
        });
    pull->start();
  }
  tGbPullOptions options(const FakeDevice& dev, tGbPullTransport t) {
    tGbPullOptions o;
    o.stack = stack.get();
    o.serverId = "34020000002000000001";
    o.serverDomain = "3402000000";
    o.sipIp = "127.0.0.1";
    o.deviceId = "34020000001110000001";
    o.device = dev.peer();
    o.channelId = "34020000001320000001";
    o.mediaIp = "127.0.0.1";
    o.transport = t;
    o.ports = ports;
    o.inviteTimeoutSec = 3;
    o.connectTimeoutSec = 3;
    o.mediaTimeoutSec = 2;
    return o;
  }
  size_t unitCount() {
    std::lock_guard g(mu);
    return units.size();
  }
  size_t stateCount(tPullState s) {
    std::lock_guard g(mu);
    size_t n = 0;
    for (const auto& [st, why] : states) n += st == s;
    return n;
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
  std::unique_ptr<tGbStack> stack;
  std::shared_ptr<tGbPortPool> ports = std::make_shared<tGbPortPool>(freePort(), 2);
  std::shared_ptr<tGbPull> pull;
  std::mutex mu;
  std::vector<tPulledUnit> units;
  std::vector<std::pair<tPullState, std::string>> states;
  std::vector<std::string> logs;
};

}  // namespace

TEST(GbPull, TheClipComesOverEachTransportAndStopEndsTheDialog) {
  constexpr size_t kFrames = 40;
  const auto clip = dztest::clipUnits(false);
  for (const auto t : {tGbPullTransport::Udp, tGbPullTransport::TcpPassive, tGbPullTransport::TcpActive}) {
    SCOPED_TRACE(gbPullTransportText(t));
    FakeDevice dev(kFrames);
    OurSide us;
    us.start(us.options(dev, t));
    ASSERT_TRUE(waitFor([&] { return us.unitCount() >= kFrames; })) << us.unitCount();
    std::this_thread::sleep_for(200ms);
    {
      std::lock_guard g(us.mu);
      ASSERT_EQ(us.units.size(), kFrames);
      EXPECT_TRUE(us.units[0].key);
      for (size_t i = 0; i < kFrames; ++i) EXPECT_EQ(us.units[i].data, clip[i].media) << i;
      EXPECT_EQ(us.units[1].rtpTime, 3600u);
      ASSERT_GE(us.states.size(), 2u);
      EXPECT_EQ(us.states[0].first, tPullState::Connecting);
      EXPECT_EQ(us.states[1].first, tPullState::Playing);
      EXPECT_NE(std::find(us.logs.begin(), us.logs.end(),
                          "gb device 34020000001110000001 channel 34020000001320000001: link up"),
                us.logs.end());
    }
    EXPECT_EQ(us.pull->counters().units, kFrames);
    EXPECT_EQ(us.pull->counters().gaps, 0u);
    EXPECT_NE(us.pull->dialog(), 0u);
    {
      std::lock_guard g(dev.fmu);
      EXPECT_EQ(dev.lastOffer.kind, tGbSdpKind::Play);
      EXPECT_EQ(dev.lastOffer.ssrcText.substr(0, 6), "020000");
      EXPECT_EQ(dev.lastRequestUser, "34020000001320000001");
    }
    EXPECT_EQ(us.ports->inUse(), 1u);
    us.pull->stop();
    EXPECT_TRUE(waitFor([&] { return dev.byes.load() == 1; }));
    EXPECT_TRUE(waitFor([&] { return us.ports->inUse() == 0; }));
    EXPECT_EQ(dev.invites.load(), 1);
  }
}

TEST(GbPull, SilenceLosesTheDeviceAndItIsInvitedAgain) {
  FakeDevice dev(10);
  OurSide us;
  us.start(us.options(dev, tGbPullTransport::Udp));
  ASSERT_TRUE(waitFor([&] { return us.unitCount() == 10; }));
  // Two seconds of silence, the dialog ended, a second INVITE after 1 s.
  ASSERT_TRUE(waitFor([&] { return us.stateCount(tPullState::Lost) == 1; }, 5s));
  EXPECT_TRUE(waitFor([&] { return dev.byes.load() == 1; }));
  ASSERT_TRUE(waitFor([&] { return dev.invites.load() == 2; }, 5s));
  ASSERT_TRUE(waitFor([&] { return us.unitCount() == 20; }));
  {
    std::lock_guard g(us.mu);
    EXPECT_TRUE(us.units[10].key);
    EXPECT_NE(
        std::find_if(us.states.begin(), us.states.end(), [](const auto& s) { return s.second == "no media for 2 s"; }),
        us.states.end());
    const std::string name = "gb device 34020000001110000001 channel 34020000001320000001: ";
    EXPECT_NE(std::find(us.logs.begin(), us.logs.end(), name + "link lost (no media for 2 s)"), us.logs.end());
    EXPECT_NE(std::find_if(us.logs.begin(), us.logs.end(),
                           [&](const std::string& l) { return l.rfind(name + "link back after ", 0) == 0; }),
              us.logs.end());
  }
  us.pull->stop();
  EXPECT_TRUE(waitFor([&] { return dev.byes.load() == 2 && us.ports->inUse() == 0; }));
}

TEST(GbPull, ARecordingTakesItsControlsAndEndsForGoodAtTheDevicesBye) {
  FakeDevice dev(5);
  OurSide us;
  auto o = us.options(dev, tGbPullTransport::Udp);
  o.kind = tGbSdpKind::Playback;
  o.start = 1700000000;
  o.end = 1700000600;
  o.mediaTimeoutSec = 30;
  us.start(o);
  ASSERT_TRUE(waitFor([&] { return us.unitCount() == 5; }));
  {
    std::lock_guard g(dev.fmu);
    EXPECT_EQ(dev.lastOffer.kind, tGbSdpKind::Playback);
    EXPECT_EQ(dev.lastOffer.uri, "34020000001320000001:0");
    EXPECT_EQ(dev.lastOffer.start, 1700000000u);
    EXPECT_EQ(dev.lastOffer.end, 1700000600u);
    EXPECT_EQ(dev.lastOffer.ssrcText[0], '1');
  }
  us.pull->pause();
  us.pull->play(2.0, 30.0);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard g(dev.fmu);
    return dev.infos.size() == 2;
  }));
  {
    std::lock_guard g(dev.fmu);
    EXPECT_EQ(dev.infos[0], "PAUSE MANSRTSP/1.0\r\nCSeq: 1\r\nPauseTime: now\r\n\r\n");
    EXPECT_EQ(dev.infos[1], "PLAY MANSRTSP/1.0\r\nCSeq: 2\r\nScale: 2\r\nRange: npt=30-\r\n\r\n");
  }
  dev.byeLast();
  ASSERT_TRUE(waitFor([&] { return us.stateCount(tPullState::Lost) == 1; }));
  {
    std::lock_guard g(us.mu);
    EXPECT_EQ(us.states.back().second, "end of the recording (ended by the peer (BYE))");
  }
  EXPECT_TRUE(waitFor([&] { return us.ports->inUse() == 0; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(dev.invites.load(), 1) << "a recording at its end was asked for again";
  EXPECT_EQ(dev.byes.load(), 0);
}

TEST(GbPull, ARefusedInviteAndAnExhaustedPoolFailWithTheirReason) {
  {
    FakeDevice dev(1);
    dev.busy = true;
    OurSide us;
    us.start(us.options(dev, tGbPullTransport::TcpPassive));
    ASSERT_TRUE(waitFor([&] { return us.stateCount(tPullState::Lost) == 1; }));
    {
      std::lock_guard g(us.mu);
      EXPECT_EQ(us.states.back().second, "INVITE refused: 486 Busy Here");
      EXPECT_EQ(us.logs.front(),
                "gb device 34020000001110000001 channel 34020000001320000001: INVITE refused: 486 Busy Here, retrying");
    }
    EXPECT_TRUE(waitFor([&] { return us.ports->inUse() == 0; }));
    // Asked again after a second.
    EXPECT_TRUE(waitFor([&] { return dev.invites.load() == 2; }, 3s));
  }
  {
    // A channel id from a device's catalog that would break our request's lines.
    FakeDevice dev(1);
    OurSide us;
    auto o = us.options(dev, tGbPullTransport::Udp);
    o.channelId = "3402\r\nSubject: x";
    us.start(o);
    ASSERT_TRUE(waitFor([&] { return us.stateCount(tPullState::Lost) == 1; }));
    {
      std::lock_guard g(us.mu);
      EXPECT_EQ(us.states.back().second, "a channel or server id with characters a request cannot carry");
      EXPECT_EQ(us.logs.back().find('\n'), std::string::npos);
    }
    EXPECT_EQ(dev.invites.load(), 0);
  }
  FakeDevice dev(1);
  OurSide us;
  us.ports = std::make_shared<tGbPortPool>(freePort(), 1);
  ASSERT_TRUE(us.ports->acquire());
  us.start(us.options(dev, tGbPullTransport::Udp));
  ASSERT_TRUE(waitFor([&] { return us.stateCount(tPullState::Lost) == 1; }));
  {
    std::lock_guard g(us.mu);
    EXPECT_EQ(us.states.back().second, "no free receive port (all 1 in use)");
  }
  EXPECT_EQ(dev.invites.load(), 0);
}

TEST(GbPull, StopBeforeTheAnswerCancelsTheInvite) {
  FakeDevice dev(1);
  dev.hold = true;
  OurSide us;
  us.start(us.options(dev, tGbPullTransport::Udp));
  ASSERT_TRUE(waitFor([&] { return dev.invites.load() == 1; }));
  std::this_thread::sleep_for(100ms);  // the 100 Trying is in
  us.pull->stop();
  EXPECT_TRUE(waitFor([&] { return dev.cancels.load() == 1; }));
  EXPECT_TRUE(waitFor([&] { return us.ports->inUse() == 0; }));
  EXPECT_EQ(us.stateCount(tPullState::Lost), 0u);
}

TEST(GbPull, TheDevicesEndOfFileEndsARecordingWithOurBye) {
  FakeDevice dev(3);
  OurSide us;
  auto o = us.options(dev, tGbPullTransport::TcpActive);
  o.kind = tGbSdpKind::Download;
  o.mediaTimeoutSec = 30;
  us.start(o);
  ASSERT_TRUE(waitFor([&] { return us.unitCount() == 3; }));
  us.pull->endOfFile();
  ASSERT_TRUE(waitFor([&] { return dev.byes.load() == 1; }));
  {
    std::lock_guard g(us.mu);
    EXPECT_EQ(us.states.back().first, tPullState::Lost);
    EXPECT_EQ(us.states.back().second, "end of the recording");
  }
  EXPECT_TRUE(waitFor([&] { return us.ports->inUse() == 0; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(dev.invites.load(), 1);
}
