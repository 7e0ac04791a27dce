/*
 * Serves a channel's live video to browser pages over a WebSocket as fragmented MP4.
 * parseLiveTarget checks the /live/ target and upper-cases it; tWebLive's takers turn an upgraded
 * connection into a tLiveSession paired with a tLiveViewer that the fan-out feeds. On the
 * distribution thread the viewer packages each frame and queues text, init segment and fragment
 * messages in a byte-bounded deque under its mutex; the first message into an empty queue posts
 * one write through the shared gate to the io thread, where the session writes messages one at a
 * time. Release, gate closure and socket end all lead to the viewer's gone(), which clears the
 * queue and runs the fan-out's release handler once.
 */
#include "web/WebLive.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "core/AppBase.h"
#include "core/VDHelpers.h"
#include "medialib/Fmp4.h"
#include "medialib/MediaFrame.h"
#include "web/WebReplay.h"

namespace dozivo::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using dozivo::media::tFmp4Fragment;
using dozivo::media::tFmp4Packager;

namespace {

constexpr size_t kPageMessageMax = 1024;  // the page sends nothing we use
constexpr size_t kFrameSlack = 1024;      // fragment head and init beside the frame

// True for an empty view; here it is only given a 32-character slice.
bool hexDigits(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Reads the double stored just after the frame-type byte; memcpy avoids any alignment requirement.
// Callers first check the frame with SplitMediaFrame.
double frameTimeOf(const uint8_t* frame) {
  double t;
  std::memcpy(&t, frame + dozivo::media::kMediaFrameTypeOffset + 1, sizeof t);
  return t;
}

int64_t epochMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Accepts "/live/<vdid>" with no query, an empty query, "sub=0" or "sub=1"; only "sub=1" sets
// stream 1, the others leave stream at its default, and any other query is refused.
std::optional<tLiveTarget> parseLiveTarget(std::string_view target) {
  constexpr std::string_view kPrefix = "/live/";
  if (target.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  const size_t q = target.find('?');
  const std::string_view vdid = target.substr(0, q);
  tLiveTarget t;
  if (q != std::string_view::npos) {
    const std::string_view query = target.substr(q + 1);
    if (query == "sub=1")
      t.stream = 1;
    else if (!query.empty() && query != "sub=0")
      return std::nullopt;
  }
  // A VDID is 38 characters: 32 hex digits followed by 6 decimal digits.
  if (vdid.size() != 38 || !hexDigits(vdid.substr(0, 32))) return std::nullopt;
  for (char c : vdid.substr(32))
    if (c < '0' || c > '9') return std::nullopt;
  // One spelling per channel, so HLS viewers of "…d001…" and "…D001…" share one producer.
  t.vdid = std::string(vdid);
  for (char& c : t.vdid) c = char(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

// Whether posts may still reach the io thread.
struct tWebLive::tGate {
  // post and close share this mutex, so once close returns no later post reaches the io context;
  // post then returns false and the caller must act without the io thread.
  std::mutex mu;
  asio::io_context* io = nullptr;
  bool post(std::function<void()> fn) {
    std::lock_guard g(mu);
    if (!io) return false;
    asio::post(*io, std::move(fn));
    return true;
  }
  void close() {
    std::lock_guard g(mu);
    io = nullptr;
  }
};

namespace {

// One message waiting for the socket: owned bytes and, for a fragment, the
// shared frame its pieces point into.
struct tOut {
  bool text = false;
  // owned holds the bytes of text and init messages, or a fragment's head; frame keeps the shared
  // frame alive while pieces point into it through src.
  std::shared_ptr<const std::vector<uint8_t>> owned;
  tSharedBytes frame;
  std::vector<tFmp4Fragment::tPiece> pieces;
  const uint8_t* src = nullptr;
  size_t bytes = 0;  // what it counts against the queue bound
};

class tLiveSession;

class tLiveViewer : public tWebViewer {
 public:
  tLiveViewer(std::shared_ptr<tWebLive::tGate> gate, std::shared_ptr<tWebLiveCounters> counters, size_t bound,
              uint32_t id, std::string who)
      : fgate(std::move(gate)), fcounters(std::move(counters)), fbound(bound), fid(id), fwho(std::move(who)) {}

  tKind viewerKind() const override { return tKind::Web; }
  bool active() const override { return !fclosed.load(); }
  std::atomic<int32_t>& sendWait() override { return fwait; }
  uint32_t value() const override { return fid; }
  // Bytes wait (queued or being written) and none went out since: the
  // socket has not taken a message for that long.
  int64_t sendStalledMs() override {
    std::lock_guard g(fmu);
    return fqbytes == 0 ? 0 : steadyMs() - fprogressMs;
  }

  // Distribution thread.
  bool sendFrame(const tSharedBytes& frame) override {
    if (fclosed || !frame) return false;
    dozivo::media::tMediaView v;
    if (!dozivo::media::SplitMediaFrame(frame->data(), frame->size(), v)) return true;
    {
      std::lock_guard g(fmu);
      // The bound counts queued bytes, the frame and kFrameSlack: with fbound 1,000,000 and
      // 990,000 queued, a 9,000-byte frame gives 1,000,024 and is refused.
      if (fqbytes + frame->size() + kFrameSlack > fbound) {
        ++fcounters->refused;
        return false;
      }
    }
    const bool key = v.frameType == dozivo::media::kFrameI;
    const double own = frameTimeOf(frame->data());
    bool mark = false;
    // fclock maps the frame's own time to the decode time and may ask for a time message; the
    // request is kept in fmarkPending until a fragment is actually produced.
    const double when = fclock ? fclock(own, mark) : own;
    fmarkPending = fmarkPending || mark;
    tFmp4Fragment frag;
    switch (fpack.push(v.media, v.mediaLen, key, when, frag)) {
      case tFmp4Packager::tResult::Skipped:
        return true;  // not yet (no key frame with parameter sets): skipped, not refused
      case tFmp4Packager::tResult::Bad:
        // bad is incremented after the test, so the 1st, 1001st, 2001st... bad frame is logged.
        if (fcounters->bad++ % 1000 == 0)
          logWarn("live: " + fwho + ": a frame that is not H.264 or H.265 Annex-B was skipped (" +
                  std::to_string(fcounters->bad.load()) + " so far)");
        return true;
      case tFmp4Packager::tResult::Fragment:
        break;
    }
    std::vector<tOut> outs;
    // A new init version (new parameter sets) sends an init text and then the init segment ahead
    // of the fragment; the FIFO queue keeps that order on the socket.
    if (fpack.initVersion() != fsentInit) {
      fsentInit = fpack.initVersion();
      // Media time 0 as wall-clock milliseconds: the frame clock's distance
      // from now, taken off now (no time zone involved).
      const double ageMs = (nowDateTime() - fpack.originTime()) * 86400000.0;
      const std::string j = "{\"type\":\"init\",\"codec\":\"" + fpack.codec() +
                            "\",\"origin\":" + std::to_string(epochMsNow() - int64_t(ageMs)) +
                            ",\"dts\":" + std::to_string(fpack.nextDecodeTime() - fpack.lastDuration()) + "}";
      outs.push_back(ownedOut(true, std::vector<uint8_t>(j.begin(), j.end())));
      outs.push_back(ownedOut(false, fpack.init()));
    }
    if (fmarkPending) {
      fmarkPending = false;
      const std::string j =
          "{\"type\":\"time\",\"dts\":" + std::to_string(fpack.nextDecodeTime() - fpack.lastDuration()) +
          ",\"at\":" + std::to_string(replayPageMs(own)) + "}";
      outs.push_back(ownedOut(true, std::vector<uint8_t>(j.begin(), j.end())));
    }
    tOut f;
    f.owned = std::make_shared<const std::vector<uint8_t>>(std::move(frag.head));
    f.frame = frame;
    f.pieces = std::move(frag.pieces);
    f.src = frag.src;
    // Only the frame's size counts against the bound, not the fragment head.
    f.bytes = frame->size();
    outs.push_back(std::move(f));
    bool wake = false;
    {
      std::lock_guard g(fmu);
      // Stall time counts from the moment the queue stops being empty, not from when an earlier
      // message went out.
      if (fqbytes == 0) fprogressMs = steadyMs();  // from now on bytes wait
      for (auto& o : outs) {
        fqbytes += o.bytes;
        fq.push_back(std::move(o));
      }
      // At most one write is posted at a time; pop clears the flag on finding the queue empty, so
      // the next enqueue posts again.
      if (!fwakePosted) wake = fwakePosted = true;
    }
    if (wake) postWrite();
    return true;
  }

  // Text bypasses the byte bound that frames are checked against, but still adds to fqbytes.
  void sendText(const std::string& text) override {
    if (fclosed) return;
    bool wake = false;
    {
      std::lock_guard g(fmu);
      tOut o = ownedOut(true, std::vector<uint8_t>(text.begin(), text.end()));
      if (fqbytes == 0) fprogressMs = steadyMs();
      fqbytes += o.bytes;
      fq.push_back(std::move(o));
      if (!fwakePosted) wake = fwakePosted = true;
    }
    if (wake) postWrite();
  }
  // Before the feed starts: the decode clock of the frames.
  void setClock(std::function<double(double, bool&)> c) { fclock = std::move(c); }

  // Only the release handler is kept; the first function is ignored.
  void hook(std::function<void(const uint8_t*, size_t)>, std::function<void()> onRelease) override {
    std::lock_guard g(fmu);
    fonRelease = std::move(onRelease);
  }

  // Any thread: the socket closes; its end runs the release handler.
  void release() override {
    // Set first so later sendFrame and sendText calls drop their input. If the gate is already
    // closed the io thread cannot close the socket, so gone runs here and the release handler
    // still runs.
    fclosed = true;
    std::weak_ptr<tLiveSession> s = fsession;
    if (!fgate->post([s] { closeSession(s); })) gone();
  }

  // io thread: the next message, or none (the next frame posts a write).
  std::optional<tOut> pop() {
    std::lock_guard g(fmu);
    if (fq.empty()) {
      fwakePosted = false;
      return std::nullopt;
    }
    tOut o = std::move(fq.front());
    fq.pop_front();
    return o;
  }
  void written(size_t bytes) {
    std::lock_guard g(fmu);
    fprogressMs = steadyMs();
    // min keeps the count from wrapping when gone zeroed it while a write was in flight.
    fqbytes -= std::min(fqbytes, bytes);
  }
  // The socket ended (any thread, once effective): nothing more is queued,
  // the fan-out lets go of this viewer.
  void gone() {
    fclosed = true;
    std::function<void()> f;
    {
      std::lock_guard g(fmu);
      fq.clear();
      fqbytes = 0;
      // The handler is moved out under the lock and called outside it, so it runs at most once and
      // never while fmu is held.
      f = std::move(fonRelease);
      fonRelease = nullptr;
    }
    if (f) f();
  }

  std::weak_ptr<tLiveSession> fsession;
  const std::string& who() const { return fwho; }

 private:
  static tOut ownedOut(bool text, std::vector<uint8_t> b) {
    tOut o;
    o.text = text;
    o.bytes = b.size();
    o.owned = std::make_shared<const std::vector<uint8_t>>(std::move(b));
    // One piece covering the whole owned buffer.
    o.pieces.push_back({true, 0, o.bytes});
    return o;
  }
  void postWrite();
  static void closeSession(const std::weak_ptr<tLiveSession>& s);

  std::shared_ptr<tWebLive::tGate> fgate;
  std::shared_ptr<tWebLiveCounters> fcounters;
  const size_t fbound;
  const uint32_t fid;
  const std::string fwho;
  std::atomic<bool> fclosed{false};
  std::atomic<int32_t> fwait{0};
  // Distribution thread only.
  tFmp4Packager fpack;
  uint32_t fsentInit = 0;
  std::function<double(double, bool&)> fclock;
  bool fmarkPending = false;
  // fmu: the queue, its bytes, the wake flag and the release handler.
  std::mutex fmu;
  std::deque<tOut> fq;
  size_t fqbytes = 0;
  int64_t fprogressMs = 0;  // a message last went out, or bytes began to wait
  static int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool fwakePosted = false;
  std::function<void()> fonRelease;
};

// The socket: io thread only.
class tLiveSession : public std::enable_shared_from_this<tLiveSession> {
 public:
  tLiveSession(beast::tcp_stream&& s, std::shared_ptr<void> place, std::shared_ptr<tLiveViewer> viewer,
               std::shared_ptr<tWebLiveCounters> counters)
      : fws(std::move(s)), fplace(std::move(place)), fviewer(std::move(viewer)), fcounters(std::move(counters)) {}
  // The io context may end with the socket still open (shut-down): the
  // fan-out still lets go of the viewer.
  ~tLiveSession() { gone(); }

  // Pings keep a quiet page alive; page messages over kPageMessageMax end the read with an error;
  // auto_fragment(false) sends each message as one WebSocket frame.
  void run(const tRequest& req, tWebFeed feed) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = std::chrono::seconds(30);  // pings keep a quiet page alive
    t.keep_alive_pings = true;
    fws.set_option(t);
    fws.read_message_max(kPageMessageMax);
    fws.auto_fragment(false);
    fws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "dozivo"); }));
    // The read loop starts before the viewer is attached. If start fails the socket closes with
    // policy_error and the feed's refusal text, and fclosing stops any write.
    fws.async_accept(req, [self = shared_from_this(), feed = std::move(feed)](beast::error_code ec) mutable {
      if (ec) return self->gone();
      self->fopen = true;
      ++self->fcounters->sockets;
      self->fcounted = true;
      self->fonText = std::move(feed.onText);
      self->read();
      if (!feed.start || !feed.start(self->fviewer)) {
        logWarn(feed.failLog);
        self->fclosing = true;
        self->fws.async_close(websocket::close_reason(websocket::close_code::policy_error, feed.refusal),
                              [self](beast::error_code) {});
        return;
      }
      logInfo(feed.logText);
    });
  }

  // One async_write at a time. fcur is a member so the owned bytes and the frame behind the buffer
  // sequence stay alive until the write completes.
  void write() {
    if (!fopen || fwriting || fclosing) return;
    auto m = fviewer->pop();
    if (!m) return;
    fwriting = true;
    fcur = std::move(*m);
    fbufs.clear();
    for (const auto& p : fcur.pieces)
      fbufs.emplace_back(p.owned ? fcur.owned->data() + p.off : fcur.src + p.off, p.len);
    fws.text(fcur.text);
    fws.async_write(fbufs, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->fwriting = false;
      self->fviewer->written(self->fcur.bytes);
      // Only binary messages carrying a frame count as fragments; init segments do not.
      if (!self->fcur.text && self->fcur.frame) ++self->fcounters->fragments;
      self->fcur = {};
      if (ec) return self->gone();
      self->write();
    });
  }

