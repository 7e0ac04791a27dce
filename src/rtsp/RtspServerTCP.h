// RTSP handler of one control connection (tRtspServerTCP) and its UDP
// session (TRTSPSession). The handler reads requests, answers them and
// decides the media attachments; everything that touches sockets, the device
// tree or the listener's port slots goes through tRtspHost, so the protocol
// runs and is tested without them.
//
// Threads: DealNatCmdData runs on the worker that serves the control
// connection (one receive at a time); clear() may run on any thread (the
// idle check, a stop). The handler's lock guards its state; host effects run
// after the lock is dropped, so a host may stop the connection (and so call
// clear()) from inside an effect.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/EventTally.h"
#include "core/VDDefs.h"
#include "medialib/VideoCodec.h"
#include "rtsp/RtspRequestReader.h"

// A resolved channel: device GUID and channel number from a VDID.
struct tRtspChannelRef {
  std::string vdid;  // 38 characters, lower case as read from the URL
  tGUID guid;
  int32_t channel = 0;
  int32_t stream = 0;  // 0 main, 1 sub
};

// Where an RTP-over-UDP session sends, and the local ports it binds.
struct tRtspUdpTarget {
  std::string clientIp;
  uint16_t rtpPort = 0;       // client RTP port (kind-11 output connects here)
  uint16_t rtcpPort = 0;      // client RTCP port (kind-13 socket connects here)
  int32_t localRtpPort = 0;   // flocalport
  int32_t localRtcpPort = 0;  // flocalport + 1
  std::string callId;
};

// A recorded replay named by a replay URL (the replay server's /recordsip/
// and /record/ forms).
struct tRtspReplayRef {
  enum class tFrom : uint8_t { Sip, Linkage };
  tFrom from = tFrom::Sip;
  int platform = 0;  // Sip: index of the superior platform
  std::string vdid;  // compact GUID text (upper case) + 6-digit channel
  tGUID guid;
  int32_t channel = 0;
  uint32_t index = 0;         // position of the file in the search result
  double begin = 0, end = 0;  // Range: clock= window (0 = none)
  bool udp = false;           // to the session's RTP output, else interleaved
};

class tRtspHost {
 public:
  virtual ~tRtspHost() = default;
  // Queries, called under the handler's lock: must not call into the handler.
  virtual std::string peerAddress() = 0;  // control connection's peer, IPv4 text
  virtual std::string hostAddress() = 0;  // this server's own address
  // The device manager's SIP-id lookup (case-insensitive); "" when none.
  virtual std::string getVdIDBySipId(std::string_view sipid) = 0;
  // Whether the channel is a known camera channel (asked only when
  // tRtspParams::fcheckChannels is set).
  virtual bool hasChannel(const tRtspChannelRef& /*ch*/) { return true; }

  // Effects, called without the handler's lock.
  virtual bool sendReply(std::string_view bytes) = 0;  // postsendOrg on the control connection
  // The parameter sets of the channel's main stream (its codec) known now,
  // for the SDP of DESCRIBE: a running stream's, or what the channel showed
  // before. nullopt: not known now.
  virtual std::optional<dozivo::media::tParamSets> streamParamSets(const tRtspChannelRef& /*ch*/) {
    return std::nullopt;
  }
  // Not known now: true when the host waits for the stream's first key frame
  // instead. It then holds the connection's reading and calls the handler's
  // describeReady once, on the connection's strand and never inside this
  // call, with what it found (nullopt: nothing in time). False: answer now.
  virtual bool waitParamSets(const tRtspChannelRef& /*ch*/) { return false; }
  // A port slot for this connection's UDP session when the listener hands
  // them out on demand (the handler holds none); -1 when none is free.
  // Called under the handler's lock: takes only the listener's lock.
  virtual int takePortSlot() { return -1; }
  // The control connection becomes a live viewer (interleaved RTP). Its
  // message handler must stay this handler's DealNatCmdData.
  virtual bool attachTcp(const tRtspChannelRef& ch) = 0;
  // Opens the kind-11 RTP output and the kind-13 RTCP socket and attaches
  // the output as a live viewer. False when the device is unknown.
  virtual bool attachUdp(const tRtspChannelRef& ch, const tRtspUdpTarget& t) = 0;
  // Stops the kind-11 output and the kind-13 socket of the UDP session.
  virtual void releaseUdp() = 0;
  // TEARDOWN of an interleaved stream: the control connection stops being a
  // viewer (the channel's stream ends with its last viewer) and stays open.
  virtual void detachTcp() {}
  // Stops the control connection with release (the listener then runs clear()).
  virtual void closeConnection() = 0;
  // Replay server: starts the recorded replay (udp: to the outputs opened
  // for t, else interleaved on the control connection); false when the
  // search result or the file's device is missing.
  virtual bool attachReplay(const tRtspReplayRef& /*r*/, const tRtspUdpTarget* /*t*/) { return false; }
  // Replay server: a play control (DVM_PlayPause ...) for the running replay.
  virtual void replayControl(std::string_view /*bytes*/) {}
  // Replay server: number of configured superior platforms (/recordsip/).
  virtual int sipPlatformCount() { return 0; }
  // Gives a port slot back to the listener (under the listener's lock).
  virtual void givebackPortSlot(int slot) = 0;
};

