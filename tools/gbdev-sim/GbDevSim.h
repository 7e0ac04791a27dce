// A national-standard (GB/T 28181-2016) device for tests and demos: an IPC
// or an NVR with camera channels that registers with a SIP server (REGISTER
// with the RFC 2617 digest, refresh at two thirds of the granted expiry,
// unREGISTER at stop), keeps alive (MESSAGE Keepalive; three misses or a
// 4xx make it register anew), answers the server's queries (Catalog,
// DeviceInfo, DeviceStatus, RecordInfo: 200 to the MESSAGE, then the
// Response in MESSAGEs of its own, paged with SumNum), logs DeviceControl
// commands, and serves INVITEs for live video (s=Play) and recordings
// (s=Playback, s=Download) with PS over RTP from an Annex-B clip: over UDP,
// or over TCP (RFC 4571) connecting or listening as the offer's a=setup
// asks. A playback follows MANSRTSP in INFO (PLAY, Scale, Range, PAUSE) and
// ends by itself with Notify MediaStatus 121 and a BYE.
//
// Threads: everything runs on the SIP stack's thread (its io_context):
// registration, timers, sessions and their media sockets. start() and
// stop() are called from one outside thread; the signal actions post there.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "H264Source.h"
#include "gb28181/GbManscdp.h"
#include "gb28181/GbSipText.h"
#include "gb28181/GbStack.h"

namespace gbdevsim {

struct tDevOptions {
  std::string serverIp = "127.0.0.1";
  uint16_t serverPort = 5060;
  std::string serverId = "34020000002000000001";
  std::string domain;  // empty: the server id's first 10 digits
  std::string deviceId = "34020000001320000001";
  std::string password = "12345678";
  std::string localIp;     // empty: the address the route to the server leaves from
  uint16_t localPort = 0;  // 0: any free port
  bool tcp = false;        // SIP over TCP
  int channels = 4;        // 0: a single IPC, its one channel is itself
  bool nvr = false;        // says NVR in DeviceInfo
  uint32_t expires = 3600;
  uint32_t keepaliveSeconds = 60;
  uint32_t keepaliveMisses = 3;  // unanswered in a row before registering anew
  std::string clip;              // Annex-B H.264 or H.265
  double fps = 25;
  std::string logFile;
  dozivo::gb::tGbCharset charset = dozivo::gb::tGbCharset::Gb2312;
};

// The channel ids of a device: its first 10 digits, type 131, serials
// 0000001.. (count 0: the device itself).
std::vector<std::string> gbChannelIds(const std::string& deviceId, int count);

// The synthetic recordings of a channel within [start, end] (texts as the
// standard writes them): one every hour from the start, ten minutes long
// (cut at the end), at most kMaxRecords; none for a bad range.
inline constexpr size_t kMaxRecords = 200;
std::vector<dozivo::gb::tGbRecordItem> gbSyntheticRecords(const std::string& channel, const std::string& start,
                                                          const std::string& end);

struct tDevStats {
  uint64_t sessions = 0, frames = 0, packets = 0, bytes = 0, queries = 0, ptz = 0;
};

class tDevSim {
 public:
  explicit tDevSim(tDevOptions o);
  ~tDevSim();
  tDevSim(const tDevSim&) = delete;
  tDevSim& operator=(const tDevSim&) = delete;

  // Loads the clip, binds the SIP port and registers; false with the reason.
  bool start(std::string& why);
  // Ends every session (BYE), says unREGISTER (waits 2 s at most for it)
  // and stops the stack.
  void stop();
  // No keep-alives and no refreshes while silent (the server sees the
  // device go offline); toggled, the new state is returned through the log.
  void toggleSilent();
  // REGISTER at once with a new Call-ID, as after a restart (ends silence).
  void registerAgain();
  tDevStats stats() const;
  uint16_t sipPort() const { return fstack.port(); }
  void log(const std::string& line);

 private:
  struct tSession;

  // Registration and keep-alive.
  void sendRegister(uint32_t expires, int round, const std::function<void(bool)>& done);
  void registerNow();
  void registered(int status, const dozivo::gb::tGbMessage* m, const std::string& why, int round, uint32_t expires,
                  const std::function<void(bool)>& done);
  void retryLater(const std::string& line);
  void keepalive();
  void scheduleKeepalive();
  dozivo::gb::tGbRequestText request(const std::string& method) const;
  void sendMessage(const std::string& utf8Doc, const std::string& what);

  // Requests of the server.
  void onRequest(uint64_t id, const dozivo::gb::tGbPeer& from, const dozivo::gb::tGbMessage& m);
  void onMessage(uint64_t id, const dozivo::gb::tGbMessage& m);
  void onInvite(uint64_t id, const dozivo::gb::tGbPeer& from, const dozivo::gb::tGbMessage& m);
  void onInfo(uint64_t id, const dozivo::gb::tGbMessage& m);
  bool isChannel(const std::string& id) const;

  // Sessions.
  void startMedia(tSession& s);
  void sendNext(uint64_t id);
  void sendUnit(tSession& s, const nvssim::AccessUnit& u);
  void writeTcp(uint64_t id);
  void endSession(uint64_t id, const std::string& why, bool sendBye);
  void playbackDone(uint64_t id);

  tDevOptions fo;
  std::string fdomain, flocalIp;
  dozivo::gb::tGbPeer fserver;
  std::vector<std::string> fchannels;
  nvssim::H264Clip fclip;
  dozivo::gb::tGbStack fstack;

  // Stack thread.
  std::string fcallId, ftag;
  uint32_t fcseq = 0, fsn = 0;
  std::optional<dozivo::gb::tGbChallenge> fchallenge;
  bool fregistered = false, fsilent = false, fstopping = false;
  uint32_t fgranted = 0, fmisses = 0, fbackoff = 0;
  uint64_t fregisterEpoch = 0;  // answers to older REGISTERs are ignored
  boost::asio::steady_timer frefresh, fkeep;
  std::map<uint64_t, std::unique_ptr<tSession>> fsessions;  // by INVITE id

  mutable std::mutex fstatsMu;
  tDevStats fstats;
  std::mutex flogMu;
  std::ofstream flogFile;
};

}  // namespace gbdevsim
