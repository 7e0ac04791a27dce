// Live media sessions of the SIP cascade: a platform's INVITE becomes one
// TSession that streams a camera's main stream to the platform as RTP over
// UDP, sends RTCP sender reports and ends on BYE/CANCEL, RTCP silence,
// registration loss or shut-down.
//
// An INVITE takes a port slot of its platform's hub (SipMaxSessions slots, taken with a ticket, round robin; a late
// second release never frees a slot another session holds), or is answered "486" when none is free. It is answered
// "100", parsed (dotted IPv4 only; any address is accepted, and logged once when it is not the platform's own, but
// nothing is sent there), resolved to a channel, and gets its RTCP socket (local port + 1, owned by the session,
// closed only by the hub thread) and its kind-11 RTP output from the pool (to the platform's signalling address; a
// tRtpUdpOutput; RTCP goes to the same address). It is attached as a main-stream viewer of kind SIP, whatever its
// connection kind, starting at a key frame; then "200" (layout 8). Otherwise "400" (layout 9), and the slot goes
// back.
//
// In the client's session table a session serves BYE and CANCEL, the in-session DO (answered by the session), its PTZ
// word for the session's camera (through the request table) and stopallview on a lapse. The sender thread counts and
// sends the 28-byte sender reports under the session's lock; RTCP silence and a stopped output (stall rule, send
// error) only mark the session, and the hub thread releases it (Release: the output stopped by its handle, the slot
// given back by its ticket). tSipMedia is stopped right after the cascade.
//
// Ownership:
//  - tSipMedia (one for the cascade, owned by the app) owns one tMediaHub per
//    platform (client index): the port slots of that platform and the RTCP
//    poll thread that receives for all of its sessions.
//  - A running session is held by its client's session table (removed 91 s
//    after its release) and by its hub while it has an RTCP socket. It holds
//    its hub weakly and its RTP output (a kind-11 pool connection) by handle.
//  - The RTP output's sender holds the session weakly (accounting only).
//
// Threads:
//  - Invite, RecvRequest: the platform's receive thread.
//  - RtpFrameSent: the thread that sends the camera's frames. It counts, may
//    send one sender report, and on RTCP silence only marks the session;
//    it never releases (that would stop the output it is sending on).
//  - The hub's poll thread receives RTCP, releases sessions that were marked
//    (silence, output gone) and is the only closer of RTCP sockets.
//  - Release: any of these and the keep-alive thread (registration loss).
//    Idempotent; the port slot is given back once, and only while this
//    session still holds it.
// Locks: a session's flock guards its counters, its RTCP socket and its
// active flag; it is never held while stopping the output or taking the
// hub's or a client's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "medialib/SipMediaAccounting.h"
#include "sip/RIZurClient.h"
#include "sip/SipText.h"

class tDeviceMan;
class TIOClientMem;
class TIOClient;
class tRtpUdpOutput;

namespace dozivo::sip {

// Sessions one platform may run at once (SipMaxSessions, this by default);
// beyond it an INVITE gets "486". With 2 ports a session, 100 sessions keep
// a platform's ports inside its 200.
inline constexpr int kMaxMediaSessions = 100;
inline constexpr int kMediaPortsPerClient = 200;
inline constexpr int kMaxSessionSlots = 1000;  // the port table's size, the key's upper bound

// Local RTP port of a session (RTCP is the next one); 0 when out of range.
int localMediaPort(int base, int slot, int clientIdx);

// The sessions platform clientIdx of `platforms` may run with SipMaxSessions
// = wanted: with more than one platform at most 100 (the next platform's
// ports begin 200 further on), and no more than keep the last RTCP port at
// 65535. why: the reason when that is fewer than wanted.
int sessionCap(int wanted, int portBase, int platforms, int clientIdx, std::string* why = nullptr);

// The port slots of one platform. A slot is taken with a ticket; giving it
// back needs the same ticket, so a late second release never frees a slot
// another session holds now. Free slots are taken round robin, so a slot
// just given back (whose sockets may still be closing) is taken last.
struct tSlotTicket {
  int slot = -1;
  uint64_t gen = 0;
};
class tSipPortSlots {
 public:
  explicit tSipPortSlots(int n) : fgen(size_t(n > 0 ? n : 0), 0), fused(size_t(n > 0 ? n : 0), false) {}
  std::optional<tSlotTicket> take();
  // True when the ticket held the slot (it is free now).
  bool give(const tSlotTicket& t);
  int used() const;
  int size() const { return int(fused.size()); }

