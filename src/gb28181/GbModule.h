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
// fgate). The status the console reads is a copy under fstatusMu.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devices/PtzControl.h"
#include "gb28181/GbClient.h"
#include "gb28181/GbConfig.h"
#include "gb28181/GbManscdp.h"
#include "gb28181/GbMedia.h"
#include "gb28181/GbPtz.h"
#include "gb28181/GbRow.h"
#include "gb28181/GbStack.h"
#include "ports/GbStatusPort.h"
#include "ports/Module.h"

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
  // Media sessions (stack thread).
  void invite(uint64_t id, const gb::tGbPeer& from, const gb::tGbMessage& m, gb::tGbClient& c);
  void endSession(uint64_t id, const std::string& why, bool sendBye);
  void endSessionsOf(int32_t platform, const std::string& why);
  struct tSession {
    std::shared_ptr<gb::tGbMediaSession> media;
    int32_t platform = 0;
    std::string channel, vdid, peer;
  };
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
  std::map<std::string, gb::tGbPtzMapper> fptz;          // by VDID, stack thread
  // The device layer's PTZ commands (the console's PTZ port wraps the same
  // class); made with the stack, gone before the devices.
  std::unique_ptr<tPtzControl> fptzControl;
  uint64_t fstrangers = 0;  // requests from no platform of ours
  std::unique_ptr<gb::tGbMediaHub> fmedia;
  std::shared_ptr<tGate> fgate = std::make_shared<tGate>();
  std::map<uint64_t, tSession> fsessions;  // by dialog (INVITE) id, stack thread
  std::string flocalIp;
  mutable std::mutex fstatusMu;
  std::map<int32_t, ports::tGbPlatformStatus> fstatus;
};

}  // namespace dozivo
