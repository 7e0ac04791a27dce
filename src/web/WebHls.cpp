#include "web/WebHls.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "core/AppBase.h"
#include "medialib/Fmp4.h"
#include "medialib/MediaFrame.h"

namespace dozivo::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using dozivo::media::kFmp4Timescale;
using dozivo::media::tFmp4Fragment;
using dozivo::media::tFmp4Packager;
using tClock = std::chrono::steady_clock;

std::optional<tHlsTarget> parseHlsTarget(std::string_view target) {
  constexpr std::string_view kPrefix = "/hls/";
  if (target.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  const size_t slash = target.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto live = parseLiveTarget("/live/" + std::string(target.substr(0, slash)));
  if (!live || live->stream != 0) return std::nullopt;
  tHlsTarget t{live->vdid, std::string(target.substr(slash + 1))};
  if (t.file == "index.m3u8" || t.file == "init.mp4") return t;
  // seg<N>.m4s, N at most 9 digits
  const std::string_view f = t.file;
  if (f.size() < 8 || f.size() > 16 || f.substr(0, 3) != "seg" || f.substr(f.size() - 4) != ".m4s") return std::nullopt;
  for (char c : f.substr(3, f.size() - 7))
    if (c < '0' || c > '9') return std::nullopt;
  return t;
}

// One channel's segments. The producer is the channel's viewer.
class tHlsProducer : public tLiveViewerConn {
 public:
  struct tSegment {
    uint64_t seq;
    double seconds;
    std::shared_ptr<const std::string> bytes;
  };

  explicit tHlsProducer(uint32_t id) : fid(id) { touch(); }
  tKind viewerKind() const override { return tKind::Web; }
  bool active() const override { return !fclosed.load(); }
  std::atomic<int32_t>& sendWait() override { return fwait; }
  uint32_t value() const override { return fid; }
  void hook(std::function<void(const uint8_t*, size_t)>, std::function<void()> onRelease) override {
    std::lock_guard g(fmu);
    fonRelease = std::move(onRelease);
  }
  // Any thread, once effective: the fan-out lets go of it.
  void release() override {
    fclosed = true;
    std::function<void()> f;
    {
      std::lock_guard g(fmu);
      f = std::move(fonRelease);
      fonRelease = nullptr;
    }
    if (f) f();
  }

  // Distribution thread: the frame goes into the open segment; a key frame
  // after kHlsTargetSeconds closes it first. Never refuses: what is kept is
  // bounded by the window.
  bool sendFrame(const tSharedBytes& frame) override {
    if (fclosed || !frame) return false;
    dozivo::media::tMediaView v;
    if (!dozivo::media::SplitMediaFrame(frame->data(), frame->size(), v)) return true;
    const bool key = v.frameType == dozivo::media::kFrameI;
    double t;
    std::memcpy(&t, frame->data() + dozivo::media::kMediaFrameTypeOffset + 1, sizeof t);
    tFmp4Fragment frag;
    if (fpack.push(v.media, v.mediaLen, key, t, frag) != tFmp4Packager::tResult::Fragment) return true;
    const uint64_t dts = fpack.nextDecodeTime() - fpack.lastDuration();
    if (fpack.initVersion() != finitVersion) {
      finitVersion = fpack.initVersion();
      std::lock_guard g(fmu);
      finit = std::make_shared<const std::string>(fpack.init().begin(), fpack.init().end());
    }
    if (key && !fcur.empty() && double(dts - fcurStart) >= kHlsTargetSeconds * kFmp4Timescale) {
      std::lock_guard g(fmu);
      fsegs.push_back(
          {fnextSeq++, double(dts - fcurStart) / kFmp4Timescale, std::make_shared<const std::string>(std::move(fcur))});
      while (fsegs.size() > kHlsWindow) fsegs.pop_front();
      fcur.clear();
    }
    if (fcur.empty()) {
      if (!key) return true;  // a segment starts at a key frame
      fcurStart = dts;
    }
    std::vector<uint8_t> bytes;
    frag.appendTo(bytes);
    if (fcur.size() + bytes.size() > kHlsMaxSegment) {
      fcur.clear();  // a group too long for one segment: wait for the next key frame
      return true;
    }
    fcur.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }

  // io thread.
  void touch() {
    flast = std::chrono::duration_cast<std::chrono::milliseconds>(tClock::now().time_since_epoch()).count();
  }
  bool idle() const {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(tClock::now().time_since_epoch()).count();
    return now - flast.load() > std::chrono::duration_cast<std::chrono::milliseconds>(kHlsIdle).count();
  }
  size_t segments() {
    std::lock_guard g(fmu);
    return fsegs.size();
  }
  std::shared_ptr<const std::string> init() {
    std::lock_guard g(fmu);
    return finit;
  }
  std::shared_ptr<const std::string> segment(uint64_t seq) {
    std::lock_guard g(fmu);
    for (const auto& s : fsegs)
      if (s.seq == seq) return s.bytes;
    return nullptr;
  }
  // io thread: the browser sessions that asked for this stream.
  std::set<std::string> fowners;

  std::string playlist() {
    std::lock_guard g(fmu);
    double longest = kHlsTargetSeconds;
    for (const auto& s : fsegs) longest = std::max(longest, s.seconds);
    std::string p = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:" +
                    std::to_string(int(std::ceil(longest))) +
                    "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(fsegs.empty() ? 0 : fsegs.front().seq) +
                    "\n#EXT-X-MAP:URI=\"init.mp4\"\n";
    char line[64];
    for (const auto& s : fsegs) {
      std::snprintf(line, sizeof line, "#EXTINF:%.3f,\nseg%llu.m4s\n", s.seconds,
                    static_cast<unsigned long long>(s.seq));
      p += line;
    }
    return p;
  }

 private:
  const uint32_t fid;
  std::atomic<bool> fclosed{false};
  std::atomic<int32_t> fwait{0};
  std::atomic<int64_t> flast{0};
  // Distribution thread only.
  tFmp4Packager fpack;
  uint32_t finitVersion = 0;
  std::string fcur;
  uint64_t fcurStart = 0;
  uint64_t fnextSeq = 1;
  // fmu: what the io thread reads, and the release handler.
  std::mutex fmu;
  std::shared_ptr<const std::string> finit;
  std::deque<tSegment> fsegs;
  std::function<void()> fonRelease;
};

namespace {
std::atomic<uint32_t> gNextHlsId{1};
}

tWebHls::tWebHls(asio::io_context& io, tAttachLive attach) : fio(io), fattach(std::move(attach)) {}

tWebHls::~tWebHls() {
  stop();
}

void tWebHls::stop() {
  for (auto& [k, p] : fproducers) p->release();
  fproducers.clear();
}

void tWebHls::sweep() {
  for (auto it = fproducers.begin(); it != fproducers.end();) {
    if (it->second->active() && !it->second->idle()) {
      ++it;
      continue;
    }
    logInfo("hls: " + it->first + " released (nobody watches)");
    it->second->release();
    it = fproducers.erase(it);
  }
}

size_t tWebHls::endOwner(const std::string& owner) {
  size_t n = 0;
  for (auto it = fproducers.begin(); it != fproducers.end();) {
    auto& owners = it->second->fowners;
    if (!owners.erase(owner) || !owners.empty()) {
      ++it;
      continue;
    }
    logInfo("hls: " + it->first + " released (the sessions that watched it ended or lost the live right)");
    it->second->release();
    it = fproducers.erase(it);
    ++n;
  }
  return n;
}

void tWebHls::handle(const tHlsTarget& t, unsigned version, tRespond respond, const std::string& owner) {
  sweep();
  auto reply = [&](http::status st, std::string body, std::string_view type = "text/plain; charset=utf-8") {
    respond(makeResponse(st, version, std::move(body), type));
  };
  auto it = fproducers.find(t.vdid);
  std::shared_ptr<tHlsProducer> p = it == fproducers.end() ? nullptr : it->second;
  if (!p) {
    if (t.file != "index.m3u8") return reply(http::status::not_found, "not found\n");
    if (fproducers.size() >= kHlsMaxStreams) return reply(http::status::service_unavailable, "too many streams\n");
    p = std::make_shared<tHlsProducer>(0xC0000000u | gNextHlsId++);
    if (!fattach || !fattach(t.vdid, 0, p)) return reply(http::status::not_found, "no such channel\n");
    fproducers[t.vdid] = p;
    logInfo("hls: " + (fchannelName ? fchannelName(t.vdid) : t.vdid) + " started");
  }
  p->touch();
  p->fowners.insert(owner);
  if (t.file == "index.m3u8") {
    if (p->segments() >= 2) return reply(http::status::ok, p->playlist(), "application/vnd.apple.mpegurl");
    return waitPlaylist(p, version, std::move(respond), 0);
  }
  if (t.file == "init.mp4") {
    auto b = p->init();
    if (!b) return reply(http::status::not_found, "not yet\n");
    return reply(http::status::ok, *b, "video/mp4");
  }
  const uint64_t seq = std::stoull(t.file.substr(3, t.file.size() - 7));
  auto b = p->segment(seq);
  if (!b) return reply(http::status::not_found, "not found\n");
  reply(http::status::ok, *b, "video/iso.segment");
}

// The first playlist of a producer waits (up to 10 s) for two segments.
void tWebHls::waitPlaylist(const std::shared_ptr<tHlsProducer>& p, unsigned version, tRespond respond, int tries) {
  if (p->segments() >= 2)
    return respond(makeResponse(http::status::ok, version, p->playlist(), "application/vnd.apple.mpegurl"));
  if (tries >= 100 || !p->active())
    return respond(makeResponse(http::status::service_unavailable, version, "no video yet\n"));
  auto timer = std::make_shared<asio::steady_timer>(fio, std::chrono::milliseconds(100));
  timer->async_wait(
      [this, timer, p, version, respond = std::move(respond), tries](boost::system::error_code ec) mutable {
        if (ec) return;
        p->touch();
        waitPlaylist(p, version, std::move(respond), tries + 1);
      });
}

namespace {

void hlsRoute(tWebHost& host, tWebCall& call) {
  auto t = parseHlsTarget(call.path);
  tWebHls* hls = host.hls();
  if (!t || !hls)
    return call.respond(makeResponse(boost::beast::http::status::not_found, call.req.version(), "not found\n"));
  hls->handle(*t, call.req.version(), std::move(call.respond), call.sessionId);
}

const tWebRoute kRoutes[] = {
    {boost::beast::http::verb::get, "/hls/", true, false, 1, 10, hlsRoute,
     [](std::string_view path) { return parseHlsTarget(path).has_value(); }, true},
};

}  // namespace

std::span<const tWebRoute> hlsRoutes() {
  return kRoutes;
}

}  // namespace dozivo::web
