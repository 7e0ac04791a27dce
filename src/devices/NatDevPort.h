// Camera channel (kind 0): the channel description that clients and the
// catalog show, and the two live streams with their viewer lists.
//
// Threads: the description is written by state reports (completion workers)
// and the console (names), and read from everywhere: it is guarded by its
// own lock and handed out as a copy. The viewer lists belong to the live
// distribution (devices/LiveStream.h: one tLiveStream per stream, made on
// the first attach of that stream; fliveLock guards the two pointers).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/wire/Command.h"
#include "core/wire/NvsRecords.h"
#include "core/wire/ReplayRecords.h"
#include "devices/LiveStream.h"
#include "devices/Replay.h"
#include "devices/VdNode.h"

class tNatNvsDev;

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
  // The channel's VDID (its device's GUID and channel number).
  std::string vdid() const;
  // The channel as a log line names it: "东门 (id)", id being the text the
  // line names it by (its VDID when empty); the id alone without a name.
  std::string logName(std::string_view id = {}) const;

  // Attaches a viewer to the stream cmd.fdata selects (0 main, 1 sub); the
  // first viewer of a stream opens its video connection. viewer is the
  // value of the viewer's connection (a client's video connection).
  // False when the connection is gone or the stream kind is unknown.
  bool NatDeviceAddClientres(const tRemoteCtrl& cmd, tConnRef viewer);
  // The same for any viewer object (RTSP, SIP and decoder outputs).
  bool NatDeviceAddClientres(const tRemoteCtrl& cmd, std::shared_ptr<tLiveViewerConn> viewer);
  using tVdNodebase::ClientConnected;
  // A video connection was established: sends the live-video request.
  void ClientConnected(tIOClientBase& io, uint8_t channeltype);
  // Frames of the main and sub video connections (run gen of the stream).
  void DealVedioDataM(uint64_t gen, const uint8_t* data, int32_t offset, int32_t len);
  void DealVedioDataMSub(uint64_t gen, const uint8_t* data, int32_t offset, int32_t len);
  // Stops both streams (stop byte each) and detaches every viewer.
  void stopLive();
  // The stream (null before its first viewer).
  std::shared_ptr<tLiveStream> liveStream(uint8_t channeltype) const;
  double LastRealdatatime() const;
  void updateDevstate() {}

  // --- replay (devices/Replay.cpp) ---
  // A file replay for a requester: the viewer record is made and its
  // replay connection opened; null when the requester is already gone.
  std::shared_ptr<tReplayViewer> NatDeviceAddClientresReplay(const tVDPlayFileinfo& file, const tRemoteCtrl& cmd,
                                                             tReplayRequester up);
  std::shared_ptr<tReplayViewer> NatDeviceAddClientresPlayHis(const tVDPlayFileinfox& found, const tRemoteCtrl& cmd,
                                                              tReplayRequester up);
  // A client's DVM_PlayHis (payload: file record, start, end) on the
  // connection `conn`, which becomes dedicated to the replay. False when
  // the payload is short or the connection is gone.
  bool NatPlayAddClient(const tRemoteCtrl& cmd, const uint8_t* payload, size_t n, tConnRef conn);
  // The requester left: the record leaves the list and its replay
  // connection is released, once.
  void ClientDisConnectedP(const std::shared_ptr<tReplayViewer>& rec);
  size_t replayCount() const;
  std::vector<std::shared_ptr<tReplayViewer>> replays() const;
  // A replay its node feeds (VdNode's openOwnReplay): a whole media frame
  // to the requester, and the end of the recording (the EOF frame to a
  // framed requester, the requester's end handler).
  void ownReplayFrame(const std::shared_ptr<tReplayViewer>& rec, const tSharedBytes& frame);
  void ownReplayEnd(const std::shared_ptr<tReplayViewer>& rec, double frameTime);

 private:
  mutable std::mutex fdescLock;
  tRDNatDevPort fRDNatDevPort{};
  bool fLostChanged = false;

  std::shared_ptr<tLiveStream> stream(uint8_t channeltype);
  std::shared_ptr<tLiveUpstream> startPreviewM(uint8_t channeltype, uint64_t gen);

  // Live streams (main, sub), made on first use.
  mutable std::mutex fliveLock;
  std::shared_ptr<tLiveStream> fmain, fsub;
  // Replay viewers; flockplay guards the list (records are shared, see
  // devices/Replay.h).
  std::shared_ptr<tReplayViewer> addReplay(std::shared_ptr<tReplayViewer> rec);
  bool startPlayM(const std::shared_ptr<tReplayViewer>& rec, bool recordDownload);
  using tVdNodebase::HisClientConnected;  // the node's own, next to the replay connection's
  void HisClientConnected(tIOClientBase& io, tReplayViewer& rec);
  void DealReplayVedioDataM(const std::shared_ptr<tReplayViewer>& rec, const uint8_t* data, int32_t offset,
                            int32_t len);
  void DealVedioDataUp(const std::shared_ptr<tReplayViewer>& rec, const uint8_t* data, int32_t offset, int32_t len);
  void DealNatdataV(const std::shared_ptr<tReplayViewer>& rec, const uint8_t* msg, size_t n);
  mutable std::mutex flockplay;
  std::vector<std::shared_ptr<tReplayViewer>> fclientinfopls;
};
