/*
 * Parses JSON text with a recursive-descent reader that walks one string_view by index, keeping
 * strings decoded to UTF-8 and numbers as their source text. parseJson runs the reader once over
 * the whole text and fails if anything but white space is left after the value. jsonObjectToForm
 * builds on it to flatten a one-level object into a url-encoded form, percent-encoding each name
 * and value.
 */
#include "web/WebJson.h"

#include <cstdint>

namespace dozivo::web {

namespace {

// Cursor over the input: every method moves `at` past what it consumed, and a false or nullopt
// result ends the whole parse, so no method rewinds on failure.
struct tReader {
  std::string_view s;
  size_t at = 0;

  // Skips only the four JSON white-space characters; any other control byte stays and makes the
  // next step fail.
  void space() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
  }
  bool eat(char c) {
    space();
    if (at < s.size() && s[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  // Matches w at the cursor without skipping space first; substr clips at the end of the text, so
  // a short tail simply compares unequal.
  bool word(std::string_view w) {
    if (s.substr(at, w.size()) != w) return false;
    at += w.size();
    return true;
  }
  // Encodes one code point as 1 to 4 UTF-8 bytes; e.g. U+00E9 gives 0xC3 (0xC0|3) then 0xA9
  // (0x80|0x29).
  static void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  // Reads exactly four hex digits of either case into a value up to 0xFFFF; fails if fewer than
  // four remain or any one is not hex.
  std::optional<uint32_t> hex4() {
    if (at + 4 > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s[at++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= uint32_t(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  }
  // Appends the decoded string to out; raw bytes below 0x20, unknown escapes and a missing closing
  // quote all fail.
  bool string(std::string& out) {
    if (at >= s.size() || s[at] != '"') return false;
    ++at;
    while (at < s.size()) {
      const char c = s[at++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= s.size()) return false;
      switch (s[at++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return false;
          if (*cp >= 0xD800 && *cp < 0xDC00) {
            // A surrogate pair names one code point; half of one is no text.
            if (!word("\\u")) return false;
            auto lo = hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return false;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
            return false;
          }
          utf8(out, *cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  // Checks the JSON number grammar and copies the text unchanged; a leading 0 ends the integer
  // part, so "012" stops after "0" and parseJson then fails on the leftover "12".
  bool number(std::string& out) {
    const size_t from = at;
    auto digits = [&] {
      const size_t d = at;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
      return at > d;
    };
    if (at < s.size() && s[at] == '-') ++at;
    if (at < s.size() && s[at] == '0')
      ++at;
    else if (!digits())
      return false;
    if (at < s.size() && s[at] == '.') {
      ++at;
      if (!digits()) return false;
    }
    if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
      ++at;
      if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
      if (!digits()) return false;
    }
    out.assign(s.substr(from, at - from));
    return true;
  }
  // Depth counts enclosing containers from 0 at the top; a value deeper than kMaxJsonDepth fails
  // before anything is read. Literals are tried before numbers, so anything that is not a
  // container, string or literal must parse as a number.
  bool value(tJson& v, int depth) {
    if (depth > kMaxJsonDepth) return false;
    space();
    if (at >= s.size()) return false;
    const char c = s[at];
    if (c == '{') {
      ++at;
      v.kind = tJson::Object;
      if (eat('}')) return true;
      do {
        space();
        std::string name;
        if (!string(name) || !eat(':')) return false;
        tJson m;
        if (!value(m, depth + 1)) return false;
        // Names go into a map, so a repeated name overwrites the earlier value.
        v.members[std::move(name)] = std::move(m);
      } while (eat(','));
      return eat('}');
    }
    if (c == '[') {
      ++at;
      v.kind = tJson::Array;
      if (eat(']')) return true;
      do {
        // The element is added first and parsed in place; on failure the whole result is discarded
        // anyway.
        v.items.emplace_back();
        if (!value(v.items.back(), depth + 1)) return false;
      } while (eat(','));
      return eat(']');
    }
    if (c == '"') {
      v.kind = tJson::String;
      return string(v.text);
    }
    if (word("true")) {
      v.kind = tJson::Bool;
      v.b = true;
      return true;
    }
    if (word("false")) {
      v.kind = tJson::Bool;
      return true;
    }
    // v keeps its default kind, Null.
    if (word("null")) return true;
    v.kind = tJson::Number;
    return number(v.text);
  }
};

// Percent-encodes every byte except ASCII letters, digits and -_.~ in upper-case hex: a space
// becomes %20, and each byte of a multi-byte UTF-8 character is encoded on its own.
std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<tJson> parseJson(std::string_view text) {
  tReader r{text};
  tJson v;
  if (!r.value(v, 0)) return std::nullopt;
  r.space();
  // Text left after the value, other than white space, means the input is not one JSON value.
  if (r.at != text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> jsonObjectToForm(std::string_view text) {
  auto v = parseJson(text);
  if (!v || v->kind != tJson::Object) return std::nullopt;
  std::string form;
  // Members come out in the map's sorted name order, not the order of the text:
  // {"b":true,"a":null} gives "a=&b=1".
  for (const auto& [name, m] : v->members) {
    std::string val;
    switch (m.kind) {
      case tJson::Null:
        break;
      case tJson::Bool:
        val = m.b ? "1" : "0";
        break;
      case tJson::Number:
      case tJson::String:
        val = m.text;
        break;
      case tJson::Array:
      case tJson::Object:
        return std::nullopt;
    }
    if (!form.empty()) form += '&';
    form += urlEncode(name) + "=" + urlEncode(val);
  }
  return form;
}

}  // namespace dozivo::web
