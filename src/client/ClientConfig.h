// The client service's block of Dozivo.ini.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Config.h"

// Client service (viewing clients on the settings row's port).
struct tClientConfig {
  static constexpr const char* kTitle = "client service";
  // Commands need a login (0 only for legacy clients that never log in).
  bool RequireLogin = true;
  // The phone login checks no credentials: off unless asked for.
  bool PhoneLogin = false;
  // Local address of the listener (and its RTSP port); "" = every address.
  std::string ClientBindIP;
  // What a peer may cost (0 = no limit): seconds to log in (until then its
  // frames are capped), connections at once, and at once per peer address.
  int LoginTimeout = 60;
  int ClientMaxConnections = 10000;
  int ClientMaxPerAddress = 200;
  // An empty password logs in from loopback addresses only, unless set.
  bool AllowEmptyPasswordRemote = false;
  // Every connection logs in: no extra video connection of a station.
  bool VideoNeedsLogin = false;

  template <class V>
  void keys(V& v) {
    v.flag("RequireLogin", RequireLogin);
    v.flag("PhoneLogin", PhoneLogin);
    v.address("ClientBindIP", ClientBindIP);
    v.integer("LoginTimeout", LoginTimeout, 0, 3600, tBadValue::Clamp);
    v.integer("ClientMaxConnections", ClientMaxConnections, 0, 1000000, tBadValue::Clamp);
    v.integer("ClientMaxPerAddress", ClientMaxPerAddress, 0, 1000000, tBadValue::Clamp);
    v.flag("AllowEmptyPasswordRemote", AllowEmptyPasswordRemote);
    v.flag("VideoNeedsLogin", VideoNeedsLogin);
  }
};
