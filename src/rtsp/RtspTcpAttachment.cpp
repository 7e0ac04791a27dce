#include "rtsp/RtspTcpAttachment.h"

#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <unordered_map>

#include "core/AppBase.h"
#include "core/EventTally.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/ReplayRecords.h"
#include "devices/DeviceMan.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
#include "medialib/MediaFrame.h"
#include "rtsp/RtspText.h"

bool tRtspViewerConn::sendFrame(const tSharedBytes& frame) {
  if (!fstarted) {
    if (!frame || frame->size() <= dozivo::media::kMediaFrameTypeOffset ||
        (*frame)[dozivo::media::kMediaFrameTypeOffset] != ftIFrame)
      return true;  // not yet: skipped, not refused
    fstarted = true;
  }
  return tIOViewerConn::sendFrame(frame);
}

void tRtspViewerConn::hook(std::function<void(const uint8_t*, size_t)> onMessage, std::function<void()> onRelease) {
  {
    std::lock_guard l(frelease->mu);
    frelease->f = std::move(onRelease);
  }
  tIOViewerConn::hook(std::move(onMessage), [once = frelease] { once->fire(); });
}

void tRtspViewerConn::stop() {
  fstopped = true;
  frelease->fire();
}

// ---------------------------------------------------------------------------

tRtspTcpAttachment::tRtspTcpAttachment(std::shared_ptr<const tRtspLiveEnv> env,
                                       const std::shared_ptr<TSvrIOClient>& conn, int slot)
    : fenv(std::move(env)),
      fconn(conn),
      fhandle(conn ? conn->handle().value : 0),
      fsender(dozivo::media::NewRtpSsrc()),
      fserver(makeServer(slot)) {}

std::unique_ptr<tRtspServerTCP> tRtspTcpAttachment::makeServer(int slot) {
  tRtspHost& h = *this;
  if (fenv->replayServer) return std::make_unique<tRtspServer>(h, slot, fsender.ssrc(), fenv->params);
  return std::make_unique<tRtspServerTCP>(h, slot, fsender.ssrc(), fenv->params);
}

tRtspTcpAttachment::~tRtspTcpAttachment() {
  tRtspTcpAttachment::releaseUdp();
}

tIOCPSvr::tRtspFactory tRtspTcpAttachment::factory(tRtspLiveEnv env) {
  auto shared = std::make_shared<const tRtspLiveEnv>(std::move(env));
  return [shared](const std::shared_ptr<TSvrIOClient>& c, int slot) -> std::shared_ptr<tIOAttachment> {
    return std::make_shared<tRtspTcpAttachment>(shared, c, slot);
  };
}

void tRtspTcpAttachment::DealNatCmdData(const uint8_t* data, int32_t offset, int32_t len, tIOHandle conn) {
  if (conn.value != fhandle.load()) return;  // a late read of an earlier client
  fserver->DealNatCmdData(data, offset, len, conn.value);
  // The listener closes a peer whose request (or interleaved frame) is
  // left unfinished too long; only this receive chain writes the mark.
  if (auto c = fconn.lock(); c && c->handle() == conn) {
    if (!fserver->midMessage())
      c->fpartialSince = 0;
    else if (c->fpartialSince.load() == 0)
      c->fpartialSince = c->clock().nowNs();
  }
}

void tRtspTcpAttachment::reinit(int slot) {
  dropProbe();
  if (auto c = fconn.lock()) fhandle = c->handle().value;
  fsender.resetSequence();
  fserver->ReInit(slot);
}

void tRtspTcpAttachment::dropProbeIf(const std::shared_ptr<tLiveViewerConn>& p) {
  if (!p) return;
  {
    std::lock_guard g(fudpLock);
    if (fprobe != p) return;
    fprobe.reset();
  }
  p->release();
}

void tRtspTcpAttachment::dropProbe() {
  std::shared_ptr<tLiveViewerConn> p;
  {
    std::lock_guard g(fudpLock);
    p = std::move(fprobe);
  }
  if (p) p->release();
}

void tRtspTcpAttachment::clear() {
  dropProbe();
  fserver->clear();
  stopReplay();
  {
    // The connection's release detaches the viewer itself; only the
    // reference goes here.
    std::lock_guard g(fudpLock);
    ftcpViewer.reset();
  }
  releaseUdp();  // also when no session was recorded: the outputs never outlive the client
}

