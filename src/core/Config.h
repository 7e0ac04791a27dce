// The configuration of the process: Dozivo.ini read once at start into one
// typed value, which is immutable from then on and reaches each module as
// its own block.
//
// Every key is declared once, in the keys() of its block: the member (with
// its default) and one line that names the key and its rule. The same
// declaration drives reading (readConfig), printing (printConfig, for
// `dozivo --print-config`) and the tests, so adding a key is one member and
// one keys() line, plus its use.
//
// Member names are the key names, so a key can be found from the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class tIniFile;

// How a value that is present but unusable is treated.
// Port keys (integer, decimal, port, portPair) outside 0..65535 and bind
// addresses (address) that are not IPv4 text stop the start: a listener is
// never opened on another port or wider than the operator asked.
enum class tBadValue : uint8_t {
  Default,  // not a number or out of range: the default
  Clamp,    // out of range: the nearest bound (not a number: the default)
  Exit,     // the process does not start (exit status 2, message names the key)
};

// Start-up, threads and the application object.
struct tAppConfig {
  static constexpr const char* kTitle = "process";
  std::string name = "Corvane";  // instance name: single-instance lock and title
  std::string Localip;           // announced address; default: the host's first IPv4
  int nCpuThread = 0;            // completion workers = 2 x value + 2; default: processors
  // Waiting period before the second start-up stage (seconds).
  int WaitSeconds = 60;
  // Initial password of the default user "888888" (a secret: never printed).
  std::string DefaultPassword;
  // Size cap of DozivoLog.txt in MiB: beyond it the file rolls over to
  // DozivoLog.txt.1 and a new one is started.
  int LogMaxMB = 64;
  // 1: every log line goes to stderr too (a service manager's journal).
  bool LogToStderr = false;

  template <class V>
  void keys(V& v) {
    v.text("name", name);
    v.text("Localip", Localip);
    v.integer("nCpuThread", nCpuThread, 1, 256, tBadValue::Default);
    v.integer("WaitSeconds", WaitSeconds, 1, 86400, tBadValue::Clamp);
    v.secret("DefaultPassword", DefaultPassword);
    v.integer("LogMaxMB", LogMaxMB, 1, 4096, tBadValue::Clamp);
    v.flag("LogToStderr", LogToStderr);
  }
};

// Device layer: downstream sessions, live distribution and the relay.
struct tDeviceConfig {
  static constexpr const char* kTitle = "devices";
  uint8_t hascell = 1;        // catalog tree in use
  uint8_t MuiThreadSend = 0;  // 1: live video sent by per-viewer send tasks
  // Time after a failed downstream connect before the next attempt (seconds).
  int ConnectRetrySeconds = 60;
  // Life of a relayed request waiting for its reply (seconds).
  int RelayTimeout = 30;
  int PtzRelayTimeout = 10;
  // A live viewer whose sends have all been refused for this long (it
  // stopped reading) is released like a viewer that left (seconds).
  int ViewerStallSeconds = 30;
  // Each live stream keeps its latest group of pictures, up to this many
  // bytes (0: none), so new browser and RTSP viewers start at once.
  int GopCacheBytes = 4 << 20;
  // 1: framed-protocol viewers start from it too.
  uint8_t GopCacheFramed = 0;

  template <class V>
  void keys(V& v) {
    v.byte("hascell", hascell);
    v.byte("MuiThreadSend", MuiThreadSend);
    v.integer("ConnectRetrySeconds", ConnectRetrySeconds, 1, 86400, tBadValue::Clamp);
    v.integer("RelayTimeout", RelayTimeout, 1, 3600, tBadValue::Clamp);
    v.integer("PtzRelayTimeout", PtzRelayTimeout, 1, 3600, tBadValue::Clamp);
    v.integer("ViewerStallSeconds", ViewerStallSeconds, 1, 3600, tBadValue::Clamp);
    v.integer("GopCacheBytes", GopCacheBytes, 0, 64 << 20, tBadValue::Clamp);
    v.byte("GopCacheFramed", GopCacheFramed);
  }
};

// Client service (viewing clients on the settings row's port).
struct tClientConfig {
  static constexpr const char* kTitle = "client service";
  // Commands need a login (0 only for legacy clients that never log in).
  bool RequireLogin = true;
  // The phone login checks no credentials: off unless asked for.
  bool PhoneLogin = false;
  // Local address of the listener (and its RTSP port); "" = every address.
  std::string ClientBindIP;
  // What a peer may cost (0 = no limit): seconds to log in (until then its
  // frames are capped), connections at once, and at once per peer address.
  int LoginTimeout = 60;
  int ClientMaxConnections = 10000;
  int ClientMaxPerAddress = 200;
  // An empty password logs in from loopback addresses only, unless set.
  bool AllowEmptyPasswordRemote = false;
  // Every connection logs in: no extra video connection of a station.
  bool VideoNeedsLogin = false;

