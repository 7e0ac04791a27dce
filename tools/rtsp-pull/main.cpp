// dozivo-rtsp-pull: pulls one camera over RTSP as the server would and
// writes the access units as an Annex-B file. Log lines go to stderr; the
// last stdout line sums up what came.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "sources/RtspPull.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: dozivo-rtsp-pull URL [--transport tcp|udp|auto] [--seconds N] [--units N]\n"
               "                        [--out FILE.h264|FILE.h265] [--user U --pass-stdin]\n"
               "Pulls the camera's video and writes its access units (Annex-B) to FILE.\n"
               "Stops after N seconds (default 10) or N access units, whichever comes first.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using dozivo::sources::tRtspTransport;
  dozivo::sources::tRtspPullOptions opt;
  std::string out;
  int seconds = 10;
  long maxUnits = 0;
  bool passStdin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--transport") {
      const char* v = value();
      if (!v) return usage();
      const std::string t = v;
      if (t == "tcp")
        opt.transport = tRtspTransport::Tcp;
      else if (t == "udp")
        opt.transport = tRtspTransport::Udp;
      else if (t == "auto")
        opt.transport = tRtspTransport::Auto;
      else
        return usage();
    } else if (a == "--seconds" || a == "--units") {
      const char* v = value();
      if (!v) return usage();
      char* end = nullptr;
      const long n = std::strtol(v, &end, 10);
      if (*end != 0 || n <= 0 || n > 86400 * 365L) return usage();
      if (a == "--seconds")
        seconds = int(n);
      else
        maxUnits = n;
    } else if (a == "--out") {
      const char* v = value();
      if (!v) return usage();
      out = v;
    } else if (a == "--user") {
      const char* v = value();
      if (!v) return usage();
      opt.user = v;
    } else if (a == "--pass-stdin") {
      passStdin = true;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (opt.url.empty() && a.rfind("rtsp://", 0) == 0) {
      opt.url = a;
    } else {
      return usage();
    }
  }
  if (opt.url.empty()) return usage();
  if (passStdin) {
    if (!std::getline(std::cin, opt.pass)) opt.pass.clear();
    if (!opt.pass.empty() && opt.pass.back() == '\r') opt.pass.pop_back();
  }
  FILE* f = nullptr;
  if (!out.empty()) {
    f = std::fopen(out.c_str(), "wb");
    if (!f) {
      std::fprintf(stderr, "dozivo-rtsp-pull: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
      return 1;
    }
  }

  boost::asio::io_context io;
  long units = 0, keys = 0;
  unsigned long long bytes = 0;
  const char* codec = "";
  bool writeFailed = false;
  std::shared_ptr<dozivo::sources::tRtspPull> pull;
  pull = dozivo::sources::tRtspPull::create(
      io, opt,
      [&](tPulledUnit&& u) {
        ++units;
        keys += u.key ? 1 : 0;
        bytes += u.data.size();
        codec = u.codec == dozivo::media::tVideoCodec::H265 ? "H.265" : "H.264";
        if (f && std::fwrite(u.data.data(), 1, u.data.size(), f) != u.data.size()) writeFailed = true;
        if ((maxUnits > 0 && units >= maxUnits) || writeFailed) io.stop();
      },
      [](tPullState, const std::string&) {},
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  boost::asio::steady_timer limit(io, std::chrono::seconds(seconds));
  limit.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) io.stop();
  });
  boost::asio::signal_set sigs(io, SIGINT, SIGTERM);
  sigs.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) io.stop();
  });
  pull->start();
  io.run();
  // A polite TEARDOWN before leaving.
  io.restart();
  pull->stop();
  io.run_for(std::chrono::milliseconds(500));
  if (f && std::fclose(f) != 0) writeFailed = true;
  if (writeFailed) {
    std::fprintf(stderr, "dozivo-rtsp-pull: writing %s failed\n", out.c_str());
    return 1;
  }
  std::printf("%ld access units (%ld key), %llu bytes %s, %llu connect attempts\n", units, keys, bytes, codec,
              static_cast<unsigned long long>(pull->counters().attempts.load()));
  return units > 0 ? 0 : 1;
}
