// A standard camera (a VDCamSource row) as a top-level node of the device
// tree: a session of its own with one device (the row's GUID and name) and
// one channel (channel 0: the main stream; the sub-stream address, when the
// row has one, is that channel's sub stream). Viewers of every kind find it
// like a channel of an NVS device (VDID = device GUID + "000000").
//
// It has no command link: it is never logged in through the NVS login, its
// tree exists from its creation, it opens its channel's live video itself
// (tOnDemandPull: RTSP pulled on the first viewer, kept for the linger after the
// last) and executes the commands relayed to it.
//
// State: a pull that plays puts the channel on-line, a pull that lost the
// camera off-line, through the device's state-report path (clients,
// console, SIP and linkage see it as an NVS's report). A camera nobody
// watches is asked once per check period whether its RTSP server answers
// (CamCheck.h); until the first answer or pull its channel is off-line.
//
// Threads: pulls report on their strand, checks on the io_context, tick on
// the application worker; the state is guarded by fmu, and reports are
// serialised by freportMu (never held while calling into a pull).
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devices/NatNvs.h"
#include "devices/OnDemandPull.h"
#include "sources/CamSourceStore.h"
#include "sources/RtspPull.h"
#include "sources/onvif/OnvifClient.h"
#include "sources/onvif/OnvifPtz.h"

class tDeviceMan;

namespace dozivo::sources {

// Makes an RTSP pull (tests hand in their own; default tRtspPull::create).
using tMakeRtspPull = std::function<std::shared_ptr<tRtspPull>(
    boost::asio::io_context&, tRtspPullOptions, tUnitPull::tOnUnit, tUnitPull::tOnState, tUnitPull::tLog)>;

struct tCamEnv {
  boost::asio::io_context* io = nullptr;
  std::chrono::milliseconds linger{10000};
  std::chrono::seconds checkEvery{60};
  std::chrono::milliseconds checkTimeout{5000};
  // Lines for the log and the console's log box (outage lines).
  std::function<void(const std::string&)> log;
  // Makes the pulls (tests); empty: tRtspPull::create.
  tMakeRtspPull makePull;
  // Executes a PTZ command of a camera with an ONVIF address (the module's
  // worker thread); empty: PTZ commands are refused like a camera without PTZ.
  std::function<void(const std::shared_ptr<class tCamNode>& node, uint8_t type, uint8_t sub, uint8_t data)> ptz;
};

// The RTSP pull options of a row's stream (0 main, 1 sub: its own address,
// else the main one).
tRtspPullOptions pullOptionsOf(const tCamSourceRow& row, uint8_t channeltype);

class tCamNode final : public tNatNvs {
 public:
  tCamNode(tDeviceMan& man, const tCamSourceRow& row, tCamEnv env);
  ~tCamNode() override;

  // The node's own GUID: derived from the device's, so stable across runs
  // and never the device's itself.
  static tGUID nodeGuidOf(const tGUID& device);
  // The tree a row gives: one device (off-line until known), one channel.
  static tDevTree treeOf(const tCamSourceRow& row);

  // Publishes the tree (one GUID once: false, logged, when the device GUID
  // is in the device tree already) and starts an always row's pull. Call
  // once, after the node joined the device manager.
  bool load();
  // Every pull stops for good; no callback of them follows.
  void stopPulls();
  // New address, login, transport or always flag of the same row (the name
  // is fixed for the node's life: a renamed camera gets a new node).
  void applyRow(const tCamSourceRow& row);
  tCamSourceRow row() const;
  const tGUID& deviceGuid() const { return fdevGuid; }
  std::shared_ptr<tNatDevPort> channel() const;

  // Once a second: the check of an idle camera when it is due.
  void tick(std::chrono::steady_clock::time_point now);
  // A pull runs (watched, lingering or always).
  bool pulling() const { return fmain->pulling() || fsub->pulling(); }
  // "playing", "connecting", "lost" or "idle".
  std::string stateText() const;
  // The state last reported (nullopt: none yet).
  std::optional<bool> online() const;
  uint64_t units() const { return fmain->units() + fsub->units(); }
  uint64_t bytes() const { return fmain->bytes() + fsub->bytes(); }
  uint64_t attempts() const { return fmain->attempts() + fsub->attempts(); }

  // The ONVIF PTZ state of this camera (the module's PTZ worker only).
  struct tPtzState;
  tPtzState& ptzState() { return *fptz; }

  bool opensOwnLive() const override { return true; }
  std::shared_ptr<tLiveUpstream> openOwnLive(tNatDevPort& port, uint8_t channeltype, uint64_t gen) override;
  bool handlesOwnCommands() const override { return true; }
  bool ownCommand(tVdNodebase& node, const tRemoteCtrl& cmd, const uint8_t* payload, size_t n, tConnRef conn) override;

  // Applies a pull's state (tests drive it directly).
  void pullState(uint8_t channeltype, std::optional<tPullState> s);
  // Applies the outcome of a check.
  void checked(bool ok, const std::string& why);

 private:
  // The maker of the pulls of one stream of row r.
  tOnDemandPull::tMake makerOf(const tCamSourceRow& r, uint8_t channeltype) const;
  void report(bool online);
  // Under fmu: the state to report now, if it changed.
  std::optional<bool> changeLocked();
  std::string cameraName() const;

  const tGUID fdevGuid;
  const tCamEnv fenv;
  const std::shared_ptr<std::weak_ptr<tVdNodebase>> fself;  // for the pulls' callbacks
  std::shared_ptr<tOnDemandPull> fmain, fsub;
  std::unique_ptr<tPtzState> fptz;

  mutable std::mutex fmu;
  tCamSourceRow frow;
  std::optional<tPullState> fmainSt, fsubSt;
  std::optional<bool> fanswer;  // latest knowledge: check result or pull outcome
  std::optional<bool> fonline;  // last reported
  bool fchecking = false;
  bool fnoPtzLogged = false;
  std::chrono::steady_clock::time_point fnextCheck{};
  std::mutex freportMu;
};

struct tCamNode::tPtzState {
  tOnvifVelocity running;                // the axes moving now
  std::string profile;                   // the media profile PTZ calls name ("" until looked up)
  std::unique_ptr<tOnvifClient> client;  // made at the first command, after the services were read
  std::string address;                   // the ONVIF address the client was made for
  std::string user, pass;                // and the login it was made with
};

}  // namespace dozivo::sources
