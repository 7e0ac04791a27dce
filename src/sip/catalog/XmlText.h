// Shared by the document writers of this library (not installed for other
// modules): the readable form and the escape of hand-written bodies.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace catalog::xml {

// prefix + the document in its readable form: one element per line,
// indented by a tab, "\n" line ends, empty elements as start and end tag,
// no declaration. Text bytes pass unchanged except <, > and &.
inline std::string readable(const pugi::xml_document& doc, std::string_view prefix) {
  struct tWriter final : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  } w;
  w.out = prefix;
  doc.save(w, "\t", pugi::format_indent | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
           pugi::encoding_utf8);
  return std::move(w.out);
}

inline void add(pugi::xml_node parent, const char* name, std::string_view value) {
  parent.append_child(name).text().set(std::string(value).c_str());
}

// For bodies written by hand: only <, > and & change.
inline std::string escape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace catalog::xml