enum class tRtspActionKind : uint8_t {
  Reply,
  AttachTcp,
  AttachUdp,
  ReleaseUdp,
  GivebackSlot,
  Close,
  DetachTcp,
  AttachReplay,   // replay (replay server)
  ReplayControl,  // a play control for the running replay (bytes)
  Describe,       // the DESCRIBE reply: bytes = the H.264 SDP, used unless ch streams H.265
};

struct tRtspAction {
  tRtspActionKind kind = tRtspActionKind::Reply;
  std::string bytes;      // Reply
  tRtspChannelRef ch;     // AttachTcp, AttachUdp
  tRtspUdpTarget udp;     // AttachUdp, AttachReplay (udp)
  int slot = -1;          // GivebackSlot
  tRtspReplayRef replay;  // AttachReplay
  uint32_t cseq = 0;      // Describe
  std::string control;    // Describe: the SDP's a=control
  bool range = false;     // Describe: the SDP carries a=range:npt=0-
};
using tRtspActions = std::vector<tRtspAction>;

class tRtspAuth;

// What differs between the RTSP servers (8554 live server, 554 replay server).
struct tRtspParams {
  int32_t flocalportBase = 45000;  // flocalport = base + 2 x slot
  bool frecordOptionsUrl = true;   // false: DESCRIBE answers a=control:*
  // Announced as ";timeout=" on the Session header of SETUP replies, so that
  // players keep the session alive within the listener's idle limit. 0: none.
  uint32_t fsessionTimeout = 20;
  // DESCRIBE of a channel that is malformed or unknown to the host is
  // answered "404 Not Found", so a player gives up at once instead of
  // waiting for media that never comes.
  bool fcheckChannels = false;
  // Port slots come from the listener only for a UDP session (takePortSlot)
  // and go back when the session ends; interleaved players hold none.
  bool fslotsOnDemand = false;
  // Millisecond tick count (session ids); default: uniqueTickCount(), so
  // session numbers never repeat within the process.
  std::function<uint32_t()> ftick;
  // Digest authentication of every request (RtspAuth.h); null: none.
  std::shared_ptr<tRtspAuth> auth;
};

class tRtspServerTCP;

// One RTP-over-UDP session of a control connection.
class TRTSPSession {
 public:
  // Parses a SETUP (lower-cased in lreq) and builds the reply; nullopt (no
  // session, no reply) when the client ports or the CSeq are missing.
  static std::optional<TRTSPSession> Create(const tRtspServerTCP& owner, std::string_view lreq, std::string_view peer,
                                            std::string_view hostip, std::string& reply);

  std::string CallID;
  std::string fServerIp;  // where RTP goes: the client's address
  uint16_t fRtpPort = 0, fRtcpPort = 0;
  bool fplaying = false;      // outputs opened; a repeated PLAY changes nothing
  double fStartPlayTime = 0;  // replay server: when the replay started
};

class tRtspServerTCP {
 public:
  // Create (listener, slot): identity is the SSRC of the interleaved stream.
  tRtspServerTCP(tRtspHost& host, int slot, uint32_t identity, tRtspParams params = {});
  virtual ~tRtspServerTCP() = default;
  tRtspServerTCP(const tRtspServerTCP&) = delete;
  tRtspServerTCP& operator=(const tRtspServerTCP&) = delete;

  // Reuse of the connection object for a new client with a new slot.
  void ReInit(int slot);
  // Connection stopped or reused: receive state cleared, UDP session
  // released, port slot given back (exactly once per taken slot).
  void clear();

  // Message handler of the control connection: reads, answers, attaches.
  void DealNatCmdData(const uint8_t* data, int32_t offset, int32_t length, uint32_t conn);
  // The pure part of DealNatCmdData: the effects in order, not yet run.
  tRtspActions feed(const uint8_t* data, size_t n);
  // Runs effects on the host, in order. True when a DESCRIBE waits for its
  // stream (waitParamSets): it and the effects after it run at describeReady.
  bool execute(const tRtspActions& acts);
  // The stream's parameter sets the waiting DESCRIBE asked for (nullopt:
  // none came): its answer goes out, then the effects that waited behind it.
  // On the connection's strand. True when a later DESCRIBE waits in turn;
  // false when nothing waits any more (or nothing waited: a new client).
  bool describeReady(const std::optional<dozivo::media::tParamSets>& ps);

  uint32_t identity() const { return fidentity; }
  int32_t flocalport() const { return fflocalport.load(); }
  int fport() const { return ffport.load(); }
  uint32_t Ftick() const;
  bool fudp() const;
  bool hasSession() const;
  std::string frtspurl() const;
  const tRtspParams& params() const { return fparams; }
  // True while a request or an interleaved frame has begun and not ended
  // (the listener closes peers that leave one unfinished too long).
  bool midMessage() const;

