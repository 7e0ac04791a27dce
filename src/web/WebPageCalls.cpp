/*
 * Helpers the settings pages use while answering a call: reading and checking form fields,
 * building JSON answers, naming the caller in log lines, and running a job on a web worker. In
 * answerOnWorker, the status and body the job returns become the JSON response.
 */
#include "web/WebPageCalls.h"

#include "web/HttpServer.h"
#include "web/WebText.h"

namespace dozivo::web {

namespace http = boost::beast::http;

std::string formValue(const std::map<std::string, std::string>& form, const char* key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

bool formCheckbox(const std::map<std::string, std::string>& form, const char* key) {
  const std::string v = formValue(form, key);
  return v == "1" || v == "on" || v == "true";
}

std::string withText(std::string json, std::string_view text) {
  // Inserts before the object's closing brace, so json must be a non-empty object ending in '}'.
  // The comma goes in only when the object has members: "{}" becomes {"text":…} and {"a":1}
  // becomes {"a":1,"text":…}.
  json.insert(json.size() - 1, std::string(json.size() > 2 ? "," : "") + "\"text\":" + jsonString(text));
  return json;
}

void answerJson(tWebCall& call, http::status st, std::string json) {
  call.respond(makeResponse(st, call.req.version(), std::move(json), "application/json"));
}

std::map<std::string, std::string> callForm(const tWebCall& call) {
  auto form = parseForm(call.req.body());
  const std::string_view t(call.req.target().data(), call.req.target().size());
  if (const size_t q = t.find('?'); q != std::string_view::npos)
    for (auto& [k, v] : parseForm(t.substr(q + 1))) form.emplace(k, std::move(v));
  return form;
}

bool hasControlChar(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

std::string trimmedField(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  // find_last_not_of cannot fail here, because a already found a character that is not a blank.
  return std::string(s.substr(a, s.find_last_not_of(" \t") - a + 1));
}

std::string callerName(const tWebCall& call) {
  return logName(call.user) + " from " + call.peer;
}

bool answerOnWorker(tWebHost& host, tWebCall& call, tWorkerJob job, bool slow) {
  auto respond = call.respond;
  const unsigned v = call.req.version();
  // The job runs on the worker. What it returns is only a closure that builds and sends the
  // response from the job's status and body.
  auto run = [job = std::move(job), respond, v]() -> std::function<void()> {
    auto a = job();
    return [respond, v, st = a.first, body = std::move(a.second)]() mutable {
      respond(makeResponse(st, v, std::move(body), "application/json"));
    };
  };
  return slow ? host.slowWorker(std::move(run)) : host.worker(std::move(run));
}

}  // namespace dozivo::web
