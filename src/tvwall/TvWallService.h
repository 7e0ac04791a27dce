// The TV wall as one service: the decoder manager, the decoder libraries
// and the big-screen controller, run on one executor thread. Client
// commands, start-up and stop are posted to it, so the wall's tables are
// only ever touched there; views read snapshot() copies.
//
// The executor is a FIFO plus timed tasks (never a sleep). It runs the clients' DVM_NatCode and DVM_TVSences commands
// (handed over by the device manager's tDevEnv::tvwall hook with their payload copied), the second-stage start
// (stored outputs, the JT start, the big screen's windows), scene steps and the stop. On it live the decoder manager
// (NatDecode.h), the scene store (TVSences.h), the controller client (DLPControl.h) and the decoder libraries
// (DecoderLib.h). The snapshot (outputs, what each shows, the screens, the scenes) is published after each task;
// setOnChange is told when it changed (the console's push). A server with a cascaded row runs the wall without
// decoder rows. Test peers: dozivo-dlp-sim and the recording decoder libraries of tests/unit/tvwall.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/DbRows.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"
#include "tvwall/DLPControl.h"
#include "tvwall/DecoderLib.h"
#include "tvwall/NatDecode.h"
#include "tvwall/TVSences.h"
#include "tvwall/TvWallConfig.h"

struct tTvWallSetup {
  tTvWallConfig config;
  std::string rundir;  // with trailing '/'
  tGUID localGuid;
  // Stored source of an output ("%.6d" output + VDID, or ""), for the restore at start.
  std::function<std::string(int32_t out)> getoutlinksur;
  std::function<void(tTVWall& wall)> getTVWall;
  tClientDb* db = nullptr;  // the scene tables (null: scenes are kept in memory only)
};

class tTvWallService {
 public:
  static constexpr size_t kMaxQueued = 256;  // tasks waiting beyond this are dropped (logged)

  tTvWallService(tTvWallSetup setup, tWallHost host);
  ~tTvWallService();  // stops the executor

  // First stage, before start(): one decoder row (devtype >= 100).
  void addRow(const tNatLogin& row);
  // First stage, before start(): a lower server is configured, so the wall
  // runs even without decoder rows (its outputs come from there).
  void expectCascade() { fcascade = true; }
  // Before start(): called on the executor whenever the snapshot changed.
  void setOnChange(std::function<void()> f) { fonChange = std::move(f); }
  void start();
  // Second stage: read the wall, restore stored outputs, start the
  // decoders, read the big screen's windows.
  void startDecoders();
  // A client's DVM_NatCode or DVM_TVSences (payload after the record is
  // copied); false when it could not be queued.
  bool command(const tRemoteCtrl& cmd, const uint8_t* payload, size_t len, uint32_t conn);
  // A lower server's wall description (bounded by the device layer's parser:
  // the 17124-byte wall and 32-byte output records); any thread.
  void cascadeWall(const tGUID& server, const tRemoteCtrl& head, const std::vector<uint8_t>& wall,
                   const std::vector<std::vector<uint8_t>>& outputs);
  // Releases pushed outputs (their stored sources kept for the next
  // start), stops the decoders, ends the executor.
  void stop();
  bool hasDecoder() const { return fhasDecoder; }

  // The wall as a view needs it (outputs, what each shows, screens); a
  // copy, safe from any thread.
  tWallSnapshot snapshot() const;

  // Linkage control (tvwall/WallLinkage.h): fn runs on the executor with
  // the decoder manager and its controller (null when there is none);
  // false when the executor refused it (stopped or busy).
  bool postWall(std::function<void(tNatDecode*, tDLPControl*)> fn);
  bool postWallAfter(int ms, std::function<void(tNatDecode*, tDLPControl*)> fn);

 private:
  bool post(std::function<void()> task);
  // A task due after ms (scene apply pauses); runs on the executor.
  void postAfter(int ms, std::function<void()> task);
  void run();
  void publish();
  const tDecoderLib* lib(uint8_t type);

  tTvWallSetup fsetup;
  tWallHost fhost;
  std::vector<tNatLogin> frows;
  bool fhasDecoder = false;
  bool fcascade = false;
  std::function<void()> fonChange;
  // Executor-owned.
  std::unique_ptr<tDecoderLib> fjt, fhik, fzw;
  bool fjtTried = false, fhikTried = false, fzwTried = false;
  std::unique_ptr<tDLPControl> fdlp;
  std::unique_ptr<tNatDecode> fdecode;
  std::unique_ptr<tTVSences> fscenes;

  mutable std::mutex fsnapMu;
  tWallSnapshot fsnap;

  std::mutex fmu;
  std::condition_variable fcv;
  std::deque<std::function<void()>> fqueue;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> fdelayed;
  bool fstopping = false;
  size_t fdropped = 0;
  std::thread fthread;
};
