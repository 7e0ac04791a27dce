#include "sources/CamProbe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "medialib/Fmp4.h"
#include "medialib/VideoCodec.h"
#include "sources/RtspClientText.h"
#include "sources/RtspPull.h"
#include "sources/onvif/OnvifClient.h"
#include "sources/onvif/OnvifDiscovery.h"

namespace dozivo::sources {

namespace {

constexpr int kMinTestMs = 1000, kMaxTestMs = 60000;
constexpr size_t kMaxProbeInterfaces = 16;  // one thread each, for the wait

std::string codecName(media::tVideoCodec c) {
  return c == media::tVideoCodec::H265 ? "H.265" : "H.264";
}

// "H.264 1920×1080" from the unit's SPS, or the codec alone.
std::string describeUnit(const tPulledUnit& u) {
  std::string text = codecName(u.codec);
  const auto sets = media::findParamSets(u.data.data(), u.data.size());
  if (!sets || sets->codec != u.codec) return text;
  uint32_t w = 0, h = 0;
  if (u.codec == media::tVideoCodec::H265) {
    if (const auto info = media::parseHevcSps(sets->sps.data(), sets->sps.size())) w = info->width, h = info->height;
  } else if (const auto info = media::parseSps(sets->sps.data(), sets->sps.size())) {
    w = info->width, h = info->height;
  }
  if (w > 0 && h > 0) text += " " + std::to_string(w) + "×" + std::to_string(h);
  return text;
}

// A pull's failure in the words the operator reads (where: "host:port").
std::string operatorText(const std::string& why, const std::string& where, int timeoutSec) {
  auto starts = [&](std::string_view p) { return why.rfind(p, 0) == 0; };
  if (starts("refused: wrong user or password")) return "401: wrong user or password?";
  if (starts("refused: the camera asks for a user and password")) return "401: the camera asks for a user and password";
  if (starts("refused: no authentication scheme")) return "401: no authentication scheme we can answer";
  if (starts("connect: ")) {
    if (why.find("refused") != std::string::npos) return "connection refused (" + where + ")";
    if (why.find("timed out") != std::string::npos || why.find("unreachable") != std::string::npos)
      return "no answer from " + where;
    return "cannot connect to " + where + " (" + why.substr(9) + ")";
  }
  if (starts("no answer within")) return "no answer from " + where;
  if (starts("no media for")) return "no video in " + std::to_string(timeoutSec) + " s";
  if (starts("cannot resolve the host")) return "unknown host (" + where + ")";
  return why;
}

// What one pull saw, on the private io_context's thread only.
struct tTestState {
  std::optional<tPulledUnit> first;  // the first unit, kept until a key frame comes
  bool key = false;                  // first is a key frame: done
  bool playing = false;
  std::string failure;
};

tOnvifProbeOptions probeOptions(const std::string& iface, const std::string& to, int waitMs) {
  tOnvifProbeOptions o;
  o.iface = iface;
  o.to = to;
  o.wait = std::chrono::milliseconds(std::clamp(waitMs, 100, 30000));
  return o;
}

// The probes run at once, one thread each; answers merged by the device's
// service address (its first http XAddr; devices without one are of no use).
std::vector<ports::tOnvifFound> runProbes(const std::vector<tOnvifProbeOptions>& probes, std::string& error) {
  std::vector<std::vector<tOnvifDevice>> found(probes.size());
  std::vector<std::string> errors(probes.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(probes.size());
    for (size_t i = 0; i < probes.size(); ++i)
      threads.emplace_back([&, i] { found[i] = tOnvifDiscovery(probes[i]).run(errors[i]); });
  }
  std::vector<ports::tOnvifFound> out;
  size_t failed = 0;
  for (size_t i = 0; i < probes.size(); ++i) {
    if (!errors[i].empty()) ++failed;
    for (const tOnvifDevice& d : found[i]) {
      if (d.xaddrs.empty()) continue;
      const std::string& address = d.xaddrs.front();
      if (std::any_of(out.begin(), out.end(), [&](const auto& f) { return f.address == address; })) continue;
      if (out.size() >= kOnvifMaxDevices) break;
      ports::tOnvifFound f;
      f.address = address;
      f.name = d.name;
      f.hardware = d.hardware;
      f.location = d.location;
      f.from = d.from.substr(0, d.from.rfind(':'));
      out.push_back(std::move(f));
    }
  }
  error.clear();
  if (probes.empty())
    error = "ONVIF discovery: no IPv4 interface that can send multicast";
  else if (failed == probes.size())
    error = errors.front();
  return out;
}

}  // namespace

std::string withoutCredentials(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t host = scheme + 3;
  const size_t end = url.find_first_of("/?#", host);
  const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < host) return url;
  return url.substr(0, host) + url.substr(at + 1);
}

