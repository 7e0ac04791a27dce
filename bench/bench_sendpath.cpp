// What one frame costs to hand to many players, by way of sending, on this
// kernel: the kernel calls the live fan-out could use, side by side in one run.
//
// N loopback TCP connections (or UDP sockets) get a paced stream of frames
// laid out as the fan-out lays them out for interleaved RTSP: per RTP packet
// a 16-byte head ('$', channel, length, RTP header) and a slice of the
// frame's shared bytes. A reader thread drains the other ends. The sending
// thread's own CPU time (CLOCK_THREAD_CPUTIME_ID: the system call and the
// loopback delivery it runs) is measured per frame and player for:
//   sendmsg     one sendmsg per frame and player, two iovecs a packet (what
//               the server does)
//   contiguous  the frame's packets copied together once, one send a player
//               (what the floor relay does)
//   copy+send   each player's gather list copied into one buffer, one send
//   zerocopy    the same as sendmsg with MSG_ZEROCOPY for frames of 10 000 bytes and
//               more, completions read from the error queue
//   uring       one io_uring SENDMSG per frame and player, all players' sends
//               submitted with one io_uring_enter per frame (when built with
//               liburing)
//   uring-fixed the same with the sockets registered with the ring (no file
//               look-up per send)
//   udp         UDP players: one sendmsg per packet
//   sendmmsg    UDP players: one sendmmsg per frame and player
//
//   bench_sendpath [--players 1000] [--udp-players 200] [--seconds 8]
//                  [--fps 25] [--frame 11000] [--key 60000] [--gop 50]
//                  [--repeats 3]
//
// The ways take turns, REPEATS times; a table of the medians ends the run.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#if __has_include(<linux/errqueue.h>)
#include <linux/errqueue.h>
#endif
#ifdef DOZIVO_HAVE_URING
#include <liburing.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPayload = 1400;
#ifndef SO_ZEROCOPY
constexpr int SO_ZEROCOPY = 60;
#endif
#ifndef MSG_ZEROCOPY
constexpr int MSG_ZEROCOPY = 0x4000000;
#endif

double threadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct tOptions {
  int players = 1000;
  int udpPlayers = 200;
  double seconds = 8;
  int fps = 25;
  size_t frame = 11000;
  size_t key = 60000;
  int gop = 50;
  int repeats = 3;
};

// A frame laid out once: the shared bytes and one head per packet.
struct tLayout {
  std::vector<uint8_t> bytes;
  std::vector<std::array<uint8_t, 16>> heads;
  void build(size_t size) {
    bytes.assign(size, 0x55);
    heads.clear();
    for (size_t at = 0; at < size; at += kPayload) {
      const size_t n = std::min(kPayload, size - at);
      std::array<uint8_t, 16> h{};
      h[0] = '$';
      h[2] = uint8_t((n + 12) >> 8);
      h[3] = uint8_t(n + 12);
      h[4] = 0x80;
      h[5] = uint8_t(96 | (at + n == size ? 0x80 : 0));
      heads.push_back(h);
    }
  }
  // The gather list of a player: head (16 bytes on TCP, 12 on UDP) and slice.
  void iovecs(std::vector<iovec>& v, bool udp) {
    v.clear();
    for (size_t i = 0; i < heads.size(); ++i) {
      const size_t at = i * kPayload;
      v.push_back({heads[i].data() + (udp ? 4 : 0), udp ? 12u : 16u});
      v.push_back({bytes.data() + at, std::min(kPayload, bytes.size() - at)});
    }
  }
};

// Reader of the far ends: drains every socket until stopped.
struct tDrain {
  int ep = ::epoll_create1(0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bytes{0};
  std::thread t;
  void add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  void run() {
    t = std::thread([this] {
      std::vector<uint8_t> buf(256 * 1024);
      epoll_event evs[256];
      while (!stop) {
        const int k = ::epoll_wait(ep, evs, 256, 50);
        for (int i = 0; i < k; ++i)
          for (;;) {
            const ssize_t r = ::recv(evs[i].data.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (r <= 0) break;
            bytes += uint64_t(r);
          }
      }
    });
  }
  ~tDrain() {
    stop = true;
    if (t.joinable()) t.join();
    ::close(ep);
  }
};

struct tPair {
  int send = -1, recv = -1;
};

std::vector<tPair> tcpPairs(int n, tDrain& d) {
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 4096);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &al);
  std::vector<tPair> v;
  for (int i = 0; i < n; ++i) {
    tPair p;
    p.send = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(p.send, reinterpret_cast<sockaddr*>(&a), sizeof a);
    p.recv = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK);
    const int one = 1;
    ::setsockopt(p.send, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    d.add(p.recv);
    v.push_back(p);
  }
  ::close(l);
  return v;
}

