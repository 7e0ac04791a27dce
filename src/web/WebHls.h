// HLS of a channel's live stream for players that prefer plain HTTP:
// /hls/<VDID>/index.m3u8 (main stream), init.mp4 and seg<N>.m4s (fragmented
// MP4 segments starting at key frames). One producer per channel, shared by
// every player of it: a viewer of the channel's fan-out, attached at the
// first request and released when nobody has asked for anything for
// kHlsIdle; it keeps a bounded window of segments (kHlsWindow).
//
// The producer is a viewer of kind Web that packages frames into segments under its own mutex; the window is six
// segments. The io thread's sweep releases idle producers.
//
// Threads: requests and the idle sweep run on the web io thread; frames
// arrive on the distribution's thread and are packaged there. The segment
// list is shared by the two under the producer's own mutex.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "web/HttpServer.h"
#include "web/WebLive.h"
#include "web/WebRouter.h"

namespace dozivo::web {

inline constexpr size_t kHlsWindow = 6;                     // segments in the playlist
inline constexpr double kHlsTargetSeconds = 1.0;            // a segment ends at the first key frame after this
inline constexpr auto kHlsIdle = std::chrono::seconds(10);  // unwatched this long: released
inline constexpr size_t kHlsMaxSegment = 8u << 20;          // a longer group is dropped until the next key frame
inline constexpr size_t kHlsMaxStreams = 64;

struct tHlsTarget {
  std::string vdid;
  std::string file;  // index.m3u8, init.mp4, seg<N>.m4s
};
// "/hls/<VDID>/<file>"; nullopt for anything else.
std::optional<tHlsTarget> parseHlsTarget(std::string_view target);

// GET /hls/<VDID>/<file>: a logged-in session with the live right (block
// 1, right 10), as /live/; refusals in plain text for players.
std::span<const tWebRoute> hlsRoutes();

class tHlsProducer;

// The producers of one web server. io thread only.
class tWebHls {
 public:
  tWebHls(boost::asio::io_context& io, tAttachLive attach);
  // Names the channels in log lines ("东门 (VDID)"); before the first request.
  void setChannelName(std::function<std::string(const std::string&)> f) { fchannelName = std::move(f); }
  ~tWebHls();
  // Answers one request (the caller checked login and right) of the
  // browser session `owner`: a producer lives while a session that asked
  // for it may watch (and somebody asks within kHlsIdle).
  void handle(const tHlsTarget& t, unsigned version, tRespond respond, const std::string& owner);
  // The session owner ended or lost the live right: producers that no other
  // session asked for are released now. How many.
  size_t endOwner(const std::string& owner);
  // Releases producers nobody watches (called on the io thread now and then).
  void sweep();
  void stop();
  size_t producers() const { return fproducers.size(); }

 private:
  void waitPlaylist(const std::shared_ptr<tHlsProducer>& p, unsigned version, tRespond respond, int tries);
  boost::asio::io_context& fio;
  tAttachLive fattach;
  std::function<std::string(const std::string&)> fchannelName;
  std::map<std::string, std::shared_ptr<tHlsProducer>> fproducers;
};

}  // namespace dozivo::web
