/*
 * Turns a platform's INVITE into a session that streams one camera to it as RTP over UDP, and
 * keeps that session alive or ends it. tSipMedia::Invite takes a ticketed port slot from the
 * platform's tMediaHub, and startSession parses the body, finds the camera, binds the RTCP socket,
 * opens the RTP output and attaches a tSipViewerConn to the channel. While frames flow, the sender
 * thread calls RtpFrameSent, which counts them and may send sender reports. The hub's poll thread
 * receives RTCP, releases sessions that were marked or fell silent, and closes their sockets.
 * Release runs at most once per session (freleased) and returns the slot only by its ticket.
 */
#include "sip/SipSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/AppBase.h"
#include "core/LogText.h"
#include "core/wire/Command.h"
#include "devices/DeviceMan.h"
#include "devices/LiveIO.h"
#include "devices/NatDevPort.h"
#include "medialib/MediaFrame.h"
#include "net/IOClientMem.h"
#include "net/MediaSend.h"
#include "sip/SipRequests.h"

namespace dozivo::sip {

namespace {

// Monotonic clock in milliseconds, used by the hub's now() when no nowMs function was injected.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool isDottedIpv4(const std::string& s) {
  if (s.size() < 7 || s.size() > 15) return false;
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// A live viewer for a session's RTP output: it starts at a key frame (the
// platform's decoder never begins with frames that refer to pictures it has
// not seen), and when the output goes (stall rule, send error) it marks the
// session so that its hub releases it.
class tSipViewerConn : public tIOViewerConn {
 public:
  // The false passed to the base and the weak session pointer mean the viewer never keeps the
  // session alive. It can only mark the session if the session still exists.
  tSipViewerConn(std::shared_ptr<tIOClientBase> io, std::weak_ptr<TSession> s)
      : tIOViewerConn(std::move(io), false), fsession(std::move(s)) {}
  // The output is a kind-11 connection like an RTSP player's UDP output, so
  // its kind cannot say what it serves: this viewer is a platform's.
  tKind viewerKind() const override { return tKind::Sip; }
  // Until the first I-frame arrives, frames are dropped but reported as sent. A false return would
  // count as a send failure on the output. fstarted flips once and stays true, so later frames of
  // any type pass through.
  bool sendFrame(const tSharedBytes& frame) override {
    if (!fstarted.load(std::memory_order_relaxed)) {
      if (!frame || frame->size() <= dozivo::media::kMediaFrameTypeOffset ||
          (*frame)[dozivo::media::kMediaFrameTypeOffset] != ftIFrame)
        return true;  // not yet: skipped, not refused
      fstarted = true;
    }
    return tIOViewerConn::sendFrame(frame);
  }
  // Wraps the release handler so that the session is marked for release by its hub, after the
  // caller's own handler has run.
  void hook(std::function<void(const uint8_t*, size_t)> onMessage, std::function<void()> onRelease) override;

