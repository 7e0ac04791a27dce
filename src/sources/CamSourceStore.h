// Table VDCamSource: the standard cameras (RTSP, ONVIF) that feed the device
// tree. One row per camera; its GUID is the device's (random at add, never
// changed), the main stream is channel 0 of that device.
//
// Texts are UTF-8 here and GBK in the file, like every other table. The
// password is kept as VDDev keeps the NVS logins' (the camera's login
// needs it); it never leaves through a listing, a log line or a page.
//
// Threads: any thread; the connection serialises (its lock). Throws
// tDbError like the other stores: callers wrap in dbTry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/DbConn.h"
#include "core/VDDefs.h"

namespace dozivo::sources {

struct tCamSourceRow {
  int64_t id = 0;  // row id (0: not stored yet)
  tGUID guid;      // the device's GUID
  std::string name, url, subUrl, user, pass;
  int transport = 0;  // 0 tcp, 1 udp, 2 auto
  bool always = false;
  std::string onvif;     // device service address, "" when added by URL
  std::string profiles;  // ONVIF profile tokens "main[,sub]", "" when none
};

// "tcp"/"udp"/"auto" and back; nullopt for anything else.
std::optional<int> transportOf(const std::string& text);
const char* transportText(int transport);

// What is wrong with a row an operator entered ("" = nothing): a name,
// rtsp:// addresses without credentials in them, a known transport, an
// http(s) ONVIF address, bounded lengths.
std::string camRowProblem(const tCamSourceRow& r);

class tCamSourceStore {
 public:
  explicit tCamSourceStore(tDbConn& db) : fdb(db) {}

  std::vector<tCamSourceRow> list();
  std::optional<tCamSourceRow> get(const tGUID& g);
  // Stores a new row (r.id is set).
  void add(tCamSourceRow& r);
  // Replaces every field of the row with r.guid; false when there is none.
  bool update(const tCamSourceRow& r);
  // False when there is no such row.
  bool remove(const tGUID& g);

 private:
  tDbConn& fdb;
};

}  // namespace dozivo::sources
