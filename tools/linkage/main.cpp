// dozivo-linkage: the linkage control protocol from a control room's side.
//
//   dozivo-linkage [--host H] [--port P] [--split N] [--timeout S] MESSAGE|-
//       sends one message (the argument, or stdin for "-") and prints the
//       answer document; --split N sends the first N bytes, pauses, then the
//       rest (the server reassembles).
//   dozivo-linkage listen PORT [--host H] [--count N]
//       a notification server: prints every notice it receives, one per
//       connection, each followed by an empty line.
//
// Exit status: 0 answered (or N notices printed), 1 no answer, 2 usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Printed to stderr by usage() and to stdout by help().
const char* const kUsage =
    "usage: dozivo-linkage [--host H] [--port P] [--split N] [--timeout S] MESSAGE|-\n"
    "       dozivo-linkage listen PORT [--host H] [--count N]\n"
    "MESSAGE is the XML text, e.g.\n"
    "  '<Control><Variable>SwitchMonitor</Variable><CCTV>34020000001310000001</CCTV>"
    "<Monitor>0</Monitor></Control>'\n";

// Exit status 2 serves for usage errors and also for a bad host or port.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// --help: what each option does, on stdout.
int help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "\nSends one message of the linkage control protocol to a server and prints its\n"
      "answer, or listens for the state notices a server sends.\n\n"
      "  --host H     server address (default 127.0.0.1)\n"
      "  --port P     server port (default 6000)\n"
      "  --split N    send the message in pieces of N bytes\n"
      "  --timeout S  seconds to wait for the answer (default 15)\n"
      "  --count N    listen: stop after N notices\n"
      "  -            read MESSAGE from standard input\n\n"
      "Exit status: 0 answered (or N notices printed), 1 no answer, 2 usage.\n",
      stdout);
  return 0;
}

// Takes only a dotted IPv4 literal: "localhost" fails. The port is truncated into sin_port before
// the range check, but the result is false for anything outside 1..65535, e.g. 0 from a
// non-numeric --port.
bool address(const std::string& host, int port, sockaddr_in& a) {
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  return port > 0 && port < 65536 && ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1;
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; any
// error, including EINTR, or a zero return gives false.
bool sendAll(int fd, const char* p, size_t n) {
  while (n) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Reads until the peer closes or the deadline passes; true on a close.
bool readToEnd(int fd, std::string& out, int timeoutMs) {
  // The deadline is fixed once, so the whole read, however many pieces arrive, is bounded by
  // timeoutMs.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll time-out or error goes back to the deadline check above, which ends the loop.
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The peer closing is the end of the answer: nothing else marks where it ends.
    if (n == 0) return true;
    // A receive error after some data (e.g. a reset right after the answer) counts as a complete
    // answer; before any data it counts as a failure.
    if (n < 0) return !out.empty();
    out.append(buf, size_t(n));
    // Above 16 MiB reading stops, keeping what was read, as if the deadline had passed.
    if (out.size() > (16u << 20)) return false;
  }
}

// One connection per message: sends it, whole or in two parts, reads until the peer closes or the
// timeout passes, and prints whatever arrived.
int request(const std::string& host, int port, std::string msg, long split, int timeoutS) {
  sockaddr_in a{};
  if (!address(host, port, a)) return usage();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "dozivo-linkage: cannot connect to %s:%d: %s\n", host.c_str(), port, std::strerror(errno));
    return 1;
  }
  bool ok = true;
  // Splits only when the cut falls inside the message: 0, a negative value or one at least the
  // length sends it whole. Example: 100 bytes with --split 40 send 40, wait 300 ms, then send 60,
  // so the server is likely to receive them in separate reads.
  if (split > 0 && size_t(split) < msg.size()) {
    ok = sendAll(fd, msg.data(), size_t(split));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ok = ok && sendAll(fd, msg.data() + split, msg.size() - size_t(split));
  } else {
    ok = sendAll(fd, msg.data(), msg.size());
  }
  std::string answer;
  // Nothing is read when a send failed.
  const bool closed = ok && readToEnd(fd, answer, timeoutS * 1000);
  ::close(fd);
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  if (!answer.empty()) std::fputc('\n', stdout);
  // The status depends only on whether bytes came: an answer cut off by the timeout still exits 0,
  // and "(closed)" marks a peer that closed without sending anything.
  if (answer.empty()) {
    std::fprintf(stderr, "dozivo-linkage: no answer%s\n", closed ? " (closed)" : "");
    return 1;
  }
  return 0;
}

// Serves one connection at a time and reads each to its close, giving up after 5 s. Only non-empty
// notices are printed; a count of 0 or less means forever.
int listen(const std::string& host, int port, long count) {
  sockaddr_in a{};
  if (!address(host, port, a)) return usage();
  // SO_REUSEADDR lets a new run bind the port at once while connections of the previous run are
  // still in TIME_WAIT.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
    std::fprintf(stderr, "dozivo-linkage: cannot listen on %s:%d: %s\n", host.c_str(), port, std::strerror(errno));
    return 1;
  }
  std::printf("listening %s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  // n counts printed notices only, so empty connections do not use up --count.
  for (long n = 0; count <= 0 || n < count;) {
    const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string notice;
    // The result is ignored: a notice cut off by the 5 s limit is printed as far as it was read.
    readToEnd(c, notice, 5000);
    ::close(c);
    if (notice.empty()) continue;
    // %s stops at the first NUL byte of a notice.
    std::printf("%s\n\n", notice.c_str());
    std::fflush(stdout);
    ++n;
  }
  ::close(s);
  return 0;
}

}  // namespace

// Options may come anywhere; every other word goes to rest, which selects the mode.
int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 6000;
  long split = 0, count = 0;
  int timeout = 15;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the following word. With none left it returns null, so the option itself lands in
    // rest and the word count then gives a usage error.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--host" && (v = next()))
      host = v;
    else if (a == "--port" && (v = next()))
      port = std::atoi(v);
    else if (a == "--split" && (v = next()))
      split = std::atol(v);
    else if (a == "--timeout" && (v = next()))
      timeout = std::atoi(v);
    else if (a == "--count" && (v = next()))
      count = std::atol(v);
    else if (a == "-h" || a == "--help")
      return help();
    else
      rest.push_back(a);
  }
  // "listen PORT" takes its port from the second word; --port is ignored in this mode.
  if (rest.size() == 2 && rest[0] == "listen") return listen(host, std::atoi(rest[1].c_str()), count);
  if (rest.size() != 1) return usage();
  std::string msg = rest[0];
  // "-" reads stdin to its end, unchanged, including any trailing newline.
  if (msg == "-") msg.assign(std::istreambuf_iterator<char>(std::cin), {});
  // A timeout below 1 s is raised to 1, since 0 would set a deadline that has already passed.
  return request(host, port, std::move(msg), split, timeout < 1 ? 1 : timeout);
}
