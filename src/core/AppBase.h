// Configuration and log helpers of the application object, plus the free
// log functions every module calls (they reach the running application when
// there is one, and stderr otherwise, so modules stay testable alone).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/VDDefs.h"

class tLogRecord;
class tMessageLoop;

// Manual-reset event: non-signalled at start, signalled once at shut-down.
// Worker loops wait on it with a time-out.
class tShutdownEvent {
 public:
  void set();
  bool isSet() const { return fset.load(std::memory_order_acquire); }
  // Waits up to ms milliseconds; returns true when the event is signalled.
  bool waitFor(int ms) const;

 private:
  std::atomic<bool> fset{false};
};

// Values read from Dozivo.ini (section Dozivo). Lists are split with SplitString.
struct tIniConfig {
  std::string name = "Corvane";
  std::string Localip;            // default: gethostip()
  int nCpuThread = 0;             // default: logical processors
  std::vector<std::string> SipserverIP;
  std::string Clientsipid;
  uint8_t pushstream = 0;
  uint8_t MuiThreadSend = 0;
  uint8_t hascell = 1;
  std::string DLPControlIP, DLPControlPort;
  std::string MSIP, MSPort;
  int ListenPort = 6000;
  int PIX_X = 1920, PIX_Y = 1080;
  std::string AMSIP, AMSIPMap, AMSPort, AMSPortMap;
  std::string DefaultPassword;  // initial password of the default user "888888"
  // Client service: commands need a login (0 only for legacy clients that
  // never log in); the phone login, which checks no credentials, is off
  // unless asked for.
  int RequireLogin = 1;
  int PhoneLogin = 0;
  // Life of a relayed request waiting for its reply, in seconds.
  int RelayTimeout = 30;
  int PtzRelayTimeout = 10;
  // Waiting period before the second start-up stage, and the time after a
  // failed downstream connect before the next attempt (both in seconds;
  // shorter values serve tests and demos).
  int WaitSeconds = 60;
  int ConnectRetrySeconds = 60;
  // RTSP over TCP for players: its port, whether it opens without decoders,
  // the first local UDP port of RTP sessions (base + 2 x slot) and the
  // number of port slots (connections at once).
  int RtspTcpPort = 8554;
  int RtspTcpAlways = 1;
  int RtspUdpPortBase = 45000;
  int RtspTcpSlots = 1000;
  // Seconds of silence after which the RTSP listener closes a control
  // connection; also the session time-out announced to players.
  int RtspIdleSeconds = 20;
};

class tAppBase {
 public:
  tAppBase();
  virtual ~tAppBase();

  std::string frundir;  // with trailing '/'
  std::atomic<bool> factive{false};
  bool fInitMediaOver = false;
  int32_t f_nThreads = 0;
  std::string fdefhost;
  std::string fSelfSipID;
  int32_t fSipLocalPort = 0;
  tShutdownEvent fhShutdownEvent;
  std::unique_ptr<tLogRecord> fLogRecord;
  std::vector<std::string> fSipserverIP;
  std::string fClientsipid;
  uint8_t fpushstream = 0;
  uint8_t fMuiThreadSend = 0;
  uint8_t fhascell = 1;
  std::atomic<uint8_t> fshowiodata{0};
  std::string fDlpControlIP, fDlpCOntrolPort;
  int32_t fPixX = 1920, fPixY = 1080;
  int32_t fDlpX = 0, fDlpY = 0, fDlpWidth = 0, fDlpHeight = 0, fHasDlp = 0, fHasMainDlp = 0, fMainDlpNum = 0,
          fDLP_SP = 0;
  std::string fRecordPath;
  std::string fMSIP, fMSPort;
  int32_t fListenPort = 6000;
  std::string fAMSIP, fAMSPort, fAMSIPMap, fAMSPortMap;
  std::string gAppMsg;
  std::string fAppTitle = "Corvane";
  std::string fDefaultPassword;
  bool fRequireLogin = true;
  bool fPhoneLogin = false;
  int32_t fRelayTimeout = 30;
  int32_t fPtzRelayTimeout = 10;
  int32_t fWaitSeconds = 60;
  int32_t fConnectRetrySeconds = 60;
  int32_t fRtspTcpPort = 8554;
  bool fRtspTcpAlways = true;
  int32_t fRtspUdpPortBase = 45000;
  int32_t fRtspTcpSlots = 1000;
  int32_t fRtspIdleSeconds = 20;

  // The window thread of the original: typed messages, one consumer thread.
  tMessageLoop* fMainform = nullptr;

  // Applies the Dozivo.ini values to the members above.
  void applyIni(const tIniConfig& cfg);

  // Log helpers, callable from any thread.
  void AddLogText(std::string_view msg, bool show = false);
  void AddLogText1(std::string_view msg, bool show = false);
  void AddLog(int code, int number);
  void AddDbLog(std::unique_ptr<tVDDevRecord> rec);
};

// The running application's base, or null (unit tests).
extern tAppBase* gAppBase;

// Free forms of the log helpers: route to gAppBase, else to stderr.
void AddLogText(std::string_view msg, bool show = false);
void AddLogText1(std::string_view msg, bool show = false);
void AddLog(int code, int number);

// Pieces between successive delimiters plus the remainder ("" gives one piece).
std::vector<std::string> SplitString(std::string_view text, std::string_view delim);

// Recording-state text of the main window's recording column.
std::string gettextbyteRecordType(uint8_t v);

// "yyyy-mm-dd hh:MM:ss" of the current local time.
std::string nowStamp();

// Blocks the calling thread.
void vdsleep(int ms);