ports::tCamOutcome testCamera(const std::string& url, const std::string& user, const std::string& pass, int transport,
                              int timeoutMs) {
  ports::tCamOutcome r;
  const auto parsed = parseRtspUrl(url);
  if (!parsed) {
    r.text = "the URL is not rtsp://host[:port]/path";
    return r;
  }
  const std::string where = parsed->host + ":" + std::to_string(parsed->port);
  timeoutMs = std::clamp(timeoutMs, kMinTestMs, kMaxTestMs);
  const int timeoutSec = (timeoutMs + 999) / 1000;

  tRtspPullOptions opt;
  opt.url = url;
  opt.user = user;
  opt.pass = pass;
  opt.transport = transport == 1 ? tRtspTransport::Udp : transport == 2 ? tRtspTransport::Auto : tRtspTransport::Tcp;
  opt.responseTimeoutSec = timeoutSec;
  // Silence after PLAY ends the attempt just before the deadline, so it is
  // told apart from a camera that never answered.
  opt.mediaTimeoutSec = std::max(1, timeoutSec - 1);
  opt.udpWaitSec = std::max(1, timeoutSec / 2);

  boost::asio::io_context io;
  tTestState st;
  std::shared_ptr<tRtspPull> pull;
  // Both callbacks run on io's strand, on this thread, inside run_for.
  pull = tRtspPull::create(
      io, opt,
      [&st, &pull](tPulledUnit&& u) {
        if (st.key) return;
        st.key = u.key;
        if (u.key || !st.first) st.first = std::move(u);
        if (st.key) pull->stop();  // TEARDOWN, then the sockets closed
      },
      [&st, &pull](tPullState s, const std::string& why) {
        if (s == tPullState::Playing) st.playing = true;
        if (s != tPullState::Lost || st.first) return;
        st.failure = why;
        pull->stop();  // no retry: one attempt is the test
      },
      nullptr);
  pull->start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!st.key && st.failure.empty() && !io.stopped()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    io.run_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  // The stop (and its TEARDOWN) runs before the io_context goes away.
  pull->stop();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));

  if (st.first) {
    r.ok = true;
    r.text = describeUnit(*st.first);
  } else if (!st.failure.empty()) {
    r.text = operatorText(st.failure, where, timeoutSec);
  } else if (st.playing) {
    r.text = "no video in " + std::to_string(timeoutSec) + " s";
  } else {
    r.text = "no answer from " + where;
  }
  return r;
}

std::vector<ports::tOnvifFound> searchOnvif(const std::string& iface, int waitMs, std::string& error) {
  std::vector<tOnvifProbeOptions> probes;
  if (!iface.empty()) {
    probes.push_back(probeOptions(iface, "", waitMs));
    return runProbes(probes, error);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* a = list; a && probes.size() < kMaxProbeInterfaces; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_MULTICAST) || (a->ifa_flags & IFF_LOOPBACK)) continue;
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, ip, sizeof ip);
      if (std::none_of(probes.begin(), probes.end(), [&](const auto& p) { return p.iface == ip; }))
        probes.push_back(probeOptions(ip, "", waitMs));
    }
    freeifaddrs(list);
  }
  return runProbes(probes, error);
}

std::vector<ports::tOnvifFound> searchOnvifAt(const std::string& iface, const std::string& to, int waitMs,
                                              std::string& error) {
  return runProbes({probeOptions(iface, to, waitMs)}, error);
}

ports::tOnvifUris onvifStreams(const std::string& address, const std::string& user, const std::string& pass) {
  ports::tOnvifUris r;
  tOnvifClient client(address, user, pass);
  tOnvifStreams s;
  const std::string err = client.streams(s);
  if (!err.empty()) {
    r.text = err;
    return r;
  }
  r.ok = true;
  r.url = withoutCredentials(s.mainUri);
  r.subUrl = withoutCredentials(s.subUri);
  r.ptz = !client.ptzXaddr().empty();
  r.text = "main " + s.mainProfile;
  if (!s.subProfile.empty()) r.text += ", sub " + s.subProfile;
  r.text += r.ptz ? ", PTZ" : ", no PTZ";
  return r;
}

}  // namespace dozivo::sources
