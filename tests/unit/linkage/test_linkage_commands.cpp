// The linkage commands against a recording host: every command's answer
// bytes, the block rules, the bounds and the delayed recording stop.
#include <gtest/gtest.h>

#include "core/VDHelpers.h"
#include "linkage/LinkageCommands.h"

using namespace linkage;

namespace {

// Drives tLinkageCommands::run with XML command blocks and compares each answer byte for byte. A
// fake host records every wall, search and record call in one list, in order. Each test therefore
// checks both the answer text and the side effects of a message. The ctl and var helpers build the
// Control blocks. The delayed record stop is checked by calling tick repeatedly and reading
// pendingStops.
const std::string kCam = "34020000001310000001";
const std::string kVdid = "4E56530000004000800000000000D001000001";

// Holds the fake's state. wallControl and the lambdas from host() keep references to this object,
// so a Fake must not be copied or moved, and it must outlive any tLinkageCommands built from it.
struct Fake {
  std::vector<std::string> calls;
  bool wall = true;
  // Monitors in wall order. In the LinkageSwitch case the trailing -1 is expected to end the list:
  // the third camera is not shown and the fourth goes back to monitor 4.
  std::vector<int32_t> monitors{4, 7, -1};
  // Sixty windows. GetCCTVInfo with Monitor -1 is expected to list exactly this many, and window
  // 60 is refused as outside them.
  std::vector<tWallWindow> windows = std::vector<tWallWindow>(60);
  // When empty, search returns nothing and QueryFiles answers Result 0 with no file list.
  std::optional<tSearchFound> found;

  // The wall records what it is asked to do.
  struct Wall : dozivo::ports::tWallControl {
    Fake& f;
    explicit Wall(Fake& fake) : f(fake) {}
    bool hasDecoder() override { return f.wall; }
    bool setInput(int w, int in) override {
      f.calls.push_back("input " + std::to_string(w) + " " + std::to_string(in));
      return true;
    }
    bool show(int w, const std::string& vdid) override {
      f.calls.push_back("show " + std::to_string(w) + " " + vdid);
      return true;
    }
    std::vector<int32_t> monitorList() override { return f.monitors; }
    bool setSize(int w, int x, int y) override {
      f.calls.push_back("size " + std::to_string(w) + " " + std::to_string(x) + "x" + std::to_string(y));
      return true;
    }
    std::vector<tWallWindow> windows() override { return f.windows; }
    bool dlpMode(int r, int m) override {
      f.calls.push_back("mode " + std::to_string(r) + " " + std::to_string(m));
      return true;
    }
    // Cell size used to turn a window's pixels into cells: 3840x2160 over 1920x1080 gives SizeX 2
    // and SizeY 2 in GetCCTVInfo.
    int cellPixelsX() const override { return 1920; }
    int cellPixelsY() const override { return 1080; }
  } wallControl{*this};

  tLinkageHost host() {
    tLinkageHost h;
    // Only kCam, cam2 and cam3 are known. kCam resolves to kVdid and the others keep their own id
    // as vdid, so the recorded calls show which camera was used.
    h.camera = [](std::string_view sip) -> std::optional<tLinkCamera> {
      if (sip != kCam && sip != "cam2" && sip != "cam3") return std::nullopt;
      tLinkCamera c;
      c.vdid = sip == kCam ? kVdid : std::string(sip);
      c.port = 1;
      return c;
    };
    // Maps kVdid back to an id holding <, > and &, which GetCCTVInfo must escape. Any other vdid
    // gets an empty id.
    h.sipIdOf = [](std::string_view vdid) { return vdid == kVdid ? std::string("34<02>&") : std::string(); };
    // Ignores the time range and timeout and returns whatever found holds.
    h.search = [this](const tLinkCamera& c, double, double, std::chrono::milliseconds) {
      calls.push_back("search " + c.vdid);
      return found;
    };
    h.record = [this](const tLinkCamera& c, bool start) {
      calls.push_back(std::string(start ? "record " : "stop ") + c.vdid);
      return true;
    };
    // Points at the member object, another reason the Fake must stay in place while cmds lives.
    h.wall = &wallControl;
    h.rtspHost = "10.1.2.3";
    h.rtspPort = 554;
    h.amsIpMap = "5.6.7.8";
    h.amsPortMap = "1935";
    return h;
  }
};

std::string ctl(const std::string& inner) {
  return "<Control>\r\n" + inner + "</Control>";
}
std::string var(const std::string& v) {
  return "<Variable>" + v + "</Variable>";
}

}  // namespace