std::shared_ptr<TIOClient> tRtspTcpAttachment::rtpOutput() {
  std::lock_guard g(fudpLock);
  return frare ? frare->rtp : nullptr;
}

std::shared_ptr<TIOClient> tRtspTcpAttachment::rtcpSocket() {
  std::lock_guard g(fudpLock);
  return frare ? frare->rtcp : nullptr;
}

std::shared_ptr<TSvrIOClient> tRtspTcpAttachment::current() {
  auto c = fconn.lock();
  if (!c || !c->factive || c->handle().value != fhandle.load()) return nullptr;
  return c;
}

std::string tRtspTcpAttachment::peerAddress() {
  auto c = fconn.lock();
  return c ? c->fremoteip : std::string();
}

std::string tRtspTcpAttachment::hostAddress() {
  return fenv->hostAddress ? fenv->hostAddress() : "0.0.0.0";
}

std::string tRtspTcpAttachment::getVdIDBySipId(std::string_view sipid) {
  return fenv->devices ? fenv->devices->getVdIDBySipId(sipid) : std::string();
}

bool tRtspTcpAttachment::hasChannel(const tRtspChannelRef& ch) {
  return fenv->devices && fenv->devices->getnatportbystring(ch.vdid) != nullptr;
}

bool tRtspTcpAttachment::sendReply(std::string_view bytes) {
  auto c = current();
  return c && c->postsendOrg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::shared_ptr<tNatDevPort> tRtspTcpAttachment::findPort(const tRtspChannelRef& ch) {
  if (!fenv->devices) return nullptr;
  auto port = fenv->devices->getnatportbystring(ch.vdid);
  if (!port) logWarn("rtsp channel not found " + rtspLogText(ch.vdid, 64));
  return port;
}

namespace {
tRemoteCtrl liveCmd(const tRtspChannelRef& ch) {
  tRemoteCtrl cmd{};
  cmd.ftype = DVM_VedioOut;
  cmd.fguid = ch.guid;
  cmd.fport = ch.channel;
  cmd.fdata = 0;  // main stream
  return cmd;
}
}  // namespace

namespace {

// A short-lived viewer that looks for the stream's first key frame with a
// complete parameter set (a running stream hands over its latest group of
// pictures at once) and tells its codec. Its presence keeps the stream up.
std::atomic<uint32_t> gNextProbeId{1};

class tCodecProbe : public tLiveViewerConn {
 public:
  using tOnSets = std::function<void(const dozivo::media::tParamSets&)>;
  tKind viewerKind() const override { return tKind::Rtsp; }
  bool active() const override { return !fclosed.load(); }
  std::atomic<int32_t>& sendWait() override { return fwait; }
  // Above 2^31 (as the web viewers), so it never names a connection.
  uint32_t value() const override { return fid; }
  bool sendFrame(const tSharedBytes& frame) override {
    if (fseen.load(std::memory_order_relaxed)) return true;
    dozivo::media::tMediaView v;
    if (!frame || !dozivo::media::SplitMediaFrame(frame->data(), frame->size(), v)) return true;
    if (v.frameType != dozivo::media::kFrameI) return true;
    auto ps = dozivo::media::findParamSets(v.media, v.mediaLen);
    if (!ps) return true;
    tOnSets f;
    {
      std::lock_guard g(fmu);
      if (fsets) return true;
      fsets = std::move(ps);
      fseen = true;
      f = std::move(fonSets);
    }
    if (f) f(*fsets);  // fsets is set once and never changes after
    return true;
  }
  void hook(std::function<void(const uint8_t*, size_t)>, std::function<void()> onRelease) override {
    std::lock_guard g(fmu);
    fonRelease = std::move(onRelease);
  }
  void release() override {
    fclosed = true;
    std::function<void()> f;
    tStrandTimerRef hold;
    {
      std::lock_guard g(fmu);
      f = std::move(fonRelease);
      fonRelease = nullptr;
      fonSets = nullptr;
      hold = std::move(fhold);
    }
    // The hold's wait goes now, not when it would have ended: thousands of
    // players each leaving one behind for seconds would leave the heap
    // full of holes between the objects made meanwhile.
    tIOClientBase::cancelStrandTimer(hold);
    if (f) f();
  }
  // The wait that drops the probe when no PLAY comes.
  void setHold(tStrandTimerRef t) {
    {
      std::lock_guard g(fmu);
      if (!fclosed.load()) {
        fhold = std::move(t);
        return;
      }
    }
    tIOClientBase::cancelStrandTimer(t);  // released meanwhile
  }
  std::optional<dozivo::media::tParamSets> sets() {
    std::lock_guard g(fmu);
    return fsets;
  }
  // f runs once, with the sets, on the thread that finds them (at once
  // when they are here already); never after release.
  void onSets(tOnSets f) {
    {
      std::lock_guard g(fmu);
      if (fclosed) return;
      if (!fsets) {
        fonSets = std::move(f);
        return;
      }
    }
    f(*fsets);
  }

 private:
  const uint32_t fid = 0xA0000000u | (gNextProbeId++ & 0x0FFFFFFFu);
  std::atomic<bool> fclosed{false};
  std::atomic<bool> fseen{false};
  std::atomic<int32_t> fwait{0};
  std::mutex fmu;
  std::optional<dozivo::media::tParamSets> fsets;
  tOnSets fonSets;
  std::function<void()> fonRelease;
  tStrandTimerRef fhold;
};

// The parameter sets each channel's stream last showed, so a later DESCRIBE
// of the channel while it is cold is answered at once. Bounded by the number
// of channels the tree has (and a cap on top).
class tSeenCodecs {
 public:
  std::optional<dozivo::media::tParamSets> get(const std::string& vdid) {
    std::lock_guard g(fmu);
    auto it = fmap.find(vdid);
    if (it == fmap.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& vdid, const dozivo::media::tParamSets& ps) {
    std::lock_guard g(fmu);
    if (fmap.size() >= kMax && !fmap.contains(vdid)) fmap.clear();
    fmap.insert_or_assign(vdid, ps);
  }

 private:
  static constexpr size_t kMax = 100000;
  std::mutex fmu;
  std::unordered_map<std::string, dozivo::media::tParamSets> fmap;
};
tSeenCodecs gSeenCodecs;

}  // namespace

std::optional<dozivo::media::tParamSets> tRtspTcpAttachment::streamParamSets(const tRtspChannelRef& ch) {
  if (!fenv->devices) return std::nullopt;
  auto port = fenv->devices->getnatportbystring(ch.vdid);
  if (!port) return std::nullopt;
  dropProbe();
  auto probe = std::make_shared<tCodecProbe>();
  if (!port->NatDeviceAddClientres(liveCmd(ch), probe)) return std::nullopt;
  // The probe keeps the stream up until this player's PLAY has joined it,
  // the player leaves (TEARDOWN, close), or kRtspDescribeHold has passed.
  {
    std::lock_guard g(fudpLock);
    fprobe = probe;
  }
  if (auto c = current()) {
    std::weak_ptr<tRtspTcpAttachment> wself = weak_from_this();
    std::weak_ptr<tLiveViewerConn> wprobe = probe;
    probe->setHold(c->postOnStrandTimer(
        [wself, wprobe] {
          if (auto self = wself.lock()) self->dropProbeIf(wprobe.lock());
        },
        kRtspDescribeHold));
  }
  // A running stream has handed its latest key frame over already; a cold
  // one answers with what the channel showed before, if anything.
  auto ps = probe->sets();
  if (!ps) ps = gSeenCodecs.get(ch.vdid);
  if (ps) gSeenCodecs.put(ch.vdid, *ps);
  return ps;
}

bool tRtspTcpAttachment::waitParamSets(const tRtspChannelRef& ch) {
  if (fenv->describeWaitMs <= 0) return false;
  auto c = current();
  if (!c) return false;
  std::shared_ptr<tCodecProbe> probe;
  {
    std::lock_guard g(fudpLock);
    probe = std::static_pointer_cast<tCodecProbe>(fprobe);
  }
  if (!probe) return false;
  // The answer comes on the connection's strand from whichever is first:
  // the stream's first key frame or the end of the wait. Reading waits
  // meanwhile, so later requests are answered after this one.
  c->holdRecv();
  const uint32_t h = fhandle.load();
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<tRtspTcpAttachment> wself = weak_from_this();
  auto finish = [wself, h, once, vdid = ch.vdid](const std::optional<dozivo::media::tParamSets>& ps) {
    if (once->exchange(true)) return;
    if (auto self = wself.lock()) self->describeAnswered(h, vdid, ps);
  };
  std::weak_ptr<TSvrIOClient> wc = c;
  probe->onSets([wc, finish](const dozivo::media::tParamSets& ps) {
    if (auto cc = wc.lock()) cc->postOnStrand([finish, ps] { finish(ps); });
  });
  if (!c->postOnStrand([finish] { finish(std::nullopt); }, std::chrono::milliseconds(fenv->describeWaitMs))) {
    c->resumeRecv();
    return false;
  }
  return true;
}

void tRtspTcpAttachment::describeAnswered(uint32_t handle, const std::string& vdid,
                                          const std::optional<dozivo::media::tParamSets>& ps) {
  if (fhandle.load() != handle) return;  // another client by now
  auto c = current();
  if (!c) return;
  if (ps) {
    gSeenCodecs.put(vdid, *ps);
  } else {
    // Every player of a silent camera meets this: the first line, then a
    // counted summary a minute.
    static auto* const tally = new tEventTally();  // never destroyed: may count until the end
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    tally->count("rtsp described without parameter sets", rtspLogText(vdid, 40), ms,
                 "rtsp " + rtspLogText(vdid, 40) + ": no key frame within " + std::to_string(fenv->describeWaitMs) +
                     " ms, described without its parameter sets");
  }
  if (!fserver->describeReady(ps)) c->resumeRecv();
}

int tRtspTcpAttachment::takePortSlot() {
  auto c = fconn.lock();
  return c && fenv->listener ? fenv->listener->takeRtspSlotFor(*c) : -1;
}

bool tRtspTcpAttachment::attachTcp(const tRtspChannelRef& ch) {
  auto c = current();
  if (!c) return false;
  auto port = findPort(ch);
  if (!port) return false;
  // The connection keeps its RTSP message handler (keep-alives, TEARDOWN);
  // the viewer installs only its release handler, so closing the
  // connection detaches it.
  auto viewer = std::make_shared<tRtspViewerConn>(c);
  std::shared_ptr<tRtspViewerConn> old;
  {
    std::lock_guard g(fudpLock);
    old = std::exchange(ftcpViewer, viewer);
  }
  if (old) old->stop();
  const bool attached = port->NatDeviceAddClientres(liveCmd(ch), viewer);
  dropProbe();
  if (!attached) return false;
  c->fplaying = true;
  logInfo("rtsp " + rtspLogText(c->fremoteip, 40) + " watches " + port->logName(ch.vdid) + " (tcp)");
  return true;
}

void tRtspTcpAttachment::detachTcp() {
  dropProbe();
  stopReplay();
  std::shared_ptr<tRtspViewerConn> v;
  {
    std::lock_guard g(fudpLock);
    v = std::move(ftcpViewer);
  }
  if (v) v->stop();
  if (auto c = current(); c && !rtpOutput()) c->fplaying = false;
}

std::shared_ptr<TIOClient> tRtspTcpAttachment::openUdpOutputs(const std::shared_ptr<TSvrIOClient>& c,
                                                              const tRtspUdpTarget& t) {
  if (!fenv->pool) return nullptr;
  TIOClientMem& pool = *fenv->pool;
  const int64_t now = c->clock().nowNs();

  // RTP output: connected to the player's RTP port, bound to flocalport.
  auto rtp = pool.addclient(0, t.clientIp, t.rtpPort, iortspPutUdp);
  auto rtcp = pool.addclient(0, t.clientIp, t.rtcpPort, ioSipclient);
  if (!rtp || !rtcp) {
    if (rtp) rtp->iostop(true);
    if (rtcp) rtcp->iostop(true);
    return nullptr;
  }
  auto a = rtp->getdata();
  if (!a || !a->rtpUdpSender()) rtp->setdata(std::make_shared<tRtpUdpOutput>());
  rtp->fLoclport = t.localRtpPort;
  // A start or open that fails leaves the output inactive: checked below.
  if (rtp->IOstart(0)) rtp->ConnectServer();  // false for an output in any case: it receives nothing
  rtp->fconnecttime = now;

  // RTCP socket: the player's receiver reports count as life of the control
  // connection, so a player whose control connection is quiet stays.
  rtcp->fLoclport = t.localRtcpPort;
  std::weak_ptr<TSvrIOClient> wc = c;
  const uint32_t h = fhandle.load();
  rtcp->setDealNatdata([wc, h](const uint8_t*, int32_t, int32_t len, tIOHandle) {
    if (len <= 0) return;
    if (auto cc = wc.lock(); cc && cc->handle().value == h) cc->fdatatime = cc->clock().nowNs();
  });
  if (rtcp->IOstart(0)) rtcp->ConnectServer();

  if (!rtp->factive || !rtcp->factive) {
    logWarn("rtsp udp ports " + std::to_string(t.localRtpPort) + "-" + std::to_string(t.localRtcpPort) +
            " could not be opened for " + rtspLogText(t.clientIp, 40));
    rtp->iostop(true);
    rtcp->iostop(true);
    return nullptr;
  }
  std::shared_ptr<TIOClient> oldRtp, oldRtcp;
  {
    std::lock_guard g(fudpLock);
    oldRtp = std::exchange(rare().rtp, rtp);
    oldRtcp = std::exchange(rare().rtcp, rtcp);
  }
  if (oldRtp) oldRtp->iostop(true);
  if (oldRtcp) oldRtcp->iostop(true);
  // The client may have left while the outputs opened: clear() either saw
  // them or this check does.
  if (!current()) {
    releaseUdp();
    return nullptr;
  }
  return rtp;
}

bool tRtspTcpAttachment::attachUdp(const tRtspChannelRef& ch, const tRtspUdpTarget& t) {
  auto c = current();
  if (!c || !fenv->pool) return false;
  auto port = findPort(ch);
  if (!port) return false;
  auto rtp = openUdpOutputs(c, t);
  if (!rtp) return false;
  const bool attached = port->NatDeviceAddClientres(liveCmd(ch), std::make_shared<tRtspViewerConn>(rtp));
  dropProbe();
  if (!attached) return false;
  c->fplaying = true;
  logInfo("rtsp " + rtspLogText(c->fremoteip, 40) + " watches " + port->logName(ch.vdid) + " (udp)");
  return true;
}

void tRtspTcpAttachment::releaseUdp() {
  std::shared_ptr<TIOClient> rtp, rtcp;
  {
    std::lock_guard g(fudpLock);
    if (frare) {
      rtp = std::move(frare->rtp);
      rtcp = std::move(frare->rtcp);
    }
  }
  // Stopping the output runs its release handler, which detaches the viewer.
  if (rtp) rtp->iostop(true);
  if (rtcp) rtcp->iostop(true);
}

void tRtspTcpAttachment::closeConnection() {
  if (auto c = current()) c->iostop(true);
}

void tRtspTcpAttachment::givebackPortSlot(int slot) {
  auto c = fconn.lock();
  if (c && fenv->listener) fenv->listener->freeRtspportOf(*c, slot);
}

// ---------------------------------------------------------------------------
// Recorded replay (replay server)

int tRtspTcpAttachment::sipPlatformCount() {
  return fenv->sipCount ? fenv->sipCount() : 0;
}

bool tRtspTcpAttachment::attachReplay(const tRtspReplayRef& r, const tRtspUdpTarget* t) {
  dropProbe();  // a replay does not use the live stream
  auto c = current();
  if (!c || !fenv->devices) return false;
  tReplayMan& rm = fenv->devices->replay();
  const bool sip = r.from == tRtspReplayRef::tFrom::Sip;
  tReplayFileSetPtr set = sip ? rm.results().forChannel(r.platform, r.vdid) : rm.results().latest();
  if (!set || r.index >= set->count()) {
    logWarn(std::string("rtsp replay: no ") + (sip ? "SIP" : "linkage") + " search result " + std::to_string(r.index) +
            " for " + rtspLogText(r.vdid, 40));
    return false;
  }
  if (!sip && !set->full()) return false;  // short entries of a linkage search are not played
  // Where the recorded frames go: the RTP output of the UDP session, or the
  // control connection (interleaved).
  std::shared_ptr<tRtspViewerConn> sink;
  if (t) {
    auto rtp = openUdpOutputs(c, *t);
    if (!rtp) return false;
    sink = std::make_shared<tRtspViewerConn>(rtp);
  } else {
    sink = std::make_shared<tRtspViewerConn>(c);
  }
  {
    std::lock_guard g(fudpLock);
    rare().replaySink = sink;
  }
  tReplayRequester up;
  up.conn = sink;
  up.forwardEof = false;
  up.window = {r.begin, r.end};
  const uint32_t h = fhandle.load();
  std::weak_ptr<tRtspTcpAttachment> wself = weak_from_this();
  up.onEof = [wself, h] {
    if (auto self = wself.lock()) self->replayEnded(h);
  };
  up.onStarted = [wself, h](const std::shared_ptr<tReplayViewer>& rec) {
    auto self = wself.lock();
    if (!self || self->fhandle.load() != h) return;
    std::lock_guard g(self->fudpLock);
    self->rare().replay = rec;
  };
  c->fplaying = true;
  if (set->full()) {
    const tVDPlayFileinfo& f = set->files[r.index];
    if (!rm.playFile(f, sip ? 0 : 0xFFFF, std::move(up))) {
      logWarn("rtsp replay: device of the file not found " + selfGUIDToString(f.fVDFileFlag.fguid));
      return false;
    }
    return true;
  }
  const tVDPlayFileinfox& x = set->filesx[r.index];
  auto node = fenv->devices->getNvsNodeByID(x.fguid);
  if (!node || node->fnodetype != ndNatNvsDev) {
    logWarn("rtsp replay: device of the file not found " + selfGUIDToString(x.fguid));
    return false;
  }
  tRemoteCtrl cmd{};
  cmd.ftype = DVM_PlayHis;
  cmd.fport = 1;
  return static_cast<tNatNvsDev*>(node.get())->NatDeviceAddClientDevPlayHis(x, cmd, std::move(up)) != nullptr;
}

void tRtspTcpAttachment::replayControl(std::string_view bytes) {
  std::shared_ptr<tReplayViewer> rec;
  {
    std::lock_guard g(fudpLock);
    if (frare) rec = frare->replay.lock();
  }
  if (rec) rec->control(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void tRtspTcpAttachment::replayEnded(uint32_t handle) {
  auto c = fconn.lock();
  if (!c || c->handle().value != handle || !c->factive) return;
  // RTCP BYE: the player ends the stream cleanly (end of file, not an error).
  uint8_t bye[8] = {0x81, 203, 0, 1, 0, 0, 0, 0};
  std::shared_ptr<TIOClient> rtcp;
  {
    std::lock_guard g(fudpLock);
    if (frare) rtcp = frare->rtcp;
  }
  const uint32_t ssrc = fsender.ssrc();
  for (int i = 0; i < 4; ++i) bye[4 + i] = uint8_t(ssrc >> (24 - 8 * i));
  if (rtcp) {
    rtcp->sendDatagram(bye, sizeof bye);
  } else {
    const uint8_t head[4] = {'$', 1, 0, sizeof bye};
    uint8_t msg[sizeof head + sizeof bye];
    std::memcpy(msg, head, sizeof head);
    std::memcpy(msg + sizeof head, bye, sizeof bye);
    c->postsendOrg(msg, sizeof msg);
  }
  logInfo("rtsp replay ended, session closing " + rtspLogText(c->fremoteip, 40));
  auto timer =
      std::make_shared<boost::asio::steady_timer>(c->context(), std::chrono::milliseconds(fenv->replayEndCloseMs));
  std::weak_ptr<TSvrIOClient> wc = c;
  timer->async_wait([timer, wc, handle](const boost::system::error_code&) {
    if (auto cc = wc.lock(); cc && cc->handle().value == handle) cc->iostop(true);
  });
}

void tRtspTcpAttachment::stopReplay() {
  std::shared_ptr<tRtspViewerConn> sink;
  {
    std::lock_guard g(fudpLock);
    if (frare) {
      sink = std::move(frare->replaySink);
      frare->replay.reset();
    }
  }
  // Its release handler ends the replay (once) and releases the replay
  // connection downstream.
  if (sink) sink->stop();
}
