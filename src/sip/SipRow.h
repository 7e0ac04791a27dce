// The checks of a superior platform's entry (a RIZurUp row) made by hand:
// the console's "添加" and dozivo-addsip use the same rules. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/DbRows.h"

namespace dozivo::sip {

// Texts in UTF-8 as typed; ports as typed (0 = empty).
struct tSipEntry {
  std::string name, ip, sipId, user, pass;
  uint32_t port = 5060, localport = 5060;
};

// A stored HA1 instead of a password: "{" + 32 hex digits + "}".
bool isStoredHa1(std::string_view pass);

// "" when the entry may be stored, else the operator-facing reason. An
// empty field gives "信息填充不完整，请重新输入！". The password is at most
// 20 bytes, or a stored HA1.
std::string sipEntryProblem(const tSipEntry& e);

// The RIZurUp row of a checked entry (the name in GBK; index not set; a
// stored HA1 in lower case, as digests are written).
tSipInfo sipRowOf(const tSipEntry& e);

inline constexpr const char* kIncomplete = "信息填充不完整，请重新输入！";

}  // namespace dozivo::sip
