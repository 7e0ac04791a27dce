// Small helpers every module uses: GUID and VDID texts, text to integer,
// date-time values, host facts, MD5 text.
#pragma once
#include <string>
#include <string_view>
#include "core/VDDefs.h"

std::string selfGUIDToString(const tGUID& g);
void selfStringToGUID(std::string_view text, tGUID& g);
std::string getMsg(int code);
std::string gethostip();
int GetNoOfProcessors();
double nowDateTime();
