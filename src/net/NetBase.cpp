#include "net/NetBase.h"

#include <mutex>
#include <string>

#include "core/AppBase.h"
#include "net/IOClient.h"

namespace {
class tSteadyNetClock : public tNetClock {
 public:
  int64_t nowNs() const override {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() + 1000000000;
  }
};
std::mutex gHookMu;
std::function<void(std::string_view)> gHook;
}  // namespace

std::shared_ptr<tNetClock> systemNetClock() {
  static auto c = std::make_shared<tSteadyNetClock>();
  return c;
}

void netLog(std::string_view text, tLogLevel level) {
  AddLogText(text, false, level);
  std::lock_guard g(gHookMu);
  if (gHook) gHook(text);
}

void netLogCode(int code, int number) {
  AddLog(code, number);
  std::lock_guard g(gHookMu);
  if (gHook) gHook("code " + std::to_string(code) + " " + std::to_string(number));
}

void setNetLogHook(std::function<void(std::string_view)> hook) {
  std::lock_guard g(gHookMu);
  gHook = std::move(hook);
}
