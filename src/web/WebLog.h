// The console's log download: GET /api/log/file, the log right (block 0,
// right 3), gives DozivoLog.txt of this run as an attachment. The file is
// read on the web worker, at most kMaxLogDownload bytes: a longer file is
// given from the first whole line of its last kMaxLogDownload bytes, after a
// line that says so.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "web/WebRouter.h"

namespace dozivo::web {

inline constexpr size_t kMaxLogDownload = size_t(32) << 20;

// The body of the download: the file's bytes, or its tail within cap bytes
// (see above); nullopt-like empty + false when the file cannot be read.
bool readLogForDownload(const std::string& path, size_t cap, std::string& out);

std::span<const tWebRoute> logRoutes();

}  // namespace dozivo::web