// Where a block fails as a whole, the answer is the bare Action pair. Where a command is only
// refused, it still echoes its fields with Result 0.
TEST(LinkageCommands, AnswerBytesOfEveryCommand) {
  struct Case {
    const char* what;
    std::string message;
    std::string answer;
    std::vector<std::string> calls;
  };
  // The CRLFs inside this body reappear in the answer after Result, showing that the fields are
  // echoed as sent.
  const std::string split = ctl(var("split") + "\r\n<Monitor>5</Monitor>\r\n");
  const std::string pf = ctl(var("PlayFile") + "<FileName>F_01_00.h264</FileName>\r\n<TransType>RTSP</TransType>\r\n");
  // Worked cases: group with SizeX 2 and SizeY 2 on monitor 5 gives size 5 2x2. SwitchMonitor to
  // window 60 gets Result 0 and no wall call. PlayFile builds rtspHost:rtspPort/Record/ or, for
  // RTMP, amsIpMap:amsPortMap/live/, and keeps the escaped file name as sent.
  const std::vector<Case> cases = {
      {"split (the documented example)",
       split,
       "<Action>\r\n<Control>\r\n<Variable>split</Variable>\r\n<Result>1</Result>\r\n\r\n<Monitor>5</Monitor>\r\n"
       "</Control>\r\n</Action>",
       {"size 5 1x1"}},
      {"no block", "hello", "<Action>\r\n</Action>", {}},
      {"group",
       ctl(var("group") + "<Monitor>5</Monitor><SizeX>2</SizeX><SizeY>2</SizeY>"),
       "<Action>\r\n<Control>\r\n<Variable>group</Variable>\r\n<Result>1</Result>\r\n<Monitor>5</Monitor><SizeX>2</"
       "SizeX>"
       "<SizeY>2</SizeY></Control>\r\n</Action>",
       {"size 5 2x2"}},
      {"SwitchMonitor camera",
       ctl(var("SwitchMonitor") + "<CCTV>" + kCam + "</CCTV><Monitor>3</Monitor>"),
       "<Action>\r\n<Control>\r\n<Variable>SwitchMonitor</Variable>\r\n<Result>1</Result>\r\n<CCTV>" + kCam +
           "</CCTV><Monitor>3</Monitor></Control>\r\n</Action>",
       {"show 3 " + kVdid}},
      {"SwitchMonitor window 60",
       ctl(var("SwitchMonitor") + "<CCTV>" + kCam + "</CCTV><Monitor>60</Monitor>"),
       "<Action>\r\n<Control>\r\n<Variable>SwitchMonitor</Variable>\r\n<Result>0</Result>\r\n<CCTV>" + kCam +
           "</CCTV><Monitor>60</Monitor></Control>\r\n</Action>",
       {}},
      {"SwitchMonitor VGA3 to 2",
       ctl(var("SwitchMonitor") + "<CCTV>VGA3</CCTV><Monitor>2</Monitor>"),
       "<Action>\r\n<Control>\r\n<Variable>SwitchMonitor</Variable>\r\n<Result>1</Result>\r\n<CCTV>VGA3</CCTV>"
       "<Monitor>2</Monitor></Control>\r\n</Action>",
       {"input 2 63"}},
      {"SwitchMonitor VGAx fails the block",
       ctl(var("SwitchMonitor") + "<CCTV>VGAx</CCTV><Monitor>2</Monitor>"),
       "<Action>\r\n</Action>",
       {}},
      {"LinkageSwitch wraps at -1",
       ctl(var("LinkageSwitch") + "<CCTV>" + kCam + ",cam2,cam3,cam2</CCTV>"),
       "<Action>\r\n<Control>\r\n<Variable>LinkageSwitch</Variable>\r\n<Result>1</Result>\r\n<CCTV>" + kCam +
           ",cam2,cam3,cam2</CCTV></Control>\r\n</Action>",
       {"show 4 " + kVdid, "show 7 cam2", "show 4 cam2"}},
      {"SetDlpMode",
       ctl(var("SetDlpMode") + "<Region>1</Region><Mode>4</Mode>"),
       "<Action>\r\n<Control>\r\n<Variable>SetDlpMode</Variable>\r\n<Result>1</Result>\r\n<Region>1</Region>"
       "<Mode>4</Mode></Control>\r\n</Action>",
       {"mode 1 4"}},
      {"PlayFile RTSP",
       pf,
       "<Action>\r\n<Control>\r\n<Variable>PlayFile</Variable>\r\n<Result>1</Result>\r\n<VideoUrl>"
       "rtsp://10.1.2.3:554/Record/F_01_00.h264</VideoUrl>\r\n<PlayHandle>0</PlayHandle>\r\n<FileName>F_01_00.h264"
       "</FileName>\r\n<TransType>RTSP</TransType>\r\n</Control>\r\n</Action>",
       {}},
      {"PlayFile RTMP answers 0 at once",
       ctl(var("PlayFile") + "<FileName>a&amp;b</FileName><TransType>RTMP</TransType>"),
       "<Action>\r\n<Control>\r\n<Variable>PlayFile</Variable>\r\n<Result>0</Result>\r\n<VideoUrl>"
       "rtmp://5.6.7.8:1935/live/a&amp;b</VideoUrl>\r\n<PlayHandle>0</PlayHandle>\r\n<FileName>a&amp;b</FileName>"
       "<TransType>RTMP</TransType></Control>\r\n</Action>",
       {}},
      {"PlayCtronl PlayFast 9",
       ctl(var("PlayCtronl") +
           "<PlayHandle>12</PlayHandle><Command>PlayFast</Command><Scale>9</Scale><Clock>0</Clock>"),
       "<Action>\r\n<Control>\r\n<Variable>PlayCtronl</Variable>\r\n<Result>0</Result>\r\n<PlayHandle>12</PlayHandle>"
       "<Command>PlayFast</Command><Scale>9</Scale><Clock>0</Clock></Control></Action>",
       {}},
      {"StartRecord",
       ctl(var("StartRecord") + "<CCTV>" + kCam + "</CCTV><RecordTime>0</RecordTime>"),
       "<Action>\r\n<Control>\r\n<Variable>StartRecord</Variable>\r\n<Result>1</Result>\r\n<CCTV>" + kCam +
           "</CCTV><RecordTime>0</RecordTime></Control>\r\n</Action>",
       {"record " + kVdid}},
      {"StartRecord unknown camera",
       ctl(var("StartRecord") + "<CCTV>nobody</CCTV><RecordTime>1</RecordTime>"),
       "<Action>\r\n<Control>\r\n<Variable>StartRecord</Variable>\r\n<Result>0</Result>\r\n<CCTV>nobody</CCTV>"
       "<RecordTime>1</RecordTime></Control>\r\n</Action>",
       {}},
      {"QueryFiles unanswered",
       ctl(var("QueryFiles") + "<BeginTime>20240101T000000Z</BeginTime><EndTime>20240101T235959Z</EndTime><CCTV>" +
           kCam + "</CCTV>"),
       "<Action>\r\n<Control>\r\n<Variable>QueryFiles</Variable>\r\n<Result>0</Result>\r\n<BeginTime>20240101T000000Z"
       "</BeginTime><EndTime>20240101T235959Z</EndTime><CCTV>" +
           kCam + "</CCTV></Control></Action>",
       {"search " + kVdid}},
      {"QueryFiles bad date contributes nothing",
       ctl(var("QueryFiles") + "<BeginTime>2024-01-01</BeginTime><EndTime>20240101T235959Z</EndTime><CCTV>" + kCam +
           "</CCTV>"),
       "<Action>\r\n</Action>",
       {}},
      {"missing Monitor: nothing, the next block still runs",
       ctl(var("SwitchMonitor") + "<CCTV>" + kCam + "</CCTV>") + split,
       "<Action>\r\n<Control>\r\n<Variable>split</Variable>\r\n<Result>1</Result>\r\n\r\n<Monitor>5</Monitor>\r\n"
       "</Control>\r\n</Action>",
       {"size 5 1x1"}},
      {"Request then Control: the Control only",
       "<Request>" + var("split") + "<Monitor>1</Monitor></Request>" + split,
       "<Action>\r\n<Control>\r\n<Variable>split</Variable>\r\n<Result>1</Result>\r\n\r\n<Monitor>5</Monitor>\r\n"
       "</Control>\r\n</Action>",
       {"size 5 1x1"}},
      {"unknown Variable and broken XML",
       ctl(var("Reboot")) + "<Control><Variable>split<Monitor>1</Control>",
       "<Action>\r\n</Action>",
       {}},
      {"case counts", ctl(var("Split") + "<Monitor>1</Monitor>"), "<Action>\r\n</Action>", {}},
  };
  for (const Case& c : cases) {
    // A fresh Fake and command object per case keep calls and pending stops from leaking between
    // cases. cmds is declared after f, so it is destroyed first.
    Fake f;
    tLinkageCommands cmds(f.host());
    EXPECT_EQ(cmds.run(c.message), c.answer) << c.what;
    EXPECT_EQ(f.calls, c.calls) << c.what;
  }
}

