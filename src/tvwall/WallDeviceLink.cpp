/*
 * Routes the device manager's DVM_NatCode and DVM_TVSences commands and lower servers' wall
 * descriptions to whichever wall service is attached. A single shared target is registered for all
 * three. The target's atomic pointer lets attach change or clear the wall while workers deliver.
 */
#include "tvwall/WallDeviceLink.h"

#include <atomic>

#include "devices/DeviceMan.h"
#include "tvwall/TvWallService.h"

struct tWallDeviceLink::tTarget final : tCommandHandler, tLowerWallObserver {
  std::atomic<tTvWallService*> wall{nullptr};

  // With no wall attached, the command is dropped.
  void command(const tRemoteCtrl& cmd, const uint8_t* payload, size_t len, uint32_t conn) override {
    if (auto* w = wall.load()) w->command(cmd, payload, len, conn);
  }
  void lowerWall(const tGUID& server, const tRemoteCtrl& head, const std::vector<uint8_t>& desc,
                 const std::vector<std::vector<uint8_t>>& outputs) override {
    if (auto* w = wall.load()) w->cascadeWall(server, head, desc, outputs);
  }
};

// The same target is handed to all three registrations, so one attach redirects all of them.
tWallDeviceLink::tWallDeviceLink(tDeviceMan& man) : ftarget(std::make_shared<tTarget>()) {
  fnatCode = man.commands().add(DVM_NatCode, ftarget);
  fscenes = man.commands().add(DVM_TVSences, ftarget);
  fwalls = man.events().subscribeLowerWalls(ftarget);
}

tWallDeviceLink::~tWallDeviceLink() = default;

void tWallDeviceLink::attach(tTvWallService* wall) {
  ftarget->wall.store(wall);
}
