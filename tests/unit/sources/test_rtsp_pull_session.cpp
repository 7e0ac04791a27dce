// tRtspPull against a scripted camera on loopback: the request order, the
// Digest re-answer after stale=true with its nonce count, the keep-alive at
// half the session timeout, TEARDOWN at stop, a hostile length, and the
// frame handed to the fan-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "medialib/MediaFrame.h"
#include "sources/RtspPull.h"

using namespace dozivo::sources;
using namespace std::chrono_literals;

namespace {

// A camera that answers each request by a function of it, on one connection.
class ScriptedCamera {
 public:
  using tAnswer = std::function<std::string(const std::string& request, int cseq)>;
  // The camera binds to loopback with port 0 so the kernel picks a free port, reads it back with
  // getsockname, and starts the accept thread last.
  explicit ScriptedCamera(tAnswer answer) : fanswer(std::move(answer)) {
    flisten = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(flisten, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(flisten, reinterpret_cast<sockaddr*>(&a), &n);
    fport = ntohs(a.sin_port);
    ::listen(flisten, 4);
    fthread = std::thread([this] { run(); });
  }
  // The order matters. Shutting down the listener makes accept fail so run() returns, and shutting
  // down the open connection makes serve()'s read return. Without either, join would block for
  // good.
  ~ScriptedCamera() {
    ::shutdown(flisten, SHUT_RDWR);
    ::close(flisten);
    {
      std::lock_guard g(fmu);
      // Under the lock because serve() sets and clears fconn on the camera thread.
      if (fconn >= 0) ::shutdown(fconn, SHUT_RDWR);
    }
    fthread.join();
  }
  int port() const { return fport; }
  std::vector<std::string> requests() {
    std::lock_guard g(fmu);
    return freqs;
  }
  // Returns true as soon as any recorded request starts with the method and a space. serve()
  // notifies after each request, and false comes back once limit passes.
  bool waitFor(const std::string& method, std::chrono::milliseconds limit) {
    std::unique_lock l(fmu);
    return fcv.wait_for(l, limit, [&] {
      for (const auto& r : freqs)
        if (r.rfind(method + " ", 0) == 0) return true;
      return false;
    });
  }
  void sendRaw(const std::string& s) {
    std::lock_guard g(fmu);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process.
    if (fconn >= 0) (void)!::send(fconn, s.data(), s.size(), MSG_NOSIGNAL);
  }

 private:
  // One connection after the other, until the listener closes.
  void run() {
    // Connections are served one at a time; a new client waits in the backlog of 4 until the
    // current one closes.
    for (;;) {
      const int c = ::accept(flisten, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
    }
  }

  void serve(int c) {
    {
      std::lock_guard g(fmu);
      fconn = c;
    }
    std::string buf;
    char tmp[4096];
    // A request ends at the first blank line. Several can arrive in one read, hence the inner loop
    // over the buffer.
    for (;;) {
      const ssize_t k = ::read(c, tmp, sizeof tmp);
      if (k <= 0) break;
      buf.append(tmp, size_t(k));
      size_t end;
      while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
        const std::string req = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        int cseq = -1;
        // The number after "CSeq: " is read with atoi; without that header cseq stays -1.
        if (const size_t at = req.find("CSeq: "); at != std::string::npos) cseq = std::atoi(req.c_str() + at + 6);
        {
          std::lock_guard g(fmu);
          freqs.push_back(req);
        }
        // Notified after the lock is released, so waitFor can take it at once.
        fcv.notify_all();
        // fanswer runs outside the lock; an empty answer leaves the request recorded but
        // unanswered.
        const std::string a = fanswer(req, cseq);
        std::lock_guard g(fmu);
        if (!a.empty()) (void)!::send(c, a.data(), a.size(), MSG_NOSIGNAL);
      }
    }
    // Closing and clearing fconn under the same lock keeps sendRaw and the destructor from using a
    // closed descriptor.
    std::lock_guard g(fmu);
    ::close(c);
    fconn = -1;
  }

  tAnswer fanswer;
  int flisten = -1, fconn = -1, fport = 0;
  std::thread fthread;
  std::mutex fmu;
  std::condition_variable fcv;
  std::vector<std::string> freqs;
};

// Each header in headers must end with CRLF. Content-Length is added only for a non-empty body,
// e.g. ok(3) is "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n".
std::string ok(int cseq, const std::string& headers = {}, const std::string& body = {}) {
  std::string r = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// Wraps one NAL unit in a 12-byte RTP header inside an interleaved frame on channel 0. The header
// holds version 2, marker bit plus payload type 96, then big-endian sequence and timestamp, then
// SSRC 1. For a 4-byte NAL the length is 16, bytes 0x00 0x10.
std::string rtpInterleaved(uint16_t seq, uint32_t ts, bool marker, const std::vector<uint8_t>& nal) {
  std::string p = {'$', 0, char((12 + nal.size()) >> 8), char((12 + nal.size()) & 0xff)};
  const uint8_t h[12] = {0x80,
                         uint8_t((marker ? 0x80 : 0) | 96),
                         uint8_t(seq >> 8),
                         uint8_t(seq),
                         uint8_t(ts >> 24),
                         uint8_t(ts >> 16),
                         uint8_t(ts >> 8),
                         uint8_t(ts),
                         0,
                         0,
                         0,
                         1};
  p.append(reinterpret_cast<const char*>(h), 12);
  p.append(nal.begin(), nal.end());
  return p;
}

// The pull's callbacks run on the io thread, so every list is guarded by mu and the tests lock it
// before reading.
struct Runner {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  // Declared after io and work so the thread starts only once both exist; the work guard keeps
  // run() from returning while idle.
  std::thread t{[this] { io.run(); }};
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<tPulledUnit> units;
  std::vector<std::pair<tPullState, std::string>> states;
  // stop() makes run() return even with handlers still queued, so join cannot hang on a live pull.
  ~Runner() {
    work.reset();
    io.stop();
    t.join();
  }
  std::shared_ptr<tRtspPull> pull(tRtspPullOptions o) {
    return tRtspPull::create(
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
          lines.push_back(l);
        });
  }
  std::string log() {
    std::lock_guard g(mu);
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

}  // namespace

TEST(RtspPullSession, DigestStaleKeepAliveAndTeardown) {
  // The test expects the key frame to begin with these two parameter sets, taken from the SDP
  // rather than from any RTP packet.
  const std::vector<uint8_t> sps = {0x67, 0x42, 0x00, 0x1e, 0xab}, pps = {0x68, 0xce, 0x3c, 0x80};
  const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x21};
  // Set after the camera is built, since its port is known only then. The lambda reads port only
  // while answering, after the client has connected.
  int port = 0;
  ScriptedCamera cam([&](const std::string& req, int cseq) -> std::string {
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam";
    auto challenge = [&](const char* nonce, bool stale) {
      return "RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(cseq) +
             "\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"" + nonce + "\", qop=\"auth\"" +
             (stale ? ", stale=true" : "") + "\r\n\r\n";
    };
    if (req.rfind("OPTIONS", 0) == 0)
      return ok(cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n");
    if (req.rfind("DESCRIBE", 0) == 0) {
      // Three DESCRIBEs follow. The first, without Authorization, gets nonce n1; the answer with
      // n1 gets a stale challenge with n2; only an answer with n2 gets the SDP.
      if (req.find("Authorization:") == std::string::npos) return challenge("n1", false);
      if (req.find("nonce=\"n1\"") != std::string::npos) return challenge("n2", true);
      const std::string sdp =
          "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
          "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAHqs=,aM48gA==\r\na=control:trackID=0\r\n";
      // The trailing '/' in Content-Base makes the SETUP URL base + "/trackID=0".
      return ok(cseq, "Content-Base: " + base + "/\r\nContent-Type: application/sdp\r\n", sdp);
    }
    if (req.rfind("SETUP", 0) == 0)
      return ok(cseq, "Session: abc;timeout=2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    if (req.rfind("PLAY", 0) == 0) {
      // The PLAY answer and two RTP packets go out in one write: an IDR at timestamp 3600 and a
      // non-IDR slice at 7200, both with the marker set.
      std::string a = ok(cseq, "Session: abc\r\n");
      a += rtpInterleaved(1, 3600, true, idr);
      a += rtpInterleaved(2, 7200, true, {0x41, 0x9a, 0x01});
      return a;
    }
    return ok(cseq, "Session: abc\r\n");  // GET_PARAMETER, TEARDOWN
  });
  port = cam.port();
  Runner r;
  tRtspPullOptions o;
  // The URL carries credentials; the checks below make sure the password never appears on the wire
  // or in the log.
  o.url = "rtsp://viewer:pw@127.0.0.1:" + std::to_string(port) + "/cam";
  auto pull = r.pull(o);
  pull->start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(r.mu);
    return r.units.size() >= 2;
  })) << r.log();
  // Keep-alive: GET_PARAMETER within about half the 2 s timeout.
  ASSERT_TRUE(cam.waitFor("GET_PARAMETER", 3s));
  pull->stop();
  ASSERT_TRUE(cam.waitFor("TEARDOWN", 3s));