std::vector<tPair> udpPairs(int n, tDrain& d) {
  std::vector<tPair> v;
  for (int i = 0; i < n; ++i) {
    tPair p;
    p.recv = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    const int big = 4 << 20;
    ::setsockopt(p.recv, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::bind(p.recv, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(p.recv, reinterpret_cast<sockaddr*>(&a), &al);
    p.send = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ::connect(p.send, reinterpret_cast<sockaddr*>(&a), sizeof a);
    d.add(p.recv);
    v.push_back(p);
  }
  return v;
}

void closeAll(std::vector<tPair>& v) {
  for (auto& p : v) {
    ::close(p.send);
    ::close(p.recv);
  }
}

struct tResult {
  double cpu = 0;  // sending thread's CPU seconds
  uint64_t frames = 0, sends = 0, shortWrites = 0, delivered = 0;
  double wall = 0;
};

// Paces frames at fps for the given time; send(layout, key) sends one frame
// to every player and returns the calls made and the short writes.
template <typename Send>
tResult paced(const tOptions& o, tDrain& d, Send&& send) {
  tLayout lay;
  tResult r;
  const auto period = std::chrono::microseconds(1000000 / o.fps);
  const int frames = int(o.seconds * o.fps);
  const uint64_t before = d.bytes;
  auto next = std::chrono::steady_clock::now();
  const auto t0 = next;
  double cpu = 0;
  for (int f = 0; f < frames; ++f) {
    lay.build(f % o.gop == 0 ? o.key : o.frame);
    const double c0 = threadCpu();
    send(lay, r);
    cpu += threadCpu() - c0;
    ++r.frames;
    next += period;
    std::this_thread::sleep_until(next);
  }
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.cpu = cpu;
  r.delivered = d.bytes - before;
  return r;
}

// Every run's cost per frame and player, by way, in the order first seen.
std::vector<std::pair<std::string, std::vector<double>>> gruns;

void report(const char* name, int players, const tResult& r, uint64_t expect) {
  auto it = std::find_if(gruns.begin(), gruns.end(), [&](const auto& e) { return e.first == name; });
  if (it == gruns.end()) it = gruns.insert(gruns.end(), {name, {}});
  it->second.push_back(r.cpu * 1e9 / double(r.frames) / players);
  std::printf("| %s | %d | %.1f %% | %.0f ns | %llu | %llu | %.1f %% |\n", name, players, 100 * r.cpu / r.wall,
              r.cpu * 1e9 / double(r.frames) / players, static_cast<unsigned long long>(r.sends),
              static_cast<unsigned long long>(r.shortWrites),
              expect ? 100.0 * double(r.delivered) / double(expect) : 0.0);
  std::fflush(stdout);
}

// The median of every way's runs: the runs take turns, so a moment when the
// machine was busier falls on one run of one way, not on a whole way.
void summary() {
  std::printf("\n| way | runs | median per frame and player | min | max |\n|---|---:|---:|---:|---:|\n");
  for (auto& [name, v] : gruns) {
    std::sort(v.begin(), v.end());
    std::printf("| %s | %zu | %.0f ns | %.0f ns | %.0f ns |\n", name.c_str(), v.size(), v[v.size() / 2], v.front(),
                v.back());
  }
}

uint64_t expectedBytes(const tOptions& o, int players, bool udp) {
  const int frames = int(o.seconds * o.fps);
  uint64_t total = 0;
  for (int f = 0; f < frames; ++f) {
    const size_t size = f % o.gop == 0 ? o.key : o.frame;
    const size_t packets = (size + kPayload - 1) / kPayload;
    total += size + packets * (udp ? 12 : 16);
  }
  return total * uint64_t(players);
}

// Sends a whole gather list with sendmsg (at most IOV_MAX entries a call).
size_t sendAll(int fd, std::vector<iovec>& iov, int flags, tResult& r) {
  size_t sent = 0;
  for (size_t at = 0; at < iov.size(); at += 1024) {
    msghdr m{};
    m.msg_iov = iov.data() + at;
    m.msg_iovlen = std::min<size_t>(1024, iov.size() - at);
    const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    ++r.sends;
    size_t want = 0;
    for (size_t i = 0; i < m.msg_iovlen; ++i) want += m.msg_iov[i].iov_len;
    if (n < 0 || size_t(n) < want) {
      ++r.shortWrites;
      break;
    }
    sent += size_t(n);
  }
  return sent;
}

// Completions of MSG_ZEROCOPY sends waiting in the error queue.
void reapZerocopy(int fd) {
  char control[128];
  for (;;) {
    msghdr m{};
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
  }
}

// The gather list's bytes copied into one buffer (grown, never shrunk).
size_t flatten(const std::vector<iovec>& iov, std::vector<uint8_t>& flat) {
  size_t at = 0;
  for (const auto& e : iov) {
    if (flat.size() < at + e.iov_len) flat.resize(at + e.iov_len);
    std::memcpy(flat.data() + at, e.iov_base, e.iov_len);
    at += e.iov_len;
  }
  return at;
}

void sendFlat(int fd, const uint8_t* p, size_t n, tResult& r) {
  const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  ++r.sends;
  if (k < ssize_t(n)) ++r.shortWrites;
}

// One way over fresh sockets: made, readied by prepare (false: the way is
// not available here), drained, paced, reported and closed.
constexpr auto kNoPrepare = [](std::vector<tPair>&) { return true; };
template <typename Prepare, typename Send>
void way(const char* name, const tOptions& o, bool udp, Prepare&& prepare, Send&& send) {
  tDrain d;
  const int players = udp ? o.udpPlayers : o.players;
  auto v = udp ? udpPairs(players, d) : tcpPairs(players, d);
  if (prepare(v)) {
    d.run();
    report(name, players, paced(o, d, [&](tLayout& lay, tResult& r) { send(v, lay, r); }),
           expectedBytes(o, players, udp));
  } else {
    std::printf("| %s | %d | not available here | | | | |\n", name, players);
  }
  closeAll(v);
}

}  // namespace

int main(int argc, char** argv) {
  tOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const double v = std::stod(argv[i + 1]);
    if (a == "--players") o.players = int(v);
    if (a == "--udp-players") o.udpPlayers = int(v);
    if (a == "--seconds") o.seconds = v;
    if (a == "--fps") o.fps = int(v);
    if (a == "--frame") o.frame = size_t(v);
    if (a == "--key") o.key = size_t(v);
    if (a == "--gop") o.gop = int(v);
    if (a == "--repeats") o.repeats = int(v);
  }
  std::printf("# %d TCP players, %d UDP players, %d fps, frames %zu bytes, key frames %zu every %d, %.0f s\n",
              o.players, o.udpPlayers, o.fps, o.frame, o.key, o.gop, o.seconds);
  std::printf("| way | players | sending thread CPU | per frame and player | calls | short writes | delivered |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  std::vector<iovec> iov;
  std::vector<uint8_t> flat;
  std::vector<mmsghdr> mm;

  for (int rep = 0; rep < o.repeats; ++rep) {
    way("sendmsg", o, false, kNoPrepare, [&](std::vector<tPair>& v, tLayout& lay, tResult& r) {
      lay.iovecs(iov, false);
      for (auto& p : v) sendAll(p.send, iov, 0, r);
    });
    // The floor's way: the frame's packets laid out together once, the same
    // bytes for every player.
    way("contiguous", o, false, kNoPrepare, [&](std::vector<tPair>& v, tLayout& lay, tResult& r) {
      lay.iovecs(iov, false);
      const size_t n = flatten(iov, flat);
      for (auto& p : v) sendFlat(p.send, flat.data(), n, r);
    });
    // Each player's gather list copied into one buffer (the heads differ from
    // player to player in the server; here the copy is made as often).
    way("copy+send", o, false, kNoPrepare, [&](std::vector<tPair>& v, tLayout& lay, tResult& r) {
      lay.iovecs(iov, false);
      for (auto& p : v) sendFlat(p.send, flat.data(), flatten(iov, flat), r);
    });
    way(
        "zerocopy", o, false,
        [](std::vector<tPair>& v) {
          const int one = 1;
          for (auto& p : v) ::setsockopt(p.send, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof one);
          return true;
        },
        [&](std::vector<tPair>& v, tLayout& lay, tResult& r) {
          lay.iovecs(iov, false);
          const int flags = lay.bytes.size() >= 10000 ? MSG_ZEROCOPY : 0;
          for (auto& p : v) {
            sendAll(p.send, iov, flags, r);
            if (flags) reapZerocopy(p.send);
          }
        });
#ifdef DOZIVO_HAVE_URING
    for (const bool fixed : {false, true}) {
      io_uring ring{};
      bool open = false;
      std::vector<msghdr> msgs;
      way(
          fixed ? "uring-fixed" : "uring", o, false,
          [&](std::vector<tPair>& v) {
            if (io_uring_queue_init(4096, &ring, 0) != 0) return false;
            open = true;
            std::vector<int> fds;
            for (auto& p : v) fds.push_back(p.send);
            if (fixed) io_uring_register_files(&ring, fds.data(), unsigned(fds.size()));
            msgs.resize(v.size());
            return true;
          },
          [&](std::vector<tPair>& v, tLayout& lay, tResult& r) {
            lay.iovecs(iov, false);
            size_t queued = 0;
            const auto drain = [&](size_t n) {
              io_uring_submit_and_wait(&ring, unsigned(n));
              ++r.sends;
              io_uring_cqe* cqe = nullptr;
              unsigned head = 0, seen = 0;
              io_uring_for_each_cqe(&ring, head, cqe) {
                if (cqe->res < 0) ++r.shortWrites;
                ++seen;
              }
              io_uring_cq_advance(&ring, seen);
            };
            for (size_t i = 0; i < v.size(); ++i) {
              msghdr& m = msgs[i];
              m = msghdr{};
              m.msg_iov = iov.data();
              m.msg_iovlen = std::min<size_t>(1024, iov.size());
              io_uring_sqe* sqe = io_uring_get_sqe(&ring);
              if (!sqe) {
                drain(queued);
                queued = 0;
                sqe = io_uring_get_sqe(&ring);
              }
              io_uring_prep_sendmsg(sqe, fixed ? int(i) : v[i].send, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
              if (fixed) sqe->flags |= IOSQE_FIXED_FILE;
              ++queued;
            }
            drain(queued);
          });
      if (open) io_uring_queue_exit(&ring);
    }
#else
    if (rep == 0) std::printf("| uring | %d | not built (no liburing) | | | | |\n", o.players);
#endif
    way("udp", o, true, kNoPrepare, [&](std::vector<tPair>& v, tLayout& lay, tResult& r) {
      lay.iovecs(iov, true);
      for (auto& p : v)
        for (size_t i = 0; i < iov.size(); i += 2) {
          msghdr m{};
          m.msg_iov = &iov[i];
          m.msg_iovlen = 2;
          if (::sendmsg(p.send, &m, MSG_DONTWAIT) < 0) ++r.shortWrites;
          ++r.sends;
        }
    });
    way("sendmmsg", o, true, kNoPrepare, [&](std::vector<tPair>& v, tLayout& lay, tResult& r) {
      lay.iovecs(iov, true);
      mm.assign(iov.size() / 2, mmsghdr{});
      for (size_t i = 0; i < mm.size(); ++i) {
        mm[i].msg_hdr.msg_iov = &iov[2 * i];
        mm[i].msg_hdr.msg_iovlen = 2;
      }
      for (auto& p : v) {
        const int n = ::sendmmsg(p.send, mm.data(), unsigned(mm.size()), MSG_DONTWAIT);
        ++r.sends;
        if (n < int(mm.size())) ++r.shortWrites;
      }
    });
  }
  summary();
  return 0;
}
