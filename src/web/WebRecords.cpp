/*
 * Answers the console's recording search. The form is checked first: a 38-character VDID, a
 * from/to time and a recording type. An atomic counter caps how many searches wait or run at once,
 * and the device search is queued on the host's worker. The function the worker returns then
 * stores the found files in the session's tReplaySets and sends the JSON, so each listed file also
 * carries its "play" name for /replay/. Every early failure answers in the same
 * {error:"records",text} shape the page reads.
 */
#include "web/WebRecords.h"

#include <atomic>
#include <boost/beast/http.hpp>

#include "core/AppBase.h"
#include "core/VDDefs.h"
#include "core/VDHelpers.h"
#include "web/WebReplay.h"
#include "web/WebServer.h"

namespace dozivo::web {

namespace http = boost::beast::http;

namespace {

// Searches waiting for or running on the worker.
std::atomic<int> gsearches{0};

std::string get(const std::map<std::string, std::string>& form, const char* key) {
  const auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

// Reads n decimal digits starting at `at`. Returns -1 if the text ends early or holds a non-digit,
// so the callers' lower-bound checks reject it. Example: digits("2024-05-06", 5, 2) = 5.
int digits(std::string_view t, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (i >= t.size() || t[i] < '0' || t[i] > '9') return -1;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

// "yyyy-mm-ddThh:MM" or "yyyy-mm-ddThh:MM:ss" (a blank for the T too).
bool parseWhen(std::string_view t, double& out) {
  // The length and the separator positions are checked before any digit is read. For example,
  // "2024-05-06 08:30" (16 characters, blank at position 10) passes, and the seconds then count as
  // 0.
  if (t.size() != 16 && t.size() != 19) return false;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') || t[13] != ':') return false;
  if (t.size() == 19 && t[16] != ':') return false;
  const int y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2), h = digits(t, 11, 2), mi = digits(t, 14, 2),
            s = t.size() == 19 ? digits(t, 17, 2) : 0;
  // A -1 from digits() falls below every lower bound here, so a non-digit anywhere fails the whole
  // time.
  if (y < 1970 || y > 2100 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59)
    return false;
  out = encodeDateTime(y, mo, d, h, mi, s);
  return true;
}

void answer(tWebCall& c, http::status st, std::string json) {
  c.respond(makeResponse(st, c.req.version(), std::move(json), "application/json"));
}

void searchRoute(tWebHost& host, tWebCall& call) {
  const tWebEnv& env = host.webEnv();
  // Failures go through recordsJson with an empty file list, so the page gets
  // {error:"records",text:...} for every refusal.
  const auto fail = [&](http::status st, std::string_view text) {
    answer(call, st, recordsJson({std::string(text), {}}));
  };
  if (!env.records) return fail(http::status::not_found, "此版本不提供录像查询。");
  tWebRecordQuery q;
  const std::string err = parseRecordForm(parseForm(call.req.body()), q);
  if (!err.empty()) return fail(http::status::bad_request, err);
  // fetch_add returns the count before this search. With kMaxRecordSearches = 2, a third
  // concurrent search sees 2, gives its slot back and gets 503. The slot is released on the worker
  // once the search returns, or below if the worker refuses the job.
  if (gsearches.fetch_add(1) >= kMaxRecordSearches) {
    gsearches.fetch_sub(1);
    return fail(http::status::service_unavailable, "录像查询过多，请稍后再试。");
  }
  logInfo("console: recording search of " + (env.channelName ? env.channelName(q.vdid) : q.vdid) + " by " + call.user +
              " from " + call.peer,
          true);
  // The respond callback, HTTP version, host pointer and session id are copied into the worker
  // lambda, so nothing there refers to `call`.
  auto respond = call.respond;
  const unsigned v = call.req.version();
  tWebHost* h = &host;
  // The search waits for the device on the worker, never on the io thread.
  const bool queued =
      host.worker([records = env.records, q, respond, v, h, sid = call.sessionId]() -> std::function<void()> {
        tWebRecordReply r = records->search(q);
        gsearches.fetch_sub(1);
        // At most kMaxWebRecords (500) files go to the page and into the stored set, so play
        // indexes never exceed that range.
        if (r.files.size() > kMaxWebRecords) r.files.resize(kMaxWebRecords);
        // A device-side error comes back as 409 with the error text; success is 200, even with no
        // files.
        const http::status st = r.error.empty() ? http::status::ok : http::status::conflict;
        return [respond, v, st, h, sid, r = std::move(r), vdid = q.vdid]() mutable {
          // The session keeps what was found; the page names the files only by
          // the names handed out here.
          std::string set;
          // A set is stored only for a successful, non-empty answer whose session still exists.
          // Otherwise `set` stays empty and recordsJson writes no "play" names.
          if (st == http::status::ok && !r.files.empty())
            if (auto* data = h->sessionData(sid)) {
              auto& slot = (*data)[kReplaySetsKey];
              if (!slot.has_value()) slot = std::make_shared<tReplaySets>();
              std::vector<tVDPlayFileinfo> files;
              files.reserve(r.files.size());
              for (const auto& f : r.files) files.push_back(f.record);
              // add() returns "" when no id could be made, which also leaves the files without
              // play names.
              set = std::any_cast<std::shared_ptr<tReplaySets>&>(slot)->add(vdid, std::move(files));
            }
          respond(makeResponse(st, v, recordsJson(r, set), "application/json"));
        };
      });
  if (!queued) {
    gsearches.fetch_sub(1);
    fail(http::status::service_unavailable, "服务器忙，请稍后再试。");
  }
}

// Requires the playback right (block 1, right 11).
constexpr tWebRoute kRoutes[] = {
    {http::verb::post, "/api/records/search", true, true, 1, 11, &searchRoute},
};

}  // namespace

// q is reset first, so a rejected form never leaves fields from an earlier query.
std::string parseRecordForm(const std::map<std::string, std::string>& form, tWebRecordQuery& q) {
  q = {};
  q.vdid = get(form, "vdid");
  tGUID g{};
  int32_t ch = 0;
  if (q.vdid.size() != 38 || !parseVDID(q.vdid, g, ch)) return "请先在摄像机列表中选择一个通道。";
  // Lower-case letters of the VDID are raised to upper case, so "{ab...}" and "{AB...}" become one
  // query.
  for (char& c : q.vdid)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (!parseWhen(get(form, "from"), q.begin) || !parseWhen(get(form, "to"), q.end))
    return "请输入正确的开始和结束时间。";
  if (q.end <= q.begin) return "结束时间应晚于开始时间。";
  // Date-times are counted in days, so this difference is a number of days. For example, from the
  // 1st to the 2nd at the same hour is 1.0, well under 31.
  if (q.end - q.begin > kMaxRecordSearchDays) return "查询时段不能超过31天。";
  const std::string type = get(form, "type");
  // A missing type or "255" means every type. Only "2", "4" and "16" are accepted otherwise, so
  // the stoi call always sees one of these three.
  if (type.empty() || type == "255")
    q.type = 255;
  else if (type == "2" || type == "4" || type == "16")
    q.type = static_cast<uint8_t>(std::stoi(type));
  else
    return "录像类型不对。";
  return {};
}

std::string recordsJson(const tWebRecordReply& r, const std::string& replaySet) {
  // An error reply lists no files, even if some were returned.
  if (!r.error.empty()) return "{\"error\":\"records\",\"text\":" + jsonString(r.error) + "}";
  std::string out = "{\"files\":[";
  for (size_t i = 0; i < r.files.size(); ++i) {
    const tWebRecord& f = r.files[i];
    if (i) out += ',';
    out += "{\"index\":" + std::to_string(f.index) + ",\"name\":" + jsonString(f.name) +
           ",\"begin\":" + jsonString(f.begin) + ",\"end\":" + jsonString(f.end) +
           ",\"size\":" + std::to_string(f.sizeMiB) + ",\"url\":" + jsonString(f.url);
    // The play name is "<set>.<index>", using the file's own index field. For example, set
    // "0a1b2c3d4e5f6071" and index 3 give "0a1b2c3d4e5f6071.3".
    if (!replaySet.empty()) out += ",\"play\":" + jsonString(replayName(replaySet, f.index));
    out += "}";
  }
  return out + "]}";
}

std::span<const tWebRoute> recordRoutes() {
  return kRoutes;
}

}  // namespace dozivo::web
