// The decoder manager: cards and outputs, the TV-wall description message,
// the clients' DVM_NatCode sub-codes with their bounds, and the decoders
// behind it (the recording test libraries, the controller simulator, the
// pushed-stream hooks).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "CallLog.h"
#include "DlpSim.h"
#include "GuidOf.h"
#include "core/DbRows.h"
#include "core/Ini.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"
#include "tvwall/NatDecode.h"

using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

tNatLogin row(int devtype, const char* ip, int tv = 0, int sub = 0, int wnd = 0) {
  tNatLogin r;
  std::snprintf(r.sip, sizeof r.sip, "%s", ip);
  std::snprintf(r.suser, sizeof r.suser, "admin");
  std::snprintf(r.spass, sizeof r.spass, "pw");
  r.port = 8000;
  r.devtype = devtype;
  r.ftvwallID = tv, r.fsubwnd = sub, r.fwndID = wnd;
  return r;
}

// The host as the tests see it: every call recorded.
struct tHostLog {
  std::vector<std::vector<uint8_t>> broadcasts;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> replies;
  std::vector<std::pair<int, std::string>> surs;
  std::vector<std::pair<int, int>> tvouts;
  std::vector<std::pair<int, std::string>> pushed;  // output, card address
  std::vector<int> stopped;
  tGUID dev = guidOf(0xD1);

  tWallHost host() {
    tWallHost h;
    h.channel = [this](const tGUID& d, int32_t port) -> std::optional<tWallChannel> {
      if (!(d == dev) || port < 0 || port >= 8) return std::nullopt;
      return tWallChannel{d, port, fmt::format("D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1{:06d}", port)};
    };
    h.channelByVdid = [this](std::string_view v) -> std::optional<tWallChannel> {
      if (v.size() != 38 || v.substr(0, 32) != "00112233445566778899AABBCCDDEEFF") return std::nullopt;
      return tWallChannel{dev, std::atoi(std::string(v.substr(32)).c_str()), std::string(v)};
    };
    h.setoutlinksur = [this](int32_t o, std::string_view v) { surs.emplace_back(o, std::string(v)); };
    h.updateTVOut = [this](int32_t s, int32_t o) { tvouts.emplace_back(s, o); };
    h.broadcast = [this](const std::vector<uint8_t>& m) { broadcasts.push_back(m); };
    h.sendTo = [this](uint32_t c, const std::vector<uint8_t>& m) { replies.emplace_back(c, m); };
    h.putoutstream = [this](int32_t o, const tVDNatDecodeCard& c, const tWallChannel&) {
      pushed.emplace_back(o, std::string(c.fip));
      return true;
    };
    h.stopputoutstream = [this](int32_t o) { stopped.push_back(o); };
    h.rtspUrl = [](const tWallChannel& c) { return "rtsp://10.0.0.1:8554/" + c.vdid; };
    h.localGuid = guidOf(0x10);
    return h;
  }
};

tRemoteCtrl natCode(uint8_t sub) {
  tRemoteCtrl c;
  c.ftype = DVM_NatCode;
  c.fsubtype = sub;
  return c;
}

tRemoteCtrl headOf(const std::vector<uint8_t>& msg) {
  tRemoteCtrl c;
  wireDecode(msg.data(), msg.size(), c);
  return c;
}

int32_t i32At(const std::vector<uint8_t>& b, size_t at) {
  int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

constexpr size_t kHead = tRemoteCtrl::kSize + tTVWall::kSize + 2;

}  // namespace

TEST(NatDecode, RowsBecomeCardsAndNumberedOutputs) {
  tHostLog h;
  tNatDecode d(ntdhik, h.host(), {}, nullptr);
  d.addOne(row(ntdhik, "10.0.0.30"));
  d.addOne(row(ntdOMATE, "10.0.0.31"));
  ASSERT_EQ(d.outputs().size(), 2u);
  EXPECT_EQ(d.outputs()[1].fnouuput, 1);
  EXPECT_EQ(d.cards()[1].foutmin, 1);
  EXPECT_STREQ(d.cards()[1].fip, "10.0.0.31");
  EXPECT_EQ(d.cards()[0].fdevType, ntdhik);
}

