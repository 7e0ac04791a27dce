// One stream of a camera that is its own source (an RTSP camera, a
// national-standard device's channel) as the live distribution sees it: the
// pull that feeds the channel's tLiveStream, shared by the stream's runs.
// The first viewer's run starts the pull; when the last viewer leaves (the
// run's upstream is stopped) the pull goes on for the linger, so a viewer
// who comes back within it reuses the running pull. A pull that runs
// always (the row's "always") is started at once and only stopped by stop().
//
// Threads: open, release (the upstream's stop), startAlways, reconfigure and
// stop from any thread, under fmu, never waiting for the network. Units and
// states arrive on the pull's strand (io_context of the completion
// workers); the distribution runs there too. The linger timer runs on the
// same io_context.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devices/LiveStream.h"
#include "devices/UnitPull.h"

class tOnDemandPull : public std::enable_shared_from_this<tOnDemandPull> {
 public:
  using tMake = std::function<std::shared_ptr<tUnitPull>(tUnitPull::tOnUnit, tUnitPull::tOnState)>;
  struct tSetup {
    boost::asio::io_context* io = nullptr;
    std::chrono::milliseconds linger{10000};
    // The pull's state changed (Connecting, Playing, Lost), or nullopt: the
    // pull stopped. Runs on the strand or the stopping thread; must not block.
    std::function<void(std::optional<tPullState>)> onState;
    // Makes a pull (not started) that reports to the callbacks given.
    tMake make;
  };
  static std::shared_ptr<tOnDemandPull> create(tSetup s);
  ~tOnDemandPull();
  tOnDemandPull(const tOnDemandPull&) = delete;
  tOnDemandPull& operator=(const tOnDemandPull&) = delete;

  // A run of the channel's stream began (its first viewer): units go to
  // `stream` while its generation is gen. Starts the pull unless it runs.
  std::shared_ptr<tLiveUpstream> open(std::weak_ptr<tLiveStream> stream, uint64_t gen);
  // Pulls from now on whether watched or not (until stop or setAlways(false)).
  void setAlways(bool always);
  // New address or login: a running pull is replaced by one that `make`
  // makes (its viewers stay attached and get the new pull's units).
  void reconfigure(tMake make);
  // For good (the camera was deleted, or shut-down): no pull, no callback,
  // no timer left on the io_context.
  void stop();

  bool pulling() const;
  // Units and bytes delivered by every pull of this stream; connect attempts.
  uint64_t units() const { return funits.load(); }
  uint64_t bytes() const { return fbytes.load(); }
  uint64_t attempts() const { return fattempts.load(); }

 private:
  explicit tOnDemandPull(tSetup s);
  friend class tPullUpstream;
  // The run's upstream was stopped (its last viewer left).
  void release(uint64_t gen);
  void startLocked();
  void stopLocked();
  void armLingerLocked();
  void unit(uint64_t pullId, tPulledUnit&& u);
  void state(uint64_t pullId, tPullState s);

  tSetup fsetup;
  // Made with the pull, destroyed by stop(): nothing of it outlives the
  // io_context once the module stopped its cameras.
  std::unique_ptr<boost::asio::steady_timer> flinger;
  mutable std::mutex fmu;
  std::shared_ptr<tUnitPull> fpull;
  uint64_t fpullId = 0;  // names the current pull: late callbacks of an old one are dropped
  std::weak_ptr<tLiveStream> fstream;
  uint64_t fgen = 0;
  bool fwatched = false, falways = false, fstopped = false;
  uint64_t flingerToken = 0;
  std::atomic<uint64_t> funits{0}, fbytes{0}, fattempts{0};
};