 private:
  mutable std::mutex fmu;
  std::vector<uint64_t> fgen;
  std::vector<bool> fused;
  size_t fnext = 0;
  uint64_t fcounter = 0;
};

// What the INVITE body's Socket element says: "A.B.C.D UDP PORT". The
// address is only read and logged: a platform behind NAT or with a media
// host of its own names an address that is not its signalling address, and
// RTP and RTCP go to the signalling address in any case (never to a third
// address a datagram names).
struct tInviteMedia {
  std::string namedIp;   // the body's address (logged; its RTCP counts as the platform's)
  uint16_t rtpPort = 0;  // RTP goes to the platform's signalling address here, RTCP to the next port
};
enum class tInviteFault : uint8_t {
  none,
  noUdp,         // no "UDP" in the body
  shortAddress,  // the Socket text before " UDP" is shorter than 7 bytes (not answered)
  badAddress,    // the Socket text is not a dotted IPv4 literal
  badPort,       // no port, or not in 1..65534
};
const char* inviteFaultText(tInviteFault f);
// Pure: reads the body.
tInviteFault parseInviteBody(std::string_view body, tInviteMedia& out);

struct tSipMediaConfig {
  int portBase = 20000;                 // SipMediaPortBase
  int maxSessions = kMaxMediaSessions;  // SipMaxSessions, before sessionCap
  int platforms = 1;                    // platforms configured (RIZurUp rows)
  int rtcpSilenceSec = 45;              // SipRtcpSilenceSeconds
  bool sipConfigured = true;            // SipserverIP lists a platform: frames are accounted
  int pollMs = 500;                     // the RTCP poll loop's tick (silence checks)
};

struct tSipMediaEnv {
  tDeviceMan* devices = nullptr;  // outlives tSipMedia; null: no camera resolves
  TIOClientMem* pool = nullptr;   // outlives tSipMedia; null: no stream opens
  tSipMediaConfig cfg;
  // Monotonic milliseconds of release times (the clients' clock; tests
  // inject their own).
  std::function<int64_t()> nowMs;
  // Receive thread of c: a PTZ word of a DO inside a session, for the
  // session's camera (its SIP id), relayed like one outside a session; the
  // session answers as the result says. Unset: the DO is answered, nothing
  // relayed.
  std::function<tPtzResult(tRIZurClient& c, std::string_view command, std::string_view sipId)> ptz;
};

// One running session, for the console and /metrics.
struct tSipMediaSessionInfo {
  int clientIdx = 0;
  std::string callId, camera, dest;  // camera: its SIP id; dest: RTP ip:port
  int localPort = 0;
  uint64_t packets = 0, bytes = 0, rtcpReceived = 0;
  int64_t rtcpAgeMs = 0;  // since the last RTCP datagram (or the start)
};

class tMediaHub;

class TSession : public tSipSessionBase,
                 public dozivo::media::tSipMediaAccounting,
                 public std::enable_shared_from_this<TSession> {
 public:
  // Not started yet; the slot ticket is this session's until Release.
  TSession(tRIZurClient& owner, const tSipMessage& invite, tSlotTicket slot, int localPort,
           std::weak_ptr<tMediaHub> hub);
  ~TSession() override;
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // tSipSessionBase
  bool active() const override { return factive.load(); }
  int64_t releaseTimeMs() const override { return freleaseTimeMs.load(); }
  void Release() override;
  bool RecvRequest(const tSipMessage& m) override;
  // tSipMediaAccounting (sender thread).
  void RtpFrameSent(const dozivo::media::tRtpFrameStats& stats) override;

  const std::string& CallID() const { return fhead.callId; }
  const tSessionHead& head() const { return fhead; }
  int flocalPort() const { return flocalPort_; }
  int fport() const { return fslot.slot; }
  tSipMediaSessionInfo info() const;
  // Marks the session for release by its hub (sender thread, release
  // handlers of its output): never releases in place.
  void markForRelease();

 private:
  friend class tMediaHub;
  friend class tSipMedia;
  bool marked() const { return fmarked.load(); }

  tRIZurClient* const fowner;  // used on its receive thread only
  const int fclientIdx;
  const tSessionHead fhead;
  const tSlotTicket fslot;
  const int flocalPort_;
  const std::weak_ptr<tMediaHub> fhub;
  std::string fdevid;  // the camera's SIP id as asked
  tInviteMedia fmedia;
  std::string fplatformIp;
  std::function<tPtzResult(tRIZurClient&, std::string_view, std::string_view)> fptz;
  // The INVITE's CSeq and the 200 that answered it: a retransmitted INVITE
  // (the platform did not get the 200) gets the same 200 again. Written
  // before the session is listed; read on the owner's receive thread.
  std::string finviteCSeq;
  std::string fokReply;

  std::atomic<bool> factive{false};
  std::atomic<bool> freleased{false};
  std::atomic<bool> fmarked{false};
  std::atomic<int64_t> freleaseTimeMs{0};
  std::atomic<uint64_t> frtcpCount{0};

  mutable std::mutex flock;
  dozivo::media::tRtcpKeeper fkeeper;  // counters under flock
  int frtcpFd = -1;                    // under flock; closed only by the hub thread
  std::shared_ptr<TIOClient> FIO;      // RTP output while running
  uint32_t FIOhandle = 0;              // the use of FIO this session owns
  std::shared_ptr<tRtpUdpOutput> fout;
};

class tSipMedia {
 public:
  // Logs a line for each platform whose session count is clamped.
  explicit tSipMedia(tSipMediaEnv env);
  ~tSipMedia();
  tSipMedia(const tSipMedia&) = delete;
  tSipMedia& operator=(const tSipMedia&) = delete;