TEST(NatDecode, InfoMessageCarriesWallAndOutputs) {
  tHostLog h;
  tNatDecode d(ntdOMATE, h.host(), {}, nullptr);
  d.addOne(row(ntdOMATE, "10.0.0.31"));
  d.addOne(row(ntdOMATE, "10.0.0.32"));
  ASSERT_TRUE(d.DVOutPutStream(1, tWallChannel{h.dev, 3, "x"}));
  d.DealNatDecodeinfo(natCode(DVM_NatCodeInfo), {}, 77);
  ASSERT_EQ(h.replies.size(), 1u);
  const auto& m = h.replies[0].second;
  EXPECT_EQ(h.replies[0].first, 77u);
  ASSERT_EQ(m.size(), 17194u + 64);  // record, wall, count, 2 x 32
  EXPECT_EQ(headOf(m).fsubtype, DVM_NatCodeInfo);
  EXPECT_EQ(i32At(m, kHead + 28), -1);
  EXPECT_EQ(i32At(m, kHead + 32 + 8), 1);
  tGUID g;
  wireDecode(m.data() + kHead + 32 + 12, 16, g);
  EXPECT_TRUE(g == h.dev);
  EXPECT_EQ(i32At(m, kHead + 32 + 28), 3);
}

TEST(NatDecode, ScreenLinksAreBoundedAndTold) {
  tHostLog h;
  tNatDecode d(ntdOMATE, h.host(), {}, nullptr);
  for (int i = 0; i < 6; ++i) d.addOne(row(ntdOMATE, "10.0.0.31"));
  tRemoteCtrl c = natCode(DVM_NatCodeScreenLinks);
  c.fport = 2, c.fdevtype = 4, c.fdata = 2, c.frel = 2;
  const uint8_t cells[] = {0, 1, 4, 5};
  d.DealNatDecodeinfo(c, cells, 1);
  EXPECT_EQ(d.wall().flinks[2][3], 5);
  EXPECT_EQ(d.wall().flinks[2][4], -1);
  ASSERT_EQ(h.broadcasts.size(), 1u);
  const tRemoteCtrl n = headOf(h.broadcasts[0]);
  EXPECT_EQ(n.fsubtype, DVM_NatCodeScreenLinks);
  EXPECT_EQ(n.fport, 2);
  EXPECT_EQ(n.fdata, 0);  // no controller to stitch with

  struct tBad {
    int32_t group;
    uint8_t k, rows, cols;
  };
  for (const tBad& b : {tBad{60, 4, 2, 2}, tBad{-1, 4, 2, 2}, tBad{3, 4, 0, 2}, tBad{3, 4, 9, 8}}) {
    tRemoteCtrl x = natCode(DVM_NatCodeScreenLinks);
    x.fport = b.group, x.fdevtype = b.k, x.fdata = b.rows, x.frel = b.cols;
    d.DealNatDecodeinfo(x, cells, 1);
  }
  EXPECT_EQ(h.broadcasts.size(), 1u);  // none of them did anything
  // More cells claimed than sent; a value beyond the outputs is kept (a
  // controller's screen).
  tRemoteCtrl y = natCode(DVM_NatCodeScreenLinks);
  y.fport = 3, y.fdevtype = 200, y.fdata = 1, y.frel = 2;
  const uint8_t two[] = {5, 200};
  d.DealNatDecodeinfo(y, two, 1);
  EXPECT_EQ(d.wall().flinks[3][0], 5);
  EXPECT_EQ(d.wall().flinks[3][1], 200);
  EXPECT_EQ(d.wall().flinks[3][2], -1);
}