 protected:
  // Where this connection's UDP session sends (its SETUP's ports and
  // session number, the local ports); lock held, fSession set.
  tRtspUdpTarget udpTarget() const;
  // Hooks for the replay server.
  virtual std::string describeSdp() const;  // the H.264 SDP of DESCRIBE (lock held)
  // The channel whose codec the SDP names (lock held); nullopt: none.
  virtual std::optional<tRtspChannelRef> describeChannel(std::string_view req, std::string_view lreq);
  virtual bool describeRange() const { return false; }  // a=range:npt=0- in the SDP
  // Starts or continues the stream for PLAY/PAUSE (lock held).
  virtual void startStream(std::string_view req, std::string_view lreq, std::string_view sessionNumber,
                           tRtspActions& acts);
  virtual bool teardownMatches(std::string_view sessionNumber) const;  // lock held
  virtual void logPlay(std::string_view sessionText, std::string_view sessionNumber);
  // The position in the rights text a request needs: live view here.
  virtual int requiredRight(std::string_view lreq) const;

  // Resolves the URL's channel identifier; nullopt when malformed (lock held).
  std::optional<tRtspChannelRef> resolveChannel(std::string_view req);
  uint32_t tickNow() const;

  tRtspHost& fhost;
  tRtspParams fparams;
  const uint32_t fidentity;
  mutable std::mutex flock;
  // Everything one client of the control connection holds. A new client
  // (clear(), ReInit()) gets a fresh block, so nothing an earlier client set
  // up survives the reuse of the connection object; state added later
  // belongs here too.
  struct tClientState {
    tRtspRequestReader freader;
    // Bytes thrown away as not RTSP, counted per client (logged in
    // summaries); made at the first discard, since most clients never have one.
    std::unique_ptr<tEventTally> fdiscards;
    std::string frtspurl = "*";
    bool fudp = false;
    int32_t fisSession = 0;    // -1 while a UDP session exists
    bool ftcpSetup = false;    // an interleaved SETUP was answered
    bool fplayingTcp = false;  // the control connection is a viewer
    std::optional<TRTSPSession> fSession;
    // Replay server: a replay was started (later PLAY/PAUSE steer it) and
    // the play state the player last asked for.
    bool freplaying = false;
    bool fpaused = false;
    double fscale = 1.0;
    // The user this connection's requests authenticated as (logged once),
    // and whether a refused right was logged.
    std::string fauthUser;
    bool fforbidLogged = false;
    // A DESCRIBE waiting for its stream and the effects behind it.
    tRtspActions fdeferred;
  };
  // The current client's block (lock held); replaced whole, never reset
  // field by field.
  std::unique_ptr<tClientState> fst = std::make_unique<tClientState>();
  uint32_t fFtick = 0;
  std::atomic<int32_t> fflocalport{0};
  std::atomic<int> ffport{-1};

 private:
  // One request as the method handlers see it (lock held).
  struct tRequest {
    const std::string& req;   // as received
    const std::string& lreq;  // lower-cased
    uint32_t cseq = 0;
    std::optional<std::string_view> session;  // the Session header's value
    tRtspActions& acts;                       // effects, in order
  };
  // The methods served, by lower-cased name; a method without a row gets no
  // answer. The replay server's differences are its hooks above, so both
  // kinds of server share this one table.
  struct tMethod {
    std::string_view name;
    void (tRtspServerTCP::*handle)(const tRequest& r);
  };
  static std::span<const tMethod> methods();

  void processRequest(const std::string& req, tRtspActions& acts);
  // False when the request may not run; its answer is then in acts.
  bool authorize(const std::string& req, const std::string& lreq, uint32_t cseq, tRtspActions& acts);
  void onOptions(const tRequest& r);
  void onGetParameter(const tRequest& r);
  void onDescribe(const tRequest& r);
  void onSetup(const tRequest& r);
  void onPlay(const tRequest& r);
  void onPause(const tRequest& r);
  void onTeardown(const tRequest& r);
  void giveSlot(tRtspActions& acts);
  // Slots on demand: a slot for a UDP SETUP (lock held); false when none.
  bool ensureSlot();
  void sendDescribe(const tRtspAction& a, const std::optional<dozivo::media::tParamSets>& ps);
};

// The fixed SDP of the replay server's DESCRIBE (332 bytes).
std::string rtspReplaySdp();
// The H.264 SDP sdp with the stream's profile-level-id and
// sprop-parameter-sets (RFC 6184) added after its rtpmap line, unless it
// has an fmtp line already or the sets lack an SPS or PPS.
std::string rtspAvcSdp(std::string sdp, const dozivo::media::tParamSets& ps);
// The SDP of an H.265 stream (RFC 7798: H265/90000 with its VPS, SPS and
// PPS in base64); range adds a=range:npt=0- as the replay server's SDP has.
std::string rtspHevcSdp(const dozivo::media::tParamSets& ps, std::string_view control, bool range);
