// tTVSences: the TV-wall scenes (window -> camera lists the server applies)
// and the big-screen scenes (presets kept in the controller, of which the
// server keeps the names), and the clients' DVM_TVSences command.
//
// A scene is applied from a copy, window by window: clear, then show in a timed task.
//
// Thread contract: the TV-wall executor only. Applying a scene never sleeps
// there: each window's "show" is scheduled 500 ms after its "clear".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/ClientDb.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"
#include "tvwall/NatDecode.h"
#include "tvwall/WallStore.h"

class tTVSences {
 public:
  // Runs a task on the executor after ms milliseconds.
  using tLater = std::function<void(int ms, std::function<void()> task)>;
  static constexpr int kApplyPauseMs = 500;
  static constexpr size_t kMaxWindows = cnTVWallScreens;  // entries of one scene

  tTVSences(tClientDb* db, tLater later);
  void initdb();  // loads both lists

  // The scene's entries are bounded: n = min(fdiv, fport, what the payload holds, 128).
  bool insertsencse(tRDScense scene, std::vector<tRDScenseDetil> details);
  bool Delsencse(int32_t fid);
  bool UpdateTVWallsencse(const tTVWALLScense& s);
  const tDbScene* getRDScenseById(int32_t fid) const;
  const std::vector<tDbScene>& scenes() const { return fRDScenses; }
  const std::vector<tTVWALLScense>& wallScenes() const { return fTVWallScenses; }

  // A client's DVM_TVSences; payload = what follows the command record.
  // decode / dlp may be null (no decoder, no controller).
  void DealTVSences(const tRemoteCtrl& cmd, std::span<const uint8_t> payload, uint32_t conn, tNatDecode* decode,
                    tDLPControl* dlp, const tWallHost& host);

 private:
  // Applies a copy of the scene: clear, 500 ms, show, window by window.
  void apply(tDbScene scene, size_t i, tNatDecode* decode, const tWallHost& host);

  std::optional<tWallStore> fdb;  // the scene tables of db (none: in memory only)
  tLater flater;
  std::vector<tDbScene> fRDScenses;
  std::vector<tTVWALLScense> fTVWallScenses;
};