TEST(NatDecode, ScreenLinksKeepTheDecodersLinkIdInTheWallRecord) {
  // A controller-stitched link has no decoder link id: the wall record told
  // to the clients keeps flinkId (offset 8) at -1, and the outputs of the
  // link are not reported as in a decoder link.
  tHostLog h;
  tNatDecode d(ntdOMATE, h.host(), {}, nullptr);
  for (int i = 0; i < 6; ++i) d.addOne(row(ntdOMATE, "10.0.0.31"));
  tRemoteCtrl c = natCode(DVM_NatCodeScreenLinks);
  c.fport = 2, c.fdevtype = 4, c.fdata = 2, c.frel = 2;
  const uint8_t cells[] = {0, 1, 4, 5};
  d.DealNatDecodeinfo(c, cells, 1);
  ASSERT_EQ(h.broadcasts.size(), 1u);
  const auto& m = h.broadcasts[0];
  EXPECT_EQ(i32At(m, tRemoteCtrl::kSize + 8), -1);                     // flinkId
  EXPECT_EQ(i32At(m, tRemoteCtrl::kSize + 12), 2);                     // frowlink
  EXPECT_EQ(i32At(m, tRemoteCtrl::kSize + 16), 2);                     // frollink
  EXPECT_EQ(i32At(m, tRemoteCtrl::kSize + 20 + (2 * 64 + 2) * 4), 4);  // group 2, cell 2
  EXPECT_EQ(d.checkinLinks(4), -1);
}

TEST(NatDecode, LinkGroupsStartEmptySoOutputZeroIsNotLinked) {
  tHostLog h;
  tNatDecode d(ntdOMATE, h.host(), {}, nullptr);
  d.addOne(row(ntdOMATE, "10.0.0.31"));
  d.wall().frowlink = 2, d.wall().frollink = 2;
  EXPECT_EQ(d.checkinLinks(0), -1);
  for (int g = 0; g < cnTVWallGroups; ++g) EXPECT_EQ(d.wall().flinks[g][0], -1) << g;
}

TEST(NatDecode, ClearAllScreensWritesEveryRow) {
  tHostLog h;
  tNatDecode d(ntdOMATE, h.host(), {}, nullptr);
  d.wall().fScreenlinkOut[5] = 2;
  d.DealNatDecodeinfo(natCode(DVM_NatCodeScreenLinkOutPutClearAll), {}, 1);
  EXPECT_EQ(h.tvouts.size(), 128u);
  EXPECT_EQ(d.wall().fScreenlinkOut[5], -1);
  EXPECT_THAT(h.tvouts, Contains(std::pair{127, -1}));
}

TEST(NatDecode, PushedOutputShowsAndClearsThroughTheHost) {
  tHostLog h;
  tNatDecode d(ntdOMATE, h.host(), {}, nullptr);
  d.addOne(row(ntdOMATE, "10.0.0.31"));
  tRemoteCtrl c = natCode(DVM_NatCodeScreenLinkSur);
  c.fguid = h.dev, c.fport = 2, c.fdevtype = 0;
  d.DealNatDecodeinfo(c, {}, 1);
  ASSERT_EQ(h.pushed.size(), 1u);
  EXPECT_EQ(h.pushed[0], (std::pair<int, std::string>{0, "10.0.0.31"}));
  EXPECT_EQ(h.surs.back(), (std::pair<int, std::string>{0, "D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1000002"}));
  EXPECT_EQ(headOf(h.broadcasts.back()).fsubtype, DVM_NatCodeScreenLinkSur);
  // Unknown device, channel beyond the device, output beyond the table: nothing.
  for (auto [g, port, out] : {std::tuple{guidOf(9), 1, 0}, std::tuple{h.dev, 8, 0}, std::tuple{h.dev, 1, 1}}) {
    tRemoteCtrl x = natCode(DVM_NatCodeScreenLinkSur);
    x.fguid = g, x.fport = port, x.fdevtype = static_cast<uint8_t>(out);
    d.DealNatDecodeinfo(x, {}, 1);
  }
  EXPECT_EQ(h.pushed.size(), 1u);
  d.DealNatDecodeinfo(natCode(DVM_NatCodeScreenLinkSurClearAll), {}, 1);
  EXPECT_EQ(h.stopped, std::vector<int>{0});
  EXPECT_EQ(h.surs.back(), (std::pair<int, std::string>{0, ""}));
  EXPECT_FALSE(d.outputs()[0].fdevport);
}

