// A platform link without sockets for the SIP unit tests: it records what
// leaves and rebuilds at once (bindOk decides whether the rebuild binds).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sip/SipLink.h"

class FakeSipLink : public dozivo::sip::tSipLink {
 public:
  bool start(tOnDatagram) override { return true; }
  bool send(std::string_view b) override {
    std::lock_guard lk(mu);
    sent.emplace_back(b);
    return true;
  }
  void rebuildThen(std::function<void(bool)> then) override {
    ++rebuilds;
    then(bindOk);
  }
  void stop() override {}
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<std::string> sent;
  int rebuilds = 0;
  bool bindOk = true;
};