  // The fan-out released this viewer (stall rule, shut-down): the
  // connection is cut; its pending operations end with an error.
  void closeNow() {
    // Errors from shutdown are ignored; the pending read and write then complete with errors and
    // call gone, which returns at once since fgone is set.
    fclosing = true;
    beast::error_code ec;
    beast::get_lowest_layer(fws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(fws).close();
    gone();
  }

 private:
  void read() {
    // Text messages go to fonText; binary ones are read and dropped. The buffer is cleared before
    // the next read.
    fws.async_read(fbuf, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->gone();
      if (self->fonText && self->fws.got_text()) {
        const auto d = self->fbuf.data();
        self->fonText(std::string_view(static_cast<const char*>(d.data()), d.size()));
      }
      self->fbuf.clear();
      self->read();
    });
  }
  // Runs once per session; the socket count drops only if it was raised, and fended runs only for
  // a socket that completed its handshake.
  void gone() {
    if (fgone) return;
    fgone = true;
    if (fcounted) --fcounters->sockets;
    fviewer->gone();
    if (fopen && fended) fended();
  }

 public:
  // Any thread: a socket that had opened has ended (posts through the gate).
  std::function<void()> fended;

 private:
  websocket::stream<beast::tcp_stream> fws;
  // Held for the session's life and not otherwise used here.
  std::shared_ptr<void> fplace;
  std::shared_ptr<tLiveViewer> fviewer;
  std::shared_ptr<tWebLiveCounters> fcounters;
  beast::flat_buffer fbuf;
  std::function<void(std::string_view)> fonText;
  tOut fcur;
  std::vector<asio::const_buffer> fbufs;
  bool fopen = false, fwriting = false, fclosing = false, fgone = false, fcounted = false;
};