TEST(NatDecode, LibraryDecoderShowsACameraThroughTheRecordedCall) {
  tCallLog log{"dz_natdecode_calls"};
  auto hik = tDecoderLib::open(tDecoderLib::tKind::Hik, FAKE_HIK_PATH);
  ASSERT_NE(hik, nullptr);
  tHostLog h;
  tNatDecode d(ntdhik, h.host(), {nullptr, hik.get(), nullptr}, nullptr);
  d.addOne(row(ntdhik, "10.0.0.30", 1, 2, 3));
  tRemoteCtrl c = natCode(DVM_NatCodeScreenLinkSur);
  c.fguid = h.dev, c.fport = 3, c.fdevtype = 0;
  d.DealNatDecodeinfo(c, {}, 1);
  d.DealNatDecodeinfo(natCode(DVM_NatCodeScreenLinkSurClear), {}, 1);
  EXPECT_THAT(log.lines(), Contains("NET_DVR_MatrixStartDynamic_V41 7 0x01020003 size=372 mode=2 enable=1 "
                                    "url=rtsp://10.0.0.1:8554/D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1D1000003"));
  EXPECT_THAT(log.lines(), Contains("NET_DVR_MatrixStopDynamic 7 0x01020003"));
  ASSERT_GE(h.broadcasts.size(), 2u);
  EXPECT_EQ(headOf(h.broadcasts[0]).fport, 3);
  EXPECT_EQ(headOf(h.broadcasts[1]).fsubtype, DVM_NatCodeScreenLinkSurClear);
}

TEST(NatDecode, JtDecoderStartsAndShowsItsOwnSources) {
  tCallLog log{"dz_natdecode_calls"};
  auto jt = tDecoderLib::open(tDecoderLib::tKind::JT, FAKE_JT_PATH);
  ASSERT_NE(jt, nullptr);
  tHostLog h;
  tNatDecode d(ntdJT, h.host(), {jt.get(), nullptr, nullptr}, nullptr);
  ASSERT_TRUE(d.EnStart(row(100, "10.0.0.20")));
  ASSERT_EQ(d.outputs().size(), 4u);
  ASSERT_TRUE(d.outputs()[1].fdevport);  // source 12 is channel 3
  EXPECT_EQ(d.outputs()[1].fdevport->port, 3);
  const tWallChannel cam{h.dev, 0, "00112233445566778899AABBCCDDEEFF000000"};
  EXPECT_TRUE(d.DVOutPutStream(2, cam));  // a window of its own
  EXPECT_TRUE(d.DVOutPutStream(0, cam));  // output 0 is in the decoder's link 1
  EXPECT_FALSE(d.DVOutPutStream(3, tWallChannel{h.dev, 5, "00112233445566778899AABBCCDDEEFF000005"}));
  EXPECT_TRUE(d.DVOutPutStream(2, std::nullopt));
  EXPECT_FALSE(d.DVOutPutStream(3, std::nullopt));  // showed nothing
  d.EnStop();
  EXPECT_THAT(log.lines(), Contains("SetSur 5 102 0 11"));
  EXPECT_THAT(log.lines(), Contains("SetSur 5 1 1 11"));
  EXPECT_THAT(log.lines(), Contains("SetSur 5 102 0 -1"));
  EXPECT_THAT(log.lines(), Contains("closenatdecode 5"));
}