  template <class V>
  void keys(V& v) {
    v.flag("RequireLogin", RequireLogin);
    v.flag("PhoneLogin", PhoneLogin);
    v.address("ClientBindIP", ClientBindIP);
    v.integer("LoginTimeout", LoginTimeout, 0, 3600, tBadValue::Clamp);
    v.integer("ClientMaxConnections", ClientMaxConnections, 0, 1000000, tBadValue::Clamp);
    v.integer("ClientMaxPerAddress", ClientMaxPerAddress, 0, 1000000, tBadValue::Clamp);
    v.flag("AllowEmptyPasswordRemote", AllowEmptyPasswordRemote);
    v.flag("VideoNeedsLogin", VideoNeedsLogin);
  }
};

// RTSP over TCP for players.
struct tRtspConfig {
  static constexpr const char* kTitle = "RTSP over TCP";
  int RtspTcpPort = 8554;
  bool RtspTcpAlways = true;    // open even without decoder outputs
  int RtspUdpPortBase = 45000;  // local RTP port = base + 2 x slot, RTCP the next one
  int RtspTcpSlots = 1000;      // port slots: RTSP connections at once
  std::string RtspTcpBindIP;    // local address of the listener; "" = every address
  // What a peer may cost (0 = no limit): connections at once from one
  // address, seconds a request may take from its first byte.
  int RtspMaxPerAddress = 64;
  int RtspRequestTimeout = 10;
  // Silence after which the listener closes a control connection; also the
  // session time-out announced to players.
  int RtspIdleSeconds = 20;
  // The replay server on the settings row's RTSP port (frtspport): local
  // RTP port of a UDP session = base + 2 x slot (90 slots), RTCP the next.
  int RtspReplayUdpPortBase = 40000;

  template <class V>
  void keys(V& v) {
    v.integer("RtspTcpPort", RtspTcpPort, 0, 65535, tBadValue::Exit);
    v.flag("RtspTcpAlways", RtspTcpAlways);
    v.integer("RtspTcpSlots", RtspTcpSlots, 1, 1000, tBadValue::Default);
    v.integer("RtspUdpPortBase", RtspUdpPortBase, 1024, 65535, tBadValue::Exit);
    v.address("RtspTcpBindIP", RtspTcpBindIP);
    v.integer("RtspMaxPerAddress", RtspMaxPerAddress, 0, 1000000, tBadValue::Clamp);
    v.integer("RtspRequestTimeout", RtspRequestTimeout, 0, 3600, tBadValue::Clamp);
    v.integer("RtspIdleSeconds", RtspIdleSeconds, 1, 3600, tBadValue::Default);
    v.integer("RtspReplayUdpPortBase", RtspReplayUdpPortBase, 1024, 65535 - 2 * 90, tBadValue::Exit);
  }
  // The ports of the last slot must stay below 65536.
  void check();
};

// SIP cascade to superior platforms.
struct tSipConfig {
  static constexpr const char* kTitle = "SIP cascade";
  std::vector<std::string> SipserverIP;  // '|'-separated; not empty: RTP sends are counted for RTCP
  std::string Clientsipid;               // SIP id this server registers under
  // Beat of the platforms' keep-alive (seconds): the first one beat + 1 s
  // after the start, then every beat.
  int SipKeepAliveSeconds = 20;
  // A registration lapses when no 200 came for longer than this (seconds).
  int SipLiveTimeout = 60;
  // Media sessions: local RTP port = base + 2 x slot + 200 x platform
  // index (RTCP the next one); a session whose platform sent no RTCP for
  // this many seconds is released. SipMediaAnyAddress is read for old
  // files only: every INVITE's address is accepted, and RTP and RTCP go to
  // the platform's signalling address whatever it names.
  int SipMediaPortBase = 20000;
  int SipRtcpSilenceSeconds = 45;
  bool SipMediaAnyAddress = false;
  // Media sessions one platform may run at once (more: "486"); fewer when
  // the port layout has no room for them (logged at start).
  int SipMaxSessions = 100;

  template <class V>
  void keys(V& v) {
    v.list("SipserverIP", SipserverIP);
    v.text("Clientsipid", Clientsipid);
    v.integer("SipKeepAliveSeconds", SipKeepAliveSeconds, 1, 3600, tBadValue::Clamp);
    v.integer("SipLiveTimeout", SipLiveTimeout, 1, 86400, tBadValue::Clamp);
    v.integer("SipMediaPortBase", SipMediaPortBase, 1024, 65535 - 200, tBadValue::Exit);
    v.integer("SipRtcpSilenceSeconds", SipRtcpSilenceSeconds, 1, 3600, tBadValue::Clamp);
    v.flag("SipMediaAnyAddress", SipMediaAnyAddress);
    v.integer("SipMaxSessions", SipMaxSessions, 1, 1000, tBadValue::Clamp);
  }
};

