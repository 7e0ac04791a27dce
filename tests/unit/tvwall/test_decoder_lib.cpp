// The decoder adapter's library half against decoder libraries of our own
// that record every call: loading by absolute path, a missing entry point,
// the JT start read-out, the HCNetSDK-style show and clear.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CallLog.h"
#include "core/DbRows.h"
#include "tvwall/DecoderLib.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The password "s3cret" is checked for in stderr later, so it must differ from every other field;
// snprintf cuts each value to its field and always terminates it.
tNatLogin loginRow(const char* user) {
  tNatLogin l;
  std::snprintf(l.suser, sizeof l.suser, "%s", user);
  std::snprintf(l.spass, sizeof l.spass, "%s", "s3cret");
  std::snprintf(l.sip, sizeof l.sip, "%s", "10.0.0.20");
  l.port = 8000;
  return l;
}

}  // namespace

// A bare file name, an empty path and a missing absolute path all return nullptr before any
// library code runs, so the call log stays empty; only a real absolute path reaches Initlib.
TEST(DecoderLib, LoadsByAbsolutePathOnly) {
  tCallLog log{"dz_decoder_calls"};
  EXPECT_EQ(tDecoderLib::open(tDecoderLib::tKind::JT, "libFakeJtDecoder.so"), nullptr);
  EXPECT_EQ(tDecoderLib::open(tDecoderLib::tKind::JT, ""), nullptr);
  EXPECT_EQ(tDecoderLib::open(tDecoderLib::tKind::JT, "/nonexistent/libJTNMC.so"), nullptr);
  EXPECT_TRUE(log.lines().empty());
  {
    // The handle lives only inside these braces: destroying it at the closing brace is what logs
    // unInitlib, so the log must hold exactly the two calls afterwards.
    auto lib = tDecoderLib::open(tDecoderLib::tKind::JT, FAKE_JT_PATH);
    ASSERT_NE(lib, nullptr);
  }
  EXPECT_THAT(log.lines(), ElementsAre("Initlib", "unInitlib"));
}

// The symbol check happens before Initlib, so a library missing SetSur is refused with its name on
// stderr and is never initialised.
TEST(DecoderLib, AMissingEntryPointMeansTheLibraryIsNotUsed) {
  tCallLog log{"dz_decoder_calls"};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tDecoderLib::open(tDecoderLib::tKind::JT, FAKE_JT_NOSETSUR_PATH), nullptr);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("SetSur"));
  EXPECT_TRUE(log.lines().empty());  // not even Initlib
  // The wrong kind of library lacks every entry point of the other.
  EXPECT_EQ(tDecoderLib::open(tDecoderLib::tKind::Hik, FAKE_JT_PATH), nullptr);
  // Each fake library lacks the other kind's entry points, so opening it as the wrong kind fails
  // at the symbol check.
  EXPECT_EQ(tDecoderLib::open(tDecoderLib::tKind::JT, FAKE_HIK_PATH), nullptr);
}

