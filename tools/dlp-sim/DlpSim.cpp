#include "DlpSim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dlpsim {

namespace {

constexpr size_t kMaxCommand = 512;

// Integers after the command word: "<move, 1, 2>" -> {1, 2}.
std::vector<int> numbers(const std::string& cmd) {
  std::vector<int> out;
  const char* p = cmd.c_str();
  while (*p) {
    if ((*p >= '0' && *p <= '9') || (*p == '-' && p[1] >= '0' && p[1] <= '9')) {
      char* end = nullptr;
      out.push_back(static_cast<int>(std::strtol(p, &end, 10)));
      p = end;
    } else {
      ++p;
    }
  }
  return out;
}

std::string word(const std::string& cmd) {
  size_t b = cmd.find_first_not_of("< ");
  if (b == std::string::npos) return {};
  size_t e = cmd.find_first_of(", >\r\n", b);
  return cmd.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

}  // namespace

bool parseDialect(const std::string& s, tDialect& out) {
  if (s == "cz" || s == "0")
    out = tDialect::CZ;
  else if (s == "kh" || s == "1")
    out = tDialect::KH;
  else if (s == "vp" || s == "2")
    out = tDialect::VP;
  else if (s == "xiaoniao" || s == "3")
    out = tDialect::XiaoNiao;
  else
    return false;
  return true;
}

const char* dialectName(tDialect d) {
  switch (d) {
    case tDialect::CZ:
      return "cz";
    case tDialect::KH:
      return "kh";
    case tDialect::VP:
      return "vp";
    default:
      return "xiaoniao";
  }
}

std::string escape(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

tDlpSim::tDlpSim(tOptions o) : fo(std::move(o)) {
  fsplit = fo.split;
  for (int i = 0; i < 60; ++i) {
    const int col = i % 15, row = i / 15;
    fwins[i] = {i + 1, col * fo.pixX, row * fo.pixY, col * fo.pixX + fo.pixX, row * fo.pixY + fo.pixY};
  }
}

tDlpSim::~tDlpSim() {
  stop();
}

bool tDlpSim::start() {
  const bool udp = fo.dialect == tDialect::XiaoNiao;
  flisten = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (flisten < 0) return false;
  int one = 1;
  setsockopt(flisten, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(fo.port));
  if (::bind(flisten, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (!udp && ::listen(flisten, 8) != 0)) {
    ::close(flisten);
    flisten = -1;
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(flisten, reinterpret_cast<sockaddr*>(&a), &len);
  fport = ntohs(a.sin_port);
  if (::pipe2(fwake, O_CLOEXEC) != 0) return false;
  fthread = std::thread([this] { run(); });
  return true;
}

void tDlpSim::stop() {
  if (fthread.joinable()) {
    const char c = 0;
    (void)!::write(fwake[1], &c, 1);
    fthread.join();
  }
  for (int* fd : {&flisten, &fwake[0], &fwake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::string tDlpSim::transcript() const {
  std::lock_guard lk(flock);
  return ftranscript;
}

std::vector<std::string> tDlpSim::commands() const {
  std::lock_guard lk(flock);
  return fcommands;
}

int tDlpSim::windowInput(int win) const {
  std::lock_guard lk(flock);
  return win >= 0 && win < 60 ? fwins[win].input : -1;
}

void tDlpSim::record(const std::string& line) {
  std::lock_guard lk(flock);
  ftranscript += line + "\n";
  if (!fo.transcriptFile.empty()) std::ofstream(fo.transcriptFile, std::ios::app) << line << "\n";
}

std::vector<std::string> tDlpSim::cut(std::string& buf) const {
  std::vector<std::string> out;
  if (fo.dialect == tDialect::VP) {
    size_t e;
    while ((e = buf.find("\r\n")) != std::string::npos) {
      out.push_back(buf.substr(0, e + 2));
      buf.erase(0, e + 2);
    }
  } else {
    for (;;) {
      const size_t b = buf.find('<');
      if (b == std::string::npos) {
        buf.clear();
        break;
      }
      const size_t e = buf.find('>', b);
      if (e == std::string::npos) {
        buf.erase(0, b);
        break;
      }
      out.push_back(buf.substr(b, e - b + 1));
      buf.erase(0, e + 1);
    }
  }
  if (buf.size() > kMaxCommand) buf.clear();  // no terminator in sight: drop it
  return out;
}

std::string tDlpSim::answer(const std::string& cmd) {
  const std::string w = word(cmd);
  const std::vector<int> n = numbers(cmd);
  std::lock_guard lk(flock);
  fcommands.push_back(cmd);
  auto win = [&](int i) -> tWin* { return i >= 0 && i < 60 ? &fwins[i] : nullptr; };
  switch (fo.dialect) {
    case tDialect::CZ:
      if (w == "widf" && n.size() == 1 && win(n[0])) {
        const tWin& x = fwins[n[0]];
        char b[256];
        std::snprintf(b, sizeof b,
                      "<widf\r\nsource is  %d\r\nscreen is  %d\r\nhstart is  %d\r\nhend   is  %d\r\nvstart is  "
                      "%d\r\nvend   is  %d>",
                      x.input, n[0], x.left, x.right, x.top, x.bottom);
        return b;
      }
      if (w == "move" && n.size() == 10 && win(n[0])) fwins[n[0]] = {n[1], n[6], n[7], n[8] + 1, n[9] + 1};
      if (w == "icha" && n.size() >= 2 && win(n[0])) fwins[n[0]].input = n[1];
      return "OK\r\n";
    case tDialect::KH:
      if (w == "rwin") {
        std::ostringstream o;
        for (int i = 0; i < 60; ++i)
          o << "rwin," << i + 1 << "," << fwins[i].input << ",0,1," << fwins[i].left << "," << fwins[i].top << ","
            << fwins[i].right << "," << fwins[i].bottom << "@";
        o << "ok\r\n";
        return o.str();
      }
      if (w == "move" && n.size() == 5 && win(n[0] - 1)) {
        tWin& x = fwins[n[0] - 1];
        x.left = n[1], x.top = n[2], x.right = n[3] + 1, x.bottom = n[4] + 1;
      }
      if (w == "swit" && n.size() >= 2 && win(n[0])) fwins[n[0]].input = n[1];
      if (w == "call" && !n.empty()) fscene = n[0];
      if (w == "Torb") return "OK\r\n";  // the raise answers as in the CZ dialect
      return "ok\r\n";
    case tDialect::VP:
      if (w == "gwinsize" && n.size() == 7 && win(n[1])) fwins[n[1]] = {n[2] + 1, n[3], n[4], n[5] + 1, n[6] + 1};
      return "OK\r\n";
    default:
      if (w == "SWCH" && n.size() == 3 && win(n[0] - 1)) {
        fwins[n[0] - 1].input = n[2];
        return "ok";
      }
      if (w == "SIZE" && n.size() == 7 && win(n[0] - 1)) fwins[n[0] - 1] = {n[1], n[3], n[4], n[5] + 1, n[6] + 1};
      return "OK";
  }
}

void tDlpSim::reply(int fd, const std::string& bytes, const void* to, unsigned tolen) {
  auto put = [&](const std::string& piece) {
    if (to)
      ::sendto(fd, piece.data(), piece.size(), 0, static_cast<const sockaddr*>(to), tolen);
    else
      ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
  };
  if (!fsplit.load() || bytes.size() < 3) {
    put(bytes);
    return;
  }
  const size_t third = bytes.size() / 3;
  put(bytes.substr(0, third));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  put(bytes.substr(third, third));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  put(bytes.substr(2 * third));
}

void tDlpSim::run() {
  const bool udp = fo.dialect == tDialect::XiaoNiao;
  struct tConn {
    int fd;
    std::string buf;
  };
  std::vector<tConn> conns;
  sockaddr_in lastPeer{};
  for (;;) {
    std::vector<pollfd> p{{fwake[0], POLLIN, 0}, {flisten, POLLIN, 0}};
    for (auto& c : conns) p.push_back({c.fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), -1) < 0) continue;
    if (p[0].revents) break;
    auto handle = [&](int fd, std::string& buf, const sockaddr_in* peer) {
      for (const std::string& cmd : cut(buf)) {
        record(escape(cmd));
        const std::string out = answer(cmd);
        int m = fmute.load();
        if (m > 0 && fmute.compare_exchange_strong(m, m - 1)) continue;  // silent this time
        reply(fd, out, peer, peer ? sizeof *peer : 0);
      }
    };
    if (p[1].revents & POLLIN) {
      if (udp) {
        char b[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(flisten, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) {
          if (from.sin_port != lastPeer.sin_port || from.sin_addr.s_addr != lastPeer.sin_addr.s_addr)
            record("-- connect");
          lastPeer = from;
          std::string buf(b, static_cast<size_t>(n));
          handle(flisten, buf, &from);
        }
      } else {
        const int fd = ::accept4(flisten, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          record("-- connect");
          conns.push_back({fd, {}});
        }
      }
    }
    for (size_t i = 2; i < p.size(); ++i) {
      if (!p[i].revents) continue;
      tConn& c = conns[i - 2];
      char b[2048];
      const ssize_t n = ::recv(c.fd, b, sizeof b, 0);
      if (n <= 0) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      c.buf.append(b, static_cast<size_t>(n));
      handle(c.fd, c.buf, nullptr);
    }
    std::erase_if(conns, [](const tConn& c) { return c.fd < 0; });
  }
  for (auto& c : conns) ::close(c.fd);
}

}  // namespace dlpsim
