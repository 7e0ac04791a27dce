// The console's view of the linkage control server: its state and settings
// as the application reads them, and their JSON for the page (linkage.js).
#pragma once

#include <string>

#include "ports/LinkageStatusPort.h"

namespace dozivo::web {

using tWebLinkage = ports::tLinkageState;

std::string linkageJson(const tWebLinkage& l);

}  // namespace dozivo::web
