#include "gb28181/GbManscdp.h"

#include <pugixml.hpp>
#include <sstream>

#include "core/Gbk.h"

namespace dozivo::gb {

namespace {

// Longest field we keep from a platform's body (ids are 20, SN at most 10).
constexpr size_t kMaxField = 64;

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

std::string trimmed(const char* s) {
  std::string_view v(s);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return std::string(v);
}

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
  tDoc(const char* rootName, tGbCharset cs) {
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = std::string(gbCharsetName(cs)).c_str();
    root = doc.append_child(rootName);
  }
  void add(pugi::xml_node at, const char* name, std::string_view text) const {
    at.append_child(name).text().set(std::string(text).c_str());
  }
  std::string text() const {
    std::ostringstream out;
    doc.save(out, "", pugi::format_indent, pugi::encoding_utf8);
    return out.str();
  }
};

}  // namespace

std::optional<tGbCharset> gbCharsetOf(std::string_view name) {
  if (equalsNoCase(name, "GB2312") || equalsNoCase(name, "GBK") || equalsNoCase(name, "GB18030"))
    return tGbCharset::Gb2312;
  if (equalsNoCase(name, "UTF-8") || equalsNoCase(name, "UTF8")) return tGbCharset::Utf8;
  return std::nullopt;
}

std::string_view gbCharsetName(tGbCharset c) {
  return c == tGbCharset::Gb2312 ? "GB2312" : "UTF-8";
}

bool isGbId(std::string_view id) {
  if (id.size() != 20) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<tGbRequest> parseGbBody(std::string_view body, std::string& why) {
  if (body.empty()) {
    why = "empty body";
    return std::nullopt;
  }
  if (body.size() > kMaxBodyBytes) {
    why = "body of " + std::to_string(body.size()) + " bytes (at most " + std::to_string(kMaxBodyBytes) + ")";
    return std::nullopt;
  }
  pugi::xml_document doc;
  // The bytes are read as they are: the fields we need are ASCII in both
  // character sets, so a GB2312 body needs no conversion here.
  const auto res = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res) {
    why = std::string("not XML: ") + res.description() + " at byte " + std::to_string(res.offset);
    return std::nullopt;
  }
  const pugi::xml_node root = doc.document_element();
  tGbRequest r;
  r.root = root.name();
  bool tooLong = false;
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
  if (const auto list = root.child("DeviceList")) {
    r.listNum = number(list.attribute("Num").value());
    for (const auto item : list.children("Item")) {
      if (r.itemIds.size() >= 1000) break;
      std::string id = trimmed(item.child("DeviceID").text().get());
      if (id.size() <= kMaxField) r.itemIds.push_back(std::move(id));
    }
  }
  if (tooLong) {
    why = "a field longer than " + std::to_string(kMaxField) + " characters";
    return std::nullopt;
  }
  if (r.cmdType.empty() || r.sn.empty() || r.deviceId.empty()) {
    why = "no CmdType, SN or DeviceID";
    return std::nullopt;
  }
  return r;
}

std::string gbKeepalive(uint32_t sn, std::string_view deviceId, tGbCharset cs) {
  tDoc d("Notify", cs);
  d.add(d.root, "CmdType", "Keepalive");
  d.add(d.root, "SN", std::to_string(sn));
  d.add(d.root, "DeviceID", deviceId);
  d.add(d.root, "Status", "OK");
  return d.text();
}

std::vector<std::string> gbCatalogPages(std::string_view sn, std::string_view deviceId,
                                        const std::vector<tGbCatalogItem>& items, tGbCharset cs, size_t pageItems) {
  if (pageItems == 0) pageItems = 1;
  std::vector<std::string> pages;
  size_t at = 0;
  do {
    const size_t n = std::min(pageItems, items.size() - at);
    tDoc d("Response", cs);
    d.add(d.root, "CmdType", "Catalog");
    d.add(d.root, "SN", sn);
    d.add(d.root, "DeviceID", deviceId);
    d.add(d.root, "SumNum", std::to_string(items.size()));
    auto list = d.root.append_child("DeviceList");
    list.append_attribute("Num") = std::to_string(n).c_str();
    for (size_t i = at; i < at + n; ++i) {
      const tGbCatalogItem& it = items[i];
      auto x = list.append_child("Item");
      d.add(x, "DeviceID", it.deviceId);
      d.add(x, "Name", it.name);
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
    }
    pages.push_back(d.text());
    at += n;
  } while (at < items.size());
  return pages;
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

std::string gbBodyBytes(std::string_view utf8Doc, tGbCharset cs) {
  return cs == tGbCharset::Gb2312 ? utf8ToGbk(utf8Doc) : std::string(utf8Doc);
}

}  // namespace dozivo::gb
