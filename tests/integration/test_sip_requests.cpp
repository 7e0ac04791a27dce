// The platform's requests against the real server: dozivo-sip-sim sends
// them once the server registered, dozivo-nvs-sim is the device below
// (2 devices × 6 cameras, region North with 11 of them, South with 1;
// three presets; maker nvs-sim, model SIM-NVS, firmware 1.0).
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/NvsSim.h"
#include "support/SipSim.h"

using namespace dztest;
using namespace std::chrono_literals;

namespace {

struct Cascade {
  NvsSim nvs;
  SipSim sip;
  DozivoServer srv{"SipReq"};
  bool start(const std::vector<std::string>& sipArgs = {"--challenge", "none"}) {
    if (!nvs.start({"--devices", "2", "--channels", "6", "--regions",
                    "2:0:North:0.0+0.1+0.2+0.3+0.4+0.5+1.0+1.1+1.2+1.3+1.4;3:0:South:1.5"}))
      return false;
    if (!sip.start(sipArgs)) return false;
    configureSipServer(srv, sip.port(), "12345678", 1, 30, nvs.port());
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
  c.sip.command("request DO FileList " + cam(0, 0) + " BeginTime=20261213T000000Z EndTime=20261213T235959Z");
  c.sip.command("request DO NoSuchThing " + self);
  EXPECT_TRUE(c.srv.waitLog("recording searches not handled")) << c.srv.log();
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
  // never reach the device.
  const size_t before = countOf(c.nvs.err(), "ptz cmd 144 sub 8 ");
  for (int i = 0; i < 60; ++i) c.sip.command("request DO PTZCommand " + cam(1, 0) + " Command=0404");
  ASSERT_TRUE(c.srv.waitLog("PTZ commands over the rate limit dropped", 20s)) << c.srv.log();
  std::this_thread::sleep_for(500ms);
  const size_t through = countOf(c.nvs.err(), "ptz cmd 144 sub 8 ") - before;
  EXPECT_GE(through, 1u);
  EXPECT_LT(through, 60u);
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