 private:
  // Held weakly, so the viewer attached to the channel does not keep a released session alive.
  std::weak_ptr<TSession> fsession;
  std::atomic<bool> fstarted{false};
};

}  // namespace

// ---------------------------------------------------------------------------
// Pure parts

int localMediaPort(int base, int slot, int clientIdx) {
  // A non-positive base or a negative index means there is no port. The caller treats 0 as "local
  // port out of range".
  if (base <= 0 || slot < 0 || clientIdx < 0) return 0;
  // Computed in 64 bits so large inputs cannot overflow. Example: base 20000, slot 3, client 2
  // gives 20000 + 6 + 400 = 20406 for RTP and 20407 for RTCP.
  const int64_t p = int64_t(base) + 2 * int64_t(slot) + int64_t(kMediaPortsPerClient) * clientIdx;
  // The RTCP port p + 1 must also fit, so p = 65535 is refused.
  return p + 1 <= 65535 ? int(p) : 0;
}

int sessionCap(int wanted, int portBase, int platforms, int clientIdx, std::string* why) {
  // A wanted value of 0 or less still yields one session. logCaps stays quiet in that case,
  // because the cap is not below wanted.
  int cap = std::clamp(wanted, 1, kMaxSessionSlots);
  // Example: wanted 150 with 2 platforms is cut to 100, so 100 sessions × 2 ports fill exactly the
  // 200 ports of one platform.
  if (platforms > 1 && cap > kMediaPortsPerClient / 2) {
    cap = kMediaPortsPerClient / 2;
    if (why)
      *why = "with " + std::to_string(platforms) + " platforms more would run into the next platform's ports (" +
             std::to_string(kMediaPortsPerClient) + " ports each)";
  }
  // Slot s uses base + 200 x idx + 2s and the port after it.
  const int64_t first = int64_t(portBase) + int64_t(kMediaPortsPerClient) * std::max(clientIdx, 0);
  // Each slot needs two ports, both at most 65535. Example: portBase 65400, idx 0 gives room
  // (65536 − 65400) / 2 = 68. The last slot, 67, then uses 65534 and 65535.
  const int64_t room = std::max<int64_t>(0, (65536 - first) / 2);
  if (cap > room) {
    cap = int(room);
    if (why) *why = "more would run its session ports past 65535";
  }
  return cap;
}

// Searches from fnext, so free slots are handed out round robin. Example: with 3 slots, 0 and 1
// taken and fnext 2, giving back 0 and then taking yields slot 2 first, and slot 0 only on the
// next take.
std::optional<tSlotTicket> tSipPortSlots::take() {
  std::lock_guard g(fmu);
  const size_t n = fused.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (fnext + k) % n;
    if (fused[i]) continue;
    fused[i] = true;
    // Each take gets a fresh generation from the shared counter, so a ticket from an earlier
    // holding of the same slot never matches again.
    fgen[i] = ++fcounter;
    fnext = (i + 1) % n;
    return tSlotTicket{int(i), fgen[i]};
  }
  return std::nullopt;
}

// Returns false for an out-of-range slot, a slot already free, or a stale generation. A repeated
// Release with an old ticket is therefore a no-op even if another session has taken the slot
// since.
bool tSipPortSlots::give(const tSlotTicket& t) {
  std::lock_guard g(fmu);
  if (t.slot < 0 || size_t(t.slot) >= fused.size()) return false;
  const size_t i = size_t(t.slot);
  if (!fused[i] || fgen[i] != t.gen) return false;
  fused[i] = false;
  return true;
}

int tSipPortSlots::used() const {
  std::lock_guard g(fmu);
  int n = 0;
  for (bool b : fused) n += b ? 1 : 0;
  return n;
}

// Used as the "why" text of refused INVITEs in counters and logs.
const char* inviteFaultText(tInviteFault f) {
  switch (f) {
    case tInviteFault::none:
      return "ok";
    case tInviteFault::noUdp:
      return "no UDP in the body";
    case tInviteFault::shortAddress:
      return "Socket address shorter than 7 bytes";
    case tInviteFault::badAddress:
      return "Socket address is not a dotted IPv4 address";
    case tInviteFault::badPort:
      return "Socket port missing or out of range";
  }
  return "?";
}

tInviteFault parseInviteBody(std::string_view body, tInviteMedia& out) {
  // Only the first "UDP" in the whole body is used, wherever it occurs. The port is read from the
  // text right after it.
  const size_t udp = body.find("UDP");
  if (udp == std::string_view::npos) return tInviteFault::noUdp;
  // The port: the decimal behind the first "UDP" of the body.
  size_t at = udp + 3;
  while (at < body.size() && body[at] == ' ') ++at;
  uint32_t port = 0;
  size_t digits = 0;
  // Reads at most 6 digits. Six digits means a value that was too long, and the check below
  // refuses it. Example: "UDP 123456" gives digits 6 and returns badPort.
  while (at < body.size() && body[at] >= '0' && body[at] <= '9' && digits < 6) {
    port = port * 10 + uint32_t(body[at] - '0');
    ++at;
    ++digits;
  }
  // The address: the Socket element's text up to " UDP".
  std::string sock = getitemkey(body, "Socket");
  const size_t cut = sock.find(" UDP");
  // The length check counts leading spaces, because they are stripped only after the cut. A
  // missing " UDP" gives the same fault as a short address, and that fault gets no final answer.
  if (cut == std::string::npos || cut < 7) return tInviteFault::shortAddress;
  sock.resize(cut);
  while (!sock.empty() && sock.front() == ' ') sock.erase(0, 1);
  // The address check comes before the port check, so a body with both a bad address and a bad
  // port reports badAddress.
  if (!isDottedIpv4(sock)) return tInviteFault::badAddress;
  // Port 65535 is refused because RTCP goes to rtpPort + 1.
  if (digits == 0 || digits > 5 || port == 0 || port > 65534) return tInviteFault::badPort;
  // out is written only on success, so a failed parse leaves the session's media fields as they
  // were.
  out.namedIp = sock;
  out.rtpPort = uint16_t(port);
  return tInviteFault::none;
}