// One start performs, in order, getnatdecode, Login, GetSur/freeSur, GetoutPut/freeOut and
// getSrceenLink, and fills the readout: handle 5, three sources, four outputs, the link's cells
// and id.
TEST(DecoderLib, JtStartReadsSourcesOutputsAndLinksWithoutLoggingThePassword) {
  tCallLog log{"dz_decoder_calls"};
  auto lib = tDecoderLib::open(tDecoderLib::tKind::JT, FAKE_JT_PATH);
  ASSERT_NE(lib, nullptr);
  tJtReadout r;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(jtdecoder::start(*lib, loginRow("admin"), r));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // Only the message is masked: the Login call in the log below still receives the real password.
  EXPECT_THAT(logged, HasSubstr("user admin pass ***"));
  EXPECT_THAT(logged, Not(HasSubstr("s3cret")));
  EXPECT_EQ(r.handle, 5);
  ASSERT_EQ(r.sources.size(), 3u);
  EXPECT_EQ(r.sources[1].fid, 12);
  EXPECT_EQ(r.sources[1].vdid, "00112233445566778899AABBCCDDEEFF000003");
  // A source whose URL is shorter than a VDID gets an empty vdid instead of a cut-off one.
  EXPECT_EQ(r.sources[2].vdid, "");  // URL shorter than a VDID
  ASSERT_EQ(r.outputs.size(), 4u);
  EXPECT_EQ(r.outputs[1].fsrid, 12);
  EXPECT_EQ(r.outputs[3].fnwinId, 103);
  EXPECT_EQ(r.linkCells[2], 4);
  // Cells after the link's last used one read -1.
  EXPECT_EQ(r.linkCells[4], -1);
  EXPECT_EQ(r.linkId, 1);

  jtdecoder::setSur(*lib, r.handle, 101, false, 12);
  jtdecoder::addSur(*lib, r.handle, "10.0.0.1", 8554, "00112233445566778899AABBCCDDEEFF000007");
  // The array has DZ_JT_LINK_CELLS entries, but only the first two are set; the rest are zero.
  int32_t cells[DZ_JT_LINK_CELLS] = {2, 3};
  // A successful createLink is followed by a getSrceenLink, which refreshes the readout's link
  // fields.
  EXPECT_TRUE(jtdecoder::createLink(*lib, r.handle, cells, 1, 2, r));
  // 9 x 9 = 81 cells exceeds the 64-cell limit, so it is refused before any library call; the log
  // holds only one createSrceenLink.
  EXPECT_FALSE(jtdecoder::createLink(*lib, r.handle, cells, 9, 9, r));  // more than 64 cells
  jtdecoder::delLink(*lib, r.handle, 1);
  jtdecoder::stop(*lib, r.handle);
  EXPECT_THAT(
      log.lines(),
      ElementsAre("Initlib", "getnatdecode", "Login 5 user=admin pass=s3cret ip=10.0.0.20 port=8000", "GetSur 5",
                  "freeSur 876", "GetoutPut 5", "freeOut 64", "getSrceenLink 5", "SetSur 5 101 0 12",
                  "AddSur 5 url=RTSP://10.0.0.1:8554/00112233445566778899AABBCCDDEEFF000007 "
                  "name=00112233445566778899AABBCCDDEEFF000007 user= pass= port=8554",
                  "createSrceenLink 5 rows=1 cols=2 first=2", "getSrceenLink 5", "DelSrceenLink 5 1",
                  "closenatdecode 5"));
}

// If Login fails, start returns false and leaves handle 0 and no sources. With
// DOZIVO_FAKE_JT_COUNT at -7, the fake reports a negative count; start still succeeds but reads no
// sources or outputs.
TEST(DecoderLib, JtLoginFailureAndLyingCountsAreBounded) {
  tCallLog log{"dz_decoder_calls"};
  auto lib = tDecoderLib::open(tDecoderLib::tKind::JT, FAKE_JT_PATH);
  ASSERT_NE(lib, nullptr);
  tJtReadout r;
  EXPECT_FALSE(jtdecoder::start(*lib, loginRow("bad"), r));
  EXPECT_EQ(r.handle, 0);
  EXPECT_TRUE(r.sources.empty());

  ::setenv("DOZIVO_FAKE_JT_COUNT", "-7", 1);
  EXPECT_TRUE(jtdecoder::start(*lib, loginRow("admin"), r));
  ::unsetenv("DOZIVO_FAKE_JT_COUNT");
  EXPECT_TRUE(r.sources.empty());
  EXPECT_TRUE(r.outputs.empty());
}

// decoderChannel puts the TV wall in the top byte, the sub-window in the next byte and the window
// in the low bits. For {1, 2, 3} this gives 0x01 << 24 | 0x02 << 16 | 3 = 0x01020003. The
// arithmetic is unsigned, so 0x1FF << 24 keeps only 0xFF, and a sub-window of -1 masks to 0xFF.
TEST(DecoderLib, ChannelNumbersUseOneUnsignedFormForStartAndStop) {
  struct tCase {
    int32_t tv, sub, wnd;
    uint32_t want;
  };
  const tCase cases[] = {
      {1, 2, 3, 0x01020003u},
      {1, 0x1FF, 3, 0x01FF0003u},  // sub-window masked to a byte
      {0x1FF, 0, 0, 0xFF000000u},  // wraps in 32 bits, no overflow
      {0, -1, 0, 0x00FF0000u},
  };
  for (const tCase& c : cases) {
    tVDNatDecodeCard card;
    card.ftvwallid = c.tv, card.fsubwndid = c.sub, card.fwndid = c.wnd;
    EXPECT_EQ(decoderChannel(card), c.want);
  }
}