// The weak_ptr makes a write that arrives after the session is destroyed do nothing.
void tLiveViewer::postWrite() {
  std::weak_ptr<tLiveSession> s = fsession;
  fgate->post([s] {
    if (auto p = s.lock()) p->write();
  });
}

void tLiveViewer::closeSession(const std::weak_ptr<tLiveSession>& s) {
  if (auto p = s.lock()) p->closeNow();
}

std::atomic<uint32_t> gNextViewerId{1};

}  // namespace

tWebLive::tWebLive(asio::io_context& io, tAttachLive attach, size_t queueBytes)
    : fio(io),
      fattach(std::move(attach)),
      fqueueBytes(queueBytes),
      fgate(std::make_shared<tGate>()),
      fcounters(std::make_shared<tWebLiveCounters>()) {
  fgate->io = &fio;
}

tWebLive::~tWebLive() {
  stop();
}

// After this, release closes nothing through the io thread; it calls gone directly.
void tWebLive::stop() {
  fgate->close();
}

tTakeUpgrade tWebLive::taker(const tLiveTarget& target, std::string who, std::string owner) {
  tWebFeed feed;
  feed.refusal = "no such channel";
  feed.liveVdid = target.vdid;
  feed.failLog = "live: " + who + ": no channel " + target.vdid;
  feed.logText = "live: " + who + " watches " + (target.logName.empty() ? target.vdid : target.logName) +
                 (target.stream ? " sub" : " main");
  // Start fails when no attach function was given or attach refuses the channel.
  feed.start = [attach = fattach, vdid = target.vdid, stream = target.stream](const std::shared_ptr<tWebViewer>& v) {
    return attach && attach(vdid, stream, v);
  };
  return feedTaker(std::move(feed), std::move(who), std::move(owner));
}