  const auto reqs = cam.requests();
  std::vector<std::string> methods;
  for (const auto& q : reqs) methods.push_back(q.substr(0, q.find(' ')));
  // ASSERT_GE adds 2 for the GET_PARAMETER and TEARDOWN expected after PLAY.
  const std::vector<std::string> want = {"OPTIONS", "DESCRIBE", "DESCRIBE", "DESCRIBE", "SETUP", "PLAY"};
  ASSERT_GE(methods.size(), want.size() + 2);
  EXPECT_EQ(std::vector<std::string>(methods.begin(), methods.begin() + 6), want);
  EXPECT_NE(reqs[2].find("nc=00000001"), std::string::npos) << reqs[2];
  EXPECT_NE(reqs[3].find("nonce=\"n2\""), std::string::npos) << reqs[3];
  EXPECT_NE(reqs[3].find("nc=00000001"), std::string::npos) << "a new nonce counts from 1 again";
  // SETUP reuses nonce n2, so its count goes on to 2.
  EXPECT_NE(reqs[4].find("nc=00000002"), std::string::npos) << reqs[4];
  EXPECT_NE(reqs[4].find("SETUP rtsp://127.0.0.1:" + std::to_string(port) + "/cam/trackID=0 RTSP/1.0"),
            std::string::npos)
      << reqs[4];
  // Every request from PLAY onward must carry the session id from SETUP.
  for (size_t i = 5; i < reqs.size(); ++i) EXPECT_NE(reqs[i].find("Session: abc"), std::string::npos) << reqs[i];
  for (const auto& q : reqs) EXPECT_EQ(q.find("pw"), std::string::npos) << "the password went out in clear";
  EXPECT_EQ(r.log().find("pw@"), std::string::npos);
  // The link-up line names the camera by its URL without user and password.
  EXPECT_NE(r.log().find("camera rtsp://127.0.0.1:" + std::to_string(port) + "/cam: link up"), std::string::npos);

