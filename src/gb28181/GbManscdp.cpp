/*
 * Reads and writes the MANSCDP XML bodies with pugixml. parseGbBody reads a superior platform's
 * requests and parseGbDeviceAnswer reads what registered devices answer; both go through
 * loadGbDocument, which bounds the size and, for device answers only, converts GB2312 to UTF-8
 * before parsing. Every outgoing document is built in a tDoc as UTF-8 text whose declaration names
 * the target character set, so callers must pass it through gbBodyBytes to get the bytes for the
 * wire. Paged answers split their item vector with paged(), and gbCatalogChanges works out the
 * event items that gbCatalogNotifyPages then sends.
 */
#include "gb28181/GbManscdp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <pugixml.hpp>
#include <sstream>

#include "core/Gbk.h"
#include "core/LogText.h"
#include "core/VDHelpers.h"

namespace dozivo::gb {

namespace {

// Longest field we keep from a platform's body (ids are 20, SN at most 10).
constexpr size_t kMaxField = 64;

// ASCII-only comparison that ignores case: lower-case letters are raised by 32 and any other byte,
// including multi-byte UTF-8, must match exactly.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Strips only space, tab, CR and LF from both ends; a null pointer is never passed here because
// pugixml's text().get() yields an empty string for absent nodes.
std::string trimmed(const char* s) {
  std::string_view v(s);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return std::string(v);
}

// Reads plain decimal into 32 bits, returning 0 for an empty string, any non-digit (a sign, an
// inner space) or overflow, so 0 also means "unusable". Example: "4294967296" passes the per-digit
// guard but exceeds the limit at the end and gives 0.
uint32_t number(std::string_view v) {
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > 0xFFFFFFFFu / 10) return 0;
    n = n * 10 + uint64_t(c - '0');
  }
  return n > 0xFFFFFFFFu ? 0 : uint32_t(n);
}

// A document with its declaration and root; the caller adds the children.
struct tDoc {
  pugi::xml_document doc;
  pugi::xml_node root;
  // The declaration's encoding names cs, but text() always serialises UTF-8, so the bytes match
  // the declaration only after gbBodyBytes.
  tDoc(const char* rootName, tGbCharset cs) {
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = std::string(gbCharsetName(cs)).c_str();
    root = doc.append_child(rootName);
  }
  void add(pugi::xml_node at, const char* name, std::string_view text) const {
    // pugixml takes NUL-terminated text, so the view is copied into a std::string first.
    at.append_child(name).text().set(std::string(text).c_str());
  }
  std::string text() const {
    std::ostringstream out;
    // With format_indent and an empty indent string, each node gets its own line but no
    // indentation characters.
    doc.save(out, "", pugi::format_indent, pugi::encoding_utf8);
    return out.str();
  }
};

// One Catalog item: a channel with its fixed attributes, a region with its
// name and parent only; a notification's ON, OFF and DEL with the id alone.
void writeItem(const tDoc& d, pugi::xml_node list, const tGbCatalogItem& it) {
  // ON, OFF and DEL items stop after the id and event; ADD and UPDATE items fall through, write
  // the full item and put their Event last.
  auto x = list.append_child("Item");
  d.add(x, "DeviceID", it.deviceId);
  if (it.event == "ON" || it.event == "OFF" || it.event == "DEL") {
    d.add(x, "Event", it.event);
    return;
  }
  d.add(x, "Name", it.name);
  // A region carries only Name, CivilCode and ParentID; the fixed manufacturer, address and
  // secrecy texts are written for channels only.
  if (!it.region) {
    d.add(x, "Manufacturer", "Dozivo");
    d.add(x, "Model", "channel");
    d.add(x, "Owner", "Owner");
  }
  d.add(x, "CivilCode", it.civilCode);
  if (!it.region) {
    d.add(x, "Address", "Address");
    d.add(x, "Parental", "0");
  }
  d.add(x, "ParentID", it.parentId);
  if (!it.region) {
    d.add(x, "SafetyWay", "0");
    d.add(x, "RegisterWay", "1");
    d.add(x, "Secrecy", "0");
    d.add(x, "Status", it.online ? "ON" : "OFF");
  }
  if (!it.event.empty()) d.add(x, "Event", it.event);
}

}  // namespace

