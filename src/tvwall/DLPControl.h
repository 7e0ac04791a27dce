// tDLPControl: the client of the big-screen (DLP) controller. Short text
// commands over one socket (TCP; UDP for the xiaoniao dialect), a fresh
// connection per operation, one exchange at a time.
//
// Four dialects; the pure parts (source table, reply readers, layout) are in DLPText.h. Tested against
// dozivo-dlp-sim.
//
// Thread contract: the TV-wall executor calls it; every public operation
// also holds fexchange, so a second caller waits for the exchange in
// flight instead of interleaving bytes. Every read has a time-out, so a
// silent controller costs one time-out per command, never a hang.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"
#include "tvwall/DLPText.h"

// Waits of the exchanges (milliseconds); tests shorten the pauses.
struct tDlpTiming {
  int replyMs = 1000;    // one reply
  int listReadMs = 500;  // one read of the KH window list (at most 11)
  int connectMs = 1000;
  int pauseMs = 100;  // the pauses the controllers need between commands
};

// What the controller reports back to the decoder manager.
struct tDlpHooks {
  // A window now shows decoder output `output` (stored in TVWallScreen).
  std::function<void(int32_t window, int32_t output)> updateTVOut;
  // Tell the clients of a change of the wall (the TV-wall description).
  std::function<void(const tRemoteCtrl& cmd)> updateTvWallinfo;
};

class tDLPControl {
 public:
  struct tSettings {
    uint8_t type = ntxiaoniao;  // ntdCZ .. ntxiaoniao
    std::string host;           // empty: no controller
    int port = 0;               // 0: no controller
    int pixX = 1920, pixY = 1080;
    tGUID localGuid;  // this server, in the notices to the clients
    tDlpTiming timing;
  };

  tDLPControl(tSettings s, tDlpHooks hooks);

  void loadini(const dlp::tDlpSources& sources) { fsrc = sources; }
  const dlp::tDlpSources& sources() const { return fsrc; }
  // The wall record the controller writes window rectangles and outputs
  // into; owned by the decoder manager, touched only on the caller's thread.
  void setWall(tTVWall* wall) { fwall = wall; }
  bool configured() const { return !fs.host.empty() && fs.port > 0; }
  uint8_t type() const { return fs.type; }
  bool bInitTvwall() const { return finit; }

  int FindDVsource(int32_t input) const;     // index in fTvSource or -1
  int FindDVoutIndex(int32_t output) const;  // index in fTvDecode or -1

  bool InitTVWall();
  bool MoveWin(int win, int chstart, int chsize, int cvstart, int cvsize, int left, int top, int right, int bottom);
  int getwinsour(int win);
  int setwinsour(int win, int input);  // 1 done, 0 not
  bool TorbWin(int win);
  bool SaveTVWallScense(int id);
  bool LoadTVWallScense(int id);
  bool Stitching(int group);
  bool Spliting(int group);
  bool SetDLPMode(int region, int mode);

 private:
  class tLink;
  bool initOn(tLink* link);
  bool moveOn(tLink& link, int win, int chstart, int chsize, int cvstart, int cvsize, const tVdRect& r);
  // Sends cmd and reads until token; false on a send error, time-out or a
  // reply without the token.
  bool exchange(tLink& link, std::string_view cmd, std::string_view token, int ms = -1, size_t max = dlp::kReplyMax);
  // Reads (after a pause) the reply of a command already sent.
  bool reply(tLink& link, std::string_view token, int ms = -1, size_t max = dlp::kReplyMax);
  void pause() const;
  void keepWindow(int win, int32_t input, const tVdRect* rect);
  std::string vpWinSize(int win, int32_t input, const tVdRect& r) const;
  int32_t inclusive(int32_t v, int pix) const { return v < pix ? 0 : v - 1; }

  tSettings fs;
  tDlpHooks fhooks;
  dlp::tDlpSources fsrc;
  tTVWall* fwall = nullptr;
  bool finit = false;
  int32_t fwinInput[dlp::kWindows];  // current input of each window, -1 unknown
  std::mutex fexchange;
};
