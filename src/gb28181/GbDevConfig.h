// The block of Dozivo.ini for the national-standard devices that register
// with this server (the server's side of GB/T 28181).
#pragma once

#include <string>

#include "core/Config.h"

struct tGbDevConfig {
  static constexpr const char* kTitle = "GB/T 28181 devices";
  // Our SIP id (20 digits) and domain (10 digits, the digest realm).
  std::string GbServerId = "34020000002000000001";
  std::string GbServerDomain = "3402000000";
  // UDP and TCP listen port for the devices; 0: the device role is off.
  int GbServerPort = 5060;
  std::string GbServerBindAddress = "0.0.0.0";
  // The domain's password, for devices without one of their own. Empty:
  // such devices are refused (each refusal logged).
  std::string GbDevicePassword;
  // 1: a device that registers for the first time joins the tree at once;
  // 0: it waits as "pending" for an operator.
  bool GbDeviceAutoAccept = false;
  // A device is off-line after this many keep-alive periods without one.
  int GbDeviceKeepaliveMisses = 3;
  int GbDeviceKeepaliveSeconds = 60;
  // Longest registration granted (seconds); a device asking more gets this.
  int GbDeviceRegisterMaxExpires = 3600;
  // Ports receiving the devices' media (RTP), GbRecvPorts of them from the base.
  int GbRecvPortBase = 30000;
  int GbRecvPorts = 512;
  // A device's channel nobody watches any more is kept this long (seconds).
  int GbDeviceLingerSeconds = 10;

  template <class V>
  void keys(V& v) {
    v.text("GbServerId", GbServerId);
    v.text("GbServerDomain", GbServerDomain);
    v.integer("GbServerPort", GbServerPort, 0, 65535, tBadValue::Exit);
    v.text("GbServerBindAddress", GbServerBindAddress);
    v.secret("GbDevicePassword", GbDevicePassword);
    v.flag("GbDeviceAutoAccept", GbDeviceAutoAccept);
    v.integer("GbDeviceKeepaliveMisses", GbDeviceKeepaliveMisses, 1, 100, tBadValue::Clamp);
    v.integer("GbDeviceKeepaliveSeconds", GbDeviceKeepaliveSeconds, 1, 3600, tBadValue::Clamp);
    v.integer("GbDeviceRegisterMaxExpires", GbDeviceRegisterMaxExpires, 60, 86400, tBadValue::Clamp);
    v.integer("GbRecvPortBase", GbRecvPortBase, 1024, 65535, tBadValue::Exit);
    v.integer("GbRecvPorts", GbRecvPorts, 2, 8192, tBadValue::Exit);
    v.integer("GbDeviceLingerSeconds", GbDeviceLingerSeconds, 0, 3600, tBadValue::Clamp);
  }
};
