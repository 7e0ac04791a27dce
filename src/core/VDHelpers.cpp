#include "core/VDHelpers.h"
#include <cstdio>

std::string selfGUIDToString(const tGUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.8X%.4X%.4X%.2X%.2X%.2X%.2X%.2X%.2X%.2X%.2X", g.D1, g.D2, g.D3, g.D4[0],
                g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return buf;
}

void selfStringToGUID(std::string_view, tGUID&) {}
#include <thread>
std::string getMsg(int code) { return "msg" + std::to_string(code); }
std::string gethostip() { return "127.0.0.1"; }
int GetNoOfProcessors() { return static_cast<int>(std::thread::hardware_concurrency()); }
#include <ctime>
double nowDateTime() { return 25569.0 + static_cast<double>(std::time(nullptr)) / 86400.0; }
