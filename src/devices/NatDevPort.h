// Camera channel (kind 0): the channel description that clients and the
// catalog show, and the two live streams with their viewer lists.
//
// Threads: the description is written by state reports (completion workers)
// and the console (names), and read from everywhere: it is guarded by its
// own lock and handed out as a copy. The viewer lists belong to the live
// distribution.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/VdNode.h"

class tNatNvsDev;

// One upstream (the channel's own stream record) or one viewer.
struct tVdPewInfo {
  tNatNvsDev* NatNvsDev = nullptr;
  int32_t nlen = 0;
  int32_t port = 0;
  int32_t devPort = 0;
  int32_t showport = -1;
  tConnRef ioclient = 0;    // upstream: video connection to the downstream server
  tConnRef ioclientUp = 0;  // viewer: where frames go
  uint8_t channeltype = 0;  // 0 main, 1 sub
  bool inuse = false;
  std::vector<uint8_t> frbuf;  // last key frame that could not be delivered
  uint32_t frnLLen = 0;
};

class tNatDevPort : public tVdNodebase {
 public:
  explicit tNatDevPort(tNatNvsDev* dev);
  ~tNatDevPort() override;

  tRDNatDevPort getRDNatDevPort() const;
  // Replaces the whole description (tree arrival); both stream records
  // take its fport.
  void setRDNatDevPort(const tRDNatDevPort& d);
  // Stores the state; LostChanged tells whether flost changed.
  void setdevenable(uint8_t state);
  bool LostChanged() const;
  // Name of at most 50 GBK bytes; an empty name becomes "camera <fport+1>".
  void setdevname(std::string_view gbk);
  // Applies a DVM_RemoteInfo sub-code to the recording/detection flags.
  void setflags(uint8_t subtype, uint8_t value);
  void setimageparam(const tVdimageParam& p);
  tNatNvsDev* device() const;

  // Attaching a viewer to a live stream. Live distribution lands with the
  // fan-out; until then no viewer can attach.
  bool NatDeviceAddClientres(const tRemoteCtrl& cmd, tConnRef viewer);
  void updateDevstate() {}

 private:
  mutable std::mutex fdescLock;
  tRDNatDevPort fRDNatDevPort{};
  bool fLostChanged = false;

  // Live streams (main, sub) and their viewers, guarded by flock / flockSub.
  std::mutex flock;
  tVdPewInfo fVdPewInfo;
  std::vector<std::unique_ptr<tVdPewInfo>> fclientinfols;
  bool fpreview = false;
  std::recursive_mutex flockSub;
  tVdPewInfo fVdPewInfoSub;
  std::vector<std::unique_ptr<tVdPewInfo>> fclientinfolsSub;
  bool fpreviewSub = false;
  std::mutex flockplay;
  std::vector<std::unique_ptr<tVdPewInfo>> fclientinfopls;
  double flastRealdatatime = 0;
};
