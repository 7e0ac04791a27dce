/*
 * Text side of the linkage protocol: splitBlocks and messageComplete share nextBlock, so the
 * reader's completeness test and the command splitter agree on where blocks end. tBlockItems reads
 * one block's elements with pugixml, and the builders either splice results into the received
 * block text or format new elements with values escaped. parseClock and clockText convert between
 * the compact date-time text and the stored double. parseAllow and allowed turn LinkageAllow
 * entries into masked IPv4 networks in host order.
 */
#include "linkage/LinkageText.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <pugixml.hpp>

#include "core/VDDefs.h"
#include "core/VDHelpers.h"

namespace linkage {

namespace {

constexpr std::string_view kControl = "<Control>", kControlEnd = "</Control>";
constexpr std::string_view kRequest = "<Request>", kRequestEnd = "</Request>";

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The next block of rest (start tag through its end tag): Control first.
// npos start when there is none (or its end tag is missing).
bool nextBlock(std::string_view rest, size_t& begin, size_t& end) {
  // Control is tried first, and a Control start tag without its end tag returns false at once
  // instead of falling back to Request.
  for (auto [open, close] : {std::pair{kControl, kControlEnd}, std::pair{kRequest, kRequestEnd}}) {
    const size_t b = rest.find(open);
    if (b == std::string_view::npos) continue;
    // The end tag is searched only after the start tag, so a stray end tag before it is passed
    // over.
    const size_t e = rest.find(close, b + open.size());
    if (e == std::string_view::npos) return false;
    begin = b;
    end = e + close.size();
    return true;
  }
  return false;
}

bool digitsAt(std::string_view s, size_t at, size_t n, int& out) {
  // Too short a string fails before any index is read.
  if (s.size() < at + n) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::vector<tBlock> splitBlocks(std::string_view msg) {
  std::vector<tBlock> out;
  std::string_view rest = msg;
  size_t b = 0, e = 0;
  // Offsets from nextBlock are relative to rest, which is cut past each block, so each search
  // starts after the previous block.
  while (out.size() < kMaxBlocks && nextBlock(rest, b, e)) {
    out.push_back({std::string(rest.substr(b, e - b))});
    rest.remove_prefix(e);
  }
  return out;
}

bool messageComplete(std::string_view msg) {
  std::string_view rest = msg;
  size_t b = 0, e = 0;
  size_t blocks = 0;
  while (blocks < kMaxBlocks && nextBlock(rest, b, e)) {
    rest.remove_prefix(e);
    ++blocks;
  }
  // At the cap the rest is never split, so further bytes could not change the result.
  if (blocks == kMaxBlocks) return true;
  // An unfinished block, or a tag still being written.
  if (rest.find(kControl) != std::string_view::npos || rest.find(kRequest) != std::string_view::npos) return false;
  // A trailing '<' with no '>' after it may be a tag being written; a message ending in
  // "</Control><Con" is not complete yet.
  const size_t lt = rest.rfind('<');
  if (lt != std::string_view::npos && rest.find('>', lt) == std::string_view::npos) return false;
  // A message opened with <Action> ends with </Action>.
  const size_t action = msg.find("<Action>");
  // This test looks at the whole message, not only the rest after the blocks.
  if (action != std::string_view::npos && msg.find("</Action>", action) == std::string_view::npos) return false;
  return true;
}

tBlockItems::tBlockItems(std::string_view block) {
  pugi::xml_document doc;
  const pugi::xml_parse_result r =
      doc.load_buffer(block.data(), block.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) return;
  const pugi::xml_node root = doc.document_element();
  if (!root) return;
  fparsed = true;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    // Text, comment and other non-element children are skipped, and at most 64 elements are kept.
    if (c.type() != pugi::node_element) continue;
    if (fitems.size() >= 64) break;
    fitems.emplace_back(c.name(), std::string(trim(c.child_value())));
  }
}

std::string tBlockItems::item(std::string_view key) const {
  // A linear search that returns the first match, so the first of repeated elements wins.
  for (const auto& [k, v] : fitems)
    if (k == key) return v;
  return {};
}

std::optional<int32_t> parseDecimal(std::string_view text) {
  text = trim(text);
  // from_chars accepts a leading '-' but not '+', so a plus is stripped first; "+" alone then
  // becomes empty and is rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int32_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // Trailing characters, as in "12ab", make the parse fail instead of yielding 12.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parseClock(std::string_view t) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!digitsAt(t, 0, 4, y) || !digitsAt(t, 4, 2, mo) || !digitsAt(t, 6, 2, d) || !digitsAt(t, 9, 2, h) ||
      !digitsAt(t, 11, 2, mi) || !digitsAt(t, 13, 2, s))
    return std::nullopt;
  // February is allowed 29 days here; the leap-year test below rejects the 29th in other years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  return encodeDateTime(y, mo, d, h, mi, s);
}

std::string clockText(double dt) {
  const tDateTimeParts p = decodeDateTime(dt);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

std::string noticeTime(double dt) {
  const tDateTimeParts p = decodeDateTime(dt);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

std::string standardReply(std::string_view block, int result, std::string_view body, bool trailingCrLf) {
  std::string out(block);
  constexpr std::string_view kVar = "</Variable>";
  const size_t at = out.find(kVar);
  if (at != std::string::npos)
    out.insert(at + kVar.size(), "\r\n<Result>" + std::to_string(result) + "</Result>\r\n" + std::string(body));
  if (trailingCrLf) out += "\r\n";
  return out;
}

std::string insertNode(std::string_view text, std::string_view tag, std::string_view node, std::string_view content) {
  std::string out(text);
  const std::string end = "</" + std::string(tag) + ">";
  const size_t at = out.find(end);
  if (at == std::string::npos) return out;
  out.insert(at + end.size(), fmt::format("\r\n<{}>{}</{}>", node, content, node));
  return out;
}

std::string actionDocument(std::string_view elements) {
  return "<Action>\r\n" + std::string(elements) + "</Action>";
}

std::string recordName(const tGUID& dev, int port, size_t index) {
  // Port and index are zero-padded to two digits, so port 3 and index 7 give _03_07; larger values
  // simply widen.
  return fmt::format("{}_{:02d}_{:02d}.h264", selfGUIDToString(dev), port, index);
}

std::string fileListBody(const std::vector<tFileItem>& files) {
  std::string b = fmt::format("<RecordFilesNum>{}</RecordFilesNum>\r\n<RecordFilesList>", files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const tFileItem& f = files[i];
    // Indexes run from 0 in list order; names are escaped and times are written as clockText.
    b += fmt::format(
        "\r\n<Item>\r\n<index>{}</index>\r\n<Name>{}</Name>\r\n<BeginTime>{}</BeginTime>\r\n<EndTime>{}</EndTime>"
        "\r\n<FileSize>{}</FileSize>\r\n</Item>",
        i, xmlEscape(f.name), clockText(f.begin), clockText(f.end), f.sizeMiB);
  }
  b += "\r\n</RecordFilesList>";
  return b;
}

int32_t screensOfSpan(int64_t span, int pix) {
  if (pix <= 0) return 0;
  // The +10 lets a span just short of a whole number of screens count up: span 1910 with pix 1920
  // gives 1920 div 1920 = 1. The result is clamped to int32.
  const int64_t v = (span + 10) / pix;
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
}

std::string monitorItem(const tWindowInfo& w) {
  // Sources of 60 and above are named VGA1 for 60, VGA2 for 61 and so on; lower ones show the
  // channel's escaped SIP id.
  const std::string cctv = w.source >= 60 ? fmt::format("VGA{}", int64_t(w.source) - 59) : xmlEscape(w.sipId);
  return fmt::format(
      "<Monitor>\r\n<ID>{}</ID>\r\n<CCTV>{}</CCTV>\r\n<SizeX>{}</SizeX>\r\n<SizeY>{}</SizeY>\r\n</Monitor>\r\n",
      w.window, cctv, w.sizeX, w.sizeY);
}

std::string cctvInfoElement(const std::vector<tWindowInfo>& windows) {
  std::string out = "<Request>\r\n<Variable>GetCCTVInfo</Variable>\r\n";
  for (const tWindowInfo& w : windows) out += monitorItem(w);
  out += "</Request>\r\n";
  return out;
}

std::string stateNotice(std::string_view sipId, int state, double when) {
  return fmt::format(
      "<Action>\r\n<Reback>\r\n<Variable>cctvState</Variable>\r\n<CCTV>{}</CCTV>\r\n<STATE>{}</STATE>\r\n"
      "<UPDATETIME>{}</UPDATETIME>\r\n</Reback>\r\n</Action>",
      xmlEscape(sipId), state, noticeTime(when));
}

std::optional<tAllowEntry> parseAllow(std::string_view text) {
  text = trim(text);
  int bits = 32;
  const size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    auto b = parseDecimal(text.substr(slash + 1));
    if (!b || *b < 0 || *b > 32) return std::nullopt;
    bits = *b;
    text = text.substr(0, slash);
  }
  // Fifteen characters is the longest dotted IPv4 text, and the copy into a zeroed 16-byte buffer
  // gives inet_pton its terminating NUL.
  if (text.empty() || text.size() > 15) return std::nullopt;
  char buf[16] = {};
  text.copy(buf, text.size());
  in_addr a{};
  if (::inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
  tAllowEntry e;
  e.mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  // inet_pton yields network order, which is converted so the net matches the host-order addresses
  // that accept passes to allowed.
  e.net = ntohl(a.s_addr) & e.mask;
  return e;
}

bool allowed(const std::vector<tAllowEntry>& list, uint32_t addr) {
  // An empty list matches nothing, so every peer is refused.
  for (const tAllowEntry& e : list)
    if ((addr & e.mask) == e.net) return true;
  return false;
}

}  // namespace linkage
