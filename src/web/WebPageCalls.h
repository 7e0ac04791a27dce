// What the console's settings pages share when they answer a call: form
// fields, JSON answers that carry an operator-facing text, the caller for
// log lines, and jobs run on the web worker whose result is the answer.
//
// Threads: everything here runs on the web server's io thread, except the
// job given to answerOnWorker (on the worker).
#pragma once

#include <boost/beast/http/status.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "web/WebRouter.h"

namespace dozivo::web {

// A form field ("" when absent) and a check box (1, on or true).
std::string formValue(const std::map<std::string, std::string>& form, const char* key);
bool formCheckbox(const std::map<std::string, std::string>& form, const char* key);
// The form of a call: its body, and the query's fields beside (a GET).
std::map<std::string, std::string> callForm(const tWebCall& call);
// A field's text holds a control character (C0 or DEL).
bool hasControlChar(std::string_view s);
// A field's text without the blanks and tabs around it.
std::string trimmedField(std::string_view s);

// json (an object) with "text": text added as its last member.
std::string withText(std::string json, std::string_view text);
// Answers the call with a JSON body.
void answerJson(tWebCall& call, boost::beast::http::status st, std::string json);
// "USER from ADDRESS", for log lines.
std::string callerName(const tWebCall& call);

using tWorkerJob = std::function<std::pair<boost::beast::http::status, std::string>()>;
// Runs job on the web worker (slow: the worker of network waits) and
// answers with the status and JSON body it returns. False when the job was
// not queued: nothing is answered then.
bool answerOnWorker(tWebHost& host, tWebCall& call, tWorkerJob job, bool slow = false);

}  // namespace dozivo::web
