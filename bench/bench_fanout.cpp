// Live fan-out benchmark: the NVS simulator streams one channel, the server
// side (listener, live stream, video connection from the pool) fans it out
// to N framed viewers that run in a child process (epoll, one thread).
//
//   bench_fanout --clip FILE [--viewers 10,100,500,1000] [--seconds 10] [--rtsp]
//
// --rtsp: the viewers are RTSP-over-TCP players instead (the RTSP-over-TCP
// listener, interleaved RTP): lightweight readers that send one PLAY and
// parse the interleaved RTP packets, counting a frame at each marker.
//
// Per N: server CPU seconds per second of video, server peak RSS, frames
// delivered per viewer against the frames sent, and the 99th percentile of
// the delay from the simulator's send (the frame time it stamps) to the
// viewer's receive.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/wire/Command.h"
#include "devices/LiveIO.h"
#include "net/IOCPSvr.h"
#include "rtsp/RtspTcpAttachment.h"
#include "support/FrameCodec.h"
#include "support/Net.h"
#include "support/NvsSim.h"

using namespace std::chrono_literals;

namespace {

// The date-time scale of the frame times (local time, days since 1899-12-30).
double nowDays() {
  // Builds the frame-time scale from the wall clock: Unix seconds plus the local UTC offset,
  // divided into days, plus 25569 (the days from 1899-12-30 to 1970-01-01). For example, at the
  // Unix epoch with a +3600 s offset: (0 + 3600) / 86400 + 25569 = 25569.0417.
  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t secs = std::time_t(us / 1000000);
  std::tm lt{};
  localtime_r(&secs, &lt);
  return (double(us) / 1e6 + double(lt.tm_gmtoff)) / 86400.0 + 25569.0;
}

// ---------------------------------------------------------------------------
// Viewer side (child process): N connections, counts and delays during the
// measuring window, written as text to stdout at the end.
int runViewers(uint16_t port, int n, double settleSec, double measureSec, bool rtsp) {
  // One epoll set serves all n connections; each socket is registered with its index in data.u32,
  // so an event leads straight back to its Conn.
  const int ep = epoll_create1(0);
  // Per-connection state: buf holds the bytes not yet parsed, have counts them, and frames counts
  // only frames that arrive inside the measuring window.
  struct Conn {
    int fd;
    std::vector<uint8_t> buf;
    size_t have = 0;
    dztest::FrameSplitter cut;
    long frames = 0;
    double best = 1e18;  // RTSP: the smallest arrival - RTP time seen
    size_t firstDelay = 0, ndelays = 0;
  };
  // Sized once and never resized, so the indices stored in epoll stay valid.
  std::vector<Conn> conns(static_cast<size_t>(n));
  // The framed request is an encoded tRemoteCtrl of type DVM_VedioOut, the only type the server's
  // handler in main attaches as a viewer.
  tRemoteCtrl req{};
  req.ftype = DVM_VedioOut;
  std::vector<uint8_t> pl(tRemoteCtrl::kSize);
  wireEncode(req, pl.data());
  const std::string play = "PLAY rtsp://127.0.0.1/bench RTSP/1.0\r\nCSeq: 1\r\nSession: 1\r\n\r\n";
  const auto msg = rtsp ? std::vector<uint8_t>(play.begin(), play.end()) : dztest::framed(pl);
  for (int i = 0; i < n; ++i) {
    auto& c = conns[size_t(i)];
    c.fd = dztest::tcpConnect(port);
    // A failed connect ends the child with status 2 before any measuring; the parent then reads
    // nothing and prints zeros.
    if (c.fd < 0) return 2;
    (void)!::send(c.fd, msg.data(), msg.size(), 0);
    ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
    // Starts at 256 KiB and doubles whenever it is full, so recv always has room.
    c.buf.resize(1 << 18);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = uint32_t(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &e);
  }
  const auto t0 = std::chrono::steady_clock::now();
  // The child waits out the same settle time the parent sleeps before it samples CPU, so the two
  // measuring windows roughly line up.
  const auto mStart = t0 + std::chrono::duration<double>(settleSec);
  const auto mEnd = mStart + std::chrono::duration<double>(measureSec);
  std::vector<float> delays;
  // The reservation assumes about 30 frames a second per viewer; more frames only make the vector
  // grow.
  delays.reserve(size_t(n * measureSec * 30));
  std::vector<std::pair<uint32_t, double>> rtpDelays;  // connection, arrival - RTP time (s)
  if (rtsp) rtpDelays.reserve(size_t(n * measureSec * 30));
  const auto mono = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  std::vector<epoll_event> evs(256);
  auto keepAt = t0 + 5s;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= mEnd) break;
    if (rtsp && now >= keepAt) {
      // An interleaved packet on channel 1 (where RTCP goes) keeps the
      // players within the listener's idle limit.
      static const uint8_t keep[8] = {'$', 1, 0, 4, 0x80, 201, 0, 0};
      for (auto& c : conns) (void)!::send(c.fd, keep, sizeof keep, MSG_NOSIGNAL);
      keepAt = now + 5s;
    }
    // The 50 ms timeout lets the loop check the end of the window and the keep-alive time even
    // when no data arrives.
    const int k = epoll_wait(ep, evs.data(), int(evs.size()), 50);
    // Taken once per wait, so every frame handled in this batch shares one receive time.
    const bool measuring = std::chrono::steady_clock::now() >= mStart;
    const double nowD = nowDays();
    for (int i = 0; i < k; ++i) {
      auto& c = conns[evs[size_t(i)].data.u32];
      for (;;) {
        if (c.have == c.buf.size()) c.buf.resize(c.buf.size() * 2);
        const ssize_t r = ::recv(c.fd, c.buf.data() + c.have, c.buf.size() - c.have, 0);
        // A result of 0 or less means the nonblocking socket is drained (EAGAIN) or closed, so the
        // loop moves on to the next event.
        if (r <= 0) break;
        c.have += size_t(r);
        size_t pos = 0;
        if (rtsp) {
          // '$', channel, 16-bit length, RTP; a frame ends at the marker.
          const double at = mono();
          while (c.have - pos >= 4) {
            // Resynchronizes by skipping single bytes until the next '$'.
            if (c.buf[pos] != '$') {
              ++pos;
              continue;
            }
            // The length is big-endian: for example, bytes 0x05 0x78 give 1400.
            const size_t len = size_t(c.buf[pos + 2]) << 8 | c.buf[pos + 3];
            // A packet that is not yet complete stays in the buffer until a later recv finishes
            // it.
            if (c.have - pos < len + 4) break;
            // A length of at least 12 guarantees a full RTP header; the high bit of its second
            // byte is the marker, which ends a frame.
            if (len >= 12 && (c.buf[pos + 5] & 0x80)) {
              const uint8_t* h = &c.buf[pos + 4];
              const uint32_t ts = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
              // RTP timestamp on the 90 kHz clock, in seconds, subtracted from the monotonic
              // arrival time. The two clocks have an unknown offset, so d is only useful relative
              // to the connection's smallest d (see the line after the loop).
              const double d = at - double(ts) / 90000.0;
              // Updated outside the window too, so packets seen while settling help set each
              // connection's baseline.
              c.best = std::min(c.best, d);
              if (measuring) {
                ++c.frames;
                rtpDelays.emplace_back(uint32_t(evs[size_t(i)].data.u32), d);
              }
            }
            pos += len + 4;
          }
          // Moves the unparsed tail to the front of the buffer.
          std::memmove(c.buf.data(), c.buf.data() + pos, c.have - pos);
          c.have -= pos;
          continue;
        }
        // Framed path: byte 0 of a frame is skipped and bytes 1–8 hold the simulator's frame time
        // as a double on the nowDays scale; frames shorter than 9 bytes are not counted.
        c.cut.feed(c.buf.data(), c.have, [&](const uint8_t* p, size_t len) {
          if (!measuring || len < 9) return;
          double t;
          std::memcpy(&t, p + 1, 8);
          ++c.frames;
          // A day difference becomes milliseconds: 0.00001 days × 86400 × 1000 = 864 ms.
          delays.push_back(float((nowD - t) * 86400.0 * 1000.0));
        });
        // Everything read is handed to the splitter on each pass, so the buffer is refilled from
        // the start.
        c.have = 0;
      }
    }
  }
  // RTSP delays are measured against each connection's best case: for example, d = 10.250 s with
  // best = 10.230 s gives 20 ms. The percentiles therefore show the delay above the fastest
  // packet, not an absolute delay.
  for (auto& [ci, d] : rtpDelays) delays.push_back(float((d - conns[ci].best) * 1000.0));
  long mn = LONG_MAX, mx = 0, sum = 0;
  for (auto& c : conns) {
    mn = std::min(mn, c.frames);
    mx = std::max(mx, c.frames);
    sum += c.frames;
  }
  std::sort(delays.begin(), delays.end());
  // Nearest-lower rank: with 1000 delays, p = 0.99 picks index 989. An empty set gives 0.
  auto pct = [&](double p) { return delays.empty() ? 0.0 : double(delays[size_t(p * double(delays.size() - 1))]); };
  // The field order must match the sscanf in main: min, max and mean frames, then p50, p99 and the
  // largest delay.
  std::printf("%ld %ld %.1f %.2f %.2f %.2f\n", mn, mx, double(sum) / n, pct(0.5), pct(0.99),
              delays.empty() ? 0.0 : double(delays.back()));
  std::fflush(stdout);
  for (auto& c : conns) ::close(c.fd);
  return 0;
}

