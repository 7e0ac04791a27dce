// The console's recording search: the form checks and the answer's JSON,
// and the camera tree naming its channels for it.
#include <gtest/gtest.h>

#include "console/ConsoleModel.h"
#include "core/VDHelpers.h"
#include "web/WebRecords.h"
#include "web/WebText.h"

using namespace dozivo::web;

namespace {
const std::string kCam = "4E56530000004000800000000000D001000001";
}

// Accepted forms allow either 'T' or a space between date and time and optional seconds. The end
// must be after the begin, the span at most 31 days and the month real; type 4 passes and 7 does
// not.
TEST(WebRecords, FormIsCheckedBeforeAnySearch) {
  struct {
    std::map<std::string, std::string> form;
    bool ok;
  } cases[] = {
      {{{"vdid", kCam}, {"from", "2026-12-13T10:00"}, {"to", "2026-12-13T10:00:05"}}, true},
      {{{"vdid", "4e56530000004000800000000000d001000001"},
        {"from", "2026-12-13 10:00"},
        {"to", "2026-12-13 11:00"},
        {"type", "4"}},
       true},
      {{{"from", "2026-12-13T10:00"}, {"to", "2026-12-13T11:00"}}, false},                            // no camera
      {{{"vdid", kCam.substr(1)}, {"from", "2026-12-13T10:00"}, {"to", "2026-12-13T11:00"}}, false},  // short
      {{{"vdid", kCam.substr(0, 32) + "00000x"}, {"from", "2026-12-13T10:00"}, {"to", "2026-12-13T11:00"}}, false},
      {{{"vdid", kCam}, {"from", "2026-12-13T11:00"}, {"to", "2026-12-13T10:00"}}, false},                 // reversed
      {{{"vdid", kCam}, {"from", "2026-12-13T10:00"}, {"to", "2026-12-13T10:00"}}, false},                 // empty
      {{{"vdid", kCam}, {"from", "2026-10-01T10:00"}, {"to", "2026-12-13T10:00"}}, false},                 // > 31 days
      {{{"vdid", kCam}, {"from", "2026-13-13T10:00"}, {"to", "2026-12-13T11:00"}}, false},                 // month 13
      {{{"vdid", kCam}, {"from", "2026-12-13T10:00"}, {"to", "2026-12-13T11:00"}, {"type", "7"}}, false},  // type
      {{{"vdid", kCam}, {"from", "yesterday"}, {"to", "2026-12-13T11:00"}}, false},
  };
  for (const auto& c : cases) {
    tWebRecordQuery q;
    const std::string err = parseRecordForm(c.form, q);
    EXPECT_EQ(err.empty(), c.ok) << (c.form.count("from") ? c.form.at("from") : "") << " " << err;
    if (c.ok) {
      // The camera id comes back upper-cased, and the range is never empty.
      EXPECT_EQ(q.vdid, kCam);  // upper case
      EXPECT_GT(q.end, q.begin);
    }
  }
  tWebRecordQuery q;
  // Parses an exact form to check the encoded times and the default type.
  ASSERT_EQ(parseRecordForm({{"vdid", kCam}, {"from", "2026-12-13T10:00:00"}, {"to", "2026-12-13T10:00:05"}}, q), "");
  EXPECT_EQ(q.begin, encodeDateTime(2026, 12, 13, 10, 0, 0));
  EXPECT_EQ(q.end, encodeDateTime(2026, 12, 13, 10, 0, 5));
  // With no type in the form, the query's type is 255.
  EXPECT_EQ(q.type, 255);
}

TEST(WebRecords, AnswerJsonEscapesWhatItCarries) {
  tWebRecordReply r;
  // The name holds a quote and the URL ends in a backslash; both must come out escaped in the
  // JSON.
  r.files.push_back({0, "n\"1", "2026-12-13 10:00:00", "2026-12-13 10:00:02", 5, "rtsp://h:554/record/G_1_0\\"});
  EXPECT_EQ(recordsJson(r),
            "{\"files\":[{\"index\":0,\"name\":\"n\\\"1\",\"begin\":\"2026-12-13 10:00:00\",\"end\":\"2026-12-13 "
            "10:00:02\",\"size\":5,\"url\":\"rtsp://h:554/record/G_1_0\\\\\"}]}");
  // A reply with error text becomes an error object and drops the files; an empty reply gives an
  // empty files list.
  EXPECT_EQ(recordsJson({"没有", {}}), "{\"error\":\"records\",\"text\":" + jsonString("没有") + "}");
  EXPECT_EQ(recordsJson({}), "{\"files\":[]}");
}

TEST(WebRecords, CameraRowsOfOneChannelCarryTheirVdid) {
  tConsoleRow dev;
  dev.text = "device";
  tConsoleRow ch;
  ch.text = "camera";
  ch.vdid = kCam;
  dev.children.push_back(ch);
  // Only rows with a vdid get a "v" key, written last in the row's object. The check after this
  // one shows it appears once, on the camera row and not the device row.
  const std::string j = treeJson({dev});
  EXPECT_NE(j.find(",\"v\":\"" + kCam + "\"}"), std::string::npos) << j;
  EXPECT_EQ(j.find("\"v\"", j.find("\"v\"") + 1), std::string::npos) << j;  // the device row has none
}
