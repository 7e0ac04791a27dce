// Changing one key of an INI file in place: every other line, comment and
// line ending stays as it was, and the file is replaced whole (a temporary
// beside it, flushed to disk, renamed over it), so a crash leaves either the
// old file or the new one.
#pragma once

#include <string>

// The text with key of section set to value: the line the reader takes (the
// key's first occurrence in the section, names case-insensitive) is
// rewritten; a missing key is added after the section's last line, a
// missing section at the end. Line endings follow the text's first one.
std::string setIniKeyText(const std::string& text, const std::string& section, const std::string& key,
                          const std::string& value);

// The same on a file (missing: created). False with why when it could not
// be written; the old file is then untouched.
bool writeIniKey(const std::string& path, const std::string& section, const std::string& key, const std::string& value,
                 std::string* why = nullptr);
