// GBK (code page 936) <-> UTF-8 at the edges: wire records and the database
// hold GBK bytes, everything inside the process is UTF-8.
#pragma once
#include <string>
#include <string_view>

std::string gbkToUtf8(std::string_view gbk);
std::string utf8ToGbk(std::string_view utf8);
