/*
 * Implements the shared helpers: GUID and VDID texts built on one hex reader, a whole-text integer
 * parser, date-time values with the civil-date arithmetic done in 64-bit integers, and host, MD5
 * and code-text lookups. The only state shared between calls is the atomic last value behind
 * uniqueTickCount.
 */
#include "core/VDHelpers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/wire/LogRecords.h"

// ---------------------------------------------------------------------------
// GUID texts
// ---------------------------------------------------------------------------

std::string selfGUIDToString(const tGUID& g) {
  // The 32 digits plus the NUL fit in 40 bytes; %.8X and %.4X zero-pad, so D1 = 0x1A prints as
  // 0000001A.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.8X%.4X%.4X%.2X%.2X%.2X%.2X%.2X%.2X%.2X%.2X", g.D1, g.D2, g.D3, g.D4[0], g.D4[1],
                g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return buf;
}

namespace {

// Hex digit value; -1 for anything else.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Value of up to 16 hex characters, most significant first.
// Non-hex characters count as 0; *allHex reports whether all were digits.
uint64_t readHex(std::string_view s, bool* allHex) {
  // Each character shifts in four bits, so past 16 characters the first ones fall out of the
  // 64-bit value.
  uint64_t v = 0;
  for (char c : s) {
    int h = hexValue(c);
    if (h < 0) {
      if (allHex) *allHex = false;
      h = 0;
    }
    v = (v << 4) | static_cast<uint64_t>(h);
  }
  return v;
}

void guidFromHex32(std::string_view t, tGUID& g, bool* allHex) {
  // Callers pass exactly 32 characters: 8 for D1, 4 each for D2 and D3, then 2 for each D4 byte.
  g.D1 = static_cast<uint32_t>(readHex(t.substr(0, 8), allHex));
  g.D2 = static_cast<uint16_t>(readHex(t.substr(8, 4), allHex));
  g.D3 = static_cast<uint16_t>(readHex(t.substr(12, 4), allHex));
  for (size_t i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(readHex(t.substr(16 + 2 * i, 2), allHex));
}

}  // namespace

void selfStringToGUID(std::string_view text, tGUID& g) {
  if (text.size() != cnGuidTextLen) return;
  guidFromHex32(text, g, nullptr);
}

std::string guidToBraced(const tGUID& g) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "{%.8X-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X}", g.D1, g.D2, g.D3, g.D4[0],
                g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return buf;
}

bool bracedToGuid(std::string_view t, tGUID& g) {
  // Length 38, both braces and the dashes at offsets 9, 14, 19 and 24 are checked before any digit
  // is read.
  if (t.size() != cnBracedGuidLen || t.front() != '{' || t.back() != '}' || t[9] != '-' || t[14] != '-' ||
      t[19] != '-' || t[24] != '-')
    return false;
  std::string hex;
  hex.reserve(32);
  // The five groups of 8, 4, 4, 4 and 12 digits join into the compact 32-digit form, so the fourth
  // group becomes D4[0] and D4[1].
  hex.append(t.substr(1, 8)).append(t.substr(10, 4)).append(t.substr(15, 4));
  hex.append(t.substr(20, 4)).append(t.substr(25, 12));
  bool allHex = true;
  // Decoding into a copy keeps g unchanged when a non-hex character turns up.
  tGUID tmp;
  guidFromHex32(hex, tmp, &allHex);
  if (!allHex) return false;
  g = tmp;
  return true;
}

// ---------------------------------------------------------------------------
// VDID
// ---------------------------------------------------------------------------

std::string makeVDID(const tGUID& guid, int32_t channel) {
  char buf[24];
  // Channel 5 gives "000005".
  std::snprintf(buf, sizeof buf, "%.6d", channel);
  return selfGUIDToString(guid) + buf;
}

bool parseVDID(std::string_view text, tGUID& guid, int32_t& channel) {
  if (text.size() < cnVDIDLen) return false;
  // The channel is the last six characters, so in a text longer than 38 the characters between the
  // GUID and the channel are not read.
  std::string_view ch = text.substr(text.size() - 6);
  int32_t n = 0;
  for (char c : ch) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  selfStringToGUID(text.substr(0, cnGuidTextLen), guid);
  channel = n;
  return true;
}

// ---------------------------------------------------------------------------
// Text to integer
// ---------------------------------------------------------------------------

int32_t selfstrtoint(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  bool hex = false;
  if (i < s.size() && s[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // A bare sign or prefix with no digits after it, such as "-" or "0x", gives 0.
  if (i >= s.size()) return 0;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    int d = hex ? hexValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    if (d < 0) return 0;
    v = v * (hex ? 16 : 10) + d;
    // Hex may use all 32 bits (wraps to negative); decimal must fit int32.
    if (v > (hex ? int64_t{0xFFFFFFFF} : int64_t{0x80000000})) return 0;
  }
  if (hex) {
    auto u = static_cast<int32_t>(static_cast<uint32_t>(v));
    // Hex keeps the 32-bit pattern: "$FFFFFFFF" is -1, and a minus sign negates modulo 2^32, so
    // "-$1" is -1 as well.
    return neg ? static_cast<int32_t>(0u - static_cast<uint32_t>(u)) : u;
  }
  // Decimal was allowed up to 2147483648 so that "-2147483648" gives INT32_MIN; the same digits
  // without a minus give 0 below.
  if (neg) return static_cast<int32_t>(-v);
  if (v > INT32_MAX) return 0;
  return static_cast<int32_t>(v);
}

// ---------------------------------------------------------------------------
// Date-time values
// ---------------------------------------------------------------------------

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kUnixEpochDays = 25569;  // 1970-01-01 minus 1899-12-30

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counting the year from March puts the leap day at its end; for 1970-01-01, y becomes 1969, doy
  // 306 and the result 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int& y, int& m, int& d) {
  // Inverse of daysFromCivil: day 0 is shifted to 0000-03-01, so each 400-year era holds 146097
  // days.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Values beyond about year 9999 or not finite map to day 0.
int64_t toMs(double dt) {
  if (!std::isfinite(dt) || std::fabs(dt) > 3.0e6) return 0;
  return std::llround(dt * static_cast<double>(kMsPerDay));
}

}  // namespace

double encodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  // 25569 moves the Unix day count to days since 1899-12-30, so 1970-01-01 12:00 gives 25569 + 0.5
  // = 25569.5.
  int64_t days = daysFromCivil(year, month, day) + kUnixEpochDays;
  int64_t ms = ((hour * 60LL + minute) * 60LL + second) * 1000LL + millisecond;
  return static_cast<double>(days) + static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

tDateTimeParts decodeDateTime(double dt) {
  int64_t total = toMs(dt);
  int64_t days = total / kMsPerDay;
  int64_t ms = total % kMsPerDay;
  // Division truncates toward zero, so a negative remainder borrows a day: -0.25 gives day -1 with
  // 64800000 ms, that is 1899-12-29 18:00.
  if (ms < 0) {
    ms += kMsPerDay;
    --days;
  }
  tDateTimeParts p;
  civilFromDays(days - kUnixEpochDays, p.year, p.month, p.day);
  p.millisecond = static_cast<int>(ms % 1000);
  int64_t secs = ms / 1000;
  p.second = static_cast<int>(secs % 60);
  p.minute = static_cast<int>(secs / 60 % 60);
  p.hour = static_cast<int>(secs / 3600);
  return p;
}

double dateTimeFromTimePoint(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  // Seconds are floored, not truncated, so times before 1970 keep a millisecond remainder in
  // 0..999.
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Local time is applied here; a failed conversion returns 0, which is 1899-12-30 00:00.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return encodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<int>(rem));
}

std::chrono::system_clock::time_point dateTimeToTimePoint(double dt) {
  tDateTimeParts p = decodeDateTime(dt);
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  // -1 lets mktime work out whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  std::time_t t = mktime(&tm);
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(p.millisecond);
}

double dateTimeFromTime(std::time_t t) {
  return dateTimeFromTimePoint(std::chrono::system_clock::from_time_t(t));
}

std::time_t dateTimeToTime(double dt) {
  return std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(dateTimeToTimePoint(dt)));
}

double nowDateTime() {
  return dateTimeFromTimePoint(std::chrono::system_clock::now());
}

// ---------------------------------------------------------------------------
// Host facts, MD5, code texts
// ---------------------------------------------------------------------------

std::string gethostip() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string ip;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0 || (a->ifa_flags & IFF_UP) == 0) continue;
    char buf[INET_ADDRSTRLEN] = {};
    in_addr addr{};
    // The address is copied out of the sockaddr_in instead of being read through the cast pointer.
    std::memcpy(&addr, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, sizeof addr);
    // Any 127.x.x.x address is skipped as well, even on an interface without the loopback flag.
    if ((ntohl(addr.s_addr) >> 24) == 127) continue;
    if (inet_ntop(AF_INET, &addr, buf, sizeof buf) != nullptr) {
      ip = buf;
      break;
    }
  }
  freeifaddrs(list);
  return ip;
}

int32_t GetNoOfProcessors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // When sysconf reports no processors, the standard library's count is used, and the result is at
  // least 1.
  if (n < 1) n = static_cast<long>(std::thread::hardware_concurrency());
  return n < 1 ? 1 : static_cast<int32_t>(n);
}

std::string MD5Asstring(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Any EVP failure yields an empty string instead of a partial digest.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr) != 1) return {};
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

std::string getMsg(int code) {
  // Negative or too large codes return empty instead of indexing past the table.
  if (code < 0 || static_cast<size_t>(code) >= SysMsgtypeS.size()) return {};
  return SysMsgtypeS[static_cast<size_t>(code)];
}

std::string logCodeText(int code) {
  if (code < 0 || static_cast<size_t>(code) >= tsyslgcodeinfo.size()) return {};
  return tsyslgcodeinfo[static_cast<size_t>(code)];
}

uint32_t uniqueTickCount() {
  static std::atomic<uint32_t> last{0};
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  // The steady clock's milliseconds are cut to 32 bits, so the tick wraps about every 49.7 days.
  const auto tick = static_cast<uint32_t>(ms.count());
  uint32_t prev = last.load(std::memory_order_relaxed);
  uint32_t next;
  // With tick 1000 and prev 1000, next is 1001; with prev 0xFFFFFFFF and tick 2, the signed
  // difference is 3, so tick is taken. On a lost race, compare_exchange_weak reloads prev and next
  // is computed again.
  do {
    // Ahead of the clock after a burst: go on from the last value (the
    // difference test keeps this right across the 32-bit wrap).
    next = static_cast<int32_t>(tick - prev) > 0 ? tick : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}
