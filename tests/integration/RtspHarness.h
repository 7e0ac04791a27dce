// The real dozivo with a real dozivo-nvs-sim and real RTSP players (ffmpeg,
// ffprobe) or a small raw RTSP client, all on loopback with free ports.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/ClientDb.h"
#include "core/VDHelpers.h"
#include "support/Proc.h"
#include "support/SimHarness.h"

namespace rtsptest {
using namespace dztest;
using namespace std::chrono_literals;

inline const char* kSimGuid = "4E565300000040008000000000000000";
inline const char* kDev0 = "4E56530000004000800000000000D001";  // device 0 of the simulator
inline const char* kSip0 = "34020000001310000001";              // SIP id of channel 0 of device 0
inline const char* kSip1 = "34020000001310000002";              // SIP id of channel 1

inline std::string vdid(int ch) {
  char b[8];
  std::snprintf(b, sizeof b, "%06d", ch);
  return std::string(kDev0) + b;
}

inline int freeTcpPort() { return freePort(); }

// A UDP socket bound on loopback (port 0: any).
inline int udpBind(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(uint16_t(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
inline int udpPortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A base for the server's local RTP ports whose 2 x slots ports are free now.
inline int freeUdpBase(int slots) {
  std::mt19937 rng(std::random_device{}());
  for (int tries = 0; tries < 200; ++tries) {
    int base = 20000 + 2 * int(rng() % 18000);
    std::vector<int> fds;
    bool ok = true;
    for (int i = 0; i < 2 * slots && ok; ++i) {
      int fd = udpBind(base + i);
      if (fd < 0) ok = false;
      else fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    if (ok) return base;
  }
  return 45000;
}

// A simulator in its own folder.
struct Sim {
  TempDir d{"dzrsim"};
  Process p;
  int port = 0;
  bool start(std::vector<std::string> args) {
    std::vector<std::string> argv{binPath("dozivo-nvs-sim"), "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!p.start(argv, d.file("out.txt"), d.file("err.txt"))) return false;
    if (!waitUntil([&] { return d.read("out.txt").find("listening") != std::string::npos; }, 20s)) return false;
    std::smatch m;
    const std::string out = d.read("out.txt");
    if (!std::regex_search(out, m, std::regex(R"(listening 127\.0\.0\.1:(\d+))"))) return false;
    port = std::stoi(m[1]);
    return true;
  }
  std::string err() const { return d.read("err.txt"); }
  ~Sim() {
    p.kill(SIGTERM);
    p.wait(10s);
  }
};

struct Server {
  TempDir d{"dzrtsp"};
  Process p;
  int port = freeTcpPort();
  int rtspPort = freeTcpPort();
  int slots;
  int udpBase;
  Server(int simPort, int nslots = 16, const std::string& extraIni = "") : slots(nslots), udpBase(freeUdpBase(nslots)) {
    d.write("Dozivo.ini", "[Dozivo]\nname=RtspTest\nLocalip=127.0.0.1\nListenPort=\nWaitSeconds=60\n"
                          "ConnectRetrySeconds=1\nRtspTcpPort=" +
                              std::to_string(rtspPort) + "\nRtspUdpPortBase=" + std::to_string(udpBase) +
                              "\nRtspTcpSlots=" + std::to_string(slots) + "\n" + extraIni);
    tClientDb db(d.file("DozivoDb.dat"), "127.0.0.1");
    tclientinfo ci;
    if (db.getsystem(ci)) {
      ci.fserverport = uint16_t(port);
      ci.frtspenable = 0;  // RtspTcpAlways opens the listener anyway
      db.UPdatesystem(ci);
    }
    tNatLogin r{};
    setFieldText(r.sip, "127.0.0.1");
    setFieldText(r.suser, "admin");
    setFieldText(r.spass, "admin");
    setFieldText(r.DevName, "sim");
    r.port = uint32_t(simPort);
    selfStringToGUID(kSimGuid, r.guid);
    db.addDev(r);
    // SIP ids of channels 0 and 1: the file names the channels, the table
    // maps the ids back to VDIDs.
    d.write("VDIDTOSIPID.txt", std::string(kSip0) + "," + vdid(0) + "\r\n" + kSip1 + "," + vdid(1) + "\r\n");
    db.setVdtosipIDinfo(vdid(0), "cam0", kSip0);
    db.setVdtosipIDinfo(vdid(1), "cam1", kSip1);
  }
  bool start() { return p.start({binPath("dozivo"), "--dir", d.p.string()}, d.file("out.txt"), d.file("err.txt")); }
  std::string log() const { return d.read("DozivoLog.txt"); }
  bool waitLog(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    return waitUntil([&] { return log().find(text) != std::string::npos; }, limit);
  }
  bool ready() const { return waitLog("RTSP server listening on port " + std::to_string(rtspPort)); }
  std::string url(const std::string& id) const {
    return "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/" + id;
  }
  ~Server() {
    p.kill(SIGTERM);
    p.wait(30s);
  }
};

struct Running {
  Sim sim;
  std::optional<Server> srv;
  explicit Running(int slots = 16, const std::string& ini = "") {
    EXPECT_TRUE(sim.start({"--devices", "1", "--channels", "4"}));
    srv.emplace(sim.port, slots, ini);
  }
  bool start() { return srv->start() && srv->ready(); }
};

// A finished tool run.
struct ToolRun {
  int rc = -1;
  std::string out, err;
};

// A real player or prober running in the background.
struct Tool {
  TempDir d{"dztool"};
  Process p;
  bool start(const std::vector<std::string>& argv) { return p.start(argv, d.file("out.txt"), d.file("err.txt")); }
  ToolRun finish(std::chrono::milliseconds limit) {
    ToolRun r;
    r.rc = p.wait(limit);
    if (r.rc == -1) p.kill(SIGKILL);
    r.out = d.read("out.txt");
    r.err = d.read("err.txt");
    return r;
  }
};

// ffmpeg decoding the stream for `seconds` into nothing; errors only.
inline std::vector<std::string> ffmpegDecode(const std::string& url, const std::string& transport, int seconds) {
  return {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats", "-rtsp_transport", transport,
          "-i", url, "-t", std::to_string(seconds), "-f", "null", "-"};
}

// The frame count of ffmpeg's last progress line; -1 when none.
inline int framesOf(const std::string& err) {
  int n = -1;
  std::regex re(R"(frame=\s*(\d+))");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator(); ++it)
    n = std::stoi((*it)[1]);
  return n;
}

// What ffmpeg printed besides its progress lines (errors at this level).
inline std::string problemsOf(const std::string& err) {
  std::string out, line;
  for (char c : err + "\n") {
    if (c == '\r' || c == '\n') {
      if (!line.empty() && line.rfind("frame=", 0) != 0) out += line + "\n";
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

// A minimal RTSP client on a blocking socket with time-outs.
struct RawRtsp {
  int fd = -1;
  int cseq = 0;
  ~RawRtsp() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool connect(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool send(const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // One reply (head and body); skips interleaved frames. "" on time-out or close.
  std::string reply(int ms = 5000) {
    std::string buf;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      // Drop interleaved frames at the front.
      while (buf.size() >= 4 && buf[0] == '$') {
        size_t n = (uint8_t(buf[2]) << 8) | uint8_t(buf[3]);
        if (buf.size() < 4 + n) break;
        buf.erase(0, 4 + n);
      }
      if (!buf.empty() && buf[0] != '$') {
        size_t h = buf.find("\r\n\r\n");
        if (h != std::string::npos) {
          size_t body = 0;
          std::smatch m;
          std::string head = buf.substr(0, h);
          if (std::regex_search(head, m, std::regex(R"(Content-Length:\s*(\d+))", std::regex::icase)))
            body = std::stoul(m[1]);
          if (buf.size() >= h + 4 + body) return buf.substr(0, h + 4 + body);
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char tmp[4096];
      ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
      if (k <= 0) return "";
      buf.append(tmp, size_t(k));
    }
    return "";
  }
  std::string request(const std::string& method, const std::string& url, const std::string& headers = "") {
    if (!send(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + headers + "\r\n"))
      return "";
    return reply();
  }
  // True once the server has closed the connection (data before is skipped).
  bool closedByPeer(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char tmp[65536];
      ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
      if (k <= 0) return true;
    }
    return false;
  }
};

inline std::string sessionOf(const std::string& reply) {
  std::smatch m;
  if (std::regex_search(reply, m, std::regex(R"(Session:\s*(\d+))"))) return m[1];
  return "";
}

// Datagrams that arrive on fd within ms (stops after max).
inline std::vector<std::string> recvDatagrams(int fd, int ms, size_t max = 100000) {
  std::vector<std::string> out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < max && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char tmp[65536];
    ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
    if (k > 0) out.emplace_back(tmp, size_t(k));
  }
  return out;
}

}  // namespace rtsptest