std::optional<tGbCharset> gbCharsetOf(std::string_view name) {
  // GBK and GB18030 are folded into the GB2312 value, so a body declared GB18030 is handled by the
  // same GBK conversion.
  if (equalsNoCase(name, "GB2312") || equalsNoCase(name, "GBK") || equalsNoCase(name, "GB18030"))
    return tGbCharset::Gb2312;
  if (equalsNoCase(name, "UTF-8") || equalsNoCase(name, "UTF8")) return tGbCharset::Utf8;
  return std::nullopt;
}

std::string_view gbCharsetName(tGbCharset c) {
  return c == tGbCharset::Gb2312 ? "GB2312" : "UTF-8";
}

// Exactly 20 ASCII digits; the type code inside is not checked here.
bool isGbId(std::string_view id) {
  if (id.size() != 20) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    // utf8SeqLen returning 0 is taken as an invalid sequence, which rejects the whole string.
    const size_t n = utf8SeqLen(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// The declaration's encoding names a Chinese national character set.
bool declaresGb(std::string_view body) {
  // Looks only at the first 200 bytes and only when the body starts with "<?xml"; without "?>" the
  // whole head is searched.
  const std::string_view head = body.substr(0, std::min<size_t>(body.size(), 200));
  if (head.substr(0, 5) != "<?xml") return false;
  const size_t end = head.find("?>");
  const std::string_view decl = head.substr(0, end);
  const size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return false;
  // Skips the spaces, '=' and quotes after "encoding" and ends the value at the next quote or
  // space. Example: encoding = 'GBK' gives "GBK", which counts as GB2312.
  std::string_view v = decl.substr(at + 8);
  while (!v.empty() && (v.front() == ' ' || v.front() == '=' || v.front() == '"' || v.front() == '\''))
    v.remove_prefix(1);
  const size_t q = v.find_first_of("\"' ");
  return gbCharsetOf(v.substr(0, q)) == tGbCharset::Gb2312;
}

// At most max bytes of UTF-8, never splitting a character.
std::string cutUtf8(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t at = 0;
  // Advances one whole character at a time and stops before one that would cross max or is
  // invalid. Example: with max 128 and a 3-byte character starting at byte 127, the result is 127
  // bytes.
  while (at < max) {
    const size_t n = utf8SeqLen(std::string_view(s).substr(at));
    if (n == 0 || at + n > max) break;
    at += n;
  }
  s.resize(at);
  return s;
}

}  // namespace

namespace {

// One MANSCDP document of a body within the size bound, into doc. toUtf8:
// a GB2312 body (declared so, or not UTF-8) is converted first, so its
// names read as UTF-8; else the bytes are read as they are. False with why.
bool loadGbDocument(std::string_view body, bool toUtf8, pugi::xml_document& doc, std::string& why) {
  if (body.empty()) {
    why = "empty body";
    return false;
  }
  if (body.size() > kMaxBodyBytes) {
    why = "body of " + std::to_string(body.size()) + " bytes (at most " + std::to_string(kMaxBodyBytes) + ")";
    return false;
  }
  std::string utf8;
  // Conversion happens when the body is declared GB or is not valid UTF-8, so an undeclared GB2312
  // body is still converted; if the conversion gives an empty string, the original bytes are
  // parsed.
  if (toUtf8 && (declaresGb(body) || !validUtf8(body))) utf8 = gbkToUtf8(body);
  const std::string_view text = utf8.empty() ? body : std::string_view(utf8);
  // The declaration is not honoured by the parser: the text is UTF-8 now.
  const auto res = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res) {
    why = std::string("not XML: ") + res.description() + " at byte " + std::to_string(res.offset);
    return false;
  }
  return true;
}

}  // namespace