// Every show and stop logs in and out around its single matrix call. A refused login (port 0) logs
// the failure with IP and port and makes no Logout. NET_DVR_Cleanup runs only when the handle is
// destroyed.
TEST(DecoderLib, HikShowAndClearLogInAroundEachCall) {
  tCallLog log{"dz_decoder_calls"};
  auto lib = tDecoderLib::open(tDecoderLib::tKind::Hik, FAKE_HIK_PATH);
  ASSERT_NE(lib, nullptr);
  tVDNatDecodeCard card;
  std::snprintf(card.fip, sizeof card.fip, "10.0.0.30");
  std::snprintf(card.fuser, sizeof card.fuser, "admin");
  std::snprintf(card.fpass, sizeof card.fpass, "pw");
  card.fsockport = 8000;
  card.ftvwallid = 1, card.fsubwndid = 2, card.fwndid = 3;
  const std::string url = "rtsp://10.0.0.1:8554/00112233445566778899AABBCCDDEEFF000003";
  EXPECT_TRUE(hikdecoder::show(*lib, card, url));
  EXPECT_TRUE(hikdecoder::stop(*lib, card));
  card.fsockport = 0;  // the fake refuses this login
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(hikdecoder::show(*lib, card, url));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("登录解码器：IP-10.0.0.30:port-0  失败"));
  // Resetting the handle before reading the log puts NET_DVR_Cleanup last.
  lib.reset();
  EXPECT_THAT(
      log.lines(),
      ElementsAre("NET_DVR_Init", "NET_DVR_Login_V30 10.0.0.30:8000 user=admin pass=pw",
                  "NET_DVR_MatrixStartDynamic_V41 7 0x01020003 size=372 mode=2 enable=1 url=" + url, "NET_DVR_Logout 7",
                  "NET_DVR_Login_V30 10.0.0.30:8000 user=admin pass=pw", "NET_DVR_MatrixStopDynamic 7 0x01020003",
                  "NET_DVR_Logout 7", "NET_DVR_Login_V30 10.0.0.30:0 user=admin pass=pw", "NET_DVR_Cleanup"));
}

// A 400-byte URL is cut to fit the URL field of the 372-byte config: the next-to-last byte of the
// field still holds URL text, and the last byte is the terminating zero.
TEST(DecoderLib, StreamConfigKeepsTheUrlTerminated) {
  const auto cfg = hikdecoder::streamConfig(std::string(400, 'u'));
  ASSERT_EQ(cfg.size(), 372u);
  EXPECT_EQ(cfg[DZ_HIK_CFG_URL_AT + DZ_HIK_URL_BYTES - 2], 'u');
  EXPECT_EQ(cfg[DZ_HIK_CFG_URL_AT + DZ_HIK_URL_BYTES - 1], 0);
}

// A relative path is joined to the run directory, with a slash added only when the directory lacks
// one. An absolute path is returned unchanged, and an empty name stays empty.
TEST(DecoderLib, ConfiguredPathsAreMadeAbsoluteUnderTheRunDirectory) {
  EXPECT_EQ(decoderLibPath("/srv/dz/", "libJTNMC.so"), "/srv/dz/libJTNMC.so");
  EXPECT_EQ(decoderLibPath("/srv/dz", "hikDecode/libhcnetsdk.so"), "/srv/dz/hikDecode/libhcnetsdk.so");
  EXPECT_EQ(decoderLibPath("/srv/dz/", "/opt/sdk/libhcnetsdk.so"), "/opt/sdk/libhcnetsdk.so");
  EXPECT_EQ(decoderLibPath("/srv/dz/", ""), "");
}
