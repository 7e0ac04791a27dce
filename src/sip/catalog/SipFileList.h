// Pure pieces of the platform's recording search (FileList): the search
// window read from the request, and the answer document built from the
// search result the device returned. The request handling owns the
// waiting and the sending.
//
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "devices/ReplayResults.h"

namespace catalog {

// A BeginTime / EndTime of a FileList request, read by position as
// yyyymmdd?hhmmss (the 9th character and anything after the 15th are
// ignored) into a date-time value. Nothing when a field is not decimal or
// the calendar values are out of range.
std::optional<double> fileListTime(std::string_view text);

// yyyymmdd + "T" + hhmmss + "Z" of a date-time value (calendar fields as
// they are, no time zone involved).
std::string fileListTimeText(double dt);

// The name a platform later plays (VODByRTSP, then "/RecordSIP/"): the
// compact GUID, the channel as two digits and the record's index in the
// set; a found-file record adds a backslash and its own file name.
std::string fileListName(const tReplayFileSet& set, size_t i);

// The most items one answer lists, and the largest body: the answer is one
// UDP datagram.
inline constexpr size_t kMaxFileListItems = 500;
inline constexpr size_t kMaxFileListBody = 60000;

// The FileList answer ("<?xml ... encoding=\"UTF-8\"?>" + the readable
// document): the first records of the set in order, as many as fit the
// limits above (RealFileNum and ToIndex say how many). An empty set gives
// an empty list. Nothing for found-file records whose first GUID is all
// zeros.
std::optional<std::string> fileListBody(const tReplayFileSet& set);

}  // namespace catalog
