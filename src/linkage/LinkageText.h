// Pure pieces of the linkage control protocol: the block splitter, the
// element reader (pugixml), the answer builders, the notice text, the
// message-completeness rule of the reassembly and the peer allow-list.
// No sockets, no locks; every input is bounded by its caller or here.
//
// Answer values are escaped. The library (dozivo_linkagetext) is fuzzed by fuzz_linkage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/VDDefs.h"
#include "core/XmlEscape.h"

namespace linkage {

// The largest message a peer may send (bytes); beyond it the connection is
// closed without an answer.
inline constexpr size_t kMaxMessage = 64 * 1024;
// Windows of the wall that commands may name (0..59).
inline constexpr int kWindows = 60;

// One command block as it stood in the message ("<Control>…</Control>" or
// "<Request>…</Request>").
struct tBlock {
  std::string text;
};

// Splits a message into blocks: while the rest holds "<Control>", the next
// block runs from its first "<Control>" through the next "</Control>";
// otherwise the same with "<Request>". Text between blocks is dropped, so a
// message with any Control block yields Control blocks only. A start tag
// without its end tag ends the split. At most kMaxBlocks blocks.
inline constexpr size_t kMaxBlocks = 256;
std::vector<tBlock> splitBlocks(std::string_view msg);

// True when a message received so far is complete: after its last whole
// block nothing is left that could still become one (no unfinished
// "<Control>"/"<Request>" start tag, nor the beginning of one at the end).
bool messageComplete(std::string_view msg);

// The elements of one block, read with a real XML parser: the child
// elements of the block's root, first occurrence wins; values are decoded
// text (entities resolved) as bytes. A block that does not parse has no
// elements.
class tBlockItems {
 public:
  explicit tBlockItems(std::string_view block);
  bool parsed() const { return fparsed; }
  // Value of element `key`; empty when absent.
  std::string item(std::string_view key) const;

 private:
  bool fparsed = false;
  std::vector<std::pair<std::string, std::string>> fitems;
};

// A decimal integer (optional sign, surrounding blanks allowed); nullopt when
// the text is not one or is outside int32.
std::optional<int32_t> parseDecimal(std::string_view text);
// A date-time read by position as yyyymmdd?hhmmss (characters 1-4 year, 5-6
// month, 7-8 day, 10-11 hour, 12-13 minute, 14-15 second; the 9th and what
// follows the 15th are ignored); nullopt when it cannot be read.
std::optional<double> parseClock(std::string_view text);
// A date-time as yyyymmddThhmmssZ (the value as stored, no zone shift).
std::string clockText(double dt);
// Local time as "yyyy/mm/dd hh:mm:ss".
std::string noticeTime(double dt);

// XML text escape of a value put into an answer.
using dozivo::xmlEscape;

// The standard answer element: the block with "\r\n<Result>R</Result>\r\n"
// + body inserted after its first "</Variable>", then "\r\n" when
// trailingCrLf. Without "</Variable>" the block is kept as it is.
std::string standardReply(std::string_view block, int result, std::string_view body, bool trailingCrLf);
// Inserts "\r\n<node>content</node>" after the first "</tag>" of text;
// unchanged without that end tag. content is inserted as given.
std::string insertNode(std::string_view text, std::string_view tag, std::string_view node, std::string_view content);

// The whole answer document around the answer elements.
std::string actionDocument(std::string_view elements);

// One recording of a search answer, as the file list shows it.
struct tFileItem {
  std::string name;
  double begin = 0, end = 0;
  uint64_t sizeMiB = 0;
};
// Name of full record i: compact GUID _ %.2d port _ %.2d index .h264.
std::string recordName(const tGUID& dev, int port, size_t index);
// Body of a QueryFiles answer.
std::string fileListBody(const std::vector<tFileItem>& files);

// One window of the wall for GetCCTVInfo.
struct tWindowInfo {
  int32_t window = 0;
  int32_t source = -1;  // fScreenlinkOut: decoder output (<= 59) or controller input (>= 60)
  std::string sipId;    // of the channel the output shows ("" none)
  int32_t sizeX = 0, sizeY = 0;
};
std::string monitorItem(const tWindowInfo& w);
std::string cctvInfoElement(const std::vector<tWindowInfo>& windows);
// Screens covered by a rectangle edge span: (span + 10) div pix, 0 when pix <= 0.
int32_t screensOfSpan(int64_t span, int pix);

// Camera-state notice for the notification server.
std::string stateNotice(std::string_view sipId, int state, double when);

// Peer allow-list: IPv4 addresses and CIDR blocks.
struct tAllowEntry {
  uint32_t net = 0;   // host order
  uint32_t mask = 0;  // host order
};
// Parses "a.b.c.d" or "a.b.c.d/n"; nullopt when it is neither.
std::optional<tAllowEntry> parseAllow(std::string_view text);
bool allowed(const std::vector<tAllowEntry>& list, uint32_t addr);

}  // namespace linkage
