/*
 * Formats a replay file set as the body of a FileList query response. Each file, whether the set
 * holds full or extended records, becomes a name, begin and end time texts and a size in whole
 * megabytes. Items are collected until the item cap or an estimated body size limit is reached.
 * RealFileNum and ToIndex are then written from the number of items that fit.
 */
#include "sip/catalog/SipFileList.h"

#include <cstdio>

#include "core/Gbk.h"
#include "core/VDHelpers.h"
#include "core/wire/ReplayRecords.h"
#include "sip/catalog/XmlText.h"

namespace catalog {

namespace {

// Decimal digits only, else -1.
int digits(std::string_view t, size_t at, size_t n) {
  // The caller must keep at + n within t; fileListTime checks the length before any call.
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return -1;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

// A device's file name for the document: GBK to UTF-8, control
// characters replaced (they have no place in XML or a URL).
std::string shownName(const char* field, size_t n) {
  std::string s = gbkToUtf8(fieldText(field, n));
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return s;
}

}  // namespace

std::optional<double> fileListTime(std::string_view t) {
  // Fixed positions: year, month and day in characters 0–7, an unchecked separator at 8, then
  // hour, minute and second in 9–14. Anything after character 15 is ignored.
  if (t.size() < 15) return std::nullopt;
  const int y = digits(t, 0, 4), mo = digits(t, 4, 2), d = digits(t, 6, 2), h = digits(t, 9, 2), mi = digits(t, 11, 2),
            s = digits(t, 13, 2);
  if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
    return std::nullopt;
  return encodeDateTime(y, mo, d, h, mi, s);
}

std::string fileListTimeText(double dt) {
  const tDateTimeParts p = decodeDateTime(dt);
  char b[40];
  std::snprintf(b, sizeof b, "%04d%02d%02dT%02d%02d%02dZ", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return b;
}

std::string fileListName(const tReplayFileSet& set, size_t i) {
  char b[48];
  if (set.full()) {
    const tVDFileFlag& h = set.files[i].fVDFileFlag;
    // %.2d pads the port to two digits, and i is the file's index in the set, so port 3 at index 7
    // gives "_03_7".
    std::snprintf(b, sizeof b, "_%.2d_%zu", int(h.fport), i);
    return selfGUIDToString(h.fguid) + b + ".h264";
  }
  const tVDPlayFileinfox& x = set.filesx[i];
  // The extended form adds a backslash and the device's own file name before ".h264".
  std::snprintf(b, sizeof b, "_%.2d_%zu\\", int(x.fport), i);
  return selfGUIDToString(x.fguid) + b + shownName(x.sFileName, sizeof x.sFileName) + ".h264";
}

std::optional<std::string> fileListBody(const tReplayFileSet& set) {
  // An extended set whose first entry has a default-constructed GUID gives no body at all.
  if (!set.full() && !set.filesx.empty() && set.filesx.front().fguid == tGUID{}) return std::nullopt;
  // The items first: how many fit decides the counts written before them.
  struct tItem {
    std::string name, begin, end, size;
  };
  std::vector<tItem> items;
  size_t bytes = 400;  // the document around the items
  for (size_t i = 0; i < set.count() && items.size() < kMaxFileListItems; ++i) {
    tItem it;
    it.name = fileListName(set, i);
    if (set.full()) {
      const tVDFileFlag& h = set.files[i].fVDFileFlag;
      it.begin = fileListTimeText(h.fbegintime);
      it.end = fileListTimeText(h.fendtime);
      // A negative size counts as 0, and sizes are truncated to whole megabytes, so 3,000,000
      // bytes shows as 2.
      it.size = std::to_string(uint64_t(h.fsize < 0 ? 0 : h.fsize) / 1048576u);
    } else {
      const tVDPlayFileinfox& x = set.filesx[i];
      it.begin = fileListTimeText(x.struStartTime);
      it.end = fileListTimeText(x.struStopTime);
      // >> 20 truncates to whole megabytes the same way.
      it.size = std::to_string(x.dwFileSize >> 20);
    }
    // Tags, indents and line ends of one item; escapes at most 5 bytes per byte.
    const size_t need = 120 + 5 * it.name.size() + it.begin.size() + it.end.size() + it.size.size();
    // The loop stops at the first item that does not fit rather than trying later, smaller ones.
    // If even the first item is too large, the list is empty.
    if (bytes + need > kMaxFileListBody) break;
    bytes += need;
    items.push_back(std::move(it));
  }
  pugi::xml_document doc;
  auto q = doc.append_child("Response").append_child("QueryResponse");
  xml::add(q, "Variable", "FileList");
  xml::add(q, "Result", "0");
  // Both counts report the items that fit, not set.count(), so a set cut at the cap or the size
  // limit reports the shorter number.
  xml::add(q, "RealFileNum", std::to_string(items.size()));
  xml::add(q, "FromIndex", "1");
  xml::add(q, "ToIndex", std::to_string(items.size()));
  auto list = q.append_child("FileInfolist");
  for (const tItem& it : items) {
    auto item = list.append_child("Item");
    xml::add(item, "Name", it.name);
    xml::add(item, "BeginTime", it.begin);
    xml::add(item, "EndTime", it.end);
    xml::add(item, "FileSize", it.size);
  }
  // Unlike the catalog documents, this body declares UTF-8, matching the GBK-to-UTF-8 conversion
  // of the names.
  return xml::readable(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
}

}  // namespace catalog
