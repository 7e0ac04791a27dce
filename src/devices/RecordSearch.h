// The console's recording search of one camera ("录像查询"): the server's
// own search in the full record form, answered into the results slot that
// the replay server's "/record/" addresses play from (shared with the
// linkage server: the last search of either is the one played).
//
// Threads: search() runs on the console's worker and waits there, bounded.
// Ownership: the app owns this; the device manager and self outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/VDDefs.h"
#include "core/wire/NvsRecords.h"
#include "core/wire/ReplayRecords.h"

class tDeviceMan;

struct tRecordQuery {
  std::string vdid;           // the camera: compact device GUID + 6-digit channel
  double begin = 0, end = 0;  // date-time values
  uint8_t type = 255;         // recording type asked of the device (255: all)
};

struct tRecordFile {
  size_t index = 0;
  std::string name;        // the device's file name (UTF-8)
  std::string begin, end;  // "yyyy-mm-dd hh:MM:ss"
  uint64_t sizeMiB = 0;
  std::string url;           // the replay address
  tVDPlayFileinfo record{};  // as found (the browser's replay plays it)
};

// error empty: files holds what was found (possibly nothing).
struct tRecordReply {
  std::string error;
  std::vector<tRecordFile> files;
};

class tRecordSearch {
 public:
  // host and self's RTSP port (read at each search: filled at start) make
  // the replay addresses; at most maxFiles files are listed.
  tRecordSearch(tDeviceMan& man, std::string host, const tNvsInfo& self, std::chrono::milliseconds limit,
                size_t maxFiles);
  // Sends the search and waits at most the limit for this camera's answer.
  tRecordReply search(const tRecordQuery& q);

 private:
  tDeviceMan& fman;
  std::string fhost;
  const tNvsInfo& fself;
  std::chrono::milliseconds flimit;
  size_t fmaxFiles;
};
