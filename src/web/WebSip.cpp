#include "web/WebSip.h"

#include <charconv>

#include "console/ConsoleModel.h"
#include "web/WebText.h"

namespace dozivo::web {

namespace {
constexpr size_t kFieldCap = 256;  // longer than any field may be; the checks say which

std::string field(const std::map<std::string, std::string>& form, const char* k) {
  auto it = form.find(k);
  if (it == form.end()) return {};
  std::string v = it->second.substr(0, kFieldCap);
  const size_t a = v.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  const size_t b = v.find_last_not_of(" \t");
  return v.substr(a, b - a + 1);
}

// "" gives 0 (empty field); other text that is not a port gives 65536+.
uint32_t portOf(const std::string& s) {
  if (s.empty()) return 0;
  uint32_t p = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  if (ec != std::errc() || end != s.data() + s.size() || s.size() > 5) return 70000;
  return p == 0 ? 70000 : p;
}
}  // namespace

std::string parseSipForm(const std::map<std::string, std::string>& form, const ports::tSipConsolePort& sip,
                         ports::tSipPlatformEntry& e) {
  e = {};
  e.name = field(form, "name");
  e.ip = field(form, "ip");
  e.sipId = field(form, "sipid");
  e.user = field(form, "user");
  // The password as typed (blanks included), bounded like the others.
  auto it = form.find("pass");
  e.pass = it == form.end() ? std::string() : it->second.substr(0, kFieldCap);
  e.port = portOf(field(form, "port"));
  e.localport = portOf(field(form, "localport"));
  return sip.entryProblem(e);
}

bool parseSipIds(const std::map<std::string, std::string>& form, std::vector<int32_t>& ids) {
  ids.clear();
  auto it = form.find("ids");
  if (it == form.end() || it->second.empty()) return false;
  const std::string& s = it->second;
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    int32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data() + at, s.data() + comma, v);
    if (ec != std::errc() || end != s.data() + comma || v <= 0 || ids.size() >= kMaxSipDelete) return false;
    ids.push_back(v);
    at = comma + 1;
  }
  return !ids.empty();
}

std::string sipRowsJson(const std::vector<tWebSipRow>& rows, bool echo, const std::string& extra) {
  std::string j = "{\"rows\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (i) j += ',';
    j += "{\"index\":" + std::to_string(r.index) + ",\"name\":" + jsonString(r.name) + ",\"ip\":" + jsonString(r.ip) +
         ",\"port\":" + std::to_string(r.port) + ",\"sipId\":" + jsonString(r.sipId) +
         ",\"user\":" + jsonString(r.user) + ",\"localport\":" + std::to_string(r.localport) + "}";
  }
  j += "],\"echo\":" + std::string(echo ? "true" : "false");
  return j + extra + "}";
}

std::string sipStateJson(bool present, bool echo, const tConsoleModel* console) {
  if (!present) return "{\"absent\":true}";
  std::string j = "{\"absent\":false,\"echo\":" + std::string(echo ? "true" : "false") + ",\"states\":[";
  if (console) {
    bool first = true;
    for (const auto& s : console->sipStates()) {
      if (!first) j += ',';
      first = false;
      j += "{\"index\":" + std::to_string(s.index) + ",\"on\":" + (s.registered ? "true" : "false") +
           ",\"text\":" + jsonString(s.text) + "}";
    }
  }
  return j + "]}";
}

std::string sipMediaJson(const std::vector<tWebSipMedia>& sessions) {
  std::string j = "{\"sessions\":[";
  for (size_t i = 0; i < sessions.size() && i < kMaxSipMediaRows; ++i) {
    const auto& m = sessions[i];
    if (i) j += ',';
    j += "{\"index\":" + std::to_string(m.index) + ",\"camera\":" + jsonString(m.camera) +
         ",\"dest\":" + jsonString(m.dest) + ",\"callId\":" + jsonString(m.callId) +
         ",\"packets\":" + std::to_string(m.packets) + ",\"bytes\":" + std::to_string(m.bytes) +
         ",\"rtcpAge\":" + std::to_string(m.rtcpAgeMs < 0 ? 0 : m.rtcpAgeMs / 1000) + "}";
  }
  return j + "]}";
}

std::string sipPushJson(const tWebSipPush& p, const std::string& extra) {
  return "{\"running\":" + std::string(p.running ? "true" : "false") + ",\"index\":" + std::to_string(p.index) +
         ",\"sent\":" + std::to_string(p.sent) + ",\"total\":" + std::to_string(p.total) +
         ",\"text\":" + jsonString(p.text) + extra + "}";
}

}  // namespace dozivo::web
