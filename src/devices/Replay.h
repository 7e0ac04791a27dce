// Playback: recording searches the server issues itself and their answers,
// the replay viewer records, and the replay connections to the downstream
// servers (file replays for RTSP sessions, client replays for DVM_PlayHis).
//
// Every replay has its own video connection to the top-level node that
// reaches the device; the first message on it is the replay request, and
// every frame that comes back goes to the requester only. Replays never
// share a connection and never pass through the live distribution.
//
// tReplayMan (owned by the device manager) issues the server's own recording searches (DVM_PlayQry with sub-code
// DVM_THREECMD and a requester tag), publishes their answers in tReplayResults (ReplayResults.h) and keeps the replay
// starts that wait for a DVM_Playpoint reply: the requester is that waiting entry, never the echoed fiobase.
//
// A replay is a tReplayViewer in its channel's fclientinfopls. Its connection is a kind-0 connection from the pool;
// the first message is the 1364-byte DVM_PlayHis request. The requester is a tLiveViewerConn: a client's connection,
// an RTSP control connection or an RTP output. A client's replay connection passes only play controls (isPlayControl)
// down; controls sent before the downstream connection is up wait for it.
//
// Ownership: a replay viewer record is shared by the channel's replay list
// (flockplay), the replay connection's handlers and the requester's release
// handler; ClientDisConnectedP ends it exactly once, whichever comes first.
//
// Threads: replays are created on the thread of the request (a client's
// worker, the NVS command connection's worker for a file reply, the RTSP
// worker); frames are forwarded on the replay connection's worker; play
// controls go down from the requester's worker; the pool may re-establish
// a replay connection from its reconnect thread (the request is sent again).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/wire/Command.h"
#include "core/wire/ReplayRecords.h"
#include "devices/LiveStream.h"
#include "devices/ReplayResults.h"

class TIOClient;
class tNatDevPort;
class tNatNvsDev;
class tNatNvsNodebase;
class tNatNvs;
class tDeviceMan;
class tVdNodebase;
class tReplayViewer;

// Replay state (in memory); fields as a new replay gets them.
struct tVdPewPlay {
  uint8_t fplaystate = 0;
  double fchangetime = 0;
  double fpriwtime = 0;  // start of the replay window (sent downstream)
  uint32_t fpriwtimex = 0;
  uint16_t fdecodestate = 0;
  double fspeed = 0;
  double fpostime = 0, flastpostime = 0;
  bool fDataChainFull = false;
  bool fneediframe = false;
  uint32_t fframenum = 0;
  double fPlayEndTime = 0;  // end of the replay window (sent downstream)
};

// The playback window a requester asks for; 0 = the file's own time.
struct tReplayWindow {
  double begin = 0;
  double end = 0;
};

// Who receives a replay.
struct tReplayRequester {
  // Where frames go (a client's connection, an RTSP control connection or
  // RTP output); its release ends the replay.
  std::shared_ptr<tLiveViewerConn> conn;
  // Framed requesters get the "EOF" frame as it came; media outputs (RTSP)
  // do not (it is no picture), they end through onEof.
  bool forwardEof = true;
  std::function<void()> onEof;
  tReplayWindow window;
  // Runs once the viewer record exists (the requester keeps it for play
  // controls); for a file replay that is when the file reply came.
  std::function<void(const std::shared_ptr<tReplayViewer>&)> onStarted;
};

// Play-control codes (DVM_PlayChangePos ... DVM_PlayNone, core/VDDefs.h): the
// first byte of a short message on a replay connection.
// The longest play-control message (code + date-time).
inline constexpr size_t cnMaxPlayCtrlLen = 9;
// True for a message a requester may send down a replay connection: a play
// control of the right length, or the stop byte.
bool isPlayControl(const uint8_t* msg, size_t n);

// A replay viewer record (tVdPewInfo of a replay).
class tReplayViewer : public std::enable_shared_from_this<tReplayViewer> {
 public:
  tNatNvsDev* NatNvsDev = nullptr;
  tVDPlayFileinfo pvd{};  // the file to replay
  int32_t port = 0, showport = 0;
  int32_t devPort = 0;      // channel sent downstream
  uint8_t channeltype = 0;  // stream kind sent downstream
  tVdPewPlay VdPewPlay;
  std::atomic<bool> inuse{false};
  bool ffile = false;  // a file replay (not a client's)
  tReplayRequester up;

