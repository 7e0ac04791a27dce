// What a platform client does with its platform's requests outside a media
// session: the DO queries (catalog, device information, bandwidth, presets,
// playback address), PTZ control, and the alarm subscription with its
// notices. One handler serves every client of the cascade; its state is kept
// per client index.
//
// One tSipRequests for the cascade, owned by the app. The requests:
// - ItemList: from the published catalog snapshot.
// - DeviceInfo: fixed for this server or an unknown camera; else command 96, sub-code 117 to the camera's device with
//   the requester tag 0x7000 + client index. The request is kept per client and answered when the device layer's
//   tDevEnv::sipDevInfo brings the block.
// - PresetList: command 144, sub-code 21; the receive thread waits up to 9 s for this query's own answer
//   (tDevEnv::sipPresets), at most 500 presets.
// - BandWidth: the client's active sessions. VODByRTSP: the playback address.
// - PTZ words: relayed with sendcmdX.
// - AlarmSubscribe: the camera's alarm source on or off, the subscription kept per client. tDevEnv::camAlarm reports
//   9 to 14 become one NOTIFY per subscribed platform; PutAlarm (the console's "推送报警" through /api/sip/alarm)
//   sends one in the subscription with its own Address and AlarmType.
// - FileList (DO or MESSAGE): the server's own found-file search (tReplayMan::search, tag 0x7000 + client index),
//   after the channel's last result is dropped. The request waits per client, keyed by channel and pair number
//   (fcmdid), so only its own answer (tDevEnv::sipFiles, after the set is published in tReplayResults) is sent to it;
//   answers after kSearchAnswerMs are dropped. The document (catalog/SipFileList.h) names each file as the replay
//   server's /recordsip/ URL reads it and stays within one datagram.
// - An INVITE outside a session goes to the media sessions (tSipRequestEnv::invite); BYE and CANCEL outside a session
//   are counted, not answered.
//
// PTZ, preset and recording-search requests share a token bucket per platform (burst 20, 10 a second). A request over
// it is answered "400" (tPtzResult::refused; inside a session by the session) from a second bucket (burst 50, 50 a
// second), beyond which it is dropped unanswered; both are counted by the client's tally.
//
// Threads:
//  - RecvRequest runs on the receive thread of the client it is given (one
//    datagram at a time per client); a preset query waits there for the
//    device's answer (at most kPresetWaitMs; stop() wakes it);
//  - PutUpDeviceInfo, PutPresets, PutCmdFiles and PutUpAlarm run on device
//    threads;
//  - state per client is guarded by fmu; sends go through the client (its
//    own lock).
// Answers that come from a device go to the request they answer (kept
// here), never to whatever arrived last; an answer after kDeviceAnswerMs is
// dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/wire/Command.h"
#include "devices/ReplayResults.h"
#include "sip/RIZurClient.h"
#include "sip/catalog/CatalogTree.h"
#include "sip/catalog/SipQueryBodies.h"

class tDeviceMan;
class tVdNodebase;

namespace dozivo::sip {

inline constexpr int64_t kDeviceAnswerMs = 10000;  // a device answer later than this is stale
inline constexpr int64_t kPresetWaitMs = 9000;     // the preset query's wait for the device
inline constexpr size_t kMaxPendingInfo = 16;      // DeviceInfo queries kept per platform
inline constexpr int64_t kSearchAnswerMs = 30000;  // a recording search answer later than this is stale
inline constexpr size_t kMaxPendingSearches = 16;  // FileList queries kept per platform

// Device commands (PTZ, presets, recording searches) a platform may send:
// a bucket of this many, refilled at this rate per second.
inline constexpr double kPtzBurst = 20;
inline constexpr double kPtzPerSecond = 10;
// Requests over that limit are answered "400 Bad Request" (so the platform
// does not retry blindly), from a bucket of their own; beyond it they are
// dropped unanswered. Both are counted, never logged one by one.
inline constexpr double kRefusalBurst = 50;
inline constexpr double kRefusalPerSecond = 50;

struct tSipRequestEnv {
  tDeviceMan* devices = nullptr;  // outlives the handler; null: no camera resolves
  const catalog::tCatalogStore* catalog = nullptr;
  std::string clientSipId;             // Clientsipid
  std::string localIp;                 // Localip
  std::function<uint16_t()> rtspPort;  // the RTSP port of the playback address
  // Monotonic milliseconds (tests inject their own).
  std::function<int64_t()> nowMs;
  // An INVITE of client c outside a session (the media sessions); unset:
  // counted and dropped.
  std::function<void(tRIZurClient& c, const tSipMessage& req)> invite;
};

class tSipRequests {
 public:
  explicit tSipRequests(tSipRequestEnv env) : fenv(std::move(env)) {}
  tSipRequests(const tSipRequests&) = delete;
  tSipRequests& operator=(const tSipRequests&) = delete;