// With hasDecoder false, every wall command still answers, with Result 0, and none of them reaches
// the wall.
TEST(LinkageCommands, WithoutDecoderWallCommandsAnswerZero) {
  Fake f;
  f.wall = false;
  tLinkageCommands cmds(f.host());
  for (const std::string& v : {std::string("SwitchMonitor"), std::string("LinkageSwitch"), std::string("group"),
                               std::string("split"), std::string("SetDlpMode")}) {
    // One body carries every field any of the five commands reads. A refusal here therefore comes
    // from the missing decoder, not from a missing field, which would drop the block instead.
    const std::string a = cmds.run(ctl(var(v) + "<CCTV>" + kCam +
                                       "</CCTV><Monitor>1</Monitor><SizeX>1</SizeX>"
                                       "<SizeY>1</SizeY><Region>0</Region><Mode>1</Mode>"));
    EXPECT_NE(a.find("<Result>0</Result>"), std::string::npos) << v << a;
  }
  // GetCCTVInfo answers in a Request block, and without a decoder that block lists no windows.
  EXPECT_EQ(cmds.run(ctl(var("GetCCTVInfo") + "<Monitor>-1</Monitor>")),
            "<Action>\r\n<Request>\r\n<Variable>GetCCTVInfo</Variable>\r\n</Request>\r\n</Action>");
  EXPECT_TRUE(f.calls.empty());
}

