// The PTZ word table and the DeviceInfo / PresetList answer bodies.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeLookup.h"
#include "core/wire/Command.h"
#include "core/wire/DeviceParams.h"
#include "core/wire/NvsRecords.h"
#include "sip/catalog/SipQueryBodies.h"

using namespace catalog;

// Words may carry a lowercase "0x" prefix; "0X" is not recognised. The four-digit words match only
// exactly, so "04020" falls to the default {DVM_Ptz, 0, 5}. The 1101, 1102 and 1201 prefixes need
// two decimal digits after them and ignore anything beyond those, so "11010399" gives data 3. When
// those digits are short or not decimal, the result is nullopt, not the default. "0901" matches as
// a prefix, so "090155" still stops all. "PresetList" matches only in that exact case.
TEST(PtzWords, TableAndOrderOfChecks) {
  struct {
    const char* word;
    std::optional<tPtzWord> want;
  } cases[] = {
      // the twenty words, both forms
      {"0402", tPtzWord{DVM_Ptz, 2, 5}},
      {"0x0402", tPtzWord{DVM_Ptz, 2, 5}},
      {"0401", tPtzWord{DVM_PtzStop, 2, 5}},
      {"0x0401", tPtzWord{DVM_PtzStop, 2, 5}},
      {"0102", tPtzWord{DVM_Ptz, 14, 5}},
      {"0101", tPtzWord{DVM_PtzStop, 14, 5}},
      {"0103", tPtzWord{DVM_Ptz, 13, 5}},
      {"0104", tPtzWord{DVM_PtzStop, 13, 5}},
      {"0202", tPtzWord{DVM_Ptz, 9, 5}},
      {"0201", tPtzWord{DVM_PtzStop, 9, 5}},
      {"0204", tPtzWord{DVM_Ptz, 10, 5}},
      {"0203", tPtzWord{DVM_PtzStop, 10, 5}},
      {"0302", tPtzWord{DVM_Ptz, 12, 5}},
      {"0301", tPtzWord{DVM_PtzStop, 12, 5}},
      {"0304", tPtzWord{DVM_Ptz, 11, 5}},
      {"0x0303", tPtzWord{DVM_PtzStop, 11, 5}},
      {"0404", tPtzWord{DVM_Ptz, 8, 5}},
      {"0403", tPtzWord{DVM_PtzStop, 8, 5}},
      {"0502", tPtzWord{DVM_Ptz, 6, 5}},
      {"0501", tPtzWord{DVM_PtzStop, 6, 5}},
      {"0504", tPtzWord{DVM_Ptz, 4, 5}},
      {"0x0503", tPtzWord{DVM_PtzStop, 4, 5}},
      // exact words only: a longer word is not one of them
      {"04020", tPtzWord{DVM_Ptz, 0, 5}},
      // prefixes with two decimal digits of data
      {"110103", tPtzWord{DVM_Ptz, 15, 3}},
      {"11010399", tPtzWord{DVM_Ptz, 15, 3}},
      {"110299", tPtzWord{DVM_Ptz, 17, 99}},
      {"0x120112", tPtzWord{DVM_Ptz, 16, 12}},
      {"0x110207", tPtzWord{DVM_Ptz, 17, 7}},
      {"1101", std::nullopt},
      {"11013", std::nullopt},
      {"1101x3", std::nullopt},
      {"0x1201-1", std::nullopt},
      // the preset word, stop-all in both forms
      {"PresetList", tPtzWord{DVM_Ptz, 21, 5}},
      {"presetlist", tPtzWord{DVM_Ptz, 0, 5}},
      {"0901", tPtzWord{DVM_PtzStop, 255, 4}},
      {"0x0901", tPtzWord{DVM_PtzStop, 255, 4}},
      {"090155", tPtzWord{DVM_PtzStop, 255, 4}},
      // anything else
      {"", tPtzWord{DVM_Ptz, 0, 5}},
      {"0X0402", tPtzWord{DVM_Ptz, 0, 5}},
      {"7777", tPtzWord{DVM_Ptz, 0, 5}},
  };
  // Comparing optionals checks both presence and the contained word.
  for (const auto& t : cases) EXPECT_EQ(ptzWord(t.word), t.want) << t.word;
}