  // Receive thread of c: a request of the platform that belongs to no
  // session.
  void RecvRequest(tRIZurClient& c, const tSipMessage& m);
  // Device threads: the device information (command record + payload) and
  // the preset list that came back for client c.
  void PutUpDeviceInfo(tRIZurClient& c, const tRemoteCtrl& cmd, const uint8_t* payload, size_t n);
  void PutPresets(tRIZurClient& c, int32_t count, const uint8_t* presets, size_t n);
  // Device threads: the answer to client c's recording search of channel
  // `vdid`, sent with pair number cmdid (empty set: nothing found).
  void PutCmdFiles(tRIZurClient& c, uint16_t cmdid, const std::string& vdid, const tReplayFileSet& set);
  // Device threads: a motion / masking / video-loss report (codes 9 to 14)
  // of a camera, for client c; sent while c's alarm subscription holds.
  void PutUpAlarm(tRIZurClient& c, uint8_t code, const tGUID& dev, int32_t port);
  // Any thread: the test alarm ("推送报警"): the same notice for the
  // subscription's own Address and AlarmType. False when c has no alarm
  // subscription in force (nothing sent).
  bool PutAlarm(tRIZurClient& c);
  // Receive thread of c: one PTZ word for the camera sipId, relayed to its
  // device under the platform's rate limit (an unknown camera still counts
  // as relayed: the platform is answered either way). The caller answers
  // as the result says.
  tPtzResult ptz(tRIZurClient& c, std::string_view command, std::string_view sipId);
  // Owner: wakes a waiting preset query; nothing waits after this.
  void stop();

  // The SIP id a request names: between "<sip:" and "@", from the first
  // "To:" of the head ("" when absent).
  static std::string targetSipId(std::string_view head);

  // One kind of request outside a session and what serves it. RecvRequest
  // takes the first row of the request's method and body Variable.
  struct tRoute {
    std::string_view method;    // "*": a method without rows of its own
    std::string_view variable;  // the body's Variable; "*": any
    // Device commands: counted against the platform's bucket (kPtzBurst,
    // kPtzPerSecond) once the request is found well-formed; over it,
    // refused "400" from the refusals' bucket, then dropped.
    bool limited;
    void (tSipRequests::*handle)(tRIZurClient& c, const tSipMessage& m);
  };
  static std::span<const tRoute> routes();

 private:
  struct tCamera {
    std::shared_ptr<tVdNodebase> device;
    tGUID guid;
    int32_t port = 0;  // the channel's number
    std::string vdid;
  };
  struct tPendingInfo {
    tSipMessage req;
    tGUID guid;
    int64_t sentMs = 0;
  };
  struct tPendingSearch {
    tSipMessage req;
    std::string vdid;  // the channel searched (compact GUID + 6 digits)
    uint16_t cmdid = 0;
    int64_t sentMs = 0;
  };
  struct tAlarmSub {
    bool on = false;
    std::string address, type, via, from, to, callId;
  };
  // A token bucket: burst tokens, refilled at perSecond.
  struct tBucket {
    double tokens;
    int64_t at = 0;
    explicit tBucket(double burst) : tokens(burst) {}
    bool take(int64_t nowMs, double burst, double perSecond);
  };
  struct tClientState {
    std::deque<tPendingInfo> infos;
    std::deque<tPendingSearch> searches;
    // The preset query in progress: the device it asked, and the answer.
    bool presetWaiting = false;
    tGUID presetGuid;
    std::optional<std::vector<catalog::tPresetEntry>> presets;
    tBucket tokens{kPtzBurst};
    tBucket refusals{kRefusalBurst};  // answers to requests over the limit
    tAlarmSub alarm;
  };

  int64_t now() const;
  std::optional<tCamera> resolve(std::string_view sipId) const;
  // The device of a camera id, port = the id's channel number.
  std::optional<tCamera> resolveDevice(std::string_view sipId) const;
  // fmu held: one device command allowed for this client now?
  bool takeTokenLocked(tClientState& s);
  // fmu held: may a request over the limit be answered now?
  bool takeRefusalLocked(tClientState& s);
  // A request of kind `what` over the limit: answered "400" (layout 4)
  // while refusals are left, else dropped; counted either way.
  void refuseOverLimit(tRIZurClient& c, const tSipMessage& m, bool answer, std::string_view what,
                       std::string_view sipId);
  bool sendToDevice(const tCamera& cam, const tRemoteCtrl& cmd) const;

  void dealptz(tRIZurClient& c, const tSipMessage& m);
  void dealQueryCamList(tRIZurClient& c, const tSipMessage& m);
  void dealVod(tRIZurClient& c, const tSipMessage& m);
  void dealBandwidth(tRIZurClient& c, const tSipMessage& m);
  void dealQueryDevInfo(tRIZurClient& c, const tSipMessage& m);
  void dealQueryPresetList(tRIZurClient& c, const tSipMessage& m);
  void dealFileList(tRIZurClient& c, const tSipMessage& m);
  void dealAlarmSubscribe(tRIZurClient& c, const tSipMessage& m);
  void dealInvite(tRIZurClient& c, const tSipMessage& m);
  // Requests nobody serves: counted, not answered.
  void dropSubscribe(tRIZurClient& c, const tSipMessage& m);
  void dropDo(tRIZurClient& c, const tSipMessage& m);
  void dropMethod(tRIZurClient& c, const tSipMessage& m);
  void dropRequest(tRIZurClient& c, const tSipMessage& m);
  // One AlarmNotify in the subscription.
  static void sendAlarmNotify(tRIZurClient& c, const tAlarmSub& sub, std::string_view address, std::string_view type);
  std::optional<tAlarmSub> alarmSub(const tRIZurClient& c);

  const tSipRequestEnv fenv;
  std::mutex fmu;
  std::condition_variable fcv;  // a preset answer arrived, or stop
  bool fstopped = false;
  std::map<int, tClientState> fclients;  // by client index
};

}  // namespace dozivo::sip