std::optional<tGbRequest> parseGbBody(std::string_view body, std::string& why) {
  pugi::xml_document doc;
  // The fields we need are ASCII in both character sets, so a GB2312 body
  // needs no conversion here.
  if (!loadGbDocument(body, false, doc, why)) return std::nullopt;
  const pugi::xml_node root = doc.document_element();
  tGbRequest r;
  r.root = root.name();
  bool tooLong = false;
  // An over-long field is cleared and flagged rather than failing at once, so every field is still
  // read and the single "too long" reason is reported before the missing-field check.
  const auto field = [&](const char* name) {
    std::string v = trimmed(root.child(name).text().get());
    if (v.size() > kMaxField) {
      tooLong = true;
      v.clear();
    }
    return v;
  };
  r.cmdType = field("CmdType");
  r.sn = field("SN");
  r.deviceId = field("DeviceID");
  r.ptzCmd = field("PTZCmd");
  r.teleBoot = field("TeleBoot");
  r.recordCmd = field("RecordCmd");
  r.guardCmd = field("GuardCmd");
  r.alarmCmd = field("AlarmCmd");
  r.status = field("Status");
  r.result = field("Result");
  r.sumNum = number(field("SumNum"));
  r.startTime = field("StartTime");
  r.endTime = field("EndTime");
  r.type = field("Type");
  r.configType = field("ConfigType");
  if (const auto list = root.child("DeviceList")) {
    // listNum is the Num attribute as sent, not the number of ids kept, so it can differ from
    // itemIds.size().
    r.listNum = number(list.attribute("Num").value());
    for (const auto item : list.children("Item")) {
      // At most 1000 ids are kept; over-long ids are skipped silently and do not fail the request.
      if (r.itemIds.size() >= 1000) break;
      std::string id = trimmed(item.child("DeviceID").text().get());
      if (id.size() <= kMaxField) r.itemIds.push_back(std::move(id));
    }
  }
  if (tooLong) {
    why = "a field longer than " + std::to_string(kMaxField) + " characters";
    return std::nullopt;
  }
  // SN is required for a platform's request, unlike parseGbDeviceAnswer, where only CmdType and
  // DeviceID are.
  if (r.cmdType.empty() || r.sn.empty() || r.deviceId.empty()) {
    why = "no CmdType, SN or DeviceID";
    return std::nullopt;
  }
  return r;
}

