// The console's TV-wall view: the wall's snapshot with camera names and
// states and lower servers' names from the device tree, the cameras a page
// may show, and a station's commands queued to the wall's executor.
//
// Threads: as tWallPort says; the wall is reached only through its
// snapshot and its queue, the device tree through its published snapshots.
// Ownership: the app owns this. The wall joins once it exists (attach) and
// outlives every call; the device manager outlives this.
#pragma once

#include <atomic>

#include "ports/WallPort.h"
#include "tvwall/NatDecode.h"

class tDeviceMan;
class tTvWallService;

// The view of a snapshot; names and states come from man (may be null).
dozivo::ports::tWallView wallViewOf(const tWallSnapshot& s, const tDeviceMan* man);

class tWallConsole final : public dozivo::ports::tWallPort {
 public:
  explicit tWallConsole(tDeviceMan* man) : fman(man) {}
  // The wall of this server, once created (first stage, after the console
  // serves); without one the view says there is none.
  void attach(tTvWallService* wall) { fwall.store(wall); }

  dozivo::ports::tWallView view() const override;
  std::vector<dozivo::ports::tWallCamera> cameras() const override;
  bool command(const tRemoteCtrl& cmd, std::vector<uint8_t> payload) override;

 private:
  tDeviceMan* fman;
  std::atomic<tTvWallService*> fwall{nullptr};
};
