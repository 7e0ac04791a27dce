// GBK (code page 936) <-> UTF-8 at the edges: wire records and the database
// hold GBK bytes, everything inside the process is UTF-8.
// Thread-safe: each thread keeps its own converters.
#pragma once
#include <string>
#include <string_view>

// Undecodable GBK bytes become U+FFFD; never fails.
std::string gbkToUtf8(std::string_view gbk);
// Characters GBK cannot hold, and invalid UTF-8 bytes, become '?'; never fails.
std::string utf8ToGbk(std::string_view utf8);
// Longest prefix of at most maxBytes that does not split a two-byte GBK
// character (lead 0x81-0xFE followed by trail 0x40-0xFE except 0x7F).
std::string_view gbkTruncate(std::string_view gbk, size_t maxBytes);