std::optional<tGbDeviceAnswer> parseGbDeviceAnswer(std::string_view body, std::string& why) {
  pugi::xml_document doc;
  if (!loadGbDocument(body, true, doc, why)) return std::nullopt;
  const pugi::xml_node root = doc.document_element();
  tGbDeviceAnswer a;
  a.root = root.name();
  bool tooLong = false;
  // An id-like field: trimmed, at most kMaxField characters.
  const auto idOf = [&](pugi::xml_node n, const char* name, bool* bad) {
    std::string v = trimmed(n.child(name).text().get());
    if (v.size() > kMaxField) {
      if (bad) *bad = true;
      v.clear();
    }
    return v;
  };
  const auto nameOf = [](pugi::xml_node n, const char* name) {
    // Names are never rejected: they are trimmed and then cut to kMaxItemName bytes at a character
    // boundary.
    return cutUtf8(trimmed(n.child(name).text().get()), kMaxItemName);
  };
  a.cmdType = idOf(root, "CmdType", &tooLong);
  a.sn = idOf(root, "SN", &tooLong);
  a.deviceId = idOf(root, "DeviceID", &tooLong);
  a.result = idOf(root, "Result", nullptr);
  a.status = idOf(root, "Status", nullptr);
  a.sumNum = number(idOf(root, "SumNum", nullptr));
  a.deviceName = nameOf(root, "DeviceName");
  a.manufacturer = nameOf(root, "Manufacturer");
  a.model = nameOf(root, "Model");
  a.firmware = nameOf(root, "Firmware");
  a.channels = number(idOf(root, "Channel", nullptr));
  if (tooLong) {
    why = "a field longer than " + std::to_string(kMaxField) + " characters";
    return std::nullopt;
  }
  if (a.cmdType.empty() || a.deviceId.empty()) {
    why = "no CmdType or DeviceID";
    return std::nullopt;
  }
  if (const auto list = root.child("DeviceList")) {
    for (const auto x : list.children("Item")) {
      bool bad = false;
      tGbDeviceItem it;
      it.deviceId = idOf(x, "DeviceID", &bad);
      // An item whose id is over-long or empty, or that arrives after kMaxItemsPerMessage items
      // are kept, is counted in itemsDropped and skipped.
      if (bad || it.deviceId.empty() || a.items.size() >= kMaxItemsPerMessage) {
        ++a.itemsDropped;
        continue;
      }
      it.name = nameOf(x, "Name");
      it.parentId = idOf(x, "ParentID", nullptr);
      it.civilCode = idOf(x, "CivilCode", nullptr);
      it.manufacturer = nameOf(x, "Manufacturer");
      it.model = nameOf(x, "Model");
      it.event = idOf(x, "Event", nullptr);
      // The cast to unsigned char keeps toupper defined for bytes above 127.
      for (auto& c : it.event) c = char(std::toupper(static_cast<unsigned char>(c)));
      // Only a value that reads as exactly the number 1 makes a parent; "yes", empty or 2 leave it
      // false.
      it.parental = number(idOf(x, "Parental", nullptr)) == 1;
      const std::string st = idOf(x, "Status", nullptr);
      // Status is compared ignoring case, and an absent Status counts as on-line; any other text,
      // such as OFF, makes the item off-line.
      it.online = st.empty() || equalsNoCase(st, "ON") || equalsNoCase(st, "ONLINE") || equalsNoCase(st, "OK");
      // When there is no Info element, pugixml's null node yields empty text, number gives 0 and
      // the PTZ type stays "not said"; values above 4 are also stored as 0.
      const uint32_t ptz = number(idOf(x.child("Info"), "PTZType", nullptr));
      it.ptzType = ptz <= 4 ? uint8_t(ptz) : 0;
      a.items.push_back(std::move(it));
    }
  }
  if (const auto list = root.child("RecordList")) {
    for (const auto x : list.children("Item")) {
      bool bad = false;
      tGbDeviceRecord r;
      r.startTime = idOf(x, "StartTime", &bad);
      r.endTime = idOf(x, "EndTime", &bad);
      // A record is kept only when both times are short enough and readable by gbTimeValue;
      // rejected records count in the same itemsDropped as catalog items.
      if (bad || a.records.size() >= kMaxItemsPerMessage || !gbTimeValue(r.startTime) || !gbTimeValue(r.endTime)) {
        ++a.itemsDropped;
        continue;
      }
      r.name = nameOf(x, "Name");
      r.filePath = nameOf(x, "FilePath");
      // An empty or non-numeric FileSize reads as 0.
      r.fileSize = std::strtoull(idOf(x, "FileSize", nullptr).c_str(), nullptr, 10);
      a.records.push_back(std::move(r));
    }
  }
  return a;
}

std::string gbRecordInfoQuery(uint32_t sn, std::string_view channelId, std::string_view startTime,
                              std::string_view endTime, tGbCharset cs) {
  tDoc d("Query", cs);
  d.add(d.root, "CmdType", "RecordInfo");
  d.add(d.root, "SN", std::to_string(sn));
  d.add(d.root, "DeviceID", channelId);
  d.add(d.root, "StartTime", startTime);
  d.add(d.root, "EndTime", endTime);
  // Always asks for every recording type; gbRecordTypeCode maps "all" to 255.
  d.add(d.root, "Type", "all");
  return d.text();
}

std::string gbKeepalive(uint32_t sn, std::string_view deviceId, tGbCharset cs) {
  tDoc d("Notify", cs);
  d.add(d.root, "CmdType", "Keepalive");
  d.add(d.root, "SN", std::to_string(sn));
  d.add(d.root, "DeviceID", deviceId);
  d.add(d.root, "Status", "OK");
  return d.text();
}

std::string gbMediaStatusEnd(uint32_t sn, std::string_view deviceId, tGbCharset cs) {
  tDoc d("Notify", cs);
  d.add(d.root, "CmdType", "MediaStatus");
  d.add(d.root, "SN", std::to_string(sn));
  d.add(d.root, "DeviceID", deviceId);
  // NotifyType 121 is the playback-ended notice described in the header.
  d.add(d.root, "NotifyType", "121");
  return d.text();
}