// ---------------------------------------------------------------------------
// The hub of one platform: port slots and the RTCP poll loop.

class tMediaHub : public std::enable_shared_from_this<tMediaHub> {
 public:
  // The slot table is sized by sessionCap, so this platform's ports stay below 65536 and out of
  // the next platform's range.
  tMediaHub(int idx, tSipMediaConfig cfg, std::function<int64_t()> nowMs)
      : fslots(sessionCap(cfg.maxSessions, cfg.portBase, cfg.platforms, idx)),
        fidx(idx),
        fcfg(cfg),
        fnowMs(std::move(nowMs)) {}
  ~tMediaHub() {
    // stop() may already have run through tSipMedia::stop. A second call finds an empty list and a
    // thread that is no longer joinable, so it does nothing.
    stop();
    if (fwake >= 0) ::close(fwake);
  }

  bool start() {
    // The eventfd lets add, wake and stop cut short the poll thread's wait instead of waiting up
    // to pollMs. It must exist before the thread starts, because run polls it.
    fwake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fwake < 0) return false;
    fthread = std::thread([this] { run(); });
    return true;
  }
  // Owner: every session released, the thread joined, sockets closed.
  void stop() {
    std::vector<std::shared_ptr<TSession>> snap;
    {
      std::lock_guard g(fmu);
      // Sessions are released from a copy, outside fmu, because Release stops outputs, returns
      // slots and wakes this hub.
      snap = flive;
    }
    for (auto& s : snap) s->Release();
    // fstop is set only after the releases, so a final pass could still see them. The join then
    // makes this thread the only one left to close sockets.
    fstop = true;
    wake();
    if (fthread.joinable()) fthread.join();
    std::lock_guard g(fmu);
    for (auto& s : flive) closeRtcp(*s);
    flive.clear();
  }
  void add(std::shared_ptr<TSession> s) {
    {
      std::lock_guard g(fmu);
      flive.push_back(std::move(s));
    }
    wake();
  }
  // Adds 1 to the eventfd counter. The non-blocking write's result is ignored, because any
  // non-zero counter already wakes poll.
  void wake() {
    if (fwake < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fwake, &one, sizeof one);
  }
  std::vector<std::shared_ptr<TSession>> live() const {
    std::lock_guard g(fmu);
    return flive;
  }
  int64_t now() const { return fnowMs ? fnowMs() : steadyMs(); }

  tSipPortSlots fslots;

 private:
  static void closeRtcp(TSession& s) {
    int fd = -1;
    {
      std::lock_guard g(s.flock);
      // The descriptor is taken out under the session's lock, and the session sees -1 from then
      // on. That keeps RtpFrameSent from using it and the destructor from closing it again.
      fd = std::exchange(s.frtcpFd, -1);
    }
    if (fd >= 0) ::close(fd);
  }

  // Poll thread: the datagrams waiting on one session's RTCP socket. Only
  // datagrams from the platform (its signalling address or the address its
  // INVITE named) count as life; the content is not read.
  void receive(TSession& s, int fd, std::vector<char>& buf) {
    // At most 32 datagrams per socket per tick, so one busy socket cannot starve the others or the
    // housekeeping pass.
    for (int i = 0; i < 32; ++i) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) break;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      // A datagram shorter than 8 bytes, or one from any address other than the two accepted, is
      // counted as foreign and does not refresh the silence timer.
      if (n < 8 || (s.fplatformIp != ip && s.fmedia.namedIp != ip)) {
        ++fforeign;
        continue;
      }
      // Feeds the keeper's last-receive time, which housekeeping uses for the silence rule.
      s.fkeeper.RtcpReceived(std::chrono::system_clock::now());
      ++s.frtcpCount;
    }
  }

  void run() {
    std::vector<char> buf(2048);
    std::vector<pollfd> pfds;
    std::vector<std::shared_ptr<TSession>> snap;
    while (!fstop) {
      snap = live();
      // The pollfd list is rebuilt every pass from the current session list. Index 0 is the
      // eventfd, and session i sits at i + 1.
      pfds.assign(1, pollfd{fwake, POLLIN, 0});
      for (auto& s : snap) {
        std::lock_guard g(s->flock);
        // A socket already closed shows up as -1, which poll ignores and the loop below skips.
        pfds.push_back(pollfd{s->frtcpFd, POLLIN, 0});
      }
      const int r = ::poll(pfds.data(), pfds.size(), fcfg.pollMs);
      // A persistent poll error would otherwise make the loop spin. EINTR just retries on the next
      // pass.
      if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (pfds[0].revents & POLLIN) {
        uint64_t v = 0;
        // Reading the eventfd resets its counter, so the next poll blocks again until a new wake.
        [[maybe_unused]] ssize_t n = ::read(fwake, &v, sizeof v);
      }
      for (size_t i = 0; i < snap.size(); ++i)
        if (pfds[i + 1].fd >= 0 && (pfds[i + 1].revents & POLLIN)) receive(*snap[i], pfds[i + 1].fd, buf);
      // Runs on every pass, including timeouts, so marked or silent sessions are released within
      // about pollMs.
      housekeeping(snap);
    }
  }

  // Poll thread: releases what was marked or fell silent; closes the
  // sockets of released sessions and forgets them.
  void housekeeping(const std::vector<std::shared_ptr<TSession>>& snap) {
    const int64_t wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    bool gone = false;
    for (const auto& s : snap) {
      if (!s->freleased.load()) {
        // Whole seconds since the last RTCP datagram, or since the keeper started. Example: with
        // rtcpSilenceSec 45, a last receive 46 000 ms ago gives silent 46, and the session is
        // released.
        const int64_t silent = (wall - s->fkeeper.lastRtcpRecvMs()) / 1000;
        if (s->marked() || silent >= fcfg.rtcpSilenceSec) {
          logInfo("SIP media session " + logEscape(s->CallID(), 48) + " of platform " + std::to_string(fidx) +
                      (s->marked() && silent < fcfg.rtcpSilenceSec
                           ? std::string(": its output stopped, released")
                           : ": no RTCP for " + std::to_string(silent) + " s, released"),
                  true);
          s->Release();
        }
      }
      // This also catches sessions released by other threads (BYE, registration loss, refusal in
      // Invite). Their sockets are closed here, which is the only place that closes them.
      if (s->freleased.load()) {
        closeRtcp(*s);
        gone = true;
      }
    }
    // fmu is taken only when something is to be removed, so quiet passes never contend with add or
    // live().
    if (!gone) return;
    std::lock_guard g(fmu);
    std::erase_if(flive, [](const std::shared_ptr<TSession>& s) { return s->freleased.load(); });
  }

  const int fidx;
  const tSipMediaConfig fcfg;
  const std::function<int64_t()> fnowMs;
  mutable std::mutex fmu;
  std::vector<std::shared_ptr<TSession>> flive;  // sessions with an RTCP socket
  int fwake = -1;
  std::thread fthread;
  std::atomic<bool> fstop{false};
  uint64_t fforeign = 0;  // poll thread: RTCP datagrams from elsewhere, dropped
};

