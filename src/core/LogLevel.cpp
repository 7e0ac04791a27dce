/*
 * Maps each tLogLevel to its file tag and its config name, using the enum's number as the index
 * into two parallel tables. parseLogLevel lower-cases its input and searches the name table.
 */
#include "core/LogLevel.h"

#include <array>
#include <cctype>

namespace {
constexpr std::array<std::string_view, 4> kTags = {"ERROR", "WARN ", "INFO ", "DEBUG"};
constexpr std::array<std::string_view, 4> kNames = {"error", "warn", "info", "debug"};
}  // namespace

std::string_view logLevelTag(tLogLevel l) {
  // at() throws std::out_of_range for a value outside 0-3 instead of reading past the table.
  return kTags.at(size_t(l));
}

std::string_view logLevelName(tLogLevel l) {
  return kNames.at(size_t(l));
}

std::optional<tLogLevel> parseLogLevel(std::string_view s) {
  std::string low;
  for (char c : s) low += char(std::tolower(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < kNames.size(); ++i)
    if (low == kNames.at(i)) return tLogLevel(i);
  return std::nullopt;
}