TEST(NatDecode, JtDecoderStartAddsTheCamerasItDoesNotKnowAsSources) {
  tCallLog log{"dz_natdecode_calls"};
  auto jt = tDecoderLib::open(tDecoderLib::tKind::JT, FAKE_JT_PATH);
  ASSERT_NE(jt, nullptr);
  tHostLog h;
  tWallHost host = h.host();
  // Channels 0 and 3 are sources of the decoder already; 5 is not.
  host.sourceChannels = [&h] {
    std::vector<tWallChannel> v;
    for (int p : {0, 3, 5}) v.push_back({h.dev, p, fmt::format("00112233445566778899AABBCCDDEEFF{:06d}", p)});
    return v;
  };
  host.sourceAddress = [] { return std::pair<std::string, int32_t>{"10.0.0.1", 554}; };
  tNatDecode d(ntdJT, host, {jt.get(), nullptr, nullptr}, nullptr);
  ASSERT_TRUE(d.EnStart(row(100, "10.0.0.20")));
  int added = 0;
  for (const std::string& l : log.lines()) added += l.rfind("AddSur", 0) == 0;
  EXPECT_EQ(added, 1);
  EXPECT_THAT(log.lines(), Contains("AddSur 5 url=RTSP://10.0.0.1:554/00112233445566778899AABBCCDDEEFF000005 "
                                    "name=00112233445566778899AABBCCDDEEFF000005 user= pass= port=554"));
}

TEST(NatDecode, JtClearAllClearsTheFirstLinkBeforeTheOtherOutputs) {
  tCallLog log{"dz_natdecode_calls"};
  auto jt = tDecoderLib::open(tDecoderLib::tKind::JT, FAKE_JT_PATH);
  ASSERT_NE(jt, nullptr);
  tHostLog h;
  tNatDecode d(ntdJT, h.host(), {jt.get(), nullptr, nullptr}, nullptr);
  ASSERT_TRUE(d.EnStart(row(100, "10.0.0.20")));
  d.wall().flinks[0][0] = 2;  // the first link now starts at output 2 (cells 2, 1, 4, 5)
  const tWallChannel cam{h.dev, 0, "00112233445566778899AABBCCDDEEFF000000"};
  ASSERT_TRUE(d.DVOutPutStream(0, cam));  // a window of its own, before the link in the table
  ASSERT_TRUE(d.DVOutPutStream(2, cam));  // in the link
  const size_t before = log.lines().size();
  d.DVOutPutStream(-1, std::nullopt);
  std::vector<std::string> sets;
  for (size_t i = before; i < log.lines().size(); ++i)
    if (log.lines()[i].rfind("SetSur", 0) == 0) sets.push_back(log.lines()[i]);
  EXPECT_EQ(sets, (std::vector<std::string>{"SetSur 5 1 1 -1", "SetSur 5 100 0 -1"}));
}

TEST(NatDecode, AMissingLibraryLeavesTheDecoderNotStarted) {
  tHostLog h;
  tNatDecode d(ntdJT, h.host(), {}, nullptr);
  EXPECT_FALSE(d.EnStart(row(100, "10.0.0.20")));
  EXPECT_EQ(d.jtHandle(), 0);
  EXPECT_FALSE(d.DVOutPutStream(0, tWallChannel{h.dev, 0, "x"}));
}

