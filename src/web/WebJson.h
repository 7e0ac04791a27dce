// A small JSON reader for what API callers send and for the API document:
// whole text in, one value out, or nothing when the text is not JSON.
// Bounded: nesting depth (kMaxDepth), the text's own length; numbers are
// kept as their text so nothing is lost in conversion.
//
// Threads: pure, any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dozivo::web {

struct tJson {
  enum tKind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  std::string text;  // String: the decoded UTF-8; Number: as written
  std::vector<tJson> items;
  std::map<std::string, tJson> members;  // a repeated name keeps its last value

  const tJson* member(const std::string& name) const {
    auto it = members.find(name);
    return it == members.end() ? nullptr : &it->second;
  }
};

inline constexpr int kMaxJsonDepth = 32;

// The value of the whole text (surrounding white space allowed); nullopt
// when it is not one JSON value or nests deeper than kMaxJsonDepth.
std::optional<tJson> parseJson(std::string_view text);

// A flat JSON object as a url-encoded form (the console's request body):
// strings as they are, numbers as written, true/false as 1/0, null as "".
// nullopt when the text is not an object or a member is an array or object.
std::optional<std::string> jsonObjectToForm(std::string_view text);

}  // namespace dozivo::web
