// The system settings pages of the console: the system page (settings row),
// the node page (login test, add, apply, delete, clearing a node's stored
// tree), the decoder page and starting the services of a server that came
// up without a node.
//
// The routes are a table of their own (settingsRoutes(): method, path, CSRF, right; page settings.js), checked by the
// server like kActions. A route reaches the server through tWebHost (the worker thread, values kept with the browser
// session) and the process through tWebEnv's hooks, set in app/AppSettings.cpp.
//
// The node page's login test (probeNode: one blocking connect with a 5 s deadline, the 108-byte DVM_loginTest, one
// reply frame) runs on the worker; its result (address, login, and the peer's name, kind and GUID) is kept with the
// session, and the add takes the node's identity from there only. A new NVS is added to the device manager and
// started at once (addNvsNode). Delete and "应用" take a running node out of the device manager
// (tDeviceMan::removeNode: out of the snapshot list, its link stopped for good through tNodeLink::stop) and its rows
// out of the console's trees (posted to the loop); "应用" then adds the changed row anew. "启动服务"
// (tWebEnv::startServices) posts the second stage for a server that came up without a node once the device manager
// has one.
//
// Threads: every route runs on the web io thread; database work and the
// login test run on the web worker through tWebHost::worker and answer back
// on the io thread. The ports they call are tWebEnv's (WebServer.h).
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
#include "devices/NodeAdmin.h"
#include "web/HttpServer.h"
#include "web/WebRouter.h"
#include "web/WebText.h"

namespace dozivo::web {

struct tWebEnv;

// The fields of the system page (settings row SysTb). Texts are UTF-8.
using tWebSystem = ::tSystemEntry;
// The server name's bound: GBK bytes, as the stored and sent field counts them.
inline constexpr size_t kServerNameMax = 32;

// Checks the system page's form into sys. Returns the page's message,
// empty when valid.
std::string parseSystemForm(const std::map<std::string, std::string>& form, tWebSystem& sys);
std::string systemJson(const tWebSystem& sys);

// One decoder row of the decoder page (VDDev, devtype = 100 + type).
using tWebDecoder = ::tDecoderEntry;
inline constexpr const char* kDecoderTypes[] = {"JT", "OMATE", "hik", "zw"};

// Checks the decoder page's form; an address range (field "last") gives
// one decoder per address. Returns the page's message, empty when valid.
std::string parseDecoderForm(const std::map<std::string, std::string>& form, std::vector<tWebDecoder>& out,
                             std::string& pass);
std::string decodersJson(const std::vector<tWebDecoder>& decoders);

// What a port answers a page: stored or not, and the page's text.
using tWebReply = ::tAdminOutcome;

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

// The settings pages' routes (all need a console session).
std::span<const tWebRoute> settingsRoutes();

// A node added in one call, for the API (form: ip, port, user, pass): the
// login test runs here, and a node it accepts is added with the identity
// the peer reported. Answers as the node page's add does, with the node's
// guid and name.
void addTestedNode(tWebHost& host, tWebCall& call);

}  // namespace dozivo::web