// The word's type, subtype and data are copied into the record together with the device guid and
// port. In this case, passing 2 yields fHwnd 0x7002.
TEST(PtzWords, RecordForTheDevice) {
  const tRemoteCtrl c = ptzRecord(*ptzWord("0x0901"), dztest::devGuid(4), 3, 2);
  tRemoteCtrl want{};
  want.ftype = DVM_PtzStop;
  want.fsubtype = 255;
  want.fdata = 4;
  want.fguid = dztest::devGuid(4);
  want.fport = 3;
  want.fHwnd = 0x7002;
  // Both records are compared through their 68-byte wire encodings, so every encoded field counts,
  // including those the builder leaves zero.
  uint8_t a[68], b[68];
  wireEncode(c, a);
  wireEncode(want, b);
  EXPECT_EQ(std::memcmp(a, b, 68), 0);
}

namespace {
// Each text is copied into a 32-byte field with strncpy. A source of 32 bytes or more fills the
// field with no terminator, which the truncation case below relies on.
std::vector<uint8_t> onvif(const char* maker, const char* model, const char* fw, uint8_t chans) {
  tonvifparam p{};
  std::strncpy(p.fonvifDev.fproname, maker, 32);
  std::strncpy(p.fonvifDev.fdevname, model, 32);
  std::strncpy(p.fonvifDev.fdevver, fw, 32);
  p.fonvifDev.byVideoChanNum = chans;
  std::vector<uint8_t> b(tonvifparam::kSize);
  wireEncode(p, b.data());
  return b;
}
}  // namespace

TEST(DeviceInfoBody, FromTheDeviceParameters) {
  // Manufacturer and model contain &, < and >, which the body must escape. The firmware text
  // passes unchanged and the channel count becomes MaxCamera.
  auto b = onvif("Maker & Sons", "M<1>", "V2.0.1", 16);
  // This body separates elements with CRLF and has no indentation, unlike the catalog and preset
  // bodies.
  ASSERT_EQ(deviceInfoBody(b.data(), b.size()),
            "<?xml version=\"1.0\"?><Response>\r\n<QueryResponse>\r\n<Variable>DeviceInfo</Variable>\r\n"
            "<Result>0</Result>\r\n<Manufacturer>Maker &amp; Sons</Manufacturer>\r\n<Model>M&lt;1&gt;</Model>\r\n"
            "<Firmware>V2.0.1</Firmware>\r\n<MaxCamera>16</MaxCamera>\r\n</QueryResponse>\r\n</Response>");
  // A text that fills its field stops at 32 bytes.
  auto full = onvif(std::string(40, 'A').c_str(), "m", "f", 1);
  // Forty 'A's are written, but only the 32 that fit the field appear in the body.
  EXPECT_NE(deviceInfoBody(full.data(), full.size())->find("<Manufacturer>" + std::string(32, 'A') + "</"),
            std::string::npos);
  // The whole record or nothing.
  EXPECT_FALSE(deviceInfoBody(b.data(), b.size() - 1));
  EXPECT_FALSE(deviceInfoBody(nullptr, 0));
  // The fixed body has the same layout with constant values and needs no device record.
  EXPECT_EQ(deviceInfoFixedBody(),
            "<?xml version=\"1.0\"?><Response>\r\n<QueryResponse>\r\n<Variable>DeviceInfo</Variable>\r\n"
            "<Result>0</Result>\r\n<Manufacturer>Tavrin</Manufacturer>\r\n<Model>TavRinVideoPlat</Model>\r\n"
            "<Firmware>2.0</Firmware>\r\n<MaxCamera>1000</MaxCamera>\r\n</QueryResponse>\r\n</Response>");
}

