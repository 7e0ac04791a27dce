// The console's recording search of one camera: the form (time range and
// recording type), the answer the page lists (with each file's replay
// address, the "/record/" form the replay server plays), and its route.
// The search itself reaches the process through tWebEnv::searchRecords.
//
// Route: recordRoutes(), /api/records/search, the playback right (block 1, right 11); page records.js on the camera
// tree's rows, which carry each channel's VDID. It runs on the worker through tWebEnv::records
// (devices/RecordSearch.cpp): a full-form search with the linkage tag, waited for at most 5 s in tReplayResults'
// linkage slot (the set must name the camera), at most two at once.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "devices/RecordSearch.h"
#include "web/WebSettings.h"

namespace dozivo::web {

// The query, one file found and the answer (error empty: files holds what
// was found, possibly nothing).
using tWebRecordQuery = ::tRecordQuery;
using tWebRecord = ::tRecordFile;
using tWebRecordReply = ::tRecordReply;

// A search spans at most this long; the page lists at most this many files;
// at most this many searches wait or run at once (each may take the whole
// time-out on the web worker).
inline constexpr double kMaxRecordSearchDays = 31;
inline constexpr size_t kMaxWebRecords = 500;
inline constexpr int kMaxRecordSearches = 2;

// vdid, from and to ("yyyy-mm-ddThh:MM" or with ":ss"), type (255, 2, 4 or
// 16) into q. "" when it may be searched, else the page's message.
std::string parseRecordForm(const std::map<std::string, std::string>& form, tWebRecordQuery& q);

// {files:[{index,name,begin,end,size,url,play}]} or {error:"records",text};
// play (the file's name for /replay/) only with a replaySet.
std::string recordsJson(const tWebRecordReply& r, const std::string& replaySet = {});

// The session data key of the found sets (a std::shared_ptr<tReplaySets>).
inline constexpr const char* kReplaySetsKey = "replay.sets";

// POST /api/records/search: the camera's playback right (block 1, right 11).
std::span<const tWebRoute> recordRoutes();

}  // namespace dozivo::web