  // Receive thread of c: an INVITE that belongs to no session. Answers 486
  // (no slot), or 100 and then 200 (layout 8) or 400 (layout 9); a Socket
  // address shorter than 7 bytes gets no final answer. Every refusal gives
  // its slot back at once.
  void Invite(tRIZurClient& c, const tSipMessage& m);
  // Owner: every session released, poll threads joined. Later INVITEs are
  // answered 486.
  void stop();
  // Owner, before the first INVITE: the number of platforms, once their
  // rows are read (each one's session cap depends on it); logs a line for
  // each platform whose session count is clamped.
  void setPlatforms(int n);
  // Owner: the sessions and port slots of client index idx released, its
  // poll thread joined (its platform was deleted or changed); a later
  // INVITE on that index starts afresh.
  void dropPlatform(int idx);

  // Any thread.
  std::vector<tSipMediaSessionInfo> sessions() const;
  size_t activeCount() const;
  // Slots taken on platform idx (tests: refusals give theirs back).
  int slotsUsed(int idx) const;

 private:
  std::shared_ptr<tMediaHub> hub(int idx);
  // False with why; answer false when the refusal gets no final answer.
  bool startSession(tRIZurClient& c, const tSipMessage& m, const std::shared_ptr<TSession>& s, std::string& why,
                    bool& answer);

  void logCaps() const;

  tSipMediaEnv fenv;  // cfg.platforms changes only in setPlatforms
  mutable std::mutex fmu;
  std::map<int, std::shared_ptr<tMediaHub>> fhubs;
  bool fstopped = false;
};

}  // namespace dozivo::sip
