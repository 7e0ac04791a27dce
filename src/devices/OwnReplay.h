// The framed protocol's side of recordings that a node serves itself (a
// national-standard device's channels): a recording search addressed to
// such a node is answered with records built from what it found, and a
// replay start (DVM_Playpoint) with its file record, as a downstream NVS
// would answer them, so the replay manager, the console's search, the RTSP
// replay server and the framed clients need nothing of their own.
//
// Pure functions; the node hands the bytes to tReplayMan (DVMUserPlayQry,
// DVMPlaypoint) from its own thread, never from inside the command call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/wire/Command.h"
#include "core/wire/ReplayRecords.h"

// One recording of a channel as the node found it.
struct tOwnRecording {
  double begin = 0, end = 0;  // date-time values
  std::string name;           // shown to operators (UTF-8; cut to the record's room)
  uint64_t bytes = 0;
};

// The whole answer message (command record, count, records) to the search
// `query` (DVM_PlayQry as the server sent it: fdevtype 0 asks for full
// records, 1 for found-file records), for channel query.fport of device
// query.fguid. At most kMaxOwnRecordings records.
inline constexpr size_t kMaxOwnRecordings = 1000;
std::vector<uint8_t> ownSearchAnswer(const tRemoteCtrl& query, const std::vector<tOwnRecording>& found);

// The reply message to a replay start `cmd` (DVM_Playpoint) of `file`.
std::vector<uint8_t> ownPlaypointReply(const tRemoteCtrl& cmd, const tVDPlayFileinfo& file);
