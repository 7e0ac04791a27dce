// The TV wall's side of the device layer: it handles the clients'
// DVM_NatCode and DVM_TVSences commands and takes over lower servers' wall
// descriptions, for the wall service attached to it. Registered with the
// device manager for the whole run (the device layer then never passes a
// lower server's description on as it came, and never relays those
// commands); the wall service itself exists only at sites with a decoder or
// a cascaded row and may come later: until one is attached, and after it
// is detached, both are dropped.
//
// Threads: the commands arrive on completion workers, the descriptions on
// the cascaded node's worker; attach runs on the thread that creates or
// releases the wall, which the owner orders after the last caller (the
// client service and the completion workers stop before the wall goes).
#pragma once

#include <memory>

#include "devices/Registration.h"

class tDeviceMan;
class tTvWallService;

class tWallDeviceLink {
 public:
  explicit tWallDeviceLink(tDeviceMan& man);
  ~tWallDeviceLink();
  tWallDeviceLink(const tWallDeviceLink&) = delete;
  tWallDeviceLink& operator=(const tWallDeviceLink&) = delete;

  // The wall that gets them from now on (null: dropped).
  void attach(tTvWallService* wall);

 private:
  struct tTarget;
  std::shared_ptr<tTarget> ftarget;
  tRegistration fnatCode, fscenes, fwalls;
};