  // The key frame got the SDP's parameter sets; the frame for the fan-out carries it whole.
  std::lock_guard g(r.mu);
  ASSERT_GE(r.units.size(), 2u);
  EXPECT_TRUE(r.units[0].key);
  std::vector<uint8_t> wantAu;
  // Each NAL gets a 4-byte start code, with the parameter sets ahead of the IDR.
  for (const auto* n : {&sps, &pps, &idr}) {
    wantAu.insert(wantAu.end(), {0, 0, 0, 1});
    wantAu.insert(wantAu.end(), n->begin(), n->end());
  }
  EXPECT_EQ(r.units[0].data, wantAu);
  EXPECT_EQ(r.units[0].rtpTime, 3600u);
  const auto frame = liveFrameOf(r.units[0]);
  dozivo::media::tMediaView v;
  ASSERT_TRUE(dozivo::media::SplitMediaFrame(frame->data(), frame->size(), v));
  EXPECT_EQ(v.frameType, dozivo::media::kFrameI);
  EXPECT_EQ(std::vector<uint8_t>(v.media, v.media + v.mediaLen), wantAu);
  // The second unit, a non-IDR slice, must come out as a P frame.
  EXPECT_EQ(dozivo::media::SplitMediaFrame(liveFrameOf(r.units[1])->data(), liveFrameOf(r.units[1])->size(), v), true);
  EXPECT_EQ(v.frameType, dozivo::media::kFrameP);
  // Head and tail as the downstream links frame them: FF.. len FB.. / FD.. ~len FC..
  const auto& f = *frame;
  // Bytes 4 to 7 hold a little-endian length, and the frame is 24 bytes longer than it, e.g. len
  // 30 means 54 bytes in all.
  const uint32_t len = uint32_t(f[4]) | uint32_t(f[5]) << 8 | uint32_t(f[6]) << 16 | uint32_t(f[7]) << 24;
  EXPECT_EQ(len + 24, f.size());
  EXPECT_EQ(f[0], 0xff);
  EXPECT_EQ(f[8], 0xfb);
  EXPECT_EQ(f[f.size() - 12], 0xfd);
  EXPECT_EQ(f.back(), 0xfc);
}

