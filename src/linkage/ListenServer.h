// tListenServer: the linkage control server for control-room systems.
//
// A peer connects to ListenPort (bound to LinkageBind; peers outside
// LinkageAllow are closed at once, with a counted log line), sends one
// message of command blocks, receives one answer document and is
// disconnected: the answer is written, the sending side shut down, what the
// peer still sends is drained (bounded), then the socket is closed, so no
// reset can eat the answer. A message is reassembled until it is complete
// (linkage/LinkageText.h: messageComplete), at most kMaxMessage bytes; it
// must be complete within the message time from its first byte (a peer
// that drips bytes would otherwise hold its slot for ever), and a
// connection must not stay silent for longer than the idle time-out.
//
// It is a plain Boost.Asio acceptor on the worker pool, not a kind-17 tIOCPSvr: a linkage connection lives for one
// reassembled message, and its close is its own (write, shut down the sending side, drain, close). kMaxMessage is
// 64 KiB.
//
// Threads: accept and every connection's I/O run on the worker pool's
// io_context, each connection on its own strand. Messages are run one at a
// time, in arrival order, by the server's command thread (the commands may
// wait for the TV wall or the ~3 s search; no lock is held meanwhile).
// The delayed-stop thread ticks the recording stops once a second; the
// notice sender has its own thread (NoticeSender.h). status() is safe from
// any thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linkage/LinkageCommands.h"
#include "linkage/NoticeSender.h"

namespace linkage {

struct tListenSetup {
  uint16_t port = 0;  // 0: any free port (tests)
  std::string bind = "127.0.0.1";
  std::vector<std::string> allow{"127.0.0.0/8"};
  int idleSeconds = 10;     // a message silent this long is dropped
  int messageSeconds = 10;  // a message unfinished this long after its first byte is dropped
  std::string msIp;         // notification server; empty: no notices
  uint16_t msPort = 0;
  tLinkageHost host;
};

// What the console shows.
struct tLinkageStatus {
  bool listening = false;
  uint16_t port = 0;
  std::string bind;
  std::vector<std::string> allow;  // entries in force
  std::string noticeTarget;        // "" without notices
  uint64_t answered = 0, refused = 0, oversize = 0, idle = 0, busy = 0;
  size_t connections = 0;  // open now
  uint64_t capped = 0;     // refused at kMaxConnections (also counted in busy)
  size_t noticesWaiting = 0;
  uint64_t noticesSent = 0, noticesDropped = 0;
  size_t pendingStops = 0;
  std::vector<tCommandNote> last;  // newest last
};

class tListenServer {
 public:
  static constexpr size_t kMaxConnections = 64;  // at once; more are closed at accept
  static constexpr size_t kMaxQueued = 16;       // whole messages waiting for the command thread
  static constexpr size_t kLastNotes = 20;
  static constexpr int kDrainMs = 2000;  // after the answer: the peer's rest
  static constexpr int kSettleMs = 30;   // a complete-looking message waits this for more bytes

  tListenServer(boost::asio::io_context& ctx, tListenSetup setup);
  ~tListenServer();
  tListenServer(const tListenServer&) = delete;
  tListenServer& operator=(const tListenServer&) = delete;

  // Opens the listener and starts the threads; false when it cannot listen.
  bool start();
  // Closes the listener and every connection, ends the threads.
  void stop();
  uint16_t boundPort() const;

  // Messages are answered only while active (set by the application once
  // every service runs); before, a message is dropped unanswered.
  std::atomic<bool> factive{false};

  // A camera's on-line state changed (1 on-line, 0 off-line); sipId empty:
  // nothing is sent. Any thread; never blocks on the network.
  void rebackTVstateinfo(int state, const std::string& sipId);

  tLinkageStatus status() const;
  tLinkageCommands& commands() { return fcommands; }

  struct tCore;  // shared with the connections

 private:
  void runCommands();
  void runStops();

  tListenSetup fsetup;
  tLinkageCommands fcommands;
  std::shared_ptr<tCore> fcore;
  std::unique_ptr<tNoticeSender> fnotices;
  std::thread fcmdThread, fstopThread;
};

}  // namespace linkage
