// The NVS simulator as a black box: started as a process on a free port and
// driven over TCP with an independent framed-protocol client.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "support/FrameCodec.h"
#include "support/NvsSim.h"

namespace {

using dztest::Bytes;
using dztest::NvsSim;
using Client = dztest::FramedClient;
using dztest::getLE16;
using dztest::getLE32;
using Guid16 = std::array<uint8_t, 16>;

const std::string kClip = dztest::testDataPath("testsrc_640x360_25.h264");
const char* kGuidText = "00112233445566778899AABBCCDDEEFF";
// The same GUID in wire order (D1, D2, D3 little-endian).
const Guid16 kNvs = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

Guid16 deviceGuid(int d) {
  Guid16 g = kNvs;
  g[14] = 0xD0;
  g[15] = uint8_t(1 + d);
  return g;
}

// 68-byte command record, offsets as on the wire.
Bytes ctrl(uint8_t type, const Guid16& guid, int32_t port = 0, uint8_t data = 0, uint16_t cmdid = 0) {
  Bytes b(68, 0);
  b[0] = type;
  b[3] = data;
  b[4] = 1;  // fneedback
  b[6] = uint8_t(cmdid);
  b[7] = uint8_t(cmdid >> 8);
  std::memcpy(&b[24], kNvs.data(), 16);
  std::memcpy(&b[40], guid.data(), 16);
  dztest::putLE32(&b[56], uint32_t(port));
  return b;
}

Bytes login(const std::string& user, const std::string& pass) {
  Bytes b = ctrl(49, kNvs, 0, 0, 0x1234);
  b.resize(108, 0);
  std::memcpy(&b[68], user.data(), std::min<size_t>(user.size(), 20));
  std::memcpy(&b[88], pass.data(), std::min<size_t>(pass.size(), 20));
  return b;
}

Guid16 guidAt(const Bytes& b, size_t off) {
  Guid16 g{};
  std::memcpy(g.data(), &b[off], 16);
  return g;
}

std::vector<std::string> simArgs(std::vector<std::string> extra) {
  std::vector<std::string> a{"--guid", kGuidText, "--user", "op", "--pass", "secret", "--video", kClip};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

bool loginOk(Client& c) {
  if (!c.sendFrame(login("op", "secret"))) return false;
  auto r = c.readFrame();
  return r && r->size() == 68 + 148 && (*r)[0] == 49;
}

TEST(NvsSim, LoginAnswersWithServerDescriptionOrErrorReply) {
  struct Case {
    std::vector<std::string> extra;
    std::string user, pass;
    bool ok;
    uint8_t nodeKind;
  };
  const Case cases[] = {
      {{}, "op", "secret", true, 7},
      {{}, "op", "wrong", false, 0},
      {{"--refuse-login"}, "op", "secret", false, 0},
      {{"--node-kind", "8"}, "op", "secret", true, 8},
  };
  for (const Case& tc : cases) {
    NvsSim sim;
    ASSERT_TRUE(sim.start(simArgs(tc.extra)));
    ASSERT_GT(sim.port(), 0);
    Client c(sim.port());
    ASSERT_TRUE(c.ok());
    const Bytes req = login(tc.user, tc.pass);
    ASSERT_TRUE(c.sendFrame(req));
    auto r = c.readFrame();
    ASSERT_TRUE(r);
    if (tc.ok) {
      ASSERT_EQ(r->size(), 68u + 148u);
      EXPECT_TRUE(std::equal(req.begin(), req.begin() + 68, r->begin()));  // request record echoed
      EXPECT_EQ(guidAt(*r, 68), kNvs);
      EXPECT_EQ((*r)[68 + 16], tc.nodeKind);
      EXPECT_TRUE(sim.waitErr("login user \"op\" ok"));
    } else {
      ASSERT_EQ(r->size(), 68u);
      EXPECT_EQ((*r)[0], 255);
      EXPECT_EQ((*r)[3], 49);
      EXPECT_TRUE(std::equal(req.begin() + 4, req.begin() + 68, r->begin() + 4));
      EXPECT_TRUE(sim.waitErr("refused"));
      EXPECT_EQ(sim.err().find("secret"), std::string::npos);  // passwords stay out of the log
    }
  }
}

TEST(NvsSim, CommandsBeforeLoginAreRefused) {
  NvsSim sim;
  ASSERT_TRUE(sim.start(simArgs({})));
  Client c(sim.port());
  ASSERT_TRUE(c.sendFrame(ctrl(60, kNvs)));
  auto r = c.readFrame();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 68u);
  EXPECT_EQ((*r)[0], 255);
  EXPECT_EQ((*r)[3], 60);
}

// Walks a device-tree reply exactly as laid out and checks every count.
TEST(NvsSim, DeviceTreeInBothLayouts) {
  for (const bool old : {false, true}) {
    SCOPED_TRACE(old ? "old layout" : "current layout");
    NvsSim sim;
    ASSERT_TRUE(sim.start(simArgs({"--devices", "2", "--channels", "3", "--alarm-hosts", "1", "--inputs", "2",
                                   "--outputs", "1", "--layout", old ? "old" : "current"})));
    Client c(sim.port());
    ASSERT_TRUE(loginOk(c));
    ASSERT_TRUE(c.sendFrame(ctrl(60, kNvs, 0, 0, 7)));
    auto r = c.readFrame();
    ASSERT_TRUE(r);
    const Bytes& t = *r;
    ASSERT_EQ(t[0], 60);
    EXPECT_EQ(getLE16(&t[6]), 7);  // fcmdid echoed
    const size_t devSize = old ? 128 : 148, chanSize = old ? 72 : 92;
    const size_t guidOff = old ? 96 : 116, cammersOff = old ? 124 : 144, portOff = old ? 36 : 56;
    size_t pos = 68;
    const uint16_t head = getLE16(&t[pos]);
    pos += 2;
    EXPECT_EQ(head & 0x7FFF, 2);
    EXPECT_EQ((head & 0x8000) != 0, !old);
    for (int d = 0; d < 2; ++d) {
      ASSERT_LE(pos + devSize, t.size());
      EXPECT_EQ(guidAt(t, pos + guidOff), deviceGuid(d));
      const uint32_t cams = getLE32(&t[pos + cammersOff]);
      ASSERT_EQ(cams, 3u);
      pos += devSize;
      for (uint32_t ch = 0; ch < cams; ++ch) {
        ASSERT_LE(pos + chanSize, t.size());
        EXPECT_EQ(getLE32(&t[pos + portOff]), ch);
        pos += chanSize;
      }
    }
    ASSERT_LE(pos + 2, t.size());
    EXPECT_EQ(getLE16(&t[pos]), 1);
    pos += 2;
    ASSERT_LE(pos + 108, t.size());
    EXPECT_EQ(getLE32(&t[pos + 96]), 2u);   // finput
    EXPECT_EQ(getLE32(&t[pos + 100]), 1u);  // foutput
    pos += 108 + 2 * 33 + 1 * 33;
    ASSERT_LE(pos + 2 * 20, t.size());
    EXPECT_EQ(guidAt(t, pos), deviceGuid(0));  // input 0 linked to device 0 channel 0
    pos += 2 * 20;
    EXPECT_EQ(pos, t.size());
    EXPECT_TRUE(sim.waitErr(std::string("tree request layout ") + (old ? "old" : "current") + " devices 2"));
  }
}

TEST(NvsSim, MalformedTreesOnRequest) {
  {
    NvsSim sim;
    ASSERT_TRUE(sim.start(simArgs({"--tree-truncate", "100"})));
    Client c(sim.port());
    ASSERT_TRUE(loginOk(c));
    ASSERT_TRUE(c.sendFrame(ctrl(60, kNvs)));
    auto r = c.readFrame();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 100u);
  }
  {
    NvsSim sim;
    ASSERT_TRUE(
        sim.start(simArgs({"--devices", "1", "--channels", "1", "--tree-claim", "5", "--tree-pad", "2000000"})));
    Client c(sim.port());
    ASSERT_TRUE(loginOk(c));
    ASSERT_TRUE(c.sendFrame(ctrl(60, kNvs)));
    auto r = c.readFrame(5000);
    ASSERT_TRUE(r);
    EXPECT_EQ(getLE16(&(*r)[68]) & 0x7FFF, 5);
    EXPECT_EQ(r->size(), 68u + 2 + 148 + 92 + 2 + 2000000u);
  }
}