// With a controller, sub-code 7 switches the window to the input that
// DLPDecode names for the output, or, without DLPDecode, to the number as
// sent; the wall records what that input shows: its decoder output, else
// its place in DLPSource, else nothing.
TEST(NatDecode, ScreenOutputGoesThroughTheController) {
  dlpsim::tDlpSim sim({});
  ASSERT_TRUE(sim.start());
  constexpr const char* kMapped = "[DLPSource]\nsource0=1,2,3,4\n[DLPDecode]\nsource0=2,1,,4\n";
  struct Case {
    const char* ini;
    int32_t value;
    int32_t input;     // the window's input afterwards (it starts at 8)
    int32_t recorded;  // fScreenlinkOut of the screen afterwards
  } cases[] = {
      {kMapped, 2, 8, -1},  // DLPDecode names no input for it: nothing (first: window 7 still at 8)
      {kMapped, 1, 1, 1},   // output 1 (1-based 2) feeds input 1
      {kMapped, 0, 2, 0},  {"[DLPSource]\nsource0=1,2,3,4\n", 1, 1, 0},
      {"", 5, 5, -1},  // no DLPSource.ini at all: still switched
  };
  for (const Case& k : cases) {
    tDLPControl::tSettings s;
    s.type = ntdCZ;
    s.host = "127.0.0.1";
    s.port = sim.port();
    s.timing.pauseMs = 0;
    tDLPControl dlp(s, {});
    tIniFile ini;
    ini.loadText(k.ini);
    dlp.loadini(dlp::loadDlpSources(ini));
    tHostLog h;
    tNatDecode d(ntdOMATE, h.host(), {}, &dlp);
    d.addOne(row(ntdOMATE, "10.0.0.31"));
    d.addOne(row(ntdOMATE, "10.0.0.32"));
    d.wall().frol = 15;
    tRemoteCtrl c = natCode(DVM_NatCodeScreenLinkOutPut);
    c.fdevtype = 7, c.fport = k.value;
    d.wall().fScreenlinkOut[7] = -1;
    d.DealNatDecodeinfo(c, {}, 1);
    EXPECT_EQ(sim.windowInput(7), k.input) << k.ini << k.value;
    const auto want =
        k.input == 8 ? std::vector<std::pair<int, int>>{} : std::vector<std::pair<int, int>>{{7, k.value}};
    EXPECT_EQ(h.tvouts, want) << k.ini << k.value;
    EXPECT_EQ(d.wall().fScreenlinkOut[7], k.recorded) << k.ini << k.value;
    c.fdevtype = 200;  // no such screen
    c.fport = 1;
    d.DealNatDecodeinfo(c, {}, 1);
    EXPECT_EQ(h.tvouts, want);
  }
  // Without a controller the number is an output: 2 is none of two.
  tHostLog h;
  tNatDecode d(ntdOMATE, h.host(), {}, nullptr);
  d.addOne(row(ntdOMATE, "10.0.0.31"));
  d.addOne(row(ntdOMATE, "10.0.0.32"));
  tRemoteCtrl c = natCode(DVM_NatCodeScreenLinkOutPut);
  c.fdevtype = 7, c.fport = 1;
  d.DealNatDecodeinfo(c, {}, 1);
  c.fport = 2;
  d.DealNatDecodeinfo(c, {}, 1);
  EXPECT_EQ(h.tvouts, (std::vector<std::pair<int, int>>{{7, 1}}));
  EXPECT_EQ(d.wall().fScreenlinkOut[7], 1);
}

// Sub-code 4 takes every cell as sent: with a big-screen controller they
// are screens, so a wall of two decoder outputs still stitches screens
// 4, 5, 8 and 9 into one window (placed over the 2 x 2 block at screen 4).
TEST(NatDecode, ScreenLinkCellsAreTakenAsSentAndStitchedByTheController) {
  dlpsim::tDlpSim sim({});
  ASSERT_TRUE(sim.start());
  tDLPControl::tSettings s;
  s.type = ntdCZ;
  s.host = "127.0.0.1";
  s.port = sim.port();
  s.pixX = 100, s.pixY = 50;
  s.timing.pauseMs = 0;
  tDLPControl dlp(s, {});
  tHostLog h;
  tNatDecode d(ntdOMATE, h.host(), {}, &dlp);
  d.addOne(row(ntdOMATE, "10.0.0.31"));
  d.addOne(row(ntdOMATE, "10.0.0.32"));
  d.wall().frol = 4;
  struct Case {
    int32_t group;
    std::vector<uint8_t> cells;
    const char* move;  // the controller's command, "" none
  } cases[] = {
      {2, {0, 1, 4, 5}, "<move, 0, "},  // cells 0, 1, 4, 5 as sent
      {3, {4, 5, 8, 9}, "<move, 4, "},
  };
  for (const Case& k : cases) {
    tRemoteCtrl c = natCode(DVM_NatCodeScreenLinks);
    c.fport = k.group, c.fdevtype = 4, c.fdata = 2, c.frel = 2;
    d.DealNatDecodeinfo(c, k.cells, 1);
    for (size_t j = 0; j < 16; ++j)
      EXPECT_EQ(d.wall().flinks[k.group][j], j < k.cells.size() ? k.cells[j] : -1) << k.group << " " << j;
    const tRemoteCtrl n = headOf(h.broadcasts.back());
    EXPECT_EQ(n.fport, k.group);
    EXPECT_EQ(n.fdata, 1) << k.group;  // stitched
    EXPECT_THAT(sim.commands(), Contains(HasSubstr(k.move))) << k.group;
  }
  EXPECT_THAT(sim.commands(), Contains(HasSubstr("<move, 4, 5, 0, 0, 0, 0, 0, 50, 199, 149>")));
}

