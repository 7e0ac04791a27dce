// Outgoing connection pool and the blocking request/reply socket tool.
//
// Threads: addclient and the connection calls run on owner threads; the
// reconnect thread walks a snapshot of the list every second and may stop
// and reconnect a kind-0/1 connection at any moment (its connected handler
// then runs on that thread). It reconnects only the use it looked at: every
// start and release of an object is a new use (useGen), and a reconnect of
// an older use is dropped. flock guards the list and finuse. Completion
// workers never connect in place: they use ConnectAsync.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/IOCPSvr.h"

class TIOClientMem;

class TIOClient : public tIOClientBase {
 public:
  TIOClient(TIOClientMem& owner, int32_t remoteport, std::string remoteip, uint8_t kind);
  // False when fremoteip is not a dotted IPv4 address (logged): the
  // connection is never pointed at 0.0.0.0, and the caller releases it.
  [[nodiscard]] bool IOstart(uint32_t value) override;
  // Connects in place, blocking up to the 1 s time-out (pool thread, owners
  // that may wait).
  bool ConnectServer() override;
  // The same on the workers: returns at once; the connected handler runs
  // when the connect completes. A failure leaves the retry to the reconnect
  // thread. For completion workers and other threads that must not wait.
  void ConnectAsync();
  void iostop(bool unuse) override;
  // Changes on every start and release of this object.
  uint64_t useGen() const { return fuseGen; }
  // The reconnect of the reconnect thread, for the use gen only: stops the
  // connection (kept), waits pauseMs, connects again. False when the object
  // was released or restarted meanwhile (nothing is done then) or the
  // connect failed.
  bool reconnectIf(uint64_t gen, int pauseMs);
  std::atomic<bool> fRecordDownload{false};

 private:
  TIOClientMem& fowner;
  bool currentUse(uint64_t gen) const { return finuse && fuseGen == gen; }
  // Installs a connected TCP socket of connect attempt `attempt`.
  bool finishConnect(uint64_t attempt, boost::asio::ip::tcp::socket sock);
  std::recursive_mutex fstateLock;  // connects, IOstart and iostop of one object
  std::atomic<uint64_t> fuseGen{0};
  std::atomic<uint64_t> fattempt{0};  // the connect attempt that may install its socket
};

class TIOClientMem {
 public:
  explicit TIOClientMem(tIOCPworker& worker, std::shared_ptr<tNetClock> clock = {});
  ~TIOClientMem();

  // withThread false: passes are run by the caller (tests).
  void Start(bool withThread = true);
  void Stop();
  // The id argument is not used.
  std::shared_ptr<TIOClient> addclient(uint32_t id, const std::string& remoteip, int32_t remoteport, uint8_t kind);
  std::shared_ptr<TIOClient> getfreeclient(uint8_t kind);
  void freeIOclient(const std::shared_ptr<TIOClient>& c);
  void printuseclientnum();
  size_t useclientnum();
  size_t clientcount();
  std::vector<std::shared_ptr<TIOClient>> snapshot();

  // One pass of the reconnect thread (it runs one every second).
  void reconnectPass();
  // Pause between stopping a silent video connection and reconnecting it.
  void setReconnectPause(int ms) { freconnectPauseMs = ms; }
  // Time after a failed connect before the next attempt (default 60 s).
  void setConnectRetryMs(int ms) { fconnectRetryMs = ms; }
  // Free objects kept for reuse; beyond it, idle objects are freed.
  void setIdleCap(size_t n) { fidleCap = n; }
  void setDefaultHandler(tIOClientBase::tDealNatdata h);

  tIOCPworker& worker() { return fworker; }
  std::shared_ptr<tNetClock> clockPtr() const { return fclock; }
  bool active() const { return factive; }
  void release(TIOClient& c);

 private:
  void trimIdle();
  tIOCPworker& fworker;
  std::shared_ptr<tNetClock> fclock;
  std::atomic<bool> factive{false};
  std::mutex flock;
  std::vector<std::shared_ptr<TIOClient>> fioclientls;
  tIOClientBase::tDealNatdata fDealNatdata;
  std::jthread fconnectth;
  std::atomic<int> freconnectPauseMs{500};
  std::atomic<int> fconnectRetryMs{60000};
  std::atomic<size_t> fidleCap{256};
};

// Blocking TCP/UDP client for simple request/reply peers. Not shared between
// threads: each owner keeps its own.
class tSocketTool {
 public:
  tSocketTool(std::string host = "", int port = 0);
  ~tSocketTool();
  std::string fhost;
  int fport = 0;
  bool Finuse = false;
  int fconnectTimeoutMs = 1000;
  void SetisUdp(bool udp);
  bool connect();
  void close();
  bool connected() const { return ffd >= 0; }
  bool SendMsg(const uint8_t* data, size_t n);
  // Appends up to len bytes at buf[pos] (growing buf) and advances pos.
  bool RevMsg(std::vector<uint8_t>& buf, size_t& pos, size_t len, int timeoutMs);

 private:
  bool FisUdp = false;
  int ffd = -1;
};