// TV wall: decoder outputs and the big-screen controller.
struct tTvWallConfig {
  static constexpr const char* kTitle = "TV wall";
  uint8_t pushstream = 0;  // 1: decoder output streams are pushed
  std::string DLPControlIP, DLPControlPort;
  int PIX_X = 1920, PIX_Y = 1080;  // pixels of one big-screen cell
  // Decoder libraries per decoder type; a relative path is taken from the
  // run directory (tvwall/DecoderLib.h: decoderLibPath).
  std::string DecoderLibJT = "libJTNMC.so";
  std::string DecoderLibHik = "hikDecode/libhcnetsdk.so";
  std::string DecoderLibZw = "zwDecode/libhcnetsdk.so";

  template <class V>
  void keys(V& v) {
    v.byte("pushstream", pushstream);
    v.text("DLPControlIP", DLPControlIP);
    v.port("DLPControlPort", DLPControlPort);
    v.decimal("PIX_X", PIX_X, false);
    v.decimal("PIX_Y", PIX_Y, false);
    v.text("DecoderLibJT", DecoderLibJT);
    v.text("DecoderLibHik", DecoderLibHik);
    v.text("DecoderLibZw", DecoderLibZw);
  }
};

// Linkage control server for control-room systems.
struct tLinkageConfig {
  static constexpr const char* kTitle = "linkage";
  int ListenPort = 6000;     // 0 (or an empty value): no linkage server
  std::string MSIP, MSPort;  // media server that state notices go to
  // Streaming server address and port, each with the address published outside.
  std::string AMSIP, AMSIPMap, AMSPort, AMSPortMap;
  // Local address of the listener ("" = every address) and the peers it
  // serves: IPv4 addresses and CIDR blocks, '|'-separated.
  std::string LinkageBind = "127.0.0.1";
  std::vector<std::string> LinkageAllow{"127.0.0.0/8"};
  // A message that stays unfinished and silent this long is dropped (seconds).
  int LinkageIdleSeconds = 10;
  // A message must be complete this long after its first byte (seconds).
  int LinkageMessageSeconds = 10;

  template <class V>
  void keys(V& v) {
    v.decimal("ListenPort", ListenPort, true, 0, 65535);
    v.text("MSIP", MSIP);
    v.port("MSPort", MSPort);
    v.pair("AMSIP", AMSIP, AMSIPMap);
    v.portPair("AMSPort", AMSPort, AMSPortMap);
    v.address("LinkageBind", LinkageBind);
    v.list("LinkageAllow", LinkageAllow);
    v.integer("LinkageIdleSeconds", LinkageIdleSeconds, 1, 3600, tBadValue::Clamp);
    v.integer("LinkageMessageSeconds", LinkageMessageSeconds, 1, 3600, tBadValue::Clamp);
  }
};

// Operator console in the browser (HTTP + WebSocket).
struct tWebConfig {
  static constexpr const char* kTitle = "web console";
  int ConsolePort = 8080;  // 0: no console
  // Local address of the listener; "" = every address. Off loopback only
  // when set on purpose: the console has no TLS of its own.
  std::string ConsoleBind = "127.0.0.1";

  template <class V>
  void keys(V& v) {
    v.integer("ConsolePort", ConsolePort, 0, 65535, tBadValue::Exit);
    v.address("ConsoleBind", ConsoleBind);
  }
};

// The whole of Dozivo.ini, section [Dozivo].
struct tConfig {
  tAppConfig app;
  tDeviceConfig devices;
  tClientConfig client;
  tRtspConfig rtsp;
  tSipConfig sip;
  tTvWallConfig tvwall;
  tLinkageConfig linkage;
  tWebConfig web;

  // Blocks in printing order.
  template <class F>
  void blocks(F&& f) {
    f(app);
    f(devices);
    f(client);
    f(rtsp);
    f(sip);
    f(tvwall);
    f(linkage);
    f(web);
  }
};

// Reads section Dozivo with every key's default; host-dependent defaults
// (Localip, nCpuThread) are filled first. Throws tIniError for a key whose
// rule is Exit (the message names key and value).
tConfig readConfig(const tIniFile& ini);

// The effective configuration as Dozivo.ini text, one block per section
// comment; secrets are masked.
std::string printConfig(const tConfig& cfg);
