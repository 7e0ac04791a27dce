// Text helpers of the RTSP handlers: case folding, header lookup, numbers,
// the channel identifier of a request URL and log-safe client texts.
// All functions are pure and thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ASCII lower case; other bytes (GBK lead/trail bytes) unchanged.
std::string rtspLower(std::string_view s);
// Case-insensitive search for an ASCII needle; npos when absent.
size_t rtspFindNoCase(std::string_view hay, std::string_view needle, size_t from = 0);

// The request line: text before the first CR or LF.
std::string_view rtspFirstLine(std::string_view req);

// Value of header `name` (given in lower case, without the colon) in the
// head of a request: the first line after the request line whose name
// matches case-insensitively, with blanks trimmed on both sides. Only
// complete lines (ended by LF) count, so a half-received head never yields
// a cut value.
std::optional<std::string_view> rtspHeader(std::string_view req, std::string_view name);

// Whole-text unsigned decimal of 1..maxDigits digits (no sign, no blanks).
std::optional<uint32_t> rtspParseUnsigned(std::string_view s, size_t maxDigits = 9);

// CSeq of a request: the CSeq header as an unsigned decimal; none when the
// header is absent or not a number.
std::optional<uint32_t> rtspCSeq(std::string_view req);

// Session number of a Session header value: the leading decimal digits
// (after blanks); "0" when there are none. Returned as the digit text with
// leading zeros removed, at most 20 digits, so echoing never overflows.
std::string rtspSessionNumber(std::string_view value);

// Channel identifier of a request: the first path segment after the host of
// the request URL, without a trailing '/', '?query' or further segments
// (";trackID=..", "/stream=.."), lower-cased. Empty when the request line has
// no URL or no path segment. At most 64 characters, else empty.
std::string rtspChannelId(std::string_view req);

// Client text for a log line: control characters removed, at most cap bytes
// kept ("..." marks a cut).
std::string rtspLogText(std::string_view s, size_t cap = 200);

// Base64 (RFC 4648, with padding) of bytes, as SDP parameter sets carry them.
std::string rtspBase64(const std::vector<uint8_t>& b);
