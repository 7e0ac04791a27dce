// The ten commands of the linkage control protocol: one message in, one
// answer document out. Everything outside (device lookups, the recording
// search, the TV wall) is reached through tLinkageHost, so the commands are
// tested without sockets or devices.
//
// Threads: run() is called by the linkage server's command thread, one
// message at a time; it may block in the host's calls (the wall's executor,
// the search wait of about 3 s) and holds no lock while it does. The
// pending recording stops are guarded by their own mutex (the delayed-stop
// thread ticks them).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VDDefs.h"
#include "linkage/LinkageText.h"
#include "ports/WallControl.h"

namespace linkage {

// A camera named by a SIP id, resolved: its channel and device exist.
struct tLinkCamera {
  std::string vdid;
  tGUID dev;
  int32_t port = 0;  // channel number (the VDID's last six digits)
};

// What the recording search found (full records: names can be built).
struct tSearchFound {
  std::vector<tFileItem> files;
};

// One wall window as GetCCTVInfo reports it.
using tWallWindow = dozivo::ports::tWallWindow;

struct tLinkageHost {
  // --- devices (any thread) ---
  // SIP id -> VDID (the id itself without a mapping row) -> channel and device.
  std::function<std::optional<tLinkCamera>(std::string_view sipId)> camera;
  std::function<std::string(std::string_view vdid)> sipIdOf;
  // A recording search for the camera; waits at most `limit` for this
  // search's own answer (later answers of earlier searches are dropped).
  // nullopt: not sent, not answered in time, or nothing found.
  std::function<std::optional<tSearchFound>(const tLinkCamera&, double begin, double end,
                                            std::chrono::milliseconds limit)>
      search;
  // Start (true) or stop a recording of the camera (82 / 1 or 2); false when not sent.
  std::function<bool(const tLinkCamera&, bool start)> record;

  // --- TV wall: decoder 0 and its controller (null: no TV wall) ---
  dozivo::ports::tWallControl* wall = nullptr;

  // --- playback addresses ---
  std::string rtspHost;  // this server's announced address
  int rtspPort = 554;    // the replay server's port
  std::string amsIpMap, amsPortMap;
  int pixX = 1920, pixY = 1080;
  std::function<double()> now;  // date-time now (tests fix it)
};

// The last commands, for the console.
struct tCommandNote {
  std::string peer;
  std::string variable;
  int result = -1;  // -1: no result (not run or no R)
};

class tLinkageCommands {
 public:
  // The search waits this long for its answer.
  static constexpr std::chrono::milliseconds kSearchWait{3000};
  // Pending recording stops kept at once; beyond it a new one is refused.
  static constexpr size_t kMaxStops = 4096;
  // Cameras of one LinkageSwitch.
  static constexpr size_t kMaxSwitch = 128;

  explicit tLinkageCommands(tLinkageHost host) : fhost(std::move(host)) {}

  // One whole message: the answer document. notes (optional) receives one
  // entry per block that named a command.
  std::string run(std::string_view message, std::vector<tCommandNote>* notes = nullptr);

  // One second of the delayed stops: counts down, stops what is due (its
  // stop command sent outside the lock). Returns the SIP ids stopped.
  std::vector<std::string> tick();
  size_t pendingStops() const;

 private:
  bool hasWall() const { return fhost.wall && fhost.wall->hasDecoder(); }
  // One block: its answer element, or nullopt when it contributes nothing.
  std::optional<std::string> runBlock(const std::string& block, std::string& variable, int& result);
  // nullopt: the command fails (a VGA input whose number is not a digit),
  // so its block contributes nothing.
  std::optional<bool> switchToMonitor(const std::string& cctv, int window);
  bool setMonitorSize(int window, int cols, int rows);
  std::string cctvInfo(int window);
  std::optional<std::string> findFiles(const std::string& block, const tBlockItems& it, int& result);
  std::optional<std::string> playFile(const std::string& block, const tBlockItems& it, int& result);
  std::optional<std::string> startRecord(const std::string& block, const tBlockItems& it, int& result);

  tLinkageHost fhost;
  mutable std::mutex fstopMu;
  std::map<std::string, int64_t> fstops;  // SIP id as received -> seconds left
};

}  // namespace linkage
