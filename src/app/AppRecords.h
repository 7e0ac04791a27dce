// The console's recording search of one camera ("录像查询"): the server's
// own search in the full record form, answered into the results slot that
// the replay server's "/record/" addresses play from (shared with the
// linkage server: the last search of either is the one played).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "web/WebRecords.h"

class tDeviceMan;

// Runs on the web worker: sends the search and waits at most `limit` for
// this camera's answer. host and rtspPort make the replay addresses.
dozivo::web::tWebRecordReply searchConsoleRecords(tDeviceMan& man, const dozivo::web::tWebRecordQuery& q,
                                                  const std::string& host, uint16_t rtspPort,
                                                  std::chrono::milliseconds limit);
