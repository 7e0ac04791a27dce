// PTZ of a channel's camera for the console: the commands a viewing client
// sends (DVM_Ptz to start a move or act on a preset, DVM_PtzStop with the
// same sub-code to end the move; the speed or preset number in fdata,
// addressed by device GUID, its server's GUID and the channel), relayed down
// the way the relay carries a client's commands (tDeviceMan::trancmdDown).
// The console waits for no acknowledgement (fneedback 0), so nothing of it
// stays in a pending-request list; the preset list comes back by requester
// tag (one claimed tag per concurrent wait).
//
// Threads: send() from any thread, never waits; presets() waits on the
// caller's thread (the console's worker), bounded. The claim's sink runs on
// the completion worker of the device's connection and only copies.
// Ownership: the web module owns this; the device manager outlives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/Requesters.h"

class tDeviceMan;

struct tPtzPreset {
  int32_t index = 0;
  std::string name;  // UTF-8
};

enum class tPtzSent : uint8_t {
  Sent,
  NoCamera,  // no such channel in the tree
  Offline,   // the device's server cannot be reached now
};

// A preset list, or the reason there is none (the page's text).
struct tPtzPresetReply {
  std::string error;
  std::vector<tPtzPreset> presets;
};

class tPtzControl {
 public:
  // At most `waits` preset lists are waited for at once, each at most `limit`.
  tPtzControl(tDeviceMan& man, std::chrono::milliseconds limit, int waits = 4);
  ~tPtzControl();
  tPtzControl(const tPtzControl&) = delete;
  tPtzControl& operator=(const tPtzControl&) = delete;

  // One command for the camera of vdid: type DVM_Ptz or DVM_PtzStop.
  tPtzSent send(const std::string& vdid, uint8_t type, uint8_t sub, uint8_t data);
  // Asks the camera's device for its presets and waits for the answer.
  tPtzPresetReply presets(const std::string& vdid);

  struct tWaits;

 private:
  tPtzSent relay(const std::string& vdid, uint8_t type, uint8_t sub, uint8_t data, int32_t hwnd);

  tDeviceMan& fman;
  std::chrono::milliseconds flimit;
  std::shared_ptr<tWaits> fwaits;
  tRequesterClaim fclaim;
};
