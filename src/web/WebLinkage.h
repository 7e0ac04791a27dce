// The console's view of the linkage control server: its state and settings
// as the application reads them, and their JSON for the page (linkage.js).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ports/LinkageStatusPort.h"
#include "web/WebRouter.h"

namespace dozivo::web {

using tWebLinkage = ports::tLinkageState;

std::string linkageJson(const tWebLinkage& l);

// GET /api/linkage: the state, read-only (a login, no right beyond it).
std::span<const tWebRoute> linkageRoutes();

}  // namespace dozivo::web
