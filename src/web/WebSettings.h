// The system settings pages of the console: the system page (settings row),
// the node page (login test, add, apply, delete, clearing a node's stored
// tree), the decoder page and starting the services of a server that came
// up without a node.
//
// Threads: every route runs on the web io thread; database work and the
// login test run on the web worker through tWebHost::worker and answer back
// on the io thread. The hooks they call are tWebEnv's (WebServer.h).
#pragma once

#include <any>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/NvsRecords.h"
#include "web/HttpServer.h"
#include "web/WebText.h"

namespace dozivo::web {

struct tWebEnv;
struct tWebUser;

// The fields of the system page (settings row SysTb). Texts are UTF-8.
struct tWebSystem {
  uint32_t natBuf = 0;      // network play buffer, MB -> fNatBufSize
  uint32_t serverPort = 0;  // -> fserverport
  bool webEnable = false;   // -> fRealNum
  uint32_t webPort = 0;     // -> fPlayNum
  bool rtspEnable = false;  // -> frtspenable
  uint32_t rtspPort = 0;    // -> frtspport
  std::string name;         // -> fcapdir
};
// The server name's bound: GBK bytes, as the stored and sent field counts them.
inline constexpr size_t kServerNameMax = 32;

// Checks the system page's form into sys. Returns the page's message,
// empty when valid.
std::string parseSystemForm(const std::map<std::string, std::string>& form, tWebSystem& sys);
std::string systemJson(const tWebSystem& sys);

// One decoder row of the decoder page (VDDev, devtype = 100 + type).
struct tWebDecoder {
  std::string name, ip, user;
  uint32_t port = 16688;
  int type = 0;  // 0 JT, 1 OMATE, 2 hik, 3 zw
  int32_t wall = 1, wnd = 1, subwnd = 0;
};
inline constexpr const char* kDecoderTypes[] = {"JT", "OMATE", "hik", "zw"};

// Checks the decoder page's form; an address range (field "last") gives
// one decoder per address. Returns the page's message, empty when valid.
std::string parseDecoderForm(const std::map<std::string, std::string>& form, std::vector<tWebDecoder>& out,
                             std::string& pass);
std::string decodersJson(const std::vector<tWebDecoder>& decoders);

// What a hook answers a page: stored or not, and the page's text.
struct tWebReply {
  bool ok = false;
  std::string text;
};

// --- the login test of the node page ("获取参数") ---------------------------

struct tNodeProbe {
  enum tResult { NoAnswer, Refused, Accepted } result = NoAnswer;
  tNvsInfo info{};     // the peer's description when Accepted
  std::string detail;  // why there was no answer (for the log)
};
// Connects to ip:port, sends the 108-byte login test (DVM_loginTest with
// fguid = guid, then the 20-byte GBK user and password) and reads one reply
// frame. Blocking, bounded by timeout in total: call it off the io thread.
tNodeProbe probeNode(const std::string& ip, uint16_t port, const std::string& userGbk, const std::string& passGbk,
                     const tGUID& guid, std::chrono::milliseconds timeout);

// --- routes ------------------------------------------------------------------

// What the web server gives a page's routes.
class tWebHost {
 public:
  virtual ~tWebHost() = default;
  virtual const tWebEnv& webEnv() const = 0;
  // Runs job on the web worker; the function it returns then runs on the
  // io thread. False (nothing runs) when too many jobs wait.
  virtual bool worker(std::function<std::function<void()>()> job) = 0;
  // io thread: values a page keeps with a browser session (null when the
  // session has ended meanwhile).
  virtual std::map<std::string, std::any>* sessionData(const std::string& sessionId) = 0;
};

// One call of a route, after login, origin, CSRF token and right were
// checked by the server.
struct tWebCall {
  const tRequest& req;
  std::string user;       // console user, for the log
  std::string peer;       // peer address, for the log
  std::string sessionId;  // for sessionData()
  tRespond respond;       // exactly once
};

struct tWebRoute {
  boost::beast::http::verb method;
  std::string_view path;
  bool change;     // same origin + CSRF token
  int block = -1;  // right needed (block, right); -1: login only
  int right = -1;
  void (*handle)(tWebHost& host, tWebCall& call) = nullptr;
};

// The settings pages' routes (all need a console session).
std::span<const tWebRoute> settingsRoutes();

}  // namespace dozivo::web
