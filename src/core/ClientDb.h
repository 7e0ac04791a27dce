// Configuration database DozivoDb.dat. One tClientDb owns the connection
// (core/DbConn.h: file, schema and upgrade, statements, transactions, the
// lock) for the whole run and offers the stores of core. The stores of the
// other modules take the connection by reference where their module uses
// them (devices/NodeStore.h, devices/CellStore.h, sip/SipStore.h,
// tvwall/WallStore.h): core cannot name them.
#pragma once

#include <string>
#include <string_view>

#include "core/DbConn.h"
#include "core/MapStore.h"
#include "core/SysStore.h"
#include "core/UserStore.h"

class tClientDb {
 public:
  static constexpr const char* kFileName = "DozivoDb.dat";

  // Opens (or creates with mode 0600) `file` and brings the schema up to date.
  // localIpGbk: the announced address; a new file names the server
  // "分中心服务器" + this address. Throws tDbError.
  tClientDb(const std::string& file, std::string_view localIpGbk)
      : fconn(file, localIpGbk), fusers(fconn), fsys(fconn), fmaps(fconn) {}
  tClientDb(const tClientDb&) = delete;
  tClientDb& operator=(const tClientDb&) = delete;

  tDbConn& conn() { return fconn; }
  tUserStore& users() { return fusers; }
  tSysStore& sys() { return fsys; }
  tMapStore& maps() { return fmaps; }

  const std::string& fileName() const { return fconn.fileName(); }

 private:
  tDbConn fconn;
  tUserStore fusers;
  tSysStore fsys;
  tMapStore fmaps;
};
