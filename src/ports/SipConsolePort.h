// The console's "Sip级联" tab: the superior platforms (RIZurUp rows, never
// their passwords), adding, editing and deleting rows (applied to the
// running cascade at once), the SIP message echo, the
// catalog push, the test alarm and the running media sessions. Offered by
// the SIP cascade. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dozivo::ports {

// A platform as the add form enters it: plain fields, as typed (ports 0 =
// empty); the SIP side checks them.
struct tSipPlatformEntry {
  std::string name, ip, sipId, user, pass;
  uint32_t port = 5060, localport = 5060;
};

// One RIZurUp row as the tab lists it (no password).
struct tSipPlatformRow {
  int32_t index = 0;
  std::string name, ip, sipId, user;
  uint32_t port = 0, localport = 0;
};

// The catalog push ("推目录") as the tab shows it.
struct tSipPushState {
  bool running = false;
  int32_t index = -1;  // the platform row being pushed to
  size_t sent = 0, total = 0;
  std::string text;  // the last outcome
};

// One running media session.
struct tSipMediaRow {
  int32_t index = 0;  // the platform's row id
  std::string camera, dest, callId;
  uint64_t packets = 0, bytes = 0;
  int64_t rtcpAgeMs = 0;  // since the platform's last RTCP datagram
};

class tSipConsolePort {
 public:
  virtual ~tSipConsolePort() = default;
  // Worker thread: the rows; nullopt when unreadable.
  virtual std::optional<std::vector<tSipPlatformRow>> platforms() = 0;
  // Any thread, pure: "" when the entry may be stored, else the page's
  // message ("信息填充不完整，请重新输入！" for an empty field).
  virtual std::string entryProblem(const tSipPlatformEntry& entry) const = 0;
  // Worker thread: stores a new row ("" when stored, else the page's
  // message); once the cascade runs, the platform's client starts at once.
  virtual std::string addPlatform(const tSipPlatformEntry& entry) = 0;
  // Worker thread: changes row `index` (an empty password keeps the stored
  // one); its client restarts with the new values at once.
  virtual std::string updatePlatform(int32_t index, const tSipPlatformEntry& entry) = 0;
  // Worker thread: deletes rows by id ("" when done); their clients stop
  // at once, as at shut-down.
  virtual std::string deletePlatforms(const std::vector<int32_t>& ids) = 0;
  // Any thread: the SIP echo (every message to the log) read and set.
  virtual bool echo() const = 0;
  virtual void setEcho(bool on) = 0;
  // "推目录": starts the catalog push to the platform with this row id (-1:
  // every platform) on the cascade's push thread; "" when started, else the
  // page's message. Any thread: the push's progress.
  virtual std::string pushCatalog(int32_t index) = 0;
  virtual tSipPushState pushState() const = 0;
  // "推送报警": the test alarm notice to the platform with this row id, in
  // its alarm subscription; "" when sent, else the page's message. Any
  // thread, does not block.
  virtual std::string testAlarm(int32_t index) = 0;
  // Any thread: the running media sessions of every platform.
  virtual std::vector<tSipMediaRow> mediaSessions() const = 0;
};

}  // namespace dozivo::ports