TEST(NvsSim, CatalogCellsPerDevice) {
  NvsSim sim;
  ASSERT_TRUE(sim.start(simArgs({"--devices", "2", "--channels", "2", "--cells", "device"})));
  Client c(sim.port());
  ASSERT_TRUE(c.sendFrame(login("op", "secret")));
  auto l = c.readFrame();
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)[68 + 63], 2);  // fhascell
  ASSERT_TRUE(c.sendFrame(ctrl(62, kNvs)));
  auto r = c.readFrame();
  ASSERT_TRUE(r);
  // Per device: its GUID, then one cell record of 46 + 24 per camera.
  ASSERT_EQ(r->size(), 68u + 2 * (16 + 46 + 24 * 2));
  EXPECT_EQ(guidAt(*r, 68), deviceGuid(0));
  EXPECT_EQ(getLE16(&(*r)[68 + 16 + 32]), 2);   // cameras
  EXPECT_EQ(getLE32(&(*r)[68 + 16 + 38]), 0u);  // sub-cells
  EXPECT_EQ(guidAt(*r, 68 + 110), deviceGuid(1));
}

// What the server asks a device for on behalf of a SIP platform: device
// attributes, presets, PTZ; and a catalog laid out on the command line.
TEST(NvsSim, SipDeviceAnswersAndRegions) {
  NvsSim sim;
  ASSERT_TRUE(sim.start(simArgs({"--devices", "2", "--channels", "3", "--maker", "ACME & Co", "--presets", "2",
                                 "--regions", "2:0:North:0.0+1.2;3:2:Gate:0.1;4:0:South"})));
  Client c(sim.port());
  ASSERT_TRUE(loginOk(c));

  Bytes q = ctrl(96, deviceGuid(1));
  q[1] = 117;
  ASSERT_TRUE(c.sendFrame(q));
  auto info = c.readFrame();
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 68u + 4484);
  EXPECT_EQ((*info)[1], 1);  // answered as the attribute group
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&(*info)[68 + 544])), "ACME & Co");
  EXPECT_EQ((*info)[68 + 544 + 131], 3);  // video channels

  Bytes ptz = ctrl(144, deviceGuid(0), 1, 5);
  ptz[1] = 2;
  ASSERT_TRUE(c.sendFrame(ptz));
  ASSERT_TRUE(c.readFrame());  // acknowledged (fneedback set)
  EXPECT_TRUE(sim.waitErr("ptz cmd 144 sub 2 data 5 dev 0 ch 1"));

  Bytes pl = ctrl(144, deviceGuid(0), 1, 5);
  pl[1] = 21;
  ASSERT_TRUE(c.sendFrame(pl));
  auto presets = c.readFrame();
  ASSERT_TRUE(presets);
  ASSERT_EQ(presets->size(), 68u + 4 + 2 * 132);
  EXPECT_EQ(getLE32(&(*presets)[68]), 2u);
  EXPECT_EQ(getLE32(&(*presets)[72 + 132]), 2u);  // index of the second
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&(*presets)[72 + 132 + 4])), "preset 2");

  ASSERT_TRUE(c.sendFrame(ctrl(62, kNvs)));
  auto cells = c.readFrame();
  ASSERT_TRUE(cells);
  // root{North{Gate}, South}: four records, three cameras.
  ASSERT_EQ(cells->size(), 68u + 4 * 46 + 3 * 24);
  EXPECT_EQ(getLE32(&(*cells)[68 + 38]), 2u);  // the root's regions
  const size_t north = 68 + 46;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&(*cells)[north])), "North");
  EXPECT_EQ(getLE16(&(*cells)[north + 32]), 2);   // cameras
  EXPECT_EQ(getLE32(&(*cells)[north + 38]), 1u);  // Gate
  EXPECT_EQ(guidAt(*cells, north + 46 + 24), deviceGuid(1));
  EXPECT_EQ(getLE32(&(*cells)[north + 46 + 24 + 16]), 2u);
  const size_t gate = north + 46 + 48;
  EXPECT_EQ(getLE32(&(*cells)[gate + 42]), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&(*cells)[gate + 46 + 24])), "South");
}

