// Worker pool and listening servers.
//
// Listeners (tIOCPSvr; tIOCPSvrTCP for RTSP over TCP): a released connection object is handed out again only after
// 5 s (the reuse rule); RTSP connections hold port slots. The limits of a listener (tListenLimits): the bind address,
// caps per listener and per peer address checked at accept, the login time-out and pre-login frame cap of the client
// port (which the client service lifts with markLoggedIn), the RTSP request time-out and the idle trim of the object
// list, all run by a 1 s housekeeping timer. Out of descriptors, a listener gives up its reserve descriptor to accept
// and close the connections that wait, then takes it back.
//
// An accepted connection reaches its listener through an owner gate (tSvrOwnerGate) that the listener closes when it
// goes.
//
// Threads: tIOCPworker runs one io_context on 2 x nCpuThread + 2 threads;
// every completion (receive, send, accept, timers) runs there. Accept and
// set-up of a new connection run on a worker; the idle check is a timer.
// fLock guards the client list and the port slots; walks of the list work
// on a snapshot taken under it.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/EventTally.h"
#include "net/IOClient.h"

class tIOCPworker {
 public:
  // nCpuThread <= 0: the number of processors.
  explicit tIOCPworker(int nCpuThread = 0);
  ~tIOCPworker();
  void start();
  void stop();
  boost::asio::io_context& context() { return fctx; }
  size_t threadCount() const { return fn; }

 private:
  boost::asio::io_context fctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> fguard;
  std::vector<std::thread> f_phWorkerThreads;
  size_t fn;
};

class tIOCPSvr;

// The way back from an accepted connection to its server. A completion that
// arrives after the server is gone (it was stopped and destroyed while the
// socket's last handler was still queued) finds no owner here instead of a
// dangling reference. Recursive: releasing may stop the same connection again.
struct tSvrOwnerGate {
  std::recursive_mutex mu;
  tIOCPSvr* owner = nullptr;
};

// An accepted connection; owned by its server's list and reused.
class TSvrIOClient : public tIOClientBase {
 public:
  TSvrIOClient(tIOCPSvr& owner, uint8_t kind);
  bool IOstart(uint32_t value) override;
  void iostop(bool unuse) override;
  void IOaccept(boost::asio::ip::tcp::socket sock);
  int fportslot = -1;  // RTSP port slot held, -1 = none (server lock)
  // What the listener knows of the current client; set at every accept.
  std::atomic<int64_t> faccepttime{0};
  std::atomic<bool> floggedIn{false};     // the service marked a login (markLoggedIn)
  std::atomic<int64_t> fpartialSince{0};  // RTSP: an unfinished request began at (0 = none)
  std::atomic<bool> fplaying{false};      // RTSP: media flows to this client

 private:
  std::shared_ptr<tSvrOwnerGate> fownerGate;

 public:
 private:
  std::unique_ptr<boost::asio::ip::tcp::socket> fpending;  // accepted, until IOstart
};

// What a peer of a listener may cost (Dozivo.ini); 0 = no limit.
struct tListenLimits {
  std::string bindIp;               // IPv4 text; "" = every local address
  uint32_t maxConnections = 0;      // main listener: connections at once
  uint32_t maxRtspConnections = 0;  // RTSP connections at once
  uint32_t maxPerAddress = 0;       // connections at once from one peer address
  // Main listener: a connection that has not logged in within this many
  // seconds is closed, and until then its frames are capped (login records
  // are small). 0: the service needs no login; neither applies.
  uint32_t loginTimeoutSec = 0;
  size_t preLoginFrameCap = 16384;  // largest frame (payload + 24) before the login
  // RTSP: a request (or interleaved frame) must be complete this many
  // seconds after its first byte.
  uint32_t requestTimeoutSec = 0;
  // Free connection objects kept for reuse; beyond it, idle ones are freed.
  size_t idleCap = 256;
};

// Raises the soft limit of open descriptors to the hard limit (start-up);
// returns the soft limit in force afterwards.
uint64_t raiseDescriptorLimit();

class tIOCPSvr {
 public:
  // servertype 0: client service (kind 2); 6: linkage control (kind 17).
  tIOCPSvr(tIOCPworker& worker, uint8_t servertype = 0, std::shared_ptr<tNetClock> clock = {});
  virtual ~tIOCPSvr();

