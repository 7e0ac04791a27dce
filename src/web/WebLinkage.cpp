/*
 * Renders the linkage server's state as JSON for the console and serves it from one GET route. The
 * route reads the state through the web environment's linkage port when there is one and answers
 * 404 with a JSON error object otherwise.
 */
#include "web/WebLinkage.h"

#include <boost/beast/http.hpp>

#include "web/WebServer.h"
#include "web/WebText.h"

namespace dozivo::web {

// Builds the object by concatenation: settings first, then the counters in the fixed order of the
// table below, then the last entries as an array of objects; every string goes through jsonString
// so it is quoted and escaped.
std::string linkageJson(const tWebLinkage& l) {
  std::string j = "{\"listening\":" + std::string(l.listening ? "true" : "false") +
                  ",\"port\":" + std::to_string(l.port) + ",\"bind\":" + jsonString(l.bind) + ",\"allow\":[";
  for (size_t i = 0; i < l.allow.size(); ++i) {
    if (i) j += ',';
    j += jsonString(l.allow[i]);
  }
  j += "],\"idleSeconds\":" + std::to_string(l.idleSeconds) + ",\"noticeTarget\":" + jsonString(l.noticeTarget);
  const std::pair<const char*, uint64_t> counts[] = {{"answered", l.answered},
                                                     {"refused", l.refused},
                                                     {"oversize", l.oversize},
                                                     {"idle", l.idle},
                                                     {"busy", l.busy},
                                                     {"noticesWaiting", l.noticesWaiting},
                                                     {"noticesSent", l.noticesSent},
                                                     {"noticesDropped", l.noticesDropped},
                                                     {"pendingStops", l.pendingStops}};
  // Counters are unsigned and written as plain JSON numbers.
  for (const auto& [k, v] : counts) j += ",\"" + std::string(k) + "\":" + std::to_string(v);
  j += ",\"last\":[";
  for (size_t i = 0; i < l.last.size(); ++i) {
    const auto& n = l.last[i];
    j += std::string(i ? "," : "") + "{\"peer\":" + jsonString(n.peer) + ",\"variable\":" + jsonString(n.variable) +
         ",\"result\":" + std::to_string(n.result) + "}";
  }
  return j + "]}";
}

namespace {

namespace http = boost::beast::http;

void state(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  const unsigned v = call.req.version();
  // Both a missing linkage port and a port that reports no state lead to the 404 answer.
  auto st = env.linkage ? env.linkage->state() : std::nullopt;
  if (st) return call.respond(makeResponse(http::status::ok, v, linkageJson(*st), "application/json"));
  call.respond(makeResponse(http::status::not_found, v,
                            "{\"error\":\"linkage\",\"text\":" + jsonString("联动服务未运行。") + "}",
                            "application/json"));
}

// The table that linkageRoutes hands out; it has static storage, so the span stays valid for the
// program's life.
const tWebRoute kRoutes[] = {
    {http::verb::get, "/api/linkage", true, false, -1, -1, state},
};

}  // namespace

std::span<const tWebRoute> linkageRoutes() {
  return kRoutes;
}

}  // namespace dozivo::web