TEST(LinkageCommands, GetCCTVInfoListsWindowsWithEscapedIds) {
  Fake f;
  // Every window first gets input -1 and no vdid, then two of them are set apart.
  for (int i = 0; i < 60; ++i) f.windows[size_t(i)] = {-1, 1920, 1080, ""};
  // Window 0 spans two cells each way and shows kVdid, whose id is reported escaped.
  f.windows[0] = {0, 3840, 2160, kVdid};
  // Window 1 takes input 61, which the test expects to be reported as VGA2.
  f.windows[1] = {61, 1920, 1080, ""};
  tLinkageCommands cmds(f.host());
  const std::string all = cmds.run(ctl(var("GetCCTVInfo") + "<Monitor>-1</Monitor>"));
  size_t items = 0;
  // Counts opening Monitor tags. With Monitor -1 there is one item per window.
  for (size_t p = all.find("<Monitor>"); p != std::string::npos; p = all.find("<Monitor>", p + 1)) ++items;
  EXPECT_EQ(items, 60u);
  EXPECT_NE(all.find("<ID>59</ID>"), std::string::npos);
  EXPECT_EQ(cmds.run(ctl(var("GetCCTVInfo") + "<Monitor>0</Monitor>")),
            "<Action>\r\n<Request>\r\n<Variable>GetCCTVInfo</Variable>\r\n<Monitor>\r\n<ID>0</ID>\r\n"
            "<CCTV>34&lt;02&gt;&amp;</CCTV>\r\n<SizeX>2</SizeX>\r\n<SizeY>2</SizeY>\r\n</Monitor>\r\n</Request>\r\n</"
            "Action>");
  EXPECT_NE(cmds.run(ctl(var("GetCCTVInfo") + "<Monitor>1</Monitor>")).find("<CCTV>VGA2</CCTV>"), std::string::npos);
  // Outside the 60 windows: no items.
  EXPECT_EQ(cmds.run(ctl(var("GetCCTVInfo") + "<Monitor>60</Monitor>")).find("<ID>"), std::string::npos);
}

