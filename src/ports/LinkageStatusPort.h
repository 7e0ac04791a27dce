// The console's "联动" tab: the linkage control server's state and
// settings, offered by the linkage server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dozivo::ports {

struct tLinkageState {
  bool listening = false;
  uint32_t port = 0;
  std::string bind;
  std::vector<std::string> allow;
  int idleSeconds = 0;
  std::string noticeTarget;  // "" without notices
  uint64_t answered = 0, refused = 0, oversize = 0, idle = 0, busy = 0;
  uint64_t noticesWaiting = 0, noticesSent = 0, noticesDropped = 0;
  uint64_t pendingStops = 0;
  struct tNote {
    std::string peer, variable;
    int result = -1;  // -1: no result
  };
  std::vector<tNote> last;  // newest last
};

class tLinkageStatusPort {
 public:
  virtual ~tLinkageStatusPort() = default;
  // Any thread: nullopt when the server does not run (ListenPort 0 or not
  // started yet).
  virtual std::optional<tLinkageState> state() const = 0;
};

}  // namespace dozivo::ports
