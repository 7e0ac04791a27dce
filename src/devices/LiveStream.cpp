#include "devices/LiveStream.h"

#include <algorithm>
#include <chrono>

#include "core/AppBase.h"
#include "core/VDDefs.h"

namespace {
constexpr size_t kFrameHead = 12;
constexpr size_t kFrameOverhead = 33;  // head, type, time, tail
constexpr size_t kMediaOffset = 21;
constexpr size_t kTypeOffset = 12;
}  // namespace

namespace {
// The stream whose distribution lock this thread holds (null: none), so a
// detach that runs inside a distribution does not take the lock again.
thread_local const tLiveStream* tDistHeld = nullptr;
struct tDistMark {
  explicit tDistMark(const tLiveStream* s) : prev(tDistHeld) { tDistHeld = s; }
  ~tDistMark() { tDistHeld = prev; }
  tDistMark(const tDistMark&) = delete;
  tDistMark& operator=(const tDistMark&) = delete;
  const tLiveStream* prev;
};
}  // namespace

bool liveMediaTooShort(const uint8_t* m, size_t n) {
  if (n >= 3 && m[0] == 0 && m[1] == 0 && m[2] == 1) return n < 4;
  // A four-byte start code, or media without one (its first 4 bytes are
  // taken for one): at least one byte must follow.
  return n < 5;
}

void tGopCache::add(const tSharedBytes& frame, bool key) {
  if (flimit == 0) return;
  if (key) clear();
  if (fframes.empty() && !key) return;  // no key frame to start from
  if (fbytes + frame->size() > flimit) {
    clear();  // too long a group: wait for the next key frame
    return;
  }
  fframes.push_back(frame);
  fbytes += frame->size();
}

void tGopCache::clear() {
  fframes.clear();
  fbytes = 0;
}

tLiveStream::tLiveStream(tLiveStreamOptions opt, tOpen open)
    : fopt(std::move(opt)), fopen(std::move(open)), fgop(fopt.gopCacheBytes) {
  fVdPewInfo.channeltype = fopt.channeltype;
  fsnap = std::make_shared<const tSnapshot>();
}

tLiveStream::~tLiveStream() = default;

void tLiveStream::log(const std::string& s, tLogLevel level) const {
  if (fopt.log)
    fopt.log(s);
  else
    AddLogText(s, false, level);
}

std::string tLiveStream::streamName() const {
  const char* kind = isMain() ? "main" : "sub";
  return fopt.name ? fopt.name() + " " + kind : std::string(kind);
}

