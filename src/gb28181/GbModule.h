// The national-standard (GB/T 28181-2016) cascade as a module: one SIP
// stack, one client per enabled GbPlatform row, and the platforms'
// MANSCDP requests answered from the shared catalog and the device layer.
// Beside the older dialect's cascade, sharing none of its state.
//
// Threads: the rows are read by the "GB platforms" service; from then on
// clients, requests and the PTZ mappers live on the stack's thread. The
// status the console reads is a copy under fstatusMu.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "devices/PtzControl.h"
#include "devices/RecordSearch.h"
#include "devices/Registration.h"
#include "gb28181/GbClient.h"
#include "gb28181/GbConfig.h"
#include "gb28181/GbManscdp.h"
#include "gb28181/GbPtz.h"
#include "gb28181/GbRow.h"
#include "gb28181/GbStack.h"
#include "gb28181/GbSubscriptions.h"
#include "gb28181/GbWorker.h"
#include "ports/GbStatusPort.h"
#include "ports/Module.h"

class tVdNodebase;

namespace dozivo {

class tGbModule final : public tModule, public ports::tGbStatusPort {
 public:
  static tConfigBlockKind configBlock() { return ::configBlock<tGbConfig>(); }

  tGbModule();
  ~tGbModule() override;

  void registerIn(tModuleContext& r) override;
  std::vector<ports::tGbPlatformStatus> gbStatus() const override;

 private:
  void startPlatforms();
  void stopPlatforms();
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

  tProcess* fprocess = nullptr;
  tPortDirectory* fports = nullptr;
  std::unique_ptr<gb::tGbStack> fstack;
  std::vector<std::shared_ptr<gb::tGbClient>> fclients;  // stack thread once started
  std::map<std::string, gb::tGbPtzMapper> fptz;          // by VDID, stack thread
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
  std::unique_ptr<gb::tGbWorker> fworker;  // the recording searches
  std::map<int32_t, size_t> fsearches;     // in flight, by platform row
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
  mutable std::mutex fstatusMu;
  std::map<int32_t, ports::tGbPlatformStatus> fstatus;
};

}  // namespace dozivo
