#include "sip/catalog/SipQueryBodies.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/ByteReader.h"
#include "core/wire/Command.h"
#include "core/wire/DeviceParams.h"
#include "core/wire/NvsRecords.h"
#include "sip/catalog/XmlText.h"

namespace catalog {

namespace {

struct tExact {
  const char* word;
  tPtzWord cmd;
};

constexpr std::array<tExact, 20> kExact{{
    {"0102", {DVM_Ptz, 14, 5}},     {"0101", {DVM_PtzStop, 14, 5}}, {"0103", {DVM_Ptz, 13, 5}},
    {"0104", {DVM_PtzStop, 13, 5}}, {"0202", {DVM_Ptz, 9, 5}},      {"0201", {DVM_PtzStop, 9, 5}},
    {"0204", {DVM_Ptz, 10, 5}},     {"0203", {DVM_PtzStop, 10, 5}}, {"0302", {DVM_Ptz, 12, 5}},
    {"0301", {DVM_PtzStop, 12, 5}}, {"0304", {DVM_Ptz, 11, 5}},     {"0303", {DVM_PtzStop, 11, 5}},
    {"0402", {DVM_Ptz, 2, 5}},      {"0401", {DVM_PtzStop, 2, 5}},  {"0404", {DVM_Ptz, 8, 5}},
    {"0403", {DVM_PtzStop, 8, 5}},  {"0502", {DVM_Ptz, 6, 5}},      {"0501", {DVM_PtzStop, 6, 5}},
    {"0504", {DVM_Ptz, 4, 5}},      {"0503", {DVM_PtzStop, 4, 5}},
}};

struct tPrefix {
  const char* prefix;
  uint8_t ftype, fsubtype;
  bool dataFollows;  // the two characters after the prefix are the data
};

// The order of checks after the exact words; "PresetList" sits between
// the plain prefixes and 0901.
constexpr std::array<tPrefix, 4> kPlain{{
    {"1101", DVM_Ptz, 15, true},
    {"1102", DVM_Ptz, 17, true},
    {"1201", DVM_Ptz, 16, true},
    {"0901", DVM_PtzStop, 255, false},
}};

std::optional<tPtzWord> prefixed(std::string_view cmd, const tPrefix& p) {
  const std::string_view rest = cmd.substr(std::strlen(p.prefix));
  if (!p.dataFollows) return tPtzWord{p.ftype, p.fsubtype, 4};
  if (rest.size() < 2 || rest[0] < '0' || rest[0] > '9' || rest[1] < '0' || rest[1] > '9') return std::nullopt;
  return tPtzWord{p.ftype, p.fsubtype, static_cast<uint8_t>((rest[0] - '0') * 10 + (rest[1] - '0'))};
}

// Returns true when the word starts with the prefix (then `out` is the
// outcome, possibly "drop").
bool tryPrefixes(std::string_view cmd, std::string_view hex, size_t first, size_t last, std::optional<tPtzWord>& out) {
  for (size_t i = first; i < last; ++i) {
    const std::string full = std::string(hex) + kPlain[i].prefix;
    if (cmd.starts_with(full)) {
      out = prefixed(cmd.substr(hex.size()), kPlain[i]);
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<tPtzWord> ptzWord(std::string_view command) {
  for (const auto& e : kExact)
    if (command == e.word || (command.starts_with("0x") && command.substr(2) == e.word)) return e.cmd;
  std::optional<tPtzWord> out;
  if (tryPrefixes(command, "", 0, 3, out)) return out;
  if (command == "PresetList") return tPtzWord{DVM_Ptz, DVM_PtzPresetList, 5};
  if (tryPrefixes(command, "", 3, 4, out)) return out;
  if (tryPrefixes(command, "0x", 0, 4, out)) return out;
  return tPtzWord{DVM_Ptz, 0, 5};
}

tRemoteCtrl ptzRecord(const tPtzWord& w, const tGUID& dev, int32_t fport, int32_t clientIndex) {
  tRemoteCtrl c{};
  c.ftype = w.ftype;
  c.fsubtype = w.fsubtype;
  c.fdata = w.fdata;
  c.fguid = dev;
  c.fport = fport;
  c.fHwnd = cnSipHwndBase + clientIndex;
  return c;
}

std::string deviceInfoFixedBody() {
  return "<?xml version=\"1.0\"?><Response>\r\n<QueryResponse>\r\n<Variable>DeviceInfo</Variable>\r\n"
         "<Result>0</Result>\r\n<Manufacturer>Tavrin</Manufacturer>\r\n<Model>TavRinVideoPlat</Model>\r\n"
         "<Firmware>2.0</Firmware>\r\n<MaxCamera>1000</MaxCamera>\r\n</QueryResponse>\r\n</Response>";
}

std::optional<std::string> deviceInfoBody(const uint8_t* payload, size_t n) {
  tonvifparam p;
  if (!payload || !wireDecode(payload, n, p)) return std::nullopt;
  const tonvifDev& d = p.fonvifDev;
  return "<?xml version=\"1.0\"?><Response>\r\n<QueryResponse>\r\n<Variable>DeviceInfo</Variable>\r\n"
         "<Result>0</Result>\r\n<Manufacturer>" +
         xml::escape(fieldText(d.fproname)) + "</Manufacturer>\r\n" + "<Model>" + xml::escape(fieldText(d.fdevname)) +
         "</Model>\r\n" + "<Firmware>" + xml::escape(fieldText(d.fdevver)) + "</Firmware>\r\n" + "<MaxCamera>" +
         std::to_string(d.byVideoChanNum) + "</MaxCamera>\r\n" + "</QueryResponse>\r\n" + "</Response>";
}

std::optional<std::vector<tPresetEntry>> parsePresetList(const uint8_t* payload, size_t n) {
  ByteReader r(payload, n);
  int32_t count = 0;
  if (!r.getI32(count) || count < 0) return std::nullopt;
  if (uint64_t(count) * tPreset::kSize > r.remaining()) return std::nullopt;
  const size_t keep = std::min<size_t>(size_t(count), kMaxPresets);
  std::vector<tPresetEntry> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    tPresetEntry e;
    if (!r.getI32(e.index) || !r.getFieldText(128, e.name)) return std::nullopt;
    out.push_back(std::move(e));
  }
  return out;
}

std::string presetListBody(const std::vector<tPresetEntry>& presets, int32_t from, int32_t to) {
  const size_t real = to <= 0 ? 0 : std::min<size_t>(size_t(to), presets.size());
  pugi::xml_document doc;
  auto q = doc.append_child("Response").append_child("QueryResponse");
  xml::add(q, "Variable", "PresetList");
  xml::add(q, "Result", "0");
  xml::add(q, "RealNum", std::to_string(real));
  xml::add(q, "FromIndex", std::to_string(from));
  xml::add(q, "ToIndex", std::to_string(to));
  auto list = q.append_child("PresetInfoList");
  for (size_t i = 0; i < real; ++i) {
    auto item = list.append_child("Item");
    xml::add(item, "Value", std::to_string(presets[i].index));
    xml::add(item, "Description", presets[i].name);
  }
  return xml::readable(doc, "<?xml version=\"1.0\"?>\r\n");
}

}  // namespace catalog
