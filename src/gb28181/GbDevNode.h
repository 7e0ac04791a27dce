// A national-standard device that registered with this server (an
// accepted GbDevice row) as a top-level node of the device tree, like a
// standard camera's node: it has no command link of ours, its tree exists
// from its creation (from the catalog last stored), it opens its channels'
// live video itself and executes the PTZ commands relayed to it.
//
// Tree: the device itself (the row's GUID, its name) holds the channels
// whose parent is the device or no group of its catalog; each group with
// channels directly below it is one more device (GUID derived from the
// row's GUID and the group's id, its name the group's); nested groups are
// flattened. Channels are ports in the order of their ids (at most
// cnMaxChannelsPerDev per tree device), so the same catalog gives the same
// VDIDs after a restart. A tree is published once per node: a changed
// catalog makes a new node (its viewers start again).
//
// State: a channel is on-line while the device is (its registration and
// keep-alives) and its catalog item says ON; reports take the device
// path of an NVS's state report.
//
// Live: one on-demand pull per channel and stream (the standard has one
// stream: the sub stream asks the main one), made by the module's pull
// maker with the device's address at that moment.
//
// Threads: state and catalog changes come from the module's tree worker,
// live and commands from the device layer's threads; the state is guarded
// by fmu, reports are serialised by freportMu.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/NatNvs.h"
#include "devices/OnDemandPull.h"
#include "devices/OwnReplay.h"
#include "gb28181/GbDevStore.h"
#include "gb28181/GbDevText.h"
#include "gb28181/GbPull.h"
#include "gb28181/GbStack.h"

class tDeviceMan;

namespace dozivo::gb {

// What a pull of one channel's live video needs to know.
struct tGbLiveTarget {
  std::string deviceId, channelId;
  tGbPeer peer;  // the device's address now (its last REGISTER)
  tGbDevTransport transport = tGbDevTransport::Udp;
  uint8_t stream = 0;  // 0 main, 1 sub (the standard has one stream: sub asks the main)
};
// Makes a pull (not started) of a channel; null when none can be made.
using tMakeGbPull =
    std::function<std::shared_ptr<tUnitPull>(const tGbLiveTarget&, tUnitPull::tOnUnit, tUnitPull::tOnState)>;

struct tGbDevEnv {
  boost::asio::io_context* io = nullptr;
  std::chrono::milliseconds linger{10000};
  // Lines for the log and the console's log box.
  std::function<void(const std::string&)> log;
  // Empty: live video of the devices' channels is refused.
  tMakeGbPull makePull;
  // The device's address now (nullopt: not registered).
  std::function<std::optional<tGbPeer>(const std::string& deviceId)> peerOf;
  // Searches a channel's recordings in [begin, end] (date-time values);
  // done runs once, later and on another thread, with what was found
  // (nothing also when the device did not answer). Empty: no recordings.
  std::function<void(const std::string& deviceId, const std::string& channelId, double begin, double end,
                     std::function<void(std::vector<tOwnRecording>)> done)>
      searchRecords;
  // Makes the pull (not started) of a channel's recording [begin, end]
  // (seconds since 1970): a playback, or a download at the device's pace.
  std::function<std::shared_ptr<tGbPull>(const tGbLiveTarget&, uint64_t begin, uint64_t end, bool download,
                                         tUnitPull::tOnUnit, tUnitPull::tOnState)>
      makePlayback;
  // Sends a PTZCmd (16 hex digits) to a channel of the device.
  std::function<void(const std::string& deviceId, const std::string& channelId, const std::string& ptzCmd)> ptz;
};

// One channel's place in the tree.
struct tGbTreeChannel {
  std::string channelId;
  tGUID dev{};       // the tree device holding it
  int32_t port = 0;  // its index there
  std::string vdid;  // makeVDID(dev, port)
  bool online = true;
  bool ptz = false;
};
struct tGbDevLayout {
  tDevTree tree;
  std::vector<tGbTreeChannel> channels;
  size_t dropped = 0;  // channels over cnMaxChannelsPerDev of their tree device
};

class tGbDevNode final : public tNatNvs {
 public:
  tGbDevNode(tDeviceMan& man, const tGbDevRow& row, const std::vector<tGbChannelRow>& items, tGbDevEnv env);
  ~tGbDevNode() override;

  // The node's own GUID, derived from the device's.
  static tGUID nodeGuidOf(const tGUID& device);
  // A group's tree device GUID, derived from the device's and the group id.
  static tGUID groupGuidOf(const tGUID& device, const std::string& groupId);
  // The tree a row and its catalog give (every channel off-line).
  static tGbDevLayout layoutOf(const tGbDevRow& row, const std::vector<tGbChannelRow>& items);

  // Publishes the tree (false, logged, when a GUID of it is taken) and
  // reports the state. Once, after the node joined the device manager.
  bool load();
  void stopPulls();
  const tGbDevRow& row() const { return frow; }
  const std::vector<tGbChannelRow>& items() const { return fitems; }
  const std::vector<tGbTreeChannel>& channels() const { return flayout.channels; }
  // The device's link; the channels' own ON/OFF of a catalog that kept the set.
  void setOnline(bool on);
  void setChannelStates(const std::vector<tGbChannelRow>& items);
  bool online() const;

  bool opensOwnLive() const override { return true; }
  std::shared_ptr<tLiveUpstream> openOwnLive(tNatDevPort& port, uint8_t channeltype, uint64_t gen) override;
  bool handlesOwnCommands() const override { return true; }
  bool ownCommand(tVdNodebase& node, const tRemoteCtrl& cmd, const uint8_t* payload, size_t n, tConnRef conn) override;
  // Recordings: a search asks the device's RecordInfo, a replay INVITEs
  // its playback (s=Playback) and steers it with MANSRTSP.
  bool opensOwnReplay() const override { return true; }
  bool openOwnReplay(tNatDevPort& port, const std::shared_ptr<tReplayViewer>& rec, bool recordDownload) override;

 private:
  const tGbTreeChannel* channelAt(const tGUID& dev, int32_t port) const;
  // The server's recording search (DVM_PlayQry) and replay start
  // (DVM_Playpoint) of a channel, answered later as a downstream server would.
  bool searchRecords(const tRemoteCtrl& cmd, const uint8_t* payload, size_t n);
  bool startPoint(const tRemoteCtrl& cmd, const uint8_t* payload, size_t n);
  void report();

  const tGbDevRow frow;
  const std::vector<tGbChannelRow> fitems;
  const tGbDevLayout flayout;
  const tGbDevEnv fenv;
  mutable std::mutex fmu;
  bool fonline = false;
  std::map<std::string, bool> fchannelOn;                                       // by channel id
  std::map<std::pair<size_t, uint8_t>, std::shared_ptr<tOnDemandPull>> fpulls;  // by channel index and stream
  std::map<size_t, tGbPtzFromOurs> fptz;                                        // by channel index
  bool fstopped = false;
  std::mutex freportMu;
};

}  // namespace dozivo::gb