TEST(LinkageCommands, QueryFilesListsTheFoundRecords) {
  Fake f;
  // Two found records come back in order with index from 0, times as 20240102T030405Z style text,
  // and the < in the second name escaped.
  f.found =
      tSearchFound{{{"ABC_01_00.h264", encodeDateTime(2024, 1, 2, 3, 4, 5), encodeDateTime(2024, 1, 2, 3, 5, 5), 7},
                    {"A<B_01_01.h264", encodeDateTime(2024, 1, 2, 3, 5, 5), encodeDateTime(2024, 1, 2, 23, 0, 0), 0}}};
  tLinkageCommands cmds(f.host());
  // The times use a space and an x between date and time, plus trailing text, and are still
  // accepted. The answer echoes them unchanged, while 2024-01-01 in the first test drops the
  // block.
  const std::string a = cmds.run(ctl(var("QueryFiles") +
                                     "<BeginTime>20240102 000000</BeginTime><EndTime>"
                                     "20240102x235959trailing</EndTime><CCTV>" +
                                     kCam + "</CCTV>"));
  // The file count and list go right after Result and before the echoed request fields. This
  // answer, like PlayCtronl's, has no CRLF between the closing Control and Action tags.
  EXPECT_EQ(
      a,
      "<Action>\r\n<Control>\r\n<Variable>QueryFiles</Variable>\r\n<Result>1</Result>\r\n"
      "<RecordFilesNum>2</RecordFilesNum>\r\n<RecordFilesList>"
      "\r\n<Item>\r\n<index>0</index>\r\n<Name>ABC_01_00.h264</Name>\r\n<BeginTime>20240102T030405Z</BeginTime>"
      "\r\n<EndTime>20240102T030505Z</EndTime>\r\n<FileSize>7</FileSize>\r\n</Item>"
      "\r\n<Item>\r\n<index>1</index>\r\n<Name>A&lt;B_01_01.h264</Name>\r\n<BeginTime>20240102T030505Z</BeginTime>"
      "\r\n<EndTime>20240102T230000Z</EndTime>\r\n<FileSize>0</FileSize>\r\n</Item>\r\n</RecordFilesList>"
      "<BeginTime>20240102 000000</BeginTime><EndTime>20240102x235959trailing</EndTime><CCTV>" +
          kCam + "</CCTV></Control></Action>");
}

