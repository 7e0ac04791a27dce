// The TV wall as the linkage server drives it: decoder 0 and its big-screen
// controller. Every call runs on the TV wall's executor; the caller (the
// linkage command thread) waits for it, bounded, and gets false or nothing
// on a time-out, without a decoder or when the wall is stopped or busy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dozivo::ports {

// One wall window as the controller reports it.
struct tWallWindow {
  int32_t source = -1;           // the decoder output it shows
  int64_t spanX = 0, spanY = 0;  // rectangle right - left, bottom - top
  std::string vdid;              // the channel that output shows ("" none)
};

class tWallControl {
 public:
  virtual ~tWallControl() = default;
  virtual bool hasDecoder() = 0;
  // Window to controller input (the controller's answer does not count).
  virtual bool setInput(int window, int input) = 0;
  // The window's decoder output shows the channel.
  virtual bool show(int window, const std::string& vdid) = 0;
  virtual std::vector<int32_t> monitorList() = 0;
  // Window as a block of cols x rows screens from its own cell.
  virtual bool setSize(int window, int cols, int rows) = 0;
  virtual std::vector<tWallWindow> windows() = 0;  // windows 0..59
  virtual bool dlpMode(int region, int mode) = 0;
  // Pixels of one big-screen cell (PIX_X, PIX_Y): fixed, no executor call.
  virtual int cellPixelsX() const = 0;
  virtual int cellPixelsY() const = 0;
};

}  // namespace dozivo::ports
