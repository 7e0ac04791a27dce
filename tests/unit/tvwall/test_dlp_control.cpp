// The controller client against the loopback controller simulator: the
// bytes of every dialect against golden transcripts, split replies, a silent
// controller, and what the wall record keeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "DlpSim.h"
#include "core/Ini.h"
#include "core/wire/Command.h"
#include "core/wire/TvWallRecords.h"
#include "tvwall/DLPControl.h"

namespace {

// Members are destroyed in reverse order, so the controller goes first, before the wall it points
// to and the simulator it talks to.
struct tRig {
  std::unique_ptr<dlpsim::tDlpSim> sim;
  std::unique_ptr<tTVWall> wall = std::make_unique<tTVWall>();
  std::unique_ptr<tDLPControl> dlp;
  std::vector<std::pair<int, int>> outs;  // updateTVOut calls
  std::vector<tRemoteCtrl> notices;

  // Each rig starts a loopback simulator of the requested dialect and points a controller at its
  // port. The pause between commands is zero, and replyMs bounds the wait for each reply, so the
  // timeout tests pass smaller values.
  explicit tRig(uint8_t type, int replyMs = 1000) {
    dlpsim::tDlpSim::tOptions o;
    o.dialect = static_cast<dlpsim::tDialect>(type);
    sim = std::make_unique<dlpsim::tDlpSim>(o);
    EXPECT_TRUE(sim->start());
    tDLPControl::tSettings s;
    s.type = type;
    s.host = "127.0.0.1";
    s.port = sim->port();
    s.timing.pauseMs = 0;
    s.timing.replyMs = replyMs;
    s.timing.listReadMs = 300;
    tDlpHooks h;
    // The hooks capture this, so they record into this rig's vectors; updateTVOut gets pairs of
    // (window, output).
    h.updateTVOut = [this](int32_t w, int32_t o2) { outs.emplace_back(w, o2); };
    h.updateTvWallinfo = [this](const tRemoteCtrl& c) { notices.push_back(c); };
    dlp = std::make_unique<tDLPControl>(s, h);
    tIniFile ini;
    // Inputs 1..4 are listed in DLPSource, and DLPDecode assigns them the 1-based decoder outputs
    // 2, 1, none and 4.
    ini.loadText("[DLPSource]\nsource0=1,2,3,4\n[DLPDecode]\nsource0=2,1,,4\n");
    dlp->loadini(dlp::loadDlpSources(ini));
    // The wall is 4 rows by 15 columns, 60 screens in all; window and cell indices run 0..59.
    wall->frow = 4;
    wall->frol = 15;
    dlp->setWall(wall.get());
  }
};

std::string goldenPath(const char* name) {
  return std::string(DOZIVO_TEST_DATA) + "/dlp/" + name + ".golden";
}

// If the file is missing, the result is an empty string, so the comparison fails instead of
// crashing.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

// One script of every operation per dialect; the controller's transcript
// must match the golden file byte for byte (DOZIVO_UPDATE_GOLDEN=1 rewrites).
class DlpDialect : public ::testing::TestWithParam<uint8_t> {};

// The VP dialect answers false to TorbWin and to both scene calls. Stitching uses group 1,
// starting at cell 5 and covering 2 x 2 screens.
TEST_P(DlpDialect, BytesMatchTheGoldenTranscript) {
  const uint8_t type = GetParam();
  tRig r(type);
  EXPECT_TRUE(r.dlp->InitTVWall());
  EXPECT_TRUE(r.dlp->bInitTvwall());
  EXPECT_TRUE(r.dlp->MoveWin(3, 0, 0, 0, 0, 0, 0, 3840, 2160));
  EXPECT_EQ(r.dlp->setwinsour(2, 4), 1);
  EXPECT_EQ(r.dlp->TorbWin(1), type != ntdVP);
  EXPECT_EQ(r.dlp->SaveTVWallScense(4), type != ntdVP);
  EXPECT_EQ(r.dlp->LoadTVWallScense(4), type != ntdVP);
  r.wall->flinks[1][0] = 5;
  r.wall->frowlink = 2;
  r.wall->frollink = 2;
  EXPECT_TRUE(r.dlp->Stitching(1));
  EXPECT_TRUE(r.dlp->SetDLPMode(1, 4));

  const char* name = dlpsim::dialectName(static_cast<dlpsim::tDialect>(type));
  const std::string got = r.sim->transcript();
  // With DOZIVO_UPDATE_GOLDEN starting with '1', the golden file is rewritten before the
  // comparison, so that run passes against what it has just written.
  if (const char* u = std::getenv("DOZIVO_UPDATE_GOLDEN"); u && *u == '1') {
    std::ofstream(goldenPath(name), std::ios::binary) << got;
  }
  EXPECT_EQ(got, readFile(goldenPath(name))) << name;
}

std::string dialectOf(const ::testing::TestParamInfo<uint8_t>& p) {
  return dlpsim::dialectName(static_cast<dlpsim::tDialect>(p.param));
}
// dialectOf names each instantiation after its dialect, and the same name selects the golden file.
INSTANTIATE_TEST_SUITE_P(All, DlpDialect, ::testing::Values(ntdCZ, ntdKH, ntdVP, ntxiaoniao), dialectOf);

// fScreenlinkOut gets the 0-based decoder output that feeds each window's input. If no output is
// configured, it gets the input's index in DLPSource; if the input is not listed, it gets -1. Only
// windows with a decoder output are reported through updateTVOut, so window 2 is absent from the
// list.
TEST(DlpControl, InitKeepsOutputsAndRectanglesOfTheWindows) {
  tRig r(ntdCZ);
  ASSERT_TRUE(r.dlp->InitTVWall());
  // Windows 0..3 show inputs 1..4; inputs 1, 2 and 4 are fed by outputs 2, 1 and 4 (1-based).
  EXPECT_EQ(r.wall->fScreenlinkOut[0], 1);
  EXPECT_EQ(r.wall->fScreenlinkOut[1], 0);
  EXPECT_EQ(r.wall->fScreenlinkOut[2], 2);  // no output configured: the index
  EXPECT_EQ(r.wall->fScreenlinkOut[3], 3);
  EXPECT_EQ(r.wall->fScreenlinkOut[4], -1);  // input 5 is no source
  const std::vector<std::pair<int, int>> want = {{0, 1}, {1, 0}, {3, 3}};
  EXPECT_EQ(r.outs, want);
  // Window 16 is at row 1, column 1 of the 15-column grid, so its rectangle runs from x = 1920 to
  // the bottom edge y = 2 x 1080.
  EXPECT_EQ(r.wall->fVideoRectS[16].left, 1920);
  EXPECT_EQ(r.wall->fVideoRectS[16].bottom, 2160);
  EXPECT_EQ(r.dlp->getwinsour(16), 17);
  // Windows outside 0..59 return -1 instead of being read.
  EXPECT_EQ(r.dlp->getwinsour(60), -1);
  EXPECT_EQ(r.dlp->getwinsour(-1), -1);
}

// In split mode, the simulator sends each reply in pieces, and the client must join them before
// parsing.
TEST(DlpControl, SplitRepliesAreCollected) {
  for (uint8_t type : {ntdCZ, ntdKH, ntdVP, ntxiaoniao}) {
    tRig r(type);
    r.sim->setSplit(true);
    EXPECT_TRUE(r.dlp->InitTVWall()) << int(type);
    EXPECT_EQ(r.dlp->setwinsour(5, 3), 1) << int(type);
    EXPECT_EQ(r.sim->windowInput(type == ntxiaoniao ? 5 : 5), 3) << int(type);
  }
}

// The shorter 300 ms reply wait keeps the muted case fast. An unanswered switch returns 0, sends
// no notice and keeps the stored input (window 6 shows input 7), while the next command on the
// same connection succeeds.
TEST(DlpControl, ASilentControllerTimesOutAndTheNextCommandWorks) {
  for (uint8_t type : {ntdCZ, ntdKH, ntdVP, ntxiaoniao}) {
    tRig r(type, 300);
    ASSERT_TRUE(r.dlp->InitTVWall()) << int(type);
    const size_t before = r.notices.size();
    r.sim->muteNext(1);
    EXPECT_EQ(r.dlp->setwinsour(6, 2), 0) << int(type);
    EXPECT_EQ(r.notices.size(), before);  // nothing told on failure
    EXPECT_EQ(r.dlp->getwinsour(6), 7);   // the window keeps its input
    EXPECT_EQ(r.dlp->setwinsour(6, 2), 1) << int(type);
    EXPECT_EQ(r.dlp->getwinsour(6), 2);
    ASSERT_EQ(r.notices.size(), before + 1);
    EXPECT_EQ(r.notices.back().fsubtype, DVM_NatCodeScreenLinkOutPut);
    EXPECT_EQ(r.notices.back().fport, 0);  // input 2 is fed by output 1 (0-based 0)
  }
}

// Once the first window query times out, CZ stops querying the other windows, so only one command
// reaches the simulator. muteNext(0) restores replies, and a second Init succeeds.
TEST(DlpControl, ASilentCzControllerStopsTheWindowQuery) {
  tRig r(ntdCZ, 200);
  r.sim->muteNext(1000);
  EXPECT_FALSE(r.dlp->InitTVWall());
  EXPECT_EQ(r.sim->commands().size(), 1u);  // one time-out, not sixty
  r.sim->muteNext(0);
  EXPECT_TRUE(r.dlp->InitTVWall());
}

// Default settings mean no controller at all: Init fails and nothing in the wall changes. A
// controller configured but unreachable also fails, yet resets the rectangles to the default grid.
TEST(DlpControl, NoControllerMeansNothingIsSentAndAMissingOneGivesTheDefaultGrid) {
  auto wall = std::make_unique<tTVWall>();
  wall->fVideoRectS[16] = {1, 2, 3, 4};
  tDLPControl none(tDLPControl::tSettings{}, {});
  none.setWall(wall.get());
  EXPECT_FALSE(none.InitTVWall());
  EXPECT_EQ(wall->fVideoRectS[16].left, 1);  // unchanged
  EXPECT_FALSE(none.MoveWin(0, 0, 0, 0, 0, 0, 0, 1920, 1080));

  tDLPControl::tSettings s;
  s.type = ntdCZ;
  s.host = "127.0.0.1";
  {
    dlpsim::tDlpSim gone({});
    ASSERT_TRUE(gone.start());
    s.port = gone.port();
  }  // closed: the port refuses
  tDLPControl missing(s, {});
  missing.setWall(wall.get());
  EXPECT_FALSE(missing.InitTVWall());
  EXPECT_EQ(wall->fVideoRectS[16].left, 1920);
  EXPECT_EQ(wall->fVideoRectS[16].top, 1080);
  EXPECT_FALSE(missing.SetDLPMode(0, 1));
  EXPECT_FALSE(missing.Spliting(0));
}

// Each argument is range-checked before anything is sent: windows 0..59, non-negative scenes below
// INT32_MAX, regions 0..3. The simulator's command count must not change.
TEST(DlpControl, WindowsAndScenesOutOfRangeAreRefusedWithoutBytes) {
  tRig r(ntdKH);
  ASSERT_TRUE(r.dlp->InitTVWall());
  const size_t sent = r.sim->commands().size();
  EXPECT_FALSE(r.dlp->MoveWin(60, 0, 0, 0, 0, 0, 0, 10, 10));
  EXPECT_FALSE(r.dlp->MoveWin(-1, 0, 0, 0, 0, 0, 0, 10, 10));
  EXPECT_EQ(r.dlp->setwinsour(60, 1), 0);
  EXPECT_FALSE(r.dlp->TorbWin(-5));
  EXPECT_FALSE(r.dlp->SaveTVWallScense(-1));
  EXPECT_FALSE(r.dlp->LoadTVWallScense(INT32_MAX));
  EXPECT_FALSE(r.dlp->SetDLPMode(4, 1));
  EXPECT_EQ(r.sim->commands().size(), sent);
}

// After Init every window is one screen, so region 0 in mode 1 sends no moves. The clients are
// still told, with cell 48 as the notice cell. In mode 0, window 0 covers 4 x 4 screens. The move
// command uses inclusive corners (4 x 1920 - 1 = 7679), but the stored right edge is 7680.
TEST(DlpControl, LayoutSkipsWindowsAlreadyOfTheWantedSizeAndTellsTheClients) {
  tRig r(ntdCZ);
  ASSERT_TRUE(r.dlp->InitTVWall());
  const size_t sent = r.sim->commands().size();
  // Every window is one screen already: mode 1 moves nothing.
  EXPECT_TRUE(r.dlp->SetDLPMode(0, 1));
  EXPECT_EQ(r.sim->commands().size(), sent);
  ASSERT_FALSE(r.notices.empty());
  EXPECT_EQ(r.notices.back().fsubtype, DVM_NatCodeScreenLinks);
  EXPECT_EQ(r.notices.back().fport, 48);
  // Mode 0: window 0 becomes 4 x 4 screens.
  EXPECT_TRUE(r.dlp->SetDLPMode(0, 0));
  EXPECT_EQ(r.sim->commands().back(), "<move, 0, 1, 0, 0, 0, 0, 0, 0, 7679, 4319>");
  EXPECT_EQ(r.wall->fVideoRectS[0].right, 7680);
}

// A window is left in place when either its width or its height already has the wanted screen
// count; only when both differ is a move sent.
TEST(DlpControl, LayoutSkipsAWindowThatHasTheWantedWidthOrTheWantedHeight) {
  tRig r(ntdCZ);
  ASSERT_TRUE(r.dlp->InitTVWall());
  // Window 0 is 4 screens wide but 1 high, window 4 is 1 wide but 4 high:
  // mode 0 wants 4 x 4 at cell 0 and mode 0 of region 1 wants 4 x 4 at
  // cell 4; both keep their place because one side already fits.
  r.wall->fVideoRectS[0] = {0, 0, 4 * 1920, 1080};
  r.wall->fVideoRectS[4] = {4 * 1920, 0, 5 * 1920, 4 * 1080};
  const size_t sent = r.sim->commands().size();
  EXPECT_TRUE(r.dlp->SetDLPMode(0, 0));
  EXPECT_TRUE(r.dlp->SetDLPMode(1, 0));
  EXPECT_EQ(r.sim->commands().size(), sent);
  // Neither side fits: moved.
  r.wall->fVideoRectS[0] = {0, 0, 2 * 1920, 2 * 1080};
  EXPECT_TRUE(r.dlp->SetDLPMode(0, 0));
  ASSERT_EQ(r.sim->commands().size(), sent + 1);
  EXPECT_EQ(r.sim->commands().back(), "<move, 0, 1, 0, 0, 0, 0, 0, 0, 7679, 4319>");
}