TEST(NvsSim, StateRequestAndReports) {
  NvsSim sim;
  ASSERT_TRUE(sim.start(simArgs({"--devices", "2", "--channels", "2"})));
  Client c(sim.port());
  ASSERT_TRUE(loginOk(c));
  ASSERT_TRUE(sim.command("lost 1 1 1"));
  ASSERT_TRUE(sim.waitErr("command ok: lost 1 1 1"));
  ASSERT_TRUE(c.sendFrame(ctrl(88, kNvs)));
  for (int d = 0; d < 2; ++d) {
    auto r = c.readFrame();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 68u + 148 + 2 * 92);  // always the current layout
    EXPECT_EQ((*r)[0], 88);
    EXPECT_EQ(guidAt(*r, 68 + 116), deviceGuid(d));
    EXPECT_EQ((*r)[68 + 148 + 92 + 53], d == 1 ? 1 : 0);  // flost of channel 1
  }
  ASSERT_TRUE(sim.command("report89 1 old"));
  auto r89 = c.readFrame();
  ASSERT_TRUE(r89);
  EXPECT_EQ((*r89)[0], 89);
  EXPECT_EQ(getLE32(&(*r89)[64]), 0u);  // fHwnd: old layout
  EXPECT_EQ(r89->size(), 68u + 128 + 2 * 72);
  EXPECT_EQ(guidAt(*r89, 40), deviceGuid(1));
  ASSERT_TRUE(sim.command("report89 0 1"));
  auto r89c = c.readFrame();
  ASSERT_TRUE(r89c);
  EXPECT_EQ(getLE32(&(*r89c)[64]), 0x8000u);
  EXPECT_EQ(r89c->size(), 68u + 148 + 2 * 92);
  EXPECT_EQ(getLE16(&(*r89c)[68 + 142]), 1);  // fstate override
  ASSERT_TRUE(sim.command("report83 0 1 9 1"));
  auto r83 = c.readFrame();
  ASSERT_TRUE(r83);
  EXPECT_EQ((*r83)[0], 83);
  EXPECT_EQ((*r83)[1], 9);
  EXPECT_EQ((*r83)[2], 0);
  EXPECT_EQ(getLE32(&(*r83)[56]), 1u);
  EXPECT_EQ(guidAt(*r83, 40), deviceGuid(0));
  EXPECT_EQ(guidAt(*r83, 24), kNvs);
}

