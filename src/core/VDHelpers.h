// Small helpers every module uses: GUID and VDID texts, text to integer,
// date-time values, host facts, MD5 text, code texts. All are thread-safe.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/VDDefs.h"

// Compact GUID text: 32 upper-case hex digits, D1 D2 D3 D4[0..7].
std::string selfGUIDToString(const tGUID& g);
// Inverse of selfGUIDToString. Any length other than 32 leaves g untouched;
// a character that is not a hex digit counts as 0 (no error).
void selfStringToGUID(std::string_view text, tGUID& g);

// Braced database form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper case.
std::string guidToBraced(const tGUID& g);
// Accepts the braced form (either case); false and g untouched otherwise.
bool bracedToGuid(std::string_view text, tGUID& g);

// VDID: compact device GUID text + channel as 6 zero-padded digits.
std::string makeVDID(const tGUID& guid, int32_t channel);
// Reads the first 32 characters as the GUID and the last 6 as the channel.
// False (outputs untouched) when shorter than 38 characters or the channel
// part is not 6 decimal digits.
bool parseVDID(std::string_view text, tGUID& guid, int32_t& channel);

// Signed decimal, or hex with a "$" or "0x" prefix; 0 when the text does not
// parse as a whole (empty, "12a", "abc", out of range). Never fails.
int32_t selfstrtoint(std::string_view text);

// Date-time values: days since 1899-12-30 00:00 local time, the fraction
// being the time of day.
double dateTimeFromTimePoint(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point dateTimeToTimePoint(double dt);
double dateTimeFromTime(std::time_t t);
std::time_t dateTimeToTime(double dt);
double nowDateTime();
// Calendar fields <-> date-time value, no time zone involved.
double encodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int millisecond = 0);
struct tDateTimeParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, millisecond = 0;
};
tDateTimeParts decodeDateTime(double dt);

// First non-loopback IPv4 address of the host's interfaces; empty if none.
std::string gethostip();
int32_t GetNoOfProcessors();
// Millisecond tick count made strictly increasing across the process (any
// thread): each call returns a value above every earlier one, so ids taken
// from it (RTSP sessions, SIP Call-IDs) never repeat within a run, however
// many are taken in one millisecond. Wraps like a 32-bit tick.
uint32_t uniqueTickCount();
// Hex MD5 digest of the bytes, 32 lower-case digits.
std::string MD5Asstring(std::string_view bytes);

// SysMsgtypeS text of an internal message code; empty for unknown codes.
std::string getMsg(int code);
// tsyslgcodeinfo text of a log code; empty for unknown codes.
std::string logCodeText(int code);