  uint32_t f_nPort = 0;        // main listener; 0 = any free port (see boundPort)
  uint32_t f_nPortRtsp = 554;  // the settings row's frtspport
  uint16_t frtspenable = 0;
  uint8_t fservertype;

  void SetDealNatdata(tIOClientBase::tDealNatdata h);
  // Handler of RTSP connections when no RTSP handler factory is set.
  void SetDealNatdataRtsp(tIOClientBase::tDealNatdata h);
  // Creates the RTSP handler of a new RTSP connection (accepted and
  // started, not yet receiving) for a port slot. Runs on the accepting
  // worker; the handler is kept with the connection object and reused.
  using tRtspFactory = std::function<std::shared_ptr<tIOAttachment>(const std::shared_ptr<TSvrIOClient>& c, int slot)>;
  void setRtspFactory(tRtspFactory f);
  // Number of RTSP port slots; before Start.
  void setPortSlotCount(size_t n);
  // Port slots taken at accept (every RTSP connection holds one, the
  // default) or only when the handler asks (takeRtspSlotFor: a UDP session;
  // interleaved players hold none). Before Start.
  void setSlotsOnDemand(bool onDemand) { fslotsOnDemand = onDemand; }
  bool slotsOnDemand() const { return fslotsOnDemand; }

  // Limits of this listener; before Start.
  void setLimits(const tListenLimits& l);
  const tListenLimits& limits() const { return flimits; }
  // The client service marks a connection whose peer has logged in (or may
  // send commands without): no login time-out, full frame size. Any thread.
  static void markLoggedIn(tIOHandle conn);
  // One pass of the per-second housekeeping: login and request time-outs,
  // freeing idle objects beyond the cap (the timer runs it; tests call it).
  void houseKeep();

  virtual bool Start();
  // Closes the listeners and releases every connection. Returns only when no
  // handler of this server runs and none that starts later can touch it;
  // never called from this server's own accept or timer handlers.
  void Stop();
  void Lock() { fLock.lock(); }
  void UnLock() { fLock.unlock(); }
  size_t getclientcount();
  std::vector<std::shared_ptr<TSvrIOClient>> snapshot();
  std::shared_ptr<TSvrIOClient> GetclientSock(uint8_t kind);
  int getfreeRtspport();
  void freeRtspport(int slot);
  // Gives back the slot c holds, if it still holds exactly that one: a slot
  // is returned once whatever the order of teardown, stop and reuse.
  // False when there was nothing to give back.
  bool freeRtspportOf(TSvrIOClient& c, int slot);
  size_t freeRtspportCount();
  // Slots on demand: a free slot for c (held until given back or c is
  // released); -1 when none is free, counted in the log. Takes only the
  // server lock, so an RTSP handler may call it under its own lock.
  int takeRtspSlotFor(TSvrIOClient& c);
  // Connections open now (objects in use and active) on the main and the
  // RTSP listener, and those each refused at a cap.
  struct tListenCount {
    size_t main = 0, rtsp = 0;
  };
  tListenCount connectionCount();
  uint64_t refusedMain() const { return frefusedMain.load(std::memory_order_relaxed); }
  uint64_t refusedRtsp() const { return frefusedRtsp.load(std::memory_order_relaxed); }
  uint16_t boundPort() const { return fboundPort; }
  uint16_t boundPortRtsp() const { return fboundPortRtsp; }
  // The client service's RTSP port could not be opened at the last Start
  // (the client port opened without it); the system's reason.
  bool rtspBindFailed() const { return frtspBindFailed; }
  std::string rtspBindError() const;
  bool active() const { return factive; }
  const tNetClock& clock() const { return *fclock; }
  std::shared_ptr<tNetClock> clockPtr() const { return fclock; }
  tIOCPworker& worker() { return fworker; }

  // Called by TSvrIOClient::iostop with release (through the owner gate).
  void releaseClient(TSvrIOClient& c);
  std::shared_ptr<tSvrOwnerGate> ownerGate() const { return fownerGate; }

