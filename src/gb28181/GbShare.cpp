#include "gb28181/GbShare.h"

#include <cctype>
#include <charconv>

namespace dozivo::gb {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits at sep; an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// A cell id: 1-10 decimal digits, 0 … 2^31-1.
std::optional<int32_t> cellOf(std::string_view s) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A VDID: the device's GUID (32 hex digits) and the channel (6 decimal
// digits); the hex digits in upper case, as the device layer writes them.
std::optional<std::string> vdidOf(std::string_view s) {
  if (s.size() != 38) return std::nullopt;
  std::string v(s);
  for (size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (i < 32 ? !std::isxdigit(c) : !std::isdigit(c)) return std::nullopt;
    v[i] = static_cast<char>(std::toupper(c));
  }
  return v;
}

bool hasShared(const ports::tSharedRegion& r) {
  return !r.cameras.empty() || !r.regions.empty();
}

// The region pruned to what the share selects below it; `inside`: a chosen
// cell is above it, so all of it is shared.
ports::tSharedRegion pruned(const ports::tSharedRegion& r, const tGbShare& s, bool inside) {
  inside = inside || (r.cell >= 0 && s.cells.count(r.cell) > 0);
  ports::tSharedRegion out;
  out.name = r.name;
  out.cell = r.cell;
  for (const auto& c : r.cameras)
    if (inside || s.channels.count(c.vdid)) out.cameras.push_back(c);
  for (const auto& sub : r.regions) {
    auto p = pruned(sub, s, inside);
    if (hasShared(p) || inside || (p.cell >= 0 && s.cells.count(p.cell))) out.regions.push_back(std::move(p));
  }
  return out;
}

bool holds(const ports::tSharedRegion& r, std::string_view vdid) {
  for (const auto& c : r.cameras)
    if (c.vdid == vdid) return true;
  for (const auto& sub : r.regions)
    if (holds(sub, vdid)) return true;
  return false;
}

}  // namespace

std::optional<tGbShare> parseGbShare(std::string_view text, std::string& why) {
  if (text.size() > kGbShareTextMax) {
    why = "the share is longer than " + std::to_string(kGbShareTextMax) + " bytes";
    return std::nullopt;
  }
  text = trim(text);
  tGbShare s;
  if (text == "all") return s;
  s.all = false;
  if (text.empty()) {
    why = "the share is empty (\"all\", or cells:ID,... and/or channels:VDID,...)";
    return std::nullopt;
  }
  bool sawCells = false, sawChannels = false;
  size_t items = 0;
  for (std::string_view part : split(text, ';')) {
    part = trim(part);
    const size_t colon = part.find(':');
    const std::string_view key = colon == std::string_view::npos ? part : trim(part.substr(0, colon));
    const bool cells = key == "cells", channels = key == "channels";
    if (colon == std::string_view::npos || (!cells && !channels)) {
      why = "the share is \"all\", or cells:ID,... and/or channels:VDID,... joined by ';'";
      return std::nullopt;
    }
    bool& saw = cells ? sawCells : sawChannels;
    if (saw) {
      why = std::string("the share names ") + (cells ? "cells" : "channels") + " twice";
      return std::nullopt;
    }
    saw = true;
    for (std::string_view item : split(part.substr(colon + 1), ',')) {
      item = trim(item);
      if (++items > kGbShareItemsMax) {
        why = "the share lists more than " + std::to_string(kGbShareItemsMax) + " cells and channels";
        return std::nullopt;
      }
      if (cells) {
        const auto id = cellOf(item);
        if (!id) {
          why = "a cell of the share is not a cell id (0-2147483647)";
          return std::nullopt;
        }
        s.cells.insert(*id);
      } else {
        auto v = vdidOf(item);
        if (!v) {
          why = "a channel of the share is not a VDID (32 hex digits and 6 digits)";
          return std::nullopt;
        }
        s.channels.insert(std::move(*v));
      }
    }
  }
  return s;
}

std::string gbShareText(const tGbShare& s) {
  if (s.all) return "all";
  std::string out;
  if (!s.cells.empty()) {
    out = "cells:";
    for (int32_t c : s.cells) out += (out.back() == ':' ? "" : ",") + std::to_string(c);
  }
  if (!s.channels.empty()) {
    out += out.empty() ? "channels:" : ";channels:";
    bool first = true;
    for (const auto& v : s.channels) {
      if (!first) out += ',';
      first = false;
      out += v;
    }
  }
  return out;
}

std::vector<ports::tSharedRegion> gbSharedPart(const std::vector<ports::tSharedRegion>& roots, const tGbShare& s) {
  if (s.all) return roots;
  std::vector<ports::tSharedRegion> out;
  out.reserve(roots.size());
  for (const auto& r : roots) out.push_back(pruned(r, s, false));
  return out;
}

bool gbShares(const std::vector<ports::tSharedRegion>& roots, const tGbShare& s, std::string_view vdid) {
  if (s.channels.count(std::string(vdid))) return true;
  if (s.all) {  // the whole catalog, and nothing beside it
    for (const auto& r : roots)
      if (holds(r, vdid)) return true;
    return false;
  }
  if (s.cells.empty()) return false;
  for (const auto& r : gbSharedPart(roots, s))
    if (holds(r, vdid)) return true;
  return false;
}

}  // namespace dozivo::gb
