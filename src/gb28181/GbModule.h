// The national-standard (GB/T 28181-2016) cascade as a module: one SIP
// stack, one client per enabled GbPlatform row, and the platforms'
// MANSCDP requests answered from the shared catalog and the device layer,
// and the platforms' INVITEs for live video answered with media sessions
// (GbMedia.h): each a viewer of the camera's main stream.
// Beside the older dialect's cascade, sharing none of its state.
//
// Threads: the rows are read by the "GB platforms" service; from then on
// clients, requests, the sessions' table and the PTZ mappers live on the
// stack's thread (a session that ends by itself reaches it through
// fgate). The status the console reads is a copy under fstatusMu. The
// console's changes (tGbAdminPort, worker thread) run one at a time under
// fadminMu, which also guards the making and ending of the stack; they
// reach the clients by posting to the stack's thread.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "devices/PtzControl.h"
#include "devices/RecordSearch.h"
#include "devices/Registration.h"
#include "devices/Replay.h"
#include "gb28181/GbClient.h"
#include "gb28181/GbConfig.h"
#include "gb28181/GbManscdp.h"
#include "gb28181/GbMedia.h"
#include "gb28181/GbPtz.h"
#include "gb28181/GbRow.h"
#include "gb28181/GbStack.h"
#include "gb28181/GbSubscriptions.h"
#include "gb28181/GbWorker.h"
#include "ports/GbAdminPort.h"
#include "ports/GbStatusPort.h"
#include "ports/Module.h"
#include "ports/SharedCatalogPort.h"

class tVdNodebase;

namespace dozivo {

class tGbModule final : public tModule, public ports::tGbStatusPort, public ports::tGbAdminPort {
 public:
  static tConfigBlockKind configBlock() { return ::configBlock<tGbConfig>(); }

  tGbModule();
  ~tGbModule() override;

  void registerIn(tModuleContext& r) override;
  std::vector<ports::tGbPlatformStatus> gbStatus() const override;
  std::optional<std::vector<ports::tGbPlatformEntry>> gbPlatforms() override;
  ports::tGbOutcome addGbPlatform(const ports::tGbPlatformEntry& e, const std::string& pass) override;
  ports::tGbOutcome editGbPlatform(const ports::tGbPlatformEntry& e, const std::string& pass) override;
  ports::tGbOutcome enableGbPlatform(int32_t index, bool enabled) override;
  ports::tGbOutcome deleteGbPlatform(int32_t index) override;

 private:
  void startPlatforms();
  void stopPlatforms();
  // Under fadminMu: the stack (and the PTZ commands) made when there is
  // none yet; false with the reason logged and in why.
  bool ensureStack(std::string& why);
  // Under fadminMu: the running cascade follows the stored change of row
  // `index` (row: its values now; none: deleted). "" or the problem.
  std::string applyRow(int32_t index, const std::optional<gb::tGbPlatform>& row);
  ports::tGbOutcome storeRow(gb::tGbPlatform row, bool added, bool check);
  // Stack thread: a client for the row, started; the client of row index
  // stopped (unREGISTER) and dropped, then next.
  void startClient(const gb::tGbPlatform& row, const std::string& localIp);
  void dropClient(int32_t index, std::function<void()> next);
  // What this platform is shared: the part of the shared catalog, and
  // whether one channel is in it.
  std::vector<ports::tSharedRegion> sharedWith(const gb::tGbPlatform& row) const;
  bool sharesChannel(const gb::tGbPlatform& row, const std::string& vdid) const;
  // Stack thread.
  void onRequest(uint64_t id, const gb::tGbPeer& from, const gb::tGbMessage& m);
  // The platform requests answered, in one table: document root and
  // CmdType to a handler (null: the 200 is the whole answer). A request
  // without an entry is refused with 488.
  struct tHandler {
    std::string_view root, cmdType;
    void (tGbModule::*run)(gb::tGbClient&, const gb::tGbRequest&);
  };
  static const tHandler* handlerOf(std::string_view root, std::string_view cmdType);
  void answerCatalog(gb::tGbClient& c, const gb::tGbRequest& q);
  void answerDevice(gb::tGbClient& c, const gb::tGbRequest& q);  // DeviceInfo, DeviceStatus
  std::vector<gb::tGbCatalogItem> catalogItems(const gb::tGbPlatform& row);
  void control(gb::tGbClient& c, const gb::tGbRequest& q);
  void stateOf(const gb::tGbClientStatus& s, bool warn);
  void keptAlive(const gb::tGbClientStatus& s);
  // Media sessions (stack thread).
  void invite(uint64_t id, const gb::tGbPeer& from, const gb::tGbMessage& m, gb::tGbClient& c);
  void endSession(uint64_t id, const std::string& why, bool sendBye);
  void endSessionsOf(int32_t platform, const std::string& why);
  // A playback's replay as its play controls reach it (stack thread, and
  // the replay's start on its own thread).
  struct tPlayback {
    std::mutex mu;
    std::weak_ptr<tReplayViewer> rec;  // once the device answered
    double begin = 0, end = 0;         // the replay's window (date-time)
    bool paused = false;
  };
  struct tSession {
    std::shared_ptr<gb::tGbMediaSession> media;
    int32_t platform = 0;
    std::string channel, vdid, peer;
    std::shared_ptr<tPlayback> play;  // a playback's
  };
  gb::tGbMediaParams mediaParamsOf(const gb::tGbSdpOffer& offer) const;
  // The 200 with our SDP, and the session in the table.
  void sessionAnswered(uint64_t id, int32_t platform, const std::string& channel, const std::string& vdid,
                       const gb::tGbSdpOffer& offer, const std::shared_ptr<gb::tGbMediaSession>& media,
                       std::shared_ptr<tPlayback> play);
  // Playback (GbPlayback.cpp), stack thread: the INVITE's search goes to
  // the worker; its answer starts the replay and answers the INVITE.
  void invitePlayback(uint64_t id, const gb::tGbPlatform& row, const std::string& channel, const std::string& vdid,
                      const gb::tGbSdpOffer& offer);
  void playbackFound(uint64_t id, int32_t index, const std::string& channel, const std::string& vdid,
                     const gb::tGbSdpOffer& offer, double begin, double end, const tRecordReply& r);
  void playbackEnded(uint64_t id);
  void playControl(uint64_t id, const gb::tGbPlatform& row, const gb::tGbMessage& m);
  // Posts to the stack thread while the stack runs (any thread).
  struct tGate {
    std::mutex mu;
    gb::tGbStack* stack = nullptr;
    void post(std::function<void()> f) {
      std::lock_guard g(mu);
      if (stack) stack->post(std::move(f));
    }
  };

