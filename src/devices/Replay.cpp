#include "devices/Replay.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>

#include "core/AppBase.h"
#include "core/VDHelpers.h"
#include "core/wire/Command.h"
#include "core/wire/ReplayRecords.h"
#include "devices/DeviceMan.h"
#include "devices/LiveIO.h"
#include "devices/NatDevPort.h"
#include "devices/NatNvs.h"
#include "medialib/MediaFrame.h"
#include "net/IOClientMem.h"

namespace {
constexpr size_t kFrameHead = 12;   // frame head before a cut payload (tail: 12 after)
constexpr size_t kMediaPrefix = 9;  // frame type + frame time

double readF64(const uint8_t* p) {
  double v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

// The whole frame (head, payload, tail) of a cut payload, as one shared copy.
tSharedBytes wholeFrame(const uint8_t* data, int32_t offset, int32_t len) {
  const size_t n = size_t(len);
  if (size_t(offset) >= kFrameHead) {
    const uint8_t* f = data + offset - kFrameHead;
    return std::make_shared<const std::vector<uint8_t>>(f, f + n + 2 * kFrameHead);
  }
  auto v = std::make_shared<std::vector<uint8_t>>(n + 2 * kFrameHead);
  tIOClientBase::builddataP(data + offset, n, v->data());
  return v;
}

bool isEofFrame(const uint8_t* payload, size_t n) {
  return n >= kMediaPrefix + 3 && std::memcmp(payload + kMediaPrefix, "EOF", 3) == 0;
}
}  // namespace

bool isPlayControl(const uint8_t* msg, size_t n) {
  if (!msg || n == 0 || n > cnMaxPlayCtrlLen) return false;
  switch (msg[0]) {
    case cnStopByte:
      return true;
    case DVM_PlayChangePos:
      return n == 9;
    case DVM_PlayFast:
    case DVM_PlaySlow:
      return n == 2 && msg[1] >= 1 && msg[1] <= 8;
    case DVM_PlaySpeed:
    case DVM_Play:
    case DVM_PlayCut:
    case DVM_PlayCutEnd:
    case DVM_PlayStop:
    case DVM_PlayOnebyOne:
    case DVM_PlayPause:
    case DVM_PlayCutMode:
    case DVM_PlayNone:
      return n <= 2;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// tReplayViewer

std::shared_ptr<TIOClient> tReplayViewer::ioclient() const {
  std::lock_guard g(fmu);
  return fio;
}

void tReplayViewer::setIoclient(std::shared_ptr<TIOClient> io) {
  std::lock_guard g(fmu);
  fio = std::move(io);
}

void tReplayViewer::setOwnFeed(tOwnFeed feed) {
  std::lock_guard g(fmu);
  fown = std::move(feed);
}

void tReplayViewer::releaseIoclient() {
  std::shared_ptr<TIOClient> io;
  std::function<void()> ownStop;
  {
    std::lock_guard g(fmu);
    io = std::move(fio);
    ownStop = std::move(fown.stop);
    fown.control = nullptr;
  }
  if (ownStop) ownStop();
  if (!io) return;
  // Nothing of this replay runs on the connection any more: the pool may
  // hand it to someone else.
  io->setDealNatdata(nullptr);
  io->setClientConnected(nullptr);
  io->clearHandlers();
  io->iostop(true);
}

bool tReplayViewer::control(const uint8_t* msg, size_t n) {
  if (!isPlayControl(msg, n)) return false;
  std::function<bool(const uint8_t*, size_t)> own;
  {
    std::lock_guard g(fmu);
    own = fown.control;
  }
  if (own) return own(msg, n);
  std::lock_guard g(fmu);
  if (!fio) return false;
  if (frequested && fio->factive) return fio->postsend(msg, n);
  if (fheld.size() >= kMaxHeldControls) return false;
  fheld.emplace_back(msg, msg + n);
  return true;
}

void tReplayViewer::requestSent(tIOClientBase& io) {
  std::lock_guard g(fmu);
  frequested = true;
  for (const auto& m : fheld) io.postsend(m.data(), m.size());
  fheld.clear();
}

tVDPlayFileinfo fileFromFound(const tVDPlayFileinfox& x) {
  tVDPlayFileinfo f{};
  f.fother = 255;
  f.fVDFileFlag.fport = x.fport;
  f.fVDFileFlag.fguid = x.fguid;
  f.fVDFileFlag.fbegintime = x.struStartTime;
  f.fVDFileFlag.fendtime = x.struStopTime;
  // The first 230 bytes of the name at offset 32 (the fRcdPoint area).
  static_assert(sizeof f.fVDFileFlag.fRcdPoint >= 230);
  std::memcpy(reinterpret_cast<char*>(f.fVDFileFlag.fRcdPoint), x.sFileName, 230);
  return f;
}

std::vector<uint8_t> makeReplayRequest(const tReplayViewer& rec, const tGUID& nvs, const tGUID& dev) {
  tRemoteCtrl c{};
  c.ftype = DVM_PlayHis;
  c.fdata = rec.channeltype;
  c.fdevtype = ndNatDevPort;
  c.fport = rec.devPort;
  c.fDevguid = nvs;
  c.fguid = dev;
  std::vector<uint8_t> out(tRemoteCtrl::kSize + tVDPlayFileinfo::kSize + 16);
  wireEncode(c, out.data());
  wireEncode(rec.pvd, out.data() + tRemoteCtrl::kSize);
  std::memcpy(out.data() + tRemoteCtrl::kSize + tVDPlayFileinfo::kSize, &rec.VdPewPlay.fpriwtime, 8);
  std::memcpy(out.data() + tRemoteCtrl::kSize + tVDPlayFileinfo::kSize + 8, &rec.VdPewPlay.fPlayEndTime, 8);
  return out;
}

// ---------------------------------------------------------------------------
// Channel

std::shared_ptr<tReplayViewer> tNatDevPort::addReplay(std::shared_ptr<tReplayViewer> rec) {
  rec->NatNvsDev = device();
  rec->inuse = true;
  {
    std::lock_guard g(flockplay);
    fclientinfopls.push_back(rec);
  }
  // The requester's release ends the replay; for a client the connection
  // also becomes the way down for its play controls.
  std::weak_ptr<tNatDevPort> wp = std::static_pointer_cast<tNatDevPort>(shared_from_this());
  std::weak_ptr<tReplayViewer> wr = rec;
  rec->up.conn->hook(
      [wp, wr](const uint8_t* d, size_t n) {
        auto p = wp.lock();
        auto r = wr.lock();
        if (p && r) p->DealNatdataV(r, d, n);
      },
      [wp, wr] {
        auto p = wp.lock();
        auto r = wr.lock();
        if (p && r) p->ClientDisConnectedP(r);
      });
  if (!rec->up.conn->active()) {  // gone before the hook: its release has run already
    ClientDisConnectedP(rec);
    return nullptr;
  }
  return rec;
}

std::shared_ptr<tReplayViewer> tNatDevPort::NatDeviceAddClientresReplay(const tVDPlayFileinfo& file,
                                                                        const tRemoteCtrl& cmd, tReplayRequester up) {
  if (!up.conn) return nullptr;
  auto rec = std::make_shared<tReplayViewer>();
  rec->pvd = file;
  rec->ffile = true;
  const tVDFileFlag& h = file.fVDFileFlag;
  tVdPewPlay& s = rec->VdPewPlay;
  s.fplaystate = 66;
  s.fpriwtime = up.window.begin != 0 ? up.window.begin : h.fbegintime;
  s.fpriwtimex = 40;
  s.fspeed = 1.0;
  s.fpostime = s.flastpostime = h.fbegintime;
  s.fneediframe = true;
  s.fPlayEndTime = up.window.end != 0 ? up.window.end : h.fendtime;
  rec->devPort = h.fport;
  rec->port = rec->showport = cmd.fport;
  rec->channeltype = 0;
  rec->up = std::move(up);
  if (!addReplay(rec)) return nullptr;
  if (rec->up.onStarted) rec->up.onStarted(rec);
  startPlayM(rec, false);  // when it fails the record stays, inert, until the requester leaves
  return rec;
}

std::shared_ptr<tReplayViewer> tNatDevPort::NatDeviceAddClientresPlayHis(const tVDPlayFileinfox& found,
                                                                         const tRemoteCtrl& cmd, tReplayRequester up) {
  // The window of a found file is its own, unless the requester names one
  // (an RTSP Range: clock=).
  if (up.window.begin == 0) up.window.begin = found.struStartTime;
  if (up.window.end == 0) up.window.end = found.struStopTime;
  tRemoteCtrl c = cmd;
  return NatDeviceAddClientresReplay(fileFromFound(found), c, std::move(up));
}

bool tNatDevPort::NatPlayAddClient(const tRemoteCtrl& cmd, const uint8_t* payload, size_t n, tConnRef conn) {
  if (!payload || n < tVDPlayFileinfo::kSize + 16) {
    logWarn("replay request of " + std::to_string(n) + " bytes ignored (file record and window expected)");
    return false;
  }
  auto io = tIOHandle{conn}.lock();
  if (!io) return false;
  auto rec = std::make_shared<tReplayViewer>();
  wireDecode(payload, tVDPlayFileinfo::kSize, rec->pvd);
  rec->VdPewPlay.fpriwtime = readF64(payload + tVDPlayFileinfo::kSize);
  rec->VdPewPlay.fPlayEndTime = readF64(payload + tVDPlayFileinfo::kSize + 8);
  rec->devPort = cmd.fport;
  rec->channeltype = cmd.fdata;
  rec->showport = 0;
  rec->up.conn = std::make_shared<tIOViewerConn>(io);
  rec->up.forwardEof = true;
  // Play controls are shorter than a command record.
  io->setMinPayloadLive(1, true);
  if (!addReplay(rec)) return true;
  startPlayM(rec, true);
  return true;
}

void tNatDevPort::ClientDisConnectedP(const std::shared_ptr<tReplayViewer>& rec) {
  if (!rec || !rec->markReleased()) return;
  {
    std::lock_guard g(flockplay);
    rec->inuse = false;
    std::erase(fclientinfopls, rec);
  }
  rec->releaseIoclient();
}

size_t tNatDevPort::replayCount() const {
  std::lock_guard g(flockplay);
  return fclientinfopls.size();
}

std::vector<std::shared_ptr<tReplayViewer>> tNatDevPort::replays() const {
  std::lock_guard g(flockplay);
  return fclientinfopls;
}

bool tNatDevPort::startPlayM(const std::shared_ptr<tReplayViewer>& rec, bool recordDownload) {
  tNatNvsNodebase* top = findtopParent();
  tDeviceMan* man = deviceMan();
  // A node that is its own live source has no video connection to ask
  // recordings of: it serves them itself, or has none (a standard camera).
  if (top && top->opensOwnLive()) {
    if (top->opensOwnReplay()) return top->openOwnReplay(*this, rec, recordDownload);
    logWarn("replay refused: " + logName() + " is a standard camera without recordings");
    return false;
  }
  if (!top || !man || !man->env().pool) {
    if (rec->ffile) logWarn("未找到历史播放设备GUID--");
    return false;
  }
  auto io = man->env().pool->addclient(0, fieldText(top->fNatLogin.sip), int32_t(top->fNatLogin.port), ioclientv);
  if (!io) return false;
  // A client's replay is a recording download: the pool does not reopen
  // it when the downstream server pauses; a file replay that stays silent
  // for a minute is reopened and asks again.
  io->fRecordDownload = recordDownload;
  std::weak_ptr<tNatDevPort> wp = std::static_pointer_cast<tNatDevPort>(shared_from_this());
  std::weak_ptr<tReplayViewer> wr = rec;
  std::weak_ptr<TIOClient> wio = io;
  io->setClientConnected([wp, wr, wio](tIOHandle) {
    auto p = wp.lock();
    auto r = wr.lock();
    auto c = wio.lock();
    if (!r) {
      logWarn("VdPewInfo is nil");
      return;
    }
    if (p && c) p->HisClientConnected(*c, *r);
  });
  const bool file = rec->ffile;
  io->setDealNatdata([wp, wr, file](const uint8_t* d, int32_t off, int32_t len, tIOHandle) {
    auto p = wp.lock();
    auto r = wr.lock();
    if (!p || !r || !d || off < 0 || len < 0) return;
    if (file)
      p->DealReplayVedioDataM(r, d, off, len);
    else
      p->DealVedioDataUp(r, d, off, len);
  });
  if (!io->IOstart(0)) {  // the address does not parse (logged)
    io->clearHandlers();
    io->iostop(true);
    return false;
  }
  rec->setIoclient(io);
  // The requester may have left meanwhile: its release found no connection.
  if (rec->released()) {
    rec->releaseIoclient();
    return false;
  }
  io->fconnecttime = io->clock().nowNs();
  boost::asio::post(io->context(), [io] { io->ConnectAsync(); });
  logDebug("开始历史播放--send DVM_PLAYHis");
  logInfo("replay of " + logName() + (recordDownload ? " (download)" : "") + " started");
  return true;
}

void tNatDevPort::HisClientConnected(tIOClientBase& io, tReplayViewer& rec) {
  tNatNvsNodebase* top = findtopParent();
  tNatNvsDev* dev = device();
  if (!top || !dev) return;
  auto bytes = makeReplayRequest(rec, dev->nvs() ? dev->nvs()->guid() : top->guid(), dev->guid());
  tRemoteCtrl c{};
  wireDecode(bytes.data(), bytes.size(), c);
  top->localcmd(c);
  wireEncode(c, bytes.data());
  io.postsend(bytes.data(), bytes.size());
  rec.requestSent(io);
}

void tNatDevPort::DealReplayVedioDataM(const std::shared_ptr<tReplayViewer>& rec, const uint8_t* data, int32_t offset,
                                       int32_t len) {
  const uint8_t* payload = data + offset;
  if (isEofFrame(payload, size_t(len))) {
    logInfo("历史回放播放完毕 " + logName());
    // The record forgets the connection, so nothing later stops a
    // connection that the pool has handed to someone else.
    rec->releaseIoclient();
    if (rec->inuse && rec->up.conn->active()) {
      if (rec->up.forwardEof) rec->up.conn->sendFrame(wholeFrame(data, offset, len));
      if (rec->up.onEof) rec->up.onEof();
    }
    return;
  }
  if (!rec->inuse || !rec->up.conn->active()) return;
  ++rec->fframes;
  rec->up.conn->sendFrame(wholeFrame(data, offset, len));
}

void tNatDevPort::DealVedioDataUp(const std::shared_ptr<tReplayViewer>& rec, const uint8_t* data, int32_t offset,
                                  int32_t len) {
  auto frame = wholeFrame(data, offset, len);
  std::lock_guard g(flockplay);
  if (!rec->inuse || !rec->up.conn->active()) return;
  ++rec->fframes;
  rec->up.conn->sendFrame(frame);
}

void tNatDevPort::ownReplayFrame(const std::shared_ptr<tReplayViewer>& rec, const tSharedBytes& frame) {
  if (!rec->inuse || rec->released() || !rec->up.conn->active()) return;
  ++rec->fframes;
  rec->up.conn->sendFrame(frame);
}

void tNatDevPort::ownReplayEnd(const std::shared_ptr<tReplayViewer>& rec, double frameTime) {
  if (!rec->inuse || rec->released() || !rec->up.conn->active()) return;
  logInfo("历史回放播放完毕 " + logName());
  if (rec->up.forwardEof) {
    static constexpr uint8_t kEof[] = {'E', 'O', 'F'};
    rec->up.conn->sendFrame(std::make_shared<const std::vector<uint8_t>>(
        dozivo::media::BuildMediaFrame(dozivo::media::kFrameSysHead, frameTime, kEof, sizeof kEof)));
  }
  if (rec->up.onEof) rec->up.onEof();
}

void tNatDevPort::DealNatdataV(const std::shared_ptr<tReplayViewer>& rec, const uint8_t* msg, size_t n) {
  // Only play controls and the stop byte go down; the replay connection
  // is no command path into the downstream server.
  if (rec->control(msg, n)) return;
  if (rec->fdroppedControls++ % 100 == 0)
    logWarn("replay: message of " + std::to_string(n) + " bytes from the requester is no play control, dropped (" +
            std::to_string(rec->fdroppedControls.load()) + " so far)");
}

// ---------------------------------------------------------------------------
// Device

bool tNatNvsDev::NatPlayAddClient(const tRemoteCtrl& cmd, const uint8_t* payload, size_t n, tConnRef conn) {
  if (cmd.fport < 0 || size_t(cmd.fport) >= fportls.size()) return false;
  fportls[size_t(cmd.fport)]->NatPlayAddClient(cmd, payload, n, conn);
  return true;
}

std::shared_ptr<tReplayViewer> tNatNvsDev::NatDeviceAddClientDevReplay(const tVDPlayFileinfo& file,
                                                                       const tRemoteCtrl& cmd, tReplayRequester up) {
  if (fportls.empty()) return nullptr;
  return fportls[0]->NatDeviceAddClientresReplay(file, cmd, std::move(up));
}

std::shared_ptr<tReplayViewer> tNatNvsDev::NatDeviceAddClientDevPlayHis(const tVDPlayFileinfox& found,
                                                                        const tRemoteCtrl& cmd, tReplayRequester up) {
  if (fportls.empty()) return nullptr;
  return fportls[0]->NatDeviceAddClientresPlayHis(found, cmd, std::move(up));
}

// ---------------------------------------------------------------------------
// tReplayMan

bool tReplayMan::search(tNatDevPort& port, int32_t hwnd, double begin, double end, bool shortForm, uint16_t* cmdid,
                        uint8_t recordType, uint32_t ticket) {
  tNatNvsDev* dev = port.device();
  if (!dev) return false;
  tRemoteCtrl c{};
  c.ftype = DVM_PlayQry;
  c.fsubtype = DVM_THREECMD;
  c.fdevtype = shortForm ? 1 : 0;
  c.fdata = recordType;
  c.fguid = dev->guid();
  c.fport = port.getRDNatDevPort().fport;
  c.fneedback = 1;
  c.fHwnd = hwnd;
  c.fiobase = ticket;
  tPLAYNETQRY q{begin, end};
  uint8_t buf[tPLAYNETQRY::kSize];
  wireEncode(q, buf);
  return dev->sendcmdX(c, buf, sizeof buf, cmdid);
}

void tReplayMan::DVMUserPlayQry(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len) {
  if (!data || offset < 0 || len < int32_t(tRemoteCtrl::kSize) + 1) return;
  // The answer's last byte is not part of it, yet a server that ends on
  // its last record is read whole: records are counted in the full message
  // (the spare byte never makes one).
  const size_t n = size_t(len) - tRemoteCtrl::kSize;
  const auto to = fman.requesters().find(cmd.fHwnd);
  tReplayFileSet set;
  if (!parseSearchAnswer(cmd, data + offset + tRemoteCtrl::kSize, n, to && to.sink->fillsSearchChannel(), set)) {
    // Count 0: nothing is stored; a requester still hears that nothing
    // was found instead of waiting for an answer that never comes.
    if (to) to.sink->searchAnswer(to.index, cmd, std::make_shared<const tReplayFileSet>());
    return;
  }
  logDebug("buf size--" + std::to_string(len - 1));
  if (to) {
    to.sink->searchAnswer(to.index, cmd, std::make_shared<const tReplayFileSet>(std::move(set)));
  } else if (fman.env().post) {
    // A window of this program (the console): the set goes with the message.
    const bool full = set.full();
    const int64_t w = int64_t(cmd.fdata) * 10000 + int64_t(set.count());
    fman.env().post(full ? WM_PLayMain : WM_PLayMainX, w, std::make_shared<const tReplayFileSet>(std::move(set)));
  }
}

bool tReplayMan::playFile(const tVDPlayFileinfo& file, int32_t hwnd, tReplayRequester up) {
  auto node = fman.getNvsNodeByID(file.fVDFileFlag.fguid);
  if (!node || node->fnodetype != ndNatNvsDev || !up.conn) return false;
  auto* dev = static_cast<tNatNvsDev*>(node.get());
  tNatNvsNodebase* carrier = dev->findtopParent();
  if (!carrier) return false;
  tRemoteCtrl c{};
  c.ftype = DVM_Playpoint;
  c.fdevtype = 1;
  c.fneedback = 1;
  c.fguid = dev->guid();
  c.fport = 1;
  // The downstream server echoes it; the requester is found from the
  // waiting entry below, never from this value.
  c.fiobase = up.conn->value();
  c.fHwnd = hwnd;
  uint8_t buf[tVDPlayFileinfo::kSize];
  wireEncode(file, buf);
  // The entry waits before the command leaves: a fast reply finds it.
  std::lock_guard g(fmu);
  uint16_t id = 0;
  if (!dev->sendcmdX(c, buf, sizeof buf, &id)) return false;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(fpending, [now](const tPendingPlay& p) { return p.deadline <= now; });
  if (fpending.size() >= kMaxPending) fpending.pop_front();
  fpending.push_back(tPendingPlay{carrier, id, now + kPendingLife, std::move(up)});
  return true;
}

size_t tReplayMan::pendingCount() const {
  std::lock_guard g(fmu);
  return fpending.size();
}

void tReplayMan::DVMPlaypoint(tNatNvsNodebase& carrier, const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset,
                              int32_t len) {
  logDebug("开始历史播放--recv DVM_PLAYpoint back");
  tReplayRequester up;
  {
    std::lock_guard g(fmu);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(fpending, [now](const tPendingPlay& p) { return p.deadline <= now; });
    auto it = std::find_if(fpending.begin(), fpending.end(),
                           [&](const tPendingPlay& p) { return p.carrier == &carrier && p.cmdid == cmd.fcmdid; });
    if (it == fpending.end()) {
      logWarn("replay start reply without a waiting requester, ignored");
      return;
    }
    up = std::move(it->up);
    fpending.erase(it);
  }
  if (!data || offset < 0 || len < int32_t(tRemoteCtrl::kSize + tVDPlayFileinfo::kSize)) {
    logWarn("replay start reply of " + std::to_string(len) + " bytes, no file record");
    return;
  }
  tVDPlayFileinfo file{};
  wireDecode(data + offset + tRemoteCtrl::kSize, tVDPlayFileinfo::kSize, file);
  auto node = fman.getNvsNodeByID(file.fVDFileFlag.fguid);
  if (!node || node->fnodetype != ndNatNvsDev) {
    logWarn("未找到历史播放设备GUID--" + selfGUIDToString(file.fVDFileFlag.fguid));
    return;
  }
  tRemoteCtrl c = cmd;
  c.fdata = 0;
  static_cast<tNatNvsDev*>(node.get())->NatDeviceAddClientDevReplay(file, c, std::move(up));
}