namespace {

// `total` items cut into pages of at most pageItems (0 counts as 1);
// page(first, count) writes one. Without items: one empty page when
// `emptyPage`, else none.
template <class tPage>
std::vector<std::string> paged(size_t total, size_t pageItems, bool emptyPage, const tPage& page) {
  // Example: 45 items with pageItems 20 give the windows (0,20), (20,20) and (40,5); 0 items give
  // one (0,0) window only when emptyPage is set.
  if (pageItems == 0) pageItems = 1;
  std::vector<std::string> pages;
  if (total == 0 && emptyPage) pages.push_back(page(0, 0));
  for (size_t at = 0; at < total; at += pageItems) pages.push_back(page(at, std::min(pageItems, total - at)));
  return pages;
}

// One page of catalog items: an answer (Response) or a change (Notify).
std::string catalogPage(const char* root, std::string_view sn, std::string_view deviceId,
                        const std::vector<tGbCatalogItem>& items, size_t at, size_t n, tGbCharset cs) {
  tDoc d(root, cs);
  d.add(d.root, "CmdType", "Catalog");
  d.add(d.root, "SN", sn);
  d.add(d.root, "DeviceID", deviceId);
  // SumNum is the whole catalog's size while Num counts this page's items, so the receiver can
  // tell when all pages have arrived.
  d.add(d.root, "SumNum", std::to_string(items.size()));
  auto list = d.root.append_child("DeviceList");
  list.append_attribute("Num") = std::to_string(n).c_str();
  for (size_t i = at; i < at + n; ++i) writeItem(d, list, items[i]);
  return d.text();
}

}  // namespace

std::vector<std::string> gbCatalogPages(std::string_view sn, std::string_view deviceId,
                                        const std::vector<tGbCatalogItem>& items, tGbCharset cs, size_t pageItems) {
  return paged(items.size(), pageItems, true,
               [&](size_t at, size_t n) { return catalogPage("Response", sn, deviceId, items, at, n, cs); });
}

std::string gbDeviceInfo(std::string_view sn, const tGbDeviceFacts& f, tGbCharset cs) {
  tDoc d("Response", cs);
  d.add(d.root, "CmdType", "DeviceInfo");
  d.add(d.root, "SN", sn);
  d.add(d.root, "DeviceID", f.deviceId);
  d.add(d.root, "DeviceName", f.name);
  d.add(d.root, "Result", "OK");
  d.add(d.root, "Manufacturer", f.manufacturer);
  d.add(d.root, "Model", f.model);
  d.add(d.root, "Firmware", f.firmware);
  d.add(d.root, "Channel", std::to_string(f.channels));
  return d.text();
}

std::string gbDeviceStatus(std::string_view sn, std::string_view deviceId, bool online, std::string_view deviceTime,
                           tGbCharset cs) {
  tDoc d("Response", cs);
  d.add(d.root, "CmdType", "DeviceStatus");
  d.add(d.root, "SN", sn);
  d.add(d.root, "DeviceID", deviceId);
  d.add(d.root, "Result", "OK");
  // One flag sets three fields: Online, Status and Encode all follow `online`, while Record is
  // always OFF.
  d.add(d.root, "Online", online ? "ONLINE" : "OFFLINE");
  d.add(d.root, "Status", online ? "OK" : "ERROR");
  d.add(d.root, "Encode", online ? "ON" : "OFF");
  d.add(d.root, "Record", "OFF");
  d.add(d.root, "DeviceTime", deviceTime);
  d.root.append_child("Alarmstatus").append_attribute("Num") = "0";
  return d.text();
}

std::string gbResult(std::string_view cmdType, std::string_view sn, std::string_view deviceId, bool ok,
                     std::string_view reason, tGbCharset cs) {
  tDoc d("Response", cs);
  d.add(d.root, "CmdType", cmdType);
  d.add(d.root, "SN", sn);
  d.add(d.root, "DeviceID", deviceId);
  d.add(d.root, "Result", ok ? "OK" : "ERROR");
  // A Reason element is written only for a failure that has a reason text.
  if (!ok && !reason.empty()) d.add(d.root, "Reason", reason);
  return d.text();
}

std::string gbQuery(std::string_view cmdType, uint32_t sn, std::string_view deviceId, tGbCharset cs) {
  tDoc d("Query", cs);
  d.add(d.root, "CmdType", cmdType);
  d.add(d.root, "SN", std::to_string(sn));
  d.add(d.root, "DeviceID", deviceId);
  return d.text();
}

