// Live video in the browser: a WebSocket on the console port,
// /live/<VDID>[?sub=1], carrying the channel's stream as fragmented MP4.
// The socket is a viewer of the channel's live fan-out like any other
// (pacing, key-frame rule, stall rule): the distribution hands it shared
// frames, it packages each into one fragment whose payload still points
// into the shared frame, and queues it, bounded in bytes; a full queue
// refuses the frame, which drives the fan-out's pacing.
//
// Messages to the page: a text message {"type":"init",...} (codec text,
// "avc1.…" or "hvc1.…", which the page asks MediaSource about; size,
// the wall-clock time of media time 0), the binary init segment, then one
// binary fragment per frame; init again when the parameter sets change.
// The page sends nothing (a small cap on what it may send).
//
// The web server hands it /live/<VDID> upgrades from a logged-in page of the console's origin with the live right.
// Each socket is a tLiveViewerConn of kind Web, attached through tWebEnv::attachLive (set by the app: the channel's
// NatDeviceAddClientres). Writes are gather writes of the fragment's pieces.
//
// Threads: sendFrame runs on the distribution's thread (one at a time per
// viewer); the socket, its reads and writes run on the web io thread only.
// The two meet in the viewer's queue (its own mutex). Posts to the io
// thread go through a gate the web server closes when it stops, so a late
// frame never reaches a destroyed io_context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/LiveStream.h"
#include "web/HttpServer.h"

namespace dozivo::web {

struct tLiveTarget {
  std::string vdid;
  uint8_t stream = 0;   // 0 main, 1 sub
  std::string logName;  // the channel as log lines name it (empty: vdid)
};
// "/live/<VDID>" or "/live/<VDID>?sub=1"; nullopt for anything else (a
// VDID is 32 hex digits and 6 digits of channel).
std::optional<tLiveTarget> parseLiveTarget(std::string_view target);

// Attaches a viewer to the channel's stream; false when there is no such
// channel. Runs on the web io thread; must not wait.
using tAttachLive = std::function<bool(const std::string& vdid, uint8_t stream, std::shared_ptr<tLiveViewerConn>)>;

// A browser's media socket as what feeds it sees it.
class tWebViewer : public tLiveViewerConn {
 public:
  // Any thread: a text message to the page, in order with the fragments.
  virtual void sendText(const std::string& text) = 0;
};

// How a media socket other than live video is fed (a replay, WebReplay.h).
struct tWebFeed {
  // io thread, once the socket is open: starts feeding the viewer; false
  // closes the socket with `refusal`.
  std::function<bool(const std::shared_ptr<tWebViewer>&)> start;
  std::string refusal = "not available";
  std::string logText;  // the log line once started
  std::string failLog;  // the log line when start fails
  // io thread: a text message of the page (null: ignored).
  std::function<void(std::string_view)> onText;
  // Sending thread: the decode clock (date-time) of a frame from its own
  // time stamp; mark: a text message {"type":"time"} names the frame's own
  // time and media time before its fragment. Null: the frame's time.
  std::function<double(double frameTime, bool& mark)> clock;
  // The live channel the socket shows (empty for a replay): told to the
  // socket-ended hook when an opened socket ends.
  std::string liveVdid;
};

struct tWebLiveCounters {
  std::atomic<uint64_t> sockets{0};    // open now
  std::atomic<uint64_t> fragments{0};  // sent
  std::atomic<uint64_t> refused{0};    // frames refused (queue full)
  std::atomic<uint64_t> bad{0};        // frames that are not H.264/H.265 we can carry
};

// The live sockets of one web server. io thread, except where noted.
class tWebLive {
 public:
  tWebLive(boost::asio::io_context& io, tAttachLive attach, size_t queueBytes);
  ~tWebLive();
  // The taker of an accepted upgrade; `who` names the user and address in
  // log lines, `owner` the browser session the socket lives and ends with.
  tTakeUpgrade taker(const tLiveTarget& target, std::string who, std::string owner);
  // The same for a socket fed otherwise (a replay).
  tTakeUpgrade feedTaker(tWebFeed feed, std::string who, std::string owner);
  // Closes every live socket opened under owner (its session ended or lost
  // the live right); each leaves the fan-out at once. How many were open.
  size_t endOwner(const std::string& owner);
  // Closes every live socket and the gate. Idempotent.
  void stop();
  // Set before the first socket: called on the io thread, while the server
  // runs, after a socket that had opened ended (owner, the channel's VDID).
  using tSocketEnded = std::function<void(const std::string& owner, const std::string& vdid)>;
  void onSocketEnded(tSocketEnded f) { fended = std::move(f); }
  const tWebLiveCounters& counters() const { return *fcounters; }
  // Posts to the io thread while the server runs (any thread).
  struct tGate;

 private:
  boost::asio::io_context& fio;
  tAttachLive fattach;
  size_t fqueueBytes;
  std::shared_ptr<tGate> fgate;
  std::shared_ptr<tWebLiveCounters> fcounters;
  tSocketEnded fended;
  // The sockets of each owner; entries of closed sockets expire.
  std::map<std::string, std::vector<std::weak_ptr<tLiveViewerConn>>> fowners;
};

}  // namespace dozivo::web
