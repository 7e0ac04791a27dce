// One superior SIP platform: tRIZurClient registers this server with it,
// keeps the registration alive on the application worker's beat, answers
// its challenges, and tells the console and the log how the platform stands.
//
// One client per RIZurUp row. It sends REGISTER and the digest retry: a qop challenge is answered in RFC 2617's form
// or the dialect's; when the platform challenges again the other form is tried once, and the accepted form is kept
// per client. It keeps the registration alive, notices its lapse and cleans up the released sessions; the time rules
// read an injectable clock. Every reply is built from the message it answers; responses are matched to what is
// outstanding by Call-ID and purpose (registration, keep-alive). States go to the console model through
// tSipEnv::onState.
//
// Threads:
//  - the receive thread of the link runs DealNatdata (and so RecvStatus and
//    the digest retry), one datagram at a time, in arrival order;
//  - the application worker runs keeplive; the catalog push (later) runs
//    keeplivex;
//  - the owner (tSipCascade) runs start and Destroy.
// Every message is built and sent under flock, so messages never interleave
// and the outstanding Call-IDs change together with what was sent. Flags
// and times that several threads read are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/EventTally.h"
#include "sip/SipLink.h"
#include "sip/SipText.h"

namespace dozivo::sip {

// Registration/dialog step.
enum TSIPStep : int {
  csNONE = 0,
  csREGISTER = 1,
  csREGISTERED = 2,
  csLive = 3,
  csINVITE = 4,
  csPutdir = 5,
  csAUTH = 6,
  csTRYING = 7,
  csWRONG = 8,
  csRINGING = 9,
  csCANCEL = 10,
  csCANCELED = 11,
  csUNAVAILABLE = 12,
  csERROR = 13,
  csONLINE = 14,
  csSENDBYE = 15,
  csRECVBYE = 16,
  csRECVINVITE = 17,
  csCALLREFUSED = 18,
  csCALLACCEPTED = 19,
  csRECVCANCEL = 20,
};
enum TSIPMode : int { smLOGIN = 0, smCALL = 1, smRECV = 2, smLOGOUT = 3 };

// One RIZurUp row, texts as they travel (name in UTF-8, for the log).
struct tSipPlatform {
  int32_t index = 0;  // row id
  std::string name;
  std::string ip;
  uint16_t port = 5060;
  uint16_t localport = 5060;
  std::string sipId, user, pass;
};

// How one platform stands, for the console and tests.
struct tSipPlatformState {
  int32_t index = 0;  // row id
  int idx = 0;        // client index
  bool registered = false;
  std::string text;  // "在线", or "离线" with the reason
  // One of kSipPhases (/metrics): registered, registering, authenticating,
  // refused, unregistered.
  const char* phase = "unregistered";
  int lastRefusal = 0;  // SIP status of the last refused REGISTER, 0 none
};
// Every phase a platform may be in for /metrics, "not_started" for a row
// without a running client.
inline constexpr const char* kSipPhases[] = {"registered", "registering",  "authenticating",
                                             "refused",    "unregistered", "not_started"};

// A media session of the platform (its requests and RTP come with the
// media sessions; here only what registration needs of it).
class tSipSessionBase {
 public:
  virtual ~tSipSessionBase() = default;
  virtual bool active() const = 0;
  virtual int64_t releaseTimeMs() const = 0;  // the environment's clock
  // Stops the session's stream; it stays in the table until removed.
  virtual void Release() = 0;
  // Receive thread: a request of the platform inside the session; true
  // releases the session.
  virtual bool RecvRequest(const tSipMessage&) { return false; }
};

// What became of a PTZ word a platform sent (request handling decides,
// the client or the session answers).
enum class tPtzResult : uint8_t {
  relayed,  // sent to the device (or the camera is unknown): "200 OK"
  refused,  // over the platform's rate limit: "400 Bad Request"
  dropped,  // a malformed word, or a refusal beyond the bound of refusals: no answer
};

struct tSipEnv {
  std::string localIp;      // Localip
  std::string clientSipId;  // Clientsipid
  int liveTimeoutSec = 60;  // a registration lapses this long after its last 200
  int sessionKeepSec = 91;  // released sessions are removed this long after their release
  // Monotonic milliseconds (tests inject their own).
  std::function<int64_t()> nowMs;
  // fshowiodata: echo every message to the log.
  std::function<bool()> echo;
  // Any thread, on every change of a platform's state; must not block.
  std::function<void(const tSipPlatformState&)> onState;
  // Receive thread: a request of the platform outside the client's own
  // dialogs (queries, control, INVITE: request handling). Unset: counted
  // and dropped.
  std::function<void(class tRIZurClient&, const tSipMessage&)> recvRequest;
  // Pause after each catalog document of a push (and after its keep-alives).
  int putDirPauseMs = 500;
};

class tRIZurClient {
 public:
  // Nothing is sent yet. link: the signalling socket (tests pass a fake).
  tRIZurClient(const tSipPlatform& row, int idx, tSipEnv env, std::unique_ptr<tSipLink> link);
  ~tRIZurClient();
  tRIZurClient(const tRIZurClient&) = delete;
  tRIZurClient& operator=(const tRIZurClient&) = delete;

  // Owner: receive thread up, then the first keeplive (REGISTER).
  void start();
  // Application worker: keep-alive, lapse check, re-registration.
  void keeplive();
  // Any thread: one keep-alive now.
  void keeplivex();
  // Owner: stops the receive thread (woken and joined), releases sessions.
  // No unregistration is sent.
  void Destroy();

