// The console's view of the linkage control server: its state and settings
// as the application reads them, and their JSON for the page (linkage.js).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "web/WebRouter.h"

namespace dozivo::web {

struct tWebLinkage {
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

std::string linkageJson(const tWebLinkage& l);

// GET /api/linkage: the state, read-only (a login, no right beyond it).
std::span<const tWebRoute> linkageRoutes();

}  // namespace dozivo::web