std::string gbPtzControl(uint32_t sn, std::string_view deviceId, std::string_view ptzCmd, tGbCharset cs) {
  tDoc d("Control", cs);
  d.add(d.root, "CmdType", "DeviceControl");
  d.add(d.root, "SN", std::to_string(sn));
  d.add(d.root, "DeviceID", deviceId);
  d.add(d.root, "PTZCmd", ptzCmd);
  return d.text();
}

std::optional<double> gbTimeValue(std::string_view t) {
  // Exactly "YYYY-MM-DDThh:mm:ss"; a platform adding fractions or a zone is
  // read up to the seconds.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  // Returns -1 for a non-digit, which the range checks below then reject. Example: an 'x' in the
  // hour gives -1, so h < 0 fails.
  const auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  // Days up to 31 pass for every month; the field ranges alone are checked here before
  // encodeDateTime is called.
  if (y < 1900 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59)
    return std::nullopt;
  return encodeDateTime(y, mo, d, h, mi, s);
}

std::string gbTimeText(double dt) {
  const tDateTimeParts p = decodeDateTime(dt);
  char b[40];
  // Writes the 'T' form even though the reader also accepts a space in that position.
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return b;
}

std::optional<uint8_t> gbRecordTypeCode(std::string_view type) {
  // An empty type counts as all; names are matched ignoring case.
  if (type.empty() || equalsNoCase(type, "all")) return uint8_t(255);
  if (equalsNoCase(type, "time")) return uint8_t(16);
  if (equalsNoCase(type, "alarm")) return uint8_t(4);
  if (equalsNoCase(type, "manual")) return uint8_t(2);
  return std::nullopt;
}

// Inverse of gbRecordTypeCode; any code it does not know, including 255, is named "all".
std::string_view gbRecordTypeName(uint8_t code) {
  switch (code) {
    case 16:
      return "time";
    case 4:
      return "alarm";
    case 2:
      return "manual";
    default:
      return "all";
  }
}

std::vector<std::string> gbRecordInfoPages(std::string_view sn, std::string_view deviceId, std::string_view name,
                                           const std::vector<tGbRecordItem>& items, tGbCharset cs, size_t pageItems) {
  return paged(items.size(), pageItems, true, [&](size_t at, size_t n) {
    tDoc d("Response", cs);
    d.add(d.root, "CmdType", "RecordInfo");
    d.add(d.root, "SN", sn);
    d.add(d.root, "DeviceID", deviceId);
    d.add(d.root, "Name", name);
    d.add(d.root, "SumNum", std::to_string(items.size()));
    if (n > 0) {
      auto list = d.root.append_child("RecordList");
      list.append_attribute("Num") = std::to_string(n).c_str();
      for (size_t i = at; i < at + n; ++i) {
        const tGbRecordItem& it = items[i];
        auto x = list.append_child("Item");
        d.add(x, "DeviceID", it.deviceId);
        d.add(x, "Name", it.name);
        d.add(x, "FilePath", it.filePath);
        d.add(x, "Address", it.address);
        d.add(x, "StartTime", it.startTime);
        d.add(x, "EndTime", it.endTime);
        d.add(x, "Secrecy", "0");
        d.add(x, "Type", it.type);
      }
    }
    return d.text();
  });
}

std::string gbAlarmNotify(uint32_t sn, const tGbAlarm& a, tGbCharset cs) {
  tDoc d("Notify", cs);
  d.add(d.root, "CmdType", "Alarm");
  d.add(d.root, "SN", std::to_string(sn));
  d.add(d.root, "DeviceID", a.deviceId);
  d.add(d.root, "AlarmPriority", std::to_string(a.priority));
  d.add(d.root, "AlarmMethod", std::to_string(a.method));
  d.add(d.root, "AlarmTime", a.time);
  if (!a.description.empty()) d.add(d.root, "AlarmDescription", a.description);
  // The Info element and its AlarmType appear only for a positive alarmType.
  if (a.alarmType > 0) d.add(d.root.append_child("Info"), "AlarmType", std::to_string(a.alarmType));
  return d.text();
}