int64_t tLiveStream::nowMs() const {
  if (fopt.nowMs) return fopt.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The stall rule. A refused send means the viewer's queue is full; a viewer
// that reads again gets a send through within a few frames, so only one that
// stopped reading stays refused for the whole limit.
tLiveSendCounters& liveSendCounters() {
  static tLiveSendCounters c;
  return c;
}

tLiveSendTally::~tLiveSendTally() {
  if (sent == 0 && refused == 0) return;
  tLiveSendCounters& c = liveSendCounters();
  c.framesSent.fetch_add(sent, std::memory_order_relaxed);
  c.bytesSent.fetch_add(bytes, std::memory_order_relaxed);
  c.refused.fetch_add(refused, std::memory_order_relaxed);
}

tHistogram& liveStartHistogram(tLiveViewerConn::tKind kind) {
  static std::array<tHistogram, tLiveViewerConn::kKinds> h = [] {
    const auto b = tHistogram::latencyBounds();
    return std::array<tHistogram, tLiveViewerConn::kKinds>{tHistogram(b), tHistogram(b), tHistogram(b), tHistogram(b),
                                                           tHistogram(b)};
  }();
  return h[std::min(size_t(kind), h.size() - 1)];
}

void tLiveStream::noteSend(tLiveBinding& b, bool sent, size_t bytes, tLiveSendTally& tally) {
  if (sent) {
    ++tally.sent;
    tally.bytes += bytes;
    // One relaxed load per send; the exchange only for a viewer's first frame.
    if (!b.ffirstSent.load(std::memory_order_relaxed) && !b.ffirstSent.exchange(true))
      liveStartHistogram(b.ioclientUp->viewerKind()).observe(std::chrono::steady_clock::now() - b.fattached);
  } else {
    ++tally.refused;
  }
  // Written only when the run starts or ends: the usual send touches nothing.
  const bool inRun = b.frefusedSince.load(std::memory_order_relaxed) >= 0;
  if (sent && inRun)
    b.frefusedSince = -1;
  else if (!sent && !inRun)
    b.frefusedSince = nowMs();
}

bool tLiveStream::checkStalled(tLiveBinding& b, int64_t now) {
  if (fopt.stallMs <= 0) return false;
  const int64_t since = b.frefusedSince.load();
  if (since >= 0 && now - since >= fopt.stallMs) {
    releaseStalled(b, "its sends were refused for " + std::to_string(fopt.stallMs / 1000) + " s");
    return true;
  }
  // A full queue can take minutes to fill at a low bit rate: the connection
  // itself tells whether the peer still takes bytes (asked once a second).
  if (now < b.fnextStallPoll.load(std::memory_order_relaxed)) return false;
  b.fnextStallPoll.store(now + 1000, std::memory_order_relaxed);
  const int64_t stuck = b.ioclientUp->sendStalledMs();
  if (stuck < fopt.stallMs) return false;
  releaseStalled(b, "its connection accepted nothing for " + std::to_string(stuck / 1000) + " s");
  return true;
}

void tLiveStream::releaseStalled(tLiveBinding& b, const std::string& why) {
  if (b.fstallReleased.exchange(true)) return;
  ++fstalledReleased;
  log("live viewer " + std::to_string(b.ioclientUp->value()) + " released: " + why + " (it stopped reading), " +
          streamName(),
      tLogLevel::Warn);
  // Its release handler detaches it; the upstream stops with the last viewer.
  b.ioclientUp->release();
}

void tLiveStream::setDevPort(int32_t port) {
  std::lock_guard g(flock);
  fVdPewInfo.devPort = port;
}
int32_t tLiveStream::devPort() const {
  std::lock_guard g(flock);
  return fVdPewInfo.devPort;
}
bool tLiveStream::running() const {
  std::lock_guard g(flock);
  return fpreview;
}
double tLiveStream::lastRealdatatime() const {
  std::lock_guard g(flock);
  return flastRealdatatime;
}
size_t tLiveStream::recordCount() const {
  std::lock_guard g(flock);
  return fclientinfols.size();
}
size_t tLiveStream::viewerCount() const {
  std::lock_guard g(flock);
  return size_t(std::count_if(fclientinfols.begin(), fclientinfols.end(), [](auto& r) { return r->inuse.load(); }));
}
std::array<size_t, tLiveViewerConn::kKinds> tLiveStream::viewersByKind() const {
  std::array<size_t, tLiveViewerConn::kKinds> n{};
  std::lock_guard g(flock);
  for (auto& r : fclientinfols) {
    if (!r->inuse.load()) continue;
    if (auto b = r->binding()) ++n[size_t(b->ioclientUp->viewerKind())];
  }
  return n;
}
std::vector<tVdPewInfo*> tLiveStream::records() const {
  std::lock_guard g(flock);
  std::vector<tVdPewInfo*> v;
  for (auto& r : fclientinfols) v.push_back(r.get());
  return v;
}

// ---------------------------------------------------------------------------
// Attach

tVdPewInfo* tLiveStream::attach(std::shared_ptr<tLiveViewerConn> conn, int32_t devPort, tNatNvsDev* dev) {
  if (!conn) return nullptr;
  // Browsers and RTSP players start from the kept group; framed clients
  // only when asked; SIP and decoder outputs keep their paced start.
  using tKind = tLiveViewerConn::tKind;
  const tKind kind = conn->viewerKind();
  const bool fromGop = fopt.gopCacheBytes > 0 &&
                       (kind == tKind::Web || kind == tKind::Rtsp || (kind == tKind::Framed && fopt.gopCacheFramed));
  auto b = std::make_shared<tLiveBinding>(std::move(conn));
  tVdPewInfo* rec = nullptr;
  uint64_t gen = 0;
  bool open = false;
  // A viewer that starts from the kept group of pictures gets it before any
  // frame of the distribution: no distribution runs until it has it.
  std::unique_lock dist(fdistLock, std::defer_lock);
  if (fopt.gopCacheBytes > 0) dist.lock();
  {
    std::lock_guard g(flock);
    for (auto& r : fclientinfols)
      if (!r->inuse) {
        rec = r.get();
        break;
      }
    if (!rec) {
      fclientinfols.push_back(std::make_shared<tVdPewInfo>());
      rec = fclientinfols.back().get();
      // Walks in progress keep their snapshot; later ones see the new record.
      fsnap = std::make_shared<const tSnapshot>(fclientinfols);
    }
    rec->ioclientUp = b->ioclientUp->value();
    rec->port = 0;
    rec->showport = -1;
    rec->NatNvsDev = dev;
    rec->devPort = devPort;
    rec->channeltype = fopt.channeltype;
    rec->setBinding(b);
    rec->inuse = true;
    hookViewer(rec, b);
    if (!fpreview) {
      fpreview = true;
      gen = ++fupGen;
      open = true;
      fVdPewInfo.NatNvsDev = dev;
      fVdPewInfo.port = 0;
      if (isMain() && fopt.now) flastRealdatatime = fopt.now();
    }
  }
  if (dist.owns_lock()) {
    tDistMark held(this);
    if (open || fgopStale.exchange(false)) fgop.clear();  // frames of an earlier run
    if (fromGop) startFromGop(b);
    dist.unlock();
  }
  if (open) {
    // Opening takes the pool's lock and starts a connect: not under flock.
    auto up = fopen ? fopen(gen) : nullptr;
    std::shared_ptr<tLiveUpstream> late;
    {
      std::lock_guard g(flock);
      if (fpreview && fupGen == gen)
        fupstream = up;
      else
        late = up;  // the last viewer left meanwhile
    }
    if (late) late->stop(isMain());
    log("start preview " + streamName());
  }
  return rec;
}

void tLiveStream::hookViewer(tVdPewInfo* rec, const std::shared_ptr<tLiveBinding>& b) {
  std::weak_ptr<tLiveStream> ws = weak_from_this();
  std::weak_ptr<tLiveBinding> wb = b;
  auto onMessage = [ws, wb](const uint8_t* data, size_t n) {
    // DealNatdataM: the stop byte releases the viewer; everything else a
    // viewer sends from now on is dropped.
    if (n == 0 || data[0] != cnStopByte) return;
    if (auto bb = wb.lock()) bb->ioclientUp->release();
  };
  auto onRelease = [ws, wb, rec] {
    // ClientDisConnectedM.
    auto s = ws.lock();
    auto bb = wb.lock();
    if (s && bb) s->checkvdstopM(rec, bb);
  };
  b->ioclientUp->hook(std::move(onMessage), std::move(onRelease));
}

// ---------------------------------------------------------------------------
// Detach

void tLiveStream::checkvdstopM(tVdPewInfo* rec, const std::shared_ptr<tLiveBinding>& only) {
  std::shared_ptr<tLiveUpstream> up;
  {
    std::lock_guard g(flock);
    const bool found = std::any_of(fclientinfols.begin(), fclientinfols.end(), [&](auto& r) { return r.get() == rec; });
    if (!found) {
      if (isMain()) log("checkvdstopM not found.", tLogLevel::Debug);
      return;
    }
    auto cur = rec->binding();
    if (only && cur != only) return;  // the record serves a later viewer now
    if (cur) cur->closed = true;
    rec->setBinding(nullptr);
    rec->inuse = false;
    const bool anyInUse =
        std::any_of(fclientinfols.begin(), fclientinfols.end(), [](auto& r) { return r->inuse.load(); });
    if (!anyInUse && fpreview) {
      up = std::move(fupstream);
      fupstream.reset();
      fpreview = false;
      ++fupGen;  // frames still in flight from the old upstream are ignored
    }
  }
  // Main stream: stop byte, release 100 ms later. Sub stream: release.
  if (up) {
    dropGop();
    up->stop(isMain());
    log("stop preview " + streamName() + ": the last viewer left");
  }
}

// The kept frames go with the stopped run. This may run inside this
// stream's distribution (a viewer found gone), which holds the lock: then it
// is only marked, and the distribution clears it when its pass ends.
void tLiveStream::dropGop() {
  if (fopt.gopCacheBytes == 0) return;
  if (tDistHeld == this) {
    fgopStale = true;
    return;
  }
  std::lock_guard dist(fdistLock);
  fgop.clear();
  fgopStale = false;
}

void tLiveStream::startFromGop(const std::shared_ptr<tLiveBinding>& b) {
  if (fgop.frames().empty()) return;
  ++fgopStarts;
  const bool threads = isMain() && fopt.threadMode && fopt.post;
  tLiveSendTally tally;
  for (const auto& f : fgop.frames()) {
    if (threads)
      queueThread(b, f);
    else
      sendDirect(*b, f, f->data()[kTypeOffset] == ftIFrame, tally);
  }
}

bool tLiveStream::checkupout(tVdPewInfo* rec, const std::shared_ptr<tLiveBinding>& b) {
  if (b->ioclientUp->active()) return false;
  checkvdstopM(rec, b);
  return true;
}

void tLiveStream::shutdown() {
  std::shared_ptr<tLiveUpstream> up;
  {
    std::lock_guard g(flock);
    for (auto& r : fclientinfols) {
      if (auto b = r->binding()) b->closed = true;
      r->setBinding(nullptr);
      r->inuse = false;
    }
    up = std::move(fupstream);
    fupstream.reset();
    fpreview = false;
    ++fupGen;
  }
  dropGop();
  if (up) up->stop(true);
}

// ---------------------------------------------------------------------------
// Distribution

void tLiveStream::DealVedioData(uint64_t gen, const uint8_t* data, int32_t offset, int32_t len) {
  if (gen != fupGen.load() || data == nullptr || len < 0 || offset < 0) return;
  const size_t n = size_t(len);
  tSharedBytes frame;
  if (size_t(offset) >= kFrameHead) {
    // The cut frame with its head and tail, as it came: one copy, shared.
    const uint8_t* f = data + offset - kFrameHead;
    frame = std::make_shared<const std::vector<uint8_t>>(f, f + n + 2 * kFrameHead);
  } else {
    auto v = std::make_shared<std::vector<uint8_t>>(n + 2 * kFrameHead);
    tIOClientBase::builddataP(data + offset, n, v->data());
    frame = std::move(v);
  }
  distribute(frame);
}

void tLiveStream::distribute(const tSharedBytes& frame) {
  if (!frame) return;
  ++fframesIn;
  const size_t n = frame->size();
  if (n < kFrameOverhead || liveMediaTooShort(frame->data() + kMediaOffset, n - kFrameOverhead)) {
    ++fframesDropped;
    // One line for the first and then every 1000th, so a broken source
    // cannot flood the log.
    if (fshortLogged++ % 1000 == 0)
      log("media frame too short, dropped: " + std::to_string(n) + " bytes (" + std::to_string(fframesDropped.load()) +
              " so far)",
          tLogLevel::Warn);
    return;
  }
  const bool key = frame->data()[kTypeOffset] == ftIFrame;

  const bool threads = isMain() && fopt.threadMode && fopt.post;
  tLiveSendTally tally;  // declared before the lock: added after it is released
  // The viewers are taken under the distribution lock: a viewer that starts
  // from the kept group (attach holds this lock) then either got this frame
  // with the group or is in this pass, never neither.
  std::lock_guard dist(fdistLock);
  tDistMark held(this);
  std::shared_ptr<const tSnapshot> snap;
  {
    std::lock_guard g(flock);
    if (isMain() && fopt.now) flastRealdatatime = fopt.now();
    snap = fsnap;
  }
  if (fopt.gopCacheBytes > 0) {
    if (fgopStale.exchange(false)) fgop.clear();
    fgop.add(frame, key);
  }
  const int64_t passMs = fopt.stallMs > 0 && !threads ? nowMs() : 0;  // one clock read per pass
  for (const auto& rec : *snap) {
    if (!rec->inuse) continue;
    auto b = rec->binding();
    if (!b) continue;
    if (checkupout(rec.get(), b)) continue;
    if (threads) {
      queueThread(b, frame);
    } else {
      sendDirect(*b, frame, key, tally);
      // Frames skipped after a refusal count as refused: the run goes on.
      checkStalled(*b, passMs);
    }
  }
  if (fgopStale.exchange(false)) fgop.clear();  // the run stopped during this pass
}

// Pacing and key-frame retention. A refused send skips the next 8 frames.
// Frames missed that way leave the viewer's decoder without references, so
// it resumes only at a key frame: the newest key frame that arrived
// meanwhile is kept, together with the frames that followed it (they are
// shared buffers, so keeping them costs no copy), and they go out first, in
// order, when sending resumes; without one, the viewer waits for the next
// key frame. What is kept is bounded by fkeepLimit bytes.
void tLiveStream::hold(tLiveBinding& b, const tSharedBytes& frame, bool key) {
  if (key) {
    b.fpend.clear();
    b.frnLLen = 0;
  } else if (b.fpend.empty()) {
    return;  // lost: nothing it could decode from it
  }
  if (b.frnLLen + frame->size() > fopt.keepBytes) {
    b.fpend.clear();  // too far behind: wait for the next key frame
    b.frnLLen = 0;
    return;
  }
  b.fpend.push_back(frame);
  b.frnLLen += uint32_t(frame->size());
  b.frbuf = b.fpend.front();
}

void tLiveStream::sendDirect(tLiveBinding& b, const tSharedBytes& frame, bool key, tLiveSendTally& tally) {
  auto& wait = b.ioclientUp->sendWait();
  if (wait.load() > 0) {
    --wait;
    hold(b, frame, key);
    return;
  }
  while (!b.fpend.empty()) {
    if (!b.ioclientUp->sendFrame(b.fpend.front())) {
      noteSend(b, false, 0, tally);
      wait = cnLiveSendWait;
      hold(b, frame, key);
      return;
    }
    noteSend(b, true, b.fpend.front()->size(), tally);
    b.frnLLen -= uint32_t(b.fpend.front()->size());
    b.fpend.pop_front();
    b.fneedKey = false;  // its decoder has a key frame again
  }
  b.frbuf.reset();
  b.frnLLen = 0;
  if (b.fneedKey && !key) return;
  if (!b.ioclientUp->sendFrame(frame)) {
    noteSend(b, false, 0, tally);
    wait = cnLiveSendWait;
    b.fneedKey = true;
    if (key) hold(b, frame, key);
    return;
  }
  noteSend(b, true, frame->size(), tally);
  b.fneedKey = false;
}

void tLiveStream::queueThread(const std::shared_ptr<tLiveBinding>& b, const tSharedBytes& frame) {
  bool start = false;
  {
    std::lock_guard g(b->qmu);
    if (b->qbytes + frame->size() > fopt.threadQueueBytes) return;  // the viewer's own bound: frame lost
    b->q.push_back(frame);
    b->qbytes += frame->size();
    if (!b->draining) start = b->draining = true;
  }
  if (start) {
    std::weak_ptr<tLiveStream> ws = weak_from_this();
    fopt.post([ws, b] {
      if (auto s = ws.lock()) s->drain(b);
    });
  }
}

// One task per viewer at a time; it yields after a batch so viewers share
// the executor's threads fairly.
void tLiveStream::drain(const std::shared_ptr<tLiveBinding>& b) {
  tLiveSendTally tally;
  for (int k = 0; k < 32; ++k) {
    tSharedBytes f;
    {
      std::lock_guard g(b->qmu);
      if (b->closed || b->q.empty()) {
        if (b->closed) {
          b->q.clear();
          b->qbytes = 0;
        }
        b->draining = false;
        return;
      }
      f = std::move(b->q.front());
      b->q.pop_front();
      b->qbytes -= f->size();
    }
    auto& c = *b->ioclientUp;
    if (!c.active()) {
      // The distribution detaches it; nothing more goes out.
      std::lock_guard g(b->qmu);
      b->q.clear();
      b->qbytes = 0;
      b->draining = false;
      return;
    }
    auto& wait = c.sendWait();
    if (wait.load() <= 0) {
      const bool sent = c.sendFrame(f);
      if (!sent) wait = cnLiveSendWait;
      noteSend(*b, sent, f->size(), tally);
    } else {
      --wait;
    }
    if (checkStalled(*b, nowMs())) {
      std::lock_guard g(b->qmu);
      b->q.clear();
      b->qbytes = 0;
      b->draining = false;
      return;
    }
  }
  std::weak_ptr<tLiveStream> ws = weak_from_this();
  fopt.post([ws, b] {
    if (auto s = ws.lock()) s->drain(b);
  });
}