// ---------------------------------------------------------------------------
// TSession

void tSipViewerConn::hook(std::function<void(const uint8_t*, size_t)> onMessage, std::function<void()> onRelease) {
  // Captured weakly, so a release handler that fires after the session is gone does nothing to it.
  std::weak_ptr<TSession> ws = fsession;
  tIOViewerConn::hook(std::move(onMessage), [ws, onRelease = std::move(onRelease)] {
    if (onRelease) onRelease();
    if (auto s = ws.lock()) s->markForRelease();
  });
}

TSession::TSession(tRIZurClient& owner, const tSipMessage& invite, tSlotTicket slot, int localPort,
                   std::weak_ptr<tMediaHub> hub)
    : fowner(&owner),
      fclientIdx(owner.flsidx()),
      fhead(tSessionHead::fromInvite(invite, std::to_string(tickCount()))),
      fslot(slot),
      flocalPort_(localPort),
      fhub(std::move(hub)) {
  // Gives releaseTimeMs a value from the hub's clock from the start. Release overwrites it.
  if (auto h = fhub.lock()) freleaseTimeMs = h->now();
}

TSession::~TSession() {
  // The hub closes the socket; a session that never reached a hub closes
  // its own.
  if (frtcpFd >= 0) ::close(frtcpFd);
}

