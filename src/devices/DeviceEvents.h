// Device events for the modules above the device layer, and the client
// commands those modules handle. A module subscribes its observer (or
// registers its handler) once, where it is created, and keeps the handle:
// dropping the handle ends the subscription, so a module that goes before
// the device manager is not called afterwards (a call under way holds the
// observer). The device layer calls every subscriber, in subscription
// order, on the thread the event arose on (usually the completion worker
// of the node's connection), with no lock held; observers copy what they
// keep and do not block.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/VDDefs.h"
#include "core/wire/Command.h"
#include "devices/Registration.h"

// A camera alarm of a channel: motion, masking or video loss, raised or
// ended (DVM_RemoteInfo sub-codes DVM_RemoteMotionAlarm ..
// DVM_RemoteLostAlarmStop).
class tCameraAlarmObserver {
 public:
  virtual ~tCameraAlarmObserver() = default;
  virtual void cameraAlarm(uint8_t subtype, const tGUID& dev, int32_t port) = 0;
};

// A channel whose on-line state changed (state 1 = on-line, 0 = off-line).
class tChannelStateObserver {
 public:
  virtual ~tChannelStateObserver() = default;
  virtual void channelState(const tGUID& dev, int32_t port, int state) = 0;
};

// A cascaded lower server's TV-wall description (the 17124-byte wall and
// its 32-byte output records, parsed and bounded); server: the top-level
// cascaded node's GUID (commands for those outputs go down its
// connection); head: the record that headed it (a change notice or an
// answer). While anybody observes these, the lower server's description is
// not passed on to this server's clients as it came: the observer takes it
// over and tells them its own. Without an observer it is dropped.
class tLowerWallObserver {
 public:
  virtual ~tLowerWallObserver() = default;
  virtual void lowerWall(const tGUID& server, const tRemoteCtrl& head, const std::vector<uint8_t>& wall,
                         const std::vector<std::vector<uint8_t>>& outputs) = 0;
};

class tDeviceEvents {
 public:
  tDeviceEvents();

  tRegistration subscribeCameraAlarms(std::shared_ptr<tCameraAlarmObserver> o);
  tRegistration subscribeChannelStates(std::shared_ptr<tChannelStateObserver> o);
  tRegistration subscribeLowerWalls(std::shared_ptr<tLowerWallObserver> o);

  void cameraAlarm(uint8_t subtype, const tGUID& dev, int32_t port) const;
  void channelState(const tGUID& dev, int32_t port, int state) const;
  // False when nobody observes lower servers' descriptions.
  bool lowerWall(const tGUID& server, const tRemoteCtrl& head, const std::vector<uint8_t>& wall,
                 const std::vector<std::vector<uint8_t>>& outputs) const;
  bool takesLowerWalls() const;

 private:
  template <class T>
  struct tEntry {
    uint64_t id = 0;
    std::shared_ptr<T> o;
  };
  template <class T>
  using tList = std::shared_ptr<tRegisteredList<tEntry<T>>>;
  template <class T>
  static tRegistration subscribe(const tList<T>& list, std::shared_ptr<T> o);
  tList<tCameraAlarmObserver> falarms;
  tList<tChannelStateObserver> fstates;
  tList<tLowerWallObserver> fwalls;
};

// A client command (after the client service checked login and rights)
// that a module above the device layer executes; payload is what follows
// the command record, conn the requesting connection.
class tCommandHandler {
 public:
  virtual ~tCommandHandler() = default;
  virtual void command(const tRemoteCtrl& cmd, const uint8_t* payload, size_t len, uint32_t conn) = 0;
};

// Command codes (ftype) whose handling a module registered. One handler
// per code; a registered code never reaches the device layer's own
// dispatch.
class tCommandHandlers {
 public:
  tCommandHandlers();
  // Refused (an empty handle) for a null handler or a code already taken.
  tRegistration add(uint8_t code, std::shared_ptr<tCommandHandler> h);
  std::shared_ptr<tCommandHandler> find(uint8_t code) const;

 private:
  struct tEntry {
    uint64_t id = 0;
    uint8_t code = 0;
    std::shared_ptr<tCommandHandler> h;
  };
  std::shared_ptr<tRegisteredList<tEntry>> flist;
};