// ---------------------------------------------------------------------------
double cpuSeconds() {
  // Counts user plus system time of this process only; the viewers run in a child, which
  // RUSAGE_SELF leaves out.
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// VmHWM is the process's peak resident set in kB. The process lives across every N, so each row
// also includes the peaks of the earlier rows.
long peakRssKb() {
  std::ifstream f("/proc/self/status");
  std::string l;
  while (std::getline(f, l))
    if (l.rfind("VmHWM:", 0) == 0) return std::stol(l.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // self is used to start this same binary again as the viewer child.
  std::string clip, self = argv[0];
  std::vector<int> ns{10, 100, 500, 1000};
  double seconds = 10, settle = 3;
  int threads = 0;
  bool rtsp = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--clip")
      clip = next();
    else if (a == "--seconds")
      seconds = std::stod(next());
    else if (a == "--threads")
      threads = std::stoi(next());
    else if (a == "--rtsp")
      rtsp = true;
    else if (a == "--viewers") {
      ns.clear();
      std::stringstream ss(next());
      std::string t;
      while (std::getline(ss, t, ',')) ns.push_back(std::stoi(t));
    } else if (a == "--viewer-side") {  // internal: the child process
      const int port = std::stoi(next()), n = std::stoi(next());
      const double st = std::stod(next()), ms = std::stod(next());
      const bool r = i + 1 < argc && std::string(argv[i + 1]) == "rtsp";
      return runViewers(uint16_t(port), n, st, ms, r);
    }
  }
  // Ignores SIGPIPE, so a send to a viewer that has gone away does not kill the server.
  signal(SIGPIPE, SIG_IGN);
  std::printf("clip %s, %g s measured per run, %s viewers\n", clip.empty() ? "(simulator default)" : clip.c_str(),
              seconds, rtsp ? "RTSP/TCP (interleaved RTP)" : "framed");
  std::printf("%7s %12s %10s %24s %9s %9s %9s\n", "viewers", "cpu s/s", "peak MB", "frames/viewer min..max", "expected",
              "p50 ms", "p99 ms");
  // Each N gets a fresh simulator, worker, pool, stream and listeners, all torn down at the end of
  // the iteration.
  for (int n : ns) {
    std::vector<std::string> simArgs{"--channels", "1"};
    if (!clip.empty()) simArgs.insert(simArgs.end(), {"--video", clip});
    dztest::NvsSim sim;
    if (!sim.start(simArgs)) {
      std::fprintf(stderr, "simulator did not start\n%s", sim.err().c_str());
      return 1;
    }
    const int simPort = sim.port();

    // Server side.
    tIOCPworker worker(threads);
    worker.start();
    TIOClientMem pool(worker);
    pool.Start();
    std::shared_ptr<tLiveStream> stream;
    tLiveStreamOptions o;
    o.log = [](const std::string&) {};
    // Allocated on the heap so the upstream factory can reach the stream that is created after it.
    // It is filled just after make_shared and deleted only after the stream is reset; the data
    // callback keeps just a weak copy.
    std::weak_ptr<tLiveStream>* wsp = new std::weak_ptr<tLiveStream>;
    stream = std::make_shared<tLiveStream>(o, [&pool, simPort, wsp](uint64_t gen) -> std::shared_ptr<tLiveUpstream> {
      auto ws = *wsp;
      tGUID dev{};
      dev.D1 = 0x4E565300, dev.D3 = 0x4000, dev.D4[0] = 0x80, dev.D4[6] = 0xD0, dev.D4[7] = 1;
      return tPoolUpstream::open(
          pool, "127.0.0.1", simPort,
          [dev](tIOClientBase& io) {
            uint8_t b[tRemoteCtrl::kSize];
            // Once connected, the upstream posts one encoded live request for dev.
            wireEncode(makeLiveRequest(tGUID{}, dev, 0, 0), b);
            io.postsend(b, sizeof b);
          },
          [ws, gen](const uint8_t* d, int32_t off, int32_t len, tIOHandle) {
            if (auto s = ws.lock()) s->DealVedioData(gen, d, off, len);
          });
    });
    *wsp = stream;
    // Port 0 lets the system choose a free port; boundPort() passes it to the child.
    tIOCPSvr svr(worker, 0);
    svr.f_nPort = 0;
    svr.SetDealNatdata([&stream](const uint8_t* d, int32_t off, int32_t len, tIOHandle conn) {
      tRemoteCtrl c;
      // A request that fails to decode, or has any other type, is ignored.
      if (!wireDecode(d + off, size_t(len), c) || c.ftype != DVM_VedioOut) return;
      if (auto io = conn.lock()) stream->attach(std::make_shared<tIOViewerConn>(io), 0, nullptr);
    });
    svr.Start();
    // RTSP players: the RTSP-over-TCP listener; a PLAY attaches the control
    // connection as a viewer that gets interleaved RTP.
    struct tBenchRtsp : tIOAttachment {
      std::weak_ptr<TSvrIOClient> c;
      std::shared_ptr<tLiveStream> s;
      tRtpTcpSender sender;
      std::atomic<bool> playing{false};
      tRtpTcpSender* rtpTcpSender() override { return &sender; }
      void DealNatCmdData(const uint8_t*, int32_t, int32_t, tIOHandle) override {
        // Only the first command data attaches the connection as a viewer; any later command data
        // is ignored.
        if (playing.exchange(true)) return;
        if (auto io = c.lock()) s->attach(std::make_shared<tRtspViewerConn>(io), 0, nullptr);
      }
    };
    // Built every time but started only with --rtsp; it is stopped at teardown either way.
    tIOCPSvrTCP rsvr(worker);
    rsvr.frtspenable = 1;
    rsvr.f_nPortRtsp = 0;
    rsvr.setRtspFactory([&stream](const std::shared_ptr<TSvrIOClient>& c, int) {
      auto a = std::make_shared<tBenchRtsp>();
      a->c = c;
      a->s = stream;
      return a;
    });
    if (rtsp) rsvr.Start();

    dztest::Tool viewers;
    if (!viewers.start({self, "--viewer-side", std::to_string(rtsp ? rsvr.boundPortRtsp() : svr.boundPort()),
                        std::to_string(n), std::to_string(settle), std::to_string(seconds),
                        rtsp ? "rtsp" : "framed"})) {
      std::fprintf(stderr, "the viewer process did not start\n");
      return 1;
    }
    // Sleeps out the settle time, then samples CPU and the stream's incoming frame count across
    // the measuring window.
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const double c0 = cpuSeconds();
    const uint64_t f0 = stream->fframesIn;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double c1 = cpuSeconds();
    const uint64_t f1 = stream->fframesIn;
    // Waits up to 20 s for the child; its stdout is in res.out.
    const dztest::ToolRun res = viewers.finish(std::chrono::seconds(20));
    long mn = 0, mx = 0;
    double avg = 0, p50 = 0, p99 = 0, pmax = 0;
    // If the child printed nothing, every value stays 0.
    std::sscanf(res.out.c_str(), "%ld %ld %lf %lf %lf %lf", &mn, &mx, &avg, &p50, &p99, &pmax);
    // CPU per second of video: for example, 2.5 CPU seconds over 10 s prints 0.250. The "expected"
    // column is the number of frames that entered the stream during the window.
    std::printf("%7d %12.3f %10.1f %11ld..%-12ld %9llu %9.2f %9.2f\n", n, (c1 - c0) / seconds,
                double(peakRssKb()) / 1024.0, mn, mx, static_cast<unsigned long long>(f1 - f0), p50, p99);
    std::fflush(stdout);
    // Shuts down in order: the stream stops feeding viewers, then the listeners, pool, worker and
    // simulator stop, and the stream is released before its weak pointer is freed.
    stream->shutdown();
    rsvr.Stop();
    svr.Stop();
    pool.Stop();
    worker.stop();
    sim.stop();
    stream.reset();
    delete wsp;
  }
  return 0;
}