TEST(NatDecode, SnapshotIsACopyForViews) {
  tHostLog h;
  tNatDecode d(ntdOMATE, h.host(), {}, nullptr);
  d.addOne(row(ntdOMATE, "10.0.0.31"));
  d.DVOutPutStream(0, tWallChannel{h.dev, 3, "V3"});
  d.wall().fScreenlinkOut[4] = 0;
  const tWallSnapshot s = d.snapshot();
  ASSERT_EQ(s.outputs.size(), 1u);
  EXPECT_EQ(s.outputs[0].vdid, "V3");
  EXPECT_EQ(s.screens[4], 0);
  EXPECT_EQ(s.screens[5], -1);
}

namespace {
// A lower server's outputs 0..n-1: output j shows channel j of dev when
// shows is set.
std::vector<tCascadeOut> lowerOuts(int n, const tGUID& dev, bool shows = false) {
  std::vector<tCascadeOut> v(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) {
    v[size_t(j)].fnouuput = 10 + j;
    v[size_t(j)].fnwinId = 100 + j;
    v[size_t(j)].dev = dev;
    v[size_t(j)].port = shows ? j : -1;
  }
  return v;
}
}  // namespace

// A lower server's outputs follow the own ones; showing or clearing one is
// its own sub-code sent down (the lower's index), then a request for its
// description; nothing is changed here until that description comes.
TEST(NatDecode, LowerServerOutputsAreRelayedDown) {
  tHostLog h;
  std::vector<std::pair<tGUID, tRemoteCtrl>> sent;
  tWallHost host = h.host();
  host.cascadeSend = [&](const tGUID& s, const tRemoteCtrl& c) {
    sent.emplace_back(s, c);
    return true;
  };
  tNatDecode d(ntdOMATE, host, {}, nullptr);
  d.addOne(row(ntdOMATE, "10.0.0.31"));
  const tGUID lower = guidOf(0x55);
  auto wall = std::make_unique<tTVWall>();
  ASSERT_TRUE(d.setCascadeWall(lower, *wall, lowerOuts(2, h.dev)));
  EXPECT_EQ(d.outputCount(), 3);
  EXPECT_EQ(d.cascadeFirst(lower), 1);

  ASSERT_TRUE(d.DVOutPutStream(2, tWallChannel{h.dev, 5, "V5"}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].first == lower);
  EXPECT_EQ(sent[0].second.fsubtype, DVM_NatCodeScreenLinkSur);
  EXPECT_EQ(sent[0].second.fdevtype, 1);  // its output 1
  EXPECT_TRUE(sent[0].second.fguid == h.dev);
  EXPECT_EQ(sent[0].second.fport, 5);
  EXPECT_EQ(sent[1].second.fsubtype, DVM_NatCodeInfo);
  EXPECT_TRUE(sent[1].second.fguid == lower);
  EXPECT_EQ(d.snapshot().outputs[2].vdid, "");  // the lower's word decides
  EXPECT_TRUE(h.pushed.empty());

  // A client's sub-code 5 for output 1 reaches the lower's output 0.
  tRemoteCtrl c = natCode(DVM_NatCodeScreenLinkSur);
  c.fdevtype = 1, c.fguid = h.dev, c.fport = 2;
  d.DealNatDecodeinfo(c, {}, 1);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].second.fdevtype, 0);
  // Clear all: the own outputs, and the lower told with its clear-all.
  sent.clear();
  d.DVOutPutStream(-1, std::nullopt);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second.fsubtype, DVM_NatCodeScreenLinkSurClearAll);
  // No link to that server: false, and no description asked for.
  host.cascadeSend = [&](const tGUID&, const tRemoteCtrl&) { return false; };
  tNatDecode off(ntdOMATE, host, {}, nullptr);
  off.setCascadeWall(lower, *wall, lowerOuts(1, h.dev));
  EXPECT_FALSE(off.DVOutPutStream(0, tWallChannel{h.dev, 5, "V5"}));
  EXPECT_FALSE(off.DVOutPutStream(1, tWallChannel{h.dev, 5, "V5"}));  // no such output
}

