// Levels of a log line. Every line of DozivoLog.txt carries one right after
// its time stamp, so an operator can grep for what needs action; LogLevel in
// Dozivo.ini says down to which level lines are written at all.
//   error  a failure the operator must act on (a port taken, a library missing)
//   warn   a refusal, a lost connection, a fallback, counted peer faults
//   info   starts, stops, logins, state changes
//   debug  tracing of the internals
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class tLogLevel : uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// The fixed-width tag of the file ("ERROR", "WARN ", "INFO ", "DEBUG").
std::string_view logLevelTag(tLogLevel l);
// The lower-case name of Dozivo.ini and of the console ("error" ...).
std::string_view logLevelName(tLogLevel l);
// "error" | "warn" | "info" | "debug", any case; nullopt for anything else.
std::optional<tLogLevel> parseLogLevel(std::string_view s);

// A line for the console's log box (the WM_APPMSG payload): its text with
// one time stamp, and its level so that the page can filter.
struct tLogLine {
  tLogLevel level = tLogLevel::Info;
  std::string text;
};