 protected:
  bool openListener(std::optional<boost::asio::ip::tcp::acceptor>& acc, uint32_t port, uint16_t& bound, bool initMsg);
  void accept(bool rtsp);
  void DoAccpet(boost::asio::ip::tcp::socket sock);
  void DoAccpetRtsp(boost::asio::ip::tcp::socket sock);
  virtual bool tcpMode() const { return false; }
  // Takes an object for a new client from ip unless a cap refuses it (null;
  // *perAddressCap tells which cap: per address or in all).
  std::shared_ptr<TSvrIOClient> takeClient(uint8_t kind, const std::string& ip, int32_t port,
                                           bool* perAddressCap = nullptr);
  // A port slot for a new RTSP client; when none is free, the oldest
  // client that has not started playing gives its slot up (players keep
  // theirs). -1 when every slot serves a player or a client set up lately.
  int takeRtspSlot(const std::shared_ptr<TSvrIOClient>& forClient);
  void refused(const char* why, const std::string& ip);
  void armHouse();
  void trimIdle();

  tListenLimits flimits;
  std::optional<boost::asio::steady_timer> fhouse;
  // Peer-caused events are logged as one counted line per interval.
  struct tCounted {
    std::mutex mu;
    uint64_t n = 0;
    int64_t last = 0;
    std::string what;
  };
  void countEvent(tCounted& c, const std::string& text);
  tCounted frefusedLog, facceptErrLog, floginLog, frequestLog;
  std::atomic<uint64_t> frefusedMain{0}, frefusedRtsp{0};
  // RTSP peers closed for silence ("no free") or for want of a port slot:
  // the first of each with the system's own line, then a summary a minute
  // while they go on (a thousand silent players must not cost a line each).
  tEventTally fpeerTally{tEventTally::kDefaultIntervalMs, [](const std::string& l) { netLog(l); }};
  int64_t nowMs() const { return fclock->nowNs() / 1000000; }

  tIOCPworker& fworker;
  std::shared_ptr<tNetClock> fclock;
  std::mutex fLock;
  std::vector<std::shared_ptr<TSvrIOClient>> fClientLs;
  std::vector<uint8_t> fupport;
  std::shared_ptr<tSvrOwnerGate> fownerGate;
  std::optional<boost::asio::ip::tcp::acceptor> fServer;
  std::optional<boost::asio::ip::tcp::acceptor> fServerRtsp;
  std::optional<boost::asio::steady_timer> fretry, fretryRtsp;
  uint16_t fboundPort = 0, fboundPortRtsp = 0;
  std::atomic<bool> frtspBindFailed{false};
  mutable std::mutex fbindErrLock;
  std::string flastBindError;  // the system's text of the last failed bind
  std::atomic<bool> factive{false};
  std::atomic<bool> fstopping{false};
  // Accept and timer handlers hold the gate, not the server: Stop closes it
  // and waits until no handler is inside.
  struct tGate {
    std::atomic<bool> open{true};
    std::atomic<int> busy{0};
  };
  std::shared_ptr<tGate> fgate = std::make_shared<tGate>();
  void closeGate();
  tIOClientBase::tDealNatdata fDealNatdata, fDealNatdataRtsp;
  tRtspFactory fRtspFactory;
  // The message handler of every connection with an RTSP handler: hands
  // the bytes to the connection's attachment (one object for all of them).
  std::shared_ptr<tIOClientBase::tDealNatdata> fToAttachment;
  bool fslotsOnDemand = false;
};

// RTSP-over-TCP listener for decoders and players: 1000 port slots (at
// accept, or for UDP sessions only with setSlotsOnDemand) and an
// idle check that closes connections silent for longer than the idle limit
// (20 s unless configured).
class tIOCPSvrTCP : public tIOCPSvr {
 public:
  explicit tIOCPSvrTCP(tIOCPworker& worker, std::shared_ptr<tNetClock> clock = {});
  ~tIOCPSvrTCP() override;
  bool Start() override;
  // One pass of the idle check (the timer runs it every half limit, at
  // most every 10 s).
  void idleCheck();
  // The idle limit in seconds (at least 1); any thread, takes effect at the
  // next pass.
  void setIdleSeconds(uint32_t s) { fidleSeconds = s < 1 ? 1 : s; }
  uint32_t idleSeconds() const { return fidleSeconds; }

 protected:
  bool tcpMode() const override { return true; }

 private:
  void armIdle();
  std::optional<boost::asio::steady_timer> fidle;
  std::atomic<uint32_t> fidleSeconds{20};
};