  tProcess* fprocess = nullptr;
  tPortDirectory* fports = nullptr;
  std::unique_ptr<gb::tGbStack> fstack;
  std::vector<std::shared_ptr<gb::tGbClient>> fclients;  // stack thread once started
  std::vector<std::shared_ptr<gb::tGbClient>> fleaving;  // saying unREGISTER, stack thread
  std::mutex fadminMu;
  bool fstarted = false, fended = false;         // the second stage read the rows; shut down
  std::map<std::string, gb::tGbPtzMapper> fptz;  // by VDID, stack thread
  // The device layer's PTZ commands (the console's PTZ port wraps the same
  // class); made with the stack, gone before the devices.
  std::unique_ptr<tPtzControl> fptzControl;
  uint64_t fstrangers = 0;  // requests from no platform of ours

  // Recordings, alarms, catalog subscriptions and the other controls; stack
  // thread unless said otherwise.
  void answerRecordInfo(gb::tGbClient& c, const gb::tGbRequest& q);
  void recordsFound(int32_t index, const gb::tGbRequest& q, const std::string& name, uint8_t type,
                    const tRecordReply& r);
  void answerPresets(gb::tGbClient& c, const gb::tGbRequest& q);
  void answerConfig(gb::tGbClient& c, const gb::tGbRequest& q);
  void controlAlarmGuardRecord(gb::tGbClient& c, const gb::tGbRequest& q);
  void subscribe(uint64_t id, const std::shared_ptr<gb::tGbClient>& c, const gb::tGbMessage& m);
  void cameraAlarm(uint8_t subtype, const tGUID& dev, int32_t port);
  void watchDevices();  // from startPlatforms, once the stack runs
  void watchCatalog();  // stack thread, before the first client
  void unwatchDevices();
  // Whether the platform's catalog has the channel (looked up at most every
  // two seconds per platform).
  bool shares(const gb::tGbPlatform& row, const std::string& sipId);
  void checkCatalog(std::chrono::milliseconds after);
  std::shared_ptr<gb::tGbClient> clientOf(int32_t index) const;
  std::string nameOf(const gb::tGbPlatform& row, const std::string& sipId);
  // The top-level nodes whose link is down now: the channels behind them
  // count as off-line, whatever they last reported.
  std::set<const tVdNodebase*> nodesDown() const;
  bool behind(const std::string& vdid, const std::set<const tVdNodebase*>& down) const;

  // Device events reach the stack through this; it forgets the stack at stop.
  struct tEventSink;
  std::shared_ptr<tEventSink> fsink;
  tRegistration falarms, fstates;
  std::unique_ptr<gb::tGbCatalogSubs> fsubs;
  std::unique_ptr<boost::asio::steady_timer> fcheckTimer;
  bool fcheckSoon = false;
  std::unique_ptr<tRecordSearch> frecords;
  std::unique_ptr<gb::tGbWorker> fworker;   // the recording searches
  std::map<int32_t, size_t> fsearches;      // in flight, by platform row
  std::map<int32_t, size_t> fplaySearches;  // playbacks' searches in flight, by platform row
  struct tAlarmBudget {
    int64_t second = 0;
    uint32_t sent = 0;
    uint64_t dropped = 0;
  };
  std::map<int32_t, tAlarmBudget> falarmBudget;  // Notify/Alarm per second, by platform row
  struct tSharedIds {
    std::chrono::steady_clock::time_point at;
    std::set<std::string> ids;
  };
  std::map<int32_t, tSharedIds> fshared;  // by platform row
  std::unique_ptr<gb::tGbMediaHub> fmedia;
  std::shared_ptr<tGate> fgate = std::make_shared<tGate>();
  std::map<uint64_t, tSession> fsessions;  // by dialog (INVITE) id, stack thread
  std::string flocalIp;
  mutable std::mutex fstatusMu;
  std::map<int32_t, ports::tGbPlatformStatus> fstatus;
};

}  // namespace dozivo