tTakeUpgrade tWebLive::feedTaker(tWebFeed feed, std::string who, std::string owner) {
  // The returned function uses this object's members, so it must only be called while this
  // tWebLive exists.
  return [this, feed = std::move(feed), who = std::move(who), owner = std::move(owner)](
             beast::tcp_stream&& s, const tRequest& req, std::shared_ptr<void> place) mutable {
    // Ids above 2^31 never collide with connection values in log lines.
    const uint32_t id = 0x80000000u | gNextViewerId++;
    auto viewer = std::make_shared<tLiveViewer>(fgate, fcounters, fqueueBytes, id, who);
    if (feed.clock) viewer->setClock(std::move(feed.clock));
    auto session = std::make_shared<tLiveSession>(std::move(s), std::move(place), viewer, fcounters);
    // fended is set only for feeds that name a live channel; it reports (owner, vdid) through the
    // gate, so nothing is reported once the gate is closed.
    if (fended && !feed.liveVdid.empty())
      session->fended = [gate = fgate, f = fended, owner, vdid = feed.liveVdid] {
        gate->post([f, owner, vdid] { f(owner, vdid); });
      };
    viewer->fsession = session;
    auto& mine = fowners[owner];
    // Expired entries of the owner are dropped each time the owner gets a new viewer.
    std::erase_if(mine, [](const auto& w) { return w.expired(); });
    mine.push_back(viewer);
    session->run(req, std::move(feed));
  };
}

size_t tWebLive::endOwner(const std::string& owner) {
  auto it = fowners.find(owner);
  if (it == fowners.end()) return 0;
  // The list is moved out and the entry erased before releasing, so a second call for the same
  // owner returns 0. Only viewers still active are released and counted.
  const auto mine = std::move(it->second);
  fowners.erase(it);
  size_t n = 0;
  for (const auto& w : mine)
    if (auto v = w.lock(); v && v->active()) {
      v->release();
      ++n;
    }
  return n;
}

}  // namespace dozivo::web