void TSession::markForRelease() {
  // A released or already-marked session is left alone. The exchange makes sure only the first
  // marker wakes the hub.
  if (freleased.load() || fmarked.exchange(true)) return;
  if (auto h = fhub.lock()) h->wake();
}

void TSession::Release() {
  // The exchange makes Release idempotent across the receive, poll, sender and keep-alive threads.
  // Only the first caller gets past it.
  if (freleased.exchange(true)) return;
  std::shared_ptr<TIOClient> io;
  std::shared_ptr<tRtpUdpOutput> out;
  uint32_t handle = 0;
  {
    std::lock_guard g(flock);
    // factive is cleared under the same lock RtpFrameSent holds, so no sender report can start
    // after this block.
    factive = false;
    io = std::move(FIO);
    out = std::move(fout);
    handle = FIOhandle;
  }
  // The sender stops reaching this session, then the output stops: its
  // release handler detaches it from the channel. Only the use this
  // session took is stopped.
  if (out) out->sender().setSession({});
  // The pool connection may serve another use by now. It is stopped only while its handle still
  // equals the one recorded at start.
  if (io && io->handle().value == handle) io->iostop(true);
  auto h = fhub.lock();
  if (h) {
    // The ticket returns the slot only if this session still holds it.
    h->fslots.give(fslot);
    freleaseTimeMs = h->now();
    h->wake();
  }
  // Only sessions that ran are announced (refusals are counted instead).
  if (io)
    logInfo("SIP media session " + logEscape(fhead.callId, 48) + " of platform " + std::to_string(fclientIdx) +
            " released");
}

// Only BYE and CANCEL return true. Every other request returns false.
bool TSession::RecvRequest(const tSipMessage& m) {
  const std::string_view method = methodOf(m.head);
  if (method == "BYE" || method == "CANCEL") {
    fowner->SendRaw(layoutSessionReply(m, fhead, "200 OK", ""));
    return true;
  }
  if (method == "DO") {
    // PTZ for the session's own camera; any other DO gets the same answer
    // with an empty Command.
    std::string command;
    if (getitemkey(m.body, "Variable") == "PTZCommand") {
      command = getitemkey(m.body, "Command");
      // An over-long command is cleared. A non-empty fptz then receives an empty command.
      if (command.size() > 256) command.clear();
      // With no ptz function set, the command counts as relayed and is answered 200 without going
      // anywhere.
      const tPtzResult r = fptz ? fptz(*fowner, command, fdevid) : tPtzResult::relayed;
      if (r == tPtzResult::refused) fowner->SendRaw(layoutSessionReply(m, fhead, "400 Bad Request", ""));
      // A refused command gets a 400. Any other result that is not relayed gets no answer from
      // here.
      if (r != tPtzResult::relayed) return false;
    }
    // The reply echoes the command, XML-escaped. It is empty for a DO that does not name
    // PTZCommand.
    fowner->SendRaw(layoutSessionReply(m, fhead, "200 OK",
                                       "<?xml version=\"1.0\"?><Response>\r\n<ControlResponse>\r\n"
                                       "<Variable>PTZCommand</Variable>\r\n<Result>0</Result>\r\n<Command>" +
                                           xmlEscape(command) + "</Command>\r\n</ControlResponse>\r\n</Response >"));
    return false;
  }
  // A retransmitted INVITE with the original CSeq gets the stored 200 again. fokReply is empty
  // until Invite has finished, so earlier copies get nothing.
  if (method == "INVITE" && !fokReply.empty() && getHeader(m.head, "CSeq") == finviteCSeq) {
    fowner->SendRaw(fokReply);
    return false;
  }
  // ACK, INFO, a new INVITE inside the session …: nothing to do.
  return false;
}

