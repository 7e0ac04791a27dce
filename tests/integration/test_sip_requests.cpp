// The platform's requests against the real server: dozivo-sip-sim sends
// them once the server registered, dozivo-nvs-sim is the device below
// (2 devices × 6 cameras, region North with 11 of them, South with 1;
// three presets; maker nvs-sim, model SIM-NVS, firmware 1.0).
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/DbRows.h"
#include "support/NvsSim.h"
#include "support/Process.h"
#include "support/SipSim.h"

using namespace dztest;
using namespace std::chrono_literals;

namespace {

struct Cascade {
  NvsSim nvs;
  SipSim sip;
  DozivoServer srv{"SipReq"};
  int rtspPort = 0;  // the settings row's RTSP port (replays), when enabled
  bool start(const std::vector<std::string>& sipArgs = {"--challenge", "none"},
             const std::vector<std::string>& nvsArgs = {}) {
    std::vector<std::string> na{"--devices",  "2",
                                "--channels", "6",
                                "--regions",  "2:0:North:0.0+0.1+0.2+0.3+0.4+0.5+1.0+1.1+1.2+1.3+1.4;3:0:South:1.5"};
    na.insert(na.end(), nvsArgs.begin(), nvsArgs.end());
    if (!nvs.start(na)) return false;
    if (!sip.start(sipArgs)) return false;
    configureSipServer(srv, sip.port(), "12345678", 1, 30, nvs.port());
    if (rtspPort) {
      srv.listenForClients();  // the replay server opens with the client port
      tClientDb db(srv.dbFile(), "127.0.0.1");
      tclientinfo ci;
      if (!db.sys().getsystem(ci)) return false;
      ci.frtspenable = 1;
      ci.frtspport = uint16_t(rtspPort);
      db.sys().UPdatesystem(ci);
      srv.set("RtspReplayUdpPortBase", freePort() & ~1);
    }
    srv.set("WaitSeconds", 30);
    return srv.start() && srv.waitLog(": state 在线") && sip.waitErr("registered 127.0.0.1");
  }
  // Sends one request and returns the sim's answer line for it ("" after
  // the wait).
  std::string ask(const std::string& request, std::chrono::milliseconds limit = 15s) {
    const std::string var =
        request.substr(request.find(' ') + 1, request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
    const size_t before = sip.count("answer ");
    sip.command("request " + request);
    if (!sip.waitCount("answer ", before + 1, limit)) return {};
    // The newest answer line.
    const std::string err = sip.err();
    const size_t at = err.rfind("sip-sim: answer ");
    return err.substr(at, err.find('\n', at) - at);
  }
};

std::string cam(int dev, int ch) {
  return simVdid(ch, dev);
}

}  // namespace

TEST(SipRequests, QueriesAreAnsweredWithTheCatalogAndTheDevicesData) {
  Cascade c;
  ASSERT_TRUE(c.start()) << c.srv.log() << c.sip.err();
  const std::string self = kServerSipId;

  struct Case {
    std::string request, expect;  // a regex the answer line must match
  } cases[] = {
      // No media sessions: all 256 free.
      {"DO BandWidth " + self, "answer 200 BandWidth: .*<Free>256</Free><MediaLink>0</MediaLink>"},
      // The root lists the nodes' catalog; a region its cameras (unmapped:
      // empty Address), no paging.
      {"DO ItemList " + self + " Address=" + self,
       "answer 200 ItemList: .*<Parent>" + self +
           "</Parent>.*<SubNum>1</SubNum>.*<Address>252000001199000001</Address>"},
      {"DO ItemList " + self + " Address=252000001199000002",
       "answer 200 ItemList: .*<TotalSubNumber>11</TotalSubNumber>.*<FromIndex>1</FromIndex><ToIndex>11</ToIndex>"},
      {"DO ItemList " + self + " Address=252000001199000099", "answer 400 ItemList: $"},
      {"DO ItemList " + self + " Address=", "answer 400 ItemList: "},
      // This server itself, and a camera nobody knows: the fixed answer.
      {"DO DeviceInfo " + self, "answer 200 DeviceInfo: .*<Model>TavRinVideoPlat</Model>"},
      {"DO DeviceInfo 34020000001310000099", "answer 200 DeviceInfo: .*<Model>TavRinVideoPlat</Model>"},
      // A camera: asked of its device, answered from its parameter block.
      {"DO DeviceInfo " + cam(1, 2),
       "answer 200 DeviceInfo: .*<Manufacturer>nvs-sim</Manufacturer><Model>SIM-NVS</Model><Firmware>1.0</Firmware>"},
      // The device's three presets; ToIndex 2 lists the first two.
      {"DO PresetList " + cam(0, 1) + " FromIndex=1 ToIndex=2",
       "answer 200 PresetList: .*<RealNum>2</RealNum><FromIndex>1</FromIndex><ToIndex>2</ToIndex><PresetInfoList>"
       "<Item><Value>1</Value>.*</Item><Item><Value>2</Value>.*</Item></PresetInfoList>"},
      {"DO PresetList " + cam(0, 1) + " FromIndex=x ToIndex=2", "answer 400 PresetList: $"},
      // The playback address of a recording name (escaped in the body).
      {"DO VODByRTSP " + self + " Name=a&b",
       "answer 200 VODByRTSP: .*<Playurl>rtsp://127\\.0\\.0\\.1:[0-9]+/RecordSIP/sIdx_0/a&amp;b</Playurl>"},
  };
  for (const Case& k : cases) {
    const std::string line = c.ask(k.request);
    EXPECT_TRUE(std::regex_search(line, std::regex(k.expect))) << k.request << "\n" << line;
  }
  // The camera's device was asked with this platform's tag.
  EXPECT_NE(c.nvs.err().find("device info dev 1 ch 2 hwnd 0x7000"), std::string::npos) << c.nvs.err();
  // Requests with nothing to answer are counted, not answered.
  c.sip.command("request DO NoSuchThing " + self);
  EXPECT_TRUE(c.srv.waitLog("DO requests of an unknown kind not answered")) << c.srv.log();
  EXPECT_EQ(c.srv.stop(), 0);
}

TEST(SipRequests, PtzWordsReachTheDeviceAsCommandsWithinTheRateLimit) {
  Cascade c;
  ASSERT_TRUE(c.start()) << c.srv.log() << c.sip.err();
  struct Case {
    std::string word, logged;  // the simulator's "ptz cmd" line
  } cases[] = {
      {"0x0402", "ptz cmd 144 sub 2 data 5 dev 0 ch 1 hwnd 0x7000"},
      {"0401", "ptz cmd 145 sub 2 data 5 dev 0 ch 1 hwnd 0x7000"},
      {"110103", "ptz cmd 144 sub 15 data 3 dev 0 ch 1 hwnd 0x7000"},
      {"0x120112", "ptz cmd 144 sub 16 data 12 dev 0 ch 1 hwnd 0x7000"},
      {"0x0901", "ptz cmd 145 sub 255 data 4 dev 0 ch 1 hwnd 0x7000"},
  };
  for (const Case& k : cases) {
    const std::string line = c.ask("DO PTZCommand " + cam(0, 1) + " Command=" + k.word);
    EXPECT_NE(line.find("answer 200 PTZCommand: "), std::string::npos) << line;
    EXPECT_NE(line.find("<Result>0</Result><Command>" + k.word + "</Command>"), std::string::npos) << line;
    EXPECT_TRUE(c.nvs.waitErr(k.logged)) << k.word << "\n" << c.nvs.err();
  }
  // A prefix without its two digits is dropped unanswered.
  c.sip.command("request DO PTZCommand " + cam(0, 1) + " Command=1101x");
  EXPECT_TRUE(c.srv.waitLog("PTZ commands with a malformed word dropped", 20s)) << c.srv.log();

  // A burst far above the limit: the bucket lets some through, the rest
  // never reach the device and are answered 400, so that the platform
  // knows; the log sums them up.
  const size_t before = countOf(c.nvs.err(), "ptz cmd 144 sub 8 ");
  const size_t ok = c.sip.count("answer 200 PTZCommand"), bad = c.sip.count("answer 400 PTZCommand");
  for (int i = 0; i < 60; ++i) c.sip.command("request DO PTZCommand " + cam(1, 0) + " Command=0404");
  ASSERT_TRUE(c.srv.waitLog("PTZ commands over the rate limit refused (400)", 20s)) << c.srv.log();
  ASSERT_TRUE(waitUntil(
      [&] { return c.sip.count("answer 200 PTZCommand") - ok + c.sip.count("answer 400 PTZCommand") - bad == 60; },
      20s))
      << c.sip.err();
  std::this_thread::sleep_for(500ms);
  const size_t through = countOf(c.nvs.err(), "ptz cmd 144 sub 8 ") - before;
  EXPECT_GE(through, 1u);
  EXPECT_LT(through, 60u);
  EXPECT_EQ(c.sip.count("answer 200 PTZCommand") - ok, through) << c.sip.err();
  EXPECT_LE(countOf(c.srv.log(), "over the rate limit"), 2u) << c.srv.log();
}

TEST(SipRequests, AnAlarmReportBecomesOneNotifyWhileSubscribed) {
  Cascade c;
  ASSERT_TRUE(c.start()) << c.srv.log() << c.sip.err();
  // Not subscribed: a report sends nothing up.
  c.nvs.command("report83 0 1 9");
  ASSERT_TRUE(c.nvs.waitErr("sent report 83"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(c.sip.count("alarm notify"), 0u) << c.sip.err();

  // Subscribed: 200, the subscription's own NOTIFY, the camera's motion
  // detection switched on, and one notice per report.
  const std::string line =
      c.ask("SUBSCRIBE AlarmSubscribe " + cam(0, 1) + " Address=" + cam(0, 1) + " AlarmType=VDetect H-Expires=90");
  EXPECT_NE(line.find("answer 200 AlarmSubscribe"), std::string::npos) << line;
  EXPECT_TRUE(c.sip.waitErr("notify in subscription call-id sim-q")) << c.sip.err();
  EXPECT_TRUE(c.nvs.waitErr("received cmd 82 sub 3")) << c.nvs.err();
  c.nvs.command("report83 0 1 9");
  ASSERT_TRUE(c.sip.waitCount("alarm notify", 1)) << c.sip.err();
  c.nvs.command("report83 1 2 11");
  ASSERT_TRUE(c.sip.waitCount("alarm notify", 2)) << c.sip.err();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(c.sip.count("alarm notify"), 2u) << c.sip.err();
  EXPECT_EQ(c.sip.count("alarm notify  VDetect"), 1u) << c.sip.err();  // unmapped camera: empty Address
  EXPECT_EQ(c.sip.count("alarm notify  VLost"), 1u) << c.sip.err();

  // Expires 0: switched off at the camera, answered, no NOTIFY; later
  // reports stay here.
  const size_t notifies = c.sip.count("notify in subscription");
  const std::string off =
      c.ask("SUBSCRIBE AlarmSubscribe " + cam(0, 1) + " Address=" + cam(0, 1) + " AlarmType=VDetect H-Expires=0");
  EXPECT_NE(off.find("answer 200 AlarmSubscribe"), std::string::npos) << off;
  EXPECT_TRUE(c.nvs.waitErr("received cmd 82 sub 4")) << c.nvs.err();
  c.nvs.command("report83 0 1 9");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(c.sip.count("alarm notify"), 2u) << c.sip.err();
  EXPECT_EQ(c.sip.count("notify in subscription"), notifies);
}

// The platform's recording search: the server's own search (found-file
// form, this platform's tag) goes to the camera's device, its answer comes
// back as the FileList document the simulator checks item by item; the
// VODByRTSP address of a listed file is then played to the end by ffmpeg
// over TCP and over UDP.
TEST(SipRequests, FileListIsAnsweredFromTheDeviceAndItsPlayUrlPlaysToTheEnd) {
  Cascade c;
  c.rtspPort = freePort();
  ASSERT_TRUE(c.start({"--challenge", "none"}, {"--record-seconds", "2"})) << c.srv.log() << c.sip.err();
  ASSERT_TRUE(c.srv.waitLog("RTSP replay server listening on port " + std::to_string(c.rtspPort))) << c.srv.log();
  // 10:00:00 to 10:00:05 holds the 2-second files at :00, :02 and :04.
  const std::string window = " BeginTime=20261213T100000Z EndTime=20261213T100005Z";
  const std::string line = c.ask("DO FileList " + cam(1, 2) + window);
  EXPECT_TRUE(std::regex_search(line, std::regex("answer 200 FileList: .*<RealFileNum>3</RealFileNum>"))) << line;
  ASSERT_TRUE(c.sip.waitErr("filelist ok 3")) << c.sip.err();
  EXPECT_NE(c.nvs.err().find("search dev 1 ch 2 form 312 files 3"), std::string::npos) << c.nvs.err();
  EXPECT_NE(c.sip.err().find("filelist item " + std::string(kSimGuid).substr(0, 28) +
                             "D002_02_1\\x5Cch03_20261213100002.dav.h264 "
                             "20261213T100002Z 20261213T100004Z 0"),
            std::string::npos)
      << c.sip.err();
  // The MESSAGE form is handled alike; a window that is no date is dropped.
  const std::string msg = c.ask("MESSAGE FileList " + cam(0, 0) + window);
  EXPECT_NE(msg.find("answer 200 FileList: "), std::string::npos) << msg;
  ASSERT_TRUE(c.sip.waitCount("filelist ok 3", 2)) << c.sip.err();
  c.sip.command("request DO FileList " + cam(0, 0) + " BeginTime=2026x213T100000Z EndTime=20261213T100005Z");
  EXPECT_TRUE(c.srv.waitLog("recording searches without a camera or a usable time dropped")) << c.srv.log();
  EXPECT_EQ(c.sip.count("filelist bad"), 0u) << c.sip.err();

  // The second file of the first search, by the name the answer gave.
  const std::string err = c.sip.err();
  const size_t at = err.find("filelist item ");
  ASSERT_NE(at, std::string::npos);
  std::smatch name;
  const std::string rest = err.substr(at);
  std::string second;
  {
    std::regex item(R"(filelist item (\S+_02_1\S*) )");
    ASSERT_TRUE(std::regex_search(rest, name, item)) << rest;
    second = name[1];
  }
  // The simulator's log shows a backslash as \x5C.
  const std::string raw = std::regex_replace(second, std::regex(R"(\\x5C)"), "\\");
  const std::string vod = c.ask("DO VODByRTSP " + std::string(kServerSipId) + " Name=" + raw);
  std::smatch url;
  ASSERT_TRUE(std::regex_search(vod, url, std::regex("<Playurl>(rtsp://[^<]+)</Playurl>"))) << vod;
  EXPECT_NE(url[1].str().find(":" + std::to_string(c.rtspPort) + "/RecordSIP/sIdx_0/"), std::string::npos) << vod;
  for (const char* tr : {"tcp", "udp"}) {
    Tool t;
    ASSERT_TRUE(t.start({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats",
                         "-rtsp_transport", tr, "-i", url[1].str(), "-f", "null", "-"}));
    const ToolRun r = t.finish(40s);
    EXPECT_EQ(r.rc, 0) << tr << "\n" << r.err << c.srv.log();
    int frames = -1;
    const std::regex progress(R"(frame=\s*(\d+))");
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), progress); it != std::sregex_iterator(); ++it)
      frames = std::stoi((*it)[1]);
    EXPECT_GE(frames, 2 * 25 - 5) << tr << "\n" << r.err;
    EXPECT_LE(frames, 2 * 25 + 5) << tr << "\n" << r.err;
  }
  EXPECT_EQ(countOf(c.nvs.err(), "ended (EOF)"), 2u) << c.nvs.err();
}