TEST(RtspPullSession, HostileAnswersEndTheAttemptWithAClearLine) {
  struct C {
    const char* name;
    std::string answer;
    const char* line;
  };
  // Each answer is sent for every request; the line is what the log must show before the attempt
  // ends as Lost.
  const C cases[] = {
      {"huge Content-Length", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 999999999\r\n\r\n",
       "bad data from the server: Content-Length out of bounds"},
      {"not RTSP", "HTTP/1.1 400 Bad Request\r\n\r\n", "bad data from the server"},
      {"no password to give", "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n",
       "refused: the camera asks for a user and password (401), retrying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = c.answer;
    // A local copy captured by reference lets the lambda return the same text for any request.
    ScriptedCamera cam([&](const std::string&, int) { return answer; });
    Runner r;
    tRtspPullOptions o;
    o.url = "rtsp://127.0.0.1:" + std::to_string(cam.port()) + "/cam";
    auto pull = r.pull(o);
    pull->start();
    EXPECT_TRUE(eventually([&] { return r.log().find(c.line) != std::string::npos; })) << r.log();
    {
      std::lock_guard g(r.mu);
      ASSERT_FALSE(r.states.empty());
      EXPECT_EQ(r.states.back().first, tPullState::Lost);
    }
    pull->stop();
  }
}

// The camera agrees to the UDP SETUP but never sends, so with udpWaitSec 1 the pull must give up
// on UDP and set up again over TCP.
TEST(RtspPullSession, AutoFallsBackToTcpWhenNoUdpPacketComes) {
  std::atomic<int> udpSetups{0};
  ScriptedCamera cam([&](const std::string& req, int cseq) -> std::string {
    if (req.rfind("OPTIONS", 0) == 0) return ok(cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY\r\n");
    if (req.rfind("DESCRIBE", 0) == 0)
      return ok(cseq, {}, "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:t0\r\n");
    if (req.rfind("SETUP", 0) == 0) {
      // A client_port parameter marks the UDP SETUP.
      if (req.find("client_port=") != std::string::npos) {
        ++udpSetups;  // agreed, but nothing will ever be sent
        return ok(cseq, "Session: u1\r\nTransport: RTP/AVP;unicast;client_port=1-2;server_port=6970-6971\r\n");
      }
      return ok(cseq, "Session: t1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    }
    if (req.rfind("PLAY", 0) == 0) {
      std::string a = ok(cseq, "Session: x\r\n");
      // Only the TCP session t1 gets a packet after its PLAY answer.
      if (req.find("Session: t1") != std::string::npos) a += rtpInterleaved(1, 3600, true, {0x41, 0x9a, 0x01});
      return a;
    }
    return ok(cseq);
  });
  Runner r;
  tRtspPullOptions o;
  o.url = "rtsp://127.0.0.1:" + std::to_string(cam.port()) + "/cam";
  o.transport = tRtspTransport::Auto;
  o.udpWaitSec = 1;
  auto pull = r.pull(o);
  pull->start();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(r.mu);
    return !r.units.empty();
  })) << r.log();
  // UDP is tried exactly once before TCP.
  EXPECT_EQ(udpSetups.load(), 1);
  EXPECT_NE(r.log().find("no RTP over UDP within 1 s, trying TCP"), std::string::npos) << r.log();
  EXPECT_TRUE(cam.waitFor("TEARDOWN", 1s)) << "the UDP session is torn down before TCP is tried";
  pull->stop();
}