// The description told to clients numbers the lower outputs by their place
// here and carries what the lower shows; a server without decoders of its
// own takes the first lower wall's grid and screens (renumbered).
TEST(NatDecode, LowerWallIsDescribedAndItsScreensTakenOver) {
  tHostLog h;
  tNatDecode d(0xFF, h.host(), {}, nullptr);
  auto wall = std::make_unique<tTVWall>();
  wall->frow = 2, wall->frol = 3;
  std::fill(std::begin(wall->fScreenlinkOut), std::end(wall->fScreenlinkOut), -1);
  wall->fScreenlinkOut[4] = 11;  // the lower's output numbered 11: its second
  wall->fScreenlinkOut[5] = 99;  // no such output there
  const tGUID lower = guidOf(0x55);
  ASSERT_TRUE(d.setCascadeWall(lower, *wall, lowerOuts(2, h.dev, true)));
  EXPECT_EQ(d.wall().frow, 2);
  EXPECT_EQ(d.wall().fScreenlinkOut[4], 1);
  EXPECT_EQ(d.wall().fScreenlinkOut[5], -1);
  EXPECT_EQ(d.getWinidBynout(1), 1);
  const auto m = d.encodeInfo(natCode(DVM_NatCodeInfo));
  ASSERT_EQ(m.size(), 17194u + 64);
  EXPECT_EQ(i32At(m, kHead + 32), 101);     // its window
  EXPECT_EQ(i32At(m, kHead + 32 + 8), 1);   // numbered here
  EXPECT_EQ(i32At(m, kHead + 32 + 28), 1);  // shows channel 1
  const tWallSnapshot s = d.snapshot();
  ASSERT_EQ(s.outputs.size(), 2u);
  EXPECT_EQ(s.outputs[1].lowerIndex, 1);
  EXPECT_EQ(s.outputs[1].server, "55555555555555555555555555555555");
  EXPECT_EQ(s.outputs[1].vdid.substr(32), "000001");
  // The same description again changes nothing (and is not told again).
  EXPECT_FALSE(d.setCascadeWall(lower, *wall, lowerOuts(2, h.dev, true)));
  // Later descriptions leave the screens to this server's operators.
  d.wall().fScreenlinkOut[6] = 0;
  wall->fScreenlinkOut[4] = 10;
  EXPECT_FALSE(d.setCascadeWall(lower, *wall, lowerOuts(2, h.dev, true)));
  EXPECT_EQ(d.wall().fScreenlinkOut[4], 1);
  EXPECT_EQ(d.wall().fScreenlinkOut[6], 0);
}

// Bounds: at most 128 outputs of one lower server, at most 16 lower walls.
TEST(NatDecode, LowerWallsAreBounded) {
  tHostLog h;
  tNatDecode d(0xFF, h.host(), {}, nullptr);
  auto wall = std::make_unique<tTVWall>();
  d.setCascadeWall(guidOf(1), *wall, lowerOuts(1000, h.dev));
  EXPECT_EQ(d.outputCount(), int32_t(tNatDecode::kMaxCascadeOutputs));
  for (uint8_t i = 2; i < 40; ++i) d.setCascadeWall(guidOf(i), *wall, lowerOuts(1, h.dev));
  EXPECT_EQ(d.outputCount(), int32_t(tNatDecode::kMaxCascadeOutputs + tNatDecode::kMaxCascadeWalls - 1));
  EXPECT_EQ(d.cascadeFirst(guidOf(39)), -1);
}
