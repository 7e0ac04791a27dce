// Pushed decoder outputs: for decoders that cannot fetch a stream (types 1
// and 4) the server sends a camera's live stream to the card's configured
// address over UDP (connection kind 18), MPEG-TS through the packer when
// pushstream = 1, else RTP, from local port 12000 + output.
//
// Each output is a pool connection attached as a live viewer of the camera's channel.
//
// Thread contract: called from the TV-wall executor; flock guards the
// output table against the release handlers of the connections.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tvwall/DecoderLib.h"
#include "tvwall/NatDecode.h"

class TIOClientMem;
class TIOClient;
class tDeviceMan;

class tWallPush {
 public:
  static constexpr int32_t kLocalPortBase = 12000;

  // pushTs: the packer's library path when TS is pushed, "" for RTP.
  tWallPush(TIOClientMem& pool, tDeviceMan& devices, std::string packerPath);
  ~tWallPush();

  // Starts output n's stream of ch to the card's address; false (logged)
  // when the card has no address, the socket cannot open or the channel is gone.
  bool putoutstream(int32_t n, const tVDNatDecodeCard& card, const tWallChannel& ch);
  // Releases output n's connection: it leaves the channel's viewers (the
  // upstream stops after the last one); its packer stays with the pooled
  // connection and is only reused, never freed under a sender.
  void Stopputoutstream(int32_t n);
  void stopAll();

 private:
  TIOClientMem& fpool;
  tDeviceMan& fdevices;
  std::string fpackerPath;
  std::mutex flock;
  std::map<int32_t, std::shared_ptr<TIOClient>> fout;
};
