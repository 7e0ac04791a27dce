#include "sip/SipCascade.h"

#include <arpa/inet.h>

#include "core/AppBase.h"
#include "core/LogText.h"

namespace dozivo::sip {

void tSipCascade::Sipclientstart(const std::vector<tSipPlatform>& rows) {
  int idx = 0;
  for (const tSipPlatform& r : rows) {
    in_addr a{};
    if (::inet_pton(AF_INET, r.ip.c_str(), &a) != 1 || r.port == 0 || r.localport == 0) {
      AddLogText("SIP platform \"" + r.name + "\": address " + logEscape(r.ip, 32) + ":" + std::to_string(r.port) +
                     " or local port " + std::to_string(r.localport) + " not usable, skipped",
                 true);
      continue;
    }
    auto link = makeUdpLink(r.localport, r.ip, r.port, "SIP platform \"" + r.name + "\"");
    auto c = std::make_shared<tRIZurClient>(r, idx++, fenv, std::move(link));
    // Started before the worker's beat can reach it.
    c->start();
    std::lock_guard lk(fmu);
    fclients.push_back(std::move(c));
  }
}

void tSipCascade::SipAlive() {
  std::vector<std::shared_ptr<tRIZurClient>> snap;
  {
    std::lock_guard lk(fmu);
    snap = fclients;
  }
  for (auto& c : snap) c->keeplive();
}

void tSipCascade::Destroy() {
  std::vector<std::shared_ptr<tRIZurClient>> snap;
  {
    std::lock_guard lk(fmu);
    snap.swap(fclients);
  }
  for (auto& c : snap) c->Destroy();
}

std::vector<tSipPlatformState> tSipCascade::states() const {
  std::lock_guard lk(fmu);
  std::vector<tSipPlatformState> out;
  for (const auto& c : fclients) out.push_back(c->state());
  return out;
}

size_t tSipCascade::count() const {
  std::lock_guard lk(fmu);
  return fclients.size();
}

}  // namespace dozivo::sip