  // Receive thread: one datagram from ip:port.
  void DealNatdata(std::string_view data, const std::string& ip, uint16_t port);

  // Sessions by Call-ID (the table is walked on a snapshot).
  void addSession(const std::string& callId, std::shared_ptr<tSipSessionBase> s);
  size_t sessionCount() const;
  void stopallview();
  void Freeunusesession();

  // Push thread: the catalog push. Each document goes out as a NOTIFY
  // (layout 3, a new Call-ID, the sequence unchanged), followed by a pause;
  // after documents 0, 30, 60 … a keep-alive and another pause. keeplive
  // pauses meanwhile. progress(sent) after each document. Stops early when
  // the client stops; returns the number of documents sent.
  size_t PutCmdDir(const std::vector<std::string>& docs, const std::function<void(size_t)>& progress);

  // Replies to a request of the platform, built from that request.
  void SendReply(const tSipMessage& req, std::string_view status, std::string_view body);
  void SendSDPReply(const tSipMessage& req, std::string_view status);
  // A message built elsewhere (the media sessions' layouts 7 to 9).
  void SendRaw(std::string msg);
  // The reply to an alarm subscription (layout 5).
  void SendAlarmSubReply(const tSipMessage& req, std::string_view status);
  // A request inside the platform's alarm subscription (layout 2) with the
  // current sequence (not advanced).
  void SendRequest1(std::string_view method, std::string_view via, std::string_view subFrom, std::string_view subTo,
                    std::string_view callId, std::string_view extra, std::string_view body);
  // Any thread: one event of the platform's own doing, counted and logged
  // as a summary (detail is log text already).
  void countEvent(std::string_view event, std::string_view detail);
  // Sessions that carry a stream now.
  size_t activeSessionCount() const;

  // Any thread.
  bool registered() const { return fRegistered.load(); }
  int step() const { return fStep.load(); }
  tSipPlatformState state() const;
  uint32_t sequence() const;
  const tSipPieces& pieces() const { return fpieces; }
  const tSipPlatform& row() const { return frow; }
  int flsidx() const { return fidx; }
  std::atomic<bool> fPutDir{false};  // a catalog push is running: keeplive pauses

 private:
  enum class tPurpose : uint8_t { none, registration, keepAlive, other };

  int64_t now() const;
  // Sleeps ms, in short steps; false when the client stopped meanwhile.
  bool pause(int ms) const;
  void ClientConnected();
  void sendRegister();
  // The two digest answers to a challenge that offers qop "auth": RFC
  // 2617's, and this dialect's MD5(HA1:nonce:HA2), which some platforms of
  // the dialect want even then.
  enum class tDigestForm : uint8_t { unknown, rfc, dialect };
  static const char* digestFormText(tDigestForm f);

  void RecvStatus(const tSipMessage& m, tPurpose p);
  void SendAuthorization(const tSipMessage& challenge, int status, tDigestForm form);
  void sendAck(const std::string& target);
  // flock held: builds layout 1, sends it; returns the new Call-ID.
  std::string SendRequestLocked(std::string_view method, std::string_view target, std::string_view extra,
                                std::string_view body);
  std::string ExecRequestLocked(std::string_view method, std::string_view target, std::string_view extra,
                                std::string_view body);
  // flock held: one datagram out (fSend), echo after.
  void transmitLocked(std::string msg);
  void echo(const char* dir, const std::string& text) const;
  // Refusals and failures: one line per episode (until registered again).
  void episodeLine(const std::string& what);
  void publish();

  const tSipPlatform frow;
  const int fidx;
  const tSipEnv fenv;
  const std::string fname;  // "SIP platform \"name\" ip:port" for the log
  const tSipPieces fpieces;
  std::unique_ptr<tSipLink> flink;
  tSipIds fids;
  tEventTally ftally;

  std::atomic<bool> factive{false};
  std::atomic<bool> fRegistered{false};
  std::atomic<int> fStep{csNONE};
  std::atomic<int> flastRefusal{0};  // status of the last refused REGISTER
  std::atomic<int> fMode{smLOGIN};
  std::atomic<int64_t> flastlive{0};
  std::atomic<int> fExpires{0};

  // flock: message building and sending, the outstanding Call-IDs, the
  // session table.
  mutable std::mutex flock;
  uint32_t fSequence = 0;
  std::string fBranch, fRequest, fCallID, fTag, fSend;
  // Outstanding Call-IDs by purpose: the registration attempt's newest, and
  // the last few keep-alives (a late 200 to any of them shows the platform
  // is there).
  std::string fregCallId;
  std::array<std::string, 4> fliveCallIds;
  size_t fliveNext = 0;
  std::map<std::string, std::shared_ptr<tSipSessionBase>> fSessionLst;

  // Receive thread only.
  int fauthAnswers = 0;                          // challenges this registration attempt answered
  tDigestForm fauthForm = tDigestForm::unknown;  // the form of this attempt's last answer
  // The form the platform accepted last (for the client's life): the first
  // answer to a qop challenge uses it; the other form is tried once when
  // the platform challenges that answer again.
  tDigestForm facceptedForm = tDigestForm::unknown;
  std::string fTagged;

  // fstateMu: the reason text and what was last published.
  mutable std::mutex fstateMu;
  std::string fErrMsg;
  std::string fepisode;  // the refusal already logged in this episode
  bool fpublished = false;
  tSipPlatformState flastState;
};

}  // namespace dozivo::sip