namespace {
// The payload is a 4-byte count in native byte order, followed by `present` encoded preset
// records. The count may disagree with the records that follow, which is how the bounds cases are
// built.
std::vector<uint8_t> presets(int32_t count, size_t present, const char* name = "p") {
  std::vector<uint8_t> b(4 + present * tPreset::kSize, 0);
  std::memcpy(b.data(), &count, 4);
  for (size_t i = 0; i < present; ++i) {
    tPreset p{};
    p.index = int32_t(i + 1);
    std::strncpy(p.Name, name, sizeof p.Name);
    wireEncode(p, b.data() + 4 + i * tPreset::kSize);
  }
  return b;
}
}  // namespace

// A list is accepted only if its count is non-negative and the buffer holds that many records. A
// count of 0x7FFFFFFF with one record is rejected, not wrapped. A valid count above 500 is
// accepted but cut to 500 entries.
TEST(PresetList, PayloadBoundsAndClamp) {
  struct {
    const char* what;
    int32_t count;
    size_t present;
    std::optional<size_t> kept;
  } cases[] = {
      {"empty list", 0, 0, 0u},
      {"two", 2, 2, 2u},
      {"short by one entry", 3, 2, std::nullopt},
      {"negative count", -1, 0, std::nullopt},
      {"huge count", 0x7FFFFFFF, 1, std::nullopt},
      {"more than 500 kept to 500", 501, 501, 500u},
  };
  for (const auto& t : cases) {
    auto b = presets(t.count, t.present);
    auto got = parsePresetList(b.data(), b.size());
    ASSERT_EQ(got.has_value(), t.kept.has_value()) << t.what;
    if (got) {
      EXPECT_EQ(got->size(), *t.kept) << t.what;
    }
  }
  EXPECT_FALSE(parsePresetList(nullptr, 0));
  std::vector<uint8_t> three = {1, 0, 0};
  // Three bytes cannot hold the 4-byte count.
  EXPECT_FALSE(parsePresetList(three.data(), three.size()));
}

TEST(PresetList, Body) {
  std::vector<tPresetEntry> p = {{1, "Gate"}, {2, "Door <B> & C"}, {7, "x"}};
  // With FromIndex 1 and ToIndex 2, the first two entries are listed and RealNum is 2.
  // Descriptions are escaped the same way as catalog names.
  EXPECT_EQ(presetListBody(p, 1, 2),
            "<?xml version=\"1.0\"?>\r\n"
            "<Response>\n"
            "\t<QueryResponse>\n"
            "\t\t<Variable>PresetList</Variable>\n"
            "\t\t<Result>0</Result>\n"
            "\t\t<RealNum>2</RealNum>\n"
            "\t\t<FromIndex>1</FromIndex>\n"
            "\t\t<ToIndex>2</ToIndex>\n"
            "\t\t<PresetInfoList>\n"
            "\t\t\t<Item>\n"
            "\t\t\t\t<Value>1</Value>\n"
            "\t\t\t\t<Description>Gate</Description>\n"
            "\t\t\t</Item>\n"
            "\t\t\t<Item>\n"
            "\t\t\t\t<Value>2</Value>\n"
            "\t\t\t\t<Description>Door &lt;B&gt; &amp; C</Description>\n"
            "\t\t\t</Item>\n"
            "\t\t</PresetInfoList>\n"
            "\t</QueryResponse>\n"
            "</Response>\n");
  // ToIndex beyond the list lists all; the list starts at the first entry
  // whatever FromIndex says; a negative ToIndex lists none.
  EXPECT_NE(presetListBody(p, 3, 100).find("<RealNum>3</RealNum>"), std::string::npos);
  EXPECT_NE(presetListBody(p, 3, 100).find("<Value>1</Value>"), std::string::npos);
  EXPECT_NE(presetListBody(p, 1, -4).find("<RealNum>0</RealNum>"), std::string::npos);
}
