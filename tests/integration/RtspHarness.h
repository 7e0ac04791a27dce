// The real dozivo with a real dozivo-nvs-sim and real RTSP players (ffmpeg,
// ffprobe) or a small raw RTSP client, all on loopback with free ports.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/DozivoServer.h"
#include "support/Net.h"
#include "support/NvsSim.h"

namespace rtsptest {
using namespace dztest;
using namespace std::chrono_literals;

inline const char* kSip0 = "34020000001310000001";  // SIP id of channel 0 of device 0
inline const char* kSip1 = "34020000001310000002";  // SIP id of channel 1

inline std::string vdid(int ch) {
  return simVdid(ch);
}

// The server with RTSP on free ports, one simulated NVS, and SIP ids for
// channels 0 and 1 (the file names the channels, the table maps the ids
// back to VDIDs).
struct Server : DozivoServer {
  int port;
  int rtspPort = freePort();
  int slots;
  int udpBase;
  Server(int simPort, int nslots = 16, const std::string& extraIni = "")
      : DozivoServer("RtspTest"), slots(nslots), udpBase(freeUdpBase(nslots)) {
    set("RtspTcpPort", rtspPort);
    set("RtspUdpPortBase", udpBase);
    set("RtspTcpSlots", slots);
    addIni(extraIni);
    port = listenForClients();
    addNvs(simPort);
    mapSipId(vdid(0), "cam0", kSip0);
    mapSipId(vdid(1), "cam1", kSip1);
  }
  bool ready() const { return waitLog("RTSP server listening on port " + std::to_string(rtspPort)); }
  std::string url(const std::string& id) const { return "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/" + id; }
};

struct Running {
  NvsSim sim;
  std::optional<Server> srv;
  explicit Running(int slots = 16, const std::string& ini = "", const std::vector<std::string>& simMore = {}) {
    std::vector<std::string> args = {"--devices", "1", "--channels", "4"};
    args.insert(args.end(), simMore.begin(), simMore.end());
    EXPECT_TRUE(sim.start(args));
    srv.emplace(sim.port(), slots, ini);
  }
  bool start() { return srv->start() && srv->ready(); }
};

// ffmpeg decoding the stream for `seconds` into nothing; errors only.
inline std::vector<std::string> ffmpegDecode(const std::string& url, const std::string& transport, int seconds) {
  return {"/usr/bin/ffmpeg",
          "-hide_banner",
          "-nostdin",
          "-loglevel",
          "error",
          "-stats",
          "-rtsp_transport",
          transport,
          "-i",
          url,
          "-t",
          std::to_string(seconds),
          "-f",
          "null",
          "-"};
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
    fd = tcpConnect(port);
    return fd >= 0;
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

}  // namespace rtsptest
