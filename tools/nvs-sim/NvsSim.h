// A downstream network video server speaking the framed command protocol:
// login, device tree (both record layouts), catalog cells, state requests and
// reports, and live H.264 streams on video connections. Plain POSIX sockets:
// one accept thread, one reader thread per connection, one streamer thread
// per running video stream, an optional report timer thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "H264Source.h"
#include "SimReplay.h"
#include "SimWire.h"

namespace nvssim {

struct SimConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string user = "admin";
  std::string pass = "admin";
  Guid guid;
  std::string name = "nvs-sim";
  int devices = 1;
  int channels = 4;
  int alarmHosts = 0;
  int inputs = 4;
  int outputs = 2;
  int cells = 0;  // 0 off, 1 one catalog for the server, 2 one per device
  bool oldLayout = false;
  std::string video;     // file or folder of Annex-B streams (main stream)
  std::string subVideo;  // same for the sub stream; empty = as main
  double fps = 0;        // 0 = from the stream's SPS, else 25
  // Channels that stream the H.265 clip instead (live, both streams, and
  // replays): {device, channel}, device -1 = that channel of every device.
  std::string h265Video;
  std::vector<std::pair<int, int>> h265Channels;

  // Misbehaviour for tests.
  bool refuseLogin = false;
  int nodeKind = kNodeNatNvs;
  long treeTruncate = -1;  // bytes of the tree payload to send (command record included)
  long treeClaim = -1;     // device count written in the tree head
  size_t treePad = 0;      // zero bytes appended to the tree payload
  std::string silent;      // "", "all", "after-login", "video"
  bool closeAfterLogin = false;
  long closeVideoAfter = -1;  // frames
  int reportEvery = 0;        // seconds, 0 = off
  int replyDelayMs = 0;       // acknowledgements of other commands leave this much later
  RecordPlan records;         // recordings (searches and replays)

  // SIP-side answers: device attributes (96) and presets (144 sub 21).
  std::string maker = "nvs-sim", model = "SIM-NVS", firmware = "1.0";
  int presets = 3;
  // Regions of the server's catalog (--regions); empty = one per device.
  std::vector<Cell> cellTree;
};

// "CH" or "DEV.CH" entries separated by ',' (0-based; CH alone = that
// channel of every device) into out.
bool parseChannelList(const std::string& list, std::vector<std::pair<int, int>>& out, std::string& err);

// "ID:PARENT:NAME[:DEV.CH+DEV.CH...]" entries separated by ';' (PARENT 0 =
// top level, a parent must come before its children) into the top-level
// regions. Device d has the server's GUID with the tail D0 01+d.
bool parseRegions(const std::string& layout, const Guid& server, std::vector<Cell>& tops, std::string& err);

class NvsSim {
 public:
  explicit NvsSim(SimConfig cfg);
  ~NvsSim();
  NvsSim(const NvsSim&) = delete;
  NvsSim& operator=(const NvsSim&) = delete;

  bool loadVideo(std::string& err);
  bool listen(std::string& err);
  uint16_t port() const { return boundPort_; }
  void start();
  void stop();
  // One operator command line; false for "quit".
  bool command(const std::string& line);

 private:
  struct Conn;
  struct Dev {
    Guid guid;
    uint16_t fstate = 0;
    std::vector<uint8_t> flost;
  };
  struct Host {
    Guid guid;
    std::vector<uint8_t> inState, outState;
  };

  void acceptLoop();
  void readLoop(const std::shared_ptr<Conn>& c);
  void onMessage(const std::shared_ptr<Conn>& c, const Bytes& payload);
  void onLogin(const std::shared_ptr<Conn>& c, const Ctrl& cmd, const Bytes& payload);
  void onVideo(const std::shared_ptr<Conn>& c, const Ctrl& cmd);
  void onStop(const std::shared_ptr<Conn>& c, bool raw);
  void stream(std::shared_ptr<Conn> c, const H264Clip* clip, int dev, int ch, int st);
  // Recordings (SimReplay.cpp).
  void onSearch(const std::shared_ptr<Conn>& c, const Ctrl& cmd, const Bytes& payload);
  void onPlaypoint(const std::shared_ptr<Conn>& c, const Ctrl& cmd, const Bytes& payload);
  void onReplay(const std::shared_ptr<Conn>& c, const Ctrl& cmd, const Bytes& payload);
  void onPlayControl(const std::shared_ptr<Conn>& c, const Bytes& payload);
  void stopStreamer(Conn& c);
  void timerLoop();

  Bytes treeMessage() const;
  Bytes cellMessage() const;
  void appendDevice(Bytes& out, size_t d, bool oldLayout, int fstate = -1) const;
  void sendError(const std::shared_ptr<Conn>& c, const Ctrl& cmd);
  int broadcast(const Bytes& framed);
  bool report83(int dev, int ch, int sub, int data);
  // True when answered here (the preset list).
  bool onPtz(const std::shared_ptr<Conn>& c, const Ctrl& cmd, Bytes& out);
  bool reportHost(bool input, int host, int idx, int sub, int data);
  // Remote control (82) of an alarm host: arming (17/18) an input or switching
  // (19/20) an output; obeyed with a state report to every session.
  void onAlarmCtrl(const Ctrl& cmd);
  int findHost(const Guid& g) const;
  bool report89(int dev, bool oldLayout, int fstate = -1);  // fstate -1: the stored one
  int findDevice(const Guid& g) const;

  // The clip a channel's stream st plays (null: none configured).
  const H264Clip* clipFor(int dev, int ch, int st) const;

  SimConfig cfg_;
  std::vector<H264Clip> mainClips_, subClips_, hevcClips_;
  mutable std::mutex stateMu_;  // guards devs_, hosts_
  std::vector<Dev> devs_;
  std::vector<Host> hosts_;

  int listenFd_ = -1;
  uint16_t boundPort_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> silentAll_{false};
  std::atomic<bool> silentAfterLogin_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<int> replyDelayMs_{0};
  std::thread acceptThread_, timerThread_;
  std::mutex timerMu_;
  std::condition_variable timerCv_;
  std::mutex connMu_;  // guards conns_ and nextId_
  std::vector<std::shared_ptr<Conn>> conns_;
  int nextId_ = 1;
};

// Log line on stderr, prefixed "nvs-sim: ". Thread-safe.
void simLog(const std::string& line);

}  // namespace nvssim