void TSession::RtpFrameSent(const dozivo::media::tRtpFrameStats& stats) {
  std::lock_guard g(flock);
  // Stops accounting once Release has cleared factive, or before startSession has set it.
  if (!factive.load()) return;
  const auto now = std::chrono::system_clock::now();
  const auto act = fkeeper.FrameSent(stats.packets, stats.payloadBytes, now);
  if (act == dozivo::media::tRtcpAction::SendReport && frtcpFd >= 0) {
    uint8_t sr[dozivo::media::kRtcpSenderReportLen];
    dozivo::media::BuildRtcpSenderReport(stats.rtpHead.data(), fkeeper.spCount, fkeeper.spByteCount, now, sr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Reports go to the platform's signalling address at the port after its RTP port. Example:
    // rtpPort 30000 sends RTCP to 30001.
    to.sin_port = htons(uint16_t(fmedia.rtpPort + 1));
    ::inet_pton(AF_INET, fplatformIp.c_str(), &to.sin_addr);
    // A failed report is not an error of the stream.
    [[maybe_unused]] ssize_t n = ::sendto(frtcpFd, sr, sizeof sr, MSG_DONTWAIT | MSG_NOSIGNAL,
                                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } else if (act == dozivo::media::tRtcpAction::Expire) {
    // Released by the hub, never here: this thread is sending on the output.
    fmarked = true;
    // fmarked is set directly, and the hub releases the session on its next pass.
    if (auto h = fhub.lock()) h->wake();
  }
}

tSipMediaSessionInfo TSession::info() const {
  tSipMediaSessionInfo i;
  i.clientIdx = fclientIdx;
  i.callId = fhead.callId;
  i.camera = fdevid;
  i.dest = fplatformIp + ":" + std::to_string(fmedia.rtpPort);
  i.localPort = flocalPort_;
  i.rtcpReceived = frtcpCount.load();
  const int64_t wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Read outside flock, like the RTCP count. Only the packet and byte counters are taken under the
  // lock.
  i.rtcpAgeMs = wall - fkeeper.lastRtcpRecvMs();
  std::lock_guard g(flock);
  i.packets = fkeeper.spCount;
  i.bytes = fkeeper.spByteCount;
  return i;
}

// ---------------------------------------------------------------------------
// tSipMedia

tSipMedia::tSipMedia(tSipMediaEnv env) : fenv(std::move(env)) {
  // Warns once per platform whose session count is clamped by the starting config.
  logCaps();
}

void tSipMedia::setPlatforms(int n) {
  {
    std::lock_guard g(fmu);
    // Only the count is changed under fmu. Already-created hubs keep the slot tables they were
    // built with.
    fenv.cfg.platforms = n;
  }
  logCaps();
}

void tSipMedia::logCaps() const {
  const auto& c = fenv.cfg;
  for (int i = 0; i < c.platforms; ++i) {
    std::string why;
    const int cap = sessionCap(c.maxSessions, c.portBase, c.platforms, i, &why);
    // Only a cut below wanted, with a reason attached, is worth a warning.
    if (cap < c.maxSessions && !why.empty())
      logWarn("SipMaxSessions = " + std::to_string(c.maxSessions) + ": platform " + std::to_string(i) +
                  " runs at most " + std::to_string(cap) + " media sessions: " + why,
              true);
  }
}

tSipMedia::~tSipMedia() {
  stop();
}

void tSipMedia::stop() {
  std::map<int, std::shared_ptr<tMediaHub>> hubs;
  {
    std::lock_guard g(fmu);
    // With fstopped set, hub() returns null from here on, so later INVITEs find no slot and are
    // answered 486.
    fstopped = true;
    // The map is swapped out so each hub's stop, which joins a thread, runs without fmu held.
    hubs.swap(fhubs);
  }
  for (auto& [i, h] : hubs) h->stop();
}

void tSipMedia::dropPlatform(int idx) {
  std::shared_ptr<tMediaHub> h;
  {
    std::lock_guard g(fmu);
    auto it = fhubs.find(idx);
    if (it == fhubs.end()) return;
    h = std::move(it->second);
    fhubs.erase(it);
  }
  // A later hub(idx) builds a new hub with empty slots and a new poll thread.
  h->stop();
}

std::shared_ptr<tMediaHub> tSipMedia::hub(int idx) {
  std::lock_guard g(fmu);
  if (fstopped) return nullptr;
  // Hubs are created lazily on a platform's first INVITE. A failed start erases the empty entry,
  // so the next INVITE tries again.
  auto& h = fhubs[idx];
  if (!h) {
    auto made = std::make_shared<tMediaHub>(idx, fenv.cfg, fenv.nowMs);
    if (!made->start()) {
      fhubs.erase(idx);
      return nullptr;
    }
    h = std::move(made);
  }
  return h;
}

void tSipMedia::Invite(tRIZurClient& c, const tSipMessage& m) {
  auto h = hub(c.flsidx());
  std::optional<tSlotTicket> t;
  if (h) t = h->fslots.take();
  // No hub (stopped, or eventfd failure) and no free slot are treated the same way: a counted
  // refusal with 486.
  if (!t) {
    c.countEvent("INVITEs refused: every media port slot taken", logEscape(tSipRequests::targetSipId(m.head), 32));
    c.SendReply(m, "486 busy here", "");
    return;
  }
  c.SendReply(m, "100 Trying", "");
  const int lp = localMediaPort(fenv.cfg.portBase, t->slot, c.flsidx());
  // From here the session holds the ticket. Every refusal path below goes through Release, which
  // gives the slot back.
  auto s = std::make_shared<TSession>(c, m, *t, lp, h);
  std::string why;
  bool answer = true;
  if (lp == 0)
    why = "local port out of range";
  else if (s->CallID().empty())
    why = "no Call-ID";
  if (!why.empty() || !startSession(c, m, s, why, answer)) {
    c.countEvent("INVITEs refused", why);
    // Gives the slot back and stops whatever was opened; the hub closes
    // the RTCP socket.
    s->Release();
    // Everything except a too-short Socket address gets a final 400.
    if (answer) c.SendRaw(layoutSessionSdpReply1(c.pieces(), m, s->head(), "400 Bad Request"));
    return;
  }
  // The CSeq and the 200 are stored before addSession lists the session, so a retransmitted INVITE
  // routed to it already finds them.
  s->finviteCSeq = getHeader(m.head, "CSeq");
  s->fokReply = layoutSessionSdpReply(c.pieces(), m, s->head(), "200 OK", uint32_t(lp));
  c.addSession(s->CallID(), s);
  // The address the INVITE named is said once, here, when it is not the
  // platform's own (NAT, a media host of the platform's): nothing goes there.
  const std::string named =
      s->fmedia.namedIp == s->fplatformIp ? std::string() : " (the INVITE named " + s->fmedia.namedIp + ", not used)";
  logInfo("SIP media session " + logEscape(s->CallID(), 48) + " of platform " + std::to_string(c.flsidx()) +
              ": camera " + (fenv.devices ? fenv.devices->channelLogNameBySipId(s->fdevid) : logEscape(s->fdevid, 40)) +
              " to " + s->fplatformIp + ":" + std::to_string(s->fmedia.rtpPort) + ", RTCP " + s->fplatformIp + ":" +
              std::to_string(s->fmedia.rtpPort + 1) + named + ", local port " + std::to_string(lp),
          true);
  // The 200 is sent last, after the session is listed and logged.
  c.SendRaw(s->fokReply);
}

bool tSipMedia::startSession(tRIZurClient& c, const tSipMessage& m, const std::shared_ptr<TSession>& s,
                             std::string& why, bool& answer) {
  s->fplatformIp = c.row().ip;
  s->fptz = fenv.ptz;
  // The session's own fields are set before parsing, so the refusal paths can log and release it.
  const tInviteFault f = parseInviteBody(m.body, s->fmedia);
  if (f != tInviteFault::none) {
    why = inviteFaultText(f);
    answer = f != tInviteFault::shortAddress;
    return false;
  }
  // The camera: SIP id -> VDID (the mapping, else the id itself) -> channel.
  s->fdevid = tSipRequests::targetSipId(m.head);
  std::shared_ptr<tNatDevPort> port;
  if (fenv.devices && !s->fdevid.empty()) {
    std::string vdid = fenv.devices->getVdIDBySipId(s->fdevid);
    if (vdid.empty()) vdid = s->fdevid;
    // Only a VDID of exactly 38 characters is looked up. Any other length leaves port empty, and
    // the INVITE is refused as an unknown camera.
    if (vdid.size() == 38) port = fenv.devices->getDevportBYSipID(vdid);
  }
  if (!port) {
    why = "unknown camera " + logEscape(s->fdevid, 40);
    return false;
  }
  if (!fenv.pool) {
    why = "no connection pool";
    return false;
  }
  const int lp = s->flocalPort();

  // RTCP socket, bound to the port after the RTP port; the hub polls it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("no RTCP socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(lp + 1));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // The RTCP port is lp + 1, and localMediaPort has already made sure it is at most 65535.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    why = "RTCP port " + std::to_string(lp + 1) + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  {
    std::lock_guard g(s->flock);
    s->frtcpFd = fd;
    s->fkeeper.setSilenceSeconds(fenv.cfg.rtcpSilenceSec);
    // Starting the keeper before the hub sees the session gives the silence rule a start time to
    // count from.
    s->fkeeper.Start(std::chrono::system_clock::now(), true);
  }
  // From here the hub owns closing this socket, including when a later step refuses the session.
  if (auto h = s->fhub.lock()) h->add(s);

  // RTP output: to the platform's signalling address at the asked port,
  // bound to the session's local port.
  auto io = fenv.pool->addclient(0, s->fplatformIp, s->fmedia.rtpPort, iortspPutUdp);
  if (!io) {
    why = "no RTP output";
    return false;
  }
  auto out = std::make_shared<tRtpUdpOutput>(fenv.cfg.sipConfigured);
  // The sender holds the session weakly, so it only accounts frames through RtpFrameSent while the
  // session exists.
  out->sender().setSession(std::weak_ptr<dozivo::media::tSipMediaAccounting>(s));
  io->setdata(out);
  io->fLoclport = lp;
  if (io->IOstart(0)) io->ConnectServer();  // false for an output in any case: it receives nothing
  io->fconnecttime = io->clock().nowNs();
  // factive is false when the output could not start, which the refusal reports as a port that
  // could not be bound.
  if (!io->factive) {
    io->iostop(true);
    why = "RTP port " + std::to_string(lp) + " could not be bound";
    return false;
  }
  {
    std::lock_guard g(s->flock);
    s->FIO = io;
    s->FIOhandle = io->handle().value;
    s->fout = out;
    // factive is set only after the output is stored, so RtpFrameSent and active() see a session
    // only once it can be released by handle.
    s->factive = true;
  }
  tRemoteCtrl cmd{};
  cmd.ftype = DVM_VedioOut;
  cmd.fport = port->getRDNatDevPort().fport;
  cmd.fdata = 0;  // main stream
  // If the channel refuses, Invite's Release stops the output recorded just above.
  if (!port->NatDeviceAddClientres(cmd, std::make_shared<tSipViewerConn>(io, s))) {
    why = "the channel refused the viewer";
    return false;
  }
  return true;
}

std::vector<tSipMediaSessionInfo> tSipMedia::sessions() const {
  std::vector<std::shared_ptr<tMediaHub>> hubs;
  {
    std::lock_guard g(fmu);
    // Hub pointers are copied under fmu and each hub's list is read afterwards, so fmu and a hub's
    // lock are never held together.
    for (const auto& [i, h] : fhubs) hubs.push_back(h);
  }
  std::vector<tSipMediaSessionInfo> out;
  for (const auto& h : hubs)
    for (const auto& s : h->live())
      if (s->active()) out.push_back(s->info());
  return out;
}

size_t tSipMedia::activeCount() const {
  std::vector<std::shared_ptr<tMediaHub>> hubs;
  {
    std::lock_guard g(fmu);
    for (const auto& [i, h] : fhubs) hubs.push_back(h);
  }
  size_t n = 0;
  for (const auto& h : hubs)
    for (const auto& s : h->live()) n += s->active() ? 1 : 0;
  return n;
}

int tSipMedia::slotsUsed(int idx) const {
  std::lock_guard g(fmu);
  const auto it = fhubs.find(idx);
  // Holds fmu while the slot table takes its own lock. Nothing here takes those two locks in the
  // opposite order.
  return it == fhubs.end() ? 0 : it->second->fslots.used();
}

}  // namespace dozivo::sip
