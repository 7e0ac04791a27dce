// The SIP cascade's block of Dozivo.ini.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Config.h"

// SIP cascade to superior platforms.
struct tSipConfig {
  static constexpr const char* kTitle = "SIP cascade";
  std::vector<std::string> SipserverIP;  // '|'-separated; not empty: RTP sends are counted for RTCP
  std::string Clientsipid;               // SIP id this server registers under
  // Beat of the platforms' keep-alive (seconds): the first one beat + 1 s
  // after the start, then every beat.
  int SipKeepAliveSeconds = 20;
  // A registration lapses when no 200 came for longer than this (seconds).
  int SipLiveTimeout = 60;
  // Media sessions: local RTP port = base + 2 x slot + 200 x platform
  // index (RTCP the next one); a session whose platform sent no RTCP for
  // this many seconds is released. SipMediaAnyAddress is read for old
  // files only: every INVITE's address is accepted, and RTP and RTCP go to
  // the platform's signalling address whatever it names.
  int SipMediaPortBase = 20000;
  int SipRtcpSilenceSeconds = 45;
  bool SipMediaAnyAddress = false;
  // Media sessions one platform may run at once (more: "486"); fewer when
  // the port layout has no room for them (logged at start).
  int SipMaxSessions = 100;

  template <class V>
  void keys(V& v) {
    v.list("SipserverIP", SipserverIP);
    v.text("Clientsipid", Clientsipid);
    v.integer("SipKeepAliveSeconds", SipKeepAliveSeconds, 1, 3600, tBadValue::Clamp);
    v.integer("SipLiveTimeout", SipLiveTimeout, 1, 86400, tBadValue::Clamp);
    v.integer("SipMediaPortBase", SipMediaPortBase, 1024, 65535 - 200, tBadValue::Exit);
    v.integer("SipRtcpSilenceSeconds", SipRtcpSilenceSeconds, 1, 3600, tBadValue::Clamp);
    v.flag("SipMediaAnyAddress", SipMediaAnyAddress);
    v.integer("SipMaxSessions", SipMaxSessions, 1, 1000, tBadValue::Clamp);
  }
};
