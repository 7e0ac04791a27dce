// The FileList pieces: the search window read from a request, and the
// answer document in both record forms.
#include <gtest/gtest.h>

#include "core/VDHelpers.h"
#include "core/wire/ReplayRecords.h"
#include "sip/catalog/SipFileList.h"

using namespace catalog;

namespace {

tGUID devGuid() {
  tGUID g{};
  selfStringToGUID("4E56530000004000800000000000D001", g);
  return g;
}

tReplayFileSet found(int n) {
  tReplayFileSet s;
  for (int i = 0; i < n; ++i) {
    tVDPlayFileinfox x{};
    x.fguid = devGuid();
    x.fport = 3;
    x.struStartTime = encodeDateTime(2026, 12, 13, 10, 0, 2 * i);
    x.struStopTime = encodeDateTime(2026, 12, 13, 10, 0, 2 * i + 2);
    x.dwFileSize = (5u << 20) + 17;
    setFieldText(x.sFileName, "ch04_" + std::to_string(i) + ".dav");
    s.filesx.push_back(x);
  }
  return s;
}

}  // namespace

TEST(FileListTime, PositionalReadAndRefusals) {
  struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"20261213T100005Z", encodeDateTime(2026, 12, 13, 10, 0, 5)},
      {"20261213 235959", encodeDateTime(2026, 12, 13, 23, 59, 59)},  // the 9th character is any
      {"20260101T000000anything", encodeDateTime(2026, 1, 1)},        // after the 15th ignored
      {"20261213T10000", std::nullopt},                               // short
      {"2026x213T100005Z", std::nullopt},                             // not decimal
      {"20261313T100005Z", std::nullopt},                             // month 13
      {"20261213T240000Z", std::nullopt},                             // hour 24
      {"20261200T100000Z", std::nullopt},                             // day 0
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fileListTime(c.text), c.want) << c.text;
  EXPECT_EQ(fileListTimeText(encodeDateTime(2026, 2, 3, 4, 5, 6)), "20260203T040506Z");
}

// The exact document for found-file records: declaration, counts, and per
// item the name with the device's file name, the times and the size in MiB.
TEST(FileListBody, FoundFilesGolden) {
  const auto body = fileListBody(found(2));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<Response>\n\t<QueryResponse>\n\t\t<Variable>FileList</Variable>\n\t\t<Result>0</Result>\n"
            "\t\t<RealFileNum>2</RealFileNum>\n\t\t<FromIndex>1</FromIndex>\n\t\t<ToIndex>2</ToIndex>\n"
            "\t\t<FileInfolist>\n"
            "\t\t\t<Item>\n\t\t\t\t<Name>4E56530000004000800000000000D001_03_0\\ch04_0.dav.h264</Name>\n"
            "\t\t\t\t<BeginTime>20261213T100000Z</BeginTime>\n\t\t\t\t<EndTime>20261213T100002Z</EndTime>\n"
            "\t\t\t\t<FileSize>5</FileSize>\n\t\t\t</Item>\n"
            "\t\t\t<Item>\n\t\t\t\t<Name>4E56530000004000800000000000D001_03_1\\ch04_1.dav.h264</Name>\n"
            "\t\t\t\t<BeginTime>20261213T100002Z</BeginTime>\n\t\t\t\t<EndTime>20261213T100004Z</EndTime>\n"
            "\t\t\t\t<FileSize>5</FileSize>\n\t\t\t</Item>\n"
            "\t\t</FileInfolist>\n\t</QueryResponse>\n</Response>\n");
}

TEST(FileListBody, FullRecordsNamesAndSizes) {
  tReplayFileSet s;
  tVDPlayFileinfo f{};
  f.fVDFileFlag.fguid = devGuid();
  f.fVDFileFlag.fport = 12;
  f.fVDFileFlag.fbegintime = encodeDateTime(2026, 12, 13, 8, 0, 0);
  f.fVDFileFlag.fendtime = encodeDateTime(2026, 12, 13, 9, 0, 0);
  f.fVDFileFlag.fsize = int64_t(3) << 31;  // above 4 GiB: 6144 MiB
  s.files = {f, f};
  EXPECT_EQ(fileListName(s, 1), "4E56530000004000800000000000D001_12_1.h264");
  const auto body = fileListBody(s);
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("<FileSize>6144</FileSize>"), std::string::npos) << *body;
  EXPECT_NE(body->find("<BeginTime>20261213T080000Z</BeginTime>"), std::string::npos) << *body;
}

// Found-file records naming no device are not answered; an empty set is an
// empty list; device text is escaped and stripped of control characters;
// a huge set is cut to what one datagram holds, the counts saying so.
TEST(FileListBody, EdgeCases) {
  tReplayFileSet zero = found(1);
  zero.filesx[0].fguid = tGUID{};
  EXPECT_FALSE(fileListBody(zero));

  const auto empty = fileListBody(tReplayFileSet{});
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("<RealFileNum>0</RealFileNum>"), std::string::npos);
  EXPECT_NE(empty->find("<ToIndex>0</ToIndex>"), std::string::npos);

  tReplayFileSet odd = found(1);
  setFieldText(odd.filesx[0].sFileName, "a<b>&c\r\nd");
  const auto escaped = fileListBody(odd);
  ASSERT_TRUE(escaped);
  EXPECT_NE(escaped->find("_03_0\\a&lt;b&gt;&amp;c__d.h264</Name>"), std::string::npos) << *escaped;

  tReplayFileSet big = found(2000);
  for (auto& x : big.filesx) std::memset(x.sFileName, 'n', sizeof x.sFileName);  // no terminating zero
  const auto cut = fileListBody(big);
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->size(), kMaxFileListBody);
  const size_t at = cut->find("<RealFileNum>") + 13;
  const size_t n = std::stoul(cut->substr(at));
  EXPECT_GT(n, 10u);
  EXPECT_LT(n, 2000u);
  size_t items = 0;
  for (size_t p = 0; (p = cut->find("<Item>", p)) != std::string::npos; ++p) ++items;
  EXPECT_EQ(items, n);
  EXPECT_NE(cut->find("<ToIndex>" + std::to_string(n) + "</ToIndex>"), std::string::npos);
}
