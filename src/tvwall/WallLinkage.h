// The TV-wall operations of the linkage control server, on decoder 0 (the
// wall's decoder manager) and its big-screen controller. Each call is run
// on the TV-wall executor; the caller (the linkage server's command thread)
// waits for its result, at most `limit`, and gets "failed" on a time-out,
// without a decoder or when the executor is stopped or busy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tvwall/NatDecode.h"

class tTvWallService;

class tWallLinkage {
 public:
  struct tWindow {
    int32_t source = -1;           // fScreenlinkOut
    int64_t spanX = 0, spanY = 0;  // rectangle width and height
    std::string vdid;              // what decoder output `source` shows
  };

  tWallLinkage(tTvWallService& wall, int pixX, int pixY,
               std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
      : fwall(wall), fpixX(pixX), fpixY(pixY), flimit(limit) {}

  bool hasDecoder() const;
  // Window to controller input (the controller's answer does not count).
  bool setInput(int window, int input);
  // The window's decoder output (a window showing a VGA input first takes
  // its own output back) is cleared and, 10 ms later, shows the channel.
  bool show(int window, const tWallChannel& ch);
  std::vector<int32_t> monitorList();
  // Window w as a block of cols x rows screens from its own cell.
  bool setSize(int window, int cols, int rows);
  std::vector<tWindow> windows();  // windows 0..59
  bool dlpMode(int region, int mode);

 private:
  template <class R>
  std::optional<R> call(std::function<R(tNatDecode&, tDLPControl*)> fn);

  tTvWallService& fwall;
  const int fpixX, fpixY;
  const std::chrono::milliseconds flimit;
};
