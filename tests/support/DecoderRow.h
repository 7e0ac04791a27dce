// The decoder row the TV-wall tests share: one Hik-type decoder at
// 127.0.0.1:8000 (served by our recording test library) on wall 1.
#pragma once

#include "core/ClientDb.h"
#include "core/DbRows.h"
#include "core/VDHelpers.h"
#include "core/wire/TvWallRecords.h"
#include "devices/NodeStore.h"

namespace dztest {

inline void addTestDecoderRow(tClientDb& db) {
  tNatLogin r{};
  setFieldText(r.sip, "127.0.0.1");
  setFieldText(r.suser, "admin");
  setFieldText(r.spass, "decpw");
  setFieldText(r.DevName, "decoder");
  r.port = 8000;
  r.devtype = 100 + ntdhik;
  r.ftvwallID = 1, r.fsubwnd = 2, r.fwndID = 3;
  selfStringToGUID("44454300000040008000000000000001", r.guid);
  tNodeStore(db.conn()).addDev(r);
}

}  // namespace dztest