  // The replay connection (null once released).
  std::shared_ptr<TIOClient> ioclient() const;
  void setIoclient(std::shared_ptr<TIOClient> io);
  // Takes the replay connection out (at most one caller gets it) and
  // releases it to the pool.
  void releaseIoclient();
  // Sends a play control (framed) on the replay connection; until the
  // replay request has gone (the connection is being established) controls
  // wait, at most kMaxHeldControls of them. False when the message is not
  // one, or it could be neither sent nor kept.
  bool control(const uint8_t* msg, size_t n);
  // A replay its node feeds itself (no replay connection): play controls
  // go to `control` (true: taken), and `stop` runs once when the replay
  // ends (the requester left, or the node ended it).
  struct tOwnFeed {
    std::function<bool(const uint8_t* msg, size_t n)> control;
    std::function<void()> stop;
  };
  void setOwnFeed(tOwnFeed feed);
  // The replay request went out on io: held controls follow it.
  void requestSent(tIOClientBase& io);
  static constexpr size_t kMaxHeldControls = 16;
  // Ends the replay once (true for the caller that did).
  bool markReleased() { return !freleased.exchange(true); }
  bool released() const { return freleased; }
  std::atomic<uint64_t> fframes{0};
  std::atomic<uint64_t> fdroppedControls{0};

 private:
  mutable std::mutex fmu;
  std::shared_ptr<TIOClient> fio;
  tOwnFeed fown;
  bool frequested = false;  // the request went out on the current connection
  std::vector<std::vector<uint8_t>> fheld;
  std::atomic<bool> freleased{false};
};

// The 1280-byte record sent downstream for a found-file record.
tVDPlayFileinfo fileFromFound(const tVDPlayFileinfox& x);
// The replay request (DVM_PlayHis, 1364 bytes of record and payload).
std::vector<uint8_t> makeReplayRequest(const tReplayViewer& rec, const tGUID& nvs, const tGUID& dev);

// The device manager's playback part: searches the server issues, their
// answers, and replay starts that wait for a file reply.
class tReplayMan {
 public:
  explicit tReplayMan(tDeviceMan& man) : fman(man) {}

  tReplayResults& results() { return fresults; }

  // A recording search for a channel on behalf of requester tag `hwnd`:
  // the answer goes to the sink that claimed the tag (devices/Requesters.h),
  // or to the console when nobody did. shortForm asks for found-file
  // records; cmdid receives the pair number the command left with (its
  // answer echoes it); recordType goes in fdata (255: every type). ticket
  // goes down in fiobase and comes back with the answer (searches for the
  // shared slot, tReplayResults::beginLatest).
  bool search(tNatDevPort& port, int32_t hwnd, double begin, double end, bool shortForm = true,
              uint16_t* cmdid = nullptr, uint8_t recordType = 0, uint32_t ticket = 0);

  // DVM_PlayQry answer to one of the server's own searches.
  void DVMUserPlayQry(const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len);

  // Replay of a full file record: asks the file's device for it with
  // DVM_Playpoint; the reply starts the replay for `up`. The requester is
  // remembered here, under the pair the command leaves with.
  bool playFile(const tVDPlayFileinfo& file, int32_t hwnd, tReplayRequester up);
  // DVM_Playpoint reply from downstream (carrier = the node it came on).
  void DVMPlaypoint(tNatNvsNodebase& carrier, const tRemoteCtrl& cmd, const uint8_t* data, int32_t offset, int32_t len);
  size_t pendingCount() const;

  // Waiting replay starts: how long and how many.
  static constexpr std::chrono::seconds kPendingLife{30};
  static constexpr size_t kMaxPending = 256;

 private:
  struct tPendingPlay {
    const tNatNvsNodebase* carrier = nullptr;
    uint16_t cmdid = 0;
    std::chrono::steady_clock::time_point deadline;
    tReplayRequester up;
  };
  tDeviceMan& fman;
  tReplayResults fresults;
  mutable std::mutex fmu;
  std::deque<tPendingPlay> fpending;
};