std::vector<std::string> gbCatalogNotifyPages(uint32_t sn, std::string_view deviceId,
                                              const std::vector<tGbCatalogItem>& items, tGbCharset cs,
                                              size_t pageItems) {
  // The number is turned into text once, outside the lambda, because catalogPage takes a
  // string_view that must stay valid across every page.
  const std::string snText = std::to_string(sn);
  // emptyPage is false, so no changes produce no documents rather than an empty Notify.
  return paged(items.size(), pageItems, false,
               [&](size_t at, size_t n) { return catalogPage("Notify", snText, deviceId, items, at, n, cs); });
}

std::vector<tGbCatalogItem> gbCatalogChanges(const std::vector<tGbCatalogItem>& before,
                                             const std::vector<tGbCatalogItem>& now) {
  // Keys are views into the two vectors' ids, valid only during this call; with duplicate ids the
  // first occurrence wins in each map.
  std::map<std::string_view, const tGbCatalogItem*> old, seen;
  for (const auto& it : before) old.emplace(it.deviceId, &it);
  for (const auto& it : now) seen.emplace(it.deviceId, &it);
  std::vector<tGbCatalogItem> out;
  for (const auto& it : before)
    if (!seen.count(it.deviceId)) {
      tGbCatalogItem x;
      x.deviceId = it.deviceId;
      x.event = "DEL";
      out.push_back(std::move(x));
    }
  for (const auto& it : now) {
    const auto o = old.find(it.deviceId);
    tGbCatalogItem x = it;
    // Events are cleared on both sides before comparing, so an event left over from an earlier
    // notification never counts as a change.
    x.event.clear();
    if (o == old.end()) {
      x.event = "ADD";
    } else {
      tGbCatalogItem was = *o->second;
      was.event.clear();
      if (was == x) continue;
      // After copying the new online state into the old item, equality means only Status changed.
      // Example: the same name with online going from true to false gives OFF; a renamed channel
      // gives UPDATE with the full item.
      was.online = x.online;
      if (was == x) {
        x.event = x.online ? "ON" : "OFF";
      } else {
        x.event = "UPDATE";
      }
    }
    out.push_back(std::move(x));
  }
  return out;
}

std::string gbPresetList(std::string_view sn, std::string_view deviceId,
                         const std::vector<std::pair<uint32_t, std::string>>& presets, tGbCharset cs) {
  tDoc d("Response", cs);
  d.add(d.root, "CmdType", "PresetQuery");
  d.add(d.root, "SN", sn);
  d.add(d.root, "DeviceID", deviceId);
  auto list = d.root.append_child("PresetList");
  // Num is the full count: presets are not paged, and an empty list gives a PresetList with Num 0.
  list.append_attribute("Num") = std::to_string(presets.size()).c_str();
  for (const auto& [index, name] : presets) {
    auto x = list.append_child("Item");
    d.add(x, "PresetID", std::to_string(index));
    d.add(x, "PresetName", name);
  }
  return d.text();
}

std::string gbConfigBasic(std::string_view sn, const tGbBasicParam& p, tGbCharset cs) {
  tDoc d("Response", cs);
  d.add(d.root, "CmdType", "ConfigDownload");
  d.add(d.root, "SN", sn);
  d.add(d.root, "DeviceID", p.deviceId);
  d.add(d.root, "Result", "OK");
  auto b = d.root.append_child("BasicParam");
  d.add(b, "Name", p.name);
  // DeviceID appears both at the root and inside BasicParam.
  d.add(b, "DeviceID", p.deviceId);
  d.add(b, "SIPServerID", p.serverId);
  d.add(b, "SIPServerIP", p.serverIp);
  d.add(b, "SIPServerPort", std::to_string(p.serverPort));
  d.add(b, "DomainName", p.domain);
  d.add(b, "Expiration", std::to_string(p.expiration));
  d.add(b, "HeartBeatInterval", std::to_string(p.heartBeatInterval));
  d.add(b, "HeartBeatCount", std::to_string(p.heartBeatCount));
  return d.text();
}

std::string gbBodyBytes(std::string_view utf8Doc, tGbCharset cs) {
  // This is the only place where outgoing text leaves UTF-8; the GBK conversion is used for the
  // GB2312 value.
  return cs == tGbCharset::Gb2312 ? utf8ToGbk(utf8Doc) : std::string(utf8Doc);
}

}  // namespace dozivo::gb