// RecordTime is counted out by tick calls. With RecordTime 2 the test expects 120 empty ticks and
// the stop on the next one.
TEST(LinkageCommands, StartRecordStopsAfterItsTime) {
  Fake f;
  tLinkageCommands cmds(f.host());
  cmds.run(ctl(var("StartRecord") + "<CCTV>" + kCam + "</CCTV><RecordTime>2</RecordTime>"));
  // A nonzero RecordTime queues one stop when the recording starts.
  EXPECT_EQ(cmds.pendingStops(), 1u);
  for (int s = 0; s < 120; ++s) EXPECT_TRUE(cmds.tick().empty()) << s;
  EXPECT_EQ(cmds.tick(), std::vector<std::string>{kCam});  // about 121 s after the start
  // The stop goes through the same record callback with start false and uses the vdid, while tick
  // reports the SIP id.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"record " + kVdid, "stop " + kVdid}));
  EXPECT_EQ(cmds.pendingStops(), 0u);
  // A start without a time cancels a pending stop.
  cmds.run(ctl(var("StartRecord") + "<CCTV>" + kCam + "</CCTV><RecordTime>1</RecordTime>"));
  // RecordTime 1 queues a stop and RecordTime 0 then removes it, leaving none pending.
  cmds.run(ctl(var("StartRecord") + "<CCTV>" + kCam + "</CCTV><RecordTime>0</RecordTime>"));
  EXPECT_EQ(cmds.pendingStops(), 0u);
}

// A VGA input whose number is not a digit fails only where the switch reads
// it: the window and decoder checks come first (R 0), and inside a
// LinkageSwitch it fails the whole command (no element).
TEST(LinkageCommands, VgaWithoutDigitFailsAfterTheWindowChecks) {
  struct Case {
    const char* what;
    bool wall;
    std::string message;
    std::string answer;
    std::vector<std::string> calls;
  };
  const std::string vgaX60 = ctl(var("SwitchMonitor") + "<CCTV>VGAx</CCTV><Monitor>60</Monitor>");
  const std::string vgaX2 = ctl(var("SwitchMonitor") + "<CCTV>VGAx</CCTV><Monitor>2</Monitor>");
  const std::string list = ctl(var("LinkageSwitch") + "<CCTV>" + kCam + ",VGAx,cam2</CCTV>");
  // Each case pins which check fails first. Window range and a missing decoder give Result 0 with
  // the fields echoed, and a bad VGA digit on a valid window drops the block. In LinkageSwitch the
  // camera before it has already been shown when the command fails.
  const std::vector<Case> cases = {
      {"window 60 is refused before the input is read",
       true,
       vgaX60,
       "<Action>\r\n<Control>\r\n<Variable>SwitchMonitor</Variable>\r\n<Result>0</Result>\r\n<CCTV>VGAx</CCTV>"
       "<Monitor>60</Monitor></Control>\r\n</Action>",
       {}},
      {"no decoder 0 is refused before the input is read",
       false,
       vgaX2,
       "<Action>\r\n<Control>\r\n<Variable>SwitchMonitor</Variable>\r\n<Result>0</Result>\r\n<CCTV>VGAx</CCTV>"
       "<Monitor>2</Monitor></Control>\r\n</Action>",
       {}},
      {"a window of the wall: the block fails", true, vgaX2, "<Action>\r\n</Action>", {}},
      {"inside LinkageSwitch: the command fails where it stands",
       true,
       list,
       "<Action>\r\n</Action>",
       {"show 4 " + kVdid}},
  };
  // As above, each case gets its own Fake with that case's decoder setting.
  for (const Case& c : cases) {
    Fake f;
    f.wall = c.wall;
    tLinkageCommands cmds(f.host());
    EXPECT_EQ(cmds.run(c.message), c.answer) << c.what;
    EXPECT_EQ(f.calls, c.calls) << c.what;
  }
}
