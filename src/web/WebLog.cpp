/*
 * Serves the console's log download. The single GET route hands the file read to the web worker,
 * and the closure that job returns sends the text as a no-store attachment named after the file.
 * readLogForDownload fills the caller's string with the file's bytes, or with a trimmed tail and a
 * leading notice when the file is larger than cap; it returns false with the string left empty
 * when the file cannot be opened or sized.
 */
#include "web/WebLog.h"

#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>

#include "core/AppBase.h"
#include "web/WebServer.h"
#include "web/WebText.h"

namespace dozivo::web {

namespace http = boost::beast::http;

bool readLogForDownload(const std::string& path, size_t cap, std::string& out) {
  out.clear();
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  if (size < 0) return false;
  // The file grows while it is read: what was there at the start is given.
  const auto total = static_cast<size_t>(size);
  // Where the read starts: only the last cap bytes are kept. With a 40 MiB file and the 32 MiB
  // cap, from is 8 MiB; a file within cap is read whole from 0.
  const size_t from = total > cap ? total - cap : 0;
  f.seekg(static_cast<std::streamoff>(from));
  out.resize(total - from);
  f.read(out.data(), static_cast<std::streamsize>(out.size()));
  // Keeps only what the read actually delivered, in case it stopped short of the size taken
  // before.
  out.resize(static_cast<size_t>(f.gcount()));
  // A trimmed tail starts mid-line, so the partial first line is dropped (all of it when there is
  // no newline). The notice names the skipped offset, and cap >> 20 gives the cap in MiB, 32 for
  // kMaxLogDownload.
  if (from > 0) {
    const size_t nl = out.find('\n');
    out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
    out.insert(0, "(the first " + std::to_string(from) +
                      " bytes of the file are left out: the download gives at most " + std::to_string(cap >> 20) +
                      " MiB)\r\n");
  }
  return true;
}

namespace {

void downloadRoute(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  const unsigned v = call.req.version();
  if (env.logFile.empty())
    return call.respond(makeResponse(http::status::not_found, v, "{\"error\":\"log\"}", "application/json"));
  auto respond = call.respond;
  logInfo("console: log file downloaded by " + logName(call.user) + " from " + call.peer);
  // The worker runs the read and returns the closure that answers; when the worker refuses the
  // job, the call is answered at once with 503 "busy".
  const bool queued = host.worker([path = env.logFile, respond, v]() -> std::function<void()> {
    auto body = std::make_shared<std::string>();
    const bool ok = readLogForDownload(path, kMaxLogDownload, *body);
    return [respond, v, ok, body, name = std::filesystem::path(path).filename().string()] {
      if (!ok) return respond(makeResponse(http::status::not_found, v, "{\"error\":\"log\"}", "application/json"));
      tResponse r = makeResponse(http::status::ok, v, std::move(*body), "text/plain; charset=utf-8");
      r.set(http::field::content_disposition, "attachment; filename=\"" + name + "\"");
      r.set(http::field::cache_control, "no-store");
      respond(std::move(r));
    };
  });
  if (!queued)
    call.respond(makeResponse(http::status::service_unavailable, v, "{\"error\":\"busy\"}", "application/json"));
}

constexpr tWebRoute kRoutes[] = {
    {http::verb::get, "/api/log/file", true, false, 0, 3, &downloadRoute},
};

}  // namespace

std::span<const tWebRoute> logRoutes() {
  return kRoutes;
}

}  // namespace dozivo::web