// A video connection needs no login: the request alone starts the stream.
TEST(NvsSim, LiveVideoStreamsAccessUnitsAndStopsOnStopByte) {
  NvsSim sim;
  ASSERT_TRUE(sim.start(simArgs({"--devices", "1", "--channels", "2"})));
  Client v(sim.port());
  ASSERT_TRUE(v.sendFrame(ctrl(51, deviceGuid(0), 1, 0)));
  std::vector<Bytes> frames;
  const auto t0 = std::chrono::steady_clock::now();
  while (frames.size() < 26) {
    auto f = v.readFrame();
    ASSERT_TRUE(f) << "after " << frames.size() << " frames";
    frames.push_back(*f);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // 25 frame intervals at 25 fps: about one second.
  EXPECT_GT(secs, 0.8);
  EXPECT_LT(secs, 2.0);
  for (size_t i = 0; i < frames.size(); ++i) {
    const Bytes& f = frames[i];
    ASSERT_GT(f.size(), 9u + 5u);
    EXPECT_EQ(f[0], i % 25 == 0 ? 2 : 4) << "frame " << i;  // GOP 25: I then P
    double when;
    std::memcpy(&when, &f[1], 8);
    EXPECT_GT(when, 40000.0);  // a date-time after 2009
  }
  // The key frame starts with an SPS start code; PPS and IDR follow.
  const Bytes& key = frames[0];
  const size_t sc = (key[9] == 0 && key[10] == 0 && key[11] == 0 && key[12] == 1) ? 13 : 12;
  ASSERT_TRUE(key[9] == 0 && key[10] == 0 && (key[11] == 1 || sc == 13));
  EXPECT_EQ(key[sc] & 0x1F, 7);
  ASSERT_TRUE(sim.waitErr("video request ch 1 stream 0"));

  ASSERT_TRUE(v.sendFrame(Bytes{63}));
  EXPECT_TRUE(v.waitClosed(3000));
  EXPECT_TRUE(sim.waitErr("received stop byte ch 1 stream 0"));
}

TEST(NvsSim, SubStreamAndCloseAfterFrames) {
  NvsSim sim;
  ASSERT_TRUE(sim.start(simArgs({"--channels", "1", "--close-video-after", "3"})));
  Client v(sim.port());
  ASSERT_TRUE(v.sendFrame(ctrl(51, deviceGuid(0), 0, 1)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(v.readFrame());
  EXPECT_TRUE(v.waitClosed(3000));
  EXPECT_TRUE(sim.waitErr("video request ch 0 stream 1"));
  // An unknown channel closes the video connection without a frame.
  Client bad(sim.port());
  ASSERT_TRUE(bad.sendFrame(ctrl(51, deviceGuid(0), 5, 0)));
  EXPECT_TRUE(bad.waitClosed(3000));
}

TEST(NvsSim, SilentAndClosingSessions) {
  {
    NvsSim sim;
    ASSERT_TRUE(sim.start(simArgs({"--silent", "all"})));
    Client c(sim.port());
    ASSERT_TRUE(c.sendFrame(login("op", "secret")));
    EXPECT_FALSE(c.readFrame(500));
    EXPECT_TRUE(sim.waitErr("silent: no reply"));
  }
  {
    NvsSim sim;
    ASSERT_TRUE(sim.start(simArgs({"--close-after-login"})));
    Client c(sim.port());
    ASSERT_TRUE(loginOk(c));
    EXPECT_TRUE(c.waitClosed(3000));
  }
  {
    NvsSim sim;
    ASSERT_TRUE(sim.start(simArgs({"--silent", "after-login"})));
    Client c(sim.port());
    ASSERT_TRUE(loginOk(c));
    ASSERT_TRUE(c.sendFrame(ctrl(60, kNvs)));
    EXPECT_FALSE(c.readFrame(500));
  }
}

// Junk, a frame with a broken tail and then a login split into single bytes:
// the login is still found and answered.
TEST(NvsSim, ResynchronisesAfterJunkAndBadTail) {
  NvsSim sim;
  ASSERT_TRUE(sim.start(simArgs({})));
  Client c(sim.port());
  Bytes junk = {1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 9, 9, 9, 9};
  Bytes bad(24 + 68, 0);
  dztest::putLE32(&bad[0], 0xFFFFFFFFu);
  dztest::putLE32(&bad[4], 68);
  dztest::putLE32(&bad[8], 0xFBFBFBFBu);  // tail left zero
  junk.insert(junk.end(), bad.begin(), bad.end());
  ASSERT_TRUE(c.sendRaw(junk));
  const Bytes req = login("op", "secret");
  for (uint8_t byte : dztest::framed(req)) ASSERT_TRUE(c.sendRaw(Bytes{byte}));
  auto r = c.readFrame();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 68u + 148u);
  EXPECT_TRUE(sim.waitErr("recv error2"));
}

TEST(NvsSim, TimedReportsAndAlarmInputs) {
  NvsSim sim;
  ASSERT_TRUE(sim.start(simArgs({"--devices", "1", "--channels", "1", "--alarm-hosts", "1", "--report-every", "1"})));
  Client c(sim.port());
  ASSERT_TRUE(loginOk(c));
  bool got83 = false, got89 = false;
  for (int i = 0; i < 4 && !(got83 && got89); ++i) {
    auto r = c.readFrame(2500);
    ASSERT_TRUE(r);
    got83 |= (*r)[0] == 83;
    got89 |= (*r)[0] == 89 && getLE32(&(*r)[64]) == 0x8000u;
  }
  EXPECT_TRUE(got83 && got89);
  ASSERT_TRUE(sim.command("input 0 2 16 1"));
  for (int i = 0; i < 4; ++i) {
    auto r = c.readFrame(2500);
    ASSERT_TRUE(r);
    if ((*r)[0] != 83 || (*r)[2] != 3) continue;  // skip timed reports
    EXPECT_EQ((*r)[1], 16);
    EXPECT_EQ(getLE32(&(*r)[56]), 2u);
    Guid16 host = kNvs;
    host[14] = 0xA0;
    host[15] = 0x01;
    EXPECT_EQ(guidAt(*r, 40), host);
    return;
  }
  ADD_FAILURE() << "no alarm input report";
}

// A remote control naming an alarm host is obeyed: logged, acknowledged, and
// reported to every session as the new state; a missing point is refused.
TEST(NvsSim, AlarmHostObeysArmingAndOutputCommands) {
  NvsSim sim;
  ASSERT_TRUE(sim.start(simArgs({"--devices", "1", "--alarm-hosts", "2", "--inputs", "3", "--outputs", "2"})));
  Client c(sim.port()), other(sim.port());
  ASSERT_TRUE(loginOk(c));
  ASSERT_TRUE(loginOk(other));
  Guid16 host = kNvs;
  host[14] = 0xA0;
  host[15] = 0x02;  // host 1
  struct Case {
    uint8_t sub;
    int32_t port;
    uint8_t devtype;  // of the report
    const char* line;
  };
  const Case cases[] = {{19, 1, 4, "alarm command output 1 of host 1 on obeyed"},
                        {18, 2, 3, "alarm command input 2 of host 1 disarmed obeyed"}};
  for (const auto& k : cases) {
    Bytes cmd = ctrl(82, host, k.port, 0, 77);
    cmd[1] = k.sub;
    ASSERT_TRUE(c.sendFrame(cmd));
    ASSERT_TRUE(sim.waitErr(k.line)) << sim.err();
    for (Client* cl : {&c, &other}) {
      bool report = false;
      for (int i = 0; i < 3 && !report; ++i) {
        auto r = cl->readFrame(2500);
        ASSERT_TRUE(r);
        if ((*r)[0] != 83) continue;  // the acknowledgement
        report = true;
        EXPECT_EQ((*r)[1], k.sub);
        EXPECT_EQ((*r)[2], k.devtype);
        EXPECT_EQ(getLE32(&(*r)[56]), uint32_t(k.port));
        EXPECT_EQ(guidAt(*r, 40), host);
      }
      EXPECT_TRUE(report);
    }
  }
  Bytes bad = ctrl(82, host, 2, 0, 78);  // output 2 does not exist
  bad[1] = 19;
  ASSERT_TRUE(c.sendFrame(bad));
  EXPECT_TRUE(sim.waitErr("alarm command sub 19 port 2 of host 1 refused")) << sim.err();
}

}  // namespace
